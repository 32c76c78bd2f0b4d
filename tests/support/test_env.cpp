/*
 * Gives tests a throwaway HOME, small input files and shell scripts, and a look at running
 * processes through /proc. The EICAR file, the signature database and the scripts go through one
 * file writer, which creates the parent folders and ends the program on failure. The counting
 * engine writes a log that a matching reader splits again, so both must agree on the two
 * separators.
 */
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

namespace tolvane::test {

// The old HOME is read in the initializer list, before the body overwrites it, so the destructor
// has the earlier value to put back.
TestHome::TestHome()
    : _old_home(qgetenv("HOME"))
{
    QVERIFY2(_dir.isValid(), "cannot create a temporary HOME");
    qputenv("HOME", _dir.path().toLocal8Bit());
    // A set XDG_CONFIG_HOME would take precedence over HOME/.config and lead outside the temporary
    // folder.
    qunsetenv("XDG_CONFIG_HOME");
}

TestHome::~TestHome()
{
    qputenv("HOME", _old_home);
}

QString TestHome::data_dir() const
{
    return _dir.path() + QStringLiteral("/.config/Tolvane_Antivirus");
}

QString TestHome::make_dir(const QString &relative) const
{
    const QString p = _dir.path() + QLatin1Char('/') + relative;
    QDir().mkpath(p);
    return p;
}

QByteArray eicar_bytes()
{
    // Two halves, joined only in memory.
    const QByteArray first = QByteArrayLiteral("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
    const QByteArray second = QByteArrayLiteral("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    return first + second;
}

QString write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write test file %s", qPrintable(path));
    return path;
}

QStringList kept_copies(const QString &path)
{
    const QFileInfo info(path);
    QStringList copies;
    // Sorting by name puts the copies in date order as long as the suffix starts with a sortable
    // date; bytes_kept() relies on this when it takes the last one.
    for (const QString &name :
        QDir(info.absolutePath())
            .entryList({ info.fileName() + QStringLiteral(".unreadable-*") }, QDir::Files | QDir::Hidden, QDir::Name))
        copies << info.absolutePath() + QLatin1Char('/') + name;
    return copies;
}

QByteArray bytes_kept(const QString &path)
{
    const QStringList copies = kept_copies(path);
    QFile f(copies.isEmpty() ? path : copies.last());
    // The marker tells a file that cannot be opened from an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

QString write_eicar(const QString &path)
{
    return write_file(path, eicar_bytes());
}

QString make_test_database(const QString &dir)
{
    // An entry is MD5, size, name; 68 is the length of what eicar_bytes() joins, 33 + 35 bytes.
    write_file(dir + QStringLiteral("/test.hdb"),
        QByteArrayLiteral("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"));
    return dir;
}

QString write_script(const QString &path, const QByteArray &body)
{
    write_file(path, QByteArrayLiteral("#!/bin/sh\n") + body);
    QFile::setPermissions(path,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
    return path;
}

QString real_clamscan()
{
    return QStandardPaths::findExecutable(QStringLiteral("clamscan"));
}

// The exec replaces the shell, so the caller sees the real engine's exit status and signals under
// the same pid.
QString write_counting_clamscan(const QString &path, const QString &log)
{
    // Arguments end in the unit separator and starts in the record separator: arguments
    // may hold line breaks, no test path holds either separator.
    return write_script(path,
        QStringLiteral("[ \"$1\" = --version ] || { printf '%s\\037' \"$@\"; printf '\\036'; } >> '%1'\n"
                       "exec '%2' \"$@\"\n")
            .arg(log, real_clamscan())
            .toUtf8());
}

QList<QStringList> counted_starts(const QString &log)
{
    QFile file(log);
    QList<QStringList> starts;
    if (!file.open(QIODevice::ReadOnly))
        return starts;
    // A logged "-r", 037, "/tmp", 037, 036 becomes one start, ["-r", "/tmp"]; the empty piece
    // after the last 036 is skipped. Empty arguments are dropped.
    for (const QByteArray &start : file.readAll().split('\036')) {
        if (!start.isEmpty())
            starts << QString::fromUtf8(start).split(QChar(0x1f), Qt::SkipEmptyParts);
    }
    return starts;
}

int processes_naming(const QString &needle)
{
    int count = 0;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile cmdline(it.next() + QStringLiteral("/cmdline"));
        // Arguments are separated by NUL bytes here, so a needle must lie within one argument. A
        // process that ended since the listing fails to open and is not counted.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle.toLocal8Bit()))
            ++count;
    }
    return count;
}

int process_naming(const QString &needle)
{
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        QFile cmdline(dir + QStringLiteral("/cmdline"));
        // The folder name under /proc is the pid.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle.toLocal8Bit()))
            return QFileInfo(dir).fileName().toInt();
    }
    return 0;
}

}  // namespace tolvane::test
