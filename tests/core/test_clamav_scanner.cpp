// The engine adapter against the real clamscan; small fake engines only for what the
// real one cannot show (a hang, a crash, a flood of output).
#include "scanner/clamav_scanner.h"
#include "support/test_env.h"
#include "utils/config.h"
#include "utils/private_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Takes the run by reference so that the caller can still ask it for files_scanned() after the
// last event. The loop ends at the first empty optional, so for a run that was not stopped the
// last list element is the closing event.
QList<ScanEvent> drain(ScanRun &run)
{
    QList<ScanEvent> events;
    while (std::optional<ScanEvent> event = run.next())
        events << *event;
    return events;
}

// A file that cannot be opened reads as an empty string, the same as one that is still empty;
// wait_for_pid() relies on that to keep waiting. Trimming removes the line end that echo adds, so
// the text converts to a number.
QString read_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// The pid a fake engine wrote at its start, waiting for it a little.
qint64 wait_for_pid(const QString &pid_file)
{
    // Up to 100 rounds of 20 ms, about two seconds. If the file never fills, the empty text
    // converts to 0, which process_gone() does not accept as a finished process, so a script that
    // never started cannot pass for one that was ended.
    for (int i = 0; i < 100 && read_text(pid_file).isEmpty(); ++i)
        QThread::msleep(20);
    return read_text(pid_file).toLongLong();
}

// Gone means reaped too: a zombie still has its /proc entry.
bool process_gone(qint64 pid)
{
    return pid > 0 && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

void write_gzip(const QString &path, const QByteArray &content)
{
    gzFile gz = gzopen(QFile::encodeName(path).constData(), "wb");
    QVERIFY(gz);
    // gzwrite() returns the number of uncompressed bytes it took, hence the comparison with the
    // content's size. Much of the output may still sit in zlib's buffer until gzclose() writes it,
    // so that result is checked as well.
    QCOMPARE(gzwrite(gz, content.constData(), unsigned(content.size())), int(content.size()));
    QCOMPARE(gzclose(gz), Z_OK);
}

// Creates n empty files f0 to f(n-1), making missing parent folders on the way. Each QFile is
// closed at the end of its round, so thousands of files do not use up the file descriptors. The
// checks return from the function they stand in, which is why the helpers using them return void.
void make_files(const QString &dir, int n)
{
    QDir().mkpath(dir);
    for (int i = 0; i < n; ++i) {
        QFile f(QStringLiteral("%1/f%2").arg(dir).arg(i));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

}  // namespace

class TestClamAVScanner : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    // Declared after home, so that even without cleanup() the members would go in the right order:
    // C++ destroys them in reverse, the configuration before the folder it lives in.
    std::unique_ptr<Config> config;
    QString db_dir;

    // The installed engine with the one-signature test database.
    std::unique_ptr<ClamAVScanner> real_scanner()
    {
        // The scanner comes first because it decides where the database directory is; the
        // signature is then written to the place it names. Tests that need an empty or broken
        // database build a ClamAVScanner themselves instead.
        auto scanner = std::make_unique<ClamAVScanner>(*config);
        make_test_database(scanner->database_dir);
        return scanner;
    }

    // A shell script standing in for clamscan in the portable directory; PATH empty.
    // $root is the scan root it was given (its last argument): the run attributes
    // lines to files below it only.
    std::unique_ptr<ClamAVScanner> fake_scanner(const QByteArray &raw_body)
    {
        // A shell for loop without a list walks the script's arguments, and its variable keeps the
        // last value: called with "--database d -- /x", the script body sees /x in $root.
        const QByteArray body = "for root; do :; done\n" + raw_body;
        Platform platform = Platform::current();
        platform.base_dir = home->make_dir(QStringLiteral("app"));
        // An engine on PATH wins over the portable one, so without this an installed clamscan
        // would run in place of the script.
        platform.environment.insert(QStringLiteral("PATH"), QString());
        write_script(platform.base_dir + QStringLiteral("/clamav_portable/clamscan"), body);
        return std::make_unique<ClamAVScanner>(*config, platform);
    }

    // The script writes this file and the test reads it. It lies in the temporary home, which is
    // new for each row, so a pid left by an earlier row cannot be read by mistake.
    QString pid_file() const { return home->path() + QStringLiteral("/engine.pid"); }

private slots:
    // QtTest calls this before each test function and again before each data row, so no row sees
    // the configuration, database or exclusions of another. The home has to exist before Config is
    // built, as the paths the program derives are expected below it.
    void init()
    {
        home = std::make_unique<TestHome>();
        config = std::make_unique<Config>(Platform::current());
        db_dir = home->data_dir() + QStringLiteral("/clamav_db");
    }
    // Runs after a failed check too. The configuration is released while its folder still exists,
    // and the folder is removed after it.
    void cleanup()
    {
        config.reset();
        home.reset();
    }

    // QtTest runs these slots in the order of declaration. One whose name ends in _data fills the
    // table for its namesake, which then runs once for each row.
    void finds_the_engine_on_windows_data();
    void finds_the_engine_on_windows();
    void finds_the_engine_elsewhere();
    void creates_the_database_directory();
    void reports_the_version();
    void version_failures_data();
    void version_failures();
    void version_printed_before_a_crash_data();
    void version_printed_before_a_crash();

    void scans_real_files_data();
    void scans_real_files();
    void mixed_tree_counts_files_and_progress();
    void exclusions_and_archive_setting_reach_the_engine();
    void engine_scratch_is_private_and_goes_with_the_run();
    void malformed_database_is_an_error();
    void missing_path_starts_nothing();
    void missing_engine();
    void scan_file_settles_the_result();
    void nothing_happens_before_the_first_event();

    void stop_ends_a_silent_engine_data();
    void stop_ends_a_silent_engine();
    void engine_ignoring_terminate_is_killed();
    void engine_exit_data();
    void engine_exit();
    void large_output_with_busy_standard_error();

    void precount_stops_past_ten_thousand();
    void precount_small_trees();
    void progress_follows_the_background_count();
};

// Each row describes a made-up Windows disk: the variables that are set, the paths that exist, and
// the directory the lookup must settle on. Together the rows fix the order of the candidates and
// what stands in for a variable that is not set.
void TestClamAVScanner::finds_the_engine_on_windows_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected_dir");

    const QStringList env { "PROGRAMFILES=D:\\Programs", "PROGRAMFILES(X86)=D:\\Programs86",
        "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local" };
    QTest::newRow("portable first") << env
                                    << QStringList { "C:\\App\\clamav_portable\\clamscan.exe",
                                           "D:\\Programs\\ClamAV\\clamscan.exe" }
                                    << "C:\\App\\clamav_portable";
    // Here the portable folder exists but holds no clamscan.exe. The lookup has to test for the
    // program itself; testing for the folder would stop at the portable copy and miss the working
    // engine.
    QTest::newRow("portable without engine, program files has it")
        << env << QStringList { "C:\\App\\clamav_portable", "D:\\Programs\\ClamAV\\clamscan.exe" }
        << "D:\\Programs\\ClamAV";
    QTest::newRow("program files unset: its default")
        << QStringList {} << QStringList { "C:\\Program Files\\ClamAV\\clamscan.exe" } << "C:\\Program Files\\ClamAV";
    QTest::newRow("x86 program files") << env << QStringList { "D:\\Programs86\\ClamAV\\clamscan.exe" }
                                       << "D:\\Programs86\\ClamAV";
    QTest::newRow("x86 unset: its default")
        << QStringList {} << QStringList { "C:\\Program Files (x86)\\ClamAV\\clamscan.exe" }
        << "C:\\Program Files (x86)\\ClamAV";
    QTest::newRow("local app data") << env << QStringList { "C:\\Users\\u\\AppData\\Local\\ClamAV\\clamscan.exe" }
                                    << "C:\\Users\\u\\AppData\\Local\\ClamAV";
    QTest::newRow("local app data unset: relative")
        << QStringList {} << QStringList { "ClamAV\\clamscan.exe" } << "ClamAV";
    // The ClamAV folder exists without the program in it, so no candidate matches. The portable
    // directory is still named as the place, and is_available() is expected to be false.
    QTest::newRow("nowhere: portable") << env << QStringList { "D:\\Programs\\ClamAV" } << "C:\\App\\clamav_portable";
}

void TestClamAVScanner::finds_the_engine_on_windows()
{
    QFETCH(QStringList, env);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected_dir);

    Platform windows;
    windows.os = Platform::Os::Windows;
    windows.base_dir = QStringLiteral("C:\\App");
    windows.home_dir = QStringLiteral("C:\\Users\\u");
    // Splits at the first equals sign: "PROGRAMFILES(X86)=D:\Programs86" gives the name
    // PROGRAMFILES(X86) and the value D:\Programs86. A further equals sign would stay in the
    // value.
    for (const QString &pair : env)
        windows.environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    // Even with clamscan on the search path, Windows does not consult it.
    windows.environment.insert(QStringLiteral("PATH"), QFileInfo(real_clamscan()).absolutePath());
    // The set replaces the disk, so the Windows lookup can be tested on any system. It is matched
    // by exact text, which means a path built with the wrong separator counts as missing. The
    // function captures its own copy, as the scanner may ask again after construction.
    const QSet<QString> files(existing.begin(), existing.end());
    windows.file_exists = [files](const QString &path) { return files.contains(path); };

    ClamAVScanner scanner(*config, windows);
    QCOMPARE(scanner.clamav_dir, expected_dir);
    QCOMPARE(scanner.clamscan_path, expected_dir + QStringLiteral("\\clamscan.exe"));
    QCOMPARE(scanner.is_available(), files.contains(scanner.clamscan_path));
}

void TestClamAVScanner::finds_the_engine_elsewhere()
{
    Platform platform = Platform::current();
    platform.base_dir = home->make_dir(QStringLiteral("app"));
    const QString portable = platform.base_dir + QStringLiteral("/clamav_portable/clamscan");
    const QString bin = home->make_dir(QStringLiteral("bin"));
    write_file(home->make_dir(QStringLiteral("noexec")) + QStringLiteral("/clamscan"), "not executable");

    // Nothing on PATH (a non-executable file does not count) and nothing portable.
    platform.environment.insert(QStringLiteral("PATH"), home->path() + QStringLiteral("/noexec:") + bin);
    {
        // With no engine anywhere the scanner still names the portable path. That lets the same
        // object find an engine that is put there later, as the second is_available() below shows.
        ClamAVScanner scanner(*config, platform);
        QCOMPARE(scanner.clamav_dir, platform.base_dir + QStringLiteral("/clamav_portable"));
        QCOMPARE(scanner.clamscan_path, portable);
        QVERIFY(!scanner.is_available());
        // Availability looks at the disk again.
        write_script(portable, "exit 0\n");
        QVERIFY(scanner.is_available());
    }
    // An engine on PATH wins over the portable copy.
    write_script(bin + QStringLiteral("/clamscan"), "exit 0\n");
    // PATH is the noexec folder followed by bin. The lookup has to pass over the clamscan in the
    // first folder, which cannot be executed, and go on to the second.
    ClamAVScanner scanner(*config, platform);
    QCOMPARE(scanner.clamscan_path, bin + QStringLiteral("/clamscan"));
    QVERIFY(scanner.is_available());
}

void TestClamAVScanner::creates_the_database_directory()
{
    // Makes sure the directory is absent beforehand, so that its presence below can be put down to
    // the scanner's constructor.
    QVERIFY(!QFileInfo::exists(db_dir));
    {
        ClamAVScanner scanner(*config);
        QCOMPARE(scanner.database_dir, db_dir);
        QVERIFY(QFileInfo(db_dir).isDir());
        // An empty database directory is not handed to the engine, nor one that holds
        // only other files (an updater's configuration, an empty database).
        QVERIFY(!scanner.scan_command(ScanSettings::from_config(scanner.config), { "/x" })
                     .contains(QStringLiteral("--database")));
        write_file(db_dir + QStringLiteral("/freshclam.conf"), "DatabaseDirectory x\n");
        write_file(db_dir + QStringLiteral("/daily.cvd"), "");
        QVERIFY(!scanner.scan_command(ScanSettings::from_config(scanner.config), { "/x" })
                     .contains(QStringLiteral("--database")));
    }
    make_test_database(db_dir);
    // A scanner built over a database that already exists must leave it alone, which the next
    // check confirms. From now on the command carries --database, since the directory holds a
    // signature file with content.
    ClamAVScanner again(*config);
    QVERIFY(QFileInfo::exists(db_dir + QStringLiteral("/test.hdb")));
    const QStringList command = again.scan_command(ScanSettings::from_config(again.config), { "/x" });
    // The set scans use, as links in a folder of its own.
    QCOMPARE(command.mid(0, 3), (QStringList { again.clamscan_path, "--database", db_dir + "_in_use" }));
    // The double dash ends the options. Without it, a path that starts with a dash would be taken
    // by the engine as an option.
    QCOMPARE(command.mid(command.size() - 2), (QStringList { "--", "/x" }));
    // With --infected the engine prints no line for a clean file. Progress and the number of
    // scanned files are both taken from those lines, so the option must stay out.
    QVERIFY(!command.contains(QStringLiteral("--infected")));
}

void TestClamAVScanner::reports_the_version()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    const QString version = real_scanner()->get_version();
    QVERIFY2(version.startsWith(QStringLiteral("ClamAV ")), qPrintable(version));
    QVERIFY(!version.endsWith(QLatin1Char('\n')));
}

void TestClamAVScanner::version_failures_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("expected_start");
    // Standard error is not searched for a version: an engine that exits by itself with nothing on
    // standard output gives an empty string, not the "Unknown" text.
    QTest::newRow("version on standard error only") << QByteArray("echo 'ClamAV 9' >&2; exit 3\n") << QString();
    // $PID_FILE is a placeholder that the test replaces, because the rows are built before init()
    // has made the home. The exec turns the shell into the sleep, so the pid written is that of
    // the process that hangs and no child is left behind when it is killed.
    QTest::newRow("hangs") << QByteArray("echo $$ > \"$PID_FILE\"; exec sleep 600\n") << "Unknown (error: ";
}

void TestClamAVScanner::version_failures()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, expected_start);
    QElapsedTimer timer;
    timer.start();
    const QString version = fake_scanner(script.replace("$PID_FILE", pid_file().toUtf8()))->get_version();
    if (expected_start.isEmpty()) {
        QCOMPARE(version, QString());
        return;
    }
    QVERIFY2(version.startsWith(expected_start) && version.endsWith(QLatin1Char(')')), qPrintable(version));
    // The lower bound shows that the error came from waiting nearly ten seconds for an answer; a
    // script that failed to start would give the same kind of text at once.
    QVERIFY(timer.elapsed() >= 9500);
    QVERIFY(process_gone(wait_for_pid(pid_file())));
}

void TestClamAVScanner::version_printed_before_a_crash_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("expected");
    // What the engine printed stands, however it ended; nothing else passes for a version.
    QTest::newRow("version, then a crash")
        << QByteArray("echo 'ClamAV 1.0.7/27500/Mon Jan  4 08:00:00 2027'; kill -SEGV $$\n")
        << "ClamAV 1.0.7/27500/Mon Jan  4 08:00:00 2027";
    QTest::newRow("version, then a failure") << QByteArray("echo 'ClamAV 1.0.7'; exit 2\n") << "ClamAV 1.0.7";
    QTest::newRow("other words, then a crash")
        << QByteArray("echo 'Segmentation fault'; kill -SEGV $$\n") << "Unknown (error: ";
}

void TestClamAVScanner::version_printed_before_a_crash()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, expected);
    const QString version = fake_scanner(script)->get_version();
    // An expected text ending in a space is a prefix to be matched, as with "Unknown (error: ",
    // whose remainder varies. Any other text must match in full.
    if (expected.endsWith(QLatin1Char(' ')))
        QVERIFY2(version.startsWith(expected), qPrintable(version));
    else
        QCOMPARE(version, expected);
}

void TestClamAVScanner::scans_real_files_data()
{
    QTest::addColumn<bool>("infected");
    QTest::newRow("infected file") << true;
    QTest::newRow("clean file") << false;
}

void TestClamAVScanner::scans_real_files()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    QFETCH(bool, infected);
    const QString file = home->path() + QStringLiteral("/docs/file.com");
    infected ? write_eicar(file) : write_file(file, "just text\n");

    // The scanner returned here is a temporary and is destroyed at the end of this statement,
    // before the first event is asked for. A run must therefore carry everything it needs and may
    // not refer back to its scanner.
    ScanRun run = real_scanner()->scan(file, ScanSettings::from_config(*config));
    const QList<ScanEvent> events = drain(run);
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].file, file);
    // One file of one would be 100 percent, but file events are capped at 99 so that 100 is left
    // for the closing event.
    QCOMPARE(events[0].progress, 99);
    QCOMPARE(events[0].status, infected ? ScanStatus::Infected : ScanStatus::Scanning);
    // The engine appends .UNOFFICIAL to the names of signatures from a local database such as the
    // test one, so the suffix belongs to the expected name.
    if (infected)
        QCOMPARE(events[0].threat.value_or(QString()), QStringLiteral("Eicar-Test-Signature.UNOFFICIAL"));
    else
        QVERIFY(!events[0].threat);
    QCOMPARE(events[0].path.bytes(), QFile::encodeName(file));
    const ScanEvent closing { file, 100, std::nullopt, ScanStatus::Complete, ScanError::None, QString(), 1, {}, {}, 0 };
    QCOMPARE(events[1], closing);
    QCOMPARE(run.files_scanned(), 1);
}

void TestClamAVScanner::mixed_tree_counts_files_and_progress()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    const QString root = home->make_dir(QStringLiteral("tree"));
    QSet<QString> files;
    for (int i = 0; i < 5; ++i)
        files << write_file(QStringLiteral("%1/docs/note%2.txt").arg(root).arg(i), "hello " + QByteArray::number(i));
    files << write_eicar(root + QStringLiteral("/downloads/tool.com"));
    files << write_file(root + QStringLiteral("/empty"), QByteArray());
    // A name that is not valid UTF-8: its line still arrives, decoded with U+FFFD.
    const QByteArray raw_name = QFile::encodeName(root) + "/bad\xff.txt";
    const int fd = ::open(raw_name.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    // Qt cannot remove a name it cannot decode, so the temporary HOME would stay.
    const std::unique_ptr<const char, void (*)(const char *)> remove_later(
        raw_name.constData(), [](const char *p) { ::unlink(p); });
    // The file needs some content: the engine does not count an empty one, and the total at the
    // end allows for a single empty file.
    QCOMPARE(::write(fd, "x", 1), ssize_t(1));
    ::close(fd);
    files << root + QString::fromUtf8("/bad\xef\xbf\xbd.txt");

    // The root is given with a trailing slash, while the closing event is expected to name it
    // without one.
    ScanRun run = real_scanner()->scan(root + QStringLiteral("/"), ScanSettings::from_config(*config));
    const QList<ScanEvent> events = drain(run);
    QCOMPARE(events.size(), files.size() + 1);
    QSet<QString> reported;
    int last_progress = 0;
    // Stops short of the closing event. With 8 files the first line gives 100 / 8 = 12, the
    // seventh 700 / 8 = 87, and the eighth 100, capped to 99.
    for (qsizetype i = 0; i + 1 < events.size(); ++i) {
        const ScanEvent &e = events[i];
        reported << e.file;
        // T is 8: the i-th line gives trunc(i / 8 × 100), capped at 99.
        QCOMPARE(e.progress, std::min(int((i + 1) * 100 / files.size()), 99));
        QVERIFY(e.progress >= last_progress);
        last_progress = e.progress;
        QCOMPARE(e.status, e.file.endsWith(QLatin1String("tool.com")) ? ScanStatus::Infected : ScanStatus::Scanning);
    }
    // Compared as sets, because the order in which the engine walks a directory is not fixed.
    QCOMPARE(reported, files);
    QCOMPARE(events.last().status, ScanStatus::Complete);
    QCOMPARE(events.last().file, root);
    QCOMPARE(events.last().progress, 100);
    // Every file reported, the empty one too; it is not counted, as the engine reads
    // nothing there and does not count it either.
    QCOMPARE(events.last().files_scanned, qint64(files.size()) - 1);
}

void TestClamAVScanner::exclusions_and_archive_setting_reach_the_engine()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    const QString root = home->make_dir(QStringLiteral("scan"));
    // The excluded path /dev is also the beginning of /developer. Finding b.com but not a.com
    // shows that an exclusion covers a whole folder name and not every path that starts with the
    // same letters.
    write_eicar(root + QStringLiteral("/dev/a.com"));
    write_eicar(root + QStringLiteral("/developer/b.com"));
    write_gzip(root + QStringLiteral("/c.gz"), eicar_bytes());
    QVERIFY(config->add_exclusion(root + QStringLiteral("/dev")));
    auto scanner = real_scanner();

    // Reads the settings anew on each call, so a change made through config between two calls
    // takes effect with the same scanner. The names are sorted since the engine's order is not
    // fixed.
    auto threats = [&] {
        ScanRun run = scanner->scan(root, ScanSettings::from_config(scanner->config));
        QStringList found;
        for (const ScanEvent &e : drain(run)) {
            if (e.threat)
                found << QFileInfo(e.file).fileName();
        }
        found.sort();
        return found;
    };
    QCOMPARE(threats(), (QStringList { "b.com", "c.gz" }));
    QVERIFY(config->set("scan_archives", false));
    // The test signature matches a file as a whole, so c.gz is a hit only when its member is
    // unpacked. With archives turned off it is reported without a threat, while the plain b.com is
    // still found.
    QCOMPARE(threats(), QStringList { "b.com" });
}

void TestClamAVScanner::engine_scratch_is_private_and_goes_with_the_run()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    // The engine unpacks archives below the temporary folder; one stopped in the middle
    // of an archive leaves its members there unless the folder goes with the run.
    const QString tmp = home->make_dir(QStringLiteral("tmp"));
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp));
    // Restores the variable on every way out, a failed check included, since the environment is
    // shared with the tests that follow. A null value means it was not set at all, which differs
    // from being set to nothing.
    const auto restore = qScopeGuard([&] {
        if (saved.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", saved);
    });
    // Lists hidden and special entries as well, so that a leftover with a leading dot would not go
    // unnoticed.
    auto left
        = [&] { return QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System); };
    const QString root = home->make_dir(QStringLiteral("scan"));
    write_gzip(root + QStringLiteral("/a.gz"), eicar_bytes());
    make_files(root + QStringLiteral("/many"), 300);
    auto scanner = real_scanner();

    {
        ScanRun run = scanner->scan(root, ScanSettings::from_config(scanner->config));
        // The first event proves that the engine is running, so the scratch folder must exist by
        // now. The 300 further files give the engine work beyond the archive at the time of the
        // stop.
        QVERIFY(run.next().has_value());
        const QStringList during = left();
        QCOMPARE(during.size(), 1);
        QVERIFY2(is_private_dir(tmp + QLatin1Char('/') + during.first()), qPrintable(during.first()));
        run.request_stop();
        // Asks until the run has nothing more to give. The run is then destroyed at the end of
        // this block, and the folder has to be gone once that has happened.
        while (run.next()) { }
    }
    QCOMPARE(left(), QStringList());

    ScanRun run = scanner->scan(root, ScanSettings::from_config(scanner->config));
    const QList<ScanEvent> events = drain(run);
    QVERIFY(std::any_of(events.cbegin(), events.cend(),
        [](const ScanEvent &e) { return e.threat && e.file.endsWith(QStringLiteral("/a.gz")); }));
    QCOMPARE(events.last().status, ScanStatus::Complete);
    QCOMPARE(left(), QStringList());

    // No scratch folder can be made there: the engine would answer "OK" for the threat.
    qputenv("TMPDIR", QFile::encodeName(home->path() + QStringLiteral("/no-such-folder")));
    ScanRun blind = scanner->scan(root, ScanSettings::from_config(scanner->config));
    const QList<ScanEvent> blind_events = drain(blind);
    QCOMPARE(blind_events.last().status, ScanStatus::Error);
    QCOMPARE(blind_events.last().error, ScanError::EngineError);
}

void TestClamAVScanner::malformed_database_is_an_error()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    // Built without real_scanner(), so broken.hdb is the sole database file and the engine has no
    // good signatures to fall back on.
    ClamAVScanner scanner(*config);
    write_file(db_dir + QStringLiteral("/broken.hdb"), "this is not a signature\n");
    const QString file = write_file(home->path() + QStringLiteral("/a.txt"), "text");

    ScanRun run = scanner.scan(file, ScanSettings::from_config(scanner.config));
    const QList<ScanEvent> events = drain(run);
    QVERIFY(!events.isEmpty());
    const ScanEvent &last = events.last();
    QCOMPARE(last.status, ScanStatus::Error);
    QCOMPARE(last.progress, 100);
    QVERIFY2(
        last.message.startsWith(QStringLiteral("Malformed database (LibClamAV Error: ")), qPrintable(last.message));
    // The engine's own line passes through as a message event first.
    QCOMPARE(events.first().file, QStringLiteral("ERROR"));
}

void TestClamAVScanner::missing_path_starts_nothing()
{
    const QString marker = home->path() + QStringLiteral("/started");
    auto scanner = fake_scanner("touch '" + marker.toUtf8() + "'\n");
    // The trailing slash is deliberate: the expected event names the path without it. The script
    // would create the marker if it ran, so the marker's absence proves that the path is checked
    // before any engine is started.
    const QString missing = home->path() + QStringLiteral("/nothing/here/");

    ScanRun run = scanner->scan(missing, ScanSettings::from_config(scanner->config));
    const QList<ScanEvent> events = drain(run);
    const ScanEvent expected { home->path() + QStringLiteral("/nothing/here"), 100, std::nullopt, ScanStatus::Error,
        ScanError::PathMissing, QString(), 0, {}, {}, 0 };
    QCOMPARE(events, QList<ScanEvent> { expected });
    QVERIFY(!QFileInfo::exists(marker));
}

void TestClamAVScanner::missing_engine()
{
    Platform platform = Platform::current();
    platform.base_dir = home->make_dir(QStringLiteral("app"));
    platform.environment.insert(QStringLiteral("PATH"), QString());
    ClamAVScanner scanner(*config, platform);
    QVERIFY(!scanner.is_available());
    QVERIFY(scanner.get_version().startsWith(QStringLiteral("Unknown (error: ")));

    // The folder has to exist, or the run would end with PathMissing and never show what a missing
    // engine gives.
    const QString root = home->make_dir(QStringLiteral("docs"));
    write_file(root + QStringLiteral("/a"), "a");
    ScanRun run = scanner.scan(root, ScanSettings::from_config(scanner.config));
    const ScanEvent expected { root, 100, std::nullopt, ScanStatus::Error, ScanError::EngineMissing, QString(), 0, {},
        {}, 0 };
    QCOMPARE(drain(run), QList<ScanEvent> { expected });
}

void TestClamAVScanner::scan_file_settles_the_result()
{
    if (real_clamscan().isEmpty())
        QSKIP("clamscan is not installed");
    auto scanner = real_scanner();
    const QString bad = write_eicar(home->path() + QStringLiteral("/bad.com"));
    const QString good = write_file(home->path() + QStringLiteral("/good.txt"), "fine");

    // scan_file() reduces a run to one event. For a threat that is the Infected event and not the
    // Complete one that closes the run; for a clean file it is Complete.
    const ScanEvent infected = scanner->scan_file(bad, ScanSettings::from_config(scanner->config));
    QCOMPARE(infected.status, ScanStatus::Infected);
    QCOMPARE(infected.file, bad);
    QCOMPARE(scanner->scan_file(good, ScanSettings::from_config(scanner->config)).status, ScanStatus::Complete);
    const ScanEvent missing
        = scanner->scan_file(home->path() + QStringLiteral("/none"), ScanSettings::from_config(scanner->config));
    QCOMPARE(missing.status, ScanStatus::Error);
    QCOMPARE(missing.error, ScanError::PathMissing);
}

void TestClamAVScanner::nothing_happens_before_the_first_event()
{
    const QString marker = home->path() + QStringLiteral("/started");
    auto scanner = fake_scanner("touch '" + marker.toUtf8() + "'\n");
    ScanRun run = scanner->scan(home->path(), ScanSettings::from_config(scanner->config));
    // Leaves time for an engine started too early to create the marker. The process may start no
    // sooner than the first call of next().
    QThread::msleep(200);
    QVERIFY(!QFileInfo::exists(marker));
    // The script prints nothing, so the first event is already the closing one, and the call after
    // it returns empty.
    const std::optional<ScanEvent> first = run.next();
    QVERIFY(first);
    QCOMPARE(first->status, ScanStatus::Complete);
    QVERIFY(QFileInfo::exists(marker));
    QVERIFY(!run.next());
}

void TestClamAVScanner::stop_ends_a_silent_engine_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("request_stop") << "request_stop";
    QTest::newRow("stop token") << "token";
    QTest::newRow("stop flag") << "flag";
    QTest::newRow("consumer abandons the run") << "abandon";
}

void TestClamAVScanner::stop_ends_a_silent_engine()
{
    QFETCH(QString, how);
    // The one line of output gives the test an event while the engine is alive. After it the
    // script becomes a sleep that prints nothing, so the run cannot rely on further output to
    // notice a stop.
    auto scanner = fake_scanner("echo $$ > '" + pid_file().toUtf8() + "'\necho \"$root/a: OK\"\nexec sleep 600\n");
    // The source and the flag are declared before the run so that they outlive it. An atomic
    // cannot be copied, so the run given the flag has to refer to this very object.
    std::stop_source source;
    std::atomic<bool> flag { false };
    std::optional<ScanRun> run;
    if (how == QLatin1String("token"))
        run.emplace(scanner->scan(home->path(), ScanSettings::from_config(scanner->config), source.get_token()));
    else if (how == QLatin1String("flag"))
        run.emplace(scanner->scan(home->path(), ScanSettings::from_config(scanner->config), flag));
    else
        run.emplace(scanner->scan(home->path(), ScanSettings::from_config(scanner->config)));

    const std::optional<ScanEvent> first = run->next();
    QVERIFY(first);
    QCOMPARE(first->file, home->path() + QStringLiteral("/a"));
    const qint64 pid = wait_for_pid(pid_file());
    QVERIFY(!process_gone(pid));

    QElapsedTimer timer;
    if (how == QLatin1String("abandon")) {
        timer.start();
        // Destroying the run must end the engine and wait for it before returning, as the process
        // is expected to be gone right afterwards.
        run.reset();
    } else {
        // The stop comes from another thread while this one waits for output.
        std::thread stopper([&] {
            // The pause lets the main thread enter next() and block there. The timer starts just
            // before the stop, so these 300 ms do not count towards the one-second limit.
            QThread::msleep(300);
            timer.start();
            if (how == QLatin1String("token"))
                source.request_stop();
            else if (how == QLatin1String("flag"))
                flag = true;
            else
                run->request_stop();
        });
        const std::optional<ScanEvent> after = run->next();
        // Joined before the timer is read, as the other thread started it. A stopped run returns
        // empty with no closing event, yet still knows the one file scanned.
        stopper.join();
        QVERIFY(!after);
        QVERIFY(!run->next());
        QCOMPARE(run->files_scanned(), 1);
    }
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(process_gone(pid));
}

void TestClamAVScanner::engine_ignoring_terminate_is_killed()
{
    // The shell ignores the terminate signal and so do the sleeps it starts, which inherit that.
    // There is no exec here, because the loop has to go on for as long as the shell lives.
    auto scanner = fake_scanner(
        "trap '' TERM\necho $$ > '" + pid_file().toUtf8() + "'\necho \"$root/a: OK\"\nwhile :; do sleep 0.2; done\n");
    ScanRun run = scanner->scan(home->path(), ScanSettings::from_config(scanner->config));
    QVERIFY(run.next());
    const qint64 pid = wait_for_pid(pid_file());
    run.request_stop();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!run.next());
    // The engine is first asked to end and killed about two seconds later. A shorter time would
    // mean that it was not given the chance to finish by itself.
    QVERIFY(timer.elapsed() >= 1900);
    QVERIFY(process_gone(pid));
}

void TestClamAVScanner::engine_exit_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<ScanStatus>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("scanned");
    QTest::addColumn<int>("unscanned");
    // Complete as a run, but the unreadable file is no scanned one.
    QTest::newRow("status 2, unreadable files only")
        << QByteArray("echo \"$root/x: Access denied\"\nexit 2\n") << ScanStatus::Complete << QString() << 0 << 1;
    // The OK line printed before the crash still counts as one scanned file, but the run closes as
    // an error, with EngineCrashed and an empty message.
    QTest::newRow("crash") << QByteArray("echo \"$root/x: OK\"\nkill -SEGV $$\n") << ScanStatus::Error << QString() << 1
                           << 0;
    // No line end follows the text, so what is left in the buffer when the engine exits has to be
    // read as a line too, or this file would be lost.
    QTest::newRow("last line without a line end")
        << QByteArray("printf \"$root/x: OK\"\n") << ScanStatus::Complete << QString() << 1 << 0;
}

void TestClamAVScanner::engine_exit()
{
    QFETCH(QByteArray, script);
    QFETCH(ScanStatus, status);
    QFETCH(QString, message);
    QFETCH(int, scanned);
    QFETCH(int, unscanned);
    const auto scanner = fake_scanner(script);
    ScanRun run = scanner->scan(home->path(), ScanSettings::from_config(scanner->config));
    const QList<ScanEvent> events = drain(run);
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].file, home->path() + QStringLiteral("/x"));
    QCOMPARE(events[1].status, status);
    QCOMPARE(events[1].message, message);
    QCOMPARE(events[1].error, status == ScanStatus::Error ? ScanError::EngineCrashed : ScanError::None);
    QCOMPARE(events[1].files_scanned, scanned);
    QCOMPARE(events[1].files_unscanned, unscanned);
}

void TestClamAVScanner::large_output_with_busy_standard_error()
{
    // Megabytes on standard error before anything on standard output: an undrained
    // error pipe would stall the engine for good.
    // The engine's own error comes before any path: after one it could be part of a name.
    auto scanner = fake_scanner("yes 'LibClamAV Warning: noise' | head -n 200000 >&2\n"
                                "echo 'ERROR: out of memory'\n"
                                "seq 1 100000 | sed \"s|.*|$root/f&: OK|\"\n"
                                "echo 'LibClamAV Error: cli_malloc: Can'\"'\"'t allocate memory' >&2\n"
                                "exit 2\n");
    // The script first writes 200000 lines of 25 bytes, 5 MB, to standard error, far more than a
    // pipe holds. It then reports $root/f1 to $root/f100000 on standard output.
    ScanRun run = scanner->scan(home->path(), ScanSettings::from_config(scanner->config));
    qint64 count = 0;
    std::optional<ScanEvent> last;
    while (std::optional<ScanEvent> event = run.next()) {
        // The name test leaves out the event that carries the engine's own ERROR line, so that the
        // count covers file lines alone.
        if (event->status == ScanStatus::Scanning && event->file.startsWith(home->path() + QStringLiteral("/f")))
            ++count;
        // Looks at the event before the current one, so every event but the final one is held to
        // 99 percent.
        if (last)
            QVERIFY(last->progress <= 99);
        last = event;
    }
    QCOMPARE(count, 100000);
    QVERIFY(last);
    QCOMPARE(last->status, ScanStatus::Error);
    // The text is joined from both streams: the ERROR line of standard output without its prefix,
    // then in brackets the error from standard error. The warnings are left out.
    QCOMPARE(last->message, QStringLiteral("out of memory (LibClamAV Error: cli_malloc: Can't allocate memory)"));
    QCOMPARE(last->files_scanned, 100000);
}

void TestClamAVScanner::precount_stops_past_ten_thousand()
{
    // One chain, so the order of the walk is fixed: 5000, then 6000, then no further.
    const QString first = home->path() + QStringLiteral("/count/a");
    make_files(first, 5000);
    make_files(first + QStringLiteral("/b"), 6000);
    make_files(first + QStringLiteral("/b/c"), 10);
    // The limit is tested after a directory has been added in full: 5000 is below it, 5000 + 6000
    // = 11000 is above, so the 10 files in c are not counted. The result can therefore exceed ten
    // thousand.
    QCOMPARE(ClamAVScanner::_count_files(home->path() + QStringLiteral("/count")), 11000);
}

void TestClamAVScanner::precount_small_trees()
{
    const QString root = home->make_dir(QStringLiteral("small"));
    // The count is never less than 1, even for an empty or missing root, because progress is
    // worked out by dividing by it.
    QCOMPARE(ClamAVScanner::_count_files(root), 1);  // empty
    QCOMPARE(ClamAVScanner::_count_files(root + QStringLiteral("/missing")), 1);

    make_files(home->path() + QStringLiteral("/elsewhere"), 50);
    QVERIFY(QFile::link(home->path() + QStringLiteral("/elsewhere"), root + QStringLiteral("/linked_dir")));
    write_file(root + QStringLiteral("/a"), "a");
    write_file(root + QStringLiteral("/sub/b"), "b");
    QVERIFY(QFile::link(root + QStringLiteral("/a"), root + QStringLiteral("/link_to_file")));
    QVERIFY(QFile::link(root + QStringLiteral("/gone"), root + QStringLiteral("/dangling")));
    // Opening a fifo for reading blocks until there is a writer, so the count must go by directory
    // entries and not open what it finds.
    QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/fifo")).constData(), 0600), 0);
    // a, sub/b, the file link, the dangling link, the fifo; the linked directory neither.
    QCOMPARE(ClamAVScanner::_count_files(root), 5);
    QCOMPARE(ClamAVScanner::_count_files(root + QStringLiteral("/a")), 1);
    QCOMPARE(ClamAVScanner::_count_files(root + QStringLiteral("/link_to_file")), 1);
    // A root that is itself a linked directory is walked.
    QCOMPARE(ClamAVScanner::_count_files(root + QStringLiteral("/linked_dir")), 50);
}

void TestClamAVScanner::progress_follows_the_background_count()
{
    const QString root = home->path() + QStringLiteral("/big");
    QString dir = root;
    // Each folder lies inside the one before, which fixes the order of the walk: 4000, 8000, then
    // 12000, which is past the limit. The fourth folder brings the true total to 16000.
    for (int i = 0; i < 4; ++i) {
        dir += QStringLiteral("/d");
        make_files(dir, 4000);
    }
    QCOMPARE(ClamAVScanner::_count_files(root), 12000);  // capped after the third directory

    // The engine reports half of the 16000 files; the capped count would say 66 %.
    auto scanner = fake_scanner("sleep 1\nseq 1 8000 | sed \"s|.*|$root/f&: OK|\"\n");
    // The script sleeps for a second before its first line, which gives the full count in the
    // background time to finish. The paths it prints do not exist on disk; progress follows the
    // number of lines.
    ScanRun run = scanner->scan(root, ScanSettings::from_config(scanner->config));
    const QList<ScanEvent> events = drain(run);
    QCOMPARE(events.size(), 8001);
    // Index 7999 is the 8000th line: 8000 of 16000 is 50 percent. Event 8001 is the closing one.
    QCOMPARE(events[7999].progress, 50);
    QCOMPARE(events.last().status, ScanStatus::Complete);
}

// Provides a main() without a GUI application, so the tests need no display. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestClamAVScanner)
#include "test_clamav_scanner.moc"
