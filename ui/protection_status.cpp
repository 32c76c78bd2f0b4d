/*
 * Words the engine version and the age of the virus signatures for display. The age is the clock's
 * time less the build time of the daily database, in whole days; the text adds the build date, or
 * falls back on the user's own signatures when no daily database is found.
 */
#include "ui/protection_status.h"

#include "i18n/i18n.h"
#include "utils/clock.h"

namespace tolvane {

QString short_engine_version(const QString &version_line)
{
    const QString line = version_line.trimmed();
    if (line.isEmpty() || line.startsWith(QStringLiteral("Unknown (error")))
        return {};
    // A line without "/" comes back whole, only trimmed.
    return line.section(QLatin1Char('/'), 0, 0).trimmed();
}

std::optional<int> signature_age_days(const QString &database_dir, const QStringList &system_dirs)
{
    const std::optional<QDateTime> built = daily_build_time(database_dir, system_dirs);
    if (!built)
        return std::nullopt;
    constexpr qint64 day_us = 24LL * 3600 * 1000000;
    // The build time is made local before the subtraction. The division cuts down: 47 hours count
    // as 1 day.
    const qint64 elapsed = Clock::now().to_usecs() - LocalDateTime::from_qdatetime(built->toLocalTime()).to_usecs();
    // Built "in the future" (a clock set back) counts as today.
    return elapsed <= 0 ? 0 : static_cast<int>(elapsed / day_us);
}

QString signature_age_text(const QString &database_dir, const QStringList &system_dirs)
{
    const std::optional<QDateTime> built = daily_build_time(database_dir, system_dirs);
    // This looks the database up a second time and may find nothing where the first look did, so
    // both results are tested.
    const std::optional<int> days = signature_age_days(database_dir, system_dirs);
    if (!built || !days) {
        // Signatures of the user's own load and detect without any official database.
        if (const int own = own_signature_files(database_dir); own > 0)
            return t(QStringLiteral("updates_signatures_own"), { { QStringLiteral("count"), own } });
        return t(QStringLiteral("updates_definitions_none"));
    }
    return t(QStringLiteral("updates_signatures_age"),
        { { QStringLiteral("date"), built->toLocalTime().date().toString(Qt::ISODate) },
            { QStringLiteral("days"), *days } });
}

}  // namespace tolvane
