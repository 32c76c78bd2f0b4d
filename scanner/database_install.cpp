#include "scanner/database_install.h"

#include "i18n/i18n.h"
#include "scanner/signature_database.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {

namespace {

constexpr qint64 kPiece = 1 << 20;

QString cancelled_text()
{
    return t(QStringLiteral("updates_reason_cancelled"));
}

}  // namespace

QString tool_reason(const QByteArray &output)
{
    QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = it->trimmed();
        if (!line.contains(QStringLiteral("ERROR"), Qt::CaseInsensitive)
            && !line.contains(QStringLiteral("Error"), Qt::CaseInsensitive))
            continue;
        static const QRegularExpression prefix(QStringLiteral(R"(^(LibClamAV Error:|ERROR:)\s*)"));
        line.remove(prefix);
        line.remove(QRegularExpression(QStringLiteral(R"(^(cvdinfo|cli_\w+):\s*)")));
        line.remove(QRegularExpression(QStringLiteral(R"(^Verification:\s*)")));
        return line.left(300);
    }
    return lines.isEmpty() ? QString() : lines.last().trimmed().left(300);
}

QString write_failure(const QString &path, const QString &error)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QStorageInfo storage(folder);
    // Below a piece of what is written, the write failed for want of space.
    if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < kPiece)
        return t(QStringLiteral("updates_reason_disk_full"), { { QStringLiteral("folder"), folder } });
    return QStringLiteral("%1: %2").arg(path, error);
}

namespace {

struct ToolRun {
    bool finished = false;
    int exit_code = -1;
    QByteArray output;
    QString error;
};

ToolRun run_tool(const QString &program, const QStringList &args, const EngineVerifier &engine)
{
    ToolRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(30000)) {
        run.error = process.errorString();
        return run;
    }
    const QDeadlineTimer deadline(engine.timeout);
    while (!process.waitForFinished(100)) {
        if (process.state() == QProcess::NotRunning)
            break;
        run.output += process.readAll();
        if (run.output.size() > kPiece)
            run.output = run.output.right(kPiece);
        const bool stop = engine.cancelled && engine.cancelled();
        if (stop || deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(5000);
            run.error = stop
                ? cancelled_text()
                : t(QStringLiteral("updates_reason_tool_timeout"), { { QStringLiteral("tool"), program } });
            return run;
        }
    }
    run.output += process.readAll();
    if (process.exitStatus() != QProcess::NormalExit) {
        run.error = t(QStringLiteral("updates_reason_tool_crashed"), { { QStringLiteral("tool"), program } });
        return run;
    }
    run.finished = true;
    run.exit_code = process.exitCode();
    return run;
}

QString engine_refused(const QString &detail)
{
    return t(QStringLiteral("updates_reason_engine"), { { QStringLiteral("error"), detail } });
}

QString verify_with_engine(const QString &path, const QString &name, const EngineVerifier &engine)
{
    if (!engine.sigtool.isEmpty()) {
        const ToolRun run = run_tool(engine.sigtool, { QStringLiteral("--info=") + path }, engine);
        if (!run.finished)
            return engine_refused(run.error);
        const QString text = QString::fromUtf8(run.output);
        // A signed container says so; a .cld carries no signature of its own body.
        const bool verified = text.contains(QStringLiteral("Verification OK"));
        if (run.exit_code != 0 || (name.endsWith(QStringLiteral(".cvd")) && !verified)
            || text.contains(QStringLiteral("Verification FAILED")))
            return engine_refused(tool_reason(run.output));
        return {};
    }
    if (!engine.clamscan.isEmpty()) {
        // Loading the database is the engine's full check (signature included).
        const QString probe = QFileInfo(path).absolutePath() + QStringLiteral("/.probe");
        QFile empty(probe);
        if (!empty.open(QIODevice::WriteOnly))
            return empty.errorString();
        empty.close();
        const ToolRun run = run_tool(engine.clamscan,
            { QStringLiteral("--no-summary"), QStringLiteral("--database=") + path, QStringLiteral("--"), probe },
            engine);
        QFile::remove(probe);
        if (!run.finished)
            return engine_refused(run.error);
        if (run.exit_code != 0 && run.exit_code != 1)
            return engine_refused(tool_reason(run.output));
        return {};
    }
    return t(QStringLiteral("updates_reason_no_verifier"));
}

}  // namespace

std::unique_ptr<StagingDir> StagingDir::create(QString *error)
{
    std::unique_ptr<StagingDir> dir(new StagingDir);
    if (!dir->_dir.isValid()) {
        if (error)
            *error = dir->_dir.errorString();
        return nullptr;
    }
#ifdef Q_OS_UNIX
    // /tmp is shared: the folder must be a real directory of ours that no one else may enter.
    struct stat st { };
    if (::lstat(QFile::encodeName(dir->path()).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (error)
            *error = t(QStringLiteral("updates_reason_not_private"), { { QStringLiteral("path"), dir->path() } });
        return nullptr;
    }
#endif
    return dir;
}

qint64 installed_version(const QString &dir, const QString &base)
{
    qint64 version = -1;
    for (const char *suffix : { ".cvd", ".cld" }) {
        if (const std::optional<CvdHeader> h = read_cvd_header(dir + QLatin1Char('/') + base + QLatin1String(suffix)))
            version = std::max(version, h->version);
    }
    return version;
}

QString verify_database(
    const QString &staged_path, const QString &name, const QString &installed_dir, const EngineVerifier &engine)
{
    return verify_database(staged_path, name, QStringList { installed_dir }, engine);
}

QString verify_database(
    const QString &staged_path, const QString &name, const QStringList &installed_dirs, const EngineVerifier &engine)
{
    QFile file(staged_path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    const std::optional<CvdHeader> header = parse_cvd_header(file.read(CvdHeader::SIZE));
    if (!header)
        return t(QStringLiteral("updates_reason_header"));

    if (name.endsWith(QStringLiteral(".cvd"), Qt::CaseInsensitive)) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        QByteArray piece;
        while (!(piece = file.read(kPiece)).isEmpty()) {
            if (engine.cancelled && engine.cancelled())
                return cancelled_text();
            md5.addData(piece);
        }
        if (md5.result().toHex() != header->md5)
            return t(QStringLiteral("updates_reason_md5"));
    }
    file.close();

    qint64 installed = -1;
    for (const QString &dir : installed_dirs)
        installed = std::max(installed, installed_version(dir, database_base_name(name)));
    if (header->version < installed)
        return t(QStringLiteral("updates_reason_older"),
            { { QStringLiteral("version"), QString::number(header->version) },
                { QStringLiteral("installed"), QString::number(installed) } });
    return verify_with_engine(staged_path, name, engine);
}

QString copy_file(const QString &from, const QString &to, const CancelCheck &cancelled)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: %2").arg(from, in.errorString());
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("%1: %2").arg(to, out.errorString());
    QByteArray piece;
    while (!(piece = in.read(kPiece)).isEmpty()) {
        if (cancelled && cancelled())
            return cancelled_text();
        if (out.write(piece) != piece.size())
            return write_failure(to, out.errorString());
    }
    if (!out.flush())
        return write_failure(to, out.errorString());
    return {};
}

QString install_database(
    const QString &staged_path, const QString &dir, const QString &name, const CancelCheck &cancelled)
{
    const QString destination = dir + QLatin1Char('/') + name;
    QFile in(staged_path);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: %2").arg(staged_path, in.errorString());
    QSaveFile out(destination);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2").arg(destination, out.errorString());
    auto fail = [&](const QString &why) {
        out.cancelWriting();
        return why;
    };
    QByteArray piece;
    while (!(piece = in.read(kPiece)).isEmpty()) {
        if (cancelled && cancelled())
            return fail(cancelled_text());
        if (out.write(piece) != piece.size())
            return fail(write_failure(destination, out.errorString()));
    }
    // A write the buffer could not flush (a full disk) must not be committed as a short file.
    if (!out.flush())
        return fail(write_failure(destination, out.errorString()));
#ifdef Q_OS_UNIX
    if (::fsync(out.handle()) != 0)
        return fail(QStringLiteral("%1: %2").arg(destination, QString::fromLocal8Bit(std::strerror(errno))));
#endif
    if (!out.commit())
        return write_failure(destination, out.errorString());

    const QString base = database_base_name(name);
    const QString other
        = name.endsWith(QStringLiteral(".cld")) ? base + QStringLiteral(".cvd") : base + QStringLiteral(".cld");
    if (other != name && QFileInfo::exists(dir + QLatin1Char('/') + other))
        QFile::remove(dir + QLatin1Char('/') + other);
    return {};
}

QStringList stray_database_files(const QString &dir)
{
    static const QRegularExpression unfinished(QStringLiteral(R"(^(main|daily|bytecode)\.c[vl]d\.[A-Za-z0-9]{6}$)"));
    QStringList stray;
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name == QLatin1String("freshclam.conf") || name == QLatin1String("freshclam.dat")
            || name == QLatin1String("mirrors.dat") || unfinished.match(name).hasMatch())
            stray << name;
    }
    return stray;
}

}  // namespace tolvane
