/*
 * Turns results of the protection component into sentences in the interface language: one for a
 * start that failed, and one line per problem for protection that runs with gaps. Both are empty
 * when there is nothing to tell, so callers can test the text itself.
 */
#include "ui/realtime_texts.h"

#include "i18n/i18n.h"
#include "ui/page_format.h"

#include <QStringList>

namespace tolvane {

// Folder names come from outside: a hidden mark in one must not turn the sentence around.
QString realtime_start_failure_text(const RealtimeStartResult &result)
{
    if (result.ok)
        return {};
    switch (result.failure) {
    case RealtimeStartFailure::NoEngine:
        return t(QStringLiteral("realtime_error_no_engine"));
    case RealtimeStartFailure::NoSignatures:
        return t(QStringLiteral("realtime_error_no_signatures"));
    case RealtimeStartFailure::NoFolder:
        return t(QStringLiteral("realtime_error_no_folder"));
    case RealtimeStartFailure::WatchLimit:
        return t(QStringLiteral("realtime_error_watch_limit"));
    case RealtimeStartFailure::WatchFailed:
        break;
    }
    // WatchFailed ends here because its text alone needs values: the folder and the error.
    return t(QStringLiteral("realtime_error_watch_failed"),
        { { QStringLiteral("path"), hidden_marks_shown(result.folder.display()) }, { QStringLiteral("error"), result.error } });
}

QString realtime_health_text(const RealtimeHealth &health)
{
    // A failing engine and 2 unwatched folders give two lines, the second with the count 2 and one
    // folder as example.
    QStringList lines;
    if (health.engine_failing)
        lines << t(QStringLiteral("realtime_degraded_engine"));
    if (health.unwatched_folders > 0)
        lines << t(QStringLiteral("realtime_degraded_unwatched"),
            { { QStringLiteral("count"), health.unwatched_folders },
                { QStringLiteral("folder"), hidden_marks_shown(health.unwatched_example.display()) } });
    return lines.join(QLatin1Char('\n'));
}

}  // namespace tolvane
