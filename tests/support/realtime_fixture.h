#pragma once

#include "realtime/realtime_protection.h"
#include "realtime/resident_engine.h"
#include "scanner/clamav_scanner.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <memory>

namespace tolvane::test {

// One protected home: settings, engine adapter with the test database, the component.
struct Fixture {
    TestHome home;
    std::unique_ptr<Config> config;
    std::unique_ptr<ClamAVScanner> scanner;
    std::unique_ptr<RealtimeProtection> realtime;
    QString downloads;
    QString media;
    mutable QMutex lock;
    QList<ThreatEvent> threats;

    explicit Fixture(RealtimeOptions options = no_resident())
    {
        downloads = home.make_dir(QStringLiteral("Downloads"));
        media = home.make_dir(QStringLiteral("media"));
        config = std::make_unique<Config>(Platform::current());
        scanner = std::make_unique<ClamAVScanner>(*config);
        make_test_database(scanner->database_dir);
        if (options.removable_roots.isEmpty())
            options.removable_roots = { media };
        realtime = std::make_unique<RealtimeProtection>(
            *scanner, *config,
            [this](const ThreatEvent &e) {
                QMutexLocker guard(&lock);
                threats << e;
            },
            options);
    }
    ~Fixture() { realtime->stop(); }

    // The installed clamd, or empty.
    static QString clamd()
    {
        return QStandardPaths::findExecutable(
            QStringLiteral("clamd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin") });
    }
    static RealtimeOptions with_resident()
    {
        RealtimeOptions o;
        o.clamd_path = clamd();
        return o;
    }
    static RealtimeOptions no_resident()
    {
        RealtimeOptions o;
        o.use_resident_engine = false;
        return o;
    }
    QList<ThreatEvent> reported() const
    {
        QMutexLocker guard(&lock);
        return threats;
    }
    int scanned() const { return realtime->get_stats().files_monitored_today; }
    bool engine_up() const
    {
        const auto engine = realtime->resident_engine();
        return engine && engine->is_up();
    }
    // A clean file whose count proves everything written before it has been looked at.
    void write_marker_and_wait(const QString &folder, int expected_scanned)
    {
        write_file(folder + QStringLiteral("/marker-%1.txt").arg(expected_scanned), "clean\n");
        QTRY_COMPARE_WITH_TIMEOUT(scanned(), expected_scanned, 15000);
    }
    QStringList quarantine_entries() const
    {
        return QDir(config->quarantine_dir).entryList({ QStringLiteral("*.quarantine") }, QDir::Files);
    }
};

// The inotify watch limit is per user namespace: a test that lowers it runs its own test
// function again in a new namespace, without touching the machine's limit. The child
// finds TOLVANE_WATCH_LIMIT_CHILD set. Empty `skip` and `failure`: the child passed.
struct NamespaceRun {
    QString skip;  // why the child could not run there
    QByteArray failure;  // the child's output when it failed
};

inline bool in_watch_limit_namespace()
{
    return qEnvironmentVariableIsSet("TOLVANE_WATCH_LIMIT_CHILD");
}

// In the child: the namespace's inotify watch limit; false when it cannot be set.
inline bool set_watch_limit(int value)
{
    QFile limit(QStringLiteral("/proc/sys/user/max_inotify_watches"));
    return limit.open(QIODevice::WriteOnly) && limit.write(QByteArray::number(value)) > 0;
}

inline NamespaceRun run_in_watch_limit_namespace(const QString &test_function)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        return { QStringLiteral("unshare is not installed"), {} };
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOLVANE_WATCH_LIMIT_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare,
        { QStringLiteral("--user"), QStringLiteral("--map-root-user"), QCoreApplication::applicationFilePath(),
            test_function });
    if (!child.waitForFinished(120000))
        return { {}, "the test in a new user namespace did not finish: " + child.readAll() };
    const QByteArray output = child.readAll();
    if (output.contains("SKIP"))
        return { QStringLiteral("no user namespace with its own watch limit here"), {} };
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return { {}, output };
    return {};
}

}  // namespace tolvane::test
