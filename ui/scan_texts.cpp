#include "ui/scan_texts.h"

#include "i18n/i18n.h"

namespace tolvane {

QString unscanned_reason_text(UnscannedReason reason)
{
    switch (reason) {
    case UnscannedReason::TooLarge:
        return t(QStringLiteral("scan_unscanned_too_large"));
    case UnscannedReason::TooDeep:
        return t(QStringLiteral("scan_unscanned_too_deep"));
    case UnscannedReason::TooManyFiles:
        return t(QStringLiteral("scan_unscanned_too_many_files"));
    case UnscannedReason::Encrypted:
        return t(QStringLiteral("scan_unscanned_encrypted"));
    case UnscannedReason::OtherLimit:
        return t(QStringLiteral("scan_unscanned_other_limit"));
    case UnscannedReason::Unreadable:
        return t(QStringLiteral("scan_unscanned_unreadable"));
    case UnscannedReason::FolderUnreadable:
        return t(QStringLiteral("scan_unscanned_folder_unreadable"));
    case UnscannedReason::Gone:
        return t(QStringLiteral("scan_unscanned_gone"));
    case UnscannedReason::EngineFailed:
        return t(QStringLiteral("scan_unscanned_engine_failed"));
    }
    return t(QStringLiteral("scan_unscanned_other_limit"));
}

}  // namespace tolvane
