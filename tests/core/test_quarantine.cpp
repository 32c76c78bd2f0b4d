// The quarantine store: entry names, metadata files, moves across volumes, restores.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_store.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <thread>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// A file that can't be opened yields a marker instead of empty bytes, so a missing file never
// passes for an empty one and the failed comparison says why.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The value for a path that can't be examined is the same each time, so two such paths compare as
// one device and the volume test skips itself.
dev_t device_of(const QString &path)
{
    struct stat st { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(-1);
}

}  // namespace

// The tests act mostly through the scanner, then look at the quarantine folder, the former paths
// and the captured log. The fixture is built anew for each test function and each data row, so
// counters in entry names start from nothing and no log lines carry over.
class TestQuarantine : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<Config> config;
    std::unique_ptr<ClamAVScanner> scanner;
    std::unique_ptr<LogCapture> log;

    QString qdir() const { return config->quarantine_dir; }
    QString in_quarantine(const QString &name) const { return qdir() + QLatin1Char('/') + name; }
    // Errors add up over a whole test, so a test that expects two failures finds them here in the
    // order they happened.
    QStringList errors() const { return log->texts(QtCriticalMsg); }

    // A file, quarantined; returns its former path.
    QString quarantined(const QString &relative, const QByteArray &content = "data")
    {
        // QVERIFY can't be used here, as it returns without a value and this method returns a
        // string. A failed move therefore only warns, and the caller's own checks have to catch
        // it.
        const QString path = write_file(home->path() + QLatin1Char('/') + relative, content);
        if (!scanner->quarantine_file(path))
            qWarning("could not quarantine %s", qPrintable(path));
        return path;
    }

private slots:
    void init()
    {
        // The home comes first, so that Platform::current() is read with it in place and the
        // quarantine folder lies inside it.
        home = std::make_unique<TestHome>();
        config = std::make_unique<Config>(Platform::current());
        scanner = std::make_unique<ClamAVScanner>(*config);
        // Capture begins after the scanner is constructed, so messages logged during the
        // constructors don't count in tests that expect an empty log.
        log = std::make_unique<LogCapture>("Tolvane");
    }
    // Members go in the reverse order of their making: the scanner was built from *config and is
    // gone before it, and the home folder goes last.
    void cleanup()
    {
        log.reset();
        scanner.reset();
        config.reset();
        home.reset();
    }

    // QTest pairs a test with its rows by name: entry_names_data fills the table for entry_names,
    // so both must be renamed together.
    void entry_names_data();
    void entry_names();
    void names_that_are_refused_data();
    void names_that_are_refused();
    void three_files_of_one_name();
    void long_names_are_shortened_to_fit_data();
    void long_names_are_shortened_to_fit();
    void nothing_to_quarantine();
    void restore_round_trip();
    void across_volumes_keeps_mode_and_times();
    void restore_never_overwrites_data();
    void restore_never_overwrites();
    void restore_without_metadata_goes_to_downloads();
    void absolute_paths_by_platform_data();
    void absolute_paths_by_platform();
    void download_folder_on_windows();
    void restore_into_a_vanished_folder_fails();
    void delete_file_and_delete_from_quarantine();
    void concurrent_quarantines_get_distinct_names();
    void change_in_the_tick_a_scan_began_gets_a_second_look();
    void a_group_moves_each_file_as_alone();
};

void TestQuarantine::entry_names_data()
{
    // Counter 0 leaves the name alone. From 1 on, "_k" goes before the last dot, unless that dot
    // is the first character: ".bashrc" with 1 becomes ".bashrc_1", but ".config.json" with 3
    // becomes ".config_3.json".
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("k");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first") << "report.pdf" << 0 << "report.pdf";
    QTest::newRow("counter before the extension") << "report.pdf" << 1 << "report_1.pdf";
    QTest::newRow("second counter") << "invoice.pdf" << 2 << "invoice_2.pdf";
    QTest::newRow("only the last extension") << "archive.tar.gz" << 1 << "archive.tar_1.gz";
    QTest::newRow("no extension") << "setup" << 1 << "setup_1";
    QTest::newRow("leading dot is no extension") << ".bashrc" << 1 << ".bashrc_1";
    QTest::newRow("hidden with extension") << ".config.json" << 3 << ".config_3.json";
    QTest::newRow("trailing dot") << "notes." << 1 << "notes_1.";
}

void TestQuarantine::entry_names()
{
    QFETCH(QString, name);
    QFETCH(int, k);
    QFETCH(QString, expected);
    QCOMPARE(QuarantineStore::numbered_name(name, k), expected);
    const QString entry = expected + QStringLiteral(".quarantine");
    QVERIFY(QuarantineStore::is_entry_name(entry));
    // The record's name replaces the entry's suffix and isn't added to it:
    // "report_1.pdf.quarantine" pairs with "report_1.pdf.meta".
    QCOMPARE(QuarantineStore::metadata_name(entry), expected + QStringLiteral(".meta"));
}

void TestQuarantine::long_names_are_shortened_to_fit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    // 250 letters and ".com" make 254 bytes, which is a valid file name, but the 11 bytes of
    // ".quarantine" would bring it to 265, over the limit of 255.
    QTest::newRow("254 bytes") << QString(250, QLatin1Char('L')) + QStringLiteral(".com") << ".com";
    // Each of these characters takes two bytes in UTF-8, so 125 of them and ".pdf" are again 254
    // bytes, though just 129 characters. Counting characters would miss that the entry is too
    // long.
    QTest::newRow("several bytes per character") << QString(125, QChar(0xE9)) + QStringLiteral(".pdf") << ".pdf";
    // With its dot the extension has 251 bytes and can't be kept whole beside the suffix. The
    // empty expectation asks for no more than ".quarantine" at the end.
    QTest::newRow("long extension dropped") << QStringLiteral("a.") + QString(250, QLatin1Char('x')) << "";
}

void TestQuarantine::long_names_are_shortened_to_fit()
{
    QFETCH(QString, name);
    QFETCH(QString, extension);
    const QString suffix = QStringLiteral(".quarantine");
    // The last argument is the path the file came from. It goes into the shortened name, so equal
    // long names from different folders don't meet.
    const QString entry = QuarantineStore::fitted_name(name, 0, suffix, "/a/" + name.toUtf8());
    QVERIFY(entry.toUtf8().size() <= 255);
    QCOMPARE(QString::fromUtf8(entry.toUtf8()), entry);  // still UTF-8 text, cut at a character
    // At two bytes a character, 100 characters take 200 bytes, and ".pdf.quarantine" takes 15
    // more. That leaves 40 bytes for whatever tells the names apart.
    QVERIFY(entry.startsWith(name.left(100)));
    QVERIFY(entry.endsWith(extension + suffix));
    QVERIFY(QuarantineStore::is_entry_name(entry));
    // Told apart by where the file came from, and by the counter.
    QVERIFY(entry != QuarantineStore::fitted_name(name, 0, suffix, "/b/" + name.toUtf8()));
    // The counter must still change a shortened name, or trying the next number after a clash
    // would give the same name again.
    QVERIFY(entry != QuarantineStore::fitted_name(name, 1, suffix, "/a/" + name.toUtf8()));
    // A name that fits is left as it is.
    QCOMPARE(QuarantineStore::fitted_name(QStringLiteral("report.pdf"), 1, suffix),
        QStringLiteral("report_1.pdf.quarantine"));

    // Two such files of one name from two folders: two entries, each restored to its path.
    const QString first = quarantined(QStringLiteral("one/") + name);
    const QString second = quarantined(QStringLiteral("two/") + name);
    const QStringList entries = QDir(qdir()).entryList({ QStringLiteral("*.quarantine") }, QDir::Files);
    QCOMPARE(entries.size(), 2);
    QVERIFY(!QFileInfo::exists(first) && !QFileInfo::exists(second));
    // The order of the entries doesn't matter, because each one's record tells where it goes back
    // to.
    for (const QString &e : entries)
        QVERIFY(scanner->restore_from_quarantine(e));
    QVERIFY(QFileInfo::exists(first) && QFileInfo::exists(second));
    QCOMPARE(errors(), QStringList());
}

void TestQuarantine::names_that_are_refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent directory") << "../outside.quarantine";
    QTest::newRow("subdirectory") << "a/b.quarantine";
    // A backslash is an ordinary file name character on Linux, yet the name is refused there too.
    QTest::newRow("windows separator") << "..\\outside.quarantine";
    QTest::newRow("not an entry") << "report.pdf";
    QTest::newRow("metadata file") << "report.pdf.meta";
    // An entry name needs something before the suffix.
    QTest::newRow("suffix alone") << ".quarantine";
    QTest::newRow("empty") << "";
}

void TestQuarantine::names_that_are_refused()
{
    QFETCH(QString, name);
    // Things the name would reach if it were taken as a path.
    const QString outside = write_file(QFileInfo(qdir()).absolutePath() + QStringLiteral("/outside.quarantine"), "x");
    // These files really exist, so a refusal can't be mistaken for a plain "no such file", and
    // damage would show in the checks at the end.
    write_file(in_quarantine(QStringLiteral("a/b.quarantine")), "x");
    write_file(in_quarantine(QStringLiteral("report.pdf")), "x");

    QVERIFY(!QuarantineStore::is_entry_name(name));
    QVERIFY(!scanner->restore_from_quarantine(name));
    QVERIFY(!scanner->delete_from_quarantine(name));
    // One error comes from the restore and one from the delete. A refused name is logged, unlike a
    // well-formed name with no entry behind it, which fails silently.
    QCOMPARE(errors().size(), 2);
    QVERIFY(errors()[0].startsWith(QStringLiteral("Failed to restore file: ")));
    QVERIFY(errors()[1].startsWith(QStringLiteral("Failed to delete file: ")));
    QVERIFY(QFileInfo::exists(outside));
    QVERIFY(QFileInfo::exists(in_quarantine(QStringLiteral("a/b.quarantine"))));
    QVERIFY(QFileInfo::exists(in_quarantine(QStringLiteral("report.pdf"))));
    // Downloads is where a restore without a usable record ends. Its absence shows that none was
    // begun there.
    QVERIFY(!QFileInfo::exists(home->path() + QStringLiteral("/Downloads")));
}

void TestQuarantine::three_files_of_one_name()
{
    QStringList sources;
    // The folder's name is also the file's content, so an entry can be traced to its source: for
    // ".../b/report.pdf" the section before the last is "b", which entry report_1.pdf must hold.
    for (const char *folder : { "a", "b", "c" })
        sources << quarantined(QStringLiteral("%1/report.pdf").arg(QLatin1String(folder)), folder);

    const QStringList entries { "report.pdf", "report_1.pdf", "report_2.pdf" };
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!QFileInfo::exists(sources[i]));
        QCOMPARE(read_all(in_quarantine(entries[i] + QStringLiteral(".quarantine"))),
            sources[i].section('/', -2, -2).toUtf8());
        // The record names the former path exactly, without a line end.
        QCOMPARE(
            QuarantineRecord::from_bytes(read_all(in_quarantine(entries[i] + QStringLiteral(".meta")))).path.bytes(),
            sources[i].toUtf8());
    }
    // The count is of files in the folder, not of entries: three entries and their three records
    // make 6.
    QCOMPARE(config->get_quarantine_info().count, 6);
    QVERIFY(errors().isEmpty());
}

void TestQuarantine::nothing_to_quarantine()
{
    // A missing file or entry gives false with no log line of any level, while the folder below
    // gives false and one error.
    QVERIFY(!scanner->quarantine_file(home->path() + QStringLiteral("/none.txt")));
    QVERIFY(!scanner->restore_from_quarantine(QStringLiteral("none.txt.quarantine")));
    QVERIFY(!scanner->delete_file(home->path() + QStringLiteral("/none.txt")));
    QCOMPARE(config->get_quarantine_info().count, 0);
    QVERIFY(log->lines().isEmpty());

    // A folder is not a file to isolate: refused, said so, left in place.
    const QString folder = home->make_dir(QStringLiteral("folder"));
    QVERIFY(!scanner->quarantine_file(folder));
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(errors().size(), 1);
    QVERIFY(errors()[0].startsWith(QStringLiteral("Failed to quarantine file: ")));
}

// A restore to a free former path removes both the entry and its record and logs nothing, not even
// a warning.
void TestQuarantine::restore_round_trip()
{
    const QString source = quarantined(QStringLiteral("docs/setup"), "payload");
    QVERIFY(QFileInfo::exists(in_quarantine(QStringLiteral("setup.quarantine"))));
    QVERIFY(scanner->restore_from_quarantine(QStringLiteral("setup.quarantine")));
    QCOMPARE(read_all(source), QByteArray("payload"));
    QCOMPARE(config->get_quarantine_info().count, 0);
    QVERIFY(log->lines().isEmpty());
}

void TestQuarantine::across_volumes_keeps_mode_and_times()
{
    // A rename can't cross file systems, so a source in /dev/shm forces the move to copy, in both
    // directions.
    QTemporaryDir shm(QStringLiteral("/dev/shm/tolvane-test-XXXXXX"));
    // On one shared device a rename would keep mode and times by itself, and the test would pass
    // without reaching the copy.
    if (!shm.isValid() || device_of(shm.path()) == device_of(qdir()))
        QSKIP("needs /dev/shm on another file system than the temporary directory");

    const QString source = write_file(shm.path() + QStringLiteral("/tool.exe"), QByteArray(300000, 'z'));
    QVERIFY(QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // An old time with milliseconds can't be confused with the time of the copy, and shows whether
    // the fraction of a second survives.
    const QDateTime modified = QDateTime::fromString(QStringLiteral("2001-02-03T04:05:06.789"), Qt::ISODateWithMs);
    {
        // The time is set after the content is written, since writing would renew it, and the
        // block closes the file before it is moved.
        QFile f(source);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    // A QCOMPARE that fails in here returns from the lambda alone. The test is marked as failed,
    // but the steps after the call still run.
    auto check_copy = [&](const QString &path, mode_t mode) {
        QCOMPARE(read_all(path), QByteArray(300000, 'z'));
        QCOMPARE(QFileInfo(path).lastModified(), modified);
        struct stat st { };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode);
    };

    // In the quarantine the copy is the user's alone; back home it has its mode again.
    QVERIFY(scanner->quarantine_file(source));
    QVERIFY(!QFileInfo::exists(source));
    check_copy(in_quarantine(QStringLiteral("tool.exe.quarantine")), 0600);

    const RestoreOutcome restored = scanner->restore_quarantined(QStringLiteral("tool.exe.quarantine"));
    QVERIFY2(restored.ok, qPrintable(restored.error));
    // 0640 can't come from the entry, which was 0600 just now, so it has to come from the record.
    check_copy(source, 0640);
    QCOMPARE(config->get_quarantine_info().count, 0);
    QVERIFY(errors().isEmpty());
}

void TestQuarantine::restore_never_overwrites_data()
{
    QTest::addColumn<QString>("in_the_way");
    QTest::addColumn<QString>("expected_name");
    QTest::newRow("a new file of that name") << "file"
                                             << "report_1.pdf";
    QTest::newRow("a directory at that path") << "dir"
                                              << "report_1.pdf";
    // With report.pdf and report_1.pdf both taken, the search for a free name has to go on to 2.
    QTest::newRow("the first counter taken too") << "file+1"
                                                 << "report_2.pdf";
}

void TestQuarantine::restore_never_overwrites()
{
    QFETCH(QString, in_the_way);
    QFETCH(QString, expected_name);
    const QString source = quarantined(QStringLiteral("docs/report.pdf"), "old");
    // The quarantine has just emptied this path, and something new now takes the place before the
    // restore.
    if (in_the_way == QLatin1String("dir"))
        QVERIFY(QDir().mkpath(source));
    else
        write_file(source, "new");
    if (in_the_way.endsWith(QLatin1String("+1")))
        write_file(home->path() + QStringLiteral("/docs/report_1.pdf"), "newer");

    // restore_quarantined also tells the destination, which matters here because it differs from
    // the recorded path.
    const RestoreOutcome outcome = scanner->restore_quarantined(QStringLiteral("report.pdf.quarantine"));
    QVERIFY(outcome.ok);
    const QString target = home->path() + QStringLiteral("/docs/") + expected_name;
    QCOMPARE(outcome.destination.display(), target);
    QCOMPARE(read_all(target), QByteArray("old"));
    if (in_the_way != QLatin1String("dir"))
        QCOMPARE(read_all(source), QByteArray("new"));
    QCOMPARE(config->get_quarantine_info().count, 0);
    // Where it went is logged.
    const QStringList warnings = log->texts(QtWarningMsg);
    // Restoring under another name counts as a success, so it is logged as one warning and not as
    // an error.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].contains(target), qPrintable(warnings[0]));
}

void TestQuarantine::restore_without_metadata_goes_to_downloads()
{
    quarantined(QStringLiteral("docs/report.pdf"), "a");
    quarantined(QStringLiteral("other/report.pdf"), "b");
    // The second file was stored as report_1.pdf. Without its record the entry's own name is all
    // that is left, so it comes back with the counter still in it.
    QVERIFY(QFile::remove(in_quarantine(QStringLiteral("report_1.pdf.meta"))));
    const QString downloads = home->make_dir(QStringLiteral("Downloads"));

    QVERIFY(scanner->restore_from_quarantine(QStringLiteral("report_1.pdf.quarantine")));
    QCOMPARE(read_all(downloads + QStringLiteral("/report_1.pdf")), QByteArray("b"));
    QStringList left = config->get_quarantine_info().files;
    // Sorted because the order of the listing is not what is being tested. The first file's pair
    // must be untouched.
    left.sort();
    QCOMPARE(left, (QStringList { "report.pdf.meta", "report.pdf.quarantine" }));
    QVERIFY(errors().isEmpty());

    // A record naming a relative path is no usable record either.
    write_file(in_quarantine(QStringLiteral("report.pdf.meta")), "elsewhere/report.pdf");
    QVERIFY(scanner->restore_from_quarantine(QStringLiteral("report.pdf.quarantine")));
    QCOMPARE(read_all(downloads + QStringLiteral("/report.pdf")), QByteArray("a"));
    // A relative path would have been resolved against the working directory of the test, so that
    // is where a wrongly placed file would appear.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("elsewhere/report.pdf"))));
}

void TestQuarantine::absolute_paths_by_platform_data()
{
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("root") << false << "/home/u/a.pdf" << true;
    QTest::newRow("relative") << false << "home/u/a.pdf" << false;
    QTest::newRow("dot dot") << false << "../a.pdf" << false;
    // Without drive letters this is just a relative name with a colon and a backslash in it.
    QTest::newRow("drive on other systems") << false << "C:\\a.pdf" << false;
    QTest::newRow("drive") << true << "C:\\Users\\u\\a.pdf" << true;
    QTest::newRow("drive, slash") << true << "d:/a.pdf" << true;
    // "C:a.pdf" depends on the current directory of drive C, and "\a.pdf" below on the current
    // drive, so neither names a fixed place.
    QTest::newRow("drive-relative") << true << "C:a.pdf" << false;
    QTest::newRow("share") << true << "\\\\server\\share\\a.pdf" << true;
    QTest::newRow("rooted without drive") << true << "\\a.pdf" << false;
    QTest::newRow("relative on windows") << true << "u\\a.pdf" << false;
}

void TestQuarantine::absolute_paths_by_platform()
{
    QFETCH(bool, windows);
    QFETCH(QString, path);
    QFETCH(bool, absolute);
    // The system is a value in the Platform object, so the Windows rules can be tested on any
    // system.
    Platform platform;
    platform.os = windows ? Platform::Os::Windows : Platform::Os::Other;
    QCOMPARE(platform.is_absolute(path), absolute);
}

void TestQuarantine::download_folder_on_windows()
{
    Platform windows;
    windows.os = Platform::Os::Windows;
    // Without USERPROFILE there is no folder to start from, and the result is the bare relative
    // name.
    QCOMPARE(QuarantineStore(QStringLiteral("Q"), windows).download_dir(), QStringLiteral("Downloads"));
    windows.environment.insert(QStringLiteral("USERPROFILE"), QStringLiteral("C:\\Users\\u"));
    // The parts are joined with a backslash because the Platform object says Windows, whatever
    // system the test runs on.
    QCOMPARE(QuarantineStore(QStringLiteral("Q"), windows).download_dir(), QStringLiteral("C:\\Users\\u\\Downloads"));
    Platform other;
    other.home_dir = QStringLiteral("/home/u");
    QCOMPARE(QuarantineStore(QStringLiteral("Q"), other).download_dir(), QStringLiteral("/home/u/Downloads"));
}

void TestQuarantine::restore_into_a_vanished_folder_fails()
{
    quarantined(QStringLiteral("gone/report.pdf"));
    // The record still names a path in this folder, but the folder is gone. The restore has to
    // fail with one error and must leave entry and record in place, so it can be tried again.
    QVERIFY(QDir(home->path() + QStringLiteral("/gone")).removeRecursively());

    QVERIFY(!scanner->restore_from_quarantine(QStringLiteral("report.pdf.quarantine")));
    QCOMPARE(errors().size(), 1);
    QVERIFY(errors()[0].startsWith(QStringLiteral("Failed to restore file: ")));
    QVERIFY(QFileInfo::exists(in_quarantine(QStringLiteral("report.pdf.quarantine"))));
    QVERIFY(QFileInfo::exists(in_quarantine(QStringLiteral("report.pdf.meta"))));
}

void TestQuarantine::delete_file_and_delete_from_quarantine()
{
    quarantined(QStringLiteral("a/x.bin"));
    quarantined(QStringLiteral("b/x.bin"));

    // delete_file knows nothing of entries: the metadata file stays.
    QVERIFY(scanner->delete_file(in_quarantine(QStringLiteral("x.bin.quarantine"))));
    QVERIFY(QFileInfo::exists(in_quarantine(QStringLiteral("x.bin.meta"))));
    // A folder is refused even when it is empty, as this one is since its file was quarantined.
    QVERIFY(!scanner->delete_file(home->make_dir(QStringLiteral("a"))));
    QCOMPARE(errors().size(), 1);
    QVERIFY(errors()[0].startsWith(QStringLiteral("Failed to delete file: ")));

    QVERIFY(scanner->delete_from_quarantine(QStringLiteral("x_1.bin.quarantine")));
    QVERIFY(!QFileInfo::exists(in_quarantine(QStringLiteral("x_1.bin.quarantine"))));
    QVERIFY(!QFileInfo::exists(in_quarantine(QStringLiteral("x_1.bin.meta"))));
    // The second delete finds no entry and returns false. What remains is the record that
    // delete_file left behind above.
    QVERIFY(!scanner->delete_from_quarantine(QStringLiteral("x_1.bin.quarantine")));
    QCOMPARE(config->get_quarantine_info().files, QStringList { "x.bin.meta" });
}

void TestQuarantine::concurrent_quarantines_get_distinct_names()
{
    // 4 threads with 10 files each make 40 files, all called same.txt, so the threads compete for
    // the same entry names.
    constexpr int threads = 4;
    constexpr int per_thread = 10;
    QStringList sources;
    for (int i = 0; i < threads * per_thread; ++i)
        sources << write_file(QStringLiteral("%1/d%2/same.txt").arg(home->path()).arg(i), QByteArray::number(i));

    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. Thread 2 takes sources 20
        // to 29, and no file is given to two threads.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                if (!scanner->quarantine_file(sources[t * per_thread + i]))
                    ++failures;
            }
        });
    }
    // The threads must have ended before the counter and the folder are read, and a std::thread
    // destroyed while still joinable ends the program.
    for (std::thread &w : workers)
        w.join();
    QCOMPARE(failures.load(), 0);
    // 40 entries and 40 records make 80 files.
    QCOMPARE(config->get_quarantine_info().count, 2 * threads * per_thread);
    // Every entry's metadata names the file whose content it holds.
    for (int k = 0; k < threads * per_thread; ++k) {
        // The numbers must run from 0 to 39 without a gap. Which thread got which number is open,
        // so the content, the source's index, is what finds the expected path.
        const QString name = QuarantineStore::numbered_name(QStringLiteral("same.txt"), k);
        const QByteArray content = read_all(in_quarantine(name + QStringLiteral(".quarantine")));
        const QString former
            = QuarantineRecord::from_bytes(read_all(in_quarantine(name + QStringLiteral(".meta")))).path.display();
        QCOMPARE(former, sources[content.toInt()]);
    }
}

// File times come from the coarse clock a scan's window starts on: a file renamed onto a
// threat's name in that same tick carries the window's start as its change time, and
// must still be looked at again before anything is moved.
void TestQuarantine::change_in_the_tick_a_scan_began_gets_a_second_look()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    // The second look is a real scan, so clamscan needs a database to load.
    make_test_database(scanner->database_dir);
    const QString dir = home->make_dir(QStringLiteral("scanme"));
    const QString file = write_file(dir + QStringLiteral("/threat.com"), "a clean file put at the threat's name\n");
    struct stat of_file { };
    struct stat of_dir { };
    QVERIFY(::stat(QFile::encodeName(file).constData(), &of_file) == 0);
    QVERIFY(::stat(QFile::encodeName(dir).constData(), &of_dir) == 0);
    // Whole nanoseconds in 64 bits, so that two times in the same second can still be compared
    // exactly.
    auto ns = [](const struct stat &st) { return qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec; };
    ScanWindow window;
    // With the later of the two times as the start, neither change is after it and at least one is
    // equal to it. A check for "later than the start" would see nothing, so an equal time has to
    // count as a change.
    window.start_ns = std::max(ns(of_file), ns(of_dir));
    window.roots = { QFile::encodeName(dir) };

    // The outcome must be Changed: the file now at this name is clean, so it is neither moved nor
    // altered.
    QCOMPARE(
        int(scanner->quarantine_reported(FilePath::from_text(file), {}, &window)), int(QuarantineOutcome::Changed));
    QCOMPARE(read_all(file), QByteArray("a clean file put at the threat's name\n"));
    QCOMPARE(config->get_quarantine_info().count, 0);
}

// Files moved as one group: each answer belongs to its own file, a file swapped after
// it was opened stays in place without a record, and a record a crash left without its
// file is neither overwritten nor taken for an entry.
void TestQuarantine::a_group_moves_each_file_as_alone()
{
    const QString first = write_file(home->path() + QStringLiteral("/a/same.txt"), "first");
    const QString second = write_file(home->path() + QStringLiteral("/b/same.txt"), "second");
    const QString swapped = write_file(home->path() + QStringLiteral("/c/swapped.txt"), "threat");
    const QString orphaned = write_file(home->path() + QStringLiteral("/d/orphan.txt"), "fourth");
    // A missing path gives 01000, a value that none of the comparisons below expects.
    auto mode_of = [](const QString &path) {
        struct stat st { };
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? uint(st.st_mode & 07777) : 01000u;
    };
    // The three modes differ, so a mode recorded for the wrong file of the group would show after
    // the restore.
    QVERIFY(::chmod(QFile::encodeName(first).constData(), 0640) == 0);
    QVERIFY(::chmod(QFile::encodeName(second).constData(), 0604) == 0);
    QVERIFY(::chmod(QFile::encodeName(orphaned).constData(), 0644) == 0);
    write_file(in_quarantine(QStringLiteral("orphan.txt.meta")), "/left/by/a/crash");

    std::vector<ScannedFile> files;
    // The files are opened before the swap below, so the third one still stands for the content
    // that was there first.
    for (const QString &path : { first, second, swapped, orphaned })
        files.push_back(ScannedFile::open(QFile::encodeName(path)));
    const QString stand_in = write_file(home->path() + QStringLiteral("/c/clean.txt"), "clean");
    // Two renames put another file at the same path. The opened file lives on as swapped.txt.old,
    // and the path no longer leads to it.
    QVERIFY(QFile::rename(swapped, swapped + QStringLiteral(".old")) && QFile::rename(stand_in, swapped));

    QuarantineStore store(qdir(), Platform::current());
    std::vector<const ScannedFile *> group;
    // Pointers are taken only once the vector is complete, since growing it could move its
    // elements.
    for (const ScannedFile &file : files)
        group.push_back(&file);
    const std::vector<QuarantineOutcome> outcomes = store.quarantine_scanned(group);
    // The outcomes come in the order of the group, and the refused third file doesn't stop the
    // fourth.
    const std::vector<QuarantineOutcome> expected { QuarantineOutcome::Moved, QuarantineOutcome::Moved,
        QuarantineOutcome::Changed, QuarantineOutcome::Moved };
    QVERIFY(outcomes == expected);

    QCOMPARE(read_all(swapped), QByteArray("clean"));
    QCOMPARE(read_all(in_quarantine(QStringLiteral("orphan.txt.meta"))), QByteArray("/left/by/a/crash"));
    QStringList names = config->get_quarantine_info().files;
    names.sort();
    // Three pairs and the old record make seven names. That record keeps orphan.txt taken, so the
    // new file gets orphan_1.txt for both its entry and its record, and nothing is left of
    // swapped.txt.
    QCOMPARE(names,
        (QStringList { "orphan.txt.meta", "orphan_1.txt.meta", "orphan_1.txt.quarantine", "same.txt.meta",
            "same.txt.quarantine", "same_1.txt.meta", "same_1.txt.quarantine" }));
    struct Row {
        QString entry;
        QString source;
        QByteArray content;
        uint mode;
    };
    for (const Row &row : { Row { "same.txt", first, "first", 0640 }, Row { "same_1.txt", second, "second", 0604 },
             Row { "orphan_1.txt", orphaned, "fourth", 0644 } }) {
        const QString entry = in_quarantine(row.entry + QStringLiteral(".quarantine"));
        QCOMPARE(read_all(entry), row.content);
        QCOMPARE(mode_of(entry), 0600u);
        // The restore uses the same names the group move chose, so each record is shown to lead
        // its content back to the right path with the right mode.
        QVERIFY(store.restore_from_quarantine(row.entry + QStringLiteral(".quarantine")));
        QCOMPARE(read_all(row.source), row.content);
        QCOMPARE(mode_of(row.source), row.mode);
    }
    QVERIFY(errors().isEmpty());
}

QTEST_GUILESS_MAIN(TestQuarantine)
#include "test_quarantine.moc"
