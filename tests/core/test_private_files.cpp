// Nobody but the user reads what the program keeps: the data folder and its files
// after a start (also one an earlier version left open to all), new files, and the
// quarantine's entries, whose own mode comes back with a restore.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_store.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/config.h"
#include "utils/private_files.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// The permission bits at the path, the link itself when it is one; -1 when nothing is there.
int mode_of(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

void set_mode(const QString &path, mode_t mode)
{
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

}  // namespace

class TestPrivateFiles : public QObject {
    Q_OBJECT

private slots:
    void init() { _umask = ::umask(022); }  // what a desktop session usually has
    void cleanup() { ::umask(_umask); }

    // A data folder as an earlier version left it: everything readable to all.
    void start_makes_an_existing_data_folder_private()
    {
        TestHome home;
        const QString data = home.make_dir(QStringLiteral(".config/Tolvane_Antivirus"));
        const QString outside = write_file(home.path() + QStringLiteral("/outside.txt"), "not ours to change");
        struct Entry {
            QString path;
            int before;
            int after;
        };
        const QList<Entry> entries = {
            { data, 0755, 0700 },
            { write_file(data + QStringLiteral("/config.json"), "{}"), 0644, 0600 },
            { write_file(data + QStringLiteral("/logs/clamd.log"), "FOUND\n"), 0644, 0600 },
            { data + QStringLiteral("/logs"), 0755, 0700 },
            { write_file(data + QStringLiteral("/clamd.conf"), "LogVerbose no\n"), 0664, 0600 },
            // The owner's own bits stay as they were.
            { write_file(data + QStringLiteral("/clamav_db/old.cvd"), "x"), 0444, 0400 },
            { data + QStringLiteral("/clamav_db"), 0775, 0700 },
            { write_file(data + QStringLiteral("/already.json"), "[]"), 0600, 0600 },
            // A link is not followed: its target keeps its mode.
            { outside, 0644, 0644 },
        };
        for (const Entry &e : entries)
            set_mode(e.path, e.before);
        QVERIFY(QFile::link(outside, data + QStringLiteral("/link.txt")));
        const QString outside_dir = home.make_dir(QStringLiteral("elsewhere"));
        set_mode(outside_dir, 0755);
        QVERIFY(QFile::link(outside_dir, data + QStringLiteral("/linked-folder")));
        QString foreign;
        if (::getuid() == 0) {
            // Another user's file in the folder is left as it is.
            foreign = write_file(data + QStringLiteral("/theirs.txt"), "someone else's");
            set_mode(foreign, 0644);
            QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        }

        Config config(Platform::current());
        QCOMPARE(config.config_dir, data);
        for (const Entry &e : entries)
            QVERIFY2(mode_of(e.path) == e.after,
                qPrintable(
                    QStringLiteral("%1: %2, expected %3").arg(e.path).arg(mode_of(e.path), 0, 8).arg(e.after, 0, 8)));
        QCOMPARE(mode_of(outside_dir), 0755);
        QCOMPARE(mode_of(config.quarantine_dir), 0700);
        if (!foreign.isEmpty())
            QCOMPARE(mode_of(foreign), 0644);
    }

    // The files the program writes from then on, with the usual umask.
    void new_files_are_private()
    {
        TestHome home;
        Config config(Platform::current());
        QCOMPARE(mode_of(config.config_dir), 0700);
        QVERIFY(config.set("language", "de"));
        QCOMPARE(mode_of(config.config_file), 0600);
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 1, 0, 2));
        QCOMPARE(mode_of(config.history_file), 0600);
    }

    void quarantine_keeps_the_mode_for_the_restore_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("readable to all") << 0644;
        QTest::newRow("executable") << 0755;
        QTest::newRow("read-only") << 0444;
        QTest::newRow("private already") << 0600;
    }
    void quarantine_keeps_the_mode_for_the_restore()
    {
        QFETCH(int, mode);
        TestHome home;
        Config config(Platform::current());
        ClamAVScanner scanner(config);
        const QString source = write_file(home.path() + QStringLiteral("/Downloads/threat.exe"), "payload");
        set_mode(source, mode);

        QVERIFY(scanner.quarantine_file(source));
        const QString entry = config.quarantine_dir + QStringLiteral("/threat.exe.quarantine");
        const QString meta = config.quarantine_dir + QStringLiteral("/threat.exe.meta");
        QCOMPARE(mode_of(entry), 0600);
        QCOMPARE(mode_of(meta), 0600);
        const QuarantineRecord record = QuarantineRecord::from_bytes(read_all(meta));
        QCOMPARE(record.path.bytes(), QFile::encodeName(source));
        QCOMPARE(record.mode, std::optional<uint>(mode));

        QVERIFY(scanner.restore_from_quarantine(QStringLiteral("threat.exe.quarantine")));
        QCOMPARE(read_all(source), QByteArray("payload"));
        QCOMPARE(mode_of(source), mode);
    }

    // Entries of an earlier version: a record that is the path alone, the entry as
    // readable as the file was. The next start makes it private, and its restore still
    // ends where it came from, with its mode.
    void entries_of_an_earlier_version_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("with_record");
        QTest::addColumn<int>("restored_mode");
        QTest::newRow("readable entry") << 0644 << true << 0644;
        QTest::newRow("readable entry without record") << 0640 << false << 0640;
        QTest::newRow("private entry: restored as it is") << 0600 << true << 0600;
    }
    void entries_of_an_earlier_version()
    {
        QFETCH(int, mode);
        QFETCH(bool, with_record);
        QFETCH(int, restored_mode);
        TestHome home;
        const QString quarantine = home.make_dir(QStringLiteral(".config/Tolvane_Antivirus/quarantine"));
        home.make_dir(QStringLiteral("Downloads"));
        const QString former = home.make_dir(QStringLiteral("docs")) + QStringLiteral("/bill.pdf");
        const QString entry = write_file(quarantine + QStringLiteral("/bill.pdf.quarantine"), "old entry");
        set_mode(entry, mode);
        if (with_record)
            write_file(quarantine + QStringLiteral("/bill.pdf.meta"), QFile::encodeName(former));

        Config config(Platform::current());
        ClamAVScanner scanner(config);
        scanner.wait_for_quarantine_start_up();
        QCOMPARE(mode_of(entry), 0600);
        if (with_record)
            QCOMPARE(mode_of(quarantine + QStringLiteral("/bill.pdf.meta")), 0600);
        const QuarantineRecord record
            = QuarantineRecord::from_bytes(read_all(quarantine + QStringLiteral("/bill.pdf.meta")));
        QCOMPARE(record.path.bytes(), with_record ? QFile::encodeName(former) : QByteArray());
        if (mode != 0600)
            QCOMPARE(record.mode, std::optional<uint>(mode));

        const RestoreOutcome outcome = scanner.restore_quarantined(QStringLiteral("bill.pdf.quarantine"));
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        const QString restored = with_record ? former : home.path() + QStringLiteral("/Downloads/bill.pdf");
        QCOMPARE(outcome.destination.display(), restored);
        QCOMPARE(read_all(restored), QByteArray("old entry"));
        QCOMPARE(mode_of(restored), restored_mode);
    }

    void records_read_as_written_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("mode");  // -1: none
        QTest::newRow("earlier version") << QByteArray("/home/u/a b\n") << QByteArray("/home/u/a b\n") << -1;
        QTest::newRow("with mode") << QByteArray("/x\0mode=0755", 12) << QByteArray("/x") << 0755;
        QTest::newRow("unknown member passed over")
            << QByteArray("/x\0later=1\0mode=0640", 20) << QByteArray("/x") << 0640;
        QTest::newRow("mode out of range") << QByteArray("/x\0mode=17777", 13) << QByteArray("/x") << -1;
        QTest::newRow("mode not octal") << QByteArray("/x\0mode=09", 10) << QByteArray("/x") << -1;
    }
    void records_read_as_written()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, path);
        QFETCH(int, mode);
        const QuarantineRecord record = QuarantineRecord::from_bytes(bytes);
        QCOMPARE(record.path.bytes(), path);
        QCOMPARE(record.mode, mode < 0 ? std::nullopt : std::optional<uint>(mode));
        // Written again, it reads the same.
        const QuarantineRecord again = QuarantineRecord::from_bytes(record.to_bytes());
        QCOMPARE(again.path, record.path);
        QCOMPARE(again.mode, record.mode);
    }

private:
    mode_t _umask = 022;
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "test_private_files.moc"
