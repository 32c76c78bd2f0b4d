#include "scanner/definition_updater.h"

#include "scanner/https_download.h"
#include "scanner/signature_database.h"
#include "utils/config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

// The updater's first step: the engine's own freshclam, run in the staging folder.

namespace tolvane {

namespace {

void end_child(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// What identifies the content of a staged database: size, time and header.
QByteArray fingerprint(const QString &path)
{
    const QFileInfo fi(path);
    if (!fi.exists())
        return {};
    QFile f(path);
    QByteArray head;
    if (f.open(QIODevice::ReadOnly))
        head = f.read(CvdHeader::SIZE);
    return QByteArray::number(fi.size()) + ':' + QByteArray::number(fi.lastModified().toMSecsSinceEpoch()) + ':' + head;
}

QStringList container_names()
{
    QStringList names;
    for (const QString &file : DefinitionUpdater::DATABASE_FILES()) {
        const QString base = database_base_name(file);
        names << base + QStringLiteral(".cvd") << base + QStringLiteral(".cld");
    }
    return names;
}

}  // namespace

FreshclamExit freshclam_exit_meaning(int exit_code)
{
    switch (exit_code) {
    case 5:
    case 52:
        return FreshclamExit::Connection;
    case 7:
    case 8:
    case 51:
    case 54:
        return FreshclamExit::Verification;
    case 3:
    case 10:
    case 50:
        return FreshclamExit::Folder;
    case 4:
    case 6:
    case 53:
    case 55:
    case 57:
        return FreshclamExit::File;
    case 11:
    case 58:
        return FreshclamExit::Download;
    case 12:
    case 18:
    case 59:
        return FreshclamExit::Later;
    case 17:
        return FreshclamExit::Forbidden;
    case 2:
    case 9:
    case 13:
    case 16:
    case 40:
    case 56:
    case 60:
    case 61:
    case 62:
        return FreshclamExit::Config;
    default:
        return FreshclamExit::Other;
    }
}

QByteArray DefinitionUpdater::freshclam_config(const QString &staging) const
{
    QByteArray conf;
    conf += "DatabaseDirectory " + _native(staging).toUtf8() + '\n';
    conf += "DatabaseMirror " + database_mirror_host().toUtf8() + '\n';
    conf += "MaxAttempts 3\n";
#ifdef Q_OS_UNIX
    // Started by root, freshclam would become the "clamav" user, who may not enter
    // the private staging folder; it stays who it is.
    if (const passwd *user = ::getpwuid(::geteuid()); user && user->pw_name)
        conf += "DatabaseOwner " + QByteArray(user->pw_name) + '\n';
#endif
    conf += "ScriptedUpdates no\n";
    const QString own = private_mirror();
    if (!own.isEmpty())
        conf += "PrivateMirror " + own.toUtf8() + '\n';
    // freshclam takes the proxy from its configuration; no_proxy is applied here for
    // the host it will ask first.
    QUrl first = own.isEmpty() ? QUrl(QStringLiteral("https://") + database_mirror_host()) : QUrl(own);
    if (const std::optional<ProxySetting> proxy = proxy_for(first, _platform.environment)) {
        auto safe = [](const QString &v) { return !v.contains(QLatin1Char('\n')) && !v.contains(QLatin1Char('\r')); };
        if (safe(proxy->host) && safe(proxy->user) && safe(proxy->password)) {
            conf += "HTTPProxyServer " + proxy->host.toUtf8() + '\n';
            conf += "HTTPProxyPort " + QByteArray::number(proxy->port) + '\n';
            if (!proxy->user.isEmpty()) {
                conf += "HTTPProxyUsername " + proxy->user.toUtf8() + '\n';
                conf += "HTTPProxyPassword " + proxy->password.toUtf8() + '\n';
            }
        }
    }
    return conf;
}

QStringList DefinitionUpdater::freshclam_arguments(const QString &staging) const
{
    // freshclam reads only the joined forms; "--datadir DIR" leaves it on the system's folder.
    return { QStringLiteral("--config-file=") + _native(_platform.join(staging, QStringLiteral("freshclam.conf"))),
        QStringLiteral("--datadir=") + _native(staging), QStringLiteral("--quiet") };
}

void DefinitionUpdater::_install_changed(
    const QString &staging, const QHash<QString, QByteArray> &before, Outcomes &outcomes)
{
    for (const QString &name : container_names()) {
        const QString base = database_base_name(name);
        if (!outcomes.contains(base) || _stopping())
            continue;
        const QString staged = _platform.join(staging, name);
        const QByteArray now = fingerprint(staged);
        if (now.isEmpty())
            continue;
        FileOutcome &outcome = outcomes[base];
        if (now == before.value(name)) {
            // freshclam found it current; a changed .cld beside it still counts.
            if (outcome.kind == FileOutcome::Pending) {
                outcome.kind = FileOutcome::Current;
                outcome.name = name;
                outcome.version = newest_version(base);
            }
            continue;
        }
        FileOutcome taken;
        _take(staged, name, taken);
        // A failed form of the database must not hide one that worked.
        if (taken.kind == FileOutcome::Failed && outcome.kind != FileOutcome::Pending
            && outcome.kind != FileOutcome::Failed) {
            continue;
        }
        taken.reasons = outcome.reasons + taken.reasons;
        outcome = taken;
    }
}

UpdateReason DefinitionUpdater::_update_with_freshclam(Outcomes &outcomes)
{
    const QString staging = _staging->path();
    // freshclam brings only what changed against the databases it finds, so it is given
    // the newest copy of each, ours or the system's: a system database in use is brought
    // up to date, not downloaded again in full.
    QHash<QString, QByteArray> before;
    const QStringList dirs = QStringList { database_dir } + system_database_dirs();
    for (const QString &file : DATABASE_FILES()) {
        const QString base = database_base_name(file);
        QString newest;
        qint64 newest_version = -1;
        for (const QString &dir : dirs) {
            for (const QString &suffix : { QStringLiteral(".cvd"), QStringLiteral(".cld") }) {
                const QString path = _platform.join(dir, base + suffix);
                const std::optional<CvdHeader> header = read_cvd_header(path);
                // Ours first: of two copies of one version, ours is kept.
                if (header && header->version > newest_version) {
                    newest_version = header->version;
                    newest = path;
                }
            }
        }
        if (newest.isEmpty())
            continue;
        const QString name = QFileInfo(newest).fileName();
        const QString staged = _platform.join(staging, name);
        if (const UpdateReason why = copy_file(newest, staged, [this] { return _stopping(); }); !why.ok())
            return why;
        before.insert(name, fingerprint(staged));
    }
    // freshclam's own state (its mirror cool-down above all) outlives the staging folder,
    // kept beside the database folder rather than in it.
    const QString state_dir = _platform.join(config.config_dir, QStringLiteral("freshclam"));
    const QString state = _platform.join(state_dir, QStringLiteral("freshclam.dat"));
    const QString staged_state = _platform.join(staging, QStringLiteral("freshclam.dat"));
    if (QFileInfo::exists(state))
        QFile::copy(state, staged_state);
    struct KeepState {
        QString from, to, dir;
        ~KeepState()
        {
            QFile staged(from);
            if (staged.open(QIODevice::ReadOnly) && QDir().mkpath(dir))
                write_file_atomically(to, staged.read(1 << 20));
        }
    } keep_state { staged_state, state, state_dir };

    const QString conf_path = _platform.join(staging, QStringLiteral("freshclam.conf"));
    if (const WriteStatus st = write_file_atomically(conf_path, freshclam_config(staging)); !st)
        return UpdateReason::described(st.error);
    // It may hold a proxy password.
    QFile::setPermissions(conf_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QProcess process;
    process.setProgram(*_freshclam_path);
    process.setArguments(freshclam_arguments(staging));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // freshclam takes its certificate authorities from here (the system's by default).
    const QString ca_bundle = QStringLiteral("CURL_CA_BUNDLE");
    if (_platform.environment.contains(ca_bundle)) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(ca_bundle, _platform.environment.value(ca_bundle));
        process.setProcessEnvironment(env);
    }
    process.start();
    if (!process.waitForStarted(30000))
        return UpdateReason::described(process.errorString());

    QDeadlineTimer deadline(_options.freshclam_timeout);
    const bool overall = _deadline.remainingTimeNSecs() >= 0 && _deadline < deadline;
    if (overall)
        deadline = _deadline;
    QByteArray output;
    // Short waits, so a cancel can end the child at once.
    while (!process.waitForFinished(100)) {
        if (process.state() == QProcess::NotRunning)
            break;
        output += process.readAll();
        if (output.size() > (1 << 16))
            output = output.right(1 << 16);
        if (_stopping()) {
            // Nothing it leaves matters: the staging folder goes with the update.
            process.kill();
            process.waitForFinished(2000);
            return UpdateReason::of(UpdateReason::Cancelled);
        }
        if (deadline.hasExpired()) {
            end_child(process);
            if (overall)
                return _deadline_reason();
            UpdateReason late = UpdateReason::of(UpdateReason::FreshclamTimeout);
            late.duration = _options.freshclam_timeout;
            return late;
        }
    }
    output += process.readAll();
    if (process.exitStatus() != QProcess::NormalExit)
        return UpdateReason::of(UpdateReason::FreshclamCrashed);
    if (process.exitCode() != 0) {
        UpdateReason failed = UpdateReason::of(UpdateReason::FreshclamExit);
        failed.exit_code = process.exitCode();
        failed.detail = tool_reason(output);
        return failed;
    }
    _install_changed(staging, before, outcomes);
    return {};
}

}  // namespace tolvane
