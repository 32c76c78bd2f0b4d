#pragma once

// Shared by the fuzz targets: a private data directory in memory (no disk syncs per
// input) and a way to stop on a broken property so libFuzzer records the input.

#include "utils/platform.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace tolvane::fuzz {

class FuzzHome {
public:
    FuzzHome()
        : _dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/tolvane-fuzz-XXXXXX")
                                                         : QDir::tempPath() + QStringLiteral("/tolvane-fuzz-XXXXXX"))
    {
        if (!_dir.isValid())
            std::abort();
        qputenv("HOME", QFile::encodeName(_dir.path()));
        QDir().mkpath(data_dir());
    }

    QString path() const { return _dir.path(); }
    QString data_dir() const { return _dir.path() + QStringLiteral("/.config/Tolvane_Antivirus"); }

    Platform platform() const
    {
        Platform p = Platform::current();
        p.home_dir = _dir.path();
        return p;
    }

    void write(const QString &name, const QByteArray &bytes) const
    {
        // Each input starts from the same folder: copies an earlier input had kept aside
        // would pile up, and each start looks past every one of them for a free name.
        const QDir dir(data_dir());
        for (const QString &kept :
            dir.entryList({ name + QStringLiteral(".unreadable-*") }, QDir::Files | QDir::Hidden))
            QFile::remove(dir.filePath(kept));
        QFile f(data_dir() + QLatin1Char('/') + name);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            std::abort();
    }
    void remove(const QString &name) const { QFile::remove(data_dir() + QLatin1Char('/') + name); }

private:
    QTemporaryDir _dir;
};

// A broken property: print it and abort, so the input is kept as a crash artefact.
[[noreturn]] inline void violated(const char *what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::tolvane::fuzz::violated(#cond);                                                                          \
    } while (0)

}  // namespace tolvane::fuzz
