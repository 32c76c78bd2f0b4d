#pragma once

#include "scanner/update_result.h"

#include <QString>

namespace tolvane {

// The words of a signature update, in the interface language: the updater hands over
// meaning, and these are the only places its texts are made.

// Why a step failed, with the outside data it names as it is.
QString update_reason_text(const UpdateReason &reason);

// The report of one update: a headline, then every file that was due (updated,
// already current, or not updated with each reason) and freshclam's reason; a
// failure puts them on one line.
QString update_report_text(const UpdateResult &result);

QString update_progress_text(UpdateStage stage);

}  // namespace tolvane
