// What the engine could not look at in full (its limits, encryption, files and folders
// it could not read) is reported as such, on demand and in real time, through the real
// engine; never as clean, never as a threat.
#include "scanner/engine_limits.h"

#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "support/realtime_fixture.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace tolvane;
using namespace tolvane::test;

// A test data column keeps its values in a QVariant, which needs the type known to Qt's meta-type
// system. The macro specialises a Qt template, so it stands at global scope, outside the anonymous
// namespace, with fully qualified names.
Q_DECLARE_METATYPE(tolvane::UnscannedReason)
Q_DECLARE_METATYPE(tolvane::EngineVerdict::Kind)
Q_DECLARE_METATYPE(tolvane::json)

namespace {

// A zip archive holding one stored entry; `encrypted` sets the entry's encryption flag.
QByteArray zip_of(const QByteArray &name, const QByteArray &data, bool encrypted = false)
{
    // Appends the low bytes of a value, least significant first, as zip fields require. For
    // example, 0x04034b50 in 4 bytes becomes 50 4b 03 04, which starts with the letters PK.
    auto le = [](QByteArray &out, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += char((value >> (8 * i)) & 0xff);
    };
    // The checksum covers the bare data and goes into both the local and the central header. As
    // the entry is stored, not compressed, both size fields hold the same number too.
    const quint32 crc = quint32(::crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    // Bit 0 of the flags marks an entry as encrypted. Only the mark is set: the data stays as
    // given and no encryption header is added, so these archives test how the engine reacts to the
    // flag.
    const quint32 flags = encrypted ? 1 : 0;
    QByteArray local;
    // The local header's fields in file order, each with its width in bytes. The widths add up to
    // the fixed 30 bytes of the format, so a field left out or given another width would shift all
    // that follow. The name length comes next to last, and the name and data follow directly.
    for (const auto &[value, bytes] : std::initializer_list<std::pair<quint32, int>> { { 0x04034b50, 4 }, { 10, 2 },
             { flags, 2 }, { 0, 2 }, { 0, 4 }, { crc, 4 }, { quint32(data.size()), 4 }, { quint32(data.size()), 4 },
             { quint32(name.size()), 2 }, { 0, 2 } })
        le(local, value, bytes);
    local += name + data;
    QByteArray central;
    // The central directory repeats the entry's details in a 46-byte record. Its last field is the
    // offset of the local header, which is 0 because the only entry starts the file.
    for (const auto &[value, bytes] :
        std::initializer_list<std::pair<quint32, int>> { { 0x02014b50, 4 }, { 20, 2 }, { 10, 2 }, { flags, 2 },
            { 0, 2 }, { 0, 4 }, { crc, 4 }, { quint32(data.size()), 4 }, { quint32(data.size()), 4 },
            { quint32(name.size()), 2 }, { 0, 2 }, { 0, 2 }, { 0, 2 }, { 0, 2 }, { 0, 4 }, { 0, 4 } })
        le(central, value, bytes);
    central += name;
    QByteArray end;
    // The end record gives one entry, then the size and the offset of the central directory. The
    // offset equals the length of the local part. For "e.com" holding the 13 bytes "nothing
    // here\n" that is 30 + 5 + 13 = 48, and the directory is 46 + 5 = 51 bytes long.
    for (const auto &[value, bytes] : std::initializer_list<std::pair<quint32, int>> { { 0x06054b50, 4 }, { 0, 2 },
             { 0, 2 }, { 1, 2 }, { 1, 2 }, { quint32(central.size()), 4 }, { quint32(local.size()), 4 }, { 0, 2 } })
        le(end, value, bytes);
    return local + central + end;
}

// A tar archive of the given members, in order.
QByteArray tar_of(const QList<std::pair<QByteArray, QByteArray>> &members)
{
    QByteArray out;
    for (const auto &[name, data] : members) {
        // Starts as 512 zero bytes, so a text field that is not filled up ends in a zero byte by
        // itself. The name field has 100 bytes; a longer name would be overwritten by the mode
        // written at offset 100.
        QByteArray header(512, '\0');
        auto put = [&header](int offset, const QByteArray &value) { header.replace(offset, value.size(), value); };
        put(0, name);
        put(100, "0000644");
        put(108, "0000000");
        put(116, "0000000");
        // Sizes are octal text of 11 digits. A member of 2 MiB, 2097152 bytes, gives
        // "00010000000".
        put(124, QByteArray::number(data.size(), 8).rightJustified(11, '0'));
        put(136, "00000000000");
        put(156, "0");
        // The length is passed because the text holds a zero byte, at which QByteArray would
        // otherwise stop. The literal is in two pieces so that the digits after \0 are not read as
        // part of the same octal escape.
        put(257,
            QByteArray("ustar\0"
                       "00",
                8));
        // The checksum is defined over the header with its own field read as eight spaces. This
        // has to come after all other fields are written and before the sum is taken; a field
        // changed later would make the header invalid.
        put(148, QByteArray(8, ' '));
        int sum = 0;
        for (const char c : std::as_const(header))
            sum += static_cast<unsigned char>(c);
        put(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
        // Each member is padded to a full 512-byte block. The outer remainder covers data that
        // already ends on a block: 13 bytes get 499 zeros, while 2 MiB get 0 and not a needless
        // 512.
        out += header + data + QByteArray((512 - data.size() % 512) % 512, '\0');
    }
    // Two blocks of zeros mark the end of a tar archive.
    return out + QByteArray(1024, '\0');
}

// EICAR behind `padding` bytes of another member: found only when the engine reads
// the whole archive.
QByteArray padded_eicar(qint64 padding)
{
    // With 2 MiB of padding, the EICAR data starts at 2097152 + 2 * 512 = 2098176 bytes, after
    // both headers. A 1 MB limit therefore ends before it, while a 3 MB limit leaves room for the
    // whole archive.
    return tar_of({ { "padding.bin", QByteArray(padding, 'x') }, { "e.com", eicar_bytes() } });
}

// EICAR in zips nested `levels` deep, past the engine's archive depth (17).
QByteArray nested_eicar(int levels)
{
    QByteArray data = eicar_bytes();
    QByteArray name = "e.com";
    // Each pass wraps the result of the one before, so the innermost entry is e.com and the next
    // one out is level0.zip. With 20 levels the outermost archive holds level18.zip. Zero levels
    // would return the bare EICAR bytes.
    for (int i = 0; i < levels; ++i) {
        data = zip_of(name, data);
        name = "level" + QByteArray::number(i) + ".zip";
    }
    return data;
}

constexpr qint64 kMiB = 1024 * 1024;

// File below the scan root -> "threat", "unscanned:<reason>" or "clean".
using Outcomes = QHash<QString, QString>;

// What a scan said about each file: "threat", "unscanned:<reason>" or, for a file
// that got a result line and nothing else, "clean".
Outcomes outcomes(const QList<ScanEvent> &events)
{
    Outcomes out;
    // A file can have several events. A threat or an unscanned reason replaces what was noted
    // before, while "clean" only fills a gap, so a plain result line cannot hide a finding
    // whichever of the two comes first.
    for (const ScanEvent &event : events) {
        if (event.path.isEmpty())
            continue;
        if (event.threat)
            out[event.file] = QStringLiteral("threat");
        else if (event.unscanned)
            out[event.file] = QStringLiteral("unscanned:") + unscanned_reason_id(*event.unscanned);
        else if (!out.contains(event.file))
            out[event.file] = QStringLiteral("clean");
    }
    return out;
}

}  // namespace

// Goes from the inside out: first the reading of single engine answers, then the options derived
// from the size setting, then whole runs with the real engines. The later tests build their
// samples with the archive helpers above and use limits of a few megabytes, so a 2 MiB file can
// fall on either side. Tests that need clamscan or clamd are skipped where it is not installed.
class TestEngineLimits : public QObject {
    Q_OBJECT

private slots:
    void reads_the_engine_answers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<EngineVerdict::Kind>("kind");
        QTest::addColumn<UnscannedReason>("reason");
        QTest::addColumn<QString>("signature");
        using K = EngineVerdict::Kind;
        using R = UnscannedReason;
        const R none = R::TooLarge;  // not looked at for other kinds
        // clamscan's words, then clamd's (the same alerts, errors ending in " ERROR").
        QTest::newRow("clean") << QByteArray("OK") << K::Clean << none << QString();
        // The expected signature is the answer without its " FOUND" ending.
        QTest::newRow("signature") << QByteArray("Eicar-Test.UNOFFICIAL FOUND") << K::Threat << none
                                   << "Eicar-Test.UNOFFICIAL";
        // The "Heuristics." prefix alone does not make an answer a limit. Only the families for
        // exceeded limits and encryption are expected as not fully scanned, and those rows still
        // keep the alert's name as signature.
        QTest::newRow("other heuristic is a threat") << QByteArray("Heuristics.Phishing.Email.SpoofedDomain FOUND")
                                                     << K::Threat << none << "Heuristics.Phishing.Email.SpoofedDomain";
        QTest::newRow("file size") << QByteArray("Heuristics.Limits.Exceeded.MaxFileSize FOUND") << K::NotFullyScanned
                                   << R::TooLarge << "Heuristics.Limits.Exceeded.MaxFileSize";
        QTest::newRow("scan size") << QByteArray("Heuristics.Limits.Exceeded.MaxScanSize FOUND") << K::NotFullyScanned
                                   << R::TooLarge << "Heuristics.Limits.Exceeded.MaxScanSize";
        QTest::newRow("archive depth") << QByteArray("Heuristics.Limits.Exceeded.MaxRecursion FOUND")
                                       << K::NotFullyScanned << R::TooDeep << "Heuristics.Limits.Exceeded.MaxRecursion";
        QTest::newRow("files inside") << QByteArray("Heuristics.Limits.Exceeded.MaxFiles FOUND") << K::NotFullyScanned
                                      << R::TooManyFiles << "Heuristics.Limits.Exceeded.MaxFiles";
        // A limit without a reason of its own still counts as not fully scanned and is expected as
        // OtherLimit.
        QTest::newRow("scan time") << QByteArray("Heuristics.Limits.Exceeded.MaxScanTime FOUND") << K::NotFullyScanned
                                   << R::OtherLimit << "Heuristics.Limits.Exceeded.MaxScanTime";
        QTest::newRow("encrypted zip") << QByteArray("Heuristics.Encrypted.Zip FOUND") << K::NotFullyScanned
                                       << R::Encrypted << "Heuristics.Encrypted.Zip";
        QTest::newRow("encrypted pdf") << QByteArray("Heuristics.Encrypted.PDF FOUND") << K::NotFullyScanned
                                       << R::Encrypted << "Heuristics.Encrypted.PDF";
        QTest::newRow("unreadable file") << QByteArray("Access denied") << K::NotFullyScanned << R::Unreadable
                                         << QString();
        QTest::newRow("unreadable folder")
            << QByteArray("Can't open directory.") << K::NotFullyScanned << R::FolderUnreadable << QString();
        QTest::newRow("clamd: unreadable")
            << QByteArray("Access denied. ERROR") << K::NotFullyScanned << R::Unreadable << QString();
        QTest::newRow("clamd: path not reachable") << QByteArray("File path check failure: Permission denied. ERROR")
                                                   << K::NotFullyScanned << R::Unreadable << QString();
        // Shares its beginning with the row above, so the cause in the middle has to decide: a
        // refused permission means Unreadable, a missing path means Gone.
        QTest::newRow("clamd: path gone") << QByteArray("File path check failure: No such file or directory. ERROR")
                                          << K::NotFullyScanned << R::Gone << QString();
        QTest::newRow("clamd: gone") << QByteArray("lstat() failed: No such file or directory. ERROR")
                                     << K::NotFullyScanned << R::Gone << QString();
        // The " ERROR" ending makes an unfamiliar failure NotFullyScanned with EngineFailed.
        // Unfamiliar words without that ending, as in "Something new" below, are expected as kind
        // Error instead.
        QTest::newRow("clamd: other failure")
            << QByteArray("Can't allocate memory ERROR") << K::NotFullyScanned << R::EngineFailed << QString();
        QTest::newRow("clamscan: link not followed") << QByteArray("Symbolic link") << K::Skipped << none << QString();
        QTest::newRow("clamscan: empty file") << QByteArray("Empty file") << K::Skipped << none << QString();
        QTest::newRow("other words") << QByteArray("Something new") << K::Error << none << QString();
        QTest::newRow("excluded") << QByteArray("Excluded") << K::Excluded << none << QString();
        // A name is never part of the answer, so a limit's name in a signature's place
        // only counts at the start.
        QTest::newRow("alert name inside a signature")
            << QByteArray("Win.Heuristics.Limits.Exceeded.MaxFileSize FOUND") << K::Threat << none
            << "Win.Heuristics.Limits.Exceeded.MaxFileSize";
    }
    void reads_the_engine_answers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(EngineVerdict::Kind, kind);
        QFETCH(UnscannedReason, reason);
        QFETCH(QString, signature);
        const EngineVerdict verdict = classify_engine_result(answer);
        QCOMPARE(verdict.kind, kind);
        QCOMPARE(verdict.signature, signature);
        // The reason has a meaning only for this kind. The other rows carry a filler value in that
        // column, so comparing it would test nothing.
        if (kind == EngineVerdict::Kind::NotFullyScanned)
            QCOMPARE(verdict.reason, reason);
    }

    void options_follow_the_size_setting_data()
    {
        QTest::addColumn<json>("stored");
        QTest::addColumn<int>("file_mb");
        QTest::addColumn<int>("scan_mb");
        // A null value stands for a setting that was never stored: the test then skips the call to
        // set and reads the built-in default.
        QTest::newRow("default") << json() << 100 << 200;
        QTest::newRow("raised") << json(250) << 250 << 500;
        QTest::newRow("lowered") << json(1) << 1 << 2;
        QTest::newRow("zero reads as the default") << json(0) << 100 << 200;
        QTest::newRow("negative reads as the default") << json(-5) << 100 << 200;
        QTest::newRow("text reads as the default") << json("big") << 100 << 200;
        // Both values are capped at 4095. The scan size is otherwise twice the file size, which
        // would be 8190 here, so the cap has to be applied after doubling as well.
        QTest::newRow("beyond the engine's range") << json(1000000) << 4095 << 4095;
    }
    void options_follow_the_size_setting()
    {
        QFETCH(json, stored);
        QFETCH(int, file_mb);
        QFETCH(int, scan_mb);
        TestHome home;
        Config config;
        if (!stored.is_null())
            QVERIFY(config.set("max_file_size_mb", stored));
        const EngineLimits limits = EngineLimits::from_config(config);
        QCOMPARE(limits.file_size_mb, file_mb);
        QCOMPARE(limits.scan_size_mb(), scan_mb);
        const QStringList args
            = ClamAVScanner(config).scan_command(ScanSettings::from_config(config), { QStringLiteral("/x") });
        QVERIFY(args.contains(QStringLiteral("--max-filesize=%1M").arg(file_mb)));
        QVERIFY(args.contains(QStringLiteral("--max-scansize=%1M").arg(scan_mb)));
        ClamdSettings settings;
        settings.limits = limits;
        const QString conf = QString::fromUtf8(clamd_config_text(settings));
        // The newlines on both sides make this match a whole line, so neither a longer option name
        // that ends the same way nor a longer value can satisfy it.
        QVERIFY(conf.contains(QStringLiteral("\nMaxFileSize %1M\n").arg(file_mb)));
        QVERIFY(conf.contains(QStringLiteral("\nMaxScanSize %1M\n").arg(scan_mb)));
        // Whatever the size: no directory depth of the engine's own, and what the
        // limits stop is reported on both engines.
        for (const QString &option : { QStringLiteral("--max-dir-recursion=4096"),
                 QStringLiteral("--alert-exceeds-max=yes"), QStringLiteral("--alert-encrypted=yes") })
            QVERIFY2(args.contains(option), qPrintable(option));
        for (const QString &line : { QStringLiteral("MaxDirectoryRecursion 4096"),
                 QStringLiteral("AlertExceedsMax yes"), QStringLiteral("AlertEncrypted yes") })
            QVERIFY2(conf.contains(QLatin1Char('\n') + line + QLatin1Char('\n')), qPrintable(line));
    }

    // One folder, one engine run, every case at once; the limit is set low so the
    // large files stay small.
    void on_demand_through_the_real_engine_data()
    {
        QTest::addColumn<int>("limit_mb");
        QTest::addColumn<Outcomes>("expected");
        const QHash<QString, QString> common {
            { QStringLiteral("clean.txt"), QStringLiteral("clean") },
            { QStringLiteral("d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/deep.com"), QStringLiteral("threat") },
            { QStringLiteral("nested.zip"), QStringLiteral("unscanned:too_deep") },
            { QStringLiteral("encrypted.zip"), QStringLiteral("unscanned:encrypted") },
            { QStringLiteral("secret.com"), QStringLiteral("unscanned:unreadable") },
            { QStringLiteral("locked"), QStringLiteral("unscanned:folder_unreadable") },
        };
        // Only large.tar depends on the limit. The archive is the same in both rows: at 1 MB it is
        // too large, at 3 MB it is read through and its EICAR member is found. The entries in
        // common must come out the same under both limits.
        QHash<QString, QString> low = common;
        low.insert(QStringLiteral("large.tar"), QStringLiteral("unscanned:too_large"));
        QHash<QString, QString> raised = common;
        raised.insert(QStringLiteral("large.tar"), QStringLiteral("threat"));
        QTest::newRow("file over the size limit") << 1 << low;
        QTest::newRow("same file under a raised limit") << 3 << raised;
    }
    void on_demand_through_the_real_engine()
    {
        QFETCH(int, limit_mb);
        QFETCH(Outcomes, expected);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        Config config;
        QVERIFY(config.set("max_file_size_mb", limit_mb));
        const QString root = home.make_dir(QStringLiteral("scanme"));
        write_file(root + QStringLiteral("/clean.txt"), "nothing here\n");
        write_eicar(root + QStringLiteral("/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/deep.com"));
        write_file(root + QStringLiteral("/large.tar"), padded_eicar(2 * kMiB));
        write_file(root + QStringLiteral("/nested.zip"), nested_eicar(20));
        write_file(root + QStringLiteral("/encrypted.zip"), zip_of("e.com", eicar_bytes(), true));
        const QString secret = write_eicar(root + QStringLiteral("/secret.com"));
        const QString locked = QFileInfo(write_eicar(root + QStringLiteral("/locked/inside.com"))).absolutePath();
        // Owner-only rights are enough to shut out the other user when the test runs as root.
        // Without root these modes are replaced by 0 further down, since the engine then runs as
        // the owner.
        QVERIFY(::chmod(QFile::encodeName(secret).constData(), 0600) == 0);
        QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0700) == 0);

        // Root reads everything: the engine runs as another user, who cannot read the
        // two root-owned entries but reaches the rest.
        Platform platform = Platform::current();
        if (::geteuid() == 0) {
            // The other user has to list and pass through the folders above the scan root;
            // otherwise everything below would be unreadable and not just the two entries meant to
            // be.
            for (const QString &dir : { home.path(), home.path() + QStringLiteral("/.config"), home.data_dir() })
                QVERIFY(QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ReadOther | QFile::ExeOther));
            // A wrapper script takes clamscan's place here. It picks the scratch folder out of the
            // --tempdir argument, hands it to user 65534, runs the real clamscan as that user and
            // takes the folder back. The exit status is saved right after the run, because the
            // chown that follows would replace it and the scanner would see the wrong result.
            platform.base_dir = home.make_dir(QStringLiteral("app"));
            platform.environment.insert(QStringLiteral("PATH"), QString());
            // The run's scratch folder is made private to its user: lent to the engine's.
            write_script(platform.base_dir + QStringLiteral("/clamav_portable/clamscan"),
                "for a; do case $a in --tempdir=*) scratch=${a#--tempdir=};; esac; done\n"
                "[ -n \"$scratch\" ] && chown 65534 \"$scratch\"\n"
                "setpriv --reuid=65534 --regid=65534 --clear-groups -- '"
                    + QFile::encodeName(real_clamscan())
                    + "' \"$@\"\n"
                      "status=$?\n"
                      "[ -n \"$scratch\" ] && chown 0 \"$scratch\"\n"
                      "exit $status\n");
        } else {
            QVERIFY(::chmod(QFile::encodeName(secret).constData(), 0) == 0);
            QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0) == 0);
        }
        ClamAVScanner scanner(config, platform);
        // Has to follow the scanner's construction, which supplies the database folder, and
        // precede the scan, which needs the signatures.
        make_test_database(scanner.database_dir);

        ScanRun run = scanner.scan(root, ScanSettings::from_config(scanner.config));
        QList<ScanEvent> events;
        while (std::optional<ScanEvent> event = run.next())
            events << *event;
        // Comes before the checks on the results because a failing check returns from the test at
        // once and would leave the folder closed.
        QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0700) == 0);  // so the home can be removed

        // Guards the next line: last() must not be called on an empty list.
        QVERIFY(!events.isEmpty());
        const ScanEvent closing = events.last();
        QCOMPARE(closing.status, ScanStatus::Complete);
        const QHash<QString, QString> seen = outcomes(events);
        // A file without any event yields an empty string here, which matches no expected outcome,
        // so a silently dropped file fails the test and is named in the message as "nothing".
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const QString file = root + QLatin1Char('/') + it.key();
            QVERIFY2(seen.value(file) == it.value(),
                qPrintable(it.key() + QStringLiteral(": expected ") + it.value() + QStringLiteral(", got ")
                    + seen.value(file, QStringLiteral("nothing"))));
        }
        // Nothing else under the root: the folder's file was never reached.
        QCOMPARE(seen.size(), expected.size());
        // The expected number comes from the table: five with the low limit (nested, encrypted,
        // secret, locked and large) and four with the raised one, where large.tar counts as a
        // threat.
        QCOMPARE(closing.files_unscanned,
            qint64(std::count_if(expected.cbegin(), expected.cend(),
                [](const QString &o) { return o.startsWith(QLatin1String("unscanned")); })));
        // Clean, deep, large, nested, encrypted: looked at (the last three in part). The
        // unreadable file and the folder are not scanned files.
        QCOMPARE(closing.files_scanned, 5);
    }

    // The second look the command-line engine takes before a threat reported by name is
    // moved: only a signature confirms it; the alerts for limits and encryption do not
    // (a large clean file renamed onto the threat's name would be moved).
    void second_look_confirms_only_a_signature_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("confirmed");  // 1 threat, 0 clean, -1 no answer either way
        // Both engines get the same four contents and must give the same answers, which makes
        // eight rows.
        for (const bool resident : { false, true }) {
            const char *engine = resident ? "resident clamd: " : "clamscan: ";
            QTest::addRow("%sthreat", engine) << resident << eicar_bytes() << 1;
            QTest::addRow("%sclean", engine) << resident << QByteArray("nothing here\n") << 0;
            QTest::addRow("%sover the size limit", engine) << resident << QByteArray(2 * kMiB, 'x') << -1;
            QTest::addRow("%sencrypted archive", engine) << resident << zip_of("e.com", "nothing here\n", true) << -1;
        }
    }
    void second_look_confirms_only_a_signature()
    {
        QFETCH(bool, resident);
        QFETCH(QByteArray, content);
        QFETCH(int, confirmed);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        if (resident && Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        std::optional<bool> threat;
        if (resident) {
            Fixture f(Fixture::with_resident());
            // Set before the start, so the engine comes up with the 1 MB limit already in its
            // settings and the 2 MiB row exceeds it.
            QVERIFY(f.config->set("max_file_size_mb", 1));
            QVERIFY(f.realtime->start().ok);
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
            QFile file(write_file(f.home.make_dir(QStringLiteral("d")) + QStringLiteral("/file"), content));
            QVERIFY(file.open(QIODevice::ReadOnly));
            threat = f.realtime->resident_engine()->descriptor_holds_threat(file.handle());
        } else {
            TestHome home;
            Config config;
            QVERIFY(config.set("max_file_size_mb", 1));
            ClamAVScanner scanner(config);
            make_test_database(scanner.database_dir);
            QFile file(write_file(home.make_dir(QStringLiteral("d")) + QStringLiteral("/file"), content));
            QVERIFY(file.open(QIODevice::ReadOnly));
            threat = scanner.check_descriptor(file.handle());
        }
        // Keeps "no answer" apart from "clean": an empty optional becomes -1, false becomes 0 and
        // true becomes 1. Treating an empty result as false would let a file that was only partly
        // read pass as clean.
        QCOMPARE(threat.has_value() ? int(*threat) : -1, confirmed);
    }

    void real_time_reports_what_it_could_not_scan_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::newRow("clamscan") << false;
        QTest::newRow("resident clamd") << true;
    }
    void real_time_reports_what_it_could_not_scan()
    {
        QFETCH(bool, resident);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        if (resident && Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(resident ? Fixture::with_resident() : Fixture::no_resident());
        QVERIFY(f.config->set("max_file_size_mb", 1));
        QVERIFY(f.realtime->start().ok);
        if (resident)
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);

        const QString large = write_file(f.downloads + QStringLiteral("/large.tar"), padded_eicar(2 * kMiB));
        const QString encrypted
            = write_file(f.downloads + QStringLiteral("/encrypted.zip"), zip_of("e.com", eicar_bytes(), true));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 2, 30000);
        // Looked up by path because the two reports may arrive in either order.
        QHash<QString, ThreatEvent> by_file;
        for (const ThreatEvent &event : f.reported())
            by_file.insert(event.file_path.display(), event);
        QCOMPARE(by_file.value(large).action, ThreatAction::NotFullyScanned);
        QCOMPARE(by_file.value(large).unscanned, std::optional(UnscannedReason::TooLarge));
        QCOMPARE(by_file.value(encrypted).action, ThreatAction::NotFullyScanned);
        QCOMPARE(by_file.value(encrypted).unscanned, std::optional(UnscannedReason::Encrypted));
        // The engine words a limit as an alert with a name, but that name must not show up as the
        // name of a threat.
        QVERIFY(by_file.value(large).threat_name.isEmpty());
        // No threat: nothing moved, nothing counted as blocked; counted apart.
        QVERIFY(QFileInfo::exists(large) && QFileInfo::exists(encrypted));
        QVERIFY(f.quarantine_entries().isEmpty());
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, 0);
        QCOMPARE(f.realtime->get_stats().not_fully_scanned_today, 2);

        // A raised limit reaches the engine (the resident one is started again with it).
        QVERIFY(f.config->set("max_file_size_mb", 3));
        if (resident) {
            const QString conf = f.config->config_dir + QStringLiteral("/clamd.conf");
            // The rewritten configuration is awaited first. Asking only whether the engine is up
            // could be answered by the old one, which still has the 1 MB limit.
            QTRY_VERIFY_WITH_TIMEOUT(read_all(conf).contains("\nMaxFileSize 3M\n"), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        }
        // The same content as the first archive under a new name: 2 MiB now fits the 3 MB limit,
        // so the EICAR member is reached and the third report is a quarantined threat.
        const QString now_found = write_file(f.downloads + QStringLiteral("/large-too.tar"), padded_eicar(2 * kMiB));
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), 3, 30000);
        QCOMPARE(f.reported().last().file_path.display(), now_found);
        QCOMPARE(f.reported().last().action, ThreatAction::Quarantined);
    }
};

// Provides a main function with a QCoreApplication, so the waiting checks have an event loop but
// no display is needed.
QTEST_GUILESS_MAIN(TestEngineLimits)
#include "test_engine_limits.moc"
