// Quarantine rows (name, origin, time of isolation) and the questions that guard
// destructive or long actions: Enter must never delete, restore or start a full scan.
#include "i18n/i18n.h"
#include "scanner/clamav_scanner.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <sys/stat.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Looks a row up by its first line only, the mark and the name: "🔒 plain.txt" finds that row
// whatever its details say. The first match wins. Null means there is no such row, so callers
// check the result before reading from it.
QListWidgetItem *row_named(QListWidget *list, const QString &first_line)
{
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->text().section(QLatin1Char('\n'), 0, 0) == first_line)
            return list->item(i);
    }
    return nullptr;
}

// Formats a time as the rows do, to the minute: the seconds are cut off, not rounded.
QString minutes(const QDateTime &when)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

// Every test makes a TestHome, then a Config, then a MainWindow, so the window is destroyed before
// the settings and folders it uses. Files are changed behind the window's back and its signals are
// then emitted by hand; the list is read at once, so a refresh has to be finished when the emit
// returns.
class TestQuarantinePage : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }

    void rows_show_name_origin_and_time()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::QuarantinePage });
        // A hostile name: a line break, ": " and " FOUND" inside.
        const QString hostile_name = QStringLiteral("bill\n: x FOUND.pdf");
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        QVERIFY(ui(w).parts.scanner->quarantine_file(write_file(downloads + QLatin1Char('/') + hostile_name, "a")));
        const QString desktop = home.make_dir(QStringLiteral("Desktop"));
        QVERIFY(ui(w).parts.scanner->quarantine_file(write_file(desktop + QStringLiteral("/plain.txt"), "b")));

        // The record's time is when the file was isolated; an entry without a record
        // falls back to the entry's own change time.
        const QDir dir(config.quarantine_dir);
        QFile record(dir.filePath(QStringLiteral("bill\n: x FOUND.pdf.meta")));
        QVERIFY2(record.exists(), qPrintable(dir.entryList(QDir::Files).join(QStringLiteral(" | "))));
        // The half minute shows that the row cuts seconds off: rounding up would give 2024-03-01
        // 00:00, another day and month.
        const QDateTime isolated(QDate(2024, 2, 29), QTime(23, 59, 30));
        // A file time can be set only on an open file. ReadWrite keeps the stored path in the
        // record, where WriteOnly would empty it.
        QVERIFY(record.open(QIODevice::ReadWrite));
        QVERIFY(record.setFileTime(isolated, QFileDevice::FileModificationTime));
        record.close();
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("plain.txt.meta"))));
        emit w.quarantine_changed();

        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 2);  // records are not rows
        const QString shown_name = QStringLiteral("bill\uFFFD: x FOUND.pdf");
        QListWidgetItem *hostile = row_named(ui(w).quarantine.quarantine_list, QStringLiteral("🔒 ") + shown_name);
        QVERIFY(hostile);
        QCOMPARE(hostile->text().count(QLatin1Char('\n')), 1);
        QCOMPARE(hostile->text().section(QLatin1Char('\n'), 1),
            t(QStringLiteral("quarantine_row_origin"),
                { { QStringLiteral("folder"), downloads },
                    { QStringLiteral("date"), QStringLiteral("2024-02-29 23:59") } }));

        QListWidgetItem *plain = row_named(ui(w).quarantine.quarantine_list, QStringLiteral("🔒 plain.txt"));
        QVERIFY(plain);
        // A change time cannot be set by hand as the modification time was above, so the expected
        // value is read from the entry itself.
        const QDateTime moved = QFileInfo(dir.filePath(QStringLiteral("plain.txt.quarantine"))).metadataChangeTime();
        QCOMPARE(plain->text().section(QLatin1Char('\n'), 1),
            t(QStringLiteral("quarantine_row_origin_unknown"), { { QStringLiteral("date"), minutes(moved) } }));
    }

    // Restore and Delete act on the selected entries: enabled only while there is one.
    void actions_need_a_selection()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::QuarantinePage });
        // Collects the page's buttons by type, not by name; the count check keeps the two indexes
        // below valid and fails when a button is added to the page.
        const QList<QPushButton *> actions
            = ui(w).built_page(MainWindow::QuarantinePage)->findChildren<QPushButton *>();
        QCOMPARE(actions.size(), 2);
        // True if at least one button is on, so !enabled() means that neither is. It is not the
        // opposite of both(): with one on and one off, either kind of check fails.
        auto enabled = [&] { return actions[0]->isEnabled() || actions[1]->isEnabled(); };
        auto both = [&] { return actions[0]->isEnabled() && actions[1]->isEnabled(); };
        QVERIFY(!enabled());  // the empty quarantine's row cannot be selected
        QVERIFY(
            ui(w).parts.scanner->quarantine_file(write_file(home.path() + QStringLiteral("/Downloads/a.txt"), "a")));
        emit w.quarantine_changed();
        QVERIFY(!enabled());
        ui(w).quarantine.quarantine_list->item(0)->setSelected(true);
        QVERIFY(both());
        // A refresh keeps the selection, and the buttons with it.
        emit w.quarantine_changed();
        QVERIFY(both());
        ui(w).quarantine.quarantine_list->clearSelection();
        QVERIFY(!enabled());
        ui(w).quarantine.quarantine_list->item(0)->setSelected(true);
        // The answer has to be queued before the click, which returns only when the question is
        // answered and the entry is gone.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).quarantine.delete_btn->click();
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);  // the "empty" row
        QVERIFY(!enabled());
    }

    void questions_default_to_no_data()
    {
        // Picks the branch of the test that presses the button. The last branch is a plain else,
        // so a new action needs its own branch before it.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("named");  // what the question must name, if anything
        QTest::addColumn<bool>("deletes");  // its Yes destroys something: shown red
        // One file, two spellings: Restore names the path, with the line break as its picture
        // U+240A, while Delete names the entry as its row does, with U+FFFD.
        QTest::newRow("restore from quarantine") << "restore"
                                                 << "/Downloads/bill\u240Ax.pdf" << false;
        QTest::newRow("delete from quarantine") << "delete"
                                                << "bill\uFFFDx.pdf" << true;
        QTest::newRow("full scan") << "full scan"
                                   << "" << false;
        QTest::newRow("clear history") << "clear history"
                                       << "" << true;
        // The schedule is added with the form left untouched, so 03:00 is the time the form starts
        // with.
        QTest::newRow("remove a schedule") << "remove schedule"
                                           << "03:00" << true;
    }

    // Sets up one of everything that could be lost, an entry, a history record and a schedule,
    // then triggers a single action and checks that all of it is still there.
    void questions_default_to_no()
    {
        QFETCH(QString, action);
        QFETCH(QString, named);
        QFETCH(bool, deletes);
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::QuarantinePage, MainWindow::HistoryPage, MainWindow::SchedulerPage });
        const QString file = write_file(home.path() + QStringLiteral("/Downloads/bill\nx.pdf"), "a");
        QVERIFY(ui(w).parts.scanner->quarantine_file(file));
        QVERIFY(config.add_scan_history(QStringLiteral("quick"), 1, 0, 1));
        emit w.scan_recorded();
        ui(w).scheduler.add_schedule_btn->click();
        emit w.quarantine_changed();
        QCOMPARE(ui(w).quarantine.quarantine_list->count(), 1);
        ui(w).quarantine.quarantine_list->item(0)->setSelected(true);
        ui(w).scheduler.scheduler_table->item(0, 1)->setSelected(true);
        // Drops any box from the set-up, so that the count below is the action's alone.
        MessageBox::clearShown();

        // No answer queued: the box returns what Enter would give only if that is No.
        if (action == QStringLiteral("restore"))
            ui(w).quarantine.restore_btn->click();
        else if (action == QStringLiteral("delete"))
            ui(w).quarantine.delete_btn->click();
        else if (action == QStringLiteral("full scan"))
            w.start_full_scan();
        else if (action == QStringLiteral("clear history"))
            ui(w).history.clear_history_btn->click();
        else
            ui(w).scheduler.remove_schedule_btn->click();

        const auto shown = MessageBox::shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, QMessageBox::Question);
        QCOMPARE(shown[0].buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(shown[0].default_button, QMessageBox::No);
        // NoButton is the expected value where Yes destroys nothing, so a restore or a full scan
        // marked red fails as well.
        QCOMPARE(shown[0].destructive_button, deletes ? QMessageBox::Yes : QMessageBox::NoButton);
        if (!named.isEmpty())
            QVERIFY2(shown[0].text.contains(named), qPrintable(shown[0].text));
        // Answered No, nothing happened.
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(QDir(config.quarantine_dir).entryList(QDir::Files).size(), 2);
        QCOMPARE(ui(w).history.history_table->rowCount(), 1);
        QCOMPARE(ui(w).scheduler.scheduler_table->rowCount(), 1);
        QVERIFY(!w.is_scan_running());
    }

    // The question and the result name the path the store really uses: the record as
    // it stands (control characters shown as their pictures), or the free name beside
    // a file that now stands there.
    void restore_names_the_real_destination_data()
    {
        // Raw bytes, written straight after the path. In the last row the bytes of the override
        // stand in a literal of their own, because a hex escape takes in every hex digit that
        // follows and would swallow the f of "fdp.exe".
        QTest::addColumn<QByteArray>("record_tail");  // appended to the stored path
        QTest::addColumn<bool>("occupied");  // a file stands at the recorded path
        QTest::addColumn<QString>("restored_name");  // where the file really goes
        QTest::addColumn<QString>("shown_name");  // how the question and result show it
        // The tail belongs to the name: a record of "notes.txt" and a line break must restore to a
        // file whose name ends in that break. Trimming the record would put it at notes.txt and
        // fail.
        QTest::newRow("record ending in a line break") << QByteArray("\n") << false << "notes.txt\n"
                                                       << "notes.txt\u240A";
        QTest::newRow("record ending in a tab") << QByteArray("\t") << false << "notes.txt\t"
                                                << "notes.txt\u2409";
        QTest::newRow("destination taken") << QByteArray() << true << "notes_1.txt"
                                           << "notes_1.txt";
        // A direction override would show "notes.txt\u202Efdp.exe" as "notes.txtexe.pdf".
        QTest::newRow("record with a direction override") << QByteArray("\xE2\x80\xAE"
                                                                        "fdp.exe")
                                                          << false << "notes.txt\u202Efdp.exe"
                                                          << "notes.txt\uFFFDfdp.exe";
    }
    void restore_names_the_real_destination()
    {
        QFETCH(QByteArray, record_tail);
        QFETCH(bool, occupied);
        QFETCH(QString, restored_name);
        QFETCH(QString, shown_name);
        TestHome home;
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::QuarantinePage });
        const QString folder = home.make_dir(QStringLiteral("Documents"));
        const QString file = write_file(folder + QStringLiteral("/notes.txt"), "text");
        QVERIFY(ui(w).parts.scanner->quarantine_file(file));
        const QString meta = QDir(config.quarantine_dir).filePath(QStringLiteral("notes.txt.meta"));
        QVERIFY(QFileInfo::exists(meta));
        {
            // The inner block closes the record, and so flushes it, before the window reads it.
            QFile record(meta);
            QVERIFY(record.open(QIODevice::WriteOnly));
            record.write(QFile::encodeName(file) + record_tail);
        }
        // The path is free again because quarantining moved the file away. The new content is 12
        // bytes long and the old one 4, so the size check below tells them apart.
        if (occupied)
            write_file(file, "a newer file");
        emit w.quarantine_changed();
        // Nor does the row let a hidden mark turn the name around.
        QVERIFY(!ui(w).quarantine.quarantine_list->item(0)->text().contains(QChar(0x202E)));
        ui(w).quarantine.quarantine_list->item(0)->setSelected(true);
        MessageBox::clearShown();
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).quarantine.restore_btn->click();

        const QString restored = folder + QLatin1Char('/') + restored_name;
        const QString shown = folder + QLatin1Char('/') + shown_name;
        QVERIFY(QFileInfo::exists(restored));
        QCOMPARE(QFile(restored).size(), qint64(4));
        const auto boxes = MessageBox::shown();
        // The question comes first, then the result, and both must name the same path. For a taken
        // destination this means that notes_1.txt is already worked out when the question is
        // asked.
        QCOMPARE(boxes.size(), 2);
        QVERIFY2(boxes[0].text.endsWith(QStringLiteral("\n\n") + shown), qPrintable(boxes[0].text));
        QCOMPARE(boxes[1].text, t(QStringLiteral("quarantine_restored_to"), { { QStringLiteral("path"), shown } }));
    }

    // An entry that is not the whole file that was quarantined is listed as damaged, and
    // Restore says so instead of putting anything back.
    void damaged_entries_are_listed_not_restored_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("record is a pipe") << "pipe";
        QTest::newRow("record far too large") << "huge";
        QTest::newRow("copy cut short") << "short";
    }
    void damaged_entries_are_listed_not_restored()
    {
        QFETCH(QString, damage);
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::QuarantinePage });
        const QString file = write_file(home.make_dir(QStringLiteral("Documents")) + QStringLiteral("/a.com"), "x");
        QVERIFY(ui(w).parts.scanner->quarantine_file(file));
        const QString meta = QDir(config.quarantine_dir).filePath(QStringLiteral("a.com.meta"));
        const QString entry = QDir(config.quarantine_dir).filePath(QStringLiteral("a.com.quarantine"));
        // The stored file is one byte long, so cutting it to zero leaves an intact record beside a
        // copy that no longer matches it.
        if (damage == QLatin1String("short")) {
            QVERIFY(QFile::resize(entry, 0));
        } else {
            QVERIFY(QFile::remove(meta));
            // Opening a pipe for reading waits until somebody opens it for writing, so a page that
            // simply opened the record would hang here. The other record begins with the right
            // path and is then stretched to 1 << 20 bytes, 1 MiB: a correct beginning must not be
            // enough.
            if (damage == QLatin1String("pipe"))
                QCOMPARE(::mkfifo(QFile::encodeName(meta).constData(), 0600), 0);
            else
                QVERIFY(QFile::resize(write_file(meta, QFile::encodeName(file)), 1 << 20));
        }
        emit w.quarantine_changed();

        QListWidget *list = ui(w).quarantine.quarantine_list;
        QCOMPARE(list->count(), 1);
        // A copy cut short still has its record, whose modification time counts. With the record
        // unusable, the entry's change time takes over.
        const QDateTime isolated
            = damage == QLatin1String("short") ? QFileInfo(meta).lastModified() : QFileInfo(entry).metadataChangeTime();
        QCOMPARE(list->item(0)->text(),
            QStringLiteral("⚠️ a.com\n")
                + t(QStringLiteral("quarantine_row_damaged"), { { QStringLiteral("date"), minutes(isolated) } }));
        list->item(0)->setSelected(true);
        MessageBox::clearShown();
        // No question is expected. Should one be asked, this Yes would let it go ahead, and the
        // check for a file at the old place would catch it.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        ui(w).quarantine.restore_btn->click();
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().at(0).text,
            t(QStringLiteral("quarantine_restore_damaged"), { { QStringLiteral("name"), QStringLiteral("a.com") } }));
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(QFileInfo::exists(entry));
    }
};

// Makes main() and runs the slots above. The .moc include after it is needed because a Q_OBJECT
// class is declared in this source file.
QTEST_MAIN(TestQuarantinePage)
#include "test_quarantine_page.moc"
