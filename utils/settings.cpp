/*
 * Converts settings between their C++ types and the JSON the store keeps; the overload is picked
 * by the value's type or by the Setting<T> passed. Reading reports no error: a value that does not
 * fit yields the fallback, or no text for OptionalText. Defaults take the same JSON shapes that
 * reading accepts, so a stored default reads back unchanged.
 */
#include "utils/settings.h"

#include "utils/config.h"

#include <limits>

namespace tolvane {

json to_stored(bool value)
{
    return value;
}

json to_stored(int value)
{
    return value;
}

json to_stored(long long value)
{
    return value;
}

json to_stored(const QString &value)
{
    return value.toStdString();
}

json to_stored(const QStringList &value)
{
    // Made an array explicitly, because a default json is null: an empty list would then fail
    // is_array() when read, and the defaults would come back.
    json list = json::array();
    for (const QString &item : value)
        list.push_back(item.toStdString());
    return list;
}

json to_stored(const OptionalText &value)
{
    return value ? json(value->toStdString()) : json(nullptr);
}

bool from_stored(const json &stored, const Setting<bool> &setting)
{
    return stored.is_boolean() ? stored.get<bool>() : setting.fallback;
}

int from_stored(const json &stored, const Setting<int> &setting)
{
    const std::optional<long long> n = whole_number(stored);
    // Checked before the cast: 3000000000 does not fit a 32-bit int, so update_interval_hours
    // reads as 24 then, not as a wrapped number.
    if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max())
        return static_cast<int>(*n);
    return setting.fallback;
}

long long from_stored(const json &stored, const Setting<long long> &setting)
{
    return whole_number(stored).value_or(setting.fallback);
}

QString from_stored(const json &stored, const Setting<QString> &setting)
{
    return stored.is_string() ? QString::fromStdString(stored.get<std::string>()) : QString::fromUtf8(setting.fallback);
}

QStringList from_stored(const json &stored, const Setting<QStringList> &setting)
{
    QStringList out;
    // An empty array passes this test and stays empty, so clearing excluded_extensions does not
    // bring back ".log", ".tmp" and ".bak".
    if (!stored.is_array()) {
        for (const char *item : setting.fallback)
            out << QString::fromUtf8(item);
        return out;
    }
    for (const json &item : stored)
        if (item.is_string())
            out << QString::fromStdString(item.get<std::string>());
    return out;
}

OptionalText from_stored(const json &stored, const Setting<OptionalText> &)
{
    if (stored.is_string())
        return QString::fromStdString(stored.get<std::string>());
    return std::nullopt;
}

json default_stored(const Setting<bool> &setting)
{
    return setting.fallback;
}

json default_stored(const Setting<int> &setting)
{
    return setting.fallback;
}

json default_stored(const Setting<long long> &setting)
{
    return setting.fallback;
}

json default_stored(const Setting<QString> &setting)
{
    return setting.fallback;
}

json default_stored(const Setting<QStringList> &setting)
{
    json list = json::array();
    for (const char *item : setting.fallback)
        list.push_back(item);
    return list;
}

json default_stored(const Setting<OptionalText> &)
{
    // This type has no fallback field; null reads back as nullopt.
    return nullptr;
}

}  // namespace tolvane
