/*
 * Keeps scan schedules as records read from and written to a JSON file, works out when each is
 * next due, and fires due ones from a background thread. The constructor loads the records and
 * recalculates the next run of enabled ones; nothing fires until start() launches the loop. Each
 * pass hands due records to the callback, moves them to their following run and saves. _lock
 * guards the record list and the file, while _wait_mutex guards the loop's generation and active
 * flag; the two are never held together. Values of the wrong JSON type stay in the record's
 * unreadable_values and keep it from running.
 */
#include "scheduler/scan_scheduler.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#ifdef Q_OS_WIN
#define NOMINMAX
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tolvane {

QString default_schedule_name(const QString &scan_type, const QString &frequency)
{
    // Only the first letter is raised and the rest lowered, so "daily" and "DAILY" both give
    // "Daily".
    const auto title = [](const QString &word) { return word.left(1).toUpper() + word.mid(1).toLower(); };
    // The frequency fills %1 and the type %2. The two-argument arg() replaces both in one step, so
    // a "%2" inside the frequency text is not replaced again.
    return QStringLiteral("%1 %2 Scan").arg(title(frequency), title(scan_type));
}

QString to_text(ScanFrequency frequency)
{
    switch (frequency) {
    case ScanFrequency::DAILY:
        return QStringLiteral("daily");
    case ScanFrequency::WEEKLY:
        return QStringLiteral("weekly");
    case ScanFrequency::MONTHLY:
        return QStringLiteral("monthly");
    }
    // Reached only by a value outside the enum. The empty text matches no frequency in
    // calculate_next_run, so such a record gets no next run.
    return {};
}

std::optional<std::pair<int, int>> parse_schedule_time(const QString &text)
{
    // Each part takes one or two ASCII digits, so "7:5" gives 7 and 5, while "007:05" does not
    // match. The range check below then refuses texts such as "24:00" and "12:60".
    static const QRegularExpression re(QStringLiteral(R"(^([0-9]{1,2}):([0-9]{1,2})$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int hour = m.captured(1).toInt();
    const int minute = m.captured(2).toInt();
    if (hour > 23 || minute > 59)
        return std::nullopt;
    return std::make_pair(hour, minute);
}

// ---- ScheduledScan ----

namespace {

// An unset value is written as null, which keeps it apart from an empty text when the file is read
// back.
json text_or_null(const std::optional<QString> &value)
{
    return value ? json(value->toStdString()) : json(nullptr);
}

json int_or_null(const std::optional<int> &value)
{
    return value ? json(*value) : json(nullptr);
}

// Takes whole numbers that fit an int and nothing else: 2.0 is a floating-point value and gives
// nothing, and 4294967297 is refused rather than cut down to 1.
std::optional<int> as_int(const json &value)
{
    // is_number_integer() is also true for unsigned values, so these are excluded here and tested
    // in their own branch, where no value is read through the wrong signedness.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
    } else if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return static_cast<int>(v);
    }
    return std::nullopt;
}

}  // namespace

// The names set_field accepts. A new field needs an entry here, a line in to_dict and a branch in
// set_field; with the entry alone, set_field would return true and drop the value.
const std::vector<std::string> &ScheduledScan::FIELDS()
{
    static const std::vector<std::string> fields = { "id", "name", "scan_type", "frequency", "time", "day_of_week",
        "day_of_month", "enabled", "custom_paths", "last_run", "next_run" };
    return fields;
}

// Only the presence of these is checked, not their type. A record with "time": null still loads,
// with the null kept in unreadable_values, so it is listed but never runs.
const std::vector<std::string> &ScheduledScan::REQUIRED_FIELDS()
{
    static const std::vector<std::string> fields = { "id", "name", "scan_type", "frequency", "time" };
    return fields;
}

json ScheduledScan::to_dict() const
{
    json paths = nullptr;
    if (custom_paths) {
        paths = json::array();
        for (const QString &p : *custom_paths)
            paths.push_back(p.toStdString());
    }
    json out = json::object();
    out["id"] = id.toStdString();
    out["name"] = name.toStdString();
    out["scan_type"] = scan_type.toStdString();
    out["frequency"] = frequency.toStdString();
    out["time"] = time.toStdString();
    out["day_of_week"] = int_or_null(day_of_week);
    out["day_of_month"] = int_or_null(day_of_month);
    out["enabled"] = enabled;
    out["custom_paths"] = std::move(paths);
    out["last_run"] = text_or_null(last_run);
    out["next_run"] = text_or_null(next_run);
    for (const auto &[field, value] : unreadable_values.items())
        out[field] = value;
    return out;
}

bool ScheduledScan::set_field(const std::string &field, const json &value)
{
    const auto &fields = FIELDS();
    if (std::find(fields.begin(), fields.end(), field) == fields.end())
        return false;
    // The new value decides afresh whether the field is readable. Without this, a corrected field
    // would keep its old bad value, which would block the record and overwrite the correction in
    // to_dict.
    unreadable_values.erase(field);
    bool readable = true;

    auto text = [&](QString &target) {
        if (value.is_string()) {
            target = QString::fromStdString(value.get<std::string>());
        } else {
            // Shown as the stored JSON so the user can see what is wrong.
            target = QString::fromStdString(value.dump());
            readable = false;
        }
    };
    auto optional_text = [&](std::optional<QString> &target) {
        if (value.is_null())
            target.reset();
        else if (value.is_string())
            target = QString::fromStdString(value.get<std::string>());
        else {
            target.reset();
            readable = false;
        }
    };
    // Null means unset and is readable. Any other value that as_int refuses leaves the field empty
    // and is kept as unreadable. Ranges such as 0 to 6 are not checked here but in
    // calculate_next_run.
    auto optional_int = [&](std::optional<int> &target) {
        target = as_int(value);
        readable = value.is_null() || target.has_value();
    };

    if (field == "id")
        text(id);
    else if (field == "name")
        text(name);
    else if (field == "scan_type")
        text(scan_type);
    else if (field == "frequency")
        text(frequency);
    else if (field == "time")
        text(time);
    else if (field == "day_of_week")
        optional_int(day_of_week);
    else if (field == "day_of_month")
        optional_int(day_of_month);
    else if (field == "enabled") {
        // A value that is not a boolean counts as disabled, and the original is kept for writing
        // back.
        readable = value.is_boolean();
        enabled = readable && value.get<bool>();
    } else if (field == "custom_paths") {
        custom_paths.reset();
        if (value.is_array()) {
            QStringList paths;
            // One entry that is not text makes the whole list unreadable. custom_paths then stays
            // unset instead of holding part of the list, and the full array is kept.
            for (const json &p : value) {
                if (!p.is_string()) {
                    readable = false;
                    break;
                }
                paths.append(QString::fromStdString(p.get<std::string>()));
            }
            if (readable)
                custom_paths = paths;
        } else {
            readable = value.is_null();
        }
    } else if (field == "last_run")
        optional_text(last_run);
    else if (field == "next_run")
        optional_text(next_run);

    if (!readable)
        unreadable_values[field] = value;
    return true;
}

std::optional<ScheduledScan> ScheduledScan::from_dict(const json &object)
{
    if (!object.is_object())
        return std::nullopt;
    for (const std::string &field : REQUIRED_FIELDS()) {
        if (!object.contains(field))
            return std::nullopt;
    }
    ScheduledScan record;
    // Optional fields missing from the object keep their defaults, so a record without "enabled"
    // is enabled. One unknown member refuses the whole record.
    for (const auto &[key, value] : object.items()) {
        if (!record.set_field(key, value))
            return std::nullopt;
    }
    return record;
}

// ---- Next run ----

std::optional<QString> ScanScheduler::calculate_next_run(const ScheduledScan &record, const LocalDateTime &now)
{
    // The result is strictly later than now, or nothing when the record is disabled, holds an
    // unreadable value, or has a bad time, day or frequency. A record without a next run is passed
    // over by the loop.
    if (!record.enabled || !record.unreadable_values.empty())
        return std::nullopt;
    const auto hour_minute = parse_schedule_time(record.time);
    if (!hour_minute)
        return std::nullopt;
    const QTime at(hour_minute->first, hour_minute->second, 0);
    const QDate today = now.date;

    auto candidate_on = [&](const QDate &date) {
        LocalDateTime c;
        c.date = date;
        c.time = at;
        c.microsecond = 0;
        return c;
    };

    LocalDateTime candidate;
    if (record.frequency == QStringLiteral("daily")) {
        candidate = candidate_on(today);
        // Equality counts as past. A daily 08:00 schedule handled at exactly 08:00:00 moves to
        // tomorrow; otherwise the same run would come due again in the next pass.
        if (candidate <= now)
            candidate = candidate_on(today.addDays(1));
    } else if (record.frequency == QStringLiteral("weekly")) {
        if (!record.day_of_week || *record.day_of_week < 0 || *record.day_of_week > 6)
            return std::nullopt;
        // Qt numbers Monday to Sunday 1 to 7 and the record 0 to 6, hence the minus one. For a
        // Monday schedule on a Thursday, d is 0 - 3 = -3, which becomes 4 days ahead.
        int d = *record.day_of_week - (today.dayOfWeek() - 1);
        if (d < 0)
            d += 7;
        candidate = candidate_on(today.addDays(d));
        // Only possible when d is 0, that is today with the time already reached, so the run moves
        // a full week on.
        if (candidate <= now)
            candidate = candidate_on(today.addDays(d + 7));
    } else if (record.frequency == QStringLiteral("monthly")) {
        if (!record.day_of_month || *record.day_of_month < 1 || *record.day_of_month > 31)
            return std::nullopt;
        // A day the month lacks (the 31st in April) falls on its last day instead of never.
        auto day_in = [&](int year, int month) {
            // The first of the month always exists, so it is used to ask for the month's length.
            // Day 31 in April gives min(31, 30) = 30.
            const QDate first(year, month, 1);
            return QDate(year, month, std::min(*record.day_of_month, first.daysInMonth()));
        };
        candidate = candidate_on(day_in(today.year(), today.month()));
        if (candidate <= now) {
            // The day is worked out again for the following month, not carried over: after 30
            // April, a schedule for day 31 goes to 31 May. December rolls over to January of the
            // next year.
            const bool december = today.month() == 12;
            candidate
                = candidate_on(day_in(december ? today.year() + 1 : today.year(), december ? 1 : today.month() + 1));
        }
    } else {
        return std::nullopt;
    }
    return format_iso_seconds(candidate);
}

std::optional<QString> ScanScheduler::_calculate_next_run(const ScheduledScan &record) const
{
    return calculate_next_run(record, Clock::now());
}

// ---- ScanScheduler ----

namespace {
// Shown by debuggers and process tools. Linux keeps 15 bytes of it.
void name_current_thread(const char *name)
{
#ifdef Q_OS_WIN
    SetThreadDescription(GetCurrentThread(), QString::fromLatin1(name).toStdWString().c_str());
#elif defined(Q_OS_MACOS)
    pthread_setname_np(name);
#else
    // The buffer is zeroed and at most 15 bytes are copied, so it always ends in a null byte.
    // "Tolvane-Scheduler" has 17 characters and becomes "Tolvane-Schedul"; Linux refuses a longer
    // name instead of shortening it.
    char shortened[16] = {};
    std::memcpy(shortened, name, std::min(std::strlen(name), sizeof(shortened) - 1));
    pthread_setname_np(pthread_self(), shortened);
#endif
}
}  // namespace

ScanScheduler::ScanScheduler(const QString &dir, Callback callback, std::chrono::milliseconds pass_interval)
    : config_dir(dir)
    , schedule_file(QDir(dir).filePath(QStringLiteral("schedules.json")))
    , on_scan_triggered(std::move(callback))
    , _pass_interval(pass_interval)
{
    _load_schedules();
}

ScanScheduler::~ScanScheduler()
{
    // stop() gives up after two seconds, for example while a callback is still running; the join
    // after it has no limit.
    stop();
    // The loop uses this object: it must be gone before the members are.
    if (_thread.joinable())
        _thread.join();
}

void ScanScheduler::_load_schedules()
{
    std::lock_guard lock(_lock);
    _schedules.clear();
    // What cannot be read in full is moved aside before a save could replace it; the
    // schedules that can be read still run.
    const DataFileLoad data = load_data_file(schedule_file, json::value_t::array);
    _unreadable_file = data.unreadable;
    if (!data.value.is_array())
        return;
    std::vector<ScheduledScan> loaded;
    int refused = 0;
    for (const json &element : data.value) {
        if (auto record = ScheduledScan::from_dict(element))
            loaded.push_back(std::move(*record));
        else
            ++refused;
    }
    // Single records were refused although the file itself could be read. The next save writes
    // only the loaded ones, so the file is set aside first, unless load_data_file has already
    // reported it.
    if (refused > 0 && !_unreadable_file)
        _unreadable_file
            = keep_unreadable_aside(schedule_file, QStringLiteral("%1 schedules cannot be read").arg(refused));
    // A run that fell due while the program was closed is skipped, not caught up.
    const LocalDateTime now = Clock::now();
    for (ScheduledScan &record : loaded) {
        if (!record.enabled)
            continue;
        // next_run is calculated anew anyway, so a bad stored value is dropped. Left in place, it
        // would make calculate_next_run return nothing.
        record.unreadable_values.erase("next_run");
        record.next_run = calculate_next_run(record, now);
    }
    _schedules = std::move(loaded);
}

// Writes the complete list every time, including records that are disabled or hold unreadable
// values.
WriteStatus ScanScheduler::_save_schedules() const
{
    if (!QDir().mkpath(config_dir))
        return WriteStatus::failure(QStringLiteral("%1: cannot create the folder").arg(config_dir));
    json list = json::array();
    for (const ScheduledScan &record : _schedules)
        list.push_back(record.to_dict());
    return write_file_atomically(schedule_file, dump_json(list, /*escape_non_ascii=*/true));
}

// Call with _lock held and use the pointer only while it is held: adding or removing a record can
// move the others. Returns null for an unknown id.
ScheduledScan *ScanScheduler::_find(const QString &schedule_id)
{
    for (ScheduledScan &record : _schedules) {
        if (record.id == schedule_id)
            return &record;
    }
    return nullptr;
}

std::vector<ScheduledScan> ScanScheduler::get_schedules() const
{
    // The caller gets a copy, so it can read the records without the lock while the loop changes
    // its own.
    std::lock_guard lock(_lock);
    return _schedules;
}

ScheduledScan ScanScheduler::add_schedule(const QString &name, ScanType scan_type, ScanFrequency frequency,
    const QString &time, std::optional<int> day_of_week, std::optional<int> day_of_month,
    std::optional<QStringList> custom_paths, WriteStatus *write_status)
{
    ScheduledScan record;
    // The id is the first group of the UUID's text, eight hexadecimal digits.
    record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    record.name = name;
    record.scan_type = to_text(scan_type);
    record.frequency = to_text(frequency);
    record.time = time;
    record.day_of_week = day_of_week;
    record.day_of_month = day_of_month;
    record.enabled = true;
    record.custom_paths = std::move(custom_paths);
    // A time or day that the rules refuse does not stop the record from being added; it is saved
    // without a next run and does not fire until an update makes it valid.
    record.next_run = _calculate_next_run(record);

    std::lock_guard lock(_lock);
    _schedules.push_back(record);
    const WriteStatus status = _save_schedules();
    if (write_status)
        *write_status = status;
    return record;
}

bool ScanScheduler::remove_schedule(const QString &schedule_id, WriteStatus *write_status)
{
    std::lock_guard lock(_lock);
    for (auto it = _schedules.begin(); it != _schedules.end(); ++it) {
        if (it->id != schedule_id)
            continue;
        // The iterator is invalid after the erase, so the function must return without going on
        // with the loop. The result is true even when the save fails.
        _schedules.erase(it);
        const WriteStatus status = _save_schedules();
        if (write_status)
            *write_status = status;
        return true;
    }
    return false;
}

std::optional<ScheduledScan> ScanScheduler::update_schedule(
    const QString &schedule_id, const json &changes, WriteStatus *write_status)
{
    std::lock_guard lock(_lock);
    ScheduledScan *record = _find(schedule_id);
    if (!record)
        return std::nullopt;
    // A name of the program's making follows the type and frequency; one the user chose stays.
    const bool named_by_us = record->name == default_schedule_name(record->scan_type, record->frequency);
    if (changes.is_object()) {
        for (const auto &[field, value] : changes.items())
            record->set_field(field, value);  // names that are not fields are ignored
        if (named_by_us && !changes.contains("name"))
            record->name = default_schedule_name(record->scan_type, record->frequency);
    }
    // A next_run given in the changes has no effect: it is always recalculated from the other
    // fields, and an unreadable one must not block that.
    record->unreadable_values.erase("next_run");
    record->next_run = _calculate_next_run(*record);
    const WriteStatus status = _save_schedules();
    if (write_status)
        *write_status = status;
    return *record;
}

bool ScanScheduler::enable_schedule(const QString &schedule_id, bool enabled, WriteStatus *write_status)
{
    // Going through update_schedule also refreshes next_run: enabling counts from the present
    // moment, and disabling clears it.
    return update_schedule(schedule_id, json { { "enabled", enabled } }, write_status).has_value();
}

std::optional<ScheduledScan> ScanScheduler::get_next_scheduled_scan() const
{
    std::lock_guard lock(_lock);
    const ScheduledScan *best = nullptr;
    for (const ScheduledScan &record : _schedules) {
        if (!record.enabled || !record.next_run)
            continue;
        // The texts are compared directly. Enabled records get next_run from calculate_next_run in
        // one ISO format, in which text order is time order. On a tie the earlier record in the
        // list wins.
        if (!best || *record.next_run < *best->next_run)
            best = &record;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

// ---- The loop ----

void ScanScheduler::start()
{
    // The exchange tests and sets in one step, so a second start() while running does nothing.
    if (_running.exchange(true))
        return;
    std::uint64_t generation;
    {
        std::lock_guard lock(_wait_mutex);
        // After a stop() that timed out, the old loop may still be in a pass and would find
        // _running true again. The changed generation is what tells it to end.
        generation = ++_generation;
    }
    // A loop from before a stop that has not ended yet sees the new generation and
    // ends after its pass; wait for it so two loops never run.
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
    {
        std::lock_guard lock(_wait_mutex);
        // Set after the old thread is joined, so its final clearing cannot undo this, and before
        // the new thread exists, so a stop() right away still waits for it.
        _loop_active = true;
    }
    _thread = std::thread([this, generation] {
        name_current_thread("Tolvane-Scheduler");
        _scheduler_loop(generation);
        {
            std::lock_guard lock(_wait_mutex);
            _loop_active = false;
        }
        _loop_ended.notify_all();
    });
}

void ScanScheduler::stop()
{
    {
        // Under the wait mutex, so the loop cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(_wait_mutex);
        _running = false;
    }
    _wake.notify_all();
    if (!_thread.joinable())
        return;
    std::unique_lock lock(_wait_mutex);
    // The flag is cleared when the loop returns, so the join is then short. After a timeout the
    // thread stays joinable, and the next start() or the destructor joins it.
    if (_loop_ended.wait_for(lock, std::chrono::seconds(2), [this] { return !_loop_active; })) {
        lock.unlock();
        _thread.join();
    }
}

void ScanScheduler::_scheduler_loop(std::uint64_t generation)
{
    // Call with _wait_mutex held, which guards _generation.
    auto ours = [&] { return _running.load() && _generation == generation; };
    for (;;) {
        {
            std::lock_guard lock(_wait_mutex);
            if (!ours())
                return;
        }
        // Runs without _wait_mutex, so stop() can set its flag during a long pass. The first pass
        // comes at once, not after an interval.
        _run_pass();
        std::unique_lock lock(_wait_mutex);
        // True means this loop should end; a plain timeout gives false and leads to the next pass.
        // The predicate also absorbs spurious wake-ups.
        if (_wake.wait_for(lock, _pass_interval, [&] { return !ours(); }))
            return;
    }
}

void ScanScheduler::_run_pass()
{
    // One time serves the whole pass: it decides what is due, becomes last_run and is the base for
    // the following next_run.
    const LocalDateTime now = Clock::now();
    std::lock_guard lock(_lock);
    try {
        for (ScheduledScan &record : _schedules) {
            if (!record.enabled || !record.next_run)
                continue;
            const auto due = parse_iso(*record.next_run);
            if (!due)
                throw std::runtime_error(
                    "cannot read next run \"" + record.next_run->toStdString() + "\" of " + record.id.toStdString());
            if (now < *due)
                continue;
            if (on_scan_triggered) {
                // The callback sees last_run and next_run as they were before this firing. It runs
                // on the loop's thread with _lock held, so it must not call operations that take
                // that lock, and other threads' calls wait until it returns.
                const ScheduledScan fired = record;
                on_scan_triggered(fired);
            }
            record.last_run = format_iso(now);
            // From this pass's time: the following occurrence, however many were missed.
            record.next_run = calculate_next_run(record, now);
            // Saved after each firing, so an error at a later record does not lose this one's new
            // times.
            const WriteStatus status = _save_schedules();
            if (!status)
                throw std::runtime_error(status.error.toStdString());
        }
    } catch (const std::exception &e) {
        // An error ends this pass but not the loop, and the records after it wait for the next
        // pass. If the callback threw, next_run has not moved and the same record is tried again;
        // after a failed save it has moved in memory, so the scan is not repeated.
        std::cout << "Scheduler error: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Scheduler error: unknown error" << std::endl;
    }
}

}  // namespace tolvane
