/*
 * Keeps the settings, the recent scans and the running totals in memory as JSON and mirrors them
 * to two files in a per-user folder. Construction makes the folders, lays the settings file over
 * the defaults and then loads the scan list. After that, settings and history are read as copies
 * under _lock, and changes are made under the same lock and then written out as a whole file,
 * unless a counter's caller puts the save off. A changed setting or exclusion is then announced to
 * the listeners once _lock is released; scan records, counters and the list of threats left in
 * place are not announced.
 */
#include "utils/config.h"

#include "utils/clock.h"
#include "utils/private_files.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane {

namespace {
std::string to_std(const QString &s)
{
    return s.toStdString();
}
}  // namespace

// Built once, on the first call, from the settings that for_each_default visits. Callers share the
// one constant object, so _load_config copies it before laying the file's values on top.
const json &Config::DEFAULT_CONFIG()
{
    static const json defaults = [] {
        json d = json::object();
        settings::for_each_default([&d](const auto &setting) { d[setting.key] = default_stored(setting); });
        return d;
    }();
    return defaults;
}

// Members are initialised in the order the class declares them, so config_dir has to be declared
// ahead of the paths built from it. In the body the folders come first: if one cannot be made, the
// exception leaves the constructor before any file is read.
Config::Config(const Platform &platform)
    : config_dir(_get_config_dir(platform))
    , config_file(QDir(config_dir).filePath(QStringLiteral("config.json")))
    , history_file(QDir(config_dir).filePath(QStringLiteral("scan_history.json")))
    , quarantine_dir(QDir(config_dir).filePath(QStringLiteral("quarantine")))
    , logs_dir(QDir(config_dir).filePath(QStringLiteral("logs")))
    , clamav_dir(_get_clamav_dir(platform))
    , _platform(platform)
{
    _ensure_dirs();
    _load_config();
    _load_scan_history();
}

QString Config::_get_config_dir(const Platform &platform)
{
    if (platform.is_windows()) {
        const QString base
            = platform.has_env(QStringLiteral("APPDATA")) ? platform.env(QStringLiteral("APPDATA")) : platform.home_dir;
        return platform.join(base, QStringLiteral("Tolvane_Antivirus"));
    }
    return platform.join(
        platform.join(platform.home_dir, QStringLiteral(".config")), QStringLiteral("Tolvane_Antivirus"));
}

QString Config::_get_clamav_dir(const Platform &platform)
{
    return platform.join(platform.base_dir, QStringLiteral("clamav_portable"));
}

void Config::_ensure_dirs() const
{
    for (const QString &dir : { config_dir, quarantine_dir, logs_dir }) {
        // mkpath also succeeds when the folder is already there, and creates missing parents. The
        // isDir check confirms that what now stands at the path is a folder.
        if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
            throw ConfigDirError(dir);
    }
    // Also a folder an earlier version made readable to all, and what it wrote there.
    // What the quarantine holds is left to its store, which keeps the entries' mode and
    // walks them beside start-up: a large quarantine would hold the window back.
    const QStringList problems
        = make_tree_private(config_dir, [this](const QString &path) { return path == quarantine_dir; });
    // Failing to tighten permissions is only logged, unlike a missing folder, so the program still
    // starts.
    for (const QString &problem : problems)
        qWarning().noquote() << QStringLiteral("Cannot make private: ") + problem;
}

void Config::_load_config()
{
    // Starting from the full defaults means that a missing or unusable file, or one that lacks
    // newer keys, still leaves the default settings in place.
    settings = DEFAULT_CONFIG();
    // A file that cannot be read in full is moved aside before the first save could
    // replace it; the members read in full before the damage still count.
    const DataFileLoad loaded = load_data_file(config_file, json::value_t::object);
    if (loaded.unreadable)
        _unreadable_files.push_back(*loaded.unreadable);
    if (!loaded.value.is_object())
        return;
    // Keys of the file replace their defaults in place; keys only in the file follow in file order.
    for (const auto &[key, value] : loaded.value.items())
        settings[key] = value;
}

void Config::_load_scan_history()
{
    _scan_history = json::array();
    // As the settings: the records read in full stay, the file itself is kept aside.
    DataFileLoad loaded = load_data_file(history_file, json::value_t::array);
    if (loaded.unreadable)
        _unreadable_files.push_back(*loaded.unreadable);
    if (loaded.value.is_array())
        _scan_history = std::move(loaded.value);
}

// Returns a copy, because a reference into settings could change or dangle once the lock is
// released. The fallback stands in for an absent key only: a stored null or a value of the wrong
// type comes back as it is.
json Config::get(const std::string &key, const json &fallback) const
{
    std::lock_guard lock(_lock);
    const auto it = settings.find(key);
    return it == settings.end() ? fallback : *it;
}

bool Config::get_bool(const std::string &key, bool fallback) const
{
    return from_stored(get(key), Setting<bool> { key.c_str(), fallback });
}

// Reads a JSON number as a count, clamped to the range of long long. 12 and 12.0 both give 12 and
// 1e6 gives 1000000, while 12.5, "12" in quotes, true and null give nothing.
std::optional<long long> whole_number(const json &value)
{
    constexpr long long max = std::numeric_limits<long long>::max();
    // Has to come before the is_number_integer test, which is also true for unsigned values: a
    // number above the signed maximum would reach the plain conversion there and wrap to a
    // negative one.
    if (value.is_number_unsigned())
        return value.get<unsigned long long>() > static_cast<unsigned long long>(max) ? max : value.get<long long>();
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float()) {
        // A hand-edited or foreign-written file may hold 12.0 or 1e6 for a count.
        const double d = value.get<double>();
        // Infinity and NaN are turned away here, before the range checks and the cast.
        if (!std::isfinite(d) || d != std::floor(d))
            return std::nullopt;
        // The constant is 2^63, one more than the largest long long, which a double cannot hold
        // exactly. Casting a double outside the range is undefined behaviour, so both ends are
        // caught before the cast.
        if (d >= 9.2233720368547758e18)
            return max;
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

int Config::get_int(const std::string &key, int fallback) const
{
    return from_stored(get(key), Setting<int> { key.c_str(), fallback });
}

// Unlike get, this also returns the fallback when the key is present but does not hold a string.
QString Config::get_string(const std::string &key, const QString &fallback) const
{
    const json v = get(key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : fallback;
}

// The caller must hold _lock, since the whole settings object is turned into text here. A failed
// write does not undo the change in memory, so the next successful save carries it along.
WriteStatus Config::_save_locked() const
{
    return write_file_atomically(config_file, dump_json(settings));
}

WriteStatus Config::set(const std::string &key, const json &value)
{
    WriteStatus status;
    {
        std::lock_guard lock(_lock);
        settings[key] = value;
        status = _save_locked();
    }
    // Outside the block above, so a listener can call get without this thread still holding _lock.
    // Listeners are told even when the write failed, because the value in memory has changed all
    // the same.
    _notify_changed(key);
    return status;
}

int Config::add_change_listener(ChangeListener listener)
{
    std::lock_guard guard(_listeners_lock);
    const int id = _next_listener++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void Config::remove_change_listener(int id)
{
    std::lock_guard guard(_listeners_lock);
    _listeners.erase(id);
}

// Listeners run one after another in the calling thread, with _listeners_lock held. A removal from
// another thread therefore waits for the round to finish, and the listener is not called after it
// returns. A listener must not remove itself from inside its call, as the loop is still standing
// on its entry.
void Config::_notify_changed(const std::string &key) const
{
    std::lock_guard guard(_listeners_lock);
    for (const auto &[id, listener] : _listeners)
        listener(key);
}

WriteStatus Config::save()
{
    std::lock_guard lock(_lock);
    return _save_locked();
}

// For totals, where anything that is not a whole number counts as zero, so the next addition
// starts afresh instead of failing.
long long stored_count(const json &value)
{
    return whole_number(value).value_or(0);
}

// Fills a record for the other overload; not_fully_scanned and end are not passed in and keep the
// values a new ScanRecord has.
WriteStatus Config::add_scan_history(const QString &scan_type, qint64 files_scanned, qint64 threats_found,
    qint64 duration_seconds, const QStringList &paths)
{
    ScanRecord record;
    record.type = scan_type;
    record.files_scanned = files_scanned;
    record.threats_found = threats_found;
    record.duration_seconds = duration_seconds;
    record.paths = paths;
    return add_scan_history(record);
}

// Writes two files in turn: the history with the new record, then the settings with the totals. If
// the history cannot be written, the totals stay untouched, though the record remains in the list
// in memory.
WriteStatus Config::add_scan_history(const ScanRecord &record)
{
    const std::string date = to_std(format_iso(Clock::now()));
    json entry = json::object();
    entry["date"] = date;
    entry["type"] = to_std(record.type);
    entry["files_scanned"] = record.files_scanned;
    entry["threats_found"] = record.threats_found;
    entry["not_fully_scanned"] = record.not_fully_scanned;
    entry["duration_seconds"] = record.duration_seconds;
    entry["end"] = to_std(record.end);
    entry["paths"] = json::array();
    for (const QString &p : record.paths)
        entry["paths"].push_back(to_std(p));

    std::lock_guard lock(_lock);
    // Newest first, which lets the trimming below cut the oldest from the end: with 100 records
    // held, the new one makes 101 and the last is dropped. get_scan_history relies on the same
    // order.
    _scan_history.insert(_scan_history.begin(), std::move(entry));
    if (_scan_history.size() > 100)
        _scan_history.erase(_scan_history.begin() + 100, _scan_history.end());
    if (WriteStatus st = write_file_atomically(history_file, dump_json(_scan_history)); !st)
        return st;

    auto count = [this](const char *key) -> long long {
        const auto it = settings.find(key);
        return it == settings.end() ? 0 : stored_count(*it);
    };
    // A count edited up to the limit stays there instead of overflowing.
    auto plus = [](long long a, long long b) {
        // The builtin reports overflow instead of wrapping. With a at the maximum and b = 1 it
        // does, and the positive b selects the maximum as the result.
        long long sum;
        if (__builtin_add_overflow(a, b, &sum))
            return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
        return sum;
    };
    // A failed scan that reached no file is kept in the history but is no scan in the totals.
    if (record.end == QLatin1String("failed") && record.files_scanned == 0)
        return WriteStatus::success();
    settings[settings::total_scans.key] = plus(count(settings::total_scans.key), 1);
    settings[settings::total_files_scanned.key] = plus(count(settings::total_files_scanned.key), record.files_scanned);
    settings[settings::total_threats_found.key] = plus(count(settings::total_threats_found.key), record.threats_found);
    // A scan that ended in another way still adds to the totals above, but the last-scan fields go
    // on describing the latest complete one.
    if (record.end == QLatin1String("complete")) {
        settings[settings::last_scan_date.key] = date;
        settings[settings::last_scan_type.key] = to_std(record.type);
        settings[settings::last_scan_threats.key] = record.threats_found;
    }
    return _save_locked();
}

namespace {
// Bounds the list of threats left in place, which is searched entry by entry and rewritten with
// the settings on each addition.
constexpr size_t kMaxThreatsLeft = 1000;

std::string today_text()
{
    // The first ten characters of the ISO form are the date, YYYY-MM-DD, in local time.
    return to_std(format_iso(Clock::now()).left(10));
}
}  // namespace

// Adds to the all-time total and, for real-time protection, to today's count as well. With save
// false the new numbers stay in memory until some later call writes the settings, which spares a
// disk write per event.
WriteStatus Config::count_threats_blocked(qint64 count, bool by_realtime, bool save)
{
    if (count <= 0)
        return WriteStatus::success();
    std::lock_guard lock(_lock);
    auto stored = [this](const char *key) -> long long {
        const auto it = settings.find(key);
        return it == settings.end() ? 0 : stored_count(*it);
    };
    long long total;
    // count is positive here, so the sum can only overflow upwards and the maximum is the right
    // limit.
    if (__builtin_add_overflow(stored("total_threats_blocked"), count, &total))
        total = std::numeric_limits<long long>::max();
    settings["total_threats_blocked"] = total;
    if (by_realtime)
        _add_day_count_locked("realtime_blocked_day", "realtime_blocked_today", count);
    return save ? _save_locked() : WriteStatus::success();
}

// The caller must hold _lock. The day and its count are two settings that belong together and are
// replaced together.
void Config::_add_day_count_locked(const char *day_key, const char *count_key, qint64 count)
{
    long long sum;
    // The old count has to be read before the day key is overwritten, or yesterday's number would
    // pass for today's. With yesterday and 7 stored, adding 3 gives 3; with today and 7 stored, it
    // gives 10.
    if (__builtin_add_overflow(_day_count_locked(day_key, count_key), count, &sum))
        sum = std::numeric_limits<long long>::max();
    settings[day_key] = today_text();
    settings[count_key] = sum;
}

// The caller must hold _lock. Reading changes nothing: an outdated count stays in the settings
// until the next addition replaces it, and is merely reported as 0.
long long Config::_day_count_locked(const char *day_key, const char *count_key) const
{
    // Another day's count is no count of today's: it starts again at local midnight.
    const auto day = settings.find(day_key);
    if (day == settings.end() || !day->is_string() || day->get<std::string>() != today_text())
        return 0;
    const auto it = settings.find(count_key);
    return it == settings.end() ? 0 : stored_count(*it);
}

WriteStatus Config::count_files_monitored(qint64 count, bool save)
{
    if (count <= 0)
        return WriteStatus::success();
    std::lock_guard lock(_lock);
    _add_day_count_locked("realtime_monitored_day", "realtime_monitored_today", count);
    return save ? _save_locked() : WriteStatus::success();
}

long long Config::realtime_files_monitored_today() const
{
    std::lock_guard lock(_lock);
    return _day_count_locked("realtime_monitored_day", "realtime_monitored_today");
}

long long Config::threats_blocked_total() const
{
    std::lock_guard lock(_lock);
    const auto it = settings.find("total_threats_blocked");
    return it == settings.end() ? 0 : stored_count(*it);
}

long long Config::realtime_threats_blocked_today() const
{
    std::lock_guard lock(_lock);
    return _day_count_locked("realtime_blocked_day", "realtime_blocked_today");
}

namespace {
// Paths are bytes that need not be text: kept in base64 in the settings file.
std::string path_key(const QByteArray &path)
{
    // JSON strings must be UTF-8, and dump_json replaces invalid bytes, so a path stored raw could
    // come back as a different one. Base64 brings the exact bytes back in threats_left.
    return path.toBase64().toStdString();
}
}  // namespace

// Paths already listed are skipped, and once the list holds 1000 entries further ones are left out
// without an error. A stored value that is not an array is replaced by a new list.
WriteStatus Config::add_threats_left(const QList<FilePath> &paths)
{
    if (paths.isEmpty())
        return WriteStatus::success();
    std::lock_guard lock(_lock);
    json list = settings.value("threats_left_in_place", json::array());
    if (!list.is_array())
        list = json::array();
    for (const FilePath &path : paths) {
        const std::string key = path_key(path.bytes());
        if (std::find(list.begin(), list.end(), json(key)) == list.end() && list.size() < kMaxThreatsLeft)
            list.push_back(key);
    }
    settings["threats_left_in_place"] = std::move(list);
    return _save_locked();
}

// Takes the given paths off the list, comparing them in their base64 form. Entries that are not
// strings match no path and are kept, and the file is written only if something was removed.
WriteStatus Config::resolve_threats(const QList<FilePath> &paths)
{
    std::lock_guard lock(_lock);
    const auto it = settings.find("threats_left_in_place");
    if (it == settings.end() || !it->is_array() || paths.isEmpty())
        return WriteStatus::success();
    json kept = json::array();
    bool changed = false;
    for (const json &entry : *it) {
        const bool resolved = entry.is_string()
            && std::any_of(paths.cbegin(), paths.cend(),
                [&entry](const FilePath &path) { return path_key(path.bytes()) == entry.get<std::string>(); });
        changed = changed || resolved;
        if (!resolved)
            kept.push_back(entry);
    }
    if (!changed)
        return WriteStatus::success();
    *it = std::move(kept);
    return _save_locked();
}

QList<FilePath> Config::threats_left() const
{
    std::lock_guard lock(_lock);
    QList<FilePath> out;
    const auto it = settings.find("threats_left_in_place");
    if (it == settings.end() || !it->is_array())
        return out;
    for (const json &entry : *it)
        if (entry.is_string())
            out << FilePath(QByteArray::fromBase64(QByteArray::fromStdString(entry.get<std::string>())));
    return out;
}

json Config::get_scan_history(int limit) const
{
    std::lock_guard lock(_lock);
    json out = json::array();
    // A negative limit gives an empty list; it must be caught before the cast to size_t, which
    // would turn -1 into a huge number and return the whole history.
    const size_t n = limit < 0 ? 0 : std::min(static_cast<size_t>(limit), _scan_history.size());
    for (size_t i = 0; i < n; ++i)
        out.push_back(_scan_history[i]);
    return out;
}

// Empties the list in memory first, then deletes the file; a file that is already absent counts as
// success. If the deletion fails, the old records are loaded again at the next start. The totals
// in the settings are not reset.
WriteStatus Config::clear_scan_history()
{
    std::lock_guard lock(_lock);
    _scan_history = json::array();
    QFile file(history_file);
    if (file.exists() && !file.remove())
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(history_file, file.errorString()));
    return WriteStatus::success();
}

// Copies the values as stored, without converting them, and puts in the default for a missing key,
// so the result has the same fields each time.
json Config::get_statistics() const
{
    std::lock_guard lock(_lock);
    json stats = json::object();
    auto field = [this, &stats](const auto &setting) {
        const auto it = settings.find(setting.key);
        stats[setting.key] = it == settings.end() ? default_stored(setting) : *it;
    };
    field(settings::total_scans);
    field(settings::total_files_scanned);
    field(settings::total_threats_found);
    field(settings::last_scan_date);
    field(settings::last_scan_type);
    field(settings::last_scan_threats);
    field(settings::last_definition_update);
    return stats;
}

QStringList Config::get_exclusions() const
{
    std::lock_guard lock(_lock);
    QStringList out;
    const auto it = settings.find(settings::excluded_paths.key);
    if (it == settings.end() || !it->is_array())
        return out;
    for (const auto &v : *it)
        if (v.is_string())
            out << QString::fromStdString(v.get<std::string>());
    return out;
}

// The work sits in _add_exclusion so that its lock is gone before the listeners run. They are
// called even when the path was already listed or the save failed, so a listener should not take
// the call as proof of a change.
WriteStatus Config::add_exclusion(const QString &path)
{
    WriteStatus status = _add_exclusion(path);
    _notify_changed(settings::excluded_paths.key);
    return status;
}

WriteStatus Config::_add_exclusion(const QString &path)
{
    std::lock_guard lock(_lock);
    json list = settings.contains(settings::excluded_paths.key) && settings[settings::excluded_paths.key].is_array()
        ? settings[settings::excluded_paths.key]
        : json::array();
    const std::string p = to_std(path);
    // Compares the exact text: two spellings of the same path count as two exclusions.
    for (const auto &v : list)
        if (v == p)
            return WriteStatus::success();
    list.push_back(p);
    settings[settings::excluded_paths.key] = std::move(list);
    return _save_locked();
}

WriteStatus Config::remove_exclusion(const QString &path)
{
    WriteStatus status = _remove_exclusion(path);
    _notify_changed(settings::excluded_paths.key);
    return status;
}

WriteStatus Config::_remove_exclusion(const QString &path)
{
    std::lock_guard lock(_lock);
    auto it = settings.find(settings::excluded_paths.key);
    if (it == settings.end() || !it->is_array())
        return WriteStatus::success();
    const std::string p = to_std(path);
    for (auto e = it->begin(); e != it->end(); ++e) {
        if (*e == p) {
            // Erasing invalidates the loop's iterators, so the function has to return here rather
            // than go on searching.
            it->erase(e);
            return _save_locked();
        }
    }
    return WriteStatus::success();
}

// Lists the folder afresh on each call and touches neither settings nor history, so it takes no
// lock. Subfolders count as entries too, and a missing folder gives an empty list and a count of
// 0.
QuarantineInfo Config::get_quarantine_info() const
{
    QuarantineInfo info;
    info.path = quarantine_dir;
    QDir dir(quarantine_dir);
    // Hidden and System bring in dot files and, on Unix, broken links and special files, which a
    // plain listing would leave out of the count.
    info.files = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    info.count = static_cast<int>(info.files.size());
    return info;
}

}  // namespace tolvane
