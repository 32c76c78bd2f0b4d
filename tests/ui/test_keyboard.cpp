// The window used from the keyboard alone: Enter and Space press the focused button,
// Ctrl+1 to Ctrl+8 open the pages, Tab walks every page in reading order and reaches
// every control, the focused control shows a ring in the accent without moving, and a
// question shows its safe and its destructive answer apart and closes on Escape with
// the safe one.
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>
#include <functional>

using namespace tolvane;
using namespace tolvane::test;

namespace {

const QColor kAccent(QStringLiteral("#00C853"));

// Counts the pixels whose red, green and blue each differ from the wanted colour by at most 23.
// For kAccent (0, 200, 83) that takes red 0 to 23, green 177 to 223 and blue 60 to 106, so
// slightly blended edges count too.
int pixels_near(QWidget *widget, const QColor &wanted)
{
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            if (std::abs(c.red() - wanted.red()) < 24 && std::abs(c.green() - wanted.green()) < 24
                && std::abs(c.blue() - wanted.blue()) < 24)
                ++count;
        }
    }
    return count;
}

// Names a control in failure messages by its class and accessible name; a button without such a
// name is shown by its text.
QString describe(const QWidget *w)
{
    QString text = w->accessibleName();
    if (const auto *b = qobject_cast<const QAbstractButton *>(w); b && text.isEmpty())
        text = b->text();
    return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(w->metaObject()->className()), text);
}

// The controls Tab reaches on the current page, starting from its sidebar entry.
QList<QWidget *> tab_chain(MainWindow &w, int page)
{
    // Holds only controls inside the page, in the order Tab reached them. Sidebar entries passed
    // on the way are left out, so the walk ends when a page control comes up a second time or the
    // focus is lost.
    QList<QWidget *> chain;
    ui(w).shell.nav_buttons[page]->setFocus(Qt::TabFocusReason);
    QWidget *page_widget = ui(w).shell.content_stack->widget(page);
    // The limit ends a walk that never meets a page control again. A page that needs more than 80
    // presses would be cut short, and its last controls reported as unreachable.
    for (int i = 0; i < 80; ++i) {
        // The key goes to whatever has the focus now, so each step starts where the last one
        // ended. This needs an active window, as focusWidget() is null without one.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        if (!now || chain.contains(now))
            break;
        if (page_widget->isAncestorOf(now))
            chain << now;
    }
    return chain;
}

}  // namespace

// One window serves all the tests, so the page, focus and table rows left by one are there for the
// next. A test that depends on a page therefore opens it first instead of relying on the order of
// the tests.
class TestKeyboard : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> _home;
    std::unique_ptr<Config> _config;
    std::unique_ptr<MainWindow> _window;

private slots:
    void initTestCase()
    {
        // The test home comes first, so that the Config made next already works inside it, and the
        // window is built last from that Config.
        _home = std::make_unique<TestHome>();
        _config = std::make_unique<Config>();
        // The exclusion and the history record are stored before the window is built, so that its
        // lists have content from the start.
        QVERIFY(_config->add_exclusion(_home->make_dir(QStringLiteral("Videos"))));
        QVERIFY(_config->add_scan_history(QStringLiteral("quick"), 12, 0, 3, { _home->path() }));
        _window = std::make_unique<MainWindow>(*_config);
        // Rows in both tables: Tab must leave a table that has cells.
        _window->navigate_to(MainWindow::SchedulerPage);
        // The schedule added here is also the row whose cells
        // cell_editors_are_named_after_their_column opens.
        ui(*_window).scheduler.add_schedule_btn->click();
        _window->show();
        _window->activateWindow();
        // Keyboard focus exists only in an active window: without this wait
        // QApplication::focusWidget() could be null in the tests that follow.
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
    }
    void init() { start_widget_test(); }
    void cleanupTestCase()
    {
        // Taken down in the reverse of the order they were built: the window before the Config it
        // was given, and the home directory after both.
        _window.reset();
        _config.reset();
        _home.reset();
    }

    void enter_and_space_press_the_focused_button_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void enter_and_space_press_the_focused_button()
    {
        QFETCH(int, key);
        MainWindow &w = *_window;
        // A sidebar entry opens its page.
        w.navigate_to(MainWindow::DashboardPage);
        ui(w).shell.nav_buttons[MainWindow::HistoryPage]->setFocus();
        // Qt reports the keypad's Enter with KeypadModifier set, so the row sends it the same way.
        // It must still press the button, although Enter with Shift must not.
        const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        QTest::keyClick(ui(w).shell.nav_buttons[MainWindow::HistoryPage], Qt::Key(key), modifiers);
        QTRY_COMPARE(ui(w).shell.content_stack->currentIndex(), int(MainWindow::HistoryPage));

        // A page's button does what a click does: here, asks before clearing the history.
        auto *clear = ui(w).shell.content_stack->currentWidget()->findChild<QPushButton *>();
        // This is simply the first push button found on the history page; the question's text,
        // checked below, confirms that it was the one that clears the history.
        QVERIFY(clear);
        clear->setFocus();
        QTest::keyClick(clear, Qt::Key(key), modifiers);
        // Exactly one question, which also shows that one key press is not taken twice, once by
        // the button and once by a handler for Enter.
        QTRY_COMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().at(0).text, t(QStringLiteral("history_confirm_clear")));
    }

    void enter_with_a_modifier_or_on_a_disabled_button_does_nothing()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::ScanPage);
        QVERIFY(!ui(w).scan.stop_scan_btn->isEnabled());
        // The spy counts clicks of the disabled button, which would otherwise leave no trace on
        // the page.
        QSignalSpy stop_clicked(ui(w).scan.stop_scan_btn, &QPushButton::clicked);
        QTest::keyClick(ui(w).scan.stop_scan_btn, Qt::Key_Return);
        ui(w).shell.nav_buttons[MainWindow::SettingsPage]->setFocus();
        QTest::keyClick(ui(w).shell.nav_buttons[MainWindow::SettingsPage], Qt::Key_Return, Qt::ShiftModifier);
        // Both keys were sent without an immediate check, so a click delivered later through the
        // event loop gets 50 ms to show itself.
        QTest::qWait(50);
        QCOMPARE(stop_clicked.count(), 0);
        QCOMPARE(ui(w).shell.content_stack->currentIndex(), int(MainWindow::ScanPage));
    }

    void control_and_a_digit_open_the_pages()
    {
        MainWindow &w = *_window;
        // Runs from the last page down to the first, so each press after the first has to change
        // the page. The digit keys have consecutive codes: page 0 is Ctrl+1 and page 7 is Ctrl+8.
        for (int page = MainWindow::PageCount - 1; page >= 0; --page) {
            QTest::keyClick(&w, Qt::Key(Qt::Key_1 + page), Qt::ControlModifier);
            QCOMPARE(ui(w).shell.content_stack->currentIndex(), page);
            QVERIFY(ui(w).shell.nav_buttons[page]->isChecked());
            // The shortcut moves the focus to the page's sidebar entry as well, so Tab goes on
            // from the page just opened and not from a control on the page before.
            QCOMPARE(QApplication::focusWidget(), ui(w).shell.nav_buttons[page]);
        }
    }

    void tab_follows_reading_order_data()
    {
        QTest::addColumn<int>("page");
        for (int page = 0; page < MainWindow::PageCount; ++page)
            QTest::newRow(qPrintable(QString::number(page))) << page;
    }

    // Top to bottom, and left to right within a row; no control left out.
    void tab_follows_reading_order()
    {
        QFETCH(int, page);
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::Page(page));
        // Lets the layout of the newly shown page settle before any position is read.
        QCoreApplication::processEvents();
        const QList<QWidget *> chain = tab_chain(w, page);
        // An empty chain would pass the loop below without comparing anything.
        QVERIFY(!chain.isEmpty());
        for (int i = 1; i < chain.size(); ++i) {
            // Controls sit in different parent widgets, so both rectangles are brought into window
            // coordinates before they are compared.
            const QRect a(chain[i - 1]->mapTo(&w, QPoint()), chain[i - 1]->size());
            const QRect b(chain[i]->mapTo(&w, QPoint()), chain[i]->size());
            // Two pixels of overlap are allowed. A control with top 100 and height 30 has its
            // bottom at 129, so the next one counts as below it from top 127 on.
            const bool below = b.top() >= a.bottom() - 2;
            // Two controls share a row when their vertical spans overlap, even if their heights
            // differ; the next one must then begin at or after the right edge of the one before,
            // with the same slack of two pixels.
            const bool same_row = b.top() < a.bottom() && a.top() < b.bottom();
            QVERIFY2(below || (same_row && b.left() >= a.right() - 2),
                qPrintable(QStringLiteral("%1 at (%2,%3) comes after %4 at (%5,%6)")
                               .arg(describe(chain[i]))
                               .arg(b.left())
                               .arg(b.top())
                               .arg(describe(chain[i - 1]))
                               .arg(a.left())
                               .arg(a.top())));
        }
        // The opposite check: the loop above sees only what Tab reached, this one looks for what
        // it missed. Controls that are hidden, disabled or closed to Tab are exempt, and so is one
        // with a focus proxy, because the focus lands on the proxy instead.
        for (QWidget *control : ui(w).shell.content_stack->widget(page)->findChildren<QWidget *>()) {
            if ((control->focusPolicy() & Qt::TabFocus) && control->isVisible() && control->isEnabled()
                && !control->focusProxy())
                QVERIFY2(chain.contains(control),
                    qPrintable(describe(control) + QStringLiteral(" is never reached by Tab")));
        }
    }

    // A schedule's cell editors are named after their column, not after the value they show.
    void cell_editors_are_named_after_their_column()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::SchedulerPage);
        QTableWidget *table = ui(w).scheduler.scheduler_table;
        QVERIFY(table->rowCount() > 0);
        int named = 0;
        // Column 0 is left out, and cells without the editable flag are passed over, since they
        // open no editor.
        for (int column = 1; column < table->columnCount(); ++column) {
            QTableWidgetItem *cell = table->item(0, column);
            if (!(cell->flags() & Qt::ItemIsEditable))
                continue;
            table->setCurrentItem(cell);
            table->editItem(cell);
            QWidget *editor = QApplication::focusWidget();
            // The focus must have moved to a widget inside the table. If no editor opened, the
            // name would be read from the table or from something unrelated.
            QVERIFY(editor && editor != table && table->isAncestorOf(editor));
            QCOMPARE(editor->accessibleName(), table->horizontalHeaderItem(column)->text());
            // Escape leaves the edit without storing a value, so the next column starts with no
            // editor open.
            QTest::keyClick(editor, Qt::Key_Escape);
            ++named;
        }
        // Keeps the test from passing when no cell could be edited and the loop compared nothing.
        QVERIFY(named >= 3);  // type, frequency, time
    }

    void focus_shows_a_ring_in_the_accent_data()
    {
        QTest::addColumn<int>("page");
        // The column holds a function instead of a widget, so the control is looked up when the
        // row runs, after its page has been opened.
        QTest::addColumn<std::function<QWidget *(MainWindow &)>>("control");
        using Get = std::function<QWidget *(MainWindow &)>;
        QTest::newRow("sidebar entry") << int(
            MainWindow::ScanPage) << Get([](MainWindow &w) { return ui(w).shell.nav_buttons[MainWindow::ScanPage]; });
        QTest::newRow("green button") << int(MainWindow::ScanPage)
                                      << Get([](MainWindow &w) { return ui(w).scan.quick_scan_btn; });
        QTest::newRow("button") << int(MainWindow::ScanPage)
                                << Get([](MainWindow &w) { return ui(w).scan.full_scan_btn; });
        // This button is found by its object name; the first one of that name on the page is
        // taken.
        QTest::newRow("round button") << int(MainWindow::DashboardPage) << Get([](MainWindow &w) {
            return ui(w).shell.content_stack->widget(0)->findChild<QPushButton *>(QStringLiteral("iconButton"));
        });
        QTest::newRow("check box") << int(MainWindow::SettingsPage)
                                   << Get([](MainWindow &w) { return ui(w).settings.tray_check; });
        QTest::newRow("drop-down") << int(MainWindow::SettingsPage)
                                   << Get([](MainWindow &w) { return ui(w).settings.language_combo; });
        QTest::newRow("list") << int(MainWindow::SettingsPage)
                              << Get([](MainWindow &w) { return ui(w).settings.exclusions_list; });
        QTest::newRow("spin box") << int(MainWindow::UpdatesPage)
                                  << Get([](MainWindow &w) { return ui(w).updates.update_interval_spin; });
        QTest::newRow("text field") << int(MainWindow::UpdatesPage) << Get([](MainWindow &w) {
            return ui(w)
                .shell.content_stack->widget(MainWindow::UpdatesPage)
                ->findChild<QLineEdit *>(QStringLiteral("privateMirrorEdit"));
        });
        QTest::newRow("table") << int(MainWindow::HistoryPage)
                               << Get([](MainWindow &w) { return ui(w).history.history_table; });
    }

    void focus_shows_a_ring_in_the_accent()
    {
        QFETCH(int, page);
        QFETCH(std::function<QWidget *(MainWindow &)>, control);
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::Page(page));
        QWidget *target = control(w);
        QVERIFY(target);
        // Puts the focus elsewhere first, so the count before is taken without a ring. The next
        // page's entry is used because the sidebar row tests the entry of its own page; the
        // remainder wraps the last page round to entry 0.
        ui(w).shell.nav_buttons[(page + 1) % MainWindow::PageCount]->setFocus();
        QCoreApplication::processEvents();
        // A control may show the accent without the focus, as a green button can, so only the
        // increase is judged.
        const int before = pixels_near(target, kAccent);
        const QSize size_before = target->sizeHint();
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
        QCoreApplication::processEvents();
        const int after = pixels_near(target, kAccent);
        // A ring: at least the control's outline, two pixels wide, on one side.
        const int ring = 2 * std::min(target->width(), target->height());
        // For a control of 120 by 36 pixels the focus must add at least 2 * 36 = 72 accent pixels;
        // a mere dot or a recoloured letter would fall short.
        QVERIFY2(after - before >= ring,
            qPrintable(QStringLiteral("%1 accent pixels before, %2 with the focus").arg(before).arg(after)));
        // An unchanged size hint means that the ring takes no extra room, so the layout around the
        // control stays put when the focus arrives.
        QCOMPARE(target->sizeHint(), size_before);
    }

    void questions_show_their_answers_data()
    {
        QTest::addColumn<bool>("destructive");
        QTest::newRow("asks before deleting") << true;
        QTest::newRow("asks before acting") << false;
    }

    // The safe answer is marked and taken by Enter and Escape; a destructive one is red;
    // the box stands apart from the page and shows its whole title.
    void questions_show_their_answers()
    {
        QFETCH(bool, destructive);
        const QString title = QStringLiteral("Permanently delete the selected quarantined item");
        // The box lives on the stack although the shared window is its parent: it is destroyed at
        // the end of the test and leaves the parent's children then, so the window does not delete
        // it again.
        QMessageBox box(
            QMessageBox::Question, title, QStringLiteral("Sure?"), QMessageBox::Yes | QMessageBox::No, _window.get());
        // The second argument is the safe answer, the third the destructive one, with NoButton
        // when there is none. It is set before show(), so the box appears with its final looks.
        MessageBox::configure(box, QMessageBox::No, destructive ? QMessageBox::Yes : QMessageBox::NoButton);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        auto *yes = qobject_cast<QPushButton *>(box.button(QMessageBox::Yes));
        auto *no = qobject_cast<QPushButton *>(box.button(QMessageBox::No));
        QVERIFY(no->isDefault());
        QCOMPARE(box.escapeButton(), no);

        // Sampled halfway across and four pixels from the top, to meet the button's fill and not
        // its label.
        const QColor yes_fill = yes->grab().toImage().pixelColor(yes->width() / 2, 4);
        const QColor no_fill = no->grab().toImage().pixelColor(no->width() / 2, 4);
        QVERIFY2(yes_fill != no_fill, qPrintable(yes_fill.name()));
        QCOMPARE(no_fill.name(), QStringLiteral("#2e7d32"));
        if (destructive)
            QCOMPARE(yes_fill.name(), QStringLiteral("#c62828"));
        else
            QCOMPARE(yes_fill.name(), QStringLiteral("#383838"));

        const QImage picture = box.grab().toImage();
        // The leftmost column at half height belongs to the box's own frame, which sets it apart
        // from the page behind.
        QCOMPARE(picture.pixelColor(0, picture.height() / 2).name(), QStringLiteral("#4caf50"));
        QFont bold = box.font();
        bold.setBold(true);
        // The title is measured in bold and needs 100 pixels to spare, so a box sized only for its
        // short text "Sure?" would fail here.
        QVERIFY2(box.width() >= QFontMetrics(bold).horizontalAdvance(title) + 100,
            qPrintable(QStringLiteral("%1 px for the title's %2")
                           .arg(box.width())
                           .arg(QFontMetrics(bold).horizontalAdvance(title))));

        QTest::keyClick(&box, Qt::Key_Escape);
        QTRY_VERIFY(!box.isVisible());
        // Closing with Escape must count as the safe answer, not as no answer at all.
        QCOMPARE(box.clickedButton(), no);
    }

    // A reader lists the lists by name: every one on every page has one, shown or not,
    // the drop-downs' lists of choices included.
    void every_list_is_named()
    {
        MainWindow &w = *_window;
        for (int page = 0; page < ui(w).shell.content_stack->count(); ++page)
            w.navigate_to(MainWindow::Page(page));
        QStringList unnamed;
        // The search goes through all levels below the window, so it also finds the views inside
        // the drop-downs, which belong to their combo boxes.
        const QList<QAbstractItemView *> views = w.findChildren<QAbstractItemView *>();
        // A floor for the search: if it found few views or none, the empty list of unnamed ones
        // would prove nothing.
        QVERIFY(views.size() >= 6);
        for (QAbstractItemView *view : views) {
            // A table's headers are its header cells to a reader, not lists of their own.
            if (qobject_cast<QHeaderView *>(view))
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
            // A name of blanks alone counts as missing. Failures are collected, so that one run
            // reports all the unnamed lists together.
            if (!iface || iface->text(QAccessible::Name).trimmed().isEmpty())
                unnamed << QStringLiteral("%1 in %2")
                               .arg(QString::fromLatin1(view->metaObject()->className()),
                                   view->parentWidget()->objectName());
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    }

    void box_names_have_no_line_breaks_data()
    {
        QTest::addColumn<QString>("title");
        QTest::newRow("titled") << QStringLiteral("Scan completed with errors");
        QTest::newRow("no title") << QString();
    }

    // A screen reader names the box and everything in it without a line break.
    void box_names_have_no_line_breaks()
    {
        QFETCH(QString, title);
        const QString text = QStringLiteral("Not every location could be scanned.\n\nThese locations:\n/gone: missing");
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, _window.get());
        MessageBox::configure(box, QMessageBox::NoButton, QMessageBox::NoButton);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&box);
        QVERIFY(iface);
        // A box with a title is named by it; one without falls back to its text, where each run of
        // line breaks becomes a single space: "scanned.\n\nThese" is read as "scanned. These".
        QCOMPARE(iface->text(QAccessible::Name),
            title.isEmpty() ? QStringLiteral("Not every location could be scanned. These locations: /gone: missing")
                            : title);
        QStringList names;
        // A queue of accessible objects, starting with the box: each one taken from the front adds
        // its name to the list and its children to the end, until the whole tree has been read.
        QList<QAccessibleInterface *> pending { iface };
        while (!pending.isEmpty()) {
            QAccessibleInterface *next = pending.takeFirst();
            names << next->text(QAccessible::Name);
            for (int i = 0; i < next->childCount(); ++i)
                pending << next->child(i);
        }
        // Needed for the titled row above all: there the box itself is named by its title, so the
        // text has to be found on one of its children.
        QVERIFY(names.contains(QStringLiteral("Not every location could be scanned. These locations: /gone: missing")));
        for (const QString &name : names)
            QVERIFY2(!name.contains(QLatin1Char('\n')), qPrintable(name));
        box.close();
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
