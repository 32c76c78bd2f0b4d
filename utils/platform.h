#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <functional>

namespace tolvane {

// What the code needs to know about the system it runs on. Passed in rather than
// read from globals so the Windows branches can be exercised on any system.
struct Platform {
    enum class Os { Windows, Other };

    Os os = Os::Other;
    QProcessEnvironment environment;
    QString home_dir;
    // Directory holding resources/, i18n/translations/ and clamav_portable/.
    QString base_dir;
    std::function<bool(const QString &)> file_exists;

    static Platform current();

    bool is_windows() const { return os == Os::Windows; }
    bool has_env(const QString &name) const { return environment.contains(name); }
    // Value of an environment variable; an empty text when it is unset.
    QString env(const QString &name) const { return environment.value(name); }
    // Joins path components with the platform's separator (Windows paths on Windows).
    QString join(const QString &dir, const QString &name) const;
    // "C:\..." or "\\server\..." on Windows, "/..." elsewhere.
    bool is_absolute(const QString &path) const;
    bool exists(const QString &path) const;
};

// The application's base directory: the installed data directory when the program
// runs installed, the source tree's root when it runs from the build tree.
QString application_base_dir();

}  // namespace tolvane
