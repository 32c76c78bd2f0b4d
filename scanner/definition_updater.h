#pragma once

#include "scanner/database_install.h"
#include "utils/atomic_file.h"
#include "utils/platform.h"

#include <QHash>
#include <QList>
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

    // Whether a user's private mirror is acceptable: empty (none), or an https:// URL
    // with a host and nothing but a path after it.
    static bool is_valid_private_mirror(const QString &url);

    explicit DefinitionUpdater(
        Config &config, const Platform &platform = Platform::current(), DefinitionUpdaterOptions options = {});

    bool needs_update() const;
    // Blocking (a child process and up to six downloads): worker threads only.
    // Throws DefinitionUpdateError when the time stamp of a direct download cannot be saved.
    std::pair<bool, QString> update();
    DatabaseInfo get_database_info() const;
    int get_database_age_days() const;

    // Any thread: ends a running freshclam and download and refuses later updates.
    // Used when the program quits during an update.
    void cancel();
    bool is_cancelled() const { return _cancelled.load(); }

    std::optional<QString> _find_freshclam() const;
    // Both steps work in the staging folder of the running update; each file they
    // bring is verified before it replaces one in database_dir. Failures of single
    // files ("name: why") are appended to `errors`.
    std::pair<bool, QString> _update_with_freshclam(QStringList &errors);
    std::pair<bool, QString> _update_direct_download(QStringList &errors);
    // Downloads into the staging folder, verifies, then installs as `destination`.
    // Empty on success, otherwise the reason the download was not stored.
    QString _download_file(const QString &url, const QString &destination);
    WriteStatus _record_update();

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
    std::optional<QString> _freshclam_path;  // looked up once, at construction

private:
    QString _native(const QString &path) const;
    std::optional<QString> _find_tool(const QString &name) const;
    EngineVerifier _verifier() const;
    qint64 _max_bytes() const;
    QString _install_changed(const QString &staging, const QHash<QString, QByteArray> &before, QStringList &errors);

    Platform _platform;
    DefinitionUpdaterOptions _options;
    std::atomic<bool> _cancelled { false };
    std::unique_ptr<StagingDir> _staging;  // of the update that runs, if any
};

}  // namespace tolvane
