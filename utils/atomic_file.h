#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace tolvane {

using json = nlohmann::ordered_json;

// Outcome of writing or removing a file; converts to true on success.
struct WriteStatus {
    bool ok = true;
    QString error;  // what the file system said, with the file's path

    explicit operator bool() const { return ok; }
    static WriteStatus success() { return {}; }
    static WriteStatus failure(QString message) { return { false, std::move(message) }; }
};

// Writes through a temporary file and a rename, so a crash mid-write leaves either
// the old or the new content, never a truncated file. A new file is made 0600.
WriteStatus write_file_atomically(const QString &path, const QByteArray &content);

// The same without waiting for the disk: a reader still sees the old or the new content,
// but after a power cut the file may be gone. For state rebuilt at every start, which
// must not hold that start back. The file is 0600 afterwards.
WriteStatus replace_file_contents(const QString &path, const QByteArray &content);

// JSON text as the program's files hold it: two-space indentation, ": " between key
// and value, no final line break. With escape_non_ascii every character outside ASCII
// becomes a \u escape (surrogate pairs beyond U+FFFF).
QByteArray dump_json(const json &value, bool escape_non_ascii = false);

// Reads a whole file and parses it; nullopt-like discarded value when the file is
// missing, unreadable, not valid JSON, or beyond what can be handled safely (larger
// than 16 MB, nested deeper than 512 levels, an object of more than 10,000 members).
// When the text is damaged (within those limits), `salvaged` (when given) gets the
// members or elements of its outermost object or array that stand in full before the
// damage, discarded when there are none.
json read_json_file(const QString &path, QString *error = nullptr, json *salvaged = nullptr);

}  // namespace tolvane
