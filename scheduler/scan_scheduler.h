#pragma once

#include "scanner/scan_request.h"
#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/data_file.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane {

enum class ScanFrequency { DAILY, WEEKLY, MONTHLY };

// Records keep the text value, so the file reads "quick", "daily", ... (ScanType's
// text is the scan request's).
QString to_text(ScanFrequency frequency);
// The name the program gives a schedule of this type and frequency ("Daily Quick Scan",
// "Weekly Full Scan"); it stays in English, as the records' other stored texts.
QString default_schedule_name(const QString &scan_type, const QString &frequency);

// Hour and minute of a "HH:MM" text: two whole numbers of one or two digits around
// one colon, hour 0-23, minute 0-59. Nothing for anything else.
std::optional<std::pair<int, int>> parse_schedule_time(const QString &text);

// One scheduled scan. The eleven fields, in file order.
struct ScheduledScan {
    QString id;
    QString name;
    QString scan_type;
    QString frequency;
    QString time;
    std::optional<int> day_of_week;  // 0 Monday .. 6 Sunday
    std::optional<int> day_of_month;  // 1 .. 31
    bool enabled = true;
    std::optional<QStringList> custom_paths;
    std::optional<QString> last_run;
    std::optional<QString> next_run;

    // Not a field: values of a stored record that had the wrong JSON type, by field
    // name, written back unchanged so a rewrite loses nothing. A record holding any
    // never runs; assigning the field replaces the value.
    json unreadable_values = json::object();

    static const std::vector<std::string> &FIELDS();
    static const std::vector<std::string> &REQUIRED_FIELDS();

    json to_dict() const;
    // Nothing unless the object has the five required members and no member that is
    // not a field.
    static std::optional<ScheduledScan> from_dict(const json &object);
    // Sets one field from a JSON value; false (and nothing changed) for a name that is
    // not a field.
    bool set_field(const std::string &name, const json &value);
};

// Keeps the scheduled scans, stores them in "schedules.json" and fires due ones from
// a background loop through a callback. Thread-safe: the interface thread calls the
// operations while the loop runs.
class ScanScheduler {
public:
    using Callback = std::function<void(const ScheduledScan &)>;

    // pass_interval is the wait between passes; only tests shorten it.
    explicit ScanScheduler(const QString &config_dir, Callback on_scan_triggered = {},
        std::chrono::milliseconds pass_interval = std::chrono::seconds(60));
    ~ScanScheduler();
    ScanScheduler(const ScanScheduler &) = delete;
    ScanScheduler &operator=(const ScanScheduler &) = delete;

    // Every change rewrites the file; when that fails the change still holds in
    // memory and write_status (when given) carries the error.
    std::vector<ScheduledScan> get_schedules() const;
    ScheduledScan add_schedule(const QString &name, ScanType scan_type, ScanFrequency frequency, const QString &time,
        std::optional<int> day_of_week = std::nullopt, std::optional<int> day_of_month = std::nullopt,
        std::optional<QStringList> custom_paths = std::nullopt, WriteStatus *write_status = nullptr);
    bool remove_schedule(const QString &schedule_id, WriteStatus *write_status = nullptr);
    // changes: a JSON object from field name to new value, applied in its order.
    std::optional<ScheduledScan> update_schedule(
        const QString &schedule_id, const json &changes, WriteStatus *write_status = nullptr);
    bool enable_schedule(const QString &schedule_id, bool enabled = true, WriteStatus *write_status = nullptr);
    std::optional<ScheduledScan> get_next_scheduled_scan() const;

    void start();
    // Returns once the loop has ended, or after 2 s at most.
    void stop();
    bool is_running() const { return _running.load(); }

    // The schedule file when it could not be read in full at construction: moved aside
    // (or why it could not be), the schedules read from it kept.
    const std::optional<UnreadableFile> &unreadable_file() const { return _unreadable_file; }

    // The next run of record as from now; the rules are in the .cpp.
    static std::optional<QString> calculate_next_run(const ScheduledScan &record, const LocalDateTime &now);
    std::optional<QString> _calculate_next_run(const ScheduledScan &record) const;

    const QString config_dir;
    const QString schedule_file;
    const Callback on_scan_triggered;

private:
    void _load_schedules();
    WriteStatus _save_schedules() const;  // caller holds _lock
    void _scheduler_loop(std::uint64_t generation);
    void _run_pass();
    ScheduledScan *_find(const QString &schedule_id);

    const std::chrono::milliseconds _pass_interval;
    std::vector<ScheduledScan> _schedules;
    std::optional<UnreadableFile> _unreadable_file;  // set at construction
    std::atomic<bool> _running { false };
    std::thread _thread;

    // The schedule lock: the list, its records and the writing of the file.
    mutable std::mutex _lock;

    // The loop's wait, cut short by stop() and start().
    std::mutex _wait_mutex;
    std::condition_variable _wake;
    std::condition_variable _loop_ended;
    std::uint64_t _generation = 0;  // guarded by _wait_mutex; a loop runs only for its own
    bool _loop_active = false;  // guarded by _wait_mutex
};

}  // namespace tolvane
