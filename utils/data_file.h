#pragma once

#include "utils/atomic_file.h"

#include <QString>
#include <optional>

namespace tolvane {

// One of the program's data files that could not be read as a whole. Its bytes are
// moved aside before anything is written over them, and the user is told where.
struct UnreadableFile {
    QString path;  // where it was
    QString kept_as;  // where its bytes are now; empty when they could not be moved
    QString error;  // why it could not be read
    QString move_error;  // why it could not be moved aside, when it could not
};

// Moves the file at `path` to `<path>.unreadable-<date>` (a free name beside it, nothing
// replaced), for one that could not be read because of `error`.
UnreadableFile keep_unreadable_aside(const QString &path, const QString &error);

// What one of the data files held.
struct DataFileLoad {
    // The whole value when the file held one of the expected type; otherwise what could
    // be read of it (members or elements read in full before the damage); discarded
    // when there is nothing, also when the file is missing.
    json value = json(json::value_t::discarded);
    // Set when the file exists but does not hold a value of that type in full: it has
    // been moved aside.
    std::optional<UnreadableFile> unreadable;
};

// Reads a data file that should hold an object or an array (`expected`).
DataFileLoad load_data_file(const QString &path, json::value_t expected);

}  // namespace tolvane
