#pragma once

#include "utils/atomic_file.h"
#include "utils/platform.h"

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
    // Every signature file starts with this header; anything else is refused.
    static constexpr const char *SIGNATURE_HEADER = "ClamAV-VDB:";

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
    std::pair<bool, QString> _update_with_freshclam();
    std::pair<bool, QString> _update_direct_download();
    // Empty on success, otherwise the reason the download was not stored.
    QString _download_file(const QString &url, const QString &destination);
    WriteStatus _record_update();

    QString freshclam_conf_path() const;
    QString database_mirror_host() const;
    // The child's arguments after the program itself.
    QStringList freshclam_arguments() const;

    Config &config;
    const QStringList MIRRORS;
    const QString database_dir;
    std::optional<QString> _freshclam_path;  // looked up once, at construction

private:
    QString _native(const QString &path) const;

    Platform _platform;
    DefinitionUpdaterOptions _options;
    std::atomic<bool> _cancelled { false };
};

}  // namespace tolvane
