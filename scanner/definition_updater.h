#pragma once

#include "scanner/database_install.h"
#include "scanner/update_result.h"
#include "utils/atomic_file.h"
#include "utils/platform.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tolvane {

class Config;

// Settings of the updater that are not the user's: where the signatures come from
// and how long to wait. Tests point the mirrors at a local server.
struct DefinitionUpdaterOptions {
    // Base URLs without a trailing slash, tried in this order.
    QStringList mirrors
        = { QStringLiteral("https://database.clamav.net"), QStringLiteral("https://packages.microsoft.com/clamav") };
    // Host written after DatabaseMirror; empty means the host of the first mirror.
    QString database_mirror;
    std::chrono::milliseconds freshclam_timeout { 300000 };
    std::chrono::milliseconds download_inactivity_timeout { 60000 };
    // A download slower than this on average over the window is given up.
    qint64 min_download_bytes_per_second = 1024;
    std::chrono::milliseconds download_rate_window { 60000 };
    // freshclam and the direct download together; negative: UPDATE_DEADLINE.
    std::chrono::milliseconds update_deadline { -1 };
    // Where the engine's own database lives; unset: default_engine_database_dirs().
    std::optional<QStringList> system_database_dirs;
    QList<QSslCertificate> extra_ca_certificates;
    // Largest database taken, compressed or not (tests lower it).
    qint64 max_database_bytes = -1;  // negative: DefinitionUpdater::MAX_DATABASE_BYTES
    // The engine tools that verify a database before it is installed; empty: looked up
    // like freshclam.
    QString sigtool_path;
    QString clamscan_path;
};

// Recording the update time failed after a direct download; the worker reports it.
class DefinitionUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DatabaseFileRecord {
    QString name;
    qint64 size = 0;
    QString modified;  // local ISO 8601 date-time
};

struct DatabaseInfo {
    json last_update;  // the stored value, unchanged
    QList<DatabaseFileRecord> files;
    qint64 total_size = 0;
};

// Keeps the signature database current: through freshclam when it can be found,
// otherwise (or when it fails) by downloading the files from the mirrors.
class DefinitionUpdater {
public:
    static const QStringList &DATABASE_FILES();
    static constexpr const char *USER_AGENT = "Tolvane-Antivirus/2.0 (ClamAV-Update)";
    // A few times the largest official database (main.cvd, about 170 MB): a larger
    // download or unpacked body is a broken or hostile mirror, not a database.
    static constexpr qint64 MAX_DATABASE_BYTES = qint64(640) << 20;
    // However the mirrors behave, an update (freshclam and the download together)
    // ends after this long.
    static constexpr std::chrono::minutes UPDATE_DEADLINE { 30 };

    // Whether a user's private mirror is acceptable: empty (none), or an https:// URL
    // with a host and nothing but a path after it.
    static bool is_valid_private_mirror(const QString &url);

    explicit DefinitionUpdater(
        Config &config, const Platform &platform = Platform::current(), DefinitionUpdaterOptions options = {});

    // Also true while files of the last update failed: they are tried again at the
    // next hourly check, whatever the interval.
    bool needs_update() const;
    // Blocking (a child process and up to six downloads): worker threads only.
    // Setting *stop from any thread ends it (Cancelled) within a second; nothing
    // is installed after that.
    // Throws DefinitionUpdateError when the time stamp of a direct download cannot be saved.
    UpdateResult update(const std::atomic<bool> *stop = nullptr);
    DatabaseInfo get_database_info() const;
    int get_database_age_days() const;

    // Any thread: ends a running freshclam and download and refuses later updates.
    // Used when the program quits during an update (a user's Cancel uses update's stop).
    void cancel();
    bool is_cancelled() const { return _cancelled.load(); }

    std::optional<QString> _find_freshclam() const;
    struct FileOutcome;
    // Worker threads only: one signature file from `url`, bounded in size and time,
    // verified, then installed as `destination` in the database folder. None on
    // success, otherwise why it was not installed.
    UpdateReason download_file(const QString &url, const QString &destination, FileOutcome *outcome = nullptr)
    {
        return _download_file(url, destination, outcome);
    }
    // What became of one database (by base name: main, daily, bytecode) in an update.
    struct FileOutcome {
        enum Kind { Pending, Updated, Current, Failed } kind = Pending;
        QString name;  // the file name as installed or asked for
        qint64 version = -1;
        QList<UpdateReason> reasons;  // of each failed attempt
        int attempts = 0;
        int unreachable = 0;  // attempts whose mirror's name did not resolve
    };
    using Outcomes = QMap<QString, FileOutcome>;
    // Both steps work in the staging folder of the running update; each file they
    // bring is verified before it replaces one in database_dir, and its outcome is
    // recorded. freshclam's step gives the reason it failed, None when it worked.
    UpdateReason _update_with_freshclam(Outcomes &outcomes);
    void _update_direct_download(Outcomes &outcomes);
    // Downloads into the staging folder, verifies, then installs as `destination`.
    // None on success, otherwise the reason the download was not stored.
    UpdateReason _download_file(const QString &url, const QString &destination, FileOutcome *outcome = nullptr);
    bool _last_host_not_found = false;  // of the last _download_file
    WriteStatus _record_update(const QStringList &failed_files);
    // The databases the next update asks for: all of them, or only those that failed
    // last time while the interval has not passed.
    QStringList files_due() const;
    // The highest version of a database in database_dir and the system's folders.
    qint64 newest_version(const QString &base) const;
    QStringList system_database_dirs() const;

    QString database_mirror_host() const;
    // The stored private mirror when it is valid, without a trailing slash; else empty.
    QString private_mirror() const;
    // Base URLs in the order the direct download tries them: the private mirror first.
    QStringList download_mirrors() const;
    // freshclam's configuration for a run in `staging` and its arguments after the
    // program itself.
    QByteArray freshclam_config(const QString &staging) const;
    QStringList freshclam_arguments(const QString &staging) const;

    Config &config;
    const QStringList MIRRORS;
    const QString database_dir;
    // Looked up once, at construction; absent when there is none.
    const std::optional<QString> &freshclam_path() const { return _freshclam_path; }

private:
    std::optional<QString> _freshclam_path;
    QString _native(const QString &path) const;
    bool needs_interval_update() const;
    std::optional<QString> _find_tool(const QString &name) const;
    EngineVerifier _verifier() const;
    qint64 _max_bytes() const;
    void _install_changed(const QString &staging, const QHash<QString, QByteArray> &before, Outcomes &outcomes);
    // Verifies a staged file and installs it unless the same version is in use.
    void _take(const QString &staged, const QString &name, FileOutcome &outcome);
    bool _stopping() const { return _cancelled.load() || (_stop && _stop->load()); }
    UpdateReason _deadline_reason() const;
    UpdateResult _result(const Outcomes &outcomes, const QStringList &due, const UpdateReason &freshclam_reason);

    Platform _platform;
    DefinitionUpdaterOptions _options;
    std::atomic<bool> _cancelled { false };
    const std::atomic<bool> *_stop = nullptr;  // of the update that runs
    QDeadlineTimer _deadline { QDeadlineTimer::Forever };
    std::unique_ptr<StagingDir> _staging;  // of the update that runs, if any
};

}  // namespace tolvane
