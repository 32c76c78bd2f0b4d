#pragma once

#include "utils/atomic_file.h"

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace tolvane {

// One stored setting: its key in config.json, the type the program reads it as, and
// its default. Read and written through the store (`config.get(settings::scan_archives)`,
// `config.set(settings::scan_archives, false)`), so the default is written only here.
// A member of another type than the setting's reads as the default.
template <typename T> struct Setting {
    const char *key;
    T fallback;
};

// Texts and lists of texts keep their defaults as plain literals, so every
// declaration is a constant.
template <> struct Setting<QString> {
    const char *key;
    const char *fallback;
};
template <> struct Setting<QStringList> {
    const char *key;
    std::initializer_list<const char *> fallback;
};
// Text or null: nothing stands for null (also for a member of another type).
using OptionalText = std::optional<QString>;
template <> struct Setting<OptionalText> {
    const char *key;
};

namespace settings {

// In the order of the defaults table (config.json of a fresh data directory).
inline constexpr Setting<QString> language { "language", "auto" };
inline constexpr Setting<QString> theme { "theme", "professional" };
inline constexpr Setting<bool> start_with_system { "start_with_system", false };
inline constexpr Setting<bool> minimize_to_tray { "minimize_to_tray", true };
inline constexpr Setting<bool> show_notifications { "show_notifications", true };
inline constexpr Setting<bool> auto_update_definitions { "auto_update_definitions", true };
inline constexpr Setting<int> update_interval_hours { "update_interval_hours", 24 };
inline constexpr Setting<OptionalText> last_definition_update { "last_definition_update" };
inline constexpr Setting<QString> private_mirror { "private_mirror", "" };
inline constexpr Setting<bool> scan_on_startup { "scan_on_startup", false };
inline constexpr Setting<bool> quarantine_threats { "quarantine_threats", true };
inline constexpr Setting<bool> scan_archives { "scan_archives", true };
inline constexpr Setting<int> max_file_size_mb { "max_file_size_mb", 100 };
inline constexpr Setting<bool> real_time_protection { "real_time_protection", false };
inline constexpr Setting<bool> realtime_scan_downloads { "realtime_scan_downloads", true };
inline constexpr Setting<bool> realtime_scan_removable { "realtime_scan_removable", true };
// Kept through the store's exclusion operations.
inline constexpr Setting<QStringList> excluded_paths { "excluded_paths", {} };
inline constexpr Setting<QStringList> excluded_extensions { "excluded_extensions", { ".log", ".tmp", ".bak" } };
// The running statistics, kept by the store when a scan is recorded.
inline constexpr Setting<long long> total_scans { "total_scans", 0 };
inline constexpr Setting<long long> total_threats_found { "total_threats_found", 0 };
inline constexpr Setting<long long> total_files_scanned { "total_files_scanned", 0 };
inline constexpr Setting<OptionalText> last_scan_date { "last_scan_date" };
inline constexpr Setting<OptionalText> last_scan_type { "last_scan_type" };
inline constexpr Setting<long long> last_scan_threats { "last_scan_threats", 0 };

// Written only once there is something to keep: not in the defaults table.
// Signature files the last update could not bring, tried again at the next check.
inline constexpr Setting<QStringList> definition_files_pending { "definition_files_pending", {} };

// Every setting of the defaults table, in its order.
template <typename Visit> void for_each_default(Visit &&visit)
{
    visit(language);
    visit(theme);
    visit(start_with_system);
    visit(minimize_to_tray);
    visit(show_notifications);
    visit(auto_update_definitions);
    visit(update_interval_hours);
    visit(last_definition_update);
    visit(private_mirror);
    visit(scan_on_startup);
    visit(quarantine_threats);
    visit(scan_archives);
    visit(max_file_size_mb);
    visit(real_time_protection);
    visit(realtime_scan_downloads);
    visit(realtime_scan_removable);
    visit(excluded_paths);
    visit(excluded_extensions);
    visit(total_scans);
    visit(total_threats_found);
    visit(total_files_scanned);
    visit(last_scan_date);
    visit(last_scan_type);
    visit(last_scan_threats);
}

}  // namespace settings

// A setting's value as the store keeps it, and back: `from_stored` gives the default
// for a member of another type (for a list: its texts, other elements left out).
json to_stored(bool value);
json to_stored(int value);
json to_stored(long long value);
json to_stored(const QString &value);
json to_stored(const QStringList &value);
json to_stored(const OptionalText &value);

bool from_stored(const json &stored, const Setting<bool> &setting);
int from_stored(const json &stored, const Setting<int> &setting);
long long from_stored(const json &stored, const Setting<long long> &setting);
QString from_stored(const json &stored, const Setting<QString> &setting);
QStringList from_stored(const json &stored, const Setting<QStringList> &setting);
OptionalText from_stored(const json &stored, const Setting<OptionalText> &setting);

json default_stored(const Setting<bool> &setting);
json default_stored(const Setting<int> &setting);
json default_stored(const Setting<long long> &setting);
json default_stored(const Setting<QString> &setting);
json default_stored(const Setting<QStringList> &setting);
json default_stored(const Setting<OptionalText> &setting);

// The type a setting is read as.
template <typename T> using setting_value_t = decltype(from_stored(json(), std::declval<const Setting<T> &>()));

// One setting with the value to store, of the setting's own type: what a page's option
// controls hand to the store.
struct SettingValue {
    template <typename T>
    SettingValue(const Setting<T> &setting, const setting_value_t<T> &value)
        : key(setting.key)
        , stored(to_stored(value))
    {
    }
    const char *key;
    json stored;
};

}  // namespace tolvane
