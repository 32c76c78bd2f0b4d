/*
 * Turns the configuration into the fixed set of values one scan works from, and converts scan
 * kinds and outcomes to text. A request takes its settings by value, so a later change in the
 * configuration reaches only requests built after it.
 */
#include "scanner/scan_request.h"

#include "scanner/scan_outcome.h"

#include "utils/config.h"
#include "utils/settings.h"

#include <QDir>

namespace tolvane {

QString to_text(ScanType type)
{
    switch (type) {
    case ScanType::QUICK:
        return QStringLiteral("quick");
    case ScanType::FULL:
        return QStringLiteral("full");
    case ScanType::CUSTOM:
        return QStringLiteral("custom");
    }
    return {};
}

// Compares with what to_text gives, so the two directions cannot drift apart; the match is exact,
// and "Quick" or an empty text gives nothing. A new scan type must be added to this list too, or
// its text will not read back.
std::optional<ScanType> scan_type_from_text(const QString &text)
{
    for (const ScanType type : { ScanType::QUICK, ScanType::FULL, ScanType::CUSTOM }) {
        if (text == to_text(type))
            return type;
    }
    return std::nullopt;
}

QStringList program_data_dirs(const Config &config)
{
    // filePath only joins names: a folder that does not exist yet is listed all the same.
    const QDir data(config.config_dir);
    return { config.quarantine_dir, data.filePath(QStringLiteral("clamav_db")), config.logs_dir,
        data.filePath(QStringLiteral("freshclam")), data.filePath(QStringLiteral("clamav_db_in_use")) };
}

ScanSettings ScanSettings::from_config(const Config &config)
{
    ScanSettings read;
    read.excluded_paths = config.get_exclusions();
    // Kept apart from the user's exclusions because the run also checks each result's path against
    // these folders alone.
    read.own_data_dirs = program_data_dirs(config);
    read.scan_archives = config.get(settings::scan_archives);
    read.limits = EngineLimits::from_config(config);
    return read;
}

ScanRequest ScanRequest::from_config(ScanType type, QStringList paths, const Config &config)
{
    ScanRequest request;
    request.type = type;
    request.paths = std::move(paths);
    request.settings = ScanSettings::from_config(config);
    request.quarantine_threats = config.get(settings::quarantine_threats);
    return request;
}

QString to_text(ScanOutcome::End end)
{
    switch (end) {
    case ScanOutcome::End::Complete:
        return QStringLiteral("complete");
    case ScanOutcome::End::Stopped:
        return QStringLiteral("stopped");
    case ScanOutcome::End::Failed:
        return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace tolvane
