// Command-line builder and output parser of the scan engine, on recorded lines.
#include "scanner/scan_output.h"

#include <QtTest>
#include <regex.h>

using namespace tolvane;

namespace {

// Matches like the engine does: POSIX extended syntax.
bool ere_matches(const QString &pattern, const QString &text)
{
    // The search may match anywhere in the text, so a pattern has to bring its own anchors.
    // REG_NOSUB fits because only hit or miss is wanted, which is why regexec gets no match array.
    regex_t re;
    // A pattern that does not compile counts as a miss, so in a row that expects false only this
    // warning tells the two apart. There is nothing to free on this path.
    if (regcomp(&re, pattern.toUtf8().constData(), REG_EXTENDED | REG_NOSUB) != 0) {
        qWarning("pattern does not compile: %s", qPrintable(pattern));
        return false;
    }
    const bool hit = regexec(&re, text.toUtf8().constData(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

// Stands for an unset threat in the tables. The test compares it through value_or(), so a threat
// that is set but empty would still differ from one that is absent.
const QString kNoThreat = QStringLiteral("<none>");

}  // namespace

// Qt Test runs each private slot as a test. Before a slot it calls the one of the same name ending
// in _data, if there is one, and then runs the test once per row of that table. The class has no
// fields: each function builds its own ScanLineState, so neither rows nor tests can influence each
// other.
class TestScanOutput : public QObject {
    Q_OBJECT

private slots:
    void command_line_data();
    void command_line();
    void exclusion_matches_folder_and_below_only_data();
    void exclusion_matches_folder_and_below_only();
    void parses_recorded_lines_data();
    void parses_recorded_lines();
    void results_count_only_below_the_roots_data();
    void results_count_only_below_the_roots();
    void engine_error_only_before_any_path();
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
    // Rows stream their values in the order of these columns, and QFETCH looks them up by name and
    // type. A new column therefore needs a value at the same position in each row below.
    QTest::addColumn<QString>("database");
    QTest::addColumn<QStringList>("excluded");
    QTest::addColumn<bool>("archives");
    QTest::addColumn<QString>("temp_dir");
    QTest::addColumn<QStringList>("expected");

    // The expected lists are compared element by element, so the order of these options matters as
    // much as their text.
    const QStringList fixed { "--recursive", "--no-summary", "--stdout", "--max-filesize=100M", "--max-scansize=200M",
        "--max-dir-recursion=4096", "--alert-exceeds-max=yes", "--alert-encrypted=yes" };
    // Paths holding a line break are always left out (the run scans them apart).
    const QStringList line_breaks { "--exclude=\n", "--exclude-dir=\n" };
    // An empty database leaves out "--database" altogether instead of passing it with an empty
    // value.
    QTest::newRow("defaults, empty database")
        << QString() << QStringList() << true << QString()
        << (QStringList { "/usr/bin/clamscan" } + fixed + line_breaks + QStringList { "--", "/home/u" });
    QTest::newRow("database right after the scanner")
        << "/d/clamav_db" << QStringList() << true << QString()
        << (QStringList { "/usr/bin/clamscan", "--database", "/d/clamav_db" } + fixed + line_breaks
               + QStringList { "--", "/home/u" });
    // The blank entry "  " must yield no option at all. The dot and the parentheses come out
    // escaped, since the engine reads the value as a regular expression: "/home/u/.cache" becomes
    // "^/home/u/\.cache(/|$)". Turning archives off adds "--scan-archive=no" after the line-break
    // patterns, while leaving them on adds nothing.
    QTest::newRow("exclusions and archives off")
        << QString() << QStringList { "/home/u/.cache", "/media/x (1)", "  " } << false << QString()
        << (QStringList { "/usr/bin/clamscan" } + fixed
               + QStringList { "--exclude-dir=^/home/u/\\.cache(/|$)", "--exclude-dir=^/media/x \\(1\\)(/|$)" }
               + line_breaks + QStringList { "--scan-archive=no", "--", "/home/u" });
    // One argument however the folder is named, and before the targets.
    QTest::newRow("scratch folder of the run")
        << QString() << QStringList() << true << "/tmp/a b/tolvane-x"
        << (QStringList { "/usr/bin/clamscan" } + fixed + line_breaks
               + QStringList { "--tempdir=/tmp/a b/tolvane-x", "--", "/home/u" });
}

void TestScanOutput::command_line()
{
    QFETCH(QString, database);
    QFETCH(QStringList, excluded);
    QFETCH(bool, archives);
    QFETCH(QString, temp_dir);
    QFETCH(QStringList, expected);
    // The values are matched by position, with the scratch folder last, so a change to the order
    // of the fields in ScanCommand has to be repeated here.
    ScanCommand command { "/usr/bin/clamscan", database, excluded, archives, false, false, {}, temp_dir };
    QCOMPARE(build_scan_command(command, { "/home/u" }), expected);

    // A root that looks like an option still comes after "--".
    const QStringList dashed = build_scan_command(command, { "--remove=yes" });
    // Only the last two arguments are checked, so this holds for each row whatever options come
    // before them. Without "--" the engine would read this root as an option and not as a path.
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
    // The start of "/devices" does match "/dev", so only the "(/|$)" at the end of the pattern
    // turns it away.
    QTest::newRow("sibling with longer name") << "/dev" << false << "/devices" << false;
    // The separator has to go before the tail is added. "^/home/u/cache/(/|$)" would miss
    // "/home/u/cache/a", because an "a" follows the slash where a second slash or the end is
    // required.
    QTest::newRow("trailing separator") << "/home/u/cache/" << false << "/home/u/cache/a" << true;
    // An unescaped dot stands for any character and would let "/axb" through.
    QTest::newRow("dot is literal") << "/a.b" << false << "/axb" << false;
    // Unescaped, "[1]" is a set holding the single character 1, so the pattern would match "/x1/f"
    // and miss the real folder.
    QTest::newRow("brackets are literal") << "/x[1]" << false << "/x[1]/f" << true;
    QTest::newRow("plus and parens literal") << "/c++ (old)" << false << "/c++ (old)/f" << true;
    // Here the tail would fit, as "/tmp" stands at the very end of the path. Only the leading "^"
    // prevents the match.
    QTest::newRow("not anchored elsewhere") << "/tmp" << false << "/home/tmp" << false;
    // The root cannot keep its slash and also take the usual tail: "^/(/|$)" fails on
    // "/etc/passwd", where an "e" follows the slash.
    QTest::newRow("root excludes all") << "/" << false << "/etc/passwd" << true;
    // A backslash is itself the escape character of the pattern, so each separator must be escaped
    // to match literally.
    QTest::newRow("windows folder") << "C:\\Users\\Dev" << true << "C:\\Users\\Dev\\a.txt" << true;
    QTest::newRow("windows alike name") << "C:\\Users\\Dev" << true << "C:\\Users\\Developer" << false;
    // The folder is brought to backslashes and loses its trailing separator before it is escaped,
    // because the path it is held against uses backslashes.
    QTest::newRow("windows forward slashes") << "C:/Temp/" << true << "C:\\Temp\\x" << true;
}

void TestScanOutput::exclusion_matches_folder_and_below_only()
{
    QFETCH(QString, folder);
    QFETCH(bool, windows);
    QFETCH(QString, path);
    QFETCH(bool, excluded);
    // The table checks what the pattern matches and not how it is spelled, so the escaping may
    // change as long as these results stay the same.
    QCOMPARE(ere_matches(exclude_dir_pattern(folder, windows), path), excluded);
}

void TestScanOutput::parses_recorded_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("file");
    QTest::addColumn<ScanStatus>("status");
    QTest::addColumn<QString>("threat");
    // True when the line must raise files_scanned or files_unscanned, false when it only moves the
    // line count and thus the progress.
    QTest::addColumn<bool>("is_file_result");

    // Lines as clamscan 1.4.6 prints them without --infected.
    QTest::newRow("threat") << "/tmp/t/e.com: Eicar-Test-Signature.UNOFFICIAL FOUND"
                            << "/tmp/t/e.com" << ScanStatus::Infected << "Eicar-Test-Signature.UNOFFICIAL" << true;
    // What the engine could not get at, or did not look at in full, is no threat and no clean file.
    QTest::newRow("locked directory") << "/tmp/t/locked: Can't open directory."
                                      << "/tmp/t/locked" << ScanStatus::Unscanned << kNoThreat << true;
    QTest::newRow("access denied") << "/tmp/t/secret: Access denied"
                                   << "/tmp/t/secret" << ScanStatus::Unscanned << kNoThreat << true;
    // The line ends like a threat because the scan runs with "--alert-exceeds-max=yes". The
    // signature name has to be looked at before the file is called infected.
    QTest::newRow("over the size limit") << "/tmp/t/big.iso: Heuristics.Limits.Exceeded.MaxFileSize FOUND"
                                         << "/tmp/t/big.iso" << ScanStatus::Unscanned << kNoThreat << true;
    // The same applies to "--alert-encrypted=yes": the alert says that the content could not be
    // read, not that something was found in it.
    QTest::newRow("encrypted archive") << "/tmp/t/e.zip: Heuristics.Encrypted.Zip FOUND"
                                       << "/tmp/t/e.zip" << ScanStatus::Unscanned << kNoThreat << true;
    // Passed over, not read: the engine does not count them as scanned files, nor do we.
    QTest::newRow("empty file") << "/tmp/t/empty: Empty file"
                                << "/tmp/t/empty" << ScanStatus::Scanning << kNoThreat << false;
    // A clean file keeps the status Scanning, as the event describes a run still under way. The
    // only trace of the result is the raised count.
    QTest::newRow("clean") << "/tmp/t/clean.txt: OK"
                           << "/tmp/t/clean.txt" << ScanStatus::Scanning << kNoThreat << true;
    QTest::newRow("symbolic link") << "/tmp/t/link: Symbolic link"
                                   << "/tmp/t/link" << ScanStatus::Scanning << kNoThreat << false;
    QTest::newRow("excluded folder") << "/tmp/t/dev: Excluded"
                                     << "/tmp/t/dev" << ScanStatus::Scanning << kNoThreat << false;
    // With no known result at the end, the text before the first ": " is taken as the file. That
    // gives "WARNING" here, although a second ": " follows the path.
    QTest::newRow("warning") << "WARNING: /nonexist: Can't access file"
                             << "WARNING" << ScanStatus::Scanning << kNoThreat << false;
    QTest::newRow("error") << "ERROR: Can't open file or directory"
                           << "ERROR" << ScanStatus::Scanning << kNoThreat << false;
    QTest::newRow("library message") << "LibClamAV Warning: cli_scanxz: decompress file size exceeds limits"
                                     << "LibClamAV Warning" << ScanStatus::Scanning << kNoThreat << false;
    // A result line is cut at its last ": ", so separators inside the name stay part of it.
    QTest::newRow("colons in a name") << "/tmp/a: b: c.txt: OK"
                                      << "/tmp/a: b: c.txt" << ScanStatus::Scanning << kNoThreat << true;
    // The colon of the drive is followed by a backslash and not by a blank, so it never acts as a
    // separator.
    QTest::newRow("windows clean") << "C:\\Users\\u\\a.txt: OK"
                                   << "C:\\Users\\u\\a.txt" << ScanStatus::Scanning << kNoThreat << true;
    QTest::newRow("windows threat") << "C:\\Users\\u\\Downloads\\e.com: Win.Test.EICAR_HDB-1 FOUND"
                                    << "C:\\Users\\u\\Downloads\\e.com" << ScanStatus::Infected
                                    << "Win.Test.EICAR_HDB-1" << true;
    // A threat line ends in " FOUND"; "path: OK" is clean whatever the path holds.
    QTest::newRow("FOUND outside a signature") << "/x FOUND/y: OK"
                                               << "/x FOUND/y" << ScanStatus::Scanning << kNoThreat << true;
    QTest::newRow("FOUND in a clean name")
        << "/LOST AND FOUND/FILE NOT FOUND.mp3: OK"
        << "/LOST AND FOUND/FILE NOT FOUND.mp3" << ScanStatus::Scanning << kNoThreat << true;
    // The ending decides: the line closes with ": OK", so the "Eicar FOUND" before it belongs to
    // the name.
    QTest::newRow("forged threat in a clean name") << "/d/a: Eicar FOUND: OK"
                                                   << "/d/a: Eicar FOUND" << ScanStatus::Scanning << kNoThreat << true;
    // The reverse case: the line ends in " FOUND", and the last ": " parts the name "/d/a: OK"
    // from the signature "Eicar".
    QTest::newRow("threat in a name that reads OK") << "/d/a: OK: Eicar FOUND"
                                                    << "/d/a: OK" << ScanStatus::Infected << "Eicar" << true;
    // One " FOUND" is cut from "A FOUND FOUND", which leaves "A FOUND". Removing each occurrence
    // would leave just "A".
    QTest::newRow("only the ending removed") << "/x: A FOUND FOUND"
                                             << "/x" << ScanStatus::Infected << "A FOUND" << true;
    // Without ": " there is no name to take, so the event falls back to the root held in the
    // state.
    QTest::newRow("FOUND without separator") << "Nothing FOUND here"
                                             << "<root>" << ScanStatus::Scanning << kNoThreat << false;
    QTest::newRow("no colon at all") << "Scanning finished"
                                     << "<root>" << ScanStatus::Scanning << kNoThreat << false;
    QTest::newRow("colon without blank") << "weird:line"
                                         << "<root>" << ScanStatus::Scanning << kNoThreat << false;
    // Blanks around the line are removed before its ending is examined. Otherwise the trailing
    // "\r" would hide the ": OK".
    QTest::newRow("surrounding blanks") << "  /tmp/t/clean.txt: OK\r"
                                        << "/tmp/t/clean.txt" << ScanStatus::Scanning << kNoThreat << true;
    // The byte 0xff is not valid UTF-8, so decoding puts U+FFFD in its place, written as ef bf bd
    // in the expected name. The line still counts as a file result.
    QTest::newRow("replacement character")
        << QString::fromUtf8(QByteArray("/tmp/bad\xffname: OK")) << QString::fromUtf8("/tmp/bad\xef\xbf\xbdname")
        << ScanStatus::Scanning << kNoThreat << true;
}

void TestScanOutput::parses_recorded_lines()
{
    QFETCH(QString, line);
    QFETCH(QString, file);
    QFETCH(ScanStatus, status);
    QFETCH(QString, threat);
    QFETCH(bool, is_file_result);

    // Roots of both path styles are set so that the absolute paths in the table lie below one of
    // them. A path outside the roots would not be counted.
    ScanLineState state;
    state.root = QStringLiteral("<root>");
    state.roots = { "/", "C:\\" };
    state.total = 4;
    const std::optional<ScanEvent> event = parse_scan_line(line, state);
    QVERIFY(event);
    QCOMPARE(event->file, file);
    QCOMPARE(event->status, status);
    QCOMPARE(event->threat.value_or(kNoThreat), threat);
    // The state is fresh for each row and total is 4, so one line makes 1 / 4, or 25 percent. This
    // holds also for lines that are no file result.
    QCOMPARE(event->progress, 25);
    // Even the "ERROR:" row leaves the message empty: failure text is delivered by the closing
    // event.
    QVERIFY(event->message.isEmpty());
    QCOMPARE(state.lines, 1);
    // Each file result is counted once or twice (looked at in part: scanned and not
    // fully scanned), never left out.
    QCOMPARE(state.files_scanned + state.files_unscanned > 0, is_file_result);
    QCOMPARE(state.files_unscanned, status == ScanStatus::Unscanned ? 1 : 0);
    // The event carries a reason for not being scanned exactly when its status says so.
    QCOMPARE(event->unscanned.has_value(), status == ScanStatus::Unscanned);
}

void TestScanOutput::results_count_only_below_the_roots_data()
{
    // Raw bytes, because a file name need not be valid UTF-8 and a decoded copy could no longer
    // name the same file.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("path");  // empty: not attributed, never acted on
    QTest::addColumn<ScanStatus>("status");

    // Roots "/scan" and the single file "/one.bin"; lines as clamscan prints them for
    // hostile names (the part after a line break in a name arrives as a line of its own).
    QTest::newRow("threat below a root") << QByteArray("/scan/a.txt: Eicar FOUND") << QByteArray("/scan/a.txt")
                                         << ScanStatus::Infected;
    QTest::newRow("forged relative line")
        << QByteArray("victim.txt: Eicar FOUND") << QByteArray() << ScanStatus::Scanning;
    QTest::newRow("forged absolute line outside")
        << QByteArray("/tmp/victim/thesis.pdf: Eicar FOUND") << QByteArray() << ScanStatus::Scanning;
    // "/scanner/x" begins with the text "/scan", so a plain prefix test would accept it. The root
    // must be followed by a separator or be the whole path.
    QTest::newRow("sibling that shares the prefix")
        << QByteArray("/scanner/x: Eicar FOUND") << QByteArray() << ScanStatus::Scanning;
    // This one does begin with "/scan/", but the ".." leads out of it to "/etc/passwd".
    QTest::newRow("dot-dot is not below")
        << QByteArray("/scan/../etc/passwd: Eicar FOUND") << QByteArray() << ScanStatus::Scanning;
    // The literal is split because a hex escape takes in all hex digits that follow: "\xff1" would
    // be read as one escape instead of the byte 0xff and the digit 1.
    QTest::newRow("name that is not UTF-8") << QByteArray("/scan/bad\xff"
                                                          "1: Eicar FOUND")
                                            << QByteArray("/scan/bad\xff"
                                                          "1")
                                            << ScanStatus::Infected;
    QTest::newRow("the single-file root")
        << QByteArray("/one.bin: Eicar FOUND") << QByteArray("/one.bin") << ScanStatus::Infected;
    // A bare path carries no result, so it is logged as unattributed even though it lies below a
    // root.
    QTest::newRow("first part of a broken name") << QByteArray("/scan/evil") << QByteArray() << ScanStatus::Scanning;
    QTest::newRow("leading dash") << QByteArray("/scan/-rf: OK") << QByteArray("/scan/-rf") << ScanStatus::Scanning;
    // Nothing was scanned there: no file to act on, and nothing to log either.
    QTest::newRow("excluded folder") << QByteArray("/scan/quarantine: Excluded") << QByteArray()
                                     << ScanStatus::Scanning;
}

void TestScanOutput::results_count_only_below_the_roots()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, path);
    QFETCH(ScanStatus, status);
    ScanLineState state;
    state.roots = { "/scan", "/one.bin" };
    QList<QByteArray> logged;
    // The callback must receive the line as it arrived. The lambda holds a reference to the list,
    // which is declared before any parsing and outlives it.
    state.on_unattributed = [&logged](const QByteArray &l) { logged << l; };
    const std::optional<ScanEvent> event = parse_scan_line(QByteArrayView(line), state);
    QVERIFY(event);
    QCOMPARE(event->path.bytes(), path);
    QCOMPARE(event->status, status);
    QCOMPARE(event->threat.has_value(), status == ScanStatus::Infected);
    // An excluded folder also has an empty path, but it is a known kind of line and so is neither
    // logged nor treated as unattributed.
    const bool unattributed = path.isEmpty() && !line.endsWith(": Excluded");
    // An unattributed line shows the root of the state, which is left unset here, so that a forged
    // name never appears as the file. Other lines show the decoded text before the last ": ".
    QCOMPARE(event->file, unattributed ? state.root : QString::fromUtf8(line.left(line.lastIndexOf(": "))));
    // The table has no row with the status Unscanned, so each attributed line adds exactly one
    // scanned file.
    QCOMPARE(state.files_scanned, path.isEmpty() ? 0 : 1);
    QCOMPARE(logged, unattributed ? QList<QByteArray> { line } : QList<QByteArray> {});

    // The last word on an attributed result: nothing means it is not acted on.
    ScanLineState refused;
    refused.roots = state.roots;
    // This resolver refuses each path. The event must then lose the threat along with the path,
    // even for "/scan/a.txt: Eicar FOUND", which was accepted above.
    refused.resolve = [](const QByteArray &, bool) { return std::optional<QByteArray>(); };
    QVERIFY(parse_scan_line(QByteArrayView(line), refused)->path.isEmpty());
    QVERIFY(!parse_scan_line(QByteArrayView(line), refused)->threat);
}

void TestScanOutput::engine_error_only_before_any_path()
{
    // Before any path the engine speaks for itself.
    ScanLineState failed;
    failed.roots = { "/scan" };
    parse_scan_line(QStringLiteral("ERROR: Malformed database"), failed);
    // The "ERROR: " prefix is removed, and only the reason after it is kept for the closing
    // message.
    QCOMPARE(failed.engine_errors, QStringList { "Malformed database" });
    // Status 2 alone does not fail a run. It is the recorded engine error that makes it one, as
    // the same status at the end of this test shows.
    QCOMPARE(closing_scan_event(failed, { EngineExit::Kind::Exited, 2 }).status, ScanStatus::Error);

    // After one, "ERROR:" may be the rest of a name ("a⏎ERROR: Malformed database"):
    // on standard output and standard error alike it no longer fails the scan.
    ScanLineState forged;
    forged.roots = { "/scan" };
    // The first line is only a bare path, yet it is enough to end the phase in which "ERROR:" is
    // believed. The second line names no path below the root, and the third is a proper result for
    // an unreadable file.
    for (const char *line : { "/scan/a", "ERROR: Malformed database: OK", "/scan/unreadable: Access denied" })
        parse_scan_line(QByteArrayView(line), forged);
    parse_scan_error_line(QStringLiteral("ERROR: Malformed database"), forged);
    QVERIFY(forged.engine_errors.isEmpty() && !forged.engine_failed);
    // These are "/scan/a" and the "ERROR:" line that follows it.
    QCOMPARE(forged.unattributed, 2);
    // The unreadable file is reported apart, not as a scanned one.
    QCOMPARE(forged.files_scanned, 0);
    QCOMPARE(forged.files_unscanned, 1);
    QCOMPARE(closing_scan_event(forged, { EngineExit::Kind::Exited, 2 }).status, ScanStatus::Complete);
}

void TestScanOutput::counts_lines_and_files_across_a_run()
{
    ScanLineState state;
    state.root = QStringLiteral("/r");
    state.roots = { "/r" };
    state.total = 3;
    // Empty and blank lines give no event and must not move the count, or the progress would run
    // ahead.
    QVERIFY(!parse_scan_line(QString(), state));
    QVERIFY(!parse_scan_line(QStringLiteral("   \t"), state));
    QCOMPARE(state.lines, 0);

    // An error line counts towards progress like any other: 1 of 3 gives 33, then 2 of 3 gives 66.
    QCOMPARE(parse_scan_line(QStringLiteral("ERROR: Malformed database"), state)->progress, 33);
    QCOMPARE(parse_scan_line(QStringLiteral("/r/a: OK"), state)->progress, 66);
    QCOMPARE(parse_scan_line(QStringLiteral("/r/b: X FOUND"), state)->progress, 99);
    // More lines than counted files: held at 99 until the closing event.
    QCOMPARE(parse_scan_line(QStringLiteral("/r/c: OK"), state)->progress, 99);
    // Four lines but three files, as the error line is no file result. The infected file counts as
    // scanned too.
    QCOMPARE(state.lines, 4);
    QCOMPARE(state.files_scanned, 3);
    QCOMPARE(state.engine_errors, QStringList { "Malformed database" });
}

void TestScanOutput::progress_formula_data()
{
    QTest::addColumn<qint64>("lines");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("progress");
    // In floating point 29 / 100 * 100 comes to slightly less than 29, and cutting off the
    // fraction leaves 28. Rounding or whole-number arithmetic would give 29 and change this row.
    QTest::newRow("29 of 100 truncates below 29") << qint64(29) << qint64(100) << 28;
    QTest::newRow("1 of 3") << qint64(1) << qint64(3) << 33;
    // A full count computes to 100 but is held at 99, since 100 is kept for the closing event.
    QTest::newRow("all counted files") << qint64(7) << qint64(7) << 99;
    // The line count does not fit into 32 bits, and neither does the uncapped percentage of
    // 250000000000. The cap therefore has to apply before the value becomes an int.
    QTest::newRow("far past the count") << qint64(5000000000) << qint64(2) << 99;
    QTest::newRow("no count") << qint64(0) << qint64(0) << 0;
    // Raising the total to 1 avoids a division by zero: 1 / 1 gives 100, which is capped at 99,
    // while no lines at all give 0.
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
    // The kind travels through the table as a plain int and is cast back when the EngineExit is
    // built.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QString>("library_error");
    QTest::addColumn<ScanStatus>("status");
    QTest::addColumn<QString>("message");

    const int exited = int(EngineExit::Kind::Exited);
    QTest::newRow("nothing found") << exited << 0 << QStringList() << QString() << ScanStatus::Complete << QString();
    QTest::newRow("threats found") << exited << 1 << QStringList() << QString() << ScanStatus::Complete << QString();
    // A library error alone neither fails the run nor shows up in the message when no engine error
    // was recorded.
    QTest::newRow("some files unreadable")
        << exited << 2 << QStringList() << "LibClamAV Error: x" << ScanStatus::Complete << QString();
    // The message is the engine error followed by the last library error in parentheses. Either
    // part is left out when it is empty, without stray blanks or brackets.
    QTest::newRow("malformed database")
        << exited << 2 << QStringList { "Malformed database" }
        << "LibClamAV Error: cli_loaddbdir: error loading database /d/x.hdb" << ScanStatus::Error
        << "Malformed database (LibClamAV Error: cli_loaddbdir: error loading database /d/x.hdb)";
    QTest::newRow("no database") << exited << 2 << QStringList { "Can't open file or directory" } << QString()
                                 << ScanStatus::Error << "Can't open file or directory";
    // The code 0 would mean success for a normal exit, so the kind has to be examined before the
    // code.
    QTest::newRow("crash") << int(EngineExit::Kind::Crashed) << 0 << QStringList() << QString() << ScanStatus::Error
                           << QString();
    QTest::newRow("crash after a library error") << int(EngineExit::Kind::Crashed) << 0 << QStringList()
                                                 << "LibClamAV Error: x" << ScanStatus::Error << "(LibClamAV Error: x)";
    QTest::newRow("unknown status") << exited << 40 << QStringList { "Unknown option passed" } << QString()
                                    << ScanStatus::Error << "Unknown option passed";
}

void TestScanOutput::closing_event_from_exit()
{
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(QStringList, errors);
    QFETCH(QString, library_error);
    QFETCH(ScanStatus, status);
    QFETCH(QString, message);

    ScanLineState state;
    state.root = QStringLiteral("/r");
    state.files_scanned = 12;
    state.engine_errors = errors;
    state.last_library_error = library_error;
    const ScanEvent event = closing_scan_event(state, EngineExit { EngineExit::Kind(kind), code });
    QCOMPARE(event.status, status);
    QCOMPARE(event.message, message);
    // What the program itself says about the end is a reason, told in words by the window.
    const ScanError error = status == ScanStatus::Complete    ? ScanError::None
        : EngineExit::Kind(kind) == EngineExit::Kind::Crashed ? ScanError::EngineCrashed
        : code == 2                                           ? ScanError::EngineError
                                                              : ScanError::EngineExited;
    // The expected reason follows the same precedence: a complete run has none, a crash wins over
    // any code, status 2 is an engine error, and what remains is an unexpected exit.
    QCOMPARE(event.error, error);
    // The code is passed on only where it is the reason itself: 40 in the last row, but 0 for
    // status 2.
    QCOMPARE(event.exit_code, error == ScanError::EngineExited ? code : 0);
    QCOMPARE(event.file, QStringLiteral("/r"));
    // The closing event reports 100 even when the run failed, so progress always reaches its end.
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
    // Each library error replaces the one before, so the third remains. The warning that follows
    // it must not take its place.
    QCOMPARE(
        state.last_library_error, QStringLiteral("LibClamAV Error: cli_loaddbdir: error loading database bad/x.hdb"));
    QCOMPARE(state.engine_errors, QStringList { "Can't parse command line options" });
    // Lines from standard error are not part of the scan output and must not advance the progress.
    QCOMPARE(state.lines, 0);

    // Without its scratch folder the engine answers "OK" for files it never looked into
    // and ends with status 0 (recorded with an unwritable --tempdir): not a clean run.
    ScanLineState blind;
    blind.roots = { "/scan" };
    // This result means a path has already been seen. An "ERROR:" line would now be ignored, but
    // the library's message about the temporary directory must still fail the run.
    parse_scan_line(QByteArrayView("/scan/eicar.com: OK"), blind);
    parse_scan_error_line(
        QStringLiteral("LibClamAV Error: Can't create temporary directory for scan: /t/20261221-scantemp.19f3."),
        blind);
    // Both codes normally close a run as complete, so the error below can come only from the
    // recorded message.
    for (const int code : { 0, 1 }) {
        const ScanEvent closing = closing_scan_event(blind, { EngineExit::Kind::Exited, code });
        QCOMPARE(closing.status, ScanStatus::Error);
        QCOMPARE(closing.error, ScanError::EngineError);
        QVERIFY(closing.message.contains(QStringLiteral("Can't create temporary directory")));
    }
}

void TestScanOutput::normalised_root_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("root");
    QTest::newRow("trailing separator") << "/home/u/" << false << "/home/u";
    // The root consists of nothing but its separator. Stripping that would leave an empty path.
    QTest::newRow("file-system root") << "/" << false << "/";
    QTest::newRow("doubled and dot") << "/home//u/./x" << false << "/home/u/x";
    // No working directory is added, so the result depends on the text of the path alone.
    QTest::newRow("relative stays relative") << "a/b/" << false << "a/b";
    QTest::newRow("backslash is a name character here") << "/tmp/a\\b" << false << "/tmp/a\\b";
    QTest::newRow("windows separators unified") << "C:/Users\\u/" << true << "C:\\Users\\u";
    // The separator stays because "C:" without it means the current directory on that drive, not
    // its root.
    QTest::newRow("windows drive root") << "C:\\" << true << "C:\\";
}

void TestScanOutput::normalised_root()
{
    QFETCH(QString, path);
    QFETCH(bool, windows);
    QFETCH(QString, root);
    // The path style is passed in and not taken from the platform, so the Windows rows can be
    // checked on any system.
    QCOMPARE(normalised_path(path, windows), root);
}

// No application object is created, as nothing here needs an event loop. The moc file has to be
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_APPLESS_MAIN(TestScanOutput)
#include "test_scan_output.moc"
