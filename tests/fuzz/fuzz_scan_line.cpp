// Engine output as the scan run reads it: standard-output and standard-error lines
// in any order, as raw bytes, then the closing event for each way the engine can end.
// The properties are the attribution rules: a result is acted on only for a path below
// a root that the run's last word accepts, a threat line ends in " FOUND", and an
// "ERROR:" line fails the run only before any path.
#include "fuzz_support.h"
#include "scanner/scan_output.h"
#include "utils/fs_path.h"

#include <cstdint>

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first two bytes give the counted total; the rest is output, one line per
    // line break. A line that starts with byte 0x01 came on standard error.
    if (size < 2)
        return 0;
    ScanLineState state;
    state.root = QStringLiteral("/home/u");
    state.roots = { QByteArrayLiteral("/home/u"), QByteArrayLiteral("/media/u/stick") };
    // The run's last word: a file it did not scan ("victim") is never acted on.
    state.resolve = [](const QByteArray &path, bool) -> std::optional<QByteArray> {
        if (path.contains("victim"))
            return std::nullopt;
        return path;
    };
    qint64 logged = 0;
    state.on_unattributed = [&logged](const QByteArray &) { ++logged; };
    state.total = 1 + (qint64(data[0]) << 8 | data[1]);
    const QByteArray output(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    for (const QByteArray &bytes : output.split('\n')) {
        const bool path_seen_before = state.path_seen;
        const qsizetype errors_before = state.engine_errors.size();
        if (bytes.startsWith('\x01')) {
            parse_scan_error_line(QString::fromUtf8(bytes.mid(1)), state);
            FUZZ_CHECK(!path_seen_before || state.engine_errors.size() == errors_before);
            continue;
        }
        const qint64 lines_before = state.lines;
        const qint64 logged_before = logged;
        const auto event = parse_scan_line(QByteArrayView(bytes), state);
        if (!event) {
            FUZZ_CHECK(bytes.trimmed().isEmpty() && state.lines == lines_before);
            continue;
        }
        const QByteArray line = bytes.trimmed();
        FUZZ_CHECK(state.lines == lines_before + 1);
        FUZZ_CHECK(event->progress >= 0 && event->progress <= 99);
        FUZZ_CHECK(event->status == ScanStatus::Scanning || event->status == ScanStatus::Infected
            || event->status == ScanStatus::Unscanned);
        FUZZ_CHECK(event->threat.has_value() == (event->status == ScanStatus::Infected));
        // What the engine did not scan in full is never a threat, and is always told with a reason.
        FUZZ_CHECK(event->unscanned.has_value() == (event->status == ScanStatus::Unscanned));
        FUZZ_CHECK(!event->unscanned || !event->path.isEmpty());
        FUZZ_CHECK(state.files_scanned <= state.lines);
        // Once a path has been read, "ERROR:" may be part of a name: it never fails the run.
        FUZZ_CHECK(!path_seen_before || state.engine_errors.size() == errors_before);
        if (!event->path.isEmpty()) {
            // Exactly the bytes before the last ": ", below a root, accepted by the run.
            const QByteArray &path = event->path.bytes();
            FUZZ_CHECK(line.startsWith(path + ": "));
            FUZZ_CHECK(line.lastIndexOf(": ") == path.size());
            FUZZ_CHECK(path_is_under(path, state.roots[0]) || path_is_under(path, state.roots[1]));
            FUZZ_CHECK(!path.contains("victim"));
            FUZZ_CHECK(event->file == display_path(path));
        } else {
            // Not attributed: never a threat, and logged unless it was a message.
            FUZZ_CHECK(!event->threat);
        }
        if (event->threat) {
            FUZZ_CHECK(line.endsWith(" FOUND"));
            FUZZ_CHECK(
                QString::fromUtf8(line.mid(event->path.bytes().size() + 2).chopped(6).trimmed()) == *event->threat);
        }
        if (line.endsWith(": OK"))
            FUZZ_CHECK(!event->threat);
        FUZZ_CHECK(logged >= logged_before && logged <= logged_before + 1);
    }
    FUZZ_CHECK(logged == state.unattributed);
    for (const EngineExit exit : { EngineExit { EngineExit::Kind::Exited, 0 },
             EngineExit { EngineExit::Kind::Exited, 1 }, EngineExit { EngineExit::Kind::Exited, 2 },
             EngineExit { EngineExit::Kind::Exited, 77 }, EngineExit { EngineExit::Kind::Crashed, 9 } }) {
        const ScanEvent closing = closing_scan_event(state, exit);
        FUZZ_CHECK(closing.progress == 100 && closing.file == state.root);
        // A failed end always says why: a reason of the program's, or the engine's own words.
        FUZZ_CHECK(closing.status == ScanStatus::Complete
            || (closing.status == ScanStatus::Error && closing.error != ScanError::None
                && (closing.error != ScanError::Described || !closing.message.isEmpty())));
        // A line that failed the engine never ends the run as complete.
        FUZZ_CHECK(!state.engine_failed || exit.code < 2 || closing.status == ScanStatus::Error);
        FUZZ_CHECK((closing.error == ScanError::EngineExited) == (closing.exit_code != 0));
    }
    return 0;
}
