/*
 * Builds the dashboard page and derives the verdict, protected or at risk, that the page, the
 * status bar and the tray tooltip show. _protection_state works the verdict out afresh from the
 * scanner, the settings, real-time protection and the threats still on disk. _refresh_dashboard
 * writes it into the widgets kept in _dashboard_ui, so the page has to be built first; it then
 * goes on to the status bar, which in turn updates the tooltip. The engine's version arrives later
 * from a probe and is kept in _engine_status_text for the status bar.
 */
#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/page_parts.h"
#include "ui/protection_status.h"
#include "ui/realtime_texts.h"
#include "ui/show_watcher.h"
#include "ui/styles.h"
#include "utils/config.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// Read as the store reads a count, so a hand-edited file shows what the next scan adds to.
QString json_number_text(const json &value)
{
    return QString::number(stored_count(value));
}

}  // namespace

// The defaults are the protected verdict, so _protection_state fills this in only when a check
// fails. offer_update decides whether the status card shows its update button.
struct MainWindow::ProtectionState {
    bool is_protected = true;
    QString reason;  // translated; empty when protected
    bool offer_update = false;
};

// The status labels and stat cards are made without a text or value; the _refresh_dashboard call
// near the end fills them, so it has to stay below the creation of each widget it writes to.
QWidget *MainWindow::_create_dashboard_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("dashboard_title")), true);

    _dashboard_ui.status_card = new QFrame(content);
    auto *card_layout = new QHBoxLayout(_dashboard_ui.status_card);
    auto *shield = new SignLabel(QStringLiteral("🛡️"), _dashboard_ui.status_card);
    shield->setStyleSheet(QStringLiteral("font-size: 48px;"));
    card_layout->addWidget(shield);
    auto *texts = new QVBoxLayout();
    _dashboard_ui.status_label = new QLabel(_dashboard_ui.status_card);
    // Plain text keeps QLabel from guessing at rich text: a "<" or "&" in a reason shows as it is
    // instead of being read as markup.
    _dashboard_ui.status_label->setTextFormat(Qt::PlainText);
    _dashboard_ui.status_description_label = new QLabel(_dashboard_ui.status_card);
    _dashboard_ui.status_description_label->setTextFormat(Qt::PlainText);
    _dashboard_ui.status_description_label->setStyleSheet(
        QStringLiteral("color: %1;").arg(color(QStringLiteral("text_secondary"))));
    _dashboard_ui.status_reason_label = new QLabel(_dashboard_ui.status_card);
    _dashboard_ui.status_reason_label->setTextFormat(Qt::PlainText);
    _dashboard_ui.status_reason_label->setWordWrap(true);
    texts->addWidget(_dashboard_ui.status_label);
    texts->addWidget(_dashboard_ui.status_description_label);
    texts->addWidget(_dashboard_ui.status_reason_label);
    _dashboard_ui.signature_age_label = new QLabel(_dashboard_ui.status_card);
    _dashboard_ui.signature_age_label->setTextFormat(Qt::PlainText);
    texts->addWidget(_dashboard_ui.signature_age_label);
    card_layout->addLayout(texts);
    card_layout->addStretch();
    _dashboard_ui.status_update_btn
        = new QPushButton(t(QStringLiteral("updates_update_now")), _dashboard_ui.status_card);
    connect(_dashboard_ui.status_update_btn, &QPushButton::clicked, this, [this] { _update_or_cancel(); });
    card_layout->addWidget(_dashboard_ui.status_update_btn);
    auto *quick = new QPushButton(t(QStringLiteral("scan_quick")), _dashboard_ui.status_card);
    quick->setObjectName(QStringLiteral("primaryButton"));
    connect(quick, &QPushButton::clicked, this, [this] { start_quick_scan(); });
    card_layout->addWidget(quick);
    content_layout->addWidget(_dashboard_ui.status_card);

    auto *stats = new QHBoxLayout();
    stats->setSpacing(20);
    _dashboard_ui.last_scan_card
        = _create_stat_card(t(QStringLiteral("dashboard_last_scan")), {}, QStringLiteral("📅"), content);
    _dashboard_ui.threats_blocked_card
        = _create_stat_card(t(QStringLiteral("dashboard_threats_blocked")), {}, QStringLiteral("🛑"), content);
    _dashboard_ui.files_scanned_card
        = _create_stat_card(t(QStringLiteral("dashboard_files_scanned")), {}, QStringLiteral("📁"), content);
    for (StatCard *card :
        { _dashboard_ui.last_scan_card, _dashboard_ui.threats_blocked_card, _dashboard_ui.files_scanned_card })
        stats->addWidget(card);
    content_layout->addLayout(stats);

    auto *actions = new QGroupBox(t(QStringLiteral("scan_title")), content);
    auto *actions_layout = new QHBoxLayout(actions);
    actions_layout->addWidget(_create_action_button(
        t(QStringLiteral("scan_quick")), QStringLiteral("⚡"), [this] { start_quick_scan(); }, actions));
    actions_layout->addWidget(_create_action_button(
        t(QStringLiteral("scan_full")), QStringLiteral("🔍"), [this] { start_full_scan(); }, actions));
    actions_layout->addWidget(_create_action_button(
        t(QStringLiteral("scan_custom")), QStringLiteral("📁"), [this] { start_custom_scan(); }, actions));
    QPushButton *update_action = _create_action_button(
        t(QStringLiteral("updates_update_now")), QStringLiteral("🔄"), [this] { _update_or_cancel(); }, actions);
    actions_layout->addWidget(update_action);
    content_layout->addWidget(actions);
    // A running update shows here too, wherever it was started.
    // While it runs, both buttons cancel it.
    auto show_update_state = [this, update_action](bool running) {
        const QString text = t(running ? QStringLiteral("updates_cancel") : QStringLiteral("updates_update_now"));
        set_button_text(update_action, QStringLiteral("🔄\n") + text);
        _dashboard_ui.status_update_btn->setText(text);
    };
    // Called once by hand, so the two buttons are right before the first signal comes.
    show_update_state(_update_running);
    // The page is the connection's context: the lambda holds update_action, which lives inside the
    // page, and the connection ends when the page is destroyed.
    connect(this, &MainWindow::update_running_changed, page, show_update_state);
    content_layout->addStretch();

    _refresh_dashboard();
    // The day count and the protection state age: read them again whenever the page shows.
    new ShowWatcher(page, [this] { _refresh_dashboard(); });
    for (void (MainWindow::*changed)() :
        { &MainWindow::scan_recorded, &MainWindow::protection_changed, &MainWindow::signatures_changed })
        connect(this, changed, page, [this] { _refresh_dashboard(); });
    return page;
}

StatCard *MainWindow::_create_stat_card(
    const QString &title, const QString &value, const QString &icon, QWidget *parent)
{
    auto *card = new StatCard(title, icon, parent);
    card->set_value(value);
    return card;
}

// The sign and the text go on two lines of the button. The callback is moved into the connected
// lambda, so it lives as long as the connection and the caller need not keep it.
QPushButton *MainWindow::_create_action_button(
    const QString &text, const QString &icon, std::function<void()> callback, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    set_button_text(button, icon + QLatin1Char('\n') + text);
    button->setObjectName(QStringLiteral("iconButton"));
    connect(button, &QPushButton::clicked, this, [callback = std::move(callback)] { callback(); });
    return button;
}

// Counts full 24-hour spans since the scan, not calendar days: 23 hours ago is today even if
// midnight lies between, 47 hours give 1 day and 48 hours give 2. A date that is missing, empty or
// not readable as a time reads as never scanned.
QString MainWindow::_format_last_scan_date(const std::optional<QString> &date_str) const
{
    if (!date_str || date_str->isEmpty())
        return t(QStringLiteral("dashboard_never"));
    const std::optional<LocalDateTime> when = parse_iso(*date_str);
    if (!when || !when->is_valid())
        return t(QStringLiteral("dashboard_never"));
    // 86,400,000,000 microseconds do not fit into 32 bits, so the LL on the first factor is needed
    // to make the whole product 64-bit.
    constexpr qint64 day_us = 24LL * 3600 * 1000000;
    const qint64 elapsed = Clock::now().to_usecs() - when->to_usecs();
    // A date ahead of the clock (the clock was set back) still counts as today.
    const qint64 days = elapsed <= 0 ? 0 : elapsed / day_us;
    if (days == 0)
        return t(QStringLiteral("dashboard_today"));
    return t(QStringLiteral("dashboard_days_ago"), { { QStringLiteral("days"), days } });
}

// Although const, this can change the store: paths without a file stamp are reported to it as
// resolved, so the next call no longer sees them.
int MainWindow::_threats_left_in_place() const
{
    // A threat dealt with outside the program (removed, moved away) no longer counts.
    QList<FilePath> gone;
    // The missing paths are only collected in the loop and resolved together after it, so the
    // store's list is not changed while it is being walked.
    int left = 0;
    for (const FilePath &path : config.threats_left()) {
        if (file_stamp(path.bytes()))
            ++left;
        else
            gone << path;
    }
    if (!gone.isEmpty())
        config.resolve_threats(gone);
    return left;
}

// Real-time protection switched off in the settings counts as fine here, since that is the user's
// choice. The answer is false only when it is wanted but not running.
bool MainWindow::_is_protected() const
{
    return !config.get(settings::real_time_protection) || realtime->is_running();
}

// The checks run in order of precedence and the first that fails gives the only reason shown. With
// old signatures and real-time protection not running, for instance, the card speaks of the
// signatures alone and offers the update; the other reason appears once they are fresh. The files
// of threats left behind are looked up only when the checks before that one have passed.
MainWindow::ProtectionState MainWindow::_protection_state() const
{
    ProtectionState state;
    // An unknown age does not count as old, and an age of exactly kStaleSignatureDays still
    // passes; only a greater one puts the state at risk.
    const std::optional<int> age = signature_age_days(scanner->database_dir, engine_database_dirs);
    if (const QString blocked = _scan_unavailable_reason(); !blocked.isEmpty()) {
        state = { false, blocked, true };
    } else if (age && *age > kStaleSignatureDays) {
        state = { false, t(QStringLiteral("dashboard_signatures_old"), { { QStringLiteral("days"), *age } }), true };
    } else if (!_is_protected()) {
        // A recorded start failure is named in the reason. Without one, or when it has no text,
        // the general "not running" message is used, so the reason is not left with an empty gap.
        const QString failure
            = _realtime_start_failure ? realtime_start_failure_text(*_realtime_start_failure) : QString();
        state = { false,
            failure.isEmpty()
                ? t(QStringLiteral("dashboard_realtime_not_running"))
                : t(QStringLiteral("dashboard_realtime_failed"), { { QStringLiteral("reason"), failure } }),
            false };
    } else if (const int left = _threats_left_in_place(); left > 0) {
        state = { false, t(QStringLiteral("dashboard_threats_left"), { { QStringLiteral("count"), left } }), false };
    } else if (const RealtimeHealth health = realtime->health(); health.degraded()) {
        state = { false,
            t(QStringLiteral("dashboard_realtime_degraded"),
                { { QStringLiteral("reason"), realtime_health_text(health) } }),
            false };
    }
    return state;
}

// An empty result means a scan can run. The engine is checked before the signatures, so with both
// missing the engine is named and *signatures_missing stays false. The flag is cleared first,
// which gives the caller a defined value on each path; callers that don't need it pass null.
QString MainWindow::_scan_unavailable_reason(bool *signatures_missing) const
{
    if (signatures_missing)
        *signatures_missing = false;
    if (!scanner->is_available())
        return t(QStringLiteral("dashboard_engine_missing"));
    if (!signatures_available(scanner->database_dir, engine_database_dirs)) {
        if (signatures_missing)
            *signatures_missing = true;
        return t(QStringLiteral("dashboard_no_signatures"));
    }
    return {};
}

// Reads everything anew and can be called as often as wanted once the page exists. It is the
// common end of page creation, of the page being shown again and of the three change signals.
void MainWindow::_refresh_dashboard()
{
    const ProtectionState state = _protection_state();
    restyle(_dashboard_ui.status_card,
        state.is_protected ? QStringLiteral("statusCardGreen") : QStringLiteral("statusCardRed"));
    _dashboard_ui.status_label->setText(
        t(state.is_protected ? QStringLiteral("status_protected") : QStringLiteral("status_at_risk")));
    restyle(_dashboard_ui.status_label,
        state.is_protected ? QStringLiteral("protectedStatus") : QStringLiteral("atRiskStatus"));
    // This line follows the running state, not the verdict, so a red card can still say that
    // monitoring is on, for example when the signatures are old.
    _dashboard_ui.status_description_label->setText(
        realtime->is_running() ? t(QStringLiteral("realtime_monitoring")) : QString());
    _dashboard_ui.status_reason_label->setText(state.reason);
    // A hidden label takes no room in the layout, while an empty visible one would leave a gap in
    // the card.
    _dashboard_ui.status_reason_label->setVisible(!state.reason.isEmpty());
    _dashboard_ui.signature_age_label->setText(signature_age_text(scanner->database_dir, engine_database_dirs));
    _dashboard_ui.status_update_btn->setVisible(state.offer_update);

    const json stats = config.get_statistics();
    // A missing date becomes a null value. That, like a number in a hand-edited file, fails the
    // is_string test and ends as "never", where get<std::string> on it would throw.
    const json date = stats.value("last_scan_date", json());
    const std::optional<QString> date_text
        = date.is_string() ? std::optional<QString>(QString::fromStdString(date.get<std::string>())) : std::nullopt;
    _dashboard_ui.last_scan_card->set_value(_format_last_scan_date(date_text));
    // Moved into the quarantine or deleted, by scans and real-time protection alike.
    _dashboard_ui.threats_blocked_card->set_value(QString::number(config.threats_blocked_total()));
    _dashboard_ui.files_scanned_card->set_value(json_number_text(stats.value("total_files_scanned", json(0))));
    _update_status_bar();
}

// Works the state out itself instead of taking it from the caller, because it is also called
// without a dashboard refresh: at window set-up and when the engine's version changes. The message
// has no timeout, so it stays until another replaces it.
void MainWindow::_update_status_bar()
{
    const bool safe = _protection_state().is_protected;
    const QString status = safe ? QStringLiteral("✓ ") + t(QStringLiteral("status_protected"))
                                : QStringLiteral("⚠ ") + t(QStringLiteral("status_at_risk"));
    // Until the engine has told its version the status stands alone.
    statusBar()->showMessage(
        _engine_status_text.isEmpty() ? status : status + QStringLiteral(" | ") + _engine_status_text);
    // The message is painted, not a child: a screen reader hears the state by the bar's name.
    const QString summary = _protection_summary();
    set_accessible_name(
        statusBar(), _engine_status_text.isEmpty() ? summary : summary + QStringLiteral(", ") + _engine_status_text);
    _update_tray_tooltip();
}

// The verdict in words alone, without the tick or warning sign, so it suits both the screen reader
// and the tooltip. At risk, the reason follows a colon.
QString MainWindow::_protection_summary() const
{
    const ProtectionState state = _protection_state();
    if (state.is_protected)
        return t(QStringLiteral("status_protected"));
    return t(QStringLiteral("status_at_risk")) + QStringLiteral(": ") + state.reason;
}

// There is no tray icon until setup_tray_icon has run. That method calls this one itself, so a
// state reached earlier still gets into the tooltip.
void MainWindow::_update_tray_tooltip()
{
    if (_shell_ui.tray_icon)
        _shell_ui.tray_icon->setToolTip(QStringLiteral("Tolvane Antivirus\n") + _protection_summary());
}

// Starts the version query and returns at once; the text follows when the probe answers. Without
// an engine no process is started and the text is set straight away.
void MainWindow::_update_engine_status()
{
    // One probe at a time: a call during a running one would otherwise start a second process and
    // replace the pointer through which _shut_down kills the first.
    if (_engine_probe)
        return;
    if (!scanner->is_available()) {
        _engine_status_text = t(QStringLiteral("status_engine_not_found"));
        _update_status_bar();
        return;
    }
    // The engine may take seconds to answer: it runs beside the event loop, and a quit
    // ends it with the window instead of waiting for it.
    auto *probe = new EngineProbe(scanner->clamscan_path, this);
    _engine_probe = probe;
    // Connected before start, so that even an immediate answer is received.
    connect(probe, &EngineProbe::answered, this, [this, probe](const QString &output) {
        // No output and output without a recognisable version both end in the "version unknown"
        // text, so the status bar does not go on as if the answer were still awaited.
        const QString version = output.isEmpty() ? QString() : short_engine_version(output);
        _engine_status_text = version.isEmpty() ? t(QStringLiteral("status_engine_version_unknown")) : version;
        _update_status_bar();
        // The probe is still emitting its signal here, so it must not be deleted on the spot; the
        // event loop does it afterwards.
        probe->deleteLater();
    });
    probe->start();
}

}  // namespace tolvane
