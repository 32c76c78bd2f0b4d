/*
 * Turns the stored file-size setting into clamscan options and matching clamd directives, and
 * turns either program's answer about a file back into a verdict. Both option lists are built from
 * the same limits object, whose scan size is derived from its file size. Answers are sorted by a
 * fixed sequence of text tests, in which alerts about limits or encryption are split from real
 * signatures before anything is called a threat. The reasons for an incomplete scan convert to and
 * from stable text ids through one shared table.
 */
#include "scanner/engine_limits.h"

#include "utils/config.h"

#include <QByteArray>
#include <QHash>
#include <algorithm>

namespace tolvane {

namespace {

// The leading space is part of the suffix, so cutting it off leaves just the name, and a word that
// merely ends in these letters does not match.
constexpr QByteArrayView kFound(" FOUND");
constexpr QByteArrayView kError(" ERROR");

// The alerts the engine raises for its own limits (--alert-exceeds-max) and for
// encrypted containers (--alert-encrypted). They are not signatures: the file was not
// looked at in full, which says nothing about what it holds.
std::optional<UnscannedReason> alert_reason(QByteArrayView signature)
{
    static const QByteArray limits("Heuristics.Limits.Exceeded.");
    static const QByteArray encrypted("Heuristics.Encrypted.");
    if (signature.startsWith(encrypted))
        return UnscannedReason::Encrypted;
    if (!signature.startsWith(limits))
        return std::nullopt;
    // The prefix test above guarantees enough bytes to slice.
    // "Heuristics.Limits.Exceeded.MaxFileSize" leaves "MaxFileSize", which gives TooLarge.
    const QByteArrayView which = signature.sliced(limits.size());
    if (which.startsWith("MaxFileSize") || which.startsWith("MaxScanSize"))
        return UnscannedReason::TooLarge;
    if (which.startsWith("MaxRecursion"))
        return UnscannedReason::TooDeep;
    if (which.startsWith("MaxFiles"))
        return UnscannedReason::TooManyFiles;
    // A limit not named above still yields a reason, so its alert is never taken for a threat.
    return UnscannedReason::OtherLimit;
}

// What the engine says when it could not get at a file or folder, in clamscan's
// words and clamd's.
std::optional<UnscannedReason> access_reason(QByteArrayView text)
{
    // Tested first, because a folder message that also says "Permission denied" would otherwise be
    // reported as an unreadable file.
    if (text.startsWith("Can't open directory"))
        return UnscannedReason::FolderUnreadable;
    if (text.startsWith("Access denied") || text.contains("Permission denied") || text.startsWith("Can't open file")
        || text.startsWith("Can't access file"))
        return UnscannedReason::Unreadable;
    if (text.contains("No such file or directory") || text.startsWith("lstat() failed"))
        return UnscannedReason::Gone;
    return std::nullopt;
}

}  // namespace

EngineLimits EngineLimits::from_config(const Config &config)
{
    EngineLimits limits;
    // A stored 100 stays 100, while 5000 becomes 4095.
    const int mb = config.get(settings::max_file_size_mb);
    // 0 or less has never meant "no limit" to the engine (it would take its own
    // default); the stored value is left as it is and read as the default.
    limits.file_size_mb = mb > 0 ? std::min(mb, MAX_FILE_SIZE_MB) : DEFAULT_FILE_SIZE_MB;
    return limits;
}

int EngineLimits::scan_size_mb() const
{
    // 100 gives 200, but 3000 gives 4095 rather than 6000: from 2048 up the cap leaves less than
    // twice the file limit.
    return std::min(file_size_mb * 2, MAX_FILE_SIZE_MB);
}

QStringList EngineLimits::clamscan_options() const
{
    return {
        QStringLiteral("--max-filesize=%1M").arg(file_size_mb),
        QStringLiteral("--max-scansize=%1M").arg(scan_size_mb()),
        QStringLiteral("--max-dir-recursion=%1").arg(DIRECTORY_DEPTH),
        QStringLiteral("--alert-exceeds-max=yes"),
        QStringLiteral("--alert-encrypted=yes"),
    };
}

QStringList EngineLimits::clamd_lines() const
{
    // Keep these in step with clamscan_options(), or the same file could get different results on
    // demand and in real time.
    return {
        QStringLiteral("MaxFileSize %1M").arg(file_size_mb),
        QStringLiteral("MaxScanSize %1M").arg(scan_size_mb()),
        QStringLiteral("MaxDirectoryRecursion %1").arg(DIRECTORY_DEPTH),
        QStringLiteral("AlertExceedsMax yes"),
        QStringLiteral("AlertEncrypted yes"),
    };
}

EngineVerdict classify_engine_result(QByteArrayView raw)
{
    const QByteArrayView result = raw.trimmed();
    // Starts as Clean, so every branch for another outcome must set the kind itself.
    EngineVerdict verdict;
    if (result == QByteArrayView("OK") || result.isEmpty())
        return verdict;
    if (result == QByteArrayView("Excluded")) {
        verdict.kind = EngineVerdict::Kind::Excluded;
        return verdict;
    }
    if (result.size() > kFound.size() && result.endsWith(kFound)) {
        const QByteArrayView signature = result.chopped(kFound.size()).trimmed();
        verdict.signature = QString::fromUtf8(signature);
        // The alert's name stays in the signature field either way; only the kind tells a threat
        // from an incomplete scan.
        if (const std::optional<UnscannedReason> reason = alert_reason(signature)) {
            verdict.kind = EngineVerdict::Kind::NotFullyScanned;
            verdict.reason = *reason;
        } else {
            verdict.kind = EngineVerdict::Kind::Threat;
        }
        return verdict;
    }
    const bool error = result.endsWith(kError);
    const QByteArrayView text = error ? result.chopped(kError.size()).trimmed() : result;
    verdict.message = QString::fromUtf8(text);
    // Runs before the plain error case, so "Access denied. ERROR" becomes Unreadable instead of
    // the vaguer EngineFailed.
    if (const std::optional<UnscannedReason> reason = access_reason(text)) {
        verdict.kind = EngineVerdict::Kind::NotFullyScanned;
        verdict.reason = *reason;
        return verdict;
    }
    // clamd's "<why> ERROR": that file was not scanned. clamscan's other notes
    // ("Symbolic link", "Empty file") name nothing left unscanned, and nothing read.
    if (!error && (text == QByteArrayView("Symbolic link") || text == QByteArrayView("Empty file"))) {
        verdict.kind = EngineVerdict::Kind::Skipped;
        return verdict;
    }
    if (error) {
        verdict.kind = EngineVerdict::Kind::NotFullyScanned;
        verdict.reason = UnscannedReason::EngineFailed;
        return verdict;
    }
    // Wording that matches nothing above ends here with its text kept in the message, so an
    // unfamiliar answer does not pass as Clean.
    verdict.kind = EngineVerdict::Kind::Error;
    return verdict;
}

namespace {

const QHash<UnscannedReason, QString> &reason_ids()
{
    // A new reason needs a row here: without one its id is an empty string and cannot be read
    // back. Changing an existing id makes history entries saved with it unreadable as a reason.
    static const QHash<UnscannedReason, QString> ids = {
        { UnscannedReason::TooLarge, QStringLiteral("too_large") },
        { UnscannedReason::TooDeep, QStringLiteral("too_deep") },
        { UnscannedReason::TooManyFiles, QStringLiteral("too_many_files") },
        { UnscannedReason::Encrypted, QStringLiteral("encrypted") },
        { UnscannedReason::OtherLimit, QStringLiteral("other_limit") },
        { UnscannedReason::Unreadable, QStringLiteral("unreadable") },
        { UnscannedReason::FolderUnreadable, QStringLiteral("folder_unreadable") },
        { UnscannedReason::Gone, QStringLiteral("gone") },
        { UnscannedReason::EngineFailed, QStringLiteral("engine_failed") },
        { UnscannedReason::NotRegularFile, QStringLiteral("not_regular_file") },
    };
    return ids;
}

}  // namespace

QString unscanned_reason_id(UnscannedReason reason)
{
    return reason_ids().value(reason);
}

std::optional<UnscannedReason> unscanned_reason_from_id(const QString &id)
{
    // The table is keyed by reason, so the reverse lookup walks it; this relies on the ids being
    // distinct. An unknown id gives nullopt.
    for (auto it = reason_ids().cbegin(); it != reason_ids().cend(); ++it)
        if (it.value() == id)
            return it.key();
    return std::nullopt;
}

}  // namespace tolvane
