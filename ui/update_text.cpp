/*
 * Turns the results of a signature update into sentences in the interface language. A report first
 * handles the outcomes that need no list of files, then collects one line for each file and puts a
 * headline over them. Every failure, whether of the whole update, of freshclam or of a single
 * file, gets its words from the same reason function, which picks a text key by kind and fills in
 * the values that kind uses. The functions keep no state of their own, so they can be called in
 * any order.
 */
#include "ui/update_text.h"

#include "i18n/i18n.h"

#include <QStringList>

namespace tolvane {

namespace {

// The 'g' format counts significant digits and drops trailing zeros: 2500 ms gives "2.5" and 30000
// ms gives "30". A lower precision rounds, so 12345 ms is "12.345" with the default 6 but "12.3"
// with 3.
QString seconds(std::chrono::milliseconds duration, char format = 'g', int precision = 6)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0, format, precision);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a meaning is added. Until it gets a case, a new meaning falls through to the "other" text.
QString freshclam_exit_key(int exit_code)
{
    switch (freshclam_exit_meaning(exit_code)) {
    case FreshclamExit::Connection:
        return QStringLiteral("updates_freshclam_exit_connection");
    case FreshclamExit::Verification:
        return QStringLiteral("updates_freshclam_exit_verification");
    case FreshclamExit::Folder:
        return QStringLiteral("updates_freshclam_exit_folder");
    case FreshclamExit::File:
        return QStringLiteral("updates_freshclam_exit_file");
    case FreshclamExit::Download:
        return QStringLiteral("updates_freshclam_exit_download");
    case FreshclamExit::Later:
        return QStringLiteral("updates_freshclam_exit_later");
    case FreshclamExit::Forbidden:
        return QStringLiteral("updates_freshclam_exit_forbidden");
    case FreshclamExit::Config:
        return QStringLiteral("updates_freshclam_exit_config");
    case FreshclamExit::Other:
        break;
    }
    return QStringLiteral("updates_freshclam_exit_other");
}

// Updated and current files show their version; a failed one leaves the switch and lists its
// reasons instead.
QString file_line(const UpdateFileResult &file)
{
    switch (file.outcome) {
    case UpdateFileResult::Updated:
        return t(QStringLiteral("updates_file_updated"),
            { { QStringLiteral("name"), file.name }, { QStringLiteral("version"), QString::number(file.version) } });
    case UpdateFileResult::Current:
        return t(QStringLiteral("updates_file_current"),
            { { QStringLiteral("name"), file.name }, { QStringLiteral("version"), QString::number(file.version) } });
    case UpdateFileResult::Failed:
        break;
    }
    // Mirrors that fail alike are told once.
    QStringList reasons;
    for (const UpdateReason &reason : file.reasons)
        reasons << update_reason_text(reason);
    // Compares the finished sentences, not the reason kinds: two timeouts of 30 seconds become one
    // entry, while timeouts of 30 and 60 seconds both stay. The first occurrence keeps its place.
    reasons.removeDuplicates();
    return t(QStringLiteral("updates_file_failed"),
        { { QStringLiteral("name"), file.name }, { QStringLiteral("reason"), reasons.join(QStringLiteral("; ")) } });
}

}  // namespace

// Subjects and details go into the text unescaped, so a widget that shows the result has to treat
// it as plain text. None gives an empty string, as does a value outside the enumeration.
QString update_reason_text(const UpdateReason &r)
{
    switch (r.kind) {
    case UpdateReason::None:
        return {};
    case UpdateReason::Described:
        return r.detail;
    case UpdateReason::FileError:
        // The two-argument arg() replaces both places in one pass, so a "%2" inside a path is left
        // as it is; chained arg() calls would fill it in.
        return QStringLiteral("%1: %2").arg(r.subject, r.detail);
    case UpdateReason::Cancelled:
        return t(QStringLiteral("updates_reason_cancelled"));
    case UpdateReason::Deadline:
        // Milliseconds to minutes with three significant digits: 90000 becomes "1.5" and 600000
        // becomes "10".
        return t(QStringLiteral("updates_reason_deadline"),
            { { QStringLiteral("minutes"),
                QString::number(static_cast<double>(r.duration.count()) / 60000.0, 'g', 3) } });
    case UpdateReason::DiskFull:
        return t(QStringLiteral("updates_reason_disk_full"), { { QStringLiteral("folder"), r.subject } });
    case UpdateReason::NotPrivate:
        return t(QStringLiteral("updates_reason_not_private"), { { QStringLiteral("path"), r.subject } });
    case UpdateReason::CannotRename:
        return t(QStringLiteral("updates_reason_cannot_rename"), { { QStringLiteral("path"), r.subject } });
    case UpdateReason::ToolTimeout:
        return t(QStringLiteral("updates_reason_tool_timeout"), { { QStringLiteral("tool"), r.subject } });
    case UpdateReason::ToolCrashed:
        return t(QStringLiteral("updates_reason_tool_crashed"), { { QStringLiteral("tool"), r.subject } });
    case UpdateReason::EngineRefused: {
        // The cause is put into words by a second call on a copy, which keeps the subject, detail
        // and numbers the cause needs. Clearing the copy's own cause ends the recursion: even a
        // cause of EngineRefused reaches None on the next call.
        UpdateReason how = r;
        how.kind = r.cause;
        how.cause = UpdateReason::None;
        return t(QStringLiteral("updates_reason_engine"), { { QStringLiteral("error"), update_reason_text(how) } });
    }
    case UpdateReason::NoVerifier:
        return t(QStringLiteral("updates_reason_no_verifier"));
    case UpdateReason::BadHeader:
        return t(QStringLiteral("updates_reason_header"));
    case UpdateReason::Md5Mismatch:
        return t(QStringLiteral("updates_reason_md5"));
    case UpdateReason::Older:
        return t(QStringLiteral("updates_reason_older"),
            { { QStringLiteral("version"), QString::number(r.version) },
                { QStringLiteral("installed"), QString::number(r.installed) } });
    case UpdateReason::NotHttps:
        return t(QStringLiteral("updates_reason_not_https"), { { QStringLiteral("url"), r.subject } });
    case UpdateReason::InsecureRedirect:
        return t(QStringLiteral("updates_reason_insecure_redirect"));
    case UpdateReason::TooManyRedirects:
        return t(QStringLiteral("updates_reason_too_many_redirects"));
    case UpdateReason::Timeout:
        return t(QStringLiteral("updates_reason_timeout"), { { QStringLiteral("seconds"), seconds(r.duration) } });
    case UpdateReason::HostNotFound:
        return t(QStringLiteral("updates_reason_host_not_found"), { { QStringLiteral("host"), r.subject } });
    case UpdateReason::TooLarge:
        // Whole mebibytes: a limit of 104857600 bytes is shown as "100".
        return t(QStringLiteral("updates_reason_too_large"),
            { { QStringLiteral("limit"), QString::number(static_cast<double>(r.bytes) / (1024.0 * 1024.0), 'f', 0) } });
    case UpdateReason::TooSlow:
        // The rate is in KiB, so 1536 bytes gives "1.5".
        return t(QStringLiteral("updates_reason_too_slow"),
            { { QStringLiteral("rate"), QString::number(static_cast<double>(r.bytes) / 1024.0, 'g', 3) },
                { QStringLiteral("seconds"), seconds(r.duration, 'g', 3) } });
    case UpdateReason::GzipTruncated:
        return t(QStringLiteral("updates_reason_gzip_truncated"));
    case UpdateReason::GzipCorrupt:
        return t(QStringLiteral("updates_reason_gzip_corrupt"), { { QStringLiteral("error"), r.detail } });
    case UpdateReason::FreshclamTimeout:
        // Four digits keep a long limit readable: 3600 seconds prints as "3600", where three
        // digits would give "3.6e+03".
        return t(QStringLiteral("updates_freshclam_timeout"),
            { { QStringLiteral("seconds"), seconds(r.duration, 'g', 4) } });
    case UpdateReason::FreshclamCrashed:
        return t(QStringLiteral("updates_freshclam_crashed"));
    case UpdateReason::FreshclamExit: {
        // The meaning of the exit code comes first; freshclam's own detail follows after a colon
        // only when there is one.
        const QString words = t(freshclam_exit_key(r.exit_code), { { QStringLiteral("code"), r.exit_code } });
        return r.detail.isEmpty() ? words : words + QStringLiteral(": ") + r.detail;
    }
    case UpdateReason::Unexpected:
        return t(QStringLiteral("updates_reason_unexpected"));
    }
    return {};
}

// The order of the early returns matters. An error is returned bare and wins even over a cancelled
// state, while an update that could not start is wrapped in the "failed" sentence. Only after
// these do the file results count.
QString update_report_text(const UpdateResult &result)
{
    if (!result.error.ok())
        return update_reason_text(result.error);
    if (result.state == UpdateState::Cancelled)
        return t(QStringLiteral("updates_result_cancelled"));
    if (!result.not_started.ok())
        return t(QStringLiteral("updates_result_failed"),
            { { QStringLiteral("errors"), update_reason_text(result.not_started) } });
    // Being offline replaces the list of files with one sentence.
    if (result.state == UpdateState::Failed && result.offline)
        return t(QStringLiteral("updates_result_offline"));

    QStringList lines;
    if (!result.freshclam.ok())
        lines << t(QStringLiteral("updates_freshclam_line"),
            { { QStringLiteral("reason"), update_reason_text(result.freshclam) } });
    // Counts every file that did not fail, so files that were already current are included. With
    // two updated, one current and one failed, a partial report says 3 of 4.
    int good = 0;
    for (const UpdateFileResult &file : result.files) {
        lines << file_line(file);
        good += file.outcome != UpdateFileResult::Failed ? 1 : 0;
    }
    QString head;
    switch (result.state) {
    case UpdateState::Failed:
        // Leaves without a headline of its own: the lines become the error list inside one
        // sentence.
        return t(QStringLiteral("updates_result_failed"),
            { { QStringLiteral("errors"), lines.join(QStringLiteral("; ")) } });
    case UpdateState::Current:
        head = t(QStringLiteral("updates_result_current"));
        break;
    case UpdateState::Updated:
        head = t(QStringLiteral("updates_result_all"), { { QStringLiteral("count"), good } });
        break;
    case UpdateState::Partial:
        head = t(QStringLiteral("updates_result_partial"),
            { { QStringLiteral("stored"), good }, { QStringLiteral("total"), static_cast<int>(result.files.size()) } });
        break;
    // Cancelled has already returned above; the case is here to keep the switch complete.
    case UpdateState::Cancelled:
        break;
    }
    return head + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

QString update_progress_text(UpdateStage stage)
{
    // An unhandled stage also ends at the checking text, so the status is not left blank.
    switch (stage) {
    case UpdateStage::Checking:
        break;
    }
    return t(QStringLiteral("updates_checking"));
}

}  // namespace tolvane
