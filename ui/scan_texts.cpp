#include "ui/scan_texts.h"

#include "i18n/i18n.h"
#include "ui/page_format.h"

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
    case UnscannedReason::NotRegularFile:
        return t(QStringLiteral("scan_unscanned_not_regular_file"));
    }
    return t(QStringLiteral("scan_unscanned_other_limit"));
}

QString failed_root_text(const FailedRoot &root)
{
    QString why = root.message;
    // The program's own reason, then the engine's words, when it gave any.
    auto with_details = [&root](const QString &reason) {
        return root.message.isEmpty() ? reason : reason + QStringLiteral(": ") + root.message;
    };
    if (root.error == ScanError::PathMissing)
        why = t(QStringLiteral("scan_reason_path_missing"));
    else if (root.error == ScanError::EngineMissing)
        why = t(QStringLiteral("scan_reason_engine_missing"));
    else if (root.error == ScanError::EngineCrashed)
        why = with_details(t(QStringLiteral("scan_reason_engine_crashed")));
    else if (root.error == ScanError::EngineExited)
        why = with_details(
            t(QStringLiteral("scan_reason_engine_exited"), { { QStringLiteral("code"), root.exit_code } }));
    else if (root.error == ScanError::EngineError && why.isEmpty())
        why = t(QStringLiteral("scan_reason_engine_error"));
    else if (why.isEmpty())
        why = t(QStringLiteral("scan_error_unexpected"));
    return root.path + QStringLiteral(": ") + why;
}

QString threat_row_text(const QString &threat, const QString &path, ThreatRowState state)
{
    // A hidden mark in the name would turn the rest of the row around, state included.
    QString text = QStringLiteral("⚠️ ") + threat + QStringLiteral(" - ") + hidden_marks_shown(path);
    QString key;
    switch (state) {
    case ThreatRowState::InPlace:
        return text;
    case ThreatRowState::Quarantined:
        key = QStringLiteral("scan_threat_quarantined");
        break;
    case ThreatRowState::QuarantineFailed:
        key = QStringLiteral("scan_threat_quarantine_failed");
        break;
    case ThreatRowState::Changed:
        key = QStringLiteral("scan_threat_changed");
        break;
    case ThreatRowState::Deleted:
        key = QStringLiteral("scan_threat_deleted");
        break;
    case ThreatRowState::DeleteFailed:
        key = QStringLiteral("scan_threat_delete_failed");
        break;
    }
    return text + QStringLiteral(" (") + t(key) + QLatin1Char(')');
}

}  // namespace tolvane
