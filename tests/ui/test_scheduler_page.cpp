/*
 * Drives the scheduler page of a real MainWindow with clicks, keys and cell editors, and compares
 * the table, the schedules.json on disk and the message boxes shown. Tests that check next runs
 * first set the clock to a fixed moment, so the times can be compared as exact texts; cleanup()
 * resets it. Changes that may reach the file through the event loop are polled with QTRY, the
 * others are compared at once. The last two tests leave editing aside: one lets a schedule fall
 * due by the clock, the other hands a due record straight to the window.
 */
#include "i18n/i18n.h"
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "utils/config.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTableWidget>
#include <QtTest>

using namespace tolvane;
using tolvane::test::open_pages;
using tolvane::test::set_clock;
using tolvane::test::TestHome;
using tolvane::test::ui;

namespace {

// Reads the file anew at each call, so a comparison sees what was really written and not what the
// scheduler holds in memory.
json read_schedules(const QString &data_dir)
{
    return read_json_file(data_dir + QStringLiteral("/schedules.json"));
}

// Finds a button by its text in the current language, on the page at index 7 of the stack. The
// number must follow the page order: if another page moves there, the texts no longer match and
// the result is null.
QPushButton *page_button(MainWindow &w, const char *key)
{
    for (QPushButton *b : ui(w).shell.content_stack->widget(7)->findChildren<QPushButton *>()) {
        if (b->text() == t(QString::fromLatin1(key)))
            return b;
    }
    return nullptr;
}

// The row as the user reads it; the enabled cell is a check box, read as ✓ or ✗.
QStringList row_texts(const QTableWidget *table, int row)
{
    QStringList out;
    for (int c = 0; c < table->columnCount(); ++c) {
        const QTableWidgetItem *item = table->item(row, c);
        if (c == 0) {
            out << (item->checkState() == Qt::Checked ? QStringLiteral("\u2713") : QStringLiteral("\u2717"));
            continue;
        }
        // The other columns must hold an item in each cell, since item() returns null for a cell
        // without one.
        out << item->text();
    }
    return out;
}

// An editor fits when the cell holds all of it and its text has a line's height.
void verify_editor_fits(QTableWidget *table, int row, int column, QWidget *editor)
{
    // visualItemRect() answers in viewport coordinates, and the editor is a child of the viewport,
    // so its geometry() can be compared with the cell without mapping.
    const QRect cell = table->visualItemRect(table->item(row, column));
    // A failed QVERIFY in a helper returns from the helper only. The calling test is marked as
    // failed but goes on with its next line.
    QVERIFY2(cell.contains(editor->geometry()),
        qPrintable(QStringLiteral("editor %1,%2 %3x%4 outside cell %5,%6 %7x%8")
                       .arg(editor->x())
                       .arg(editor->y())
                       .arg(editor->width())
                       .arg(editor->height())
                       .arg(cell.x())
                       .arg(cell.y())
                       .arg(cell.width())
                       .arg(cell.height())));
    // Stays empty for an editor that is neither a line edit nor a combo box. Its height is then 0
    // and the last check fails, so an unexpected kind of editor does not pass unnoticed.
    QRect text_area;
    if (auto *line = qobject_cast<QLineEdit *>(editor)) {
        // The style knows how much the frame takes away, so it is asked for the area left to the
        // text. An editor can fill its cell and still cut its letters off.
        QStyleOptionFrame option;
        option.initFrom(line);
        option.rect = line->rect();
        text_area = line->style()->subElementRect(QStyle::SE_LineEditContents, &option, line);
    } else if (auto *combo = qobject_cast<QComboBox *>(editor)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        text_area = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        // A combo box squeezed below its minimum hint would hide part of its text although its
        // geometry lies inside the cell.
        QVERIFY(combo->minimumSizeHint().width() <= cell.width());
    }
    QVERIFY2(text_area.height() >= editor->fontMetrics().height(),
        qPrintable(QStringLiteral("text area %1 px high").arg(text_area.height())));
}

// Mouse clicks as the window system delivers them (press, release, and for a double
// click press, double click, release); QTest's own double click does not reach item
// views here. `at` is a point in the cell, from its top left corner.
void send_clicks(QTableWidget *table, int row, int column, QPoint at, bool twice)
{
    const QPointF point = table->visualItemRect(table->item(row, column)).topLeft() + at;
    // A mouse event carries both the local and the global position, so the two are derived from
    // the same point.
    const QPointF global = table->viewport()->mapToGlobal(point);
    QMouseEvent press(QEvent::MouseButtonPress, point, global, Qt::LeftButton, Qt::LeftButton, {});
    // The button argument names the one that changed, the next one those still held down. After
    // the release that is none.
    QMouseEvent release(QEvent::MouseButtonRelease, point, global, Qt::LeftButton, Qt::NoButton, {});
    QMouseEvent dbl(QEvent::MouseButtonDblClick, point, global, Qt::LeftButton, Qt::LeftButton, {});
    // A single click sends press and release. With `twice` the view gets five events: press,
    // release, press, double click, release.
    QList<QMouseEvent *> events = { &press, &release };
    if (twice)
        events << &press << &dbl << &release;
    // sendEvent() returns only after the view has handled the event, so whatever the page does
    // directly in its handlers is done when this helper returns.
    for (QMouseEvent *e : events)
        QApplication::sendEvent(table->viewport(), e);
}

// A double click on the cell beside its check box (the box sits in the middle).
void double_click(QTableWidget *table, int row, int column)
{
    const QRect cell = table->visualItemRect(table->item(row, column));
    // Six pixels from the left edge at half height is inside the cell but off the centred box, so
    // the box itself is not ticked.
    send_clicks(table, row, column, QPoint(6, cell.height() / 2), true);
}

// Opens the cell's editor the way a double click does and returns it.
template <typename Editor> Editor *open_editor(QTableWidget *table, int row, int column)
{
    table->setCurrentCell(row, column);
    table->editItem(table->item(row, column));
    // Returns null if the cell opened no editor of this type. It takes the first match in the
    // viewport, so an earlier editor of the same type must be gone before the next one is opened.
    return table->viewport()->findChild<Editor *>();
}

}  // namespace

class TestSchedulerPage : public QObject {
    Q_OBJECT

private slots:
    void init() { tolvane::test::start_widget_test(); }
    // QtTest calls this after each test, also after a failed one, so a fixed clock does not leak
    // into the next.
    void cleanup() { Clock::reset(); }

    void add_and_remove()
    {
        TestHome home;
        // One hour before the default time of 03:00, so the next run of a new schedule falls on
        // the same day.
        set_clock(QStringLiteral("2025-03-05T02:00:00"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        QTableWidget *table = ui(w).scheduler.scheduler_table;
        QCOMPARE(table->rowCount(), 0);

        QPushButton *add = page_button(w, "scheduler_add");
        QPushButton *remove = page_button(w, "scheduler_remove");
        QVERIFY(add && remove);
        QCOMPARE(remove->objectName(), QStringLiteral("dangerButton"));
        // Two clicks give two schedules that look the same in the table. The clock stands still
        // between them, so their ids must differ by something other than the time.
        add->click();
        add->click();

        QCOMPARE(table->rowCount(), 2);
        const QStringList expected = { QStringLiteral("\u2713"), QStringLiteral("Quick Scan"), QStringLiteral("Daily"),
            QStringLiteral("-"), QStringLiteral("03:00"), QStringLiteral("2025-03-05 03:00") };
        QCOMPARE(row_texts(table, 0), expected);
        QCOMPARE(row_texts(table, 1), expected);
        // Kept as a snapshot: the steps that must change nothing compare the whole file with it.
        const json file = read_schedules(home.data_dir());
        QCOMPARE(file.size(), size_t(2));
        QVERIFY(file[0]["id"] != file[1]["id"]);
        QCOMPARE(file[0]["name"], json("Daily Quick Scan"));

        // No selection: nothing happens.
        table->clearSelection();
        remove->click();
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(read_schedules(home.data_dir()), file);
        QVERIFY(MessageBox::shown().isEmpty());

        // Removing asks first, naming the schedule's time; Enter (the default) keeps it.
        table->item(0, 2)->setSelected(true);
        // No answer was set for this box, so it gives its default, No, and both the row and the
        // file must stay as they were.
        remove->click();
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown()[0].icon, QMessageBox::Question);
        QCOMPARE(MessageBox::shown()[0].default_button, QMessageBox::No);
        QCOMPARE(MessageBox::shown()[0].text,
            t(QStringLiteral("scheduler_confirm_remove"), { { QStringLiteral("time"), QStringLiteral("03:00") } }));
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(read_schedules(home.data_dir()), file);
        table->clearSelection();

        // Several cells selected: only the first one's row goes.
        table->item(1, 2)->setSelected(true);
        table->item(0, 2)->setSelected(true);
        // The order of selectedItems() is not the order of selecting, so the row is read from the
        // list and not assumed.
        const int first_row = table->selectedItems().first()->row();
        // Has to be set before the click, which shows the box and acts on its answer before it
        // returns.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        remove->click();
        QCOMPARE(table->rowCount(), 1);
        const json left = read_schedules(home.data_dir());
        QCOMPARE(left.size(), size_t(1));
        // With two rows, 1 - first_row is the other one: if row 0 was removed, the record left is
        // the former row 1, and the reverse.
        QCOMPARE(left[0]["id"], file[1 - first_row]["id"]);
    }

    void enabled_cell_is_a_check_box_to_assistive_technology()
    {
        TestHome home;
        set_clock(QStringLiteral("2025-03-05T02:00:00"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        w.show();
        QTableWidget *table = ui(w).scheduler.scheduler_table;
        page_button(w, "scheduler_add")->click();
        page_button(w, "scheduler_add")->click();
        const QString dir = home.data_dir();
        // The page is read here as a screen reader would read it, through the table's accessible
        // interface and not through its items.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(table);
        QVERIFY(iface && iface->tableInterface());
        QCOMPARE(iface->tableInterface()->rowCount(), 2);
        QCOMPARE(iface->tableInterface()->columnCount(), table->columnCount());

        // The table has 6 columns, so with the row header each line takes 7 children. The corner
        // is child 0 and the headers are 1 to 6, which makes the two check boxes children 8 and
        // 15.
        for (int row = 0; row < 2; ++row) {
            QAccessibleInterface *enabled = iface->tableInterface()->cellAt(row, 0);
            QVERIFY(enabled);
            QCOMPARE(enabled->role(), QAccessible::CheckBox);
            // The cell has no text of its own to be read out, so its name comes from the column
            // header.
            QCOMPARE(enabled->text(QAccessible::Name), t(QStringLiteral("scheduler_enabled")));
            QVERIFY(enabled->state().checkable);
            QVERIFY(enabled->state().checked);
            // Numbered as the view's focus events number it: after the corner, the headers and the row header.
            QCOMPARE(iface->indexOfChild(enabled), (row + 1) * (table->columnCount() + 1) + 1);
            QCOMPARE(enabled->tableCellInterface()->rowIndex(), row);
            QCOMPARE(enabled->tableCellInterface()->columnHeaderCells().value(0)->text(QAccessible::Name),
                t(QStringLiteral("scheduler_enabled")));
            QAccessibleActionInterface *actions = enabled->actionInterface();
            QVERIFY(actions && actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        }
        // Other cells stay cells.
        QCOMPARE(iface->tableInterface()->cellAt(0, 1)->role(), QAccessible::Cell);
        // An ordinary cell is named by its text, unlike the check box.
        QCOMPARE(iface->tableInterface()->cellAt(0, 1)->text(QAccessible::Name), table->item(0, 1)->text());

        // The action ticks the box, not the selection: the schedule changes, the other one does not.
        table->clearSelection();
        // Row 1 is toggled and not row 0, so an action that always hit the first row would show up
        // in the checks below.
        iface->tableInterface()->cellAt(1, 0)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QTRY_COMPARE(read_schedules(dir)[1]["enabled"], json(false));
        QCOMPARE(read_schedules(dir)[0]["enabled"], json(true));
        QVERIFY(table->selectedItems().isEmpty());
        // The interface is asked for again, as the change may have refilled the table and replaced
        // the item behind the earlier one.
        QAccessibleInterface *again = iface->tableInterface()->cellAt(1, 0);
        QVERIFY(!again->state().checked);
        again->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QTRY_COMPARE(read_schedules(dir)[1]["enabled"], json(true));

        // A row taken away takes its cells with it.
        table->item(0, 2)->setSelected(true);
        MessageBox::setNextAnswer(QMessageBox::Yes);
        page_button(w, "scheduler_remove")->click();
        // The same table interface is used after the removal, so it has to follow the model and
        // must not go on answering from cells it handed out before.
        QCOMPARE(iface->tableInterface()->rowCount(), 1);
        QVERIFY(!iface->tableInterface()->cellAt(1, 0));
        QVERIFY(iface->tableInterface()->cellAt(0, 0)->isValid());
    }

    void failed_write_is_shown_and_table_refreshed()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        // A file can't be written over a folder, even by root, whom a mere lack of permission
        // would not stop. The path comes from the window's scheduler, so the window has to exist
        // first.
        QVERIFY(QDir().mkpath(ui(w).parts.scheduler->schedule_file));  // a folder where the file belongs
        page_button(w, "scheduler_add")->click();
        // The schedule appears in the table although it could not be stored, and the user is told
        // once, with the name of the file.
        QCOMPARE(ui(w).scheduler.scheduler_table->rowCount(), 1);
        const auto shown = MessageBox::shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        QVERIFY(shown[0].text.contains(QStringLiteral("schedules.json")));
    }

    void stored_records_show_as_stored()
    {
        TestHome home;
        set_clock(QStringLiteral("2025-03-05T02:00:00"));
        // Written before the window is made, so the scheduler finds the records at its start. The
        // first has a next run that is no date; the second lacks the enabled, day and next-run
        // fields.
        tolvane::test::write_file(home.data_dir() + QStringLiteral("/schedules.json"), R"([
  {"id": "a", "name": "n", "scan_type": "full", "frequency": "monthly", "time": "04:15", "day_of_month": 31,
   "enabled": false, "next_run": "someday"},
  {"id": "b", "name": "n", "scan_type": "custom", "frequency": "hourly", "time": "03:00"}
])");
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        // The unreadable "someday" is shown as a dash, while the day 31 is shown even though the
        // schedule is off.
        QCOMPARE(row_texts(ui(w).scheduler.scheduler_table, 0),
            (QStringList { "\u2717", "Full Scan", "Monthly", "31", "04:15", "-" }));
        // A record without an enabled field counts as switched on, and its missing day and next
        // run become dashes.
        QCOMPARE(row_texts(ui(w).scheduler.scheduler_table, 1),
            (QStringList { "\u2713", "Custom Scan", "Hourly", "-", "03:00", "-" }));
    }

    void edits_take_effect()
    {
        TestHome home;
        set_clock(QStringLiteral("2025-03-05T02:00:00"));  // a Wednesday
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        w.show();
        QTableWidget *table = ui(w).scheduler.scheduler_table;
        page_button(w, "scheduler_add")->click();
        const QString dir = home.data_dir();

        // The enabled and next-run cells are not edited in place.
        QVERIFY(!(table->item(0, 0)->flags() & Qt::ItemIsEditable));
        // Without the editable flag a double click opens no editor here, which leaves it free to
        // switch the enabled cell instead.
        QVERIFY(!(table->item(0, 5)->flags() & Qt::ItemIsEditable));

        // Activating the enabled cell (Enter, or a double click) switches the record off and on.
        w.navigate_to(MainWindow::SchedulerPage);
        // The clicks below aim at cell rectangles, so the window must be on screen and laid out
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        double_click(table, 0, 0);
        QCOMPARE(read_schedules(dir)[0]["enabled"], json(false));
        // A schedule that is off has no next run: null in the file, a dash in the table.
        QCOMPARE(read_schedules(dir)[0]["next_run"], json(nullptr));
        QCOMPARE(row_texts(table, 0).at(0), QStringLiteral("\u2717"));
        QCOMPARE(row_texts(table, 0).at(5), QStringLiteral("-"));
        table->setCurrentCell(0, 0);
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(read_schedules(dir)[0]["enabled"], json(true));

        // The cell is a real check box: ticking it (a click on the box, or Space) switches too.
        QVERIFY(table->item(0, 0)->flags() & Qt::ItemIsUserCheckable);
        // The middle of the cell, where the box sits: here one click is enough, while beside the
        // box it takes a double click.
        const QRect box_cell = table->visualItemRect(table->item(0, 0));
        send_clicks(table, 0, 0, QPoint(box_cell.width() / 2, box_cell.height() / 2), false);
        // Polled, unlike the check after the double click, because a ticked box may be stored only
        // once the event loop runs.
        QTRY_COMPARE(read_schedules(dir)[0]["enabled"], json(false));
        QCOMPARE(table->item(0, 0)->checkState(), Qt::Unchecked);
        send_clicks(table, 0, 0, QPoint(box_cell.width() / 2, box_cell.height() / 2), false);
        QTRY_COMPARE(read_schedules(dir)[0]["enabled"], json(true));
        table->setCurrentCell(0, 0);
        QTest::keyClick(table, Qt::Key_Space);
        QTRY_COMPARE(read_schedules(dir)[0]["enabled"], json(false));
        QCOMPARE(table->item(0, 0)->checkState(), Qt::Unchecked);
        // The current cell is not set again, so this also needs the table to have kept it through
        // the change made by the first Space.
        QTest::keyClick(table, Qt::Key_Space);
        QTRY_COMPARE(read_schedules(dir)[0]["enabled"], json(true));
        QCOMPARE(table->item(0, 0)->checkState(), Qt::Checked);

        // A valid time is stored (as HH:MM) and moves the next run.
        auto *line = open_editor<QLineEdit>(table, 0, 4);
        QVERIFY(line);
        verify_editor_fits(table, 0, 4, line);
        // Typed without a leading zero on purpose: the stored form must be 05:30.
        line->setText(QStringLiteral("5:30"));
        QTest::keyClick(line, Qt::Key_Return);
        QTRY_COMPARE(read_schedules(dir)[0]["time"], json("05:30"));
        // It is 02:00 on the fixed clock, so 05:30 is still to come today and the date stays the
        // same.
        QCOMPARE(read_schedules(dir)[0]["next_run"], json("2025-03-05T05:30:00"));
        QCOMPARE(row_texts(table, 0).mid(4), (QStringList { "05:30", "2025-03-05 05:30" }));

        // Anything else is refused with a message and the cell shows the stored time.
        line = open_editor<QLineEdit>(table, 0, 4);
        QVERIFY(line);
        line->setText(QStringLiteral("25:00"));
        QTest::keyClick(line, Qt::Key_Return);
        // Exactly one box: nothing before this point in the test has shown a message.
        QTRY_COMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown()[0].icon, QMessageBox::Warning);
        QVERIFY(MessageBox::shown()[0].text.contains(QStringLiteral("25:00")));
        QCOMPARE(table->item(0, 4)->text(), QStringLiteral("05:30"));
        QCOMPARE(read_schedules(dir)[0]["time"], json("05:30"));

        // Type and frequency are chosen from their values.
        auto *combo = open_editor<QComboBox>(table, 0, 1);
        QVERIFY(combo);
        verify_editor_fits(table, 0, 1, combo);
        QCOMPARE(combo->count(), 3);
        QCOMPARE(combo->itemText(2), QStringLiteral("Custom Scan"));
        // Index 1 is Full Scan. Setting it changes only the editor; Return then commits the choice
        // to the table and the file.
        combo->setCurrentIndex(1);
        QTest::keyClick(combo, Qt::Key_Return);
        QTRY_COMPARE(read_schedules(dir)[0]["scan_type"], json("full"));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Full Scan"));

        combo = open_editor<QComboBox>(table, 0, 2);
        QVERIFY(combo);
        combo->setCurrentIndex(combo->findText(QStringLiteral("Weekly")));
        QTest::keyClick(combo, Qt::Key_Return);
        QTRY_COMPARE(read_schedules(dir)[0]["frequency"], json("weekly"));
        // Without a day of its own the record keeps today's weekday and runs.
        QCOMPARE(read_schedules(dir)[0]["day_of_week"], json(2));
        // Weekdays count from Monday as 0, so Wednesday is 2. The time 05:30 has not passed yet,
        // so the first weekly run is still today.
        QCOMPARE(read_schedules(dir)[0]["next_run"], json("2025-03-05T05:30:00"));
        QCOMPARE(row_texts(table, 0).mid(1),
            (QStringList { "Full Scan", "Weekly", "Wednesday", "05:30", "2025-03-05 05:30" }));
    }

    // The Day cell: a weekday for weekly, 1 to 31 for monthly, nothing to choose for daily;
    // each choice reaches the file and the next run, and the name follows the frequency.
    void day_column_picks_the_day_data()
    {
        // Each row runs the test once in its language. The name of Sunday is written out, so a
        // missing translation is noticed.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("sunday");
        QTest::newRow("English") << "en"
                                 << "Sunday";
        QTest::newRow("German") << "de"
                                << "Sonntag";
    }
    void day_column_picks_the_day()
    {
        QFETCH(QString, language);
        QFETCH(QString, sunday);
        TestHome home;
        set_clock(QStringLiteral("2025-03-05T02:00:00"));  // a Wednesday
        // Set before the window is built, so its texts are made in this language from the start.
        set_language(language);
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        w.show();
        QTableWidget *table = ui(w).scheduler.scheduler_table;
        page_button(w, "scheduler_add")->click();
        // Goes to the scheduler directly, since a schedule added through the page gets a made-up
        // name. The page does not see this by itself; the signal below makes it refill the table.
        ui(w).parts.scheduler->add_schedule(QStringLiteral("My own name"), ScanType::FULL, ScanFrequency::DAILY,
            QStringLiteral("04:00"), std::nullopt, std::nullopt, std::nullopt);
        emit w.schedules_changed();
        const QString dir = home.data_dir();
        QCOMPARE(table->horizontalHeaderItem(3)->text(), t(QStringLiteral("scheduler_day")));
        QCOMPARE(table->item(0, 3)->text(), QStringLiteral("-"));
        QVERIFY(!(table->item(0, 3)->flags() & Qt::ItemIsEditable));

        // Picks an entry by its visible text and commits it with Return. A failed check in here
        // leaves only the lambda, not the test.
        const auto choose = [&](int row, int column, const QString &text) {
            auto *combo = open_editor<QComboBox>(table, row, column);
            QVERIFY(combo);
            const int index = combo->findText(text);
            QVERIFY2(index >= 0, qPrintable(text));
            combo->setCurrentIndex(index);
            QTest::keyClick(combo, Qt::Key_Return);
        };
        // The editors list translated texts, so the stored words are turned into the current
        // language before they are looked up.
        const QString weekly = display_stored_value(QStringLiteral("weekly"));
        const QString monthly = display_stored_value(QStringLiteral("monthly"));
        const QString daily = display_stored_value(QStringLiteral("daily"));

        choose(0, 2, weekly);
        QTRY_COMPARE(read_schedules(dir)[0]["frequency"], json("weekly"));
        // The name made up by the program follows the frequency and is stored in English, in the
        // German run as well.
        QCOMPARE(read_schedules(dir)[0]["name"], json("Weekly Quick Scan"));
        auto *days = open_editor<QComboBox>(table, 0, 3);
        QVERIFY(days);
        verify_editor_fits(table, 0, 3, days);
        // Seven days with Monday first, which puts Sunday at index 6.
        QCOMPARE(days->count(), 7);
        QCOMPARE(days->itemText(6), sunday);
        QTest::keyClick(days, Qt::Key_Escape);
        // A closed editor may be deleted only later by the event loop. Without this wait the next
        // open_editor() could return the old one.
        QTRY_VERIFY(!table->viewport()->findChild<QComboBox *>());  // closed, nothing chosen
        choose(0, 3, sunday);
        QTRY_COMPARE(read_schedules(dir)[0]["day_of_week"], json(6));
        // From Wednesday, day 2, to Sunday, day 6, is 4 days, so the 5th becomes the 9th.
        QCOMPARE(read_schedules(dir)[0]["next_run"], json("2025-03-09T03:00:00"));
        QCOMPARE(table->item(0, 3)->text(), sunday);
        QCOMPARE(table->item(0, 5)->text(), QStringLiteral("2025-03-09 03:00"));

        choose(0, 2, monthly);
        QTRY_COMPARE(read_schedules(dir)[0]["frequency"], json("monthly"));
        QCOMPARE(read_schedules(dir)[0]["name"], json("Monthly Quick Scan"));
        QCOMPARE(table->item(0, 3)->text(), QStringLiteral("5"));  // today's day of the month
        days = open_editor<QComboBox>(table, 0, 3);
        QVERIFY(days);
        // All 31 days are on offer whatever the month.
        QCOMPARE(days->count(), 31);
        QTest::keyClick(days, Qt::Key_Escape);
        QTRY_VERIFY(!table->viewport()->findChild<QComboBox *>());  // closed, nothing chosen
        choose(0, 3, QStringLiteral("20"));
        QTRY_COMPARE(read_schedules(dir)[0]["day_of_month"], json(20));
        // The 20th is still ahead on the 5th, so the run stays in this month.
        QCOMPARE(read_schedules(dir)[0]["next_run"], json("2025-03-20T03:00:00"));
        QCOMPARE(table->item(0, 5)->text(), QStringLiteral("2025-03-20 03:00"));

        choose(0, 2, daily);
        QTRY_COMPARE(read_schedules(dir)[0]["frequency"], json("daily"));
        QCOMPARE(read_schedules(dir)[0]["name"], json("Daily Quick Scan"));
        QCOMPARE(table->item(0, 3)->text(), QStringLiteral("-"));
        // Back on daily, the chosen day no longer counts: 03:00 today is the next run again.
        QCOMPARE(read_schedules(dir)[0]["next_run"], json("2025-03-05T03:00:00"));

        // A name the user gave stays whatever the schedule becomes.
        choose(1, 2, weekly);
        QTRY_COMPARE(read_schedules(dir)[1]["frequency"], json("weekly"));
        QCOMPARE(read_schedules(dir)[1]["name"], json("My own name"));
        // The language holds for the whole process, and other tests compare with English texts.
        set_language(QStringLiteral("en"));
    }

    void table_follows_a_firing()
    {
        TestHome home;
        set_clock(QStringLiteral("2025-03-05T02:00:00"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        // Never created, so the schedule can fire without a real scan being started.
        const QString gone = home.path() + QStringLiteral("/gone");
        ui(w).parts.scheduler->add_schedule(QStringLiteral("Custom"), ScanType::CUSTOM, ScanFrequency::DAILY,
            QStringLiteral("03:00"), std::nullopt, std::nullopt, QStringList { gone });
        emit w.schedules_changed();
        QCOMPARE(ui(w).scheduler.scheduler_table->item(0, 5)->text(), QStringLiteral("2025-03-05 03:00"));

        // The restarted loop passes at once and fires; the table follows on its own.
        set_clock(QStringLiteral("2025-03-05T03:00:30"));
        ui(w).parts.scheduler->stop();
        ui(w).parts.scheduler->start();
        // The run of the 5th is used up, so the next one is a day later at the set time of 03:00,
        // not at 03:00:30.
        QTRY_COMPARE(ui(w).scheduler.scheduler_table->item(0, 5)->text(), QStringLiteral("2025-03-06 03:00"));
        // The last run holds the moment of firing, 30 seconds after the time it was due.
        QCOMPARE(read_schedules(home.data_dir())[0]["last_run"], json("2025-03-05T03:00:30"));
        QVERIFY(!w.current_scan_type());  // its only folder is gone: nothing to scan
        QVERIFY(!w.is_scan_running());
    }

    void due_schedule_starts_its_scan_data()
    {
        QTest::addColumn<QString>("scan_type");
        QTest::addColumn<bool>("folder_exists");
        QTest::addColumn<QString>("started");  // the scan type started, empty for none
        QTest::addColumn<int>("questions");
        QTest::newRow("custom, folders gone") << "custom" << false << "" << 0;
        // One of the two folders is always missing; a single one left is enough for the scan to
        // start.
        QTest::newRow("custom, a folder left") << "custom" << true << "custom" << 0;
        // A full scan asks first. No answer is set, so the box gives its default and nothing
        // starts.
        QTest::newRow("full, answered No") << "full" << false << "" << 1;
        // "weekly" is a frequency and not a scan type: nothing may start or be asked, although a
        // folder exists.
        QTest::newRow("unknown type") << "weekly" << true << "" << 0;
    }

    void due_schedule_starts_its_scan()
    {
        QFETCH(QString, scan_type);
        QFETCH(bool, folder_exists);
        QFETCH(QString, started);
        QFETCH(int, questions);
        TestHome home;
        // The row with a folder left starts a real scan, which needs a signature database.
        test::make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SchedulerPage });
        w.hide();  // a due scan runs also while the window is in the tray

        // Built by hand and not added to the scheduler, so neither the clock nor the file plays a
        // part here.
        ScheduledScan record;
        record.id = QStringLiteral("0badf00d");
        record.scan_type = scan_type;
        record.frequency = QStringLiteral("daily");
        record.time = QStringLiteral("03:00");
        const QString folder = folder_exists ? home.make_dir(QStringLiteral("docs")) : home.path() + "/gone";
        record.custom_paths = QStringList { home.path() + QStringLiteral("/also-gone"), folder };
        // As the scheduler's loop fires it: handed to the interface thread.
        ui(w).parts.scheduler->on_scan_triggered(record);
        // The hand-over to the interface thread is queued, so nothing has happened until events
        // are processed once.
        QCoreApplication::processEvents();

        // Only questions are counted; other boxes, such as a warning, do not affect the result.
        int asked = 0;
        for (const auto &box : MessageBox::shown())
            asked += box.icon == QMessageBox::Question ? 1 : 0;
        QCOMPARE(asked, questions);
        // No scan type is read as an empty text, which matches the empty `started` in the data
        // rows.
        QCOMPARE(w.current_scan_type() ? to_text(*w.current_scan_type()) : QString(), started);
        // Let a started scan end before the window goes.
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_scan_running(), 60000);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSchedulerPage)
#include "test_scheduler_page.moc"
