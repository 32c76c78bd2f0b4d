/*
 * Turns scan results into sentences for the user, looking up wording by key through t() so that it
 * follows the interface language. Small values map straight to one text: a reason a file was not
 * fully scanned, or the state of a threat's row. The summary of a whole scan is built on top of
 * these: scan_result_message first turns each failed root into a line with failed_root_text, then
 * picks titles and text from how the scan ended. The functions keep no state of their own, so they
 * can be called in any order.
 */
#include "ui/scan_texts.h"

#include "i18n/i18n.h"
#include "ui/page_format.h"

#include <QStringList>

namespace tolvane {

QString unscanned_reason_text(UnscannedReason reason)
{
    // No default label, so a compiler that checks enum switches can point out a newly added reason
    // that has no text here.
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
    // Reached only by a value outside the cases above; it reads as the general limit instead of
    // leaving the row blank.
    return t(QStringLiteral("scan_unscanned_other_limit"));
}

QString failed_root_text(const FailedRoot &root)
{
    // Starts as the engine's message, which may be empty. It survives to the end for EngineError
    // and for errors not named below; a missing path or engine replaces it outright.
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

// The threat name goes in as given; only the path passes through hidden_marks_shown.
QString threat_row_text(const QString &threat, const QString &path, ThreatRowState state)
{
    // A hidden mark in the name would turn the rest of the row around, state included.
    QString text = QStringLiteral("⚠️ ") + threat + QStringLiteral(" - ") + hidden_marks_shown(path);
    QString key;
    switch (state) {
    case ThreatRowState::InPlace:
        // A threat still in place has nothing to report, so its row ends after the path, without
        // brackets.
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

ScanResultMessage scan_result_message(const ScanOutcome &outcome, int not_fully_scanned)
{
    const TValues counts = { { QStringLiteral("count"), outcome.files_scanned },
        { QStringLiteral("threats"), outcome.threats_found }, { QStringLiteral("unscanned"), not_fully_scanned } };
    QStringList failed;
    for (const FailedRoot &root : outcome.failed_roots)
        failed << failed_root_text(root);
    ScanResultMessage message;
    // Files not fully scanned do not count here: 0 threats, 0 failed roots and 3 such files leave
    // this false, while one failed root alone sets it.
    message.warning = outcome.threats_found > 0 || !failed.isEmpty();
    // Tested first, so a stopped scan is called stopped even when roots failed too.
    if (outcome.end == ScanOutcome::End::Stopped) {
        message.state = t(QStringLiteral("scan_stopped"));
        message.box_title = message.notification_title = message.state;
        message.text = t(QStringLiteral("scan_stopped_summary"), counts);
    } else if (!failed.isEmpty()) {
        // A location left out: neither clean nor complete, whatever the others held.
        message.state = t(QStringLiteral("scan_completed_with_errors"));
        message.box_title = message.notification_title = message.state;
        message.text = t(QStringLiteral("scan_completed_with_errors_summary"), counts);
    } else {
        message.state = t(QStringLiteral("scan_complete"));
        message.box_title = message.state;
        message.notification_title = t(QStringLiteral("notification_scan_complete_title"));
        // Comes before the threat check: with 2 threats and 3 files not fully scanned, this text
        // is chosen, and counts hands it both numbers.
        if (not_fully_scanned > 0) {
            // Not clean: some files were not looked at in full.
            message.text = t(QStringLiteral("scan_complete_not_fully_scanned"), counts);
            // The page's one-line state changes too; with threats alone it stays at the plain
            // completion text.
            message.state = message.text;
        } else if (outcome.threats_found > 0) {
            message.text
                = t(QStringLiteral("scan_threats_found"), { { QStringLiteral("count"), outcome.threats_found } });
        } else {
            message.text = t(QStringLiteral("scan_no_threats"));
        }
    }
    // Outside the branches above, so a stopped scan lists its failed roots as well, one per line
    // after a blank line.
    if (!failed.isEmpty()) {
        message.text += QStringLiteral("\n\n") + t(QStringLiteral("scan_some_paths_failed")) + QLatin1Char('\n')
            + failed.join(QLatin1Char('\n'));
    }
    return message;
}

}  // namespace tolvane
