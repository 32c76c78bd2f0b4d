#include "utils/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <vector>
#ifdef Q_OS_UNIX
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

WriteStatus write_file_atomically(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    const bool is_new = !QFileInfo::exists(path);
    if (!file.open(QIODevice::WriteOnly))
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
#ifdef Q_OS_UNIX
    // A new file is the user's alone (an existing one keeps its mode, as QSaveFile does).
    if (is_new && ::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
#else
    Q_UNUSED(is_new);
#endif
    if (file.write(content) != content.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
    // QSaveFile buffers the write and, when the buffer cannot be flushed (a full disk),
    // still renames the short temporary file over the old one and reports success.
    // Flush and sync here, so a failure cancels the write and the old file stays.
    if (!file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
#ifdef Q_OS_UNIX
    if (::fsync(file.handle()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
#endif
    if (!file.commit())
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return WriteStatus::success();
}

WriteStatus replace_file_contents(const QString &path, const QByteArray &content)
{
#ifdef Q_OS_UNIX
    // QSaveFile syncs on commit; a temporary file beside the target and rename(2) give
    // the same all-or-nothing view without it.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    if (file.write(content) != content.size() || !file.flush()) {
        const QString reason = file.errorString();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    file.setAutoRemove(false);
    return WriteStatus::success();
#else
    return write_file_atomically(path, content);
#endif
}

QByteArray dump_json(const json &value, bool escape_non_ascii)
{
    const std::string text = value.dump(2, ' ', escape_non_ascii, json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

namespace {
// Limits far beyond any file of ours, against damaged or planted ones. Parsing has
// no depth limit but copying and writing a value recurse, so deep nesting would
// overflow the stack; members of an object are kept in file order and looked up
// one by one, so a huge object would take quadratic time; and a huge file would
// hold up start-up. Any of them would hit the program at every start.
constexpr qint64 kMaxJsonFileBytes = 16 * 1024 * 1024;
constexpr int kMaxJsonDepth = 512;
constexpr int kMaxObjectMembers = 10000;

// Why the text is beyond the limits, or an empty text. Exact for valid JSON; the
// parser rejects whatever else it lets through.
QString beyond_limits(const QByteArray &bytes)
{
    if (bytes.size() > kMaxJsonFileBytes)
        return QStringLiteral("larger than %1 MB").arg(kMaxJsonFileBytes >> 20);
    std::vector<int> members;  // per open container: members so far, -1 for an array
    bool in_string = false, escaped = false;
    for (const char c : bytes) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (members.size() >= size_t(kMaxJsonDepth))
                return QStringLiteral("nested deeper than %1 levels").arg(kMaxJsonDepth);
            members.push_back(c == '{' ? 1 : -1);
        } else if (c == ']' || c == '}') {
            if (!members.empty())
                members.pop_back();
        } else if (c == ',' && !members.empty() && members.back() > 0) {
            if (++members.back() > kMaxObjectMembers)
                return QStringLiteral("an object with more than %1 members").arg(kMaxObjectMembers);
        }
    }
    return {};
}
}  // namespace

namespace {
// Builds the value as the parser reads it and notes which members (or elements) of the
// outermost object (or array) were read in full, so that what stands before damage in
// the text can be kept.
class SalvagingSax {
public:
    explicit SalvagingSax(json &root)
        : _dom(root, false)
    {
    }
    bool null() { return value(_dom.null()); }
    bool boolean(bool v) { return value(_dom.boolean(v)); }
    bool number_integer(json::number_integer_t v) { return value(_dom.number_integer(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(_dom.number_unsigned(v)); }
    bool number_float(json::number_float_t v, const json::string_t &s) { return value(_dom.number_float(v, s)); }
    bool string(json::string_t &v) { return value(_dom.string(v)); }
    bool binary(json::binary_t &v) { return value(_dom.binary(v)); }
    bool start_object(std::size_t n)
    {
        ++_depth;
        return _dom.start_object(n);
    }
    bool end_object()
    {
        --_depth;
        return value(_dom.end_object());
    }
    bool start_array(std::size_t n)
    {
        ++_depth;
        return _dom.start_array(n);
    }
    bool end_array()
    {
        --_depth;
        return value(_dom.end_array());
    }
    bool key(json::string_t &k)
    {
        if (_depth == 1)
            _key = k;
        return _dom.key(k);
    }
    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &e)
    {
        _dom.parse_error(position, token, e);
        return false;
    }

    std::vector<std::string> complete_keys;
    std::size_t complete_elements = 0;

private:
    // A value has ended; at depth 1 it is a member of the outermost container.
    bool value(bool ok)
    {
        if (ok && _depth == 1) {
            complete_keys.push_back(_key);
            ++complete_elements;
        }
        return ok;
    }

    nlohmann::detail::json_sax_dom_parser<json> _dom;
    int _depth = 0;
    std::string _key;
};

// The members (or elements) of the outermost object (or array) that damaged JSON text
// holds in full before the damage; discarded when it holds none.
json salvage(const QByteArray &bytes)
{
    json partial;
    SalvagingSax sax(partial);
    json::sax_parse(bytes.constBegin(), bytes.constEnd(), &sax);
    json kept = json(json::value_t::discarded);
    if (partial.is_object()) {
        kept = json::object();
        for (const std::string &key : sax.complete_keys) {
            if (const auto it = partial.find(key); it != partial.end())
                kept[key] = *it;
        }
    } else if (partial.is_array()) {
        kept = json::array();
        for (std::size_t i = 0; i < sax.complete_elements && i < partial.size(); ++i)
            kept.push_back(partial[i]);
    }
    return kept.empty() ? json(json::value_t::discarded) : kept;
}
}  // namespace

json read_json_file(const QString &path, QString *error, json *salvaged)
{
    if (salvaged)
        *salvaged = json(json::value_t::discarded);
    // A pipe or a device at the name would hold the reader for good.
    if (const QFileInfo info(path); info.exists() && !info.isFile()) {
        if (error)
            *error = QStringLiteral("not a regular file");
        return json(json::value_t::discarded);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return json(json::value_t::discarded);
    }
    if (file.size() > kMaxJsonFileBytes) {
        if (error)
            *error = QStringLiteral("larger than %1 MB").arg(kMaxJsonFileBytes >> 20);
        return json(json::value_t::discarded);
    }
    const QByteArray bytes = file.readAll();
    if (const QString why = beyond_limits(bytes); !why.isEmpty()) {
        if (error)
            *error = why;
        return json(json::value_t::discarded);
    }
    // The parser takes a NUL byte for the end of the text, and whatever follows would be
    // lost unseen; no JSON text holds one.
    if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0) {
        if (error)
            *error = QStringLiteral("a NUL byte at offset %1").arg(nul);
        if (salvaged)
            *salvaged = salvage(bytes.left(nul));
        return json(json::value_t::discarded);
    }
    try {
        return json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const json::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        // Within the limits, so what was read in full is safe to keep.
        if (salvaged)
            *salvaged = salvage(bytes);
        return json(json::value_t::discarded);
    }
}

}  // namespace tolvane
