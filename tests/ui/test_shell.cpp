#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

using namespace tolvane;
using tolvane::test::TestHome;
using tolvane::test::translation;

namespace {
int checked_count(const MainWindow &w)
{
    int n = 0;
    for (const QPushButton *b : w.nav_buttons)
        n += b->isChecked() ? 1 : 0;
    return n;
}
}  // namespace

class TestShell : public QObject {
    Q_OBJECT

private slots:
    void init() { tolvane::test::start_widget_test(); }

    void navigation_keeps_exactly_one_button_checked()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        QCOMPARE(w.nav_buttons.size(), 8);
        QCOMPARE(w.content_stack->count(), 8);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(w.nav_buttons[0]->isChecked());

        w.nav_buttons[3]->click();
        QCOMPARE(w.content_stack->currentIndex(), 3);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(w.nav_buttons[3]->isChecked());

        w.nav_buttons[3]->click();  // the current one: stays checked, page unchanged
        QCOMPARE(w.content_stack->currentIndex(), 3);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(w.nav_buttons[3]->isChecked());

        w._navigate_to(7);
        QCOMPARE(checked_count(w), 1);
        QVERIFY(w.nav_buttons[7]->isChecked());
    }

    void close_hides_to_tray_or_quits_data()
    {
        QTest::addColumn<bool>("minimize_to_tray");
        QTest::addColumn<bool>("show_notifications");
        QTest::addColumn<int>("notifications");
        QTest::newRow("hide, notify") << true << true << 1;
        QTest::newRow("hide, quiet") << true << false << 0;
        QTest::newRow("quit") << false << true << 0;
    }

    void close_hides_to_tray_or_quits()
    {
        QFETCH(bool, minimize_to_tray);
        QFETCH(bool, show_notifications);
        QFETCH(int, notifications);
        TestHome home;
        Config config;
        QVERIFY(config.set("minimize_to_tray", minimize_to_tray));
        QVERIFY(config.set("show_notifications", show_notifications));
        MainWindow w(config);
        w.show();
        QVERIFY(w.scheduler->is_running());
        QSignalSpy notified(&w, &MainWindow::notification_shown);

        w.close();
        QVERIFY(!w.isVisible());
        QCOMPARE(notified.count(), notifications);
        if (notifications) {
            QCOMPARE(notified.at(0).at(0).toString(), QStringLiteral("Tolvane Antivirus"));
            QCOMPARE(notified.at(0).at(1).toString(),
                QStringLiteral("Application minimized to tray. Right-click for options."));
        }
        // Hidden: everything keeps running. Quit: the scheduler has been stopped.
        QCOMPARE(w.scheduler->is_running(), minimize_to_tray);
    }

    void notification_setting_is_read_on_every_call()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        QSignalSpy notified(&w, &MainWindow::notification_shown);
        w._show_notification(QStringLiteral("a"), QStringLiteral("b"));
        QVERIFY(config.set("show_notifications", false));
        w._show_notification(QStringLiteral("c"), QStringLiteral("d"));
        QCOMPARE(notified.count(), 1);
    }

    void saved_language_applies_before_the_first_text()
    {
        TestHome home;
        Config config;
        QVERIFY(config.set("language", "de"));
        const QString german = translation(QStringLiteral("de"), "nav_dashboard");
        QVERIFY(!german.isEmpty());
        QVERIFY(german != translation(QStringLiteral("en"), "nav_dashboard"));
        MainWindow w(config);
        QCOMPARE(get_current_language(), QStringLiteral("de"));
        QCOMPARE(w.nav_buttons[0]->text(), german);
        set_language(QStringLiteral("en"));
    }

    void realtime_protection_starts_when_switched_on()
    {
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        tolvane::test::make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        QVERIFY(config.set("real_time_protection", true));
        MainWindow w(config);
        QVERIFY(w.realtime->is_running());
        w._quit_application();
        QVERIFY(!w.realtime->is_running());
        QVERIFY(!w.scheduler->is_running());
        w._quit_application();  // a second quit is harmless
    }
};

QTEST_MAIN(TestShell)
#include "test_shell.moc"
