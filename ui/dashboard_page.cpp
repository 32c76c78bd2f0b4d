#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "scanner/clamav_scanner.h"
#include "ui/protection_status.h"
#include "ui/show_watcher.h"
#include "utils/config.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

namespace tolvane {

namespace {
// Object names pick the theme's look; a changed name needs the style applied again.
void set_object_name(QWidget *widget, const QString &name)
{
    if (widget->objectName() == name)
        return;
    widget->setObjectName(name);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

QString json_number_text(const json &value)
{
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number())
        return QString::number(static_cast<qint64>(value.get<double>()));
    return QStringLiteral("0");
}

struct ProtectionState {
    bool is_protected = true;
    QString reason;  // translated; empty when protected
    bool offer_update = false;
};
}  // namespace

QWidget *MainWindow::_create_dashboard_page()
{
    if (engine_database_dirs.isEmpty())
        engine_database_dirs = default_engine_database_dirs(scanner->platform(), scanner->clamscan_path);

    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("dashboard_title")), true);

    status_card = new QFrame(content);
    auto *card_layout = new QHBoxLayout(status_card);
    auto *shield = new QLabel(QStringLiteral("🛡️"), status_card);
    shield->setStyleSheet(QStringLiteral("font-size: 48px;"));
    card_layout->addWidget(shield);
    auto *texts = new QVBoxLayout();
    status_label = new QLabel(status_card);
    status_label->setTextFormat(Qt::PlainText);
    status_description_label = new QLabel(status_card);
    status_description_label->setTextFormat(Qt::PlainText);
    status_description_label->setStyleSheet(QStringLiteral("color: #B0B0B0;"));
    status_reason_label = new QLabel(status_card);
    status_reason_label->setTextFormat(Qt::PlainText);
    status_reason_label->setWordWrap(true);
    texts->addWidget(status_label);
    texts->addWidget(status_description_label);
    texts->addWidget(status_reason_label);
    card_layout->addLayout(texts);
    card_layout->addStretch();
    status_update_btn = new QPushButton(t(QStringLiteral("updates_update_now")), status_card);
    connect(status_update_btn, &QPushButton::clicked, this, [this] { update_definitions(); });
    card_layout->addWidget(status_update_btn);
    auto *quick = new QPushButton(t(QStringLiteral("scan_quick")), status_card);
    quick->setObjectName(QStringLiteral("primaryButton"));
    connect(quick, &QPushButton::clicked, this, [this] { start_quick_scan(); });
    card_layout->addWidget(quick);
    content_layout->addWidget(status_card);

    auto *stats = new QHBoxLayout();
    stats->setSpacing(20);
    last_scan_card = _create_stat_card(t(QStringLiteral("dashboard_last_scan")), {}, QStringLiteral("📅"));
    threats_blocked_card
        = _create_stat_card(t(QStringLiteral("dashboard_threats_blocked")), {}, QStringLiteral("🛑"));
    files_scanned_card = _create_stat_card(t(QStringLiteral("dashboard_files_scanned")), {}, QStringLiteral("📁"));
    for (QFrame *card : { last_scan_card, threats_blocked_card, files_scanned_card })
        stats->addWidget(card);
    content_layout->addLayout(stats);

    auto *actions = new QGroupBox(t(QStringLiteral("scan_title")), content);
    auto *actions_layout = new QHBoxLayout(actions);
    actions_layout->addWidget(
        _create_action_button(t(QStringLiteral("scan_quick")), QStringLiteral("⚡"), [this] { start_quick_scan(); }));
    actions_layout->addWidget(
        _create_action_button(t(QStringLiteral("scan_full")), QStringLiteral("🔍"), [this] { start_full_scan(); }));
    actions_layout->addWidget(
        _create_action_button(t(QStringLiteral("scan_custom")), QStringLiteral("📁"), [this] { start_custom_scan(); }));
    actions_layout->addWidget(_create_action_button(
        t(QStringLiteral("updates_update_now")), QStringLiteral("🔄"), [this] { update_definitions(); }));
    content_layout->addWidget(actions);
    content_layout->addStretch();

    _refresh_dashboard();
    // The day count and the protection state age: read them again whenever the page shows.
    new ShowWatcher(page, [this] { _refresh_dashboard(); });
    _update_engine_status();
    return page;
}

QFrame *MainWindow::_create_stat_card(const QString &title, const QString &value, const QString &icon)
{
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("card"));
    auto *card_layout = new QVBoxLayout(card);
    auto *sign = new QLabel(icon, card);
    sign->setStyleSheet(QStringLiteral("font-size: 32px;"));
    auto *number = new QLabel(value, card);
    number->setObjectName(QStringLiteral("statNumber"));
    number->setTextFormat(Qt::PlainText);
    auto *label = new QLabel(title, card);
    label->setObjectName(QStringLiteral("statLabel"));
    label->setTextFormat(Qt::PlainText);
    card_layout->addWidget(sign);
    card_layout->addWidget(number);
    card_layout->addWidget(label);
    return card;
}

QPushButton *MainWindow::_create_action_button(const QString &text, const QString &icon, std::function<void()> callback)
{
    auto *button = new QPushButton(icon + QLatin1Char('\n') + text, this);
    button->setObjectName(QStringLiteral("iconButton"));
    connect(button, &QPushButton::clicked, this, [callback = std::move(callback)] { callback(); });
    return button;
}

QString MainWindow::_format_last_scan_date(const std::optional<QString> &date_str) const
{
    if (!date_str || date_str->isEmpty())
        return t(QStringLiteral("dashboard_never"));
    const std::optional<LocalDateTime> when = parse_iso(*date_str);
    if (!when || !when->is_valid())
        return t(QStringLiteral("dashboard_never"));
    constexpr qint64 day_us = 24LL * 3600 * 1000000;
    const qint64 elapsed = Clock::now().to_usecs() - when->to_usecs();
    // A date ahead of the clock (the clock was set back) still counts as today.
    const qint64 days = elapsed <= 0 ? 0 : elapsed / day_us;
    if (days == 0)
        return t(QStringLiteral("dashboard_today"));
    return t(QStringLiteral("dashboard_days_ago"), { { QStringLiteral("days"), days } });
}

bool MainWindow::_is_protected() const
{
    return !config.get_bool("real_time_protection", false) || realtime->is_running();
}

namespace {
ProtectionState protection_state(const MainWindow &window)
{
    ProtectionState state;
    if (!window.scanner->is_available()) {
        state = { false, t(QStringLiteral("dashboard_engine_missing")), true };
    } else if (!signatures_available(window.scanner->database_dir, window.engine_database_dirs)) {
        state = { false, t(QStringLiteral("dashboard_no_signatures")), true };
    } else if (!window._is_protected()) {
        state = { false, t(QStringLiteral("dashboard_realtime_not_running")), false };
    } else if (const RealtimeHealth health = window.realtime->health(); health.degraded) {
        state = { false,
            t(QStringLiteral("dashboard_realtime_degraded"), { { QStringLiteral("reason"), health.reason } }), false };
    }
    return state;
}
}  // namespace

void MainWindow::_refresh_dashboard()
{
    if (!status_card)
        return;
    const ProtectionState state = protection_state(*this);
    set_object_name(
        status_card, state.is_protected ? QStringLiteral("statusCardGreen") : QStringLiteral("statusCardRed"));
    status_label->setText(
        t(state.is_protected ? QStringLiteral("status_protected") : QStringLiteral("status_at_risk")));
    set_object_name(
        status_label, state.is_protected ? QStringLiteral("protectedStatus") : QStringLiteral("atRiskStatus"));
    status_description_label->setText(realtime->is_running() ? t(QStringLiteral("realtime_monitoring")) : QString());
    status_reason_label->setText(state.reason);
    status_reason_label->setVisible(!state.reason.isEmpty());
    status_update_btn->setVisible(state.offer_update);

    const json stats = config.get_statistics();
    const json date = stats.value("last_scan_date", json());
    const std::optional<QString> date_text
        = date.is_string() ? std::optional<QString>(QString::fromStdString(date.get<std::string>())) : std::nullopt;
    auto set_value = [](QFrame *card, const QString &text) {
        if (auto *number = card->findChild<QLabel *>(QStringLiteral("statNumber")))
            number->setText(text);
    };
    set_value(last_scan_card, _format_last_scan_date(date_text));
    set_value(threats_blocked_card, json_number_text(stats.value("total_threats_found", json(0))));
    set_value(files_scanned_card, json_number_text(stats.value("total_files_scanned", json(0))));
    _update_status_bar();
}

void MainWindow::_update_status_bar()
{
    // Until the version has arrived the shell's own text stands.
    if (_engine_status_text.isEmpty())
        return;
    const bool safe = protection_state(*this).is_protected;
    const QString status = safe ? QStringLiteral("✓ ") + t(QStringLiteral("status_protected"))
                                : QStringLiteral("⚠ ") + t(QStringLiteral("status_at_risk"));
    statusBar()->showMessage(status + QStringLiteral(" | ") + _engine_status_text);
}

void MainWindow::_update_engine_status()
{
    if (_engine_probe)
        return;
    ClamAVScanner *engine = scanner.get();
    // get_version may take ten seconds: never on the interface thread.
    QThread *probe = QThread::create([this, engine] {
        const bool available = engine->is_available();
        const QString version = available ? short_engine_version(engine->get_version()) : QString();
        QMetaObject::invokeMethod(
            this,
            [this, available, version] {
                if (!available)
                    _engine_status_text = t(QStringLiteral("status_engine_not_found"));
                else if (version.isEmpty())
                    _engine_status_text = t(QStringLiteral("status_engine_version_unknown"));
                else
                    _engine_status_text = version;
                _update_status_bar();
            },
            Qt::QueuedConnection);
    });
    probe->setParent(this);
    connect(probe, &QThread::finished, probe, &QObject::deleteLater);
    _engine_probe = probe;
    probe->start();
}

}  // namespace tolvane
