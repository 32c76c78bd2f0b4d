// Command-line builder and output parser of the scan engine, on recorded lines.
#include "scanner/scan_output.h"

#include <QtTest>
#include <regex.h>

using namespace tolvane;

namespace {

// Matches like the engine does: POSIX extended syntax.
bool ere_matches(const QString &pattern, const QString &text)
{
    regex_t re;
    if (regcomp(&re, pattern.toUtf8().constData(), REG_EXTENDED | REG_NOSUB) != 0) {
        qWarning("pattern does not compile: %s", qPrintable(pattern));
        return false;
    }
    const bool hit = regexec(&re, text.toUtf8().constData(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

const QString kNoThreat = QStringLiteral("<none>");

}  // namespace

class TestScanOutput : public QObject {
    Q_OBJECT

private slots:
    void command_line_data();
    void command_line();
    void exclusion_matches_folder_and_below_only_data();
    void exclusion_matches_folder_and_below_only();
    void parses_recorded_lines_data();
    void parses_recorded_lines();
    void counts_lines_and_files_across_a_run();
    void progress_formula_data();
    void progress_formula();
    void closing_event_from_exit_data();
    void closing_event_from_exit();
    void standard_error_feeds_the_failure_text();
    void normalised_root_data();
    void normalised_root();
};

void TestScanOutput::command_line_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QStringList>("excluded");
    QTest::addColumn<bool>("archives");
    QTest::addColumn<QStringList>("expected");

    const QStringList fixed { "--recursive", "--no-summary", "--stdout", "--max-filesize=100M", "--max-scansize=200M" };
    QTest::newRow("defaults, empty database")
        << QString() << QStringList() << true
        << (QStringList { "/usr/bin/clamscan" } + fixed + QStringList { "--", "/home/u" });
    QTest::newRow("database right after the scanner")
        << "/d/clamav_db" << QStringList() << true
        << (QStringList { "/usr/bin/clamscan", "--database", "/d/clamav_db" } + fixed
               + QStringList { "--", "/home/u" });
    QTest::newRow("exclusions and archives off")
        << QString() << QStringList { "/home/u/.cache", "/media/x (1)", "  " } << false
        << (QStringList { "/usr/bin/clamscan" } + fixed
               + QStringList { "--exclude-dir=^/home/u/\\.cache(/|$)", "--exclude-dir=^/media/x \\(1\\)(/|$)",
                   "--scan-archive=no", "--", "/home/u" });
}

void TestScanOutput::command_line()
{
    QFETCH(QString, database);
    QFETCH(QStringList, excluded);
    QFETCH(bool, archives);
    QFETCH(QStringList, expected);
    ScanCommand command { "/usr/bin/clamscan", database, excluded, archives, false };
    QCOMPARE(build_scan_command(command, { "/home/u" }), expected);

    // A root that looks like an option still comes after "--".
    const QStringList dashed = build_scan_command(command, { "--remove=yes" });
    QCOMPARE(dashed.last(), QStringLiteral("--remove=yes"));
    QCOMPARE(dashed.at(dashed.size() - 2), QStringLiteral("--"));
}

void TestScanOutput::exclusion_matches_folder_and_below_only_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("excluded");

    QTest::newRow("the folder") << "/dev" << false << "/dev" << true;
    QTest::newRow("below it") << "/dev" << false << "/dev/shm/x" << true;
    QTest::newRow("name that starts alike") << "/dev" << false << "/home/developer" << false;
    QTest::newRow("sibling with longer name") << "/dev" << false << "/devices" << false;
    QTest::newRow("trailing separator") << "/home/u/cache/" << false << "/home/u/cache/a" << true;
    QTest::newRow("dot is literal") << "/a.b" << false << "/axb" << false;
    QTest::newRow("brackets are literal") << "/x[1]" << false << "/x[1]/f" << true;
    QTest::newRow("plus and parens literal") << "/c++ (old)" << false << "/c++ (old)/f" << true;
    QTest::newRow("not anchored elsewhere") << "/tmp" << false << "/home/tmp" << false;
    QTest::newRow("root excludes all") << "/" << false << "/etc/passwd" << true;
    QTest::newRow("windows folder") << "C:\\Users\\Dev" << true << "C:\\Users\\Dev\\a.txt" << true;
    QTest::newRow("windows alike name") << "C:\\Users\\Dev" << true << "C:\\Users\\Developer" << false;
    QTest::newRow("windows forward slashes") << "C:/Temp/" << true << "C:\\Temp\\x" << true;
}

void TestScanOutput::exclusion_matches_folder_and_below_only()
{
    QFETCH(QString, folder);
    QFETCH(bool, windows);
    QFETCH(QString, path);
    QFETCH(bool, excluded);
    QCOMPARE(ere_matches(exclude_dir_pattern(folder, windows), path), excluded);
}

void TestScanOutput::parses_recorded_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("threat");
    QTest::addColumn<bool>("is_file_result");

    // Lines as clamscan 1.4.6 prints them without --infected.
    QTest::newRow("threat") << "/tmp/t/e.com: Eicar-Test-Signature.UNOFFICIAL FOUND"
                            << "/tmp/t/e.com"
                            << "infected"
                            << "Eicar-Test-Signature.UNOFFICIAL" << true;
    QTest::newRow("locked directory") << "/tmp/t/locked: Can't open directory."
                                      << "/tmp/t/locked"
                                      << "scanning" << kNoThreat << true;
    QTest::newRow("access denied") << "/tmp/t/secret: Access denied"
                                   << "/tmp/t/secret"
                                   << "scanning" << kNoThreat << true;
    QTest::newRow("empty file") << "/tmp/t/empty: Empty file"
                                << "/tmp/t/empty"
                                << "scanning" << kNoThreat << true;
    QTest::newRow("clean") << "/tmp/t/clean.txt: OK"
                           << "/tmp/t/clean.txt"
                           << "scanning" << kNoThreat << true;
    QTest::newRow("symbolic link") << "/tmp/t/link: Symbolic link"
                                   << "/tmp/t/link"
                                   << "scanning" << kNoThreat << true;
    QTest::newRow("excluded folder") << "/tmp/t/dev: Excluded"
                                     << "/tmp/t/dev"
                                     << "scanning" << kNoThreat << false;
    QTest::newRow("warning") << "WARNING: /nonexist: Can't access file"
                             << "WARNING"
                             << "scanning" << kNoThreat << false;
    QTest::newRow("error") << "ERROR: Can't open file or directory"
                           << "ERROR"
                           << "scanning" << kNoThreat << false;
    QTest::newRow("library message") << "LibClamAV Warning: cli_scanxz: decompress file size exceeds limits"
                                     << "LibClamAV Warning"
                                     << "scanning" << kNoThreat << false;
    QTest::newRow("colons in a name") << "/tmp/a: b: c.txt: OK"
                                      << "/tmp/a: b: c.txt"
                                      << "scanning" << kNoThreat << true;
    QTest::newRow("windows clean") << "C:\\Users\\u\\a.txt: OK"
                                   << "C:\\Users\\u\\a.txt"
                                   << "scanning" << kNoThreat << true;
    QTest::newRow("windows threat") << "C:\\Users\\u\\Downloads\\e.com: Win.Test.EICAR_HDB-1 FOUND"
                                    << "C:\\Users\\u\\Downloads\\e.com"
                                    << "infected"
                                    << "Win.Test.EICAR_HDB-1" << true;
    QTest::newRow("FOUND outside a signature") << "/x FOUND/y: OK"
                                               << "/x FOUND/y"
                                               << "infected"
                                               << "OK" << true;
    QTest::newRow("every FOUND removed") << "/x: A FOUND FOUND"
                                         << "/x"
                                         << "infected"
                                         << "A" << true;
    QTest::newRow("FOUND without separator") << "Nothing FOUND here"
                                             << "<root>"
                                             << "scanning" << kNoThreat << false;
    QTest::newRow("no colon at all") << "Scanning finished"
                                     << "<root>"
                                     << "scanning" << kNoThreat << false;
    QTest::newRow("colon without blank") << "weird:line"
                                         << "weird"
                                         << "scanning" << kNoThreat << false;
    QTest::newRow("surrounding blanks") << "  /tmp/t/clean.txt: OK\r"
                                        << "/tmp/t/clean.txt"
                                        << "scanning" << kNoThreat << true;
    QTest::newRow("replacement character")
        << QString::fromUtf8(QByteArray("/tmp/bad\xffname: OK")) << QString::fromUtf8("/tmp/bad\xef\xbf\xbdname")
        << "scanning" << kNoThreat << true;
}

void TestScanOutput::parses_recorded_lines()
{
    QFETCH(QString, line);
    QFETCH(QString, file);
    QFETCH(QString, status);
    QFETCH(QString, threat);
    QFETCH(bool, is_file_result);

    ScanLineState state;
    state.root = QStringLiteral("<root>");
    state.total = 4;
    const std::optional<ScanEvent> event = parse_scan_line(line, state);
    QVERIFY(event);
    QCOMPARE(event->file, file);
    QCOMPARE(event->status, status);
    QCOMPARE(event->threat.value_or(kNoThreat), threat);
    QCOMPARE(event->progress, 25);
    QVERIFY(event->message.isEmpty());
    QCOMPARE(state.lines, 1);
    QCOMPARE(state.files_scanned, is_file_result ? 1 : 0);
}

void TestScanOutput::counts_lines_and_files_across_a_run()
{
    ScanLineState state;
    state.root = QStringLiteral("/r");
    state.total = 3;
    QVERIFY(!parse_scan_line(QString(), state));
    QVERIFY(!parse_scan_line(QStringLiteral("   \t"), state));
    QCOMPARE(state.lines, 0);

    QCOMPARE(parse_scan_line(QStringLiteral("/r/a: OK"), state)->progress, 33);
    QCOMPARE(parse_scan_line(QStringLiteral("ERROR: Malformed database"), state)->progress, 66);
    QCOMPARE(parse_scan_line(QStringLiteral("/r/b: X FOUND"), state)->progress, 99);
    // More lines than counted files: held at 99 until the closing event.
    QCOMPARE(parse_scan_line(QStringLiteral("/r/c: OK"), state)->progress, 99);
    QCOMPARE(state.lines, 4);
    QCOMPARE(state.files_scanned, 3);
    QCOMPARE(state.engine_errors, QStringList { "Malformed database" });
}

void TestScanOutput::progress_formula_data()
{
    QTest::addColumn<qint64>("lines");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("progress");
    QTest::newRow("29 of 100 truncates below 29") << qint64(29) << qint64(100) << 28;
    QTest::newRow("1 of 3") << qint64(1) << qint64(3) << 33;
    QTest::newRow("all counted files") << qint64(7) << qint64(7) << 99;
    QTest::newRow("far past the count") << qint64(5000000000) << qint64(2) << 99;
    QTest::newRow("no count") << qint64(0) << qint64(0) << 0;
    QTest::newRow("total below 1 counts as 1") << qint64(1) << qint64(0) << 99;
    QTest::newRow("large trees") << qint64(12345) << qint64(250000) << 4;
}

void TestScanOutput::progress_formula()
{
    QFETCH(qint64, lines);
    QFETCH(qint64, total);
    QFETCH(int, progress);
    QCOMPARE(scan_progress(lines, total), progress);
}

void TestScanOutput::closing_event_from_exit_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QString>("library_error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");

    const int exited = int(EngineExit::Kind::Exited);
    QTest::newRow("nothing found") << exited << 0 << QStringList() << QString() << "complete" << QString();
    QTest::newRow("threats found") << exited << 1 << QStringList() << QString() << "complete" << QString();
    QTest::newRow("some files unreadable") << exited << 2 << QStringList() << "LibClamAV Error: x"
                                           << "complete" << QString();
    QTest::newRow("malformed database")
        << exited << 2 << QStringList { "Malformed database" }
        << "LibClamAV Error: cli_loaddbdir: error loading database /d/x.hdb"
        << "error"
        << "Malformed database (LibClamAV Error: cli_loaddbdir: error loading database /d/x.hdb)";
    QTest::newRow("no database") << exited << 2 << QStringList { "Can't open file or directory" } << QString()
                                 << "error"
                                 << "Can't open file or directory";
    QTest::newRow("crash") << int(EngineExit::Kind::Crashed) << 0 << QStringList() << QString() << "error"
                           << "ClamAV stopped unexpectedly (it crashed or was killed by a signal)";
    QTest::newRow("unknown status") << exited << 40 << QStringList { "Unknown option passed" } << QString() << "error"
                                    << "ClamAV exited with status 40: Unknown option passed";
}

void TestScanOutput::closing_event_from_exit()
{
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(QStringList, errors);
    QFETCH(QString, library_error);
    QFETCH(QString, status);
    QFETCH(QString, message);

    ScanLineState state;
    state.root = QStringLiteral("/r");
    state.files_scanned = 12;
    state.engine_errors = errors;
    state.last_library_error = library_error;
    const ScanEvent event = closing_scan_event(state, EngineExit { EngineExit::Kind(kind), code });
    QCOMPARE(event.status, status);
    QCOMPARE(event.message, message);
    QCOMPARE(event.file, QStringLiteral("/r"));
    QCOMPARE(event.progress, 100);
    QCOMPARE(event.files_scanned, 12);
    QVERIFY(!event.threat);
}

void TestScanOutput::standard_error_feeds_the_failure_text()
{
    // Recorded from a run on a malformed database.
    ScanLineState state;
    for (const char *line : { "LibClamAV Error: cli_loadhash: Problem parsing database at line 1",
             "LibClamAV Error: Can't load bad/x.hdb: Malformed database",
             "LibClamAV Error: cli_loaddbdir: error loading database bad/x.hdb", "LibClamAV Warning: something else",
             "ERROR: Can't parse command line options" })
        parse_scan_error_line(QString::fromUtf8(line), state);
    QCOMPARE(
        state.last_library_error, QStringLiteral("LibClamAV Error: cli_loaddbdir: error loading database bad/x.hdb"));
    QCOMPARE(state.engine_errors, QStringList { "Can't parse command line options" });
    QCOMPARE(state.lines, 0);
}

void TestScanOutput::normalised_root_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("root");
    QTest::newRow("trailing separator") << "/home/u/" << false << "/home/u";
    QTest::newRow("file-system root") << "/" << false << "/";
    QTest::newRow("doubled and dot") << "/home//u/./x" << false << "/home/u/x";
    QTest::newRow("relative stays relative") << "a/b/" << false << "a/b";
    QTest::newRow("backslash is a name character here") << "/tmp/a\\b" << false << "/tmp/a\\b";
    QTest::newRow("windows separators unified") << "C:/Users\\u/" << true << "C:\\Users\\u";
    QTest::newRow("windows drive root") << "C:\\" << true << "C:\\";
}

void TestScanOutput::normalised_root()
{
    QFETCH(QString, path);
    QFETCH(bool, windows);
    QFETCH(QString, root);
    QCOMPARE(normalised_path(path, windows), root);
}

QTEST_APPLESS_MAIN(TestScanOutput)
#include "test_scan_output.moc"
