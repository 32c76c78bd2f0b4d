#pragma once

#include "scanner/signature_database.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

// The engine's version line ("ClamAV 1.4.6/27000/Mon …") without the signature
// part, or empty when it is a failure text or empty.
QString short_engine_version(const QString &version_line);

// Older than this, the signatures are stale whatever the last update time says.
constexpr int kStaleSignatureDays = 7;

// Whole days since the daily signatures scans use were built; nothing when there are none.
std::optional<int> signature_age_days(const QString &database_dir, const QStringList &system_dirs);

// "Signatures from 2026-12-19 — 2 day(s) old", or that there are none.
QString signature_age_text(const QString &database_dir, const QStringList &system_dirs);

}  // namespace tolvane
