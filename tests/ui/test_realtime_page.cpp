#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"

#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QtTest>
#include <thread>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// What the settings file holds, read back from disk.
bool stored_protection(const Config &config)
{
    const json file = read_json_file(config.config_file);
    return file.is_object() && file.value("real_time_protection", false);
}

bool shows_running(const MainWindow &w)
{
    return w.realtime_status_label->text() == t(QStringLiteral("realtime_enabled"))
        && w.realtime_status_label->styleSheet().contains(QStringLiteral("#4CAF50"))
        && w.realtime_toggle_btn->text() == t(QStringLiteral("realtime_disable"))
        && w.realtime_toggle_btn->objectName() == QStringLiteral("dangerButton");
}

bool shows_stopped(const MainWindow &w)
{
    return w.realtime_status_label->text() == t(QStringLiteral("realtime_disabled"))
        && w.realtime_status_label->styleSheet().contains(QStringLiteral("#F44336"))
        && w.realtime_toggle_btn->text() == t(QStringLiteral("realtime_enable"))
        && w.realtime_toggle_btn->objectName() == QStringLiteral("primaryButton");
}

}  // namespace

class TestRealtimePage : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }

    void two_presses_return_to_the_first_look_data()
    {
        QTest::addColumn<bool>("on_at_start");
        QTest::newRow("off at start") << false;
        QTest::newRow("on at start") << true;
    }
    void two_presses_return_to_the_first_look()
    {
        QFETCH(bool, on_at_start);
        TestHome home;
        home.make_dir(QStringLiteral("Downloads"));
        Config config;
        QVERIFY(config.set("real_time_protection", on_at_start));
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QCOMPARE(w.realtime->is_running(), on_at_start);
        QVERIFY(on_at_start ? shows_running(w) : shows_stopped(w));

        w.realtime_toggle_btn->click();
        QCOMPARE(w.realtime->is_running(), !on_at_start);
        QVERIFY(on_at_start ? shows_stopped(w) : shows_running(w));
        QCOMPARE(stored_protection(config), !on_at_start);
        // The dashboard follows the toggle at once.
        QCOMPARE(w.status_description_label->text().isEmpty(), on_at_start);

        w.realtime_toggle_btn->click();
        QCOMPARE(w.realtime->is_running(), on_at_start);
        QVERIFY(on_at_start ? shows_running(w) : shows_stopped(w));
        QCOMPARE(stored_protection(config), on_at_start);
        QVERIFY(MessageBox::shown().isEmpty());
    }

    void failed_start_shows_the_stopped_look_and_says_why()
    {
        TestHome home;
        Config config;
        // Nothing to watch: start must fail.
        QVERIFY(config.set("realtime_scan_downloads", false));
        QVERIFY(config.set("realtime_scan_removable", false));
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        w.realtime_toggle_btn->click();
        QVERIFY(!w.realtime->is_running());
        QVERIFY(shows_stopped(w));
        QCOMPARE(stored_protection(config), false);
        const auto shown = MessageBox::shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().icon, QMessageBox::Warning);
        QCOMPARE(shown.first().text, t(QStringLiteral("realtime_error_no_folder")));
    }

    void threats_from_other_threads_are_shown_on_the_interface_thread()
    {
        TestHome home;
        const QString downloads = home.make_dir(QStringLiteral("Downloads"));
        make_test_database(home.data_dir() + QStringLiteral("/clamav_db"));
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::RealtimePage });
        QList<QString> messages;
        QList<QThread *> threads;
        connect(
            &w, &MainWindow::notification_shown, &w,
            [&](const QString &title, const QString &message) {
                QCOMPARE(title, t(QStringLiteral("notification_threat_title")));
                messages << message;
                threads << QThread::currentThread();
            },
            Qt::DirectConnection);

        // Straight from a foreign thread: nothing may be shown there.
        std::thread caller([&w] { w._on_realtime_threat({ QStringLiteral("Foreign.Thread"), {}, {} }); });
        caller.join();
        QTRY_COMPARE(messages.size(), 1);
        QCOMPARE(messages.first(), QStringLiteral("Threat blocked: Foreign.Thread"));

        // From the component's own thread, for a real threat; the counts follow.
        const QString before = w.realtime_files_label->text();
        w.realtime_toggle_btn->click();
        QVERIFY(w.realtime->is_running());
        write_eicar(downloads + QStringLiteral("/payload.com"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 15000);
        QVERIFY(messages.last().startsWith(QStringLiteral("Threat blocked: Eicar-Test-Signature")));
        for (QThread *thread : threads)
            QCOMPARE(thread, w.thread());
        QTRY_COMPARE_WITH_TIMEOUT(w.realtime_threats_label->text(), QStringLiteral("Threats blocked today: 1"), 12000);
        QCOMPARE(w.realtime_files_label->text(),
            t(QStringLiteral("realtime_files_monitored"), { { QStringLiteral("count"), 1 } }));
        QVERIFY(w.realtime_files_label->text() != before);
    }
};

QTEST_MAIN(TestRealtimePage)
#include "test_realtime_page.moc"
