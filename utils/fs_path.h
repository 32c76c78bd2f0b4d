#pragma once

#include <QFile>
#include <QString>
#include <filesystem>

namespace tolvane {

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

}  // namespace tolvane
