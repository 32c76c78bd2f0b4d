#pragma once

#include "utils/atomic_file.h"
#include "utils/data_file.h"
#include "utils/fs_path.h"
#include "utils/platform.h"
#include "utils/settings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

// The data directory could not be created; start-up cannot go on.
class ConfigDirError : public std::runtime_error {
public:
    explicit ConfigDirError(const QString &dir)
        : std::runtime_error("Cannot create the data directory " + dir.toStdString())
        , path(dir)
    {
    }
    QString path;  // the folder that could not be made
};

// One finished scan as the history keeps it. `end` is how it ended: "complete",
// "stopped" (by the user) or "failed" (a path could not be scanned); records written
// before it existed read as "complete", and their not_fully_scanned as 0.
struct ScanRecord {
    QString type;
    qint64 files_scanned = 0;
    qint64 threats_found = 0;
    qint64 not_fully_scanned = 0;
    qint64 duration_seconds = 0;
    QString end = QStringLiteral("complete");
    QStringList paths;
};

struct QuarantineInfo {
    int count = 0;
    QString path;
    QStringList files;
};

// A count as the store reads it from its file: a whole number as it is (also 12.0 or
// 1e6), one beyond the 64-bit range at that limit, anything else (a fraction, a text,
// null) as 0.
long long stored_count(const json &value);

// The one store of the program's persistent state: settings, statistics,
// exclusions and scan history. Every operation runs under one lock, held across
// the file write it performs; values are handed out as copies.
// The value of a JSON number that holds a whole number (also written as 12.0 or 1e6),
// clamped to the range of long long; nothing for fractions, other types and NaN.
std::optional<long long> whole_number(const json &value);

class Config {
public:
    // Throws ConfigDirError when the data directory cannot be created.
    explicit Config(const Platform &platform = Platform::current());

    static const json &DEFAULT_CONFIG();

    // The stored value when the key is present (even null); the fallback otherwise.
    json get(const std::string &key, const json &fallback = nullptr) const;
    // Typed readers for callers that need a plain value: a member of another type
    // than the fallback's reads as the fallback.
    bool get_bool(const std::string &key, bool fallback) const;
    int get_int(const std::string &key, int fallback) const;
    QString get_string(const std::string &key, const QString &fallback = {}) const;

    WriteStatus set(const std::string &key, const json &value);
    WriteStatus save();

    // A declared setting, read as its type (utils/settings.h).
    template <typename T> setting_value_t<T> get(const Setting<T> &setting) const
    {
        return from_stored(stored(setting), setting);
    }
    // The member as it is stored, of whatever type, for a reader that takes other types
    // itself; the default when it is absent.
    template <typename T> json stored(const Setting<T> &setting) const
    {
        return get(setting.key, default_stored(setting));
    }
    template <typename T> WriteStatus set(const Setting<T> &setting, const setting_value_t<T> &value)
    {
        return set(setting.key, to_stored(value));
    }
    WriteStatus set(const SettingValue &value) { return set(value.key, value.stored); }

    WriteStatus add_scan_history(const QString &scan_type, qint64 files_scanned, qint64 threats_found,
        qint64 duration_seconds, const QStringList &paths = {});
    // Only a complete scan becomes the "last scan" of the statistics: a stopped or
    // failed one says nothing about the files it did not reach.
    WriteStatus add_scan_history(const ScanRecord &record);
    json get_scan_history(int limit = 50) const;
    WriteStatus clear_scan_history();
    json get_statistics() const;

    // Threats blocked: moved into the quarantine (by a scan or real-time protection)
    // or deleted by the user. The one count the dashboard and the real-time page show;
    // a later restore takes nothing off it.
    // With save false the count is kept in memory (read at once) until the next save().
    WriteStatus count_threats_blocked(qint64 count, bool by_realtime, bool save = true);
    long long threats_blocked_total() const;
    // Blocked by real-time protection on the local calendar day of now.
    long long realtime_threats_blocked_today() const;
    // Files real-time protection scanned on the local calendar day of now: kept beside
    // the blocked count so the two agree after a restart. With save false as above.
    WriteStatus count_files_monitored(qint64 count, bool save = true);
    long long realtime_files_monitored_today() const;
    // Threats found and left where they were (quarantine off, or the move failed), by
    // their exact path bytes: the dashboard stays at risk while any of them is there.
    WriteStatus add_threats_left(const QList<FilePath> &paths);
    WriteStatus resolve_threats(const QList<FilePath> &paths);
    QList<FilePath> threats_left() const;

    WriteStatus add_exclusion(const QString &path);
    WriteStatus remove_exclusion(const QString &path);
    QStringList get_exclusions() const;

    QuarantineInfo get_quarantine_info() const;

    // Called after every change of a setting or the exclusions with the key that changed
    // (`excluded_paths` for the exclusions), on the changing thread and outside the
    // store's lock; must not block. Returns an id for removal.
    using ChangeListener = std::function<void(const std::string &key)>;
    int add_change_listener(ChangeListener listener);
    void remove_change_listener(int id);

    const Platform &platform() const { return _platform; }

    // The settings and history files that could not be read in full at construction,
    // each moved aside (or why it could not be).
    const std::vector<UnreadableFile> &unreadable_files() const { return _unreadable_files; }

    // Fixed at construction.
    const QString config_dir;
    const QString config_file;
    const QString history_file;
    const QString quarantine_dir;
    const QString logs_dir;
    const QString clamav_dir;

    static QString _get_config_dir(const Platform &platform);
    static QString _get_clamav_dir(const Platform &platform);

private:
    void _ensure_dirs() const;
    void _notify_changed(const std::string &key) const;
    WriteStatus _add_exclusion(const QString &path);
    WriteStatus _remove_exclusion(const QString &path);
    void _load_config();
    void _load_scan_history();
    WriteStatus _save_locked() const;
    // A count of today's kept as two members: `day_key` the local date, `count_key` the count.
    void _add_day_count_locked(const char *day_key, const char *count_key, qint64 count);
    long long _day_count_locked(const char *day_key, const char *count_key) const;

    Platform _platform;
    mutable std::mutex _lock;
    json settings;
    json _scan_history;
    std::vector<UnreadableFile> _unreadable_files;  // fixed at construction
    mutable std::mutex _listeners_lock;
    std::map<int, ChangeListener> _listeners;
    int _next_listener = 1;
};

}  // namespace tolvane
