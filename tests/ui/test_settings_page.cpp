/*
 * Drives the settings and updates controls of a real MainWindow and checks what reaches the config
 * file, the autostart entry and the recorded message boxes. A test makes a TestHome, then a
 * Config, then the window, and builds pages with open_pages before it touches their controls
 * through ui(w). Dialogs need no user: answers and folders are queued before the click, and
 * MessageBox::shown() is read after it. Many checks read the saved file back and not just the
 * Config object, so a change kept only in memory fails.
 */
#include "i18n/i18n.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/autostart.h"
#include "utils/config.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

using namespace tolvane;
using tolvane::test::open_pages;
using tolvane::test::read_all;
using tolvane::test::TestHome;
using tolvane::test::translation;
using tolvane::test::ui;

namespace {

// Parses the file on disk instead of asking config, so a path counts only once it has been saved.
// An object without the key gives an empty list, through the default array.
QStringList stored_exclusions(const Config &config)
{
    QStringList out;
    const json file = read_json_file(config.config_file);
    for (const auto &v : file.value("excluded_paths", json::array()))
        out << QString::fromStdString(v.get<std::string>());
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests on one instance of this class. A slot ending in _data
// only supplies the rows for the test of the same name. There are no members, so tests can
// influence each other only through process-wide state such as the current language.
class TestSettingsPage : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds this slot by its name and calls it before every test function, and again
    // before every data row.
    void init() { tolvane::test::start_widget_test(); }

    // Filling a control from the store changes it and can emit the same signal as a user's click.
    // A config file that still does not exist after the page is built shows that no such signal
    // led to a save.
    void building_saves_nothing()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SettingsPage });
        QVERIFY(!QFileInfo::exists(config.config_file));
        QVERIFY(MessageBox::shown().isEmpty());

        // Store defaults on the controls, languages in table order with their codes.
        QVERIFY(!ui(w).settings.startup_check->isChecked());
        QVERIFY(ui(w).settings.tray_check->isChecked() && ui(w).settings.notifications_check->isChecked());
        QVERIFY(ui(w).settings.quarantine_check->isChecked() && ui(w).settings.archives_check->isChecked());
        QCOMPARE(ui(w).settings.language_combo->count(), 9);
        // The selection follows the language code kept as item data, not the position: row 0 is
        // Spanish, while the current entry is the one with code "en".
        QCOMPARE(ui(w).settings.language_combo->itemText(0), QStringLiteral("Español"));
        QCOMPARE(ui(w).settings.language_combo->itemData(0).toString(), QStringLiteral("es"));
        QCOMPARE(ui(w).settings.language_combo->currentData().toString(), QStringLiteral("en"));
        // Showing the startup box must not create an autostart entry either.
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/.config/autostart/tolvane-antivirus.desktop")));
    }

    // One row for each of eight controls. The string is the row's name and also tells the test
    // which control to change.
    void one_change_writes_all_seven_data()
    {
        QTest::addColumn<QString>("control");
        for (const char *name : { "auto_update_check", "update_interval_spin", "quarantine_check", "archives_check",
                 "startup_check", "tray_check", "notifications_check", "max_file_size_spin" })
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    // Changes a single control, then compares every stored key with the control it belongs to.
    // With the row "tray_check" only that box is clicked, yet update_interval_hours must also move
    // from the seeded 500 to the value its spin box shows. This holds the window to writing the
    // settings as a group.
    void one_change_writes_all_seven()
    {
        QFETCH(QString, control);
        TestHome home;
        Config config;
        // Values that differ from the controls' so that every one of them must be written.
        QVERIFY(config.set("update_interval_hours", 500));
        // A string where the check box gives a boolean: "yes" equals neither json(true) nor
        // json(false), so the comparison at the end passes only if this key was rewritten. "big"
        // does the same for the number below.
        QVERIFY(config.set("scan_archives", "yes"));
        QVERIFY(config.set("max_file_size_mb", "big"));
        MainWindowOptions options;
        // The startup_check row really switches autostart on, so the program to start is given a
        // fixed path.
        options.autostart_executable = QStringLiteral("/opt/tolvane/bin/tolvane-antivirus");
        MainWindow w(config, options);
        // Both pages are needed: the automatic update box and the interval are on the updates
        // page, the other controls on the settings page.
        open_pages(w, { MainWindow::UpdatesPage, MainWindow::SettingsPage });
        // A stored value the engine cannot take shows the limit it really gets.
        QCOMPARE(ui(w).settings.max_file_size_spin->value(), 100);

        // The map copies the pointers, so it has to be made after the pages that create these
        // boxes. The two spin boxes are left out because they are changed by value and not by a
        // click.
        const QHash<QString, QCheckBox *> checks
            = { { QStringLiteral("auto_update_check"), ui(w).updates.auto_update_check },
                  { QStringLiteral("quarantine_check"), ui(w).settings.quarantine_check },
                  { QStringLiteral("archives_check"), ui(w).settings.archives_check },
                  { QStringLiteral("startup_check"), ui(w).settings.startup_check },
                  { QStringLiteral("tray_check"), ui(w).settings.tray_check },
                  { QStringLiteral("notifications_check"), ui(w).settings.notifications_check } };
        // setValue() emits valueChanged only if the value differs from the one shown. The new
        // numbers must therefore not match the current ones: 250 is a change because the size box
        // was just seen to show 100.
        if (control == QLatin1String("update_interval_spin")) {
            ui(w).updates.update_interval_spin->setValue(12);
        } else if (control == QLatin1String("max_file_size_spin")) {
            ui(w).settings.max_file_size_spin->setValue(250);
        } else {
            // operator[] on a const QHash returns a null pointer for an unknown key, so a misspelt
            // row name has to stop here, before the click.
            QVERIFY(checks.contains(control));
            checks[control]->click();
        }

        const json file = read_json_file(config.config_file);
        // The expected values come from the controls, not from constants, so the same eight
        // comparisons serve every row whichever control was changed.
        QCOMPARE(file["auto_update_definitions"], json(ui(w).updates.auto_update_check->isChecked()));
        QCOMPARE(file["update_interval_hours"], json(ui(w).updates.update_interval_spin->value()));
        QCOMPARE(file["quarantine_threats"], json(ui(w).settings.quarantine_check->isChecked()));
        QCOMPARE(file["scan_archives"], json(ui(w).settings.archives_check->isChecked()));
        QCOMPARE(file["start_with_system"], json(ui(w).settings.startup_check->isChecked()));
        QCOMPARE(file["minimize_to_tray"], json(ui(w).settings.tray_check->isChecked()));
        QCOMPARE(file["show_notifications"], json(ui(w).settings.notifications_check->isChecked()));
        QCOMPARE(file["max_file_size_mb"], json(ui(w).settings.max_file_size_spin->value()));
        QVERIFY(MessageBox::shown().isEmpty());
    }

    // The stored flag and the desktop entry have to move together in both directions. Switching
    // off must delete the entry, not merely change its content.
    void autostart_written_and_removed()
    {
        TestHome home;
        Config config;
        MainWindowOptions options;
        options.autostart_executable = QStringLiteral("/opt/tolvane/bin/tolvane-antivirus");
        MainWindow w(config, options);
        open_pages(w, { MainWindow::SettingsPage });
        const QString entry = home.path() + QStringLiteral("/.config/autostart/tolvane-antivirus.desktop");

        ui(w).settings.startup_check->click();
        QCOMPARE(config.get("start_with_system"), json(true));
        // The newlines on both sides make this match a whole line. A line such as TryExec= would
        // not do, since Exec has to follow the line break directly, and the path has to be in
        // quotes.
        QVERIFY(read_all(entry).contains("\nExec=\"/opt/tolvane/bin/tolvane-antivirus\"\n"));
        ui(w).settings.startup_check->click();
        QCOMPARE(config.get("start_with_system"), json(false));
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(MessageBox::shown().isEmpty());
    }

    // The box reports the entry found on disk and not the stored flag. Three windows are built in
    // turn, since the box takes its state when its page is built.
    void autostart_box_shows_what_is_in_place()
    {
        TestHome home;
        Config config;
        const QString entry = home.path() + QStringLiteral("/.config/autostart/tolvane-antivirus.desktop");
        // The store says on, but nothing is in place: the box is off.
        QVERIFY(config.set("start_with_system", true));
        {
            // The inner scope destroys this window before the store and the entry are changed for
            // the next case.
            MainWindow w(config);
            open_pages(w, { MainWindow::SettingsPage });
            QVERIFY(!ui(w).settings.startup_check->isChecked());
        }
        // An entry for this program is in place although the store says off: the box is on.
        QVERIFY(config.set("start_with_system", false));
        // These windows get no autostart_executable, so the entry has to name the running test
        // program itself to be recognised as this program's own.
        QVERIFY(set_autostart(true, config.platform(), QCoreApplication::applicationFilePath()));
        {
            MainWindow w(config);
            open_pages(w, { MainWindow::SettingsPage });
            QVERIFY(ui(w).settings.startup_check->isChecked());
        }
        // An entry that starts another program is not ours.
        QVERIFY(set_autostart(true, config.platform(), QStringLiteral("/usr/bin/something-else")));
        MainWindow w(config);
        open_pages(w, { MainWindow::SettingsPage });
        QVERIFY(!ui(w).settings.startup_check->isChecked());
        QVERIFY(MessageBox::shown().isEmpty());
        // Building the page only looks at the foreign entry and must leave it in place.
        QVERIFY(QFileInfo::exists(entry));
    }

    void failing_autostart_is_reported_once()
    {
        TestHome home;
        Config config;
        MainWindowOptions options;
        options.autostart_executable = QStringLiteral("/opt/tolvane/bin/tolvane-antivirus");
        MainWindow w(config, options);
        // The updates page is opened too, because its interval box is changed further down.
        open_pages(w, { MainWindow::UpdatesPage, MainWindow::SettingsPage });
        // A file where the autostart folder belongs: the entry cannot be written.
        test::write_file(home.path() + QStringLiteral("/.config/autostart"), "not a folder");

        ui(w).settings.startup_check->click();
        // The box is put back by code after the failure, which is a second change of the same
        // control. A count of 1 shows that this change does not try again and report again.
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown()[0].icon, QMessageBox::Critical);
        // section() with '{' and 0, 0 cuts the translated text before its first placeholder:
        // "Failed: {x}" would give "Failed: ". The check thus does not depend on the detail that
        // is filled in. A text without '{' is compared whole.
        QVERIFY(MessageBox::shown()[0].text.startsWith(
            t(QStringLiteral("settings_startup_failed")).section(QLatin1Char('{'), 0, 0)));
        // The box goes back to what is in place, and the store follows it.
        QVERIFY(!ui(w).settings.startup_check->isChecked());
        QCOMPARE(config.get("start_with_system"), json(false));

        // Other settings change without raising it again.
        ui(w).settings.tray_check->click();
        // Each of these changes saves the whole group, including start_with_system. The autostart
        // entry still cannot be written at this point, so a save that tried it every time would
        // raise the count.
        ui(w).settings.notifications_check->click();
        ui(w).updates.update_interval_spin->setValue(7);
        QCOMPARE(MessageBox::shown().size(), 1);
        // A new failure is a new report.
        ui(w).settings.startup_check->click();
        // shown() has not been cleared, so 2 is the earlier report plus this one.
        QCOMPARE(MessageBox::shown().size(), 2);
        QVERIFY(!ui(w).settings.startup_check->isChecked());
    }

    void failed_save_is_shown()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SettingsPage });
        // Done after the Config and the window exist, so it is the save, started by the click
        // below, that meets the folder.
        QVERIFY(QDir().mkpath(config.config_file));  // a folder where the file belongs
        ui(w).settings.tray_check->click();
        const auto shown = MessageBox::shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        // The message has to name the path, so that the user can tell which file could not be
        // written.
        QVERIFY(shown[0].text.contains(config.config_file));
    }

    // Goes through one window's life: German is chosen and the restart put off, English is chosen
    // back, then German again with the restart accepted. A second window on the same Config then
    // plays the next start. The store changes at once, while the texts follow only with the new
    // window.
    void language_change()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SettingsPage });
        const QString title_before = w.findChild<QLabel *>(QStringLiteral("pageTitle"))->text();

        // The entry is looked up by its code, so the order of the languages does not matter here.
        ui(w).settings.language_combo->setCurrentIndex(ui(w).settings.language_combo->findData(QStringLiteral("de")));
        QCOMPARE(config.get("language"), json("de"));
        QCOMPARE(read_json_file(config.config_file)["language"], json("de"));
        // One language at a time: the running window stays in its language as a whole.
        QCOMPARE(get_current_language(), QStringLiteral("en"));
        // The restart is offered beside the message; the question was answered "Later".
        const auto shown = MessageBox::shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, QMessageBox::Question);
        QCOMPARE(shown[0].title, translation(QStringLiteral("en"), "settings_language"));
        QCOMPARE(shown[0].text, QStringLiteral("Please restart the application to apply the new language."));
        // The default button is the one that does not restart, so confirming the question without
        // reading it keeps the window.
        QCOMPARE(shown[0].default_button, QMessageBox::No);
        const MessageBox::ButtonTexts answers { { QMessageBox::Yes, QStringLiteral("Restart now") },
            { QMessageBox::No, QStringLiteral("Later") } };
        QCOMPARE(shown[0].button_texts, answers);
        // No answer was queued for this question, and the window must not take that as consent to
        // a restart.
        QVERIFY(!w.restart_requested());
        QCOMPARE(w.findChild<QLabel *>(QStringLiteral("pageTitle"))->text(), title_before);
        QCOMPARE(ui(w).settings.startup_check->text(), translation(QStringLiteral("en"), "settings_startup"));
        // A page built after the change, a notification and the status bar: the old language too.
        open_pages(w, { MainWindow::HistoryPage });
        QCOMPARE(ui(w).history.history_table->horizontalHeaderItem(4)->text(),
            translation(QStringLiteral("en"), "history_duration"));
        QCOMPARE(t(QStringLiteral("notification_scan_complete_title")),
            translation(QStringLiteral("en"), "notification_scan_complete_title"));
        // No signature database is set up in this test, so either state is accepted. Only the
        // language of the text counts.
        QVERIFY(w.statusBar()->currentMessage().contains(translation(QStringLiteral("en"), "status_protected"))
            || w.statusBar()->currentMessage().contains(translation(QStringLiteral("en"), "status_at_risk")));

        // Choosing the running language again needs no restart.
        MessageBox::clearShown();
        // shown() keeps adding up, hence the clearing just before; an empty list now speaks for
        // this choice alone.
        ui(w).settings.language_combo->setCurrentIndex(ui(w).settings.language_combo->findData(QStringLiteral("en")));
        QVERIFY(MessageBox::shown().isEmpty());
        // "Restart now" ends this window and asks for the next start.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        // The box went back to English above, so choosing German is a change again.
        // setCurrentIndex() with the index already selected emits no currentIndexChanged, and no
        // question would follow.
        ui(w).settings.language_combo->setCurrentIndex(ui(w).settings.language_combo->findData(QStringLiteral("de")));
        QVERIFY(w.restart_requested());

        // The next start is in the new language, throughout.
        MainWindow restarted(config);
        // Constructing the second window is what applies the stored language, and it applies to
        // the whole process even though the first window still exists.
        QCOMPARE(get_current_language(), QStringLiteral("de"));
        open_pages(restarted, { MainWindow::SettingsPage, MainWindow::HistoryPage });
        QCOMPARE(ui(restarted).settings.startup_check->text(), translation(QStringLiteral("de"), "settings_startup"));
        QCOMPARE(ui(restarted).history.history_table->horizontalHeaderItem(4)->text(),
            translation(QStringLiteral("de"), "history_duration"));
        QCOMPARE(ui(restarted).settings.language_combo->currentData().toString(), QStringLiteral("de"));
        // The language is process-wide and later tests compare with English texts. This has to
        // come before QSKIP, which leaves the function at once.
        set_language(QStringLiteral("en"));

        // Qt's own buttons wait for the next start as well.
        if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_de.qm")))
            QSKIP("Qt's translations are not installed (Debian: qt6-translations-l10n)");
        // Standard buttons take their text from the translators installed when the box is created.
        // Without qtbase_de.qm they would read English in any case and the comparison would prove
        // nothing, which is why the test is skipped then.
        QDialogButtonBox buttons(QDialogButtonBox::Yes | QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
    }

    // Guards the layout: at the window's smallest size the list must not be squeezed below three
    // rows. With rows of 20 px the visible area has to be at least 60 px high.
    void exclusions_list_shows_several_rows()
    {
        TestHome home;
        Config config;
        // Six entries, added before the window is built, give more rows than the three that must
        // fit.
        for (int i = 0; i < 6; ++i)
            QVERIFY(config.add_exclusion(home.make_dir(QStringLiteral("folder%1").arg(i))));
        MainWindow w(config);
        w.resize(w.minimumSize());
        w.show();
        // Sizes are settled only once the window is really on screen, so the test waits for that
        // before it measures.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.navigate_to(MainWindow::SettingsPage);
        // The settings page is first built by the navigation above. Its layout is worked out
        // through posted events, so these are delivered before any height is read.
        QCoreApplication::processEvents();
        const int row = ui(w).settings.exclusions_list->sizeHintForRow(0);
        // sizeHintForRow() returns -1 when the row does not exist. Three times that is -3, and
        // every height would pass the check below.
        QVERIFY(row > 0);
        QVERIFY2(ui(w).settings.exclusions_list->viewport()->height() >= 3 * row,
            qPrintable(QStringLiteral("%1 px for rows of %2 px")
                           .arg(ui(w).settings.exclusions_list->viewport()->height())
                           .arg(row)));
    }

    // Follows the list through adding, a duplicate, a cancelled dialog and removal, and compares
    // the widget with the saved file on the way.
    void exclusions()
    {
        TestHome home;
        Config config;
        MainWindow w(config);
        open_pages(w, { MainWindow::SettingsPage });
        const QString a = home.make_dir(QStringLiteral("a"));
        const QString b = home.make_dir(QStringLiteral("b"));

        // The folder is queued first because the click runs the handler, and with it the folder
        // dialog, before it returns. One queued folder serves one click.
        MessageBox::setNextDirectory(a);
        ui(w).settings.add_exclusion_btn->click();
        MessageBox::setNextDirectory(b);
        ui(w).settings.add_exclusion_btn->click();
        QCOMPARE(stored_exclusions(config), QStringList({ a, b }));
        QCOMPARE(ui(w).settings.exclusions_list->count(), 2);

        // The same folder again, and a cancelled dialog: neither list nor file change.
        const QByteArray before = read_all(config.config_file);
        MessageBox::setNextDirectory(a);
        ui(w).settings.add_exclusion_btn->click();
        ui(w).settings.add_exclusion_btn->click();  // nothing queued: the dialog was cancelled
        QCOMPARE(ui(w).settings.exclusions_list->count(), 2);
        // Comparing the bytes also catches a rewrite that keeps the same entries but changes
        // anything else in the file.
        QCOMPARE(read_all(config.config_file), before);

        // Remove without a selection does nothing; with one, exactly that path goes.
        ui(w).settings.exclusions_list->clearSelection();
        // The selection was cleared explicitly, as adding an entry might leave a row selected.
        ui(w).settings.remove_exclusion_btn->click();
        QCOMPARE(ui(w).settings.exclusions_list->count(), 2);
        ui(w).settings.exclusions_list->item(0)->setSelected(true);
        ui(w).settings.remove_exclusion_btn->click();
        QCOMPARE(stored_exclusions(config), QStringList({ b }));
        QCOMPARE(ui(w).settings.exclusions_list->count(), 1);
        // The row's text is the plain path. Row 0 was a, so b has to move up into its place.
        QCOMPARE(ui(w).settings.exclusions_list->item(0)->text(), b);
        // Not even the duplicate or the missing selection raises a message.
        QVERIFY(MessageBox::shown().isEmpty());
    }
};

// Supplies main() with an application object and runs the class. The moc file is included below
// because a Q_OBJECT class declared in a .cpp file needs its generated code in the same file.
QTEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
