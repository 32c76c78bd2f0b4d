#pragma once

#include <QByteArray>
#include <QFile>
#include <QHashFunctions>
#include <QString>
#include <cstring>
#include <filesystem>

namespace tolvane {

// The system's words for an errno value, for messages and logs.
inline QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The std::filesystem path of the file Qt opens under `path`: the same bytes Qt hands
// the system (so odd names reach the same file), wide characters on Windows.
inline std::filesystem::path fs_path(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// A path as the system spells it: its exact bytes (UTF-8 on Windows). Text paths are
// lossy for names that are not UTF-8, so what is acted on travels as these bytes.
inline QByteArray path_bytes(const QString &path)
{
    return QFile::encodeName(path);
}

inline std::filesystem::path fs_path(const QByteArray &bytes)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(QString::fromUtf8(bytes).toStdWString());
#else
    return std::filesystem::path(bytes.toStdString());
#endif
}

inline QByteArray path_bytes(const std::filesystem::path &path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native()).toUtf8();
#else
    return QByteArray::fromStdString(path.native());
#endif
}

// What is shown of a path: bytes that are not UTF-8 become U+FFFD.
inline QString display_path(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// `path` is `root` or lies below it (root absolute and cleaned; '/' or '\' separate;
// a "." or ".." part below the root never counts as below it).
inline bool path_is_under(const QByteArray &path, const QByteArray &root)
{
    if (root.isEmpty() || !path.startsWith(root))
        return false;
    if (path.size() == root.size())
        return true;
    const char last = root.back();
    const char next = path[root.size()];
    if (last != '/' && last != '\\' && next != '/' && next != '\\')
        return false;
    QByteArray rest = path.mid(root.size());
    rest.replace('\\', '/');
    for (const QByteArray &part : rest.split('/'))
        if (part == "." || part == "..")
            return false;
    return true;
}

// A file's name as the system spells it: its exact bytes (UTF-8 on Windows), which
// travel unchanged from the engine's report to the quarantine and back; the text to
// show and the other forms are made from them when asked for.
class FilePath {
public:
    FilePath() = default;
    explicit FilePath(QByteArray bytes)
        : _bytes(std::move(bytes))
    {
    }
    // The file Qt opens under `path`.
    static FilePath from_text(const QString &path) { return FilePath(path_bytes(path)); }
    static FilePath from_fs(const std::filesystem::path &path) { return FilePath(path_bytes(path)); }

    const QByteArray &bytes() const { return _bytes; }
    // What is shown: bytes that are not UTF-8 become U+FFFD.
    QString display() const { return display_path(_bytes); }
    // For Qt's file classes: the text they turn back into these bytes.
    QString qt_name() const { return QFile::decodeName(_bytes); }
    std::filesystem::path fs() const { return fs_path(_bytes); }
    bool isEmpty() const { return _bytes.isEmpty(); }
    // This path is `root` or lies below it (see path_is_under).
    bool is_under(const FilePath &root) const { return path_is_under(_bytes, root._bytes); }

    friend bool operator==(const FilePath &a, const FilePath &b) { return a._bytes == b._bytes; }
    friend bool operator!=(const FilePath &a, const FilePath &b) { return !(a == b); }
    friend bool operator<(const FilePath &a, const FilePath &b) { return a._bytes < b._bytes; }

private:
    QByteArray _bytes;
};

inline size_t qHash(const FilePath &path, size_t seed = 0)
{
    return qHash(path.bytes(), seed);
}

}  // namespace tolvane
