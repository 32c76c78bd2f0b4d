/*
 * Builds the real-time protection page, switches protection on and off, and tells the user about
 * threats and trouble. Two facts are kept apart throughout: whether protection runs, which the
 * component answers, and whether the user wants it, which the settings hold. _apply_realtime_look
 * draws the page from both, together with the last start failure, so these must be up to date
 * before it is called. Changes of state are passed to the rest of the window through
 * protection_changed; threats and lasting trouble become notifications.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "ui/message_box.h"
#include "ui/page_parts.h"
#include "ui/realtime_texts.h"
#include "ui/scan_texts.h"
#include "ui/styles.h"
#include "utils/config.h"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// What the window keeps of a start: why it failed, or nothing once it runs.
std::optional<RealtimeStartResult> failure_of(const RealtimeStartResult &started)
{
    // An empty result thus means the last start worked, and storing it also wipes an earlier
    // failure.
    return started.ok ? std::nullopt : std::optional(started);
}
}  // namespace

QWidget *MainWindow::_create_realtime_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("realtime_title")));

    auto *status_card = new QFrame(content);
    status_card->setObjectName(QStringLiteral("statusCard"));
    auto *card_layout = new QVBoxLayout(status_card);
    // The labels and the toggle start without text; _apply_realtime_look and
    // _refresh_realtime_stats fill them at the end of this method.
    _realtime_ui.realtime_status_label = new QLabel(status_card);
    _realtime_ui.realtime_status_label->setTextFormat(Qt::PlainText);
    _realtime_ui.realtime_reason_label = new QLabel(status_card);
    // Plain text, so that nothing in a reason is taken for markup; the folder label below needs it
    // for its paths.
    _realtime_ui.realtime_reason_label->setTextFormat(Qt::PlainText);
    _realtime_ui.realtime_reason_label->setWordWrap(true);
    _realtime_ui.realtime_toggle_btn = new QPushButton(status_card);
    _realtime_ui.realtime_retry_btn = new QPushButton(t(QStringLiteral("realtime_retry")), status_card);
    _realtime_ui.realtime_retry_btn->setObjectName(QStringLiteral("primaryButton"));
    card_layout->addWidget(_realtime_ui.realtime_status_label);
    card_layout->addWidget(_realtime_ui.realtime_reason_label);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(_realtime_ui.realtime_retry_btn);
    buttons->addWidget(_realtime_ui.realtime_toggle_btn);
    card_layout->addLayout(buttons);
    content_layout->addWidget(status_card);

    // Which folders are protected: a file put anywhere else is not looked at.
    auto *folders_group = new QGroupBox(t(QStringLiteral("realtime_watched_folders")), content);
    auto *folders_layout = new QVBoxLayout(folders_group);
    _realtime_ui.realtime_folders_label = new QLabel(folders_group);
    _realtime_ui.realtime_folders_label->setTextFormat(Qt::PlainText);
    _realtime_ui.realtime_folders_label->setWordWrap(true);
    // Lets the user mark a path and copy it.
    _realtime_ui.realtime_folders_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folders_layout->addWidget(_realtime_ui.realtime_folders_label);
    content_layout->addWidget(folders_group);

    auto *stats_group = new QGroupBox(t(QStringLiteral("realtime_statistics")), content);
    auto *stats_layout = new QGridLayout(stats_group);
    _realtime_ui.realtime_files_label = new QLabel(stats_group);
    _realtime_ui.realtime_files_label->setTextFormat(Qt::PlainText);
    _realtime_ui.realtime_threats_label = new QLabel(stats_group);
    _realtime_ui.realtime_threats_label->setTextFormat(Qt::PlainText);
    stats_layout->addWidget(_realtime_ui.realtime_files_label, 0, 0);
    stats_layout->addWidget(_realtime_ui.realtime_threats_label, 0, 1);
    _realtime_ui.realtime_unscanned_label = new QLabel(stats_group);
    _realtime_ui.realtime_unscanned_label->setTextFormat(Qt::PlainText);
    // Second row, one row high and two columns wide, beneath both other counts.
    stats_layout->addWidget(_realtime_ui.realtime_unscanned_label, 1, 0, 1, 2);
    content_layout->addWidget(stats_group);
    content_layout->addStretch();

    // Comes after all widgets are built, because these two calls write to them without testing for
    // null.
    _apply_realtime_look(realtime->is_running());
    _refresh_realtime_stats();
    connect(_realtime_ui.realtime_toggle_btn, &QPushButton::clicked, this, &MainWindow::_toggle_realtime);
    // _retry_wanted_protection shows no box itself, so the press reports the failure here. On
    // success the stored failure has been cleared and nothing pops up.
    connect(_realtime_ui.realtime_retry_btn, &QPushButton::clicked, this, [this] {
        _retry_wanted_protection();
        if (_realtime_start_failure)
            MessageBox::warning(this, t(QStringLiteral("realtime_start_failed_title")),
                realtime_start_failure_text(*_realtime_start_failure));
    });
    // The page is the context, so the ticks stop reaching these labels once it is destroyed.
    connect(this, &MainWindow::refresh_tick, page, [this] { _refresh_realtime_stats(); });
    return page;
}

void MainWindow::_apply_realtime_look(bool running)
{
    const bool wanted = config.get(settings::real_time_protection);
    // The component is asked only while it runs. When it is stopped the default value is a mere
    // filler: both uses below test running first.
    const RealtimeHealth health = running ? realtime->health() : RealtimeHealth {};
    // Must be tested before plain running, since degraded protection is running too and would
    // otherwise show as fully enabled.
    if (running && health.degraded()) {
        _realtime_ui.realtime_status_label->setText(t(QStringLiteral("realtime_degraded")));
        _realtime_ui.realtime_status_label->setStyleSheet(
            QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(color(QStringLiteral("warning"))));
    } else if (running) {
        _realtime_ui.realtime_status_label->setText(t(QStringLiteral("realtime_enabled")));
        _realtime_ui.realtime_status_label->setStyleSheet(
            QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(color(QStringLiteral("success"))));
    } else {
        // Wanted but not running: a start failed, which is not the user's "off".
        _realtime_ui.realtime_status_label->setText(
            t(wanted ? QStringLiteral("realtime_start_failed") : QStringLiteral("realtime_disabled")));
        _realtime_ui.realtime_status_label->setStyleSheet(
            QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(color(QStringLiteral("danger"))));
    }
    // While running, the reason describes its health, and an old start failure is not shown. When
    // stopped, it is the last start failure, or nothing if the user switched protection off.
    const QString reason = running ? realtime_health_text(health)
        : _realtime_start_failure  ? realtime_start_failure_text(*_realtime_start_failure)
                                   : QString();
    _realtime_ui.realtime_reason_label->setText(reason);
    // Hidden when empty, so the card keeps no blank line.
    _realtime_ui.realtime_reason_label->setVisible(!reason.isEmpty());
    // Protection the user wants but that is not running can be tried again or given up:
    // the switch follows the wish, so it can always be turned off. Beside "Try Again" it
    // gives up a wish, not running protection: a plain "Turn Off".
    if (running) {
        // Text and object name change together, as the theme picks the button's look by name. An
        // empty name, used further down, gives the plain look.
        _realtime_ui.realtime_toggle_btn->setText(t(QStringLiteral("realtime_disable")));
        restyle(_realtime_ui.realtime_toggle_btn, QStringLiteral("dangerButton"));
    } else if (wanted) {
        _realtime_ui.realtime_toggle_btn->setText(t(QStringLiteral("realtime_turn_off")));
        restyle(_realtime_ui.realtime_toggle_btn, QString());
    } else {
        _realtime_ui.realtime_toggle_btn->setText(t(QStringLiteral("realtime_enable")));
        restyle(_realtime_ui.realtime_toggle_btn, QStringLiteral("primaryButton"));
    }
    // Shown in one case only: protection is wanted but does not run.
    _realtime_ui.realtime_retry_btn->setVisible(!running && wanted);
    // Stopped protection has no folders to list, so the label then says that none are watched.
    const QStringList folders = running ? realtime->protected_folders() : QStringList();
    _realtime_ui.realtime_folders_label->setText(
        folders.isEmpty() ? t(QStringLiteral("realtime_watched_none")) : folders.join(QLatin1Char('\n')));
}

void MainWindow::_toggle_realtime()
{
    // Both results are collected first and told at the very end, so the page and the other
    // listeners are already up to date when a box opens.
    WriteStatus saved;
    QString failure;
    // Either one makes the press mean "off". Wanted but not running, as after a failed start,
    // therefore gives up the wish; a start is tried only when protection is neither running nor
    // wanted.
    if (realtime->is_running() || config.get(settings::real_time_protection)) {
        if (realtime->is_running())
            realtime->stop();
        // Cleared before the look is applied, or the card would go on showing the reason of an
        // earlier failed start.
        _realtime_start_failure.reset();
        // Saved before the look is applied, because _apply_realtime_look reads the setting back to
        // choose between "disabled" and "start failed", and to show or hide the retry button.
        saved = config.set(settings::real_time_protection, false);
        _apply_realtime_look(false);
    } else {
        // The card follows what really happened: a start that failed leaves it stopped,
        // but the user's wish stands and is tried again.
        const RealtimeStartResult started = realtime->start();
        _realtime_start_failure = failure_of(started);
        // Saved as wanted even when the start failed; this is what makes the card offer "Try
        // Again" and lets _retry_wanted_protection act later.
        saved = config.set(settings::real_time_protection, true);
        _apply_realtime_look(started.ok);
        failure = realtime_start_failure_text(started);
    }
    // A press begins a new spell: trouble after it is notified again even if the spell before was
    // already told.
    _realtime_degraded_notified = false;
    emit protection_changed();

    if (!failure.isEmpty())
        MessageBox::warning(this, t(QStringLiteral("realtime_start_failed_title")), failure);
    // Silent when the setting was saved. After a failed start both boxes can appear, one after the
    // other.
    report_write_failure(
        this, saved, QStringLiteral("realtime_save_failed"), QMessageBox::Warning, t(QStringLiteral("realtime_title")));
}

void MainWindow::_retry_wanted_protection()
{
    // Does nothing when the user has protection off, so a retry can never switch it on against the
    // wish, nor when it already runs.
    if (!config.get(settings::real_time_protection) || realtime->is_running())
        return;
    _realtime_start_failure = failure_of(realtime->start());
    const bool started = !_realtime_start_failure;
    // The button is null until the page is built. The start itself does not depend on the page,
    // only the redrawing does.
    if (_realtime_ui.realtime_toggle_btn)
        _apply_realtime_look(started);
    // Sent after a failed try too, since the reason for the failure may have changed.
    emit protection_changed();
}

void MainWindow::_report_realtime_startup_failure()
{
    // A start at program start-up that failed is told like a failed press.
    if (!realtime_startup_failure)
        return;
    // The text is taken before the reset, and the reset comes before the box, so a further call
    // while the box is open finds nothing and the failure is told once.
    const QString reason = realtime_start_failure_text(*realtime_startup_failure);
    realtime_startup_failure.reset();
    MessageBox::warning(this, t(QStringLiteral("realtime_start_failed_title")), reason);
}

void MainWindow::_on_realtime_health_changed()
{
    // Reached only through on_interface_thread, as the threat handler.
    // The page may not be built yet; the notification and the dashboard do not wait for it.
    if (_realtime_ui.realtime_status_label)
        _apply_realtime_look(realtime->is_running());
    emit protection_changed();
    const RealtimeHealth health = realtime->health();
    // One notification per spell of trouble, not one per change of its details.
    if (health.degraded() && !_realtime_degraded_notified) {
        // The flag keeps repeats quiet: degraded, degraded, healthy, degraded gives two
        // notifications, for the first and the last.
        _realtime_degraded_notified = true;
        _show_notification(t(QStringLiteral("notification_realtime_degraded_title")), realtime_health_text(health));
    } else if (!health.degraded()) {
        // Health is back, so the next trouble counts as a new spell.
        _realtime_degraded_notified = false;
    }
}

void MainWindow::_refresh_realtime_stats()
{
    // One snapshot feeds all three labels. The labels must exist, so this is first called at the
    // end of building the page.
    const RealtimeStats stats = realtime->get_stats();
    _realtime_ui.realtime_files_label->setText(
        t(QStringLiteral("realtime_files_monitored"), { { QStringLiteral("count"), stats.files_monitored_today } }));
    _realtime_ui.realtime_threats_label->setText(t(QStringLiteral("realtime_threats_blocked_today"),
        { { QStringLiteral("count"), stats.threats_blocked_today } }));
    _realtime_ui.realtime_unscanned_label->setText(t(QStringLiteral("realtime_not_fully_scanned_today"),
        { { QStringLiteral("count"), stats.not_fully_scanned_today } }));
}

namespace {
// Why real time could not do all it should with the file, in the interface language.
QString threat_problem_text(const ThreatEvent &event)
{
    // An unscanned reason takes precedence over a failed move. An event with neither gives an
    // empty text.
    if (event.unscanned)
        return unscanned_reason_text(*event.unscanned);
    if (!event.move_failure)
        return {};
    // Other leaves the switch for the general text below, which also serves as the answer for a
    // value without a case of its own.
    switch (*event.move_failure) {
    case MoveFailure::Gone:
        return t(QStringLiteral("realtime_quarantine_error_gone"));
    case MoveFailure::FolderNotWritable:
        return t(QStringLiteral("realtime_quarantine_error_folder"));
    case MoveFailure::StoreNotWritable:
        return t(QStringLiteral("realtime_quarantine_error_store"));
    case MoveFailure::Changed:
        return t(QStringLiteral("realtime_quarantine_error_changed"));
    case MoveFailure::Other:
        break;
    }
    return t(QStringLiteral("realtime_quarantine_error_other"));
}
}  // namespace

void MainWindow::_on_realtime_threat(const ThreatEvent &event)
{
    // Reached only through on_interface_thread: the component calls from its own thread.
    // The balloon says what was done: only a quarantined file was blocked.
    const TValues values
        = { { QStringLiteral("threat"), event.threat_name }, { QStringLiteral("file"), event.file_path.display() },
              { QStringLiteral("error"), threat_problem_text(event) } };
    // Quarantined and merely reported threats share a title, and the body tells them apart. A
    // failed move gets a title of its own, because the file is still where it was found.
    switch (event.action) {
    case ThreatAction::NotFullyScanned:
        _show_notification(t(QStringLiteral("notification_not_fully_scanned_title")),
            t(QStringLiteral("realtime_not_fully_scanned"), values));
        break;
    case ThreatAction::Quarantined:
        _show_notification(
            t(QStringLiteral("notification_threat_title")), t(QStringLiteral("realtime_threat_quarantined"), values));
        break;
    case ThreatAction::QuarantineFailed:
        _show_notification(t(QStringLiteral("notification_threat_not_blocked_title")),
            t(QStringLiteral("realtime_threat_move_failed"), values));
        break;
    case ThreatAction::Reported:
        _show_notification(
            t(QStringLiteral("notification_threat_title")), t(QStringLiteral("realtime_threat_left"), values));
        break;
    }
}

}  // namespace tolvane
