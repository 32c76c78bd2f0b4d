/*
 * Builds the settings page and handles what the user does on it. The page is filled from the
 * configuration first and connected afterwards; from then on a changed check box or size goes
 * straight to _save_settings, with no apply step. The option source registered in between hands
 * out the widgets' values when it is called. The startup box, the language and the exclusions have
 * handlers of their own, because they touch more than a plain option: the autostart entry, the
 * running language, the list of paths. The handlers reach the widgets through _settings_ui, so the
 * page must have been built before they run.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "scanner/engine_limits.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/message_box.h"
#include "ui/page_parts.h"
#include "utils/autostart.h"
#include "utils/config.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tolvane {

// The groups are laid out from top to bottom, and the controls are kept in _settings_ui as they
// are created, because the lambdas and the exclusion handlers read them later. Widgets get their
// group as parent, so Qt deletes them together with it.
QWidget *MainWindow::_create_settings_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("settings_title")), true);

    auto *language_group = new QGroupBox(t(QStringLiteral("settings_language")), content);
    auto *language_layout = new QHBoxLayout(language_group);
    auto *language_label = new QLabel(t(QStringLiteral("settings_language_select")), language_group);
    language_layout->addWidget(language_label);
    _settings_ui.language_combo = new QComboBox(language_group);
    label_control(language_label, _settings_ui.language_combo);
    language_layout->addWidget(_settings_ui.language_combo);
    language_layout->addStretch();
    content_layout->addWidget(language_group);

    auto *general_group = new QGroupBox(t(QStringLiteral("settings_general")), content);
    auto *general_layout = new QVBoxLayout(general_group);
    _settings_ui.startup_check = new QCheckBox(t(QStringLiteral("settings_startup")), general_group);
    _settings_ui.tray_check = new QCheckBox(t(QStringLiteral("settings_tray")), general_group);
    _settings_ui.notifications_check = new QCheckBox(t(QStringLiteral("settings_notifications_enable")), general_group);
    general_layout->addWidget(_settings_ui.startup_check);
    general_layout->addWidget(_settings_ui.tray_check);
    general_layout->addWidget(_settings_ui.notifications_check);
    content_layout->addWidget(general_group);

    auto *scan_group = new QGroupBox(t(QStringLiteral("settings_scan")), content);
    auto *scan_layout = new QVBoxLayout(scan_group);
    _settings_ui.quarantine_check = new QCheckBox(t(QStringLiteral("settings_auto_quarantine")), scan_group);
    _settings_ui.archives_check = new QCheckBox(t(QStringLiteral("settings_scan_archives")), scan_group);
    scan_layout->addWidget(_settings_ui.quarantine_check);
    scan_layout->addWidget(_settings_ui.archives_check);
    auto *size_row = new QHBoxLayout();
    auto *size_label = new QLabel(t(QStringLiteral("settings_max_file_size")), scan_group);
    _settings_ui.max_file_size_spin = new QSpinBox(scan_group);
    // The range has to come before the value set further down: a new QSpinBox stops at 99, so a
    // larger stored size would be cut to 99 and stay there after the range had grown.
    _settings_ui.max_file_size_spin->setRange(1, EngineLimits::MAX_FILE_SIZE_MB);
    _settings_ui.max_file_size_spin->setSuffix(t(QStringLiteral("settings_max_file_size_suffix")));
    // Saved when the value is taken, not at every digit typed.
    _settings_ui.max_file_size_spin->setKeyboardTracking(false);
    label_control(size_label, _settings_ui.max_file_size_spin);
    size_row->addWidget(size_label);
    size_row->addWidget(_settings_ui.max_file_size_spin);
    size_row->addStretch();
    scan_layout->addLayout(size_row);
    content_layout->addWidget(scan_group);

    auto *exclusions_group = new QGroupBox(t(QStringLiteral("settings_exclusions")), content);
    auto *exclusions_layout = new QVBoxLayout(exclusions_group);
    _settings_ui.exclusions_list = new QListWidget(exclusions_group);
    set_accessible_name(_settings_ui.exclusions_list, exclusions_group->title());
    _settings_ui.exclusions_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Room for a few rows: the scroll area would otherwise squeeze the list to one and a half.
    _settings_ui.exclusions_list->ensurePolished();
    // A temporary row gives sizeHintForRow something to measure; for a list without rows it
    // returns -1. The polish above comes first so that the style already applies to the
    // measurement. With a row of 20 pixels and a frame of 1, the minimum becomes 4 * 20 + 2 * 1 +
    // 10 = 92.
    _settings_ui.exclusions_list->addItem(QStringLiteral("/"));
    _settings_ui.exclusions_list->setMinimumHeight(
        4 * _settings_ui.exclusions_list->sizeHintForRow(0) + 2 * _settings_ui.exclusions_list->frameWidth() + 10);
    _settings_ui.exclusions_list->clear();
    exclusions_layout->addWidget(_settings_ui.exclusions_list);
    auto *buttons_row = new QHBoxLayout();
    auto *add_btn = _settings_ui.add_exclusion_btn
        = new QPushButton(t(QStringLiteral("settings_exclusions_add")), exclusions_group);
    auto *remove_btn = _settings_ui.remove_exclusion_btn
        = new QPushButton(t(QStringLiteral("settings_exclusions_remove")), exclusions_group);
    remove_btn->setObjectName(QStringLiteral("dangerButton"));
    buttons_row->addWidget(add_btn);
    buttons_row->addWidget(remove_btn);
    buttons_row->addStretch();
    exclusions_layout->addLayout(buttons_row);
    content_layout->addWidget(exclusions_group);
    content_layout->addStretch();

    // Fill and set every control before any signal is connected: building saves nothing.
    const QString current = get_current_language();
    // The code travels as item data, which _change_language reads back; the user sees the name.
    for (const auto &[code, name] : get_available_languages())
        _settings_ui.language_combo->addItem(name, code);
    // When no entry matches the current language, the combo stays on its first item, which Qt
    // selected when it was added to the empty box.
    for (const auto &[code, name] : get_available_languages())
        if (code == current)
            _settings_ui.language_combo->setCurrentText(name);
    // What the session really does, whatever the store says.
    _settings_ui.startup_check->setChecked(autostart_in_place(config.platform(), autostart_executable));
    _settings_ui.tray_check->setChecked(config.get(settings::minimize_to_tray));
    _settings_ui.notifications_check->setChecked(config.get(settings::show_notifications));
    _settings_ui.quarantine_check->setChecked(config.get(settings::quarantine_threats));
    _settings_ui.archives_check->setChecked(config.get(settings::scan_archives));
    // Read through EngineLimits and not straight from the store, so the box starts from the limit
    // that class derives from the configuration.
    _settings_ui.max_file_size_spin->setValue(EngineLimits::from_config(config).file_size_mb);
    _settings_ui.exclusions_list->addItems(config.get_exclusions());

    // The lambda reads the widgets at each call, so it gives their present state and not that of
    // page creation. The startup box is among them, so the stored option follows the box even
    // though its own handler changes the system entry.
    OptionSource options;
    options.values = [this] {
        return OptionValues { { settings::quarantine_threats, _settings_ui.quarantine_check->isChecked() },
            { settings::scan_archives, _settings_ui.archives_check->isChecked() },
            { settings::max_file_size_mb, _settings_ui.max_file_size_spin->value() },
            { settings::start_with_system, _settings_ui.startup_check->isChecked() },
            { settings::minimize_to_tray, _settings_ui.tray_check->isChecked() },
            { settings::show_notifications, _settings_ui.notifications_check->isChecked() } };
    };
    _add_option_source(SettingsPage, std::move(options));

    connect(_settings_ui.language_combo, &QComboBox::currentIndexChanged, this, [this] { _change_language(); });
    // The startup box is not in this list: its handler below must change the autostart entry
    // before saving. Connected here as well, it would save the wanted state even when that change
    // then fails.
    for (QCheckBox *check : { _settings_ui.tray_check, _settings_ui.notifications_check, _settings_ui.quarantine_check,
             _settings_ui.archives_check })
        connect(check, &QCheckBox::stateChanged, this, [this] { _save_settings(); });
    connect(_settings_ui.max_file_size_spin, &QSpinBox::valueChanged, this, [this] { _save_settings(); });
    // Only this box touches the entry, so a failure is reported once, when it happens,
    // and the box goes back to what is in place.
    connect(_settings_ui.startup_check, &QCheckBox::stateChanged, this, [this] {
        // The box is set back with its signals blocked, otherwise setChecked would emit
        // stateChanged and run this handler again for a second write. Saving comes last on both
        // paths: a failed switch-on with no entry in place unticks the box and then saves it as
        // off.
        const bool wanted = _settings_ui.startup_check->isChecked();
        if (const WriteStatus st = set_autostart(wanted, config.platform(), autostart_executable); !st) {
            report_write_failure(this, st, QStringLiteral("settings_startup_failed"));
            const QSignalBlocker block(_settings_ui.startup_check);
            _settings_ui.startup_check->setChecked(autostart_in_place(config.platform(), autostart_executable));
        }
        _save_settings();
    });
    connect(add_btn, &QPushButton::clicked, this, &MainWindow::_add_exclusion);
    connect(remove_btn, &QPushButton::clicked, this, &MainWindow::_remove_exclusion);
    return page;
}

// Stores the choice first and compares it with the running language afterwards. That order lets a
// pending choice be taken back: running in A, the user picks B and answers later, then picks A
// again; A is written over B, and the early return skips the question.
void MainWindow::_change_language()
{
    // The choice takes effect at the next start, as a whole: the running window, the
    // pages built later, its notifications and status texts all stay in one language.
    const QString code = _settings_ui.language_combo->currentData().toString();
    // The status is passed on untested, so telling success from failure is left to
    // report_write_failure.
    report_write_failure(this, config.set(settings::language, code), QStringLiteral("settings_save_failed"));
    if (code == get_current_language())
        return;
    // The restart is offered where it is asked for; "Later" keeps working in the running language.
    if (MessageBox::question(this, t(QStringLiteral("settings_language")), t(QStringLiteral("settings_restart_note")),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::NoButton,
            { { QMessageBox::Yes, t(QStringLiteral("settings_restart_now")) },
                { QMessageBox::No, t(QStringLiteral("settings_restart_later")) } })
        == QMessageBox::Yes)
        restart_application();
}

// Adds one directory picked in a dialog. An empty path means nothing was picked, and then neither
// the store nor the list is touched.
void MainWindow::_add_exclusion()
{
    const QString path = MessageBox::get_existing_directory(this, t(QStringLiteral("settings_exclusions_add")));
    if (path.isEmpty())
        return;
    report_write_failure(this, config.add_exclusion(path), QStringLiteral("settings_save_failed"));
    // The exact match keeps a path from being listed twice: picking /srv/a again adds no row,
    // while /srv/a/b is a different text and gets its own.
    if (_settings_ui.exclusions_list->findItems(path, Qt::MatchExactly).isEmpty())
        _settings_ui.exclusions_list->addItem(path);
}

// Works on the selection, which single-selection mode limits to one row; with nothing selected the
// loop body does not run.
void MainWindow::_remove_exclusion()
{
    const QList<QListWidgetItem *> selected = _settings_ui.exclusions_list->selectedItems();
    for (QListWidgetItem *item : selected) {
        // The text must be read before the item is deleted. takeItem detaches the item and hands
        // its ownership to the caller, hence the delete, and the row is looked up at that moment
        // because indexes shift when rows leave.
        report_write_failure(this, config.remove_exclusion(item->text()), QStringLiteral("settings_save_failed"));
        delete _settings_ui.exclusions_list->takeItem(_settings_ui.exclusions_list->row(item));
    }
}

}  // namespace tolvane
