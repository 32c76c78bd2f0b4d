#include "scanner/scan_output.h"

#include "utils/fs_path.h"

#include <QDir>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <filesystem>

namespace tolvane {

namespace {

constexpr QByteArrayView kSeparator(": ");

// The engine's own messages start with a tag: "WARNING:", "ERROR:", or its
// library's "LibClamAV Warning:" / "LibClamAV Error:". Result lines start with a
// path, which never looks like this for the (absolute) roots the program scans.
bool is_message_line(QByteArrayView line)
{
    static const QRegularExpression tag(QStringLiteral("^(?:LibClamAV(?: [A-Za-z]+)?|[A-Z]{2,}):"));
    return tag.match(QString::fromLatin1(line.first(std::min<qsizetype>(32, line.size())))).hasMatch();
}

void unattributed(ScanLineState &state, QByteArrayView line)
{
    ++state.unattributed;
    if (state.on_unattributed)
        state.on_unattributed(line.toByteArray());
}

QString strip_tag(const QString &line, const QString &tag)
{
    return line.mid(tag.size()).trimmed();
}

// A failing engine prints a handful of errors; a flood of them adds nothing.
void note_engine_error(ScanLineState &state, const QString &text)
{
    // A bare "ERROR:" still means the engine failed.
    state.engine_failed = true;
    if (!text.isEmpty() && state.engine_errors.size() < 10 && !state.engine_errors.contains(text))
        state.engine_errors << text;
}

}  // namespace

QString normalised_path(const QString &path, bool windows)
{
    if (!windows)
        return QDir::cleanPath(path);
    const QString slashed = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString p = QDir::cleanPath(slashed);
    // A drive root keeps its separator, wherever this runs.
    if (p.size() == 2 && p[1] == QLatin1Char(':') && slashed.startsWith(p + QLatin1Char('/')))
        p += QLatin1Char('/');
    return p.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString exclude_dir_pattern(const QString &folder, bool windows)
{
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    QString path = folder;
    if (windows)
        path.replace(QLatin1Char('/'), sep);
    // "C:\" and "/" keep their separator: everything below them is excluded.
    const int keep = windows ? 3 : 1;
    while (path.size() > keep && path.endsWith(sep))
        path.chop(1);

    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    QString escaped;
    escaped.reserve(path.size() * 2);
    for (const QChar c : path) {
        if (special.contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    if (path.endsWith(sep))
        return QLatin1Char('^') + escaped;
    const QString sep_pattern = windows ? QStringLiteral("\\\\") : QStringLiteral("/");
    return QLatin1Char('^') + escaped + QLatin1Char('(') + sep_pattern + QStringLiteral("|$)");
}

QStringList build_scan_command(const ScanCommand &command, const QStringList &targets)
{
    QStringList args { command.clamscan_path };
    if (!command.database_dir.isEmpty())
        args << QStringLiteral("--database") << command.database_dir;
    // No --infected: one result line per file is what drives progress and the count.
    args << QStringLiteral("--recursive") << QStringLiteral("--no-summary") << QStringLiteral("--stdout")
         << command.limits.clamscan_options();
    for (const QString &folder : command.excluded_paths) {
        if (!folder.trimmed().isEmpty())
            args << QStringLiteral("--exclude-dir=") + exclude_dir_pattern(folder, command.windows);
    }
    // A regular expression of one line break: such paths are scanned on their own,
    // through links whose targets the engine would match against it.
    if (command.follow_file_links)
        args << QStringLiteral("--follow-file-symlinks=2");
    else
        args << QStringLiteral("--exclude=\n") << QStringLiteral("--exclude-dir=\n");
    if (!command.scan_archives)
        args << QStringLiteral("--scan-archive=no");
    if (!command.temp_dir.isEmpty())
        args << QStringLiteral("--tempdir=") + command.temp_dir;
    args << QStringLiteral("--");
    args << targets;
    return args;
}

int scan_progress(qint64 lines, qint64 total)
{
    // Quotient first, then the product, then truncation: 29 of 100 gives 28.
    const double quotient = static_cast<double>(lines) / static_cast<double>(std::max<qint64>(total, 1));
    const double percent = std::trunc(quotient * 100.0);
    return static_cast<int>(std::min(percent, 99.0));
}

namespace {

// A file stopped by a limit was opened and looked at in part; one that could not be
// read was not scanned at all.
bool read_in_part(UnscannedReason reason)
{
    return reason != UnscannedReason::Unreadable && reason != UnscannedReason::FolderUnreadable
        && reason != UnscannedReason::Gone && reason != UnscannedReason::EngineFailed
        && reason != UnscannedReason::NotRegularFile;
}

ScanEvent result_event(const QByteArray &path, QByteArrayView raw_result, ScanLineState &state)
{
    ScanEvent event;
    event.progress = scan_progress(state.lines, state.total);
    event.status = ScanStatus::Scanning;
    event.path = FilePath(path);
    event.file = event.path.display();
    const EngineVerdict verdict = classify_engine_result(raw_result);
    const bool threat = verdict.kind == EngineVerdict::Kind::Threat;
    const bool excluded = verdict.kind == EngineVerdict::Kind::Excluded || verdict.kind == EngineVerdict::Kind::Skipped;
    if (state.resolve && !excluded) {
        const std::optional<QByteArray> target = state.resolve(path, threat);
        if (!target) {
            event.file = state.root;
            event.path = {};
            return event;
        }
        event.path = FilePath(*target);
        event.file = event.path.display();
    }
    switch (verdict.kind) {
    case EngineVerdict::Kind::Threat:
        event.threat = verdict.signature;
        event.status = ScanStatus::Infected;
        ++state.files_scanned;
        break;
    case EngineVerdict::Kind::NotFullyScanned:
        event.status = ScanStatus::Unscanned;
        event.unscanned = verdict.reason;
        ++state.files_unscanned;
        if (read_in_part(verdict.reason))
            ++state.files_scanned;
        break;
    case EngineVerdict::Kind::Excluded:
    case EngineVerdict::Kind::Skipped:
        event.path = {};  // nothing was scanned there
        break;
    case EngineVerdict::Kind::Clean:
    case EngineVerdict::Kind::Error:
        ++state.files_scanned;
        break;
    }
    return event;
}

}  // namespace

bool event_read_a_file(const ScanEvent &event)
{
    return !event.path.isEmpty() && event.status != ScanStatus::Error
        && (!event.unscanned || read_in_part(*event.unscanned));
}

std::optional<ScanEvent> not_regular_root_event(const QByteArray &root)
{
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(fs_path(root), ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)
        || std::filesystem::is_regular_file(status))
        return std::nullopt;
    ScanEvent event;
    event.path = FilePath(root);
    event.file = event.path.display();
    event.status = ScanStatus::Unscanned;
    event.unscanned = UnscannedReason::NotRegularFile;
    return event;
}

ScanEvent scan_result_event(const QByteArray &path, QByteArrayView result, ScanLineState &state)
{
    ++state.lines;
    state.path_seen = true;
    return result_event(path, result, state);
}

std::optional<ScanEvent> parse_scan_line(QByteArrayView raw, ScanLineState &state)
{
    const QByteArrayView line = raw.trimmed();
    if (line.isEmpty())
        return std::nullopt;

    ++state.lines;
    ScanEvent event;
    event.progress = scan_progress(state.lines, state.total);
    event.status = ScanStatus::Scanning;
    event.file = state.root;

    if (is_message_line(line)) {
        const QByteArrayView tag = line.first(line.indexOf(':'));
        event.file = QString::fromLatin1(tag);
        if (tag == QByteArrayView("ERROR")) {
            // Before any path the engine speaks for itself; after one, this may be the
            // rest of a name that holds a line break.
            if (state.path_seen)
                unattributed(state, line);
            else
                note_engine_error(state, QString::fromUtf8(line.sliced(tag.size() + 1)).trimmed());
        }
        return event;
    }
    state.path_seen = true;

    // "<path>: <result>"; splitting at the last ": " keeps drive letters and colons
    // inside names.
    const qsizetype last_sep = line.lastIndexOf(kSeparator);
    if (last_sep <= 0) {
        unattributed(state, line);
        return event;
    }
    const QByteArray path = line.first(last_sep).toByteArray();
    bool under = false;
    for (const QByteArray &root : std::as_const(state.roots))
        under = under || path_is_under(path, root);
    if (!under) {
        unattributed(state, line);
        return event;
    }
    const QByteArrayView answer = line.sliced(last_sep + kSeparator.size());
    ScanEvent result = result_event(path, answer, state);
    // An excluded folder, a link passed over, an empty file: nothing read, nothing to log.
    const EngineVerdict::Kind kind = classify_engine_result(answer).kind;
    if (result.path.isEmpty() && kind != EngineVerdict::Kind::Excluded && kind != EngineVerdict::Kind::Skipped)
        unattributed(state, line);
    return result;
}

std::optional<ScanEvent> parse_scan_line(const QString &line, ScanLineState &state)
{
    return parse_scan_line(QByteArrayView(line.toUtf8()), state);
}

void parse_scan_error_line(const QString &raw, ScanLineState &state)
{
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1String("LibClamAV Error"))) {
        state.last_library_error = line;
        if (line.startsWith(QLatin1String("LibClamAV Error: Can't create temporary directory")))
            state.scratch_failed = true;
    } else if (line.startsWith(QLatin1String("ERROR:")) && !state.path_seen && state.files_scanned == 0)
        note_engine_error(state, strip_tag(line, QStringLiteral("ERROR:")));
}

ScanEvent closing_scan_event(const ScanLineState &state, const EngineExit &exit)
{
    ScanEvent event;
    event.file = state.root;
    event.progress = 100;
    event.files_scanned = state.files_scanned;
    event.files_unscanned = state.files_unscanned;

    // The engine's own words go along as they are; what the program says is told where
    // it is shown, in the interface language.
    auto fail = [&](ScanError error, QString message) {
        if (!state.last_library_error.isEmpty())
            message += (message.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("(")
                + state.last_library_error + QLatin1Char(')');
        event.status = ScanStatus::Error;
        event.error = error;
        event.message = message;
        return event;
    };

    if (exit.kind == EngineExit::Kind::Crashed)
        return fail(ScanError::EngineCrashed, {});
    if (state.scratch_failed)
        return fail(ScanError::EngineError, {});
    if (exit.code == 0 || exit.code == 1) {
        event.status = ScanStatus::Complete;
        return event;
    }
    if (exit.code == 2) {
        // Status 2 alone means some files could not be read; with an "ERROR:" line
        // the engine itself failed (no or broken signatures, bad options).
        if (!state.engine_failed && state.engine_errors.isEmpty()) {
            event.status = ScanStatus::Complete;
            return event;
        }
        return fail(ScanError::EngineError, state.engine_errors.join(QStringLiteral("; ")));
    }
    event.exit_code = exit.code;
    return fail(ScanError::EngineExited, state.engine_errors.join(QStringLiteral("; ")));
}

}  // namespace tolvane
