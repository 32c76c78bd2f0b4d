#pragma once

#include "scanner/engine_limits.h"
#include "scanner/scan_outcome.h"

#include <QString>

namespace tolvane {

// Why a file was not fully scanned, in the interface language.
QString unscanned_reason_text(UnscannedReason reason);

// "<root>: <why>": the program's own reasons in the interface language, the engine's
// words as they are.
QString failed_root_text(const FailedRoot &root);

// What became of a threat listed on the scan page.
enum class ThreatRowState : int { InPlace, Quarantined, QuarantineFailed, Changed, Deleted, DeleteFailed };
// A threat's row: what was found, where, and what became of it.
QString threat_row_text(const QString &threat, const QString &path, ThreatRowState state);

// How a scan that ran ended, told once: in a box or in a notification.
struct ScanResultMessage {
    QString state;  // the page's one-line state (its current-file label)
    QString box_title;
    QString notification_title;
    QString text;
    // Threats or locations that could not be scanned: told even where no notification can be.
    bool warning = false;
};
// `not_fully_scanned`: the files and folders the page listed as not looked at in full.
ScanResultMessage scan_result_message(const ScanOutcome &outcome, int not_fully_scanned);

}  // namespace tolvane
