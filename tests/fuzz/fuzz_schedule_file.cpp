// schedules.json as found at start-up: loading, next-run rules at awkward moments,
// an edit that rewrites the file, and a reload of what was written.
#include "fuzz_support.h"
#include "scheduler/scan_scheduler.h"

#include <cstdint>

using namespace tolvane;
using namespace tolvane::fuzz;

namespace {
LocalDateTime at(int y, int m, int d, int hh, int mm, int ss, int us)
{
    LocalDateTime t;
    t.date = QDate(y, m, d);
    t.time = QTime(hh, mm, ss);
    t.microsecond = us;
    return t;
}

json dicts(const std::vector<ScheduledScan> &list)
{
    json out = json::array();
    for (const ScheduledScan &r : list)
        out.push_back(r.to_dict());
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const FuzzHome home;
    static const bool clock_set = [] {
        Clock::set_override([] { return at(2027, 12, 31, 23, 59, 59, 999999); });
        return true;
    }();
    (void)clock_set;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    home.write(QStringLiteral("schedules.json"), bytes);

    ScanScheduler scheduler(home.data_dir());
    const std::vector<ScheduledScan> list = scheduler.get_schedules();
    static const LocalDateTime moments[] = {
        at(2027, 12, 31, 23, 59, 59, 999999),
        at(2028, 2, 29, 3, 0, 0, 0),
        at(2028, 1, 31, 12, 0, 0, 1),
        at(2026, 3, 20, 10, 0, 0, 0),
        at(2026, 4, 30, 0, 0, 0, 0),
    };
    for (const ScheduledScan &record : list) {
        for (const LocalDateTime &now : moments) {
            const auto next = ScanScheduler::calculate_next_run(record, now);
            if (next) {
                const auto parsed = parse_iso(*next);
                FUZZ_CHECK(parsed.has_value());
                FUZZ_CHECK(now < *parsed);  // never at or before now, so nothing fires twice
            }
        }
        // A record survives its own round trip.
        const auto again = ScheduledScan::from_dict(record.to_dict());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->to_dict() == record.to_dict());
    }
    (void)scheduler.get_next_scheduled_scan();
    if (list.empty())
        return 0;

    // Rewrite the file through an edit and load it again: the same records.
    WriteStatus status;
    FUZZ_CHECK(scheduler.enable_schedule(list.front().id, list.front().enabled, &status));
    FUZZ_CHECK(status);
    const json written = read_json_file(scheduler.schedule_file);
    FUZZ_CHECK(written.is_array());
    ScanScheduler reloaded(home.data_dir());
    FUZZ_CHECK(dicts(reloaded.get_schedules()) == dicts(scheduler.get_schedules()));
    return 0;
}
