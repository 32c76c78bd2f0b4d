#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "scheduler/scan_scheduler.h"
#include "ui/accessibility.h"
#include "ui/accessible_text.h"
#include "ui/check_table_accessible.h"
#include "ui/message_box.h"
#include "ui/page_format.h"
#include "ui/page_parts.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace tolvane {

namespace {

enum SchedulerColumn { kEnabledColumn = 0, kTypeColumn, kFrequencyColumn, kDayColumn, kTimeColumn, kNextRunColumn };
constexpr int kColumnCount = kNextRunColumn + 1;

// The record's id travels in the first cell of its row, so an edit acts on the record
// it was made on even if the list moved meanwhile.
constexpr int kIdRole = Qt::UserRole;

const QStringList &scan_type_values()
{
    static const QStringList values = { to_text(ScanType::QUICK), to_text(ScanType::FULL), to_text(ScanType::CUSTOM) };
    return values;
}

const QStringList &frequency_values()
{
    static const QStringList values
        = { to_text(ScanFrequency::DAILY), to_text(ScanFrequency::WEEKLY), to_text(ScanFrequency::MONTHLY) };
    return values;
}

// Monday first, as day_of_week counts, in the interface's language.
QStringList weekday_names()
{
    const QLocale locale(get_current_language());
    QStringList names;
    for (int day = 1; day <= 7; ++day) {
        const QString name = locale.standaloneDayName(day, QLocale::LongFormat);
        names << name.left(1).toUpper() + name.mid(1);
    }
    return names;
}

QStringList month_days()
{
    QStringList days;
    for (int day = 1; day <= 31; ++day)
        days << QString::number(day);
    return days;
}

// What the Day cell offers: a weekday for a weekly schedule, a day of the month for a
// monthly one, nothing for the others.
QStringList day_choices(const QString &frequency)
{
    if (frequency == to_text(ScanFrequency::WEEKLY))
        return weekday_names();
    if (frequency == to_text(ScanFrequency::MONTHLY))
        return month_days();
    return {};
}

QString day_text(const ScheduledScan &record)
{
    if (record.frequency == to_text(ScanFrequency::WEEKLY) && record.day_of_week && *record.day_of_week >= 0
        && *record.day_of_week <= 6)
        return weekday_names().at(*record.day_of_week);
    if (record.frequency == to_text(ScanFrequency::MONTHLY) && record.day_of_month)
        return QString::number(*record.day_of_month);
    return QStringLiteral("-");
}

// The stored value whose title-case text the cell shows, or nothing.
std::optional<QString> value_of_cell_text(const QString &text, const QStringList &values)
{
    for (const QString &value : values) {
        if (display_stored_value(value) == text)
            return value;
    }
    return std::nullopt;
}

// An editor takes the whole cell: the theme pads the items' text, and an editor in the
// padded text rectangle alone is a few pixels high.
class WholeCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Named after its column, as a screen reader should say it.
        if (editor)
            set_control_name(editor, index.model()->headerData(index.column(), Qt::Horizontal).toString());
        return editor;
    }

    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        editor->setGeometry(option.rect);
    }
};

// The enabled cell: a check box in the middle of the cell, drawn and toggled here.
// The toolkit's own one sits where the theme's item padding does not expect it and
// comes out drawn twice.
class CheckCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        cell.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        QStyle *style = cell.widget ? cell.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);

        QStyleOptionViewItem box = cell;
        box.rect = indicator_rect(option);
        box.state &= ~(QStyle::State_On | QStyle::State_Off | QStyle::State_HasFocus);
        box.state |= checked(index) ? QStyle::State_On : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, cell.widget);
    }

    bool editorEvent(
        QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        if (!(index.flags() & Qt::ItemIsUserCheckable) || !(index.flags() & Qt::ItemIsEnabled))
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::LeftButton || !indicator_rect(option).contains(mouse->position().toPoint()))
                return false;
            if (event->type() == QEvent::MouseButtonRelease)
                toggle(model, index);
            return true;
        }
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key != Qt::Key_Space && key != Qt::Key_Select)
                return false;
            toggle(model, index);
            return true;
        }
        default:
            return false;
        }
    }

private:
    static bool checked(const QModelIndex &index)
    {
        return index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
    }

    static void toggle(QAbstractItemModel *model, const QModelIndex &index)
    {
        model->setData(index, checked(index) ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

    static QRect indicator_rect(const QStyleOptionViewItem &option)
    {
        const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        const QSize size(style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget),
            style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget));
        return QStyle::alignedRect(option.direction, Qt::AlignCenter, size, option.rect);
    }
};

// Type and frequency cells are chosen from their values, never typed.
class ValueChoiceDelegate : public WholeCellDelegate {
public:
    ValueChoiceDelegate(QStringList values, QObject *parent)
        : WholeCellDelegate(parent)
        , _values(std::move(values))
    {
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        auto *combo = new QComboBox(parent);
        // Named after its column, not after the value it shows.
        set_control_name(combo, index.model()->headerData(index.column(), Qt::Horizontal).toString());
        for (const QString &value : _values)
            combo->addItem(display_stored_value(value), value);
        return combo;
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *combo = static_cast<QComboBox *>(editor);
        // A value from an edited file that is none of ours selects nothing.
        combo->setCurrentIndex(combo->findText(index.data(Qt::DisplayRole).toString()));
    }

    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override
    {
        auto *combo = static_cast<QComboBox *>(editor);
        if (combo->currentIndex() >= 0 && combo->currentText() != index.data(Qt::DisplayRole).toString())
            model->setData(index, combo->currentText(), Qt::EditRole);
    }

private:
    QStringList _values;
};

// The Day cell's choices depend on the row's frequency, which the cell beside it holds;
// otherwise it is chosen as the type and frequency are.
class DayChoiceDelegate : public ValueChoiceDelegate {
public:
    explicit DayChoiceDelegate(QObject *parent)
        : ValueChoiceDelegate({}, parent)
    {
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const QString frequency
            = value_of_cell_text(index.siblingAtColumn(kFrequencyColumn).data().toString(), frequency_values())
                  .value_or(QString());
        const QStringList choices = day_choices(frequency);
        if (choices.isEmpty())
            return nullptr;
        auto *combo = new QComboBox(parent);
        set_control_name(combo, index.model()->headerData(index.column(), Qt::Horizontal).toString());
        combo->addItems(choices);
        return combo;
    }
};

QTableWidgetItem *read_only_item(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

void report_write_failure(QWidget *parent, const WriteStatus &status)
{
    tolvane::report_write_failure(parent, status, QStringLiteral("scheduler_save_failed"));
}

}  // namespace

QWidget *MainWindow::_create_scheduler_page()
{
    const auto [page, content, content_layout] = _create_page_frame(t(QStringLiteral("scheduler_title")));

    _scheduler_ui.scheduler_table = new QTableWidget(content);
    set_accessible_name(_scheduler_ui.scheduler_table, t(QStringLiteral("scheduler_title")));
    // Ticked from a screen reader as from the mouse: the box changes the schedule.
    mark_check_column(_scheduler_ui.scheduler_table, kEnabledColumn);
    // Tab leaves the table (the arrows move between cells), so the page's buttons are reached.
    _scheduler_ui.scheduler_table->setTabKeyNavigation(false);
    _scheduler_ui.scheduler_table->setColumnCount(kColumnCount);
    _scheduler_ui.scheduler_table->setHorizontalHeaderLabels(
        { t(QStringLiteral("scheduler_enabled")), t(QStringLiteral("scheduler_type")),
            t(QStringLiteral("scheduler_frequency")), t(QStringLiteral("scheduler_day")),
            t(QStringLiteral("scheduler_time")), t(QStringLiteral("scheduler_next_run")) });
    _scheduler_ui.scheduler_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Short cells under headers that can be long: they take their header's width,
    // type and frequency (whose editors need the room) share the rest.
    for (int column : { kEnabledColumn, kTimeColumn, kNextRunColumn })
        _scheduler_ui.scheduler_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    _scheduler_ui.scheduler_table->setItemDelegateForColumn(
        kTypeColumn, new ValueChoiceDelegate(scan_type_values(), _scheduler_ui.scheduler_table));
    _scheduler_ui.scheduler_table->setItemDelegateForColumn(
        kFrequencyColumn, new ValueChoiceDelegate(frequency_values(), _scheduler_ui.scheduler_table));
    _scheduler_ui.scheduler_table->setItemDelegateForColumn(
        kDayColumn, new DayChoiceDelegate(_scheduler_ui.scheduler_table));
    _scheduler_ui.scheduler_table->setItemDelegateForColumn(
        kTimeColumn, new WholeCellDelegate(_scheduler_ui.scheduler_table));
    _scheduler_ui.scheduler_table->setItemDelegateForColumn(
        kEnabledColumn, new CheckCellDelegate(_scheduler_ui.scheduler_table));
    _refresh_scheduler_table();
    // Activation is a double click or Enter; the enabled cell is not editable, so it
    // is activated rather than opened.
    connect(
        _scheduler_ui.scheduler_table, &QTableWidget::cellActivated, this, &MainWindow::_on_scheduler_cell_activated);
    // Queued: the change arrives while the cell's editor is being closed, and a
    // refused time opens a message box, which must not run inside that.
    connect(_scheduler_ui.scheduler_table, &QTableWidget::cellChanged, this, &MainWindow::_on_scheduler_cell_changed,
        Qt::QueuedConnection);
    content_layout->addWidget(_scheduler_ui.scheduler_table);

    auto *buttons = new QHBoxLayout();
    auto *add_btn = _scheduler_ui.add_schedule_btn = new QPushButton(t(QStringLiteral("scheduler_add")), content);
    connect(add_btn, &QPushButton::clicked, this, &MainWindow::_add_schedule);
    auto *remove_btn = _scheduler_ui.remove_schedule_btn
        = new QPushButton(t(QStringLiteral("scheduler_remove")), content);
    remove_btn->setObjectName(QStringLiteral("dangerButton"));
    connect(remove_btn, &QPushButton::clicked, this, &MainWindow::_remove_schedule);
    buttons->addWidget(add_btn);
    buttons->addWidget(remove_btn);
    buttons->addStretch();
    content_layout->addLayout(buttons);
    content_layout->addStretch();
    connect(this, &MainWindow::schedules_changed, page, [this] { _refresh_scheduler_table(); });
    return page;
}

void MainWindow::_refresh_scheduler_table()
{
    const std::vector<ScheduledScan> records = scheduler->get_schedules();
    // Filling the cells is not an edit.
    const QSignalBlocker blocker(_scheduler_ui.scheduler_table);
    _scheduler_ui.scheduler_table->setRowCount(static_cast<int>(records.size()));
    for (int row = 0; row < static_cast<int>(records.size()); ++row) {
        const ScheduledScan &record = records[static_cast<size_t>(row)];
        // A check box the user ticks; the record changes when its state does.
        auto *enabled_item = read_only_item(QString());
        enabled_item->setFlags(enabled_item->flags() | Qt::ItemIsUserCheckable);
        enabled_item->setCheckState(record.enabled ? Qt::Checked : Qt::Unchecked);
        enabled_item->setData(kIdRole, record.id);
        // Shown as a tick alone; a screen reader says the column and the ticked state.
        enabled_item->setData(Qt::AccessibleTextRole, t(QStringLiteral("scheduler_enabled")));
        _scheduler_ui.scheduler_table->setItem(row, kEnabledColumn, enabled_item);
        _scheduler_ui.scheduler_table->setItem(
            row, kTypeColumn, new QTableWidgetItem(display_stored_value(record.scan_type)));
        _scheduler_ui.scheduler_table->setItem(
            row, kFrequencyColumn, new QTableWidgetItem(display_stored_value(record.frequency)));
        // A daily schedule has no day to choose.
        const QString day = day_text(record);
        _scheduler_ui.scheduler_table->setItem(
            row, kDayColumn, day_choices(record.frequency).isEmpty() ? read_only_item(day) : new QTableWidgetItem(day));
        _scheduler_ui.scheduler_table->setItem(row, kTimeColumn, new QTableWidgetItem(record.time));
        // An unreadable stored next run (a disabled record from an edited file) shows as none.
        const QString next_run = record.next_run ? format_display_date(*record.next_run) : QString();
        _scheduler_ui.scheduler_table->setItem(
            row, kNextRunColumn, read_only_item(next_run.isEmpty() ? QStringLiteral("-") : next_run));
    }
}

void MainWindow::_add_schedule()
{
    WriteStatus status;
    scheduler->add_schedule(default_schedule_name(to_text(ScanType::QUICK), to_text(ScanFrequency::DAILY)),
        ScanType::QUICK, ScanFrequency::DAILY, QStringLiteral("03:00"), std::nullopt, std::nullopt, std::nullopt,
        &status);
    _refresh_scheduler_table();
    report_write_failure(this, status);
}

void MainWindow::_remove_schedule()
{
    const QList<QTableWidgetItem *> selected = _scheduler_ui.scheduler_table->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    std::vector<ScheduledScan> records = scheduler->get_schedules();
    if (row < 0 || row >= static_cast<int>(records.size()))
        return;
    const QString id = records[static_cast<size_t>(row)].id;
    if (MessageBox::question(this, t(QStringLiteral("scheduler_remove")),
            t(QStringLiteral("scheduler_confirm_remove"),
                { { QStringLiteral("time"), records[static_cast<size_t>(row)].time } }),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Yes)
        != QMessageBox::Yes)
        return;
    // The loop may have changed the list while the question was open: remove by id.
    records = scheduler->get_schedules();
    if (std::none_of(records.begin(), records.end(), [&](const ScheduledScan &r) { return r.id == id; }))
        return;
    WriteStatus status;
    scheduler->remove_schedule(id, &status);
    _refresh_scheduler_table();
    report_write_failure(this, status);
}

void MainWindow::_on_scheduler_cell_activated(int row, int column)
{
    if (column != kEnabledColumn)
        return;
    const QTableWidgetItem *id_item = _scheduler_ui.scheduler_table->item(row, kEnabledColumn);
    if (!id_item)
        return;
    const QString id = id_item->data(kIdRole).toString();
    for (const ScheduledScan &record : scheduler->get_schedules()) {
        if (record.id != id)
            continue;
        WriteStatus status;
        scheduler->enable_schedule(id, !record.enabled, &status);
        _refresh_scheduler_table();
        report_write_failure(this, status);
        return;
    }
}

void MainWindow::_on_scheduler_cell_changed(int row, int column)
{
    const QTableWidgetItem *id_item = _scheduler_ui.scheduler_table->item(row, kEnabledColumn);
    const QTableWidgetItem *item = _scheduler_ui.scheduler_table->item(row, column);
    if (!id_item || !item)
        return;
    const QString id = id_item->data(kIdRole).toString();
    std::optional<ScheduledScan> record;
    for (const ScheduledScan &r : scheduler->get_schedules()) {
        if (r.id == id) {
            record = r;
            break;
        }
    }
    if (!record) {
        _refresh_scheduler_table();
        return;
    }

    if (column == kEnabledColumn) {
        const bool enabled = item->checkState() == Qt::Checked;
        if (enabled == record->enabled)
            return;
        WriteStatus status;
        scheduler->enable_schedule(id, enabled, &status);
        _refresh_scheduler_table();
        report_write_failure(this, status);
        return;
    }

    const QString text = item->text().trimmed();
    json changes = json::object();
    if (column == kTimeColumn) {
        const auto hour_minute = parse_schedule_time(text);
        if (!hour_minute) {
            _refresh_scheduler_table();  // the cell shows the stored time again
            MessageBox::warning(this, t(QStringLiteral("scheduler_title")),
                t(QStringLiteral("scheduler_invalid_time"), { { QStringLiteral("time"), text } }));
            return;
        }
        const QString time = QStringLiteral("%1:%2")
                                 .arg(hour_minute->first, 2, 10, QLatin1Char('0'))
                                 .arg(hour_minute->second, 2, 10, QLatin1Char('0'));
        if (time != record->time)
            changes["time"] = time.toStdString();
    } else if (column == kTypeColumn) {
        const auto value = value_of_cell_text(text, scan_type_values());
        if (value && *value != record->scan_type)
            changes["scan_type"] = value->toStdString();
    } else if (column == kDayColumn) {
        const qsizetype index = day_choices(record->frequency).indexOf(text);
        if (record->frequency == to_text(ScanFrequency::WEEKLY) && index >= 0 && record->day_of_week != int(index))
            changes["day_of_week"] = int(index);
        if (record->frequency == to_text(ScanFrequency::MONTHLY) && index >= 0
            && record->day_of_month != int(index) + 1)
            changes["day_of_month"] = int(index) + 1;
    } else if (column == kFrequencyColumn) {
        const auto value = value_of_cell_text(text, frequency_values());
        if (value && *value != record->frequency) {
            changes["frequency"] = value->toStdString();
            // A record that becomes weekly or monthly without a day starts on today's
            // weekday or day of the month, which the Day cell then offers to change.
            const QDate today = Clock::now().date;
            if (*value == to_text(ScanFrequency::WEEKLY) && !record->day_of_week)
                changes["day_of_week"] = today.dayOfWeek() - 1;
            if (*value == to_text(ScanFrequency::MONTHLY) && !record->day_of_month)
                changes["day_of_month"] = today.day();
        }
    }

    if (changes.empty()) {
        _refresh_scheduler_table();
        return;
    }
    WriteStatus status;
    scheduler->update_schedule(id, changes, &status);
    _refresh_scheduler_table();
    report_write_failure(this, status);
}

void MainWindow::_on_scheduled_scan(const ScheduledScan &schedule)
{
    // The loop has moved this record's next run on by now; show it.
    emit schedules_changed();

    if (schedule.scan_type == to_text(ScanType::QUICK)) {
        start_quick_scan();
    } else if (schedule.scan_type == to_text(ScanType::FULL)) {
        start_full_scan();
    } else if (schedule.scan_type == to_text(ScanType::CUSTOM)) {
        // The folders that are still there; with none left there is nothing to scan.
        QStringList paths;
        for (const QString &path : schedule.custom_paths.value_or(QStringList())) {
            if (!path.isEmpty() && QFileInfo::exists(path))
                paths.append(path);
        }
        if (!paths.isEmpty())
            start_custom_scan_paths(paths);
    }
}

}  // namespace tolvane
