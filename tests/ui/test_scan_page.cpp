// The scan page against the real clamscan and a one-signature database; a silent
// fake engine only where the real one cannot show it (stop, quit during a scan).
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scanner/scan_thread.h"
#include "support/hostile_names.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/page_parts.h"
#include "utils/config.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

#include <signal.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Two minutes as the upper bound for a scan to end. The QTRY macros poll and wait() returns once
// the thread is done, so a passing test doesn't use up the time; only a hanging scan does.
constexpr int kScanTimeoutMs = 120000;

// The quarantine row's first line: the lock and the file's name.
QString row_name(const QListWidgetItem *item)
{
    // A null item gives an empty string, so a comparison against a row that isn't there fails with
    // a message, or keeps polling inside QTRY_COMPARE, instead of dereferencing null. For a row "🔒
    // invoice.com" followed by a second line, section 0 to 0 is the text before the first newline.
    return item ? item->text().section(QLatin1Char('\n'), 0, 0) : QString();
}

// A clamscan that answers --version and otherwise reports `clean` files as clean,
// writes its pid and stays silent.
QString write_silent_engine(const QString &dir, const QStringList &clean = {})
{
    // One echo line per file, in the "path: OK" form of clamscan's own report. The path stands
    // between single quotes in the script, so it must not contain one itself. With no files the
    // report stays empty and the engine is silent from the start.
    QString report;
    for (const QString &file : clean)
        report += QStringLiteral("echo '%1: OK'\n").arg(file);
    // The pid is written after the reports, so a test that sees it knows the report lines have
    // been echoed. exec then puts sleep in the shell's place under the same pid: the number in the
    // file names the process that stays behind, and ending it leaves no child. The two-argument
    // arg() fills both places in one pass, so a percent sign in a path is not taken for a
    // placeholder.
    return write_script(dir + QStringLiteral("/clamscan"),
        QStringLiteral("if [ \"$1\" = \"--version\" ]; then echo 'ClamAV 9.9.9/1/fake'; exit 0; fi\n"
                       "%2"
                       "echo $$ > '%1/engine.pid'\n"
                       "exec sleep 60\n")
            .arg(dir, report)
            .toUtf8());
}

// The pid the fake engine wrote, or 0 while there is none. The shell creates the file before echo
// fills it, and an empty file converts to 0 as well, so callers can poll for a value above 0
// without ever taking half a start for a pid.
qint64 read_pid(const QString &dir)
{
    QFile f(dir + QStringLiteral("/engine.pid"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

}  // namespace

// Drives scans in two ways: through a MainWindow, reading its widgets, message boxes,
// notifications and stored history, or through a bare ScanThread, where the order and number of
// the worker's signals matter. A test builds its TestHome first, then the database or a fake
// clamscan, then Config and the window or scanner; objects are destroyed in reverse, so the home
// outlives what uses it. Spies are attached before the start, since they record nothing from
// before. Tests that need the installed engine skip without it.
class TestScanPage : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, and again before each data row, so rows of the
    // same test get the same start.
    void init() { start_widget_test(); }

    void quick_scan_finds_quarantines_and_restores()
    {
        // QSKIP returns from the function, so this comes before anything is set up.
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString eicar = write_eicar(home.path() + QStringLiteral("/Downloads/invoice.com"));
        write_file(home.path() + QStringLiteral("/Downloads/notes.txt"), "nothing to see");
        Config config;
        MainWindowOptions options;
        // The lambda holds a reference to home, which is declared before the window and so
        // outlives it. Desktop is named but not created here: a candidate folder that does not
        // exist must neither fail the scan nor add to the count of two files.
        options.quick_scan_candidates = [&] {
            return QStringList { home.path() + QStringLiteral("/Downloads"), home.path() + QStringLiteral("/Desktop") };
        };
        MainWindow w(config, options);
        // The history and quarantine widgets are read further down, so their pages are opened
        // before the scan. Their content after it then shows that open pages are brought up to
        // date.
        open_pages(w, { MainWindow::HistoryPage, MainWindow::QuarantinePage });
        QSignalSpy notified(&w, &MainWindow::notification_shown);

        // No event loop runs between the start and the next four checks: the running state, the
        // change to the page at index 1 and the swap of the two buttons must all be in place when
        // start_quick_scan returns.
        w.start_quick_scan();
        QVERIFY(w.is_scan_running());
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), 1);
        QVERIFY(!ui(w).scan.quick_scan_btn->isEnabled());
        QVERIFY(ui(w).scan.stop_scan_btn->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);

        // One row, with what it found and where, moved into the quarantine at once.
        QCOMPARE(ui(w).scan.scan_threats_list->count(), 1);
        const QListWidgetItem *row = ui(w).scan.scan_threats_list->item(0);
        // The row carries its data apart from its text: the map under UserRole holds the path and
        // the threat's name for the actions, while the text is worded for the reader. Both are
        // checked, since either could be wrong alone.
        const QVariantMap data = row->data(Qt::UserRole).toMap();
        QCOMPARE(data.value(QStringLiteral("path")).toString(), eicar);
        // Just the start of the name is compared, because clamscan may append a suffix such as
        // .UNOFFICIAL to signatures that are not from the official database.
        QVERIFY(data.value(QStringLiteral("threat")).toString().startsWith(QStringLiteral("Eicar-Test-Signature")));
        QVERIFY(row->text().startsWith(QStringLiteral("⚠️ Eicar-Test-Signature")));
        QVERIFY(row->text().contains(QStringLiteral(" - ") + eicar));
        QVERIFY(row->text().contains(t(QStringLiteral("scan_threat_quarantined"))));
        QVERIFY(!QFileInfo::exists(eicar));

        QCOMPARE(ui(w).scan.threats_found_label->text(), count_text("scan_threats_detected", 1));
        // Two files: invoice.com and notes.txt. The infected one counts as scanned too, even
        // though it has left the folder by now.
        QCOMPARE(ui(w).scan.files_scanned_label->text(), count_text("scan_files_scanned", 2));
        QCOMPARE(ui(w).scan.progress_bar->value(), 100);
        QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_complete")));
        QVERIFY(ui(w).scan.quick_scan_btn->isEnabled());
        QVERIFY(!ui(w).scan.stop_scan_btn->isEnabled());

        // The same scan has to show up in three places with the same figures: the stored history,
        // the history table and the dashboard's card.
        const json history = config.get_scan_history();
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0]["type"].get<std::string>(), std::string("quick"));
        QCOMPARE(history[0]["files_scanned"].get<int>(), 2);
        QCOMPARE(history[0]["threats_found"].get<int>(), 1);
        QCOMPARE(ui(w).history.history_table->rowCount(), 1);
        QCOMPARE(ui(w).dashboard.files_scanned_card->findChild<QLabel *>(QStringLiteral("statNumber"))->text(),
            QStringLiteral("2"));

        // The window is not in front: the notification alone tells the result.
        QCOMPARE(notified.count(), 1);
        QCOMPARE(notified[0][0].toString(), t(QStringLiteral("notification_scan_complete_title")));
        QCOMPARE(notified[0][1].toString(), count_text("scan_threats_found", 1));
        QCOMPARE(boxes(QMessageBox::Warning).size(), 0);

        // The quarantine page lists the entry (not its metadata) and puts it back.
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);
        QListWidgetItem *entry = ui(w).quarantine.quarantine_list->item(0);
        QCOMPARE(row_name(entry), QStringLiteral("🔒 invoice.com"));
        // Below the name: the folder it came from and when it was isolated.
        const QString meta_file = QDir(config.quarantine_dir).filePath(QStringLiteral("invoice.com.meta"));
        // The metadata lies beside the isolated file under the original name plus ".meta". The
        // expected date below is taken from this file's modification time, so it must exist; on
        // failure the message lists what the folder holds instead.
        QVERIFY2(QFileInfo::exists(meta_file), qPrintable(QDir(config.quarantine_dir).entryList().join(", ")));
        // Section 1 to the end is everything below the name. The date is compared to the minute,
        // the precision the row shows.
        QCOMPARE(entry->text().section(QLatin1Char('\n'), 1),
            t(QStringLiteral("quarantine_row_origin"),
                { { QStringLiteral("folder"), home.path() + QStringLiteral("/Downloads") },
                    { QStringLiteral("date"),
                        QFileInfo(meta_file).lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm")) } }));
        QVERIFY(entry->toolTip().contains(eicar));
        entry->setSelected(true);
        MessageBox::clearShown();
        // The answer is set before the click, because click() runs the connected slots before it
        // returns and the question has been asked and answered by then.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).quarantine.restore_btn->click();
        QVERIFY(QFileInfo::exists(eicar));
        const auto infos = boxes(QMessageBox::Information);
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos[0].text, t(QStringLiteral("quarantine_restored_to"), { { QStringLiteral("path"), eicar } }));
        // The count is 1 before and after the restore, but for different reasons: an empty
        // quarantine shows one placeholder row. The text tells the two apart, and the placeholder
        // can't be selected, so restore and delete have nothing to act on.
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);
        QCOMPARE(ui(w).quarantine.quarantine_list->item(0)->text(), t(QStringLiteral("quarantine_empty")));
        QVERIFY(!(ui(w).quarantine.quarantine_list->item(0)->flags() & Qt::ItemIsSelectable));
        // Both the isolated file and its metadata must be gone. Hidden files are included, so a
        // leftover with a leading dot would be noticed as well.
        QCOMPARE(QDir(config.quarantine_dir).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    void threats_list_acts_on_selected_rows()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString scanned = home.make_dir(QStringLiteral("inbox"));
        const QString first = write_eicar(scanned + QStringLiteral("/a.com"));
        const QString second = write_eicar(scanned + QStringLiteral("/b.com"));
        Config config;
        // With automatic quarantine off, both files are still in place after the scan, which is
        // what the manual actions below need. It is set before the scan starts.
        QVERIFY(config.set("quarantine_threats", false));
        MainWindow w(config);
        open_pages(w, { MainWindow::QuarantinePage });

        w.start_custom_scan_paths({ scanned });
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        QCOMPARE(ui(w).scan.scan_threats_list->count(), 2);
        QVERIFY(QFileInfo::exists(first) && QFileInfo::exists(second));
        QCOMPARE(ui(w).quarantine.quarantine_list->item(0)->text(), t(QStringLiteral("quarantine_empty")));

        // Finds a row by its path, as the order in which the engine reports the two files is not
        // fixed. It is called anew after each action rather than keeping the pointer, in case the
        // row was replaced. The callers use the result unchecked, so the path must be listed. The
        // cast gives both returns the same type, which the lambda's deduced return type requires.
        auto row_for = [&](const QString &path) {
            for (int i = 0; i < ui(w).scan.scan_threats_list->count(); ++i) {
                QListWidgetItem *item = ui(w).scan.scan_threats_list->item(i);
                if (item->data(Qt::UserRole).toMap().value(QStringLiteral("path")).toString() == path)
                    return item;
            }
            return static_cast<QListWidgetItem *>(nullptr);
        };
        // The list says what it holds, and its actions stand beside it, usable once a row is chosen.
        QCOMPARE(ui(w).scan.scan_threats_list->accessibleName(), t(QStringLiteral("scan_threats_title")));
        QPushButton *quarantine = ui(w).scan.quarantine_threats_btn;
        QPushButton *remove = ui(w).scan.delete_threats_btn;
        QCOMPARE(quarantine->text(), t(QStringLiteral("scan_action_quarantine")));
        QCOMPARE(remove->text(), t(QStringLiteral("scan_action_delete")));
        QVERIFY(quarantine->isVisibleTo(&w) && remove->isVisibleTo(&w));
        // The selection is cleared explicitly, so the check does not depend on what the scan left
        // selected.
        ui(w).scan.scan_threats_list->clearSelection();
        QVERIFY(!quarantine->isEnabled() && !remove->isEnabled());
        row_for(first)->setSelected(true);
        QVERIFY(quarantine->isEnabled() && remove->isEnabled());
        // Acts on a.com alone. Its row stays in the list and changes its text to the new state,
        // which is why the list still has two rows for the select-all below.
        quarantine->click();
        QVERIFY(!QFileInfo::exists(first));
        QVERIFY(row_for(first)->text().contains(t(QStringLiteral("scan_threat_quarantined"))));
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);
        QCOMPARE(row_name(ui(w).quarantine.quarantine_list->item(0)), QStringLiteral("🔒 a.com"));

        // Delete asks first; No leaves the file, Yes removes it. Rows already in the
        // quarantine are not touched.
        ui(w).scan.scan_threats_list->selectAll();
        // No answer is set for this first question, which therefore counts as No. It is asked
        // through the action and the second time through the button, so both ways to the deletion
        // are covered.
        MessageBox::clearShown();
        ui(w).scan.delete_threats_action->trigger();
        QCOMPARE(boxes(QMessageBox::Question).size(), 1);
        // Two rows are selected, but a.com is already in the quarantine: 2 - 1 = 1 file is named
        // in the question.
        QCOMPARE(boxes(QMessageBox::Question)[0].text,
            t(QStringLiteral("scan_confirm_delete_threats"), { { QStringLiteral("count"), 1 } }));
        QVERIFY(QFileInfo::exists(second));
        MessageBox::setNextAnswer(QMessageBox::Yes);
        remove->click();
        QVERIFY(!QFileInfo::exists(second));
        QVERIFY(row_for(second)->text().contains(t(QStringLiteral("scan_threat_deleted"))));
        // The selection included a.com's row too, so the remaining entry shows that deleting
        // threats did not reach into the quarantine.
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);

        // The quarantine page's delete: No keeps the entry, Yes removes it with its metadata.
        ui(w).quarantine.quarantine_list->item(0)->setSelected(true);
        // The Yes given above was used up by its own question, so this one is answered No again.
        ui(w).quarantine.delete_btn->click();
        // Two files for one entry: the isolated a.com and its metadata.
        QCOMPARE(QDir(config.quarantine_dir).entryList(QDir::Files).size(), 2);
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).quarantine.delete_btn->click();
        QCOMPARE(QDir(config.quarantine_dir).entryList(QDir::Files).size(), 0);
        QCOMPARE(ui(w).quarantine.quarantine_list->item(0)->text(), t(QStringLiteral("quarantine_empty")));

        // Whoever fills the quarantine (real-time protection does it on its own thread),
        // the list follows.
        QVERIFY(ui(w).parts.scanner->quarantine_file(write_file(scanned + QStringLiteral("/c.txt"), "x")));
        // Polled, because the list hears of the new entry through the event loop. While it is
        // being rebuilt, row 0 may be missing; row_name then gives an empty string and the polling
        // goes on.
        QTRY_COMPARE(row_name(ui(w).quarantine.quarantine_list->item(0)), QStringLiteral("🔒 c.txt"));
    }

    void hostile_names_end_to_end_with_automatic_quarantine()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const HostileTree tree = make_hostile_tree(home.path() + QStringLiteral("/scan"));
        // A forged relative line would aim at the working directory: let it be the root.
        const QString old_cwd = QDir::currentPath();
        // The working directory belongs to the whole process, so the old one is kept and put back
        // once the scan is over, ahead of the checks that may leave the function.
        QDir::setCurrent(tree.root);
        Config config;
        QVERIFY(config.set("quarantine_threats", true));
        MainWindow w(config);
        w.start_custom_scan_paths({ tree.root });
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        QDir::setCurrent(old_cwd);

        // Paths are collected as bytes. A file name on Linux need not be valid UTF-8, and turning
        // it into a QString could make two different names equal or yield one that doesn't exist.
        QList<QByteArray> reported;
        for (int i = 0; i < ui(w).scan.scan_threats_list->count(); ++i) {
            const QListWidgetItem *row = ui(w).scan.scan_threats_list->item(i);
            reported << row->data(Qt::UserRole).toMap().value(QStringLiteral("path_bytes")).toByteArray();
            QVERIFY2(row->text().contains(t(QStringLiteral("scan_threat_quarantined"))), qPrintable(row->text()));
            // No name turns its row around.
            QVERIFY2(!row->text().contains(QChar(0x202E)), qPrintable(row->text()));
        }
        // The helpers return a description of what is wrong, empty when nothing is, so a failure
        // prints the offending names instead of just a false condition. The first compares the
        // reports with the tree, the second looks at what became of the files.
        const QString wrong = check_reported(tree, reported);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        const QString left = check_acted_on(tree);
        QVERIFY2(left.isEmpty(), qPrintable(left));
        QCOMPARE(ui(w).scan.threats_found_label->text(), count_text("scan_threats_detected", int(tree.threats.size())));
        // The pattern leaves the metadata out, so this counts isolated files: one for each threat.
        // A smaller number would mean that two names had ended up in the same quarantine entry.
        QCOMPARE(QDir(config.quarantine_dir).entryList({ QStringLiteral("*.quarantine") }, QDir::Files).size(),
            tree.threats.size());
        QVERIFY(boxes(QMessageBox::Critical).isEmpty());
    }

    void progress_is_coalesced_and_threats_all_arrive()
    {
        TestHome home;
        const QString bin = home.make_dir(QStringLiteral("bin"));
        // 100,000 per-file lines below the root (its last argument), every 10,000th a
        // threat in a file that is there.
        write_script(bin + QStringLiteral("/clamscan"),
            "if [ \"$1\" = \"--version\" ]; then echo 'ClamAV 9.9.9'; exit 0; fi\n"
            "for root; do :; done\n"
            "awk -v r=\"$root\" 'BEGIN { for (i = 1; i <= 100000; i++) if (i % 10000 == 0) print r \"/f\" i \": "
            "Bad.Sig FOUND\";"
            " else print r \"/f\" i \": OK\" }'\n"
            "exit 1\n");
        // The folder holds ten files, f10000 to f100000 in steps of 10,000, although the script
        // reports 100,000. The expected total therefore comes from the engine's output and not
        // from counting the folder.
        const QString target = home.make_dir(QStringLiteral("target"));
        for (int i = 10000; i <= 100000; i += 10000)
            write_file(target + QStringLiteral("/f%1").arg(i), "x");
        // Put in front of PATH before the scanner is constructed, so a search for clamscan meets
        // the script even where the real engine is installed.
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        ClamAVScanner scanner(config);
        // from_config takes over the settings; the quarantine switch and the paths are then set by
        // hand. Quarantine is off so that the ten threats lead to signals alone and moving files
        // does not stretch the measured time.
        ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
        job.quarantine_threats = false;
        job.paths = { target };
        ScanThread worker(scanner, job);
        // QSignalSpy connects directly, so it records in the worker's thread while this one is
        // blocked in wait(), without an event loop. The counts are read after wait() has returned,
        // when the worker no longer emits.
        QSignalSpy progress(&worker, &ScanThread::progress);
        QSignalSpy threats(&worker, &ScanThread::threat_found);
        QSignalSpy finished(&worker, &ScanThread::scan_ended);
        QElapsedTimer clock;
        clock.start();
        worker.start();
        QVERIFY(worker.wait(kScanTimeoutMs));
        // The clock covers the thread's start and end too, so it is never shorter than the time in
        // which signals were sent, and the limit below can't come out too low. With an interval
        // of, say, 100 ms, a run of 1000 ms would allow 1000 / 100 + 10 + 2 = 22 signals for the
        // 100,000 lines.
        const qint64 elapsed_ms = clock.elapsed();

        QCOMPARE(threats.count(), 10);
        // Index 9 is the tenth and last threat, printed with the engine's final line: nothing at
        // the end of the output may be lost to the coalescing.
        QCOMPARE(threats[9][0].toString(), target + QStringLiteral("/f100000"));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0].value<ScanOutcome>().files_scanned, 100000);
        QCOMPARE(finished[0][0].value<ScanOutcome>().threats_found, 10);
        // One signal per interval at most, plus the one sent ahead of each threat and the last.
        QVERIFY2(progress.count() <= elapsed_ms / ScanThread::PROGRESS_INTERVAL_MS + 10 + 2,
            qPrintable(QStringLiteral("%1 signals in %2 ms").arg(progress.count()).arg(elapsed_ms)));
        // The closing signal carries the full 100 percent and the scanned root, not the last file.
        QCOMPARE(progress.last()[0].toInt(), 100);
        QCOMPARE(progress.last()[1].toString(), target);
    }

    void quarantine_outcome_follows_its_threat_data()
    {
        // Three of the four combinations. With quarantine off the folder is not used, so whether
        // it is usable makes no difference there.
        QTest::addColumn<bool>("quarantine");
        QTest::addColumn<bool>("quarantine_usable");
        QTest::newRow("moved") << true << true;
        QTest::newRow("quarantine fails") << true << false;
        QTest::newRow("left in place") << false << true;
    }

    void quarantine_outcome_follows_its_threat()
    {
        QFETCH(bool, quarantine);
        QFETCH(bool, quarantine_usable);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString target = home.make_dir(QStringLiteral("target"));
        const QString found = write_eicar(target + QStringLiteral("/a.com"));
        write_file(target + QStringLiteral("/b.txt"), "plain");
        Config config;
        if (!quarantine_usable) {  // a file where the quarantine folder should be
            // The folder has to go first, or the plain file could not take its name. A file in the
            // way makes the quarantine fail for root as well, which removing permissions would
            // not. removeRecursively also returns true if there was no folder.
            QVERIFY(QDir(config.quarantine_dir).removeRecursively());
            write_file(config.quarantine_dir, "not a folder");
        }
        ClamAVScanner scanner(config);
        ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
        job.paths = { target };
        job.quarantine_threats = quarantine;
        ScanThread worker(scanner, job);
        // The direct connections below append to this list in the worker's thread. With a queued
        // connection the slots would wait for this thread's event loop, which does not run during
        // wait(), and the list would still be empty when compared.
        QStringList events;  // in the order the worker sent them
        connect(
            &worker, &ScanThread::threat_found, &worker,
            [&](const QString &path, const QString &) { events << QStringLiteral("threat ") + path; },
            Qt::DirectConnection);
        connect(
            &worker, &ScanThread::threat_quarantined, &worker,
            [&](const FilePath &path, bool moved) {
                events << (moved ? QStringLiteral("moved ") : QStringLiteral("failed ")) + path.qt_name();
            },
            Qt::DirectConnection);
        worker.start();
        QVERIFY(worker.wait(kScanTimeoutMs));

        // The clean b.txt leaves no event. The order is part of the expectation: the outcome comes
        // after the report of the threat it belongs to, so a receiver already has the row it
        // applies to.
        QStringList expected = { QStringLiteral("threat ") + found };
        if (quarantine)
            expected << (quarantine_usable ? QStringLiteral("moved ") : QStringLiteral("failed ")) + found;
        QCOMPARE(events, expected);
        // The file is gone just for "moved": !(true && true) is false. For "quarantine fails" it
        // is !(true && false) and for "left in place" !(false && true), both true, so a failed
        // move must not lose the file.
        QCOMPARE(QFileInfo::exists(found), !(quarantine && quarantine_usable));
    }

    void resident_engine_lost_mid_path_hands_the_path_to_clamscan()
    {
        // Given a list of folders, findExecutable looks there and not in PATH. clamd is commonly
        // in an sbin folder, which the PATH of an ordinary user may lack.
        const QString clamd = QStandardPaths::findExecutable(
            QStringLiteral("clamd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin") });
        if (clamd.isEmpty())
            QSKIP("clamd is not installed");
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        Config config;
        ClamAVScanner scanner(config);
        // The signatures go where this scanner looks for them, and before the protection starts,
        // because clamd loads them when it comes up.
        make_test_database(scanner.database_dir);
        RealtimeOptions options;
        options.clamd_path = clamd;
        RealtimeProtection realtime(
            scanner, config, [](const ThreatEvent &) {}, options);
        QVERIFY(realtime.start().ok);
        QTRY_VERIFY_WITH_TIMEOUT(realtime.resident_engine() != nullptr, 60000);
        // The engine's process may still be on its way when its client is handed out.
        int pid = 0;
        // The pid is assigned inside the polled condition, so it holds the value that ended the
        // wait. The process is looked up by the path of this test's own clamd.conf, so another
        // clamd on the machine is not the one killed later.
        QTRY_VERIFY_WITH_TIMEOUT((pid = process_naming(config.config_dir + QStringLiteral("/clamd.conf"))) > 0, 30000);

        // Folders are walked before the files beside them: the threat is in the first session.
        const QString target = home.make_dir(QStringLiteral("target"));
        write_eicar(target + QStringLiteral("/a/bad.com"));
        // 300 files here and bad.com in its folder make the 301 expected at the end. With this
        // many still to come, the engine is lost in the middle of the path and not at its end.
        for (int i = 0; i < 300; ++i)
            write_file(target + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));

        ScanRequest job = ScanRequest::from_config(ScanType::CUSTOM, {}, scanner.config);
        // The threat stays in place, so clamscan meets it a second time when it takes over the
        // path. The single threat expected below shows that it is still reported once.
        job.quarantine_threats = false;
        job.paths = { target };
        job.resident_engine = realtime.resident_engine();
        ScanThread worker(scanner, job);
        QSignalSpy threats(&worker, &ScanThread::threat_found);
        QSignalSpy finished(&worker, &ScanThread::scan_ended);
        // The engine goes away once it has reported the threat (protection off, a crash).
        connect(
            &worker, &ScanThread::threat_found, &worker, [pid] { ::kill(pid, SIGKILL); }, Qt::DirectConnection);
        // The kill runs inside the worker's own emit, through the direct connection, so the signal
        // has been sent before the worker goes on to the next report. SIGKILL can't be caught: the
        // engine gets no chance to say goodbye over its connection.
        worker.start();
        QVERIFY(worker.wait(kScanTimeoutMs));

        QCOMPARE(finished.count(), 1);
        const ScanOutcome outcome = finished[0][0].value<ScanOutcome>();
        // The outcome must look as if the engine had never gone: complete, no failed root, and
        // neither files nor threats counted twice by the part that both engines went through.
        QVERIFY(!outcome.scanned_nothing);
        QCOMPARE(outcome.failed_roots, QList<FailedRoot>());
        QCOMPARE(outcome.end, ScanOutcome::End::Complete);
        QCOMPARE(threats.count(), 1);
        QCOMPARE(threats[0][0].toString(), target + QStringLiteral("/a/bad.com"));
        QCOMPARE(outcome.files_scanned, 301);
        QCOMPARE(outcome.threats_found, 1);
        realtime.stop();
    }

    void a_start_by_keyboard_puts_the_focus_on_stop_data()
    {
        QTest::addColumn<bool>("from_dashboard");
        QTest::newRow("scan page's button") << false;
        QTest::newRow("dashboard's button") << true;
    }

    void a_start_by_keyboard_puts_the_focus_on_stop()
    {
        QFETCH(bool, from_dashboard);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString folder = home.make_dir(QStringLiteral("Downloads"));
        write_file(folder + QStringLiteral("/a.txt"), "plain");
        Config config;
        MainWindowOptions options;
        options.quick_scan_candidates = [folder] { return QStringList { folder }; };
        MainWindow w(config, options);
        w.navigate_to(from_dashboard ? MainWindow::DashboardPage : MainWindow::ScanPage);
        // The keyboard focus belongs to the active window. Without the wait for activation,
        // setFocus() would not reach the button in a way that focusChanged reports, and the test
        // would see nothing.
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QPushButton *start = ui(w).scan.quick_scan_btn;
        if (from_dashboard) {
            start = nullptr;
            // The dashboard's button has no named member here, so it is found by its translated
            // text among the visible buttons of that page. If none matches, start stays null and
            // the check below fails rather than the key press crashing.
            for (QPushButton *b :
                ui(w).shell.content_stack->widget(MainWindow::DashboardPage)->findChildren<QPushButton *>()) {
                if (b->text().contains(t(QStringLiteral("scan_quick"))) && b->isVisible())
                    start = b;
            }
        }
        QVERIFY(start);
        start->setFocus();
        // Where the focus goes while the scan can be stopped.
        QList<QWidget *> focused_while_running;
        // The scan page is built when the dashboard's start first shows it.
        auto stop = [&w] { return ui(w).scan.stop_scan_btn; };
        const QMetaObject::Connection watch
            = connect(qApp, &QApplication::focusChanged, &w, [&](QWidget *, QWidget *now) {
                  // Stop's pointer is fetched at each change and may be null until the scan page
                  // exists. Changes count from the moment Stop is enabled to the moment it is
                  // disabled; moves before and after the scan are left out.
                  if (stop() && stop()->isEnabled())
                      focused_while_running << now;
              });
        // The window's end moves the focus too, past the buttons it has taken down.
        const auto unwatch = qScopeGuard([&watch] { disconnect(watch); });
        // The wait below is for the record of the scan rather than for is_scan_running, which
        // would also be false if the key press had started nothing.
        QSignalSpy recorded(&w, &MainWindow::scan_recorded);
        QTest::keyClick(start, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(recorded.count(), 1, kScanTimeoutMs);
        // Exactly one move, straight to Stop. Qt passes the focus on when the focused button is
        // disabled, so a stop at some other widget on the way would appear here as a second entry.
        QCOMPARE(focused_while_running, QList<QWidget *> { stop() });
    }

    void failing_paths_data()
    {
        QTest::addColumn<bool>("with_existing_path");
        QTest::addColumn<QString>("language");
        QTest::newRow("every path fails") << false << "en";
        QTest::newRow("one of two fails") << true << "en";
        // The adapter's own reasons come in the interface language.
        QTest::newRow("every path fails, German") << false << "de";
    }

    void failing_paths()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        QFETCH(bool, with_existing_path);
        QFETCH(QString, language);
        TestHome home;
        set_language(language);
        // The language is set for the whole process. The guard puts English back on every way out,
        // including a failed check, so later tests do not run in German.
        auto english_again = qScopeGuard([] { set_language(QStringLiteral("en")); });
        // Built after the language has been set, since t() answers in the language of the moment.
        const QString missing_reason = QStringLiteral(": ") + t(QStringLiteral("scan_reason_path_missing"));
        // The other checks compare the page with t(), which would agree even if the catalogue held
        // the wrong words. For English the wording itself is therefore fixed once.
        if (language == QStringLiteral("en"))
            QCOMPARE(missing_reason, QStringLiteral(": Path does not exist"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString missing = home.path() + QStringLiteral("/gone");
        QStringList paths = { missing, home.path() + QStringLiteral("/also-gone") };
        if (with_existing_path) {
            write_file(home.path() + QStringLiteral("/docs/a.txt"), "plain");
            paths[1] = home.path() + QStringLiteral("/docs");
        }
        Config config;
        MainWindow w(config);
        QSignalSpy notified(&w, &MainWindow::notification_shown);

        w.start_custom_scan_paths(paths);
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        QVERIFY(ui(w).scan.quick_scan_btn->isEnabled());
        QVERIFY(!ui(w).scan.stop_scan_btn->isEnabled());

        // The window is never shown in this test, so it does not count as being in front. A scan
        // that failed as a whole is nevertheless told in a box, while a partial result goes into a
        // notification.
        if (!with_existing_path) {
            // A failed scan: the reasons in a critical box, recorded as failed (not as a
            // scan in the totals), nothing notified.
            const auto critical = boxes(QMessageBox::Critical);
            QCOMPARE(critical.size(), 1);
            QCOMPARE(critical[0].title, t(QStringLiteral("common_error")));
            QVERIFY(critical[0].text.contains(missing + missing_reason));
            QVERIFY(critical[0].text.contains(paths[1]));
            // The failed scan is kept in the history but left out of total_scans: one record, zero
            // scans.
            QCOMPARE(config.get_scan_history().size(), size_t(1));
            QCOMPARE(config.get_scan_history()[0]["end"], json("failed"));
            QCOMPARE(config.get_statistics()["total_scans"].get<int>(), 0);
            QCOMPARE(notified.count(), 0);
        } else {
            // Partly failed: one message under its own title, with the counts and the
            // failed location, never "clean"; the window is away, so a notification.
            QCOMPARE(boxes(QMessageBox::Critical).size(), 0);
            QCOMPARE(boxes(QMessageBox::Warning).size(), 0);
            QCOMPARE(config.get_scan_history().size(), size_t(1));
            QCOMPARE(config.get_scan_history()[0]["end"], json("failed"));
            QCOMPARE(notified.count(), 1);
            QCOMPARE(notified[0][0].toString(), t(QStringLiteral("scan_completed_with_errors")));
            const QString text = notified[0][1].toString();
            QVERIFY2(!text.contains(t(QStringLiteral("scan_no_threats"))), qPrintable(text));
            // The figures for this row: a.txt is the one file scanned, with no threat and nothing
            // unscanned. The missing folder is not part of these counts; it is listed after them.
            QVERIFY(text.startsWith(t(QStringLiteral("scan_completed_with_errors_summary"),
                { { QStringLiteral("count"), 1 }, { QStringLiteral("threats"), 0 },
                    { QStringLiteral("unscanned"), 0 } })));
            // The failed location follows directly on the heading's line with its reason attached.
            // The folder that was scanned must not appear in the text at all.
            QVERIFY(text.contains(
                t(QStringLiteral("scan_some_paths_failed")) + QLatin1Char('\n') + missing + missing_reason));
            QVERIFY(!text.contains(paths[1]));
            QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_completed_with_errors")));
        }
    }

    void one_result_message_per_scan_data()
    {
        // Three inputs and three expected counts. The counts of a row add up to 1, or to 0 in the
        // last one, so no result is told twice.
        QTest::addColumn<bool>("in_front");
        QTest::addColumn<bool>("notifications");
        QTest::addColumn<bool>("threat");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<int>("informations");
        QTest::addColumn<int>("notified");
        QTest::newRow("in front, threat: the box") << true << true << true << 1 << 0 << 0;
        QTest::newRow("in front, clean: the box") << true << true << false << 0 << 1 << 0;
        QTest::newRow("away, threat: the notification") << false << true << true << 0 << 0 << 1;
        QTest::newRow("away, clean: the notification") << false << true << false << 0 << 0 << 1;
        // Threats are never left untold; a clean result with notifications off is not pressed on the user.
        QTest::newRow("away, no notifications, threat: the box") << false << false << true << 1 << 0 << 0;
        QTest::newRow("away, no notifications, clean: nothing") << false << false << false << 0 << 0 << 0;
    }

    void one_result_message_per_scan()
    {
        QFETCH(bool, in_front);
        QFETCH(bool, notifications);
        QFETCH(bool, threat);
        QFETCH(int, warnings);
        QFETCH(int, informations);
        QFETCH(int, notified);
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString folder = home.make_dir(QStringLiteral("inbox"));
        write_file(folder + QStringLiteral("/notes.txt"), "nothing to see");
        if (threat)
            write_eicar(folder + QStringLiteral("/invoice.com"));
        Config config;
        // Both settings are made before the window is built and the scan started. Quarantine is
        // off, so the threat rows do not depend on moving the file.
        QVERIFY(config.set("show_notifications", notifications));
        QVERIFY(config.set("quarantine_threats", false));
        MainWindow w(config);
        // Showing the window is what sets the two cases apart: in the "away" rows it stays unshown
        // and so can't be the active window.
        if (in_front) {
            w.show();
            QVERIFY(QTest::qWaitForWindowActive(&w));
        }
        QSignalSpy shown(&w, &MainWindow::notification_shown);
        w.start_custom_scan_paths({ folder });
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), kScanTimeoutMs);
        // All three channels are counted in each row, so a message that comes both as a box and as
        // a notification fails the test, not just one that is missing.
        QCOMPARE(boxes(QMessageBox::Warning).size(), warnings);
        QCOMPARE(boxes(QMessageBox::Information).size(), informations);
        QCOMPARE(shown.count(), notified);
    }

    void stop_ends_a_silent_engine_and_is_recorded()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString bin = home.make_dir(QStringLiteral("bin"));
        const QString target = home.make_dir(QStringLiteral("target"));
        for (const char *name : { "a.txt", "b.txt", "c.txt", "d.txt" })
            write_file(target + QLatin1Char('/') + QLatin1String(name), "plain");
        // Two of four files reported, then silence.
        write_silent_engine(bin, { target + QStringLiteral("/a.txt"), target + QStringLiteral("/b.txt") });
        // In front of PATH before the window is built, so that both the version query and the
        // scans find the script.
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        MainWindowOptions options;
        options.quick_scan_candidates = [&] { return QStringList { target }; };
        MainWindow w(config, options);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QSignalSpy notified(&w, &MainWindow::notification_shown);

        // The version comes from the engine, fetched in the background once the window shows.
        QTRY_VERIFY(w.statusBar()->currentMessage().contains(QStringLiteral("| ClamAV 9.9.9")));

        w.start_custom_scan_paths({ target });
        // The script writes its pid after its two reports, so from here on the engine has said all
        // it will say and the scan stands still in the middle.
        QTRY_VERIFY(read_pid(bin) > 0);
        const qint64 pid = read_pid(bin);
        // A QPointer turns null when the thread object is deleted, so the later comparison notices
        // a replaced worker without touching a dangling pointer.
        QPointer<ScanThread> worker = ui(w).scan_thread();
        // The count moves while the scan runs.
        QTRY_COMPARE(ui(w).scan.files_scanned_label->text(), count_text("scan_files_scanned", 2));
        QTRY_VERIFY(ui(w).scan.progress_bar->value() > 0);
        // Where the scan got to: two of four files.
        const int bar = 50;

        // Requests while it runs start nothing and leave the running scan alone.
        w.navigate_to(MainWindow::DashboardPage);
        // The window has just been moved to the dashboard, so index 1 below shows that a refused
        // request leads back to the scan page. The requests include other kinds of scan, and the
        // current type must still be CUSTOM afterwards.
        w.start_quick_scan();
        w.start_full_scan();
        w.start_custom_scan();
        w.start_custom_scan_paths({ target });
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), 1);
        QCOMPARE(w.current_scan_type(), std::optional(ScanType::CUSTOM));
        QCOMPARE(ui(w).scan_thread(), worker);
        QVERIFY(MessageBox::shown().isEmpty());
        QVERIFY(w.is_scan_running());

        // The five-second tick shows minutes and two-digit seconds.
        const LocalDateTime started = *w.scan_start_time();
        // 75 seconds after the start, which must read as 1:15. The microseconds are handed over
        // separately because QDateTime goes no finer than milliseconds.
        Clock::set_override([started] {
            return LocalDateTime::from_qdatetime(started.to_qdatetime().addSecs(75), started.microsecond);
        });
        // Emitted by hand, so the test need not wait for the timer. The clock is put back right
        // after it, because the duration recorded at the stop must be the real one.
        emit w.refresh_tick();
        Clock::reset();
        QCOMPARE(ui(w).scan.scan_time_label->text(),
            t(QStringLiteral("scan_elapsed_time"), { { QStringLiteral("time"), QStringLiteral("1:15") } }));

        w.stop_scan();
        // The limit is far below the 60 seconds of the engine's sleep, so the scan can't have
        // ended because the script ran out by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), 5000);
        // A process keeps its entry in /proc until its parent has collected it. A missing entry
        // therefore shows that the engine was ended and also waited for, with no zombie left.
        QTRY_VERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
        QCOMPARE(boxes(QMessageBox::Critical).size(), 0);
        const json history = config.get_scan_history();
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0]["type"].get<std::string>(), std::string("custom"));
        QVERIFY(ui(w).scan.quick_scan_btn->isEnabled());

        // Told as stopped, never as complete or clean: the bar where it was, the figures
        // as recorded.
        QCOMPARE(ui(w).scan.progress_bar->value(), bar);
        // Unlike a failure, which sets the page back to 0, a stop keeps the progress that was
        // reached and puts its own text in place of the current file.
        QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_stopped")));
        QCOMPARE(history[0]["files_scanned"].get<int>(), 2);
        QCOMPARE(ui(w).scan.files_scanned_label->text(), count_text("scan_files_scanned", 2));
        // The label showed 1:15 from the shifted clock, so this also shows that it is replaced by
        // the recorded duration. The seconds are padded to two digits: 3 becomes "0:03". The
        // minute is fixed at 0, which holds because the scan is stopped within seconds.
        QCOMPARE(ui(w).scan.scan_time_label->text(),
            t(QStringLiteral("scan_elapsed_time"),
                { { QStringLiteral("time"),
                    QStringLiteral("0:%1").arg(
                        history[0]["duration_seconds"].get<int>(), 2, 10, QLatin1Char('0')) } }));
        // The window is in front: one box tells it, no notification.
        QCOMPARE(notified.count(), 0);
        // Counted over boxes of every kind, so a second message with another icon would not go
        // unnoticed.
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().at(0).icon, QMessageBox::Information);
        QCOMPARE(MessageBox::shown().at(0).title, t(QStringLiteral("scan_stopped")));
        QCOMPARE(MessageBox::shown().at(0).text,
            t(QStringLiteral("scan_stopped_summary"),
                { { QStringLiteral("count"), 2 }, { QStringLiteral("threats"), 0 } }));

        // The record says it was stopped, History marks it, and it is no "last scan".
        QCOMPARE(history[0]["end"], json("stopped"));
        // The database and history hold just this stopped scan, so with it left out there is no
        // date to give.
        QVERIFY(config.get_statistics()["last_scan_date"].is_null());
        // Opened only now, after the scan has been recorded, so the table has to be filled from
        // the stored history.
        open_pages(w, { MainWindow::HistoryPage });
        QCOMPARE(ui(w).history.history_table->item(0, 1)->text(),
            t(QStringLiteral("history_end_stopped"),
                { { QStringLiteral("type"), display_stored_value(QStringLiteral("custom")) } }));
    }

    void no_signatures_refuses_the_scan_and_offers_an_update()
    {
        TestHome home;
        const QString target = home.make_dir(QStringLiteral("target"));
        write_file(target + QStringLiteral("/a.txt"), "plain");
        Config config;
        MainWindowOptions options;
        options.quick_scan_candidates = [&] { return QStringList { target }; };
        // No engine folders are given and no database is made in the home, so signatures installed
        // on the machine can't make this scan possible.
        options.engine_database_dirs = QStringList();
        DefinitionUpdaterOptions updater;
        // The mirror is a port on the local machine where nothing is expected to listen, so the
        // update started at the end fails quickly and without the network.
        updater.mirrors = { QStringLiteral("https://127.0.0.1:1") };
        options.updater_options = updater;
        // A copy of the platform gets a PATH with a single empty folder, so the updater finds no
        // outside program through it. The process's own PATH is untouched, and the scanner can
        // still find clamscan.
        Platform platform = Platform::current();
        platform.environment.insert(QStringLiteral("PATH"), home.make_dir(QStringLiteral("nobin")));
        options.updater_platform = platform;
        MainWindow w(config, options);
        if (!ui(w).parts.scanner->is_available())
            QSKIP("clamscan is not installed");
        open_pages(w, { MainWindow::ScanPage });

        // Every kind of scan: the dashboard's reason and the offer; No starts nothing.
        for (auto start :
            { &MainWindow::start_quick_scan, &MainWindow::start_full_scan, &MainWindow::start_custom_scan }) {
            // Cleared in each round, so the count of one box belongs to this kind of scan. The
            // answer is left at its default, which is No.
            MessageBox::clearShown();
            (w.*start)();
            const auto shown = MessageBox::shown();
            QCOMPARE(shown.size(), 1);
            QVERIFY(shown[0].text.startsWith(t(QStringLiteral("dashboard_no_signatures"))));
            QVERIFY(shown[0].text.endsWith(t(QStringLiteral("scan_offer_update"))));
            QVERIFY(!w.is_scan_running());
            QVERIFY(!ui(w).scan_thread());
            QVERIFY(!w.is_update_running());
        }
        // The refused starts must not leave their type behind, or the window would name a scan
        // that never began.
        QCOMPARE(w.current_scan_type(), std::optional<ScanType>());

        // Yes starts the update instead of the scan.
        MessageBox::clearShown();
        MessageBox::setNextAnswer(QMessageBox::Yes);
        w.start_quick_scan();
        // Checked without waiting: the update is under way when start_quick_scan returns, and
        // there is no scan thread beside it.
        QVERIFY(w.is_update_running());
        QVERIFY(!ui(w).scan_thread());
        // Waits for the end, whatever the result, so the window is not destroyed while the update
        // is still running.
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_update_running(), 60000);
    }

    // Any failure of the worker leaves the page idle, not at the last progress.
    void a_failed_scan_leaves_the_page_idle()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString bin = home.make_dir(QStringLiteral("bin"));
        const QString target = home.make_dir(QStringLiteral("target"));
        const QString first = write_file(target + QStringLiteral("/a.txt"), "plain");
        write_file(target + QStringLiteral("/b.txt"), "plain");
        // One file reported, then the engine crashes once the test says so.
        write_script(bin + QStringLiteral("/clamscan"),
            QStringLiteral("if [ \"$1\" = \"--version\" ]; then echo 'ClamAV 9.9.9/1/fake'; exit 0; fi\n"
                           "echo '%1: OK'\n"
                           "while [ ! -e '%2/go' ]; do sleep 0.05; done\n"
                           "kill -SEGV $$\n")
                .arg(first, bin)
                .toUtf8());
        // The script looks for the file "go" every 0.05 seconds and then sends itself SIGSEGV. The
        // engine thus dies by a signal, as in a real crash, instead of leaving with an exit code.
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        MainWindow w(config);
        w.start_custom_scan_paths({ target });
        // One of two files reported is 50 percent. The crash is released only after this has been
        // seen, so the 0 checked below is a real change and not a bar that never moved.
        QTRY_COMPARE(ui(w).scan.progress_bar->value(), 50);
        write_file(bin + QStringLiteral("/go"), "");
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), 10000);
        QCOMPARE(ui(w).scan.progress_bar->value(), 0);
        QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_failed")));
        QVERIFY(ui(w).scan.quick_scan_btn->isEnabled());
        QVERIFY(!ui(w).scan.stop_scan_btn->isEnabled());
        QCOMPARE(boxes(QMessageBox::Critical).size(), 1);
        // Why, in the interface language: the program's words are the catalogue's.
        QVERIFY2(boxes(QMessageBox::Critical)
                     .first()
                     .text.contains(target + QStringLiteral(": ") + t(QStringLiteral("scan_reason_engine_crashed"))),
            qPrintable(boxes(QMessageBox::Critical).first().text));
    }

    void an_engine_error_without_words_is_still_explained()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString bin = home.make_dir(QStringLiteral("bin"));
        const QString target = home.make_dir(QStringLiteral("target"));
        write_file(target + QStringLiteral("/a.txt"), "plain");
        // An error line with nothing after the colon, and exit code 2, which clamscan uses for
        // errors (1 means a virus was found). As the engine gives no words of its own, the reason
        // must come from the catalogue.
        write_script(bin + QStringLiteral("/clamscan"),
            "if [ \"$1\" = \"--version\" ]; then echo 'ClamAV 9.9.9/1/fake'; exit 0; fi\n"
            "echo 'ERROR:'\n"
            "exit 2\n");
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        MainWindow w(config);
        w.start_custom_scan_paths({ target });
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), 10000);
        QCOMPARE(ui(w).scan.current_file_label->text(), t(QStringLiteral("scan_failed")));
        QCOMPARE(boxes(QMessageBox::Critical).size(), 1);
        // The location still comes before the reason, so the user learns which path the error
        // belongs to.
        QVERIFY2(boxes(QMessageBox::Critical)
                     .first()
                     .text.contains(target + QStringLiteral(": ") + t(QStringLiteral("scan_reason_engine_error"))),
            qPrintable(boxes(QMessageBox::Critical).first().text));
    }

    void quit_during_a_scan_ends_worker_and_engine()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString bin = home.make_dir(QStringLiteral("bin"));
        // No files are given as clean, so the engine writes its pid and says nothing else: the
        // quit meets a worker that is waiting for output.
        write_silent_engine(bin);
        const QString target = home.make_dir(QStringLiteral("target"));
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        MainWindow w(config);

        w.start_custom_scan_paths({ target });
        QTRY_VERIFY(read_pid(bin) > 0);
        const qint64 pid = read_pid(bin);
        w.quit_application();
        // No polling here: when quit_application returns, the worker must have finished and the
        // engine must be gone from /proc. The thread object itself still exists, so its state can
        // be asked.
        QVERIFY(ui(w).scan_thread());
        QVERIFY(ui(w).scan_thread()->isFinished());
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
        // Delivers what the worker queued for this thread before it ended. The result of the
        // cut-off scan arrives here at the latest, and it must not open a box during the quit.
        QCoreApplication::processEvents();
        QVERIFY(MessageBox::shown().isEmpty());
    }

    void long_names_are_elided_in_the_middle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short") << QStringLiteral("/u/a.txt") << QStringLiteral("/u/a.txt");
        QTest::newRow("exactly ten") << QStringLiteral("0123456789") << QStringLiteral("0123456789");
        // Eleven characters with a limit of 10: 3 from the front, the ellipsis and 6 from the end
        // make 3 + 1 + 6 = 10. The character "3" and "4" are what is dropped, and the larger share
        // goes to the end, where the file name is.
        QTest::newRow("one more") << QStringLiteral("0123456789A") << QStringLiteral("012…56789A");
        // A pair of surrogates (an emoji) is never cut: the part that would split it gives up a character.
        QTest::newRow("emoji at the cut") << QStringLiteral("01😀abcdefghij") << QStringLiteral("01…efghij");
        // The last 6 units would begin with the second half of the emoji, so the end gives up that
        // unit and keeps "abcde": 3 + 1 + 5 = 9. In the row before, the front would end with the
        // first half, so it keeps "01": 2 + 1 + 6 = 9.
        QTest::newRow("emoji at the end's cut") << QStringLiteral("0123😀abcde") << QStringLiteral("012…abcde");
    }

    void long_names_are_elided_in_the_middle()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(middle_elided(text, 10), shown);
        // Sizes are in UTF-16 units, of which the emoji takes two. The limit is an upper bound, as
        // the two emoji rows come out at 9.
        QVERIFY(middle_elided(text, 10).size() <= 10);
    }

    void current_file_is_elided_in_the_middle()
    {
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        const QString bin = home.make_dir(QStringLiteral("bin"));
        // 99 characters in one folder name make the path too long for the label wherever the
        // test's home lies, yet stay within the usual limit of 255 bytes for a single name.
        const QString target = home.make_dir(QStringLiteral("target/") + QString(99, QLatin1Char('x')));
        const QString long_path = write_file(target + QStringLiteral("/a.txt"), "plain");
        write_file(target + QStringLiteral("/b.txt"), "plain");
        // One of two files reported, then silence.
        write_silent_engine(bin, { long_path });
        PathOverride path(bin, PathOverride::InFront);
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::ScanPage });
        w.start_custom_scan_paths({ target });
        // Where it is and what it is called, with "…" for the middle.
        const QString elided = long_path.left(19) + QChar(0x2026) + long_path.right(40);
        // 19 from the front, the ellipsis and 40 from the end: 60 characters. The end consists of
        // 34 times "x" and "/a.txt", so the file's name stays whole.
        const QString shown = t(QStringLiteral("scan_current_file"), { { QStringLiteral("file"), elided } });
        QTRY_COMPARE(ui(w).scan.current_file_label->text(), shown);
        QCOMPARE(ui(w).scan.progress_bar->value(), 50);
        // File names are chosen by others, and one that looks like markup must be shown as it is
        // written. Left on automatic detection, a QLabel could render it as rich text.
        QCOMPARE(ui(w).scan.current_file_label->textFormat(), Qt::PlainText);
        // The fake engine would sleep on for a minute, so the scan is stopped before the window
        // goes out of scope.
        w.stop_scan();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), 5000);
    }
};

// Creates the QApplication the widgets need and runs the private slots as tests. The class with
// Q_OBJECT is defined in this source file, so the generated moc code has to be included after it.
QTEST_MAIN(TestScanPage)
#include "test_scan_page.moc"
