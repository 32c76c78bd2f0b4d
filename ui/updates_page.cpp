/*
 * Builds the updates page and drives a signature update from request to outcome. Button, feedback
 * and automatic requests all end in update_definitions, which lets one worker run at a time and
 * sends its progress and result back through queued signals; _on_update_finished then restores the
 * button, words the outcome and announces new signatures. _update_running is the shared state: it
 * is set before the worker starts and cleared when the outcome arrives or the start fails, and it
 * decides whether the button starts or cancels. _update_feedback marks a run whose failure must
 * also be shown as a notification. At quit the worker is cancelled first and then waited for.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "scanner/definition_updater.h"
#include "scanner/signature_database.h"
#include "scanner/signature_watcher.h"
#include "scanner/update_thread.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/protection_status.h"
#include "ui/show_watcher.h"
#include "ui/styles.h"
#include "ui/update_text.h"
#include "utils/config.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvane {

namespace {

// From the fields: a conversion to the local time zone can fall into a
// daylight-saving gap and give nothing.
QString display_time(const LocalDateTime &t)
{
    // Both the stored time and the time of a fresh update pass through here, so the label keeps
    // one format.
    return format_display_date(format_iso_seconds(t));
}

// The idle label, needed when the page is built, when an update ends and when its worker cannot
// start. The symbol stays outside the translated text.
QString update_button_text()
{
    return QStringLiteral("🔄 ") + t(QStringLiteral("updates_update_now"));
}

// The stored interval as the spin box can show it; the store keeps its own value.
int shown_interval(const json &value)
{
    // Null, a string or any other value that is not a number falls back to 24 hours.
    if (!value.is_number())
        return 24;
    const double hours = value.get<double>();
    // NaN has to be caught before the clamp: comparisons with it are false, so clamp would hand it
    // back unchanged and lround has no usable result for it.
    if (std::isnan(hours))
        return 24;
    // Clamping while the value is still a double keeps huge numbers, infinity included, from
    // overflowing the integer. For example 0.2 gives 1, 36.5 rounds away from zero to 37, and 1000
    // gives 168.
    return static_cast<int>(std::lround(std::clamp(hours, 1.0, 168.0)));
}

}  // namespace

// Puts the page together in the order it is seen, keeping in _updates_ui the widgets that the
// update methods change later. The mirror field and its error label stay local, since their one
// handler captures them directly.
QWidget *MainWindow::_create_updates_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("updates_title")));

    auto *card = new QFrame(content);
    card->setObjectName(QStringLiteral("card"));
    auto *grid = new QGridLayout(card);
    grid->addWidget(new QLabel(t(QStringLiteral("updates_current")), card), 0, 0);
    _updates_ui.definitions_version_label = new QLabel(card);
    QFont bold = _updates_ui.definitions_version_label->font();
    bold.setBold(true);
    _updates_ui.definitions_version_label->setFont(bold);
    grid->addWidget(_updates_ui.definitions_version_label, 0, 1);
    grid->addWidget(new QLabel(t(QStringLiteral("updates_last_update")), card), 1, 0);
    // A stored value that is not a readable date-time shows as never.
    const json stored = config.stored(settings::last_definition_update);
    std::optional<LocalDateTime> last;
    if (stored.is_string())
        last = parse_iso(QString::fromStdString(stored.get<std::string>()));
    // Three cases end as never: a stored value that is not a string, a string that parse_iso
    // rejects, and a time whose formatted text comes out empty.
    const QString shown = last ? display_time(*last) : QString();
    _updates_ui.last_update_label = new QLabel(shown.isEmpty() ? t(QStringLiteral("dashboard_never")) : shown, card);
    grid->addWidget(_updates_ui.last_update_label, 1, 1);
    // Freshness is the signatures' own age, not when the mirrors were last asked.
    grid->addWidget(new QLabel(t(QStringLiteral("updates_signatures")), card), 2, 0);
    _updates_ui.update_signature_age_label = new QLabel(card);
    _updates_ui.update_signature_age_label->setTextFormat(Qt::PlainText);
    _updates_ui.update_signature_age_label->setWordWrap(true);
    grid->addWidget(_updates_ui.update_signature_age_label, 2, 1);
    content_layout->addWidget(card);

    _updates_ui.update_btn = new QPushButton(content);
    set_button_text(_updates_ui.update_btn, update_button_text());
    _updates_ui.update_btn->setObjectName(QStringLiteral("primaryButton"));
    // While an update runs, the same button cancels it.
    connect(_updates_ui.update_btn, &QPushButton::clicked, this, [this] {
        // The flag is tested at the click, not when connecting, so one connection serves both
        // meanings of the button.
        if (_update_running)
            cancel_update();
        else
            update_definitions();
    });
    content_layout->addWidget(_updates_ui.update_btn);

    _updates_ui.update_status_label = new QLabel(content);
    // Failure texts carry what the network or the file system said: never markup.
    _updates_ui.update_status_label->setTextFormat(Qt::PlainText);
    _updates_ui.update_status_label->setWordWrap(true);
    content_layout->addWidget(_updates_ui.update_status_label);

    auto *auto_group = new QGroupBox(t(QStringLiteral("updates_auto")), content);
    auto *auto_layout = new QVBoxLayout(auto_group);
    _updates_ui.auto_update_check = new QCheckBox(t(QStringLiteral("updates_auto_desc")), auto_group);
    auto_layout->addWidget(_updates_ui.auto_update_check);
    auto *interval_row = new QHBoxLayout();
    auto *interval_label = new QLabel(t(QStringLiteral("updates_interval")), auto_group);
    interval_row->addWidget(interval_label);
    _updates_ui.update_interval_spin = new QSpinBox(auto_group);
    label_control(interval_label, _updates_ui.update_interval_spin);
    interval_row->addWidget(_updates_ui.update_interval_spin);
    interval_row->addStretch();
    auto_layout->addLayout(interval_row);
    content_layout->addWidget(auto_group);

    // The user's own mirror, tried before the official ones by both update paths; it
    // belongs with the other options of the automatic updates.
    auto *mirror_row = new QHBoxLayout();
    auto *mirror_label = new QLabel(t(QStringLiteral("updates_private_mirror")), auto_group);
    mirror_row->addWidget(mirror_label);
    auto *mirror_edit = new QLineEdit(auto_group);
    label_control(mirror_label, mirror_edit);
    mirror_edit->setObjectName(QStringLiteral("privateMirrorEdit"));
    mirror_edit->setPlaceholderText(t(QStringLiteral("updates_private_mirror_hint")));
    mirror_edit->setText(config.get(settings::private_mirror));
    mirror_row->addWidget(mirror_edit, 1);
    auto_layout->addLayout(mirror_row);
    auto *mirror_error = new QLabel(auto_group);
    mirror_error->setObjectName(QStringLiteral("privateMirrorError"));
    mirror_error->setTextFormat(Qt::PlainText);
    mirror_error->setWordWrap(true);
    mirror_error->setStyleSheet(QStringLiteral("color: #F44336;"));
    mirror_error->hide();
    auto_layout->addWidget(mirror_error);
    content_layout->addStretch();
    // editingFinished comes on Return and on loss of focus, also when nothing was changed. An
    // invalid address is shown as an error and not saved, so the stored mirror stays in force
    // while the typed text remains for correction.
    connect(mirror_edit, &QLineEdit::editingFinished, this, [this, mirror_edit, mirror_error] {
        const QString url = mirror_edit->text().trimmed();
        if (!DefinitionUpdater::is_valid_private_mirror(url)) {
            mirror_error->setText(t(QStringLiteral("updates_private_mirror_invalid")));
            mirror_error->show();
            return;
        }
        // Hidden before the comparison with the store, so that typing the stored address again
        // also clears an earlier error, although nothing is written then.
        mirror_error->hide();
        if (url == config.get(settings::private_mirror))
            return;
        if (const WriteStatus st = config.set(settings::private_mirror, url); !st)
            MessageBox::critical(this, t(QStringLiteral("common_error")),
                t(QStringLiteral("settings_save_failed"), { { QStringLiteral("error"), st.error } }));
    });

    // None when the engine would find no signatures; follows every update.
    auto show_definitions = [this] {
        // The lambda captures just the window pointer, so the copies held by the signal connection
        // and the ShowWatcher stay usable after this method returns.
        _updates_ui.definitions_version_label->setText(
            t(signatures_available(scanner->database_dir, engine_database_dirs)
                    ? QStringLiteral("updates_definitions_clamav")
                    : QStringLiteral("updates_definitions_none")));
        // Without an age nothing counts as stale. An age equal to kStaleSignatureDays is still
        // accepted; the warning starts one day later.
        const std::optional<int> age = signature_age_days(scanner->database_dir, engine_database_dirs);
        const bool stale = age && *age > kStaleSignatureDays;
        QString text = signature_age_text(scanner->database_dir, engine_database_dirs);
        if (stale)
            text += QLatin1Char('\n')
                + t(QStringLiteral("dashboard_signatures_old"), { { QStringLiteral("days"), *age } });
        // The style is set on every call, because an empty sheet is what removes the warning
        // colour once fresh signatures have arrived.
        _updates_ui.update_signature_age_label->setText(text);
        _updates_ui.update_signature_age_label->setStyleSheet(
            stale ? QStringLiteral("color: %1;").arg(color(QStringLiteral("warning"))) : QString());
    };
    show_definitions();
    // The page is the context object, so the connection ends when the page is destroyed.
    connect(this, &MainWindow::signatures_changed, page, show_definitions);
    // The age grows by the day: read again whenever the page shows.
    new ShowWatcher(page, show_definitions);

    // Set before connecting, so building the page saves nothing.
    _updates_ui.auto_update_check->setChecked(config.get(settings::auto_update_definitions));
    // The range comes before the value, since the default maximum of 99 would cut a stored 168.
    // Its bounds are the same as the clamp in shown_interval; change them together, or the box
    // will cut what that function returns.
    _updates_ui.update_interval_spin->setRange(1, 168);
    _updates_ui.update_interval_spin->setValue(shown_interval(config.stored(settings::update_interval_hours)));
    // The values are read from the widgets when asked for, so the source needs no update after a
    // change.
    _add_option_source(UpdatesPage,
        { [this] {
             return OptionValues { { settings::auto_update_definitions, _updates_ui.auto_update_check->isChecked() },
                 { settings::update_interval_hours, _updates_ui.update_interval_spin->value() } };
         },
            {} });
    connect(_updates_ui.auto_update_check, &QCheckBox::stateChanged, this, [this] { _save_settings(); });
    connect(_updates_ui.update_interval_spin, &QSpinBox::valueChanged, this, [this] { _save_settings(); });
    return page;
}

// Starts one worker or does nothing. The flag alone does not suffice as a guard: it is cleared
// when the outcome is delivered, and the thread may still be winding down at that point, which the
// isRunning test covers.
void MainWindow::update_definitions()
{
    // Dashboard, tray and the hourly check can ask while an update runs: start
    // nothing then, and leave the running worker alone.
    if (_quitting || _update_running || (update_thread && update_thread->isRunning()))
        return;
    // The page shows the update's progress and outcome, wherever it was asked for.
    _page(UpdatesPage);
    // The page was requested just above because the widgets written below are created in
    // _create_updates_page, and a request can come before the user has opened it. The flag is set
    // before the signal, so a receiver that reads it finds the new state.
    _update_running = true;
    emit update_running_changed(true);
    _updates_ui.update_btn->setEnabled(true);
    set_button_text(_updates_ui.update_btn, t(QStringLiteral("updates_cancel")));
    _updates_ui.update_status_label->setText(t(QStringLiteral("updates_downloading")));
    _updates_ui.update_status_label->setStyleSheet(QString());

    // All connections are made before the start, so no early signal is lost. Progress and outcome
    // are queued because they come from the worker's run, while their receivers change widgets and
    // must run on the interface thread.
    auto *worker = new UpdateThread(*updater, this);
    update_thread = worker;
    connect(
        worker, &UpdateThread::progress, this,
        [this](UpdateStage stage) { _updates_ui.update_status_label->setText(update_progress_text(stage)); },
        Qt::QueuedConnection);
    connect(worker, &UpdateThread::update_ended, this, &MainWindow::_on_update_finished, Qt::QueuedConnection);
    // Released once its thread has ended, after its outcome was delivered.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // A worker that never started emits no finished signal, so the deleteLater connected above
    // would not come and it is deleted directly.
    if (!_start_worker(worker)) {
        // Nothing runs: the page goes back to idle and says why.
        delete worker;
        // With no outcome to wait for, the flag, the signal and the button are put back here, as
        // _on_update_finished does after a real run.
        _update_running = false;
        emit update_running_changed(false);
        set_button_text(_updates_ui.update_btn, update_button_text());
        const QString failed = t(QStringLiteral("updates_failed"),
            { { QStringLiteral("error"), t(QStringLiteral("worker_start_failed")) } });
        _updates_ui.update_status_label->setText(failed);
        _updates_ui.update_status_label->setStyleSheet(
            QStringLiteral("color: %1;").arg(color(QStringLiteral("danger"))));
        // Shown for every caller: the feedback flag is not set yet at this point, as
        // update_definitions_with_feedback sets it after the call returns.
        _show_notification(t(QStringLiteral("notification_update_failed_title")), failed);
    }
}

// Starts an update whose failure is also told as a notification, for requests made away from the
// updates page.
void MainWindow::update_definitions_with_feedback()
{
    // Without this test, a request during an automatic update would set the feedback flag for a
    // run it did not start.
    if (_quitting || _update_running)
        return;
    update_definitions();
    // Copies the running flag instead of setting true: if the start was refused or failed, no
    // outcome will come, and a flag left set would wrongly mark the next automatic update. The
    // outcome is queued, so it is handled after this line.
    _update_feedback = _update_running;
}

// Asks the worker to stop and returns at once. The running flag stays set until the outcome
// arrives through _on_update_finished, which also enables the button again.
void MainWindow::cancel_update()
{
    if (_update_running && update_thread && update_thread->isRunning()) {
        update_thread->stop();
        // Disabled so that a second click cannot repeat the request while the worker is still
        // ending.
        _updates_ui.update_btn->setEnabled(false);
    }
}

void MainWindow::_update_or_cancel()
{
    if (_update_running)
        cancel_update();
    else
        update_definitions_with_feedback();
}

// Runs on the interface thread for each delivered outcome, cancelled ones included. The state is
// reset first, then the outcome takes one of three ways: cancelled, some form of success, or
// failure for any remaining state.
void MainWindow::_on_update_finished(const UpdateResult &result)
{
    _update_running = false;
    // Read and cleared in one step, so the mark holds for this run and does not leak into the next
    // one, whichever branch follows.
    const bool feedback = std::exchange(_update_feedback, false);
    emit update_running_changed(false);
    _updates_ui.update_btn->setEnabled(true);
    set_button_text(_updates_ui.update_btn, update_button_text());
    const UpdateState outcome = result.state;
    const QString message = update_report_text(result);
    // A cancelled run sets the status text and nothing more: no notification, no new last-update
    // time and no reload.
    if (outcome == UpdateState::Cancelled) {
        _updates_ui.update_status_label->setText(t(QStringLiteral("updates_result_cancelled")));
        _updates_ui.update_status_label->setStyleSheet(
            QStringLiteral("color: %1;").arg(color(QStringLiteral("text_secondary"))));
    } else if (outcome == UpdateState::Updated || outcome == UpdateState::Partial || outcome == UpdateState::Current) {
        const bool partial = outcome == UpdateState::Partial;
        const bool current = outcome == UpdateState::Current;
        // A mirror frozen at an old version answers "current": not a success either.
        const std::optional<int> age = signature_age_days(scanner->database_dir, engine_database_dirs);
        // The age is measured again now, after the files were updated, so it describes the
        // signatures in place and not those from before the run.
        const bool stale = age && *age > kStaleSignatureDays;
        // What happened to each file follows the headline; partial or stale is a warning.
        const QString head = partial ? t(QStringLiteral("updates_partial"))
            : stale   ? t(QStringLiteral("dashboard_signatures_old"), { { QStringLiteral("days"), *age } })
            : current ? t(QStringLiteral("updates_already_current"))
                      : t(QStringLiteral("updates_success"));
        // The first match wins: partial, then stale, then current, then plain success. A current
        // answer with signatures past the limit therefore gets the age warning as its headline.
        // The age is read in the stale branch alone, where it is known to exist. An empty report
        // leaves the headline without a trailing line break.
        const QString text = head + (message.isEmpty() ? QString() : QLatin1Char('\n') + message);
        _updates_ui.update_status_label->setText(text);
        _updates_ui.update_status_label->setStyleSheet(
            QStringLiteral("color: %1;")
                .arg(color(partial || stale ? QStringLiteral("warning") : QStringLiteral("success"))));
        // Also set for a current or partial result: the label tells when an update last ran
        // through, while the age label tells how old the signatures are.
        _updates_ui.last_update_label->setText(display_time(Clock::now()));
        // Follows the same order as the headline, so notification and page agree. Partial carries
        // the full report because it names the files left behind; stale needs just the headline.
        if (partial)
            _show_notification(t(QStringLiteral("notification_update_partial_title")), text);
        else if (stale)
            _show_notification(t(QStringLiteral("notification_signatures_old_title")), head);
        else
            _show_notification(t(current ? QStringLiteral("notification_update_current_title")
                                         : QStringLiteral("notification_update_title")),
                t(QStringLiteral("notification_update_body")));
        // New signatures: the resident engine reloads them; the window tells the pages.
        if (!current) {
            // Partial counts as new too, since some files were replaced. The watcher, when there
            // is one, takes the files as known before the pages are told, so this update is not
            // taken for a change from outside.
            realtime->reload_signatures();
            if (signature_watcher)
                signature_watcher->take_as_known();
            emit signatures_changed();
        }
    } else {
        // The text and colour on the page are set for every failure; the notification below
        // depends on the feedback flag, so a failed automatic update stays quiet elsewhere.
        const QString failed = t(QStringLiteral("updates_failed"), { { QStringLiteral("error"), message } });
        _updates_ui.update_status_label->setText(failed);
        _updates_ui.update_status_label->setStyleSheet(
            QStringLiteral("color: %1;").arg(color(QStringLiteral("danger"))));
        // Started away from this page: the outcome is told where the user is.
        if (feedback)
            _show_notification(t(QStringLiteral("notification_update_failed_title")), failed);
    }
}

// The option is read at each check, so switching automatic updates off takes effect without a
// restart. It goes through the plain update_definitions, which leaves the feedback flag unset.
void MainWindow::_check_auto_update()
{
    if (!config.get(settings::auto_update_definitions))
        return;
    if (updater->needs_update())
        update_definitions();
}

// Blocks until the worker thread has ended, so that its QThread is not destroyed while still
// running. With no running worker it returns at once.
void MainWindow::_stop_update_worker_for_quit()
{
    if (!update_thread || !update_thread->isRunning())
        return;
    // Ends freshclam or the download in progress; the worker then returns at once.
    updater->cancel();
    // The cancel must come before this wait, or quitting would last as long as the download. The
    // wait handles no events, so a queued outcome is not processed during it.
    update_thread->wait();
}

}  // namespace tolvane
