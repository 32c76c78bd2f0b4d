// Engine output as the scan run reads it: standard-output and standard-error lines
// in any order, then the closing event for each way the engine can end.
#include "fuzz_support.h"
#include "scanner/scan_output.h"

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
    state.total = 1 + (qint64(data[0]) << 8 | data[1]);
    const QByteArray output(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    for (const QByteArray &bytes : output.split('\n')) {
        // Bytes as the pipe delivers them, decoded with replacement characters.
        if (bytes.startsWith('\x01')) {
            parse_scan_error_line(QString::fromUtf8(bytes.mid(1)), state);
            continue;
        }
        const QString line = QString::fromUtf8(bytes);
        const qint64 lines_before = state.lines;
        const auto event = parse_scan_line(line, state);
        if (!event) {
            FUZZ_CHECK(line.trimmed().isEmpty() && state.lines == lines_before);
            continue;
        }
        FUZZ_CHECK(state.lines == lines_before + 1);
        FUZZ_CHECK(event->progress >= 0 && event->progress <= 99);
        FUZZ_CHECK(event->status == QLatin1String("scanning") || event->status == QLatin1String("infected"));
        FUZZ_CHECK(event->threat.has_value() == (event->status == QLatin1String("infected")));
        FUZZ_CHECK(state.files_scanned <= state.lines);
    }
    for (const EngineExit exit : { EngineExit { EngineExit::Kind::Exited, 0 },
             EngineExit { EngineExit::Kind::Exited, 1 }, EngineExit { EngineExit::Kind::Exited, 2 },
             EngineExit { EngineExit::Kind::Exited, 77 }, EngineExit { EngineExit::Kind::Crashed, 9 } }) {
        const ScanEvent closing = closing_scan_event(state, exit);
        FUZZ_CHECK(closing.progress == 100 && closing.file == state.root);
        FUZZ_CHECK(closing.status == QLatin1String("complete")
            || (closing.status == QLatin1String("error") && !closing.message.isEmpty()));
    }
    return 0;
}
