/*
 * Registers a program to start with the user's session, removes that registration, and tells
 * whether it is in place. On Windows the registration is a quoted command in a registry value;
 * elsewhere it is a desktop entry file under the user's configuration folder. The setter and the
 * check build the expected text through the same functions, so after a change to its form an entry
 * written earlier no longer counts as in place until it is set again. No state is kept between
 * calls.
 */
#include "utils/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <memory>

namespace tolvane {

namespace {

// Exec quoting of the Desktop Entry format: the argument in double quotes with
// " ` $ \ escaped, % doubled, then the string escape that doubles every backslash.
QString quote_exec_argument(const QString &arg)
{
    QString quoted = QStringLiteral("\"");
    // For /opt/a$b the loop yields "/opt/a\$b" with its quotes, and the replacement at the end
    // turns that into "/opt/a\\$b".
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // This must come last, because it also has to double the backslashes the loop put in: a
    // backslash in the path ends up as four.
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

const QString kRunKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

}  // namespace

QString autostart_entry_path(const Platform &platform)
{
    // The XDG base directory rule: a relative XDG_CONFIG_HOME is to be ignored.
    QString config_home = platform.env(QStringLiteral("XDG_CONFIG_HOME"));
    if (config_home.isEmpty() || !QDir::isAbsolutePath(config_home))
        config_home = platform.join(platform.home_dir, QStringLiteral(".config"));
    return platform.join(platform.join(config_home, QStringLiteral("autostart")),
        QString::fromLatin1(AUTOSTART_NAME) + QStringLiteral(".desktop"));
}

QByteArray autostart_desktop_entry(const QString &executable)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Tolvane Antivirus\n");
    text += QStringLiteral("Comment=Desktop anti-virus\n");
    // The path must hold no line break here, or the Exec line would end early; set_autostart
    // refuses such a path first.
    text += QStringLiteral("Exec=") + quote_exec_argument(executable) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

QString autostart_run_command(const QString &executable)
{
    // replace() works in place, hence the copy. C:/My Apps/t.exe becomes "C:\My Apps\t.exe", and
    // the quotes keep a path with spaces in one piece.
    QString path = executable;
    return QLatin1Char('"') + path.replace(QLatin1Char('/'), QLatin1Char('\\')) + QLatin1Char('"');
}

bool autostart_in_place(const Platform &platform, const QString &executable, QSettings *run_key)
{
    if (platform.is_windows()) {
        // Declared outside the inner block so that a key opened here lives until the value is
        // read. A key passed in stays the caller's.
        std::unique_ptr<QSettings> registry;
        if (!run_key) {
            registry = std::make_unique<QSettings>(kRunKey, QSettings::NativeFormat);
            run_key = registry.get();
        }
        // A missing value reads as empty text, which cannot equal the command, since that holds at
        // least its two quotes.
        return run_key->value(QString::fromLatin1(AUTOSTART_RUN_VALUE)).toString() == autostart_run_command(executable);
    }
    QFile file(autostart_entry_path(platform));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The line to look for is cut from a freshly built entry, so its quoting matches what
    // set_autostart writes. The file's other lines may differ.
    QByteArray exec;
    for (const QByteArray &line : autostart_desktop_entry(executable).split('\n'))
        if (line.startsWith("Exec="))
            exec = line;
    for (const QByteArray &line : file.read(64 * 1024).split('\n'))
        if (line.trimmed() == exec)
            return true;
    return false;
}

WriteStatus set_autostart(bool enabled, const Platform &platform, const QString &executable, QSettings *run_key)
{
    if (platform.is_windows()) {
        std::unique_ptr<QSettings> registry;
        if (!run_key) {
            registry = std::make_unique<QSettings>(kRunKey, QSettings::NativeFormat);
            run_key = registry.get();
        }
        const QString name = QString::fromLatin1(AUTOSTART_RUN_VALUE);
        if (enabled)
            run_key->setValue(name, autostart_run_command(executable));
        else
            run_key->remove(name);
        // setValue and remove return no result; the outcome is known from status() once sync() has
        // written the change.
        run_key->sync();
        if (run_key->status() != QSettings::NoError)
            return WriteStatus::failure(QStringLiteral("%1: cannot write the Run key").arg(kRunKey));
        return WriteStatus::success();
    }

    const QString path = autostart_entry_path(platform);
    if (enabled) {
        if (executable.contains(QLatin1Char('\n')) || executable.contains(QLatin1Char('\r')))
            return WriteStatus::failure(QStringLiteral("%1: the program path holds a line break").arg(path));
        const QString dir = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(dir))
            return WriteStatus::failure(QStringLiteral("%1: cannot create the folder").arg(dir));
        return write_file_atomically(path, autostart_desktop_entry(executable));
    }
    QFile file(path);
    // A missing entry counts as success, so switching off twice does no harm.
    if (file.exists() && !file.remove())
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return WriteStatus::success();
}

}  // namespace tolvane
