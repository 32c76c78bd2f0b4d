/*
 * Checks a downloaded signature database and puts it in place. A file is staged in a private
 * folder, verify_database tests its header, checksum and version and then asks the engine's own
 * tools, and install_database replaces the installed file in one step. Failures travel as an
 * UpdateReason, where an empty one means success. Long steps poll a cancel function, so an update
 * can be stopped between pieces or while a tool runs.
 */
#include "scanner/database_install.h"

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

// One MiB, used in three ways: the size of a read while copying or hashing, the most tool output
// kept while it runs, and the free space below which a failed write counts as a full disk.
constexpr qint64 kPiece = 1 << 20;

UpdateReason cancel_reason()
{
    return UpdateReason::of(UpdateReason::Cancelled);
}

}  // namespace

QString tool_reason(const QByteArray &output)
{
    QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Searched from the end, so the last error printed is the one reported.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = it->trimmed();
        if (!line.contains(QStringLiteral("ERROR"), Qt::CaseInsensitive)
            && !line.contains(QStringLiteral("Error"), Qt::CaseInsensitive))
            continue;
        // Each pattern is anchored at the start, so they must run from the outermost prefix
        // inwards: "ERROR: cvdinfo: Verification: bad digest" loses one prefix per step and ends
        // as "bad digest".
        static const QRegularExpression prefix(QStringLiteral(R"(^(LibClamAV Error:|ERROR:)\s*)"));
        line.remove(prefix);
        line.remove(QRegularExpression(QStringLiteral(R"(^(cvdinfo|cli_\w+):\s*)")));
        line.remove(QRegularExpression(QStringLiteral(R"(^Verification:\s*)")));
        return line.left(300);
    }
    // Without any error line the last non-empty line stands in, and no output at all gives an
    // empty text.
    return lines.isEmpty() ? QString() : lines.last().trimmed().left(300);
}

UpdateReason write_failure(const QString &path, const QString &error)
{
    const QString folder = QFileInfo(path).absolutePath();
    // Asked about the folder, because the file itself may not exist after a failed write.
    const QStorageInfo storage(folder);
    // Below a piece of what is written, the write failed for want of space.
    if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < kPiece)
        return UpdateReason::of(UpdateReason::DiskFull, folder);
    return UpdateReason::file_error(path, error);
}

namespace {

struct ToolRun {
    bool finished = false;
    int exit_code = -1;
    QByteArray output;
    UpdateReason error;
};

// Runs a tool to its end while polling for a cancel or the timeout. Unless `finished` is true,
// `error` tells why and the exit code means nothing; a tool that ends with a failing exit code
// still counts as finished, and the caller judges it.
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
        run.error = UpdateReason::described(process.errorString());
        return run;
    }
    const QDeadlineTimer deadline(engine.timeout);
    while (!process.waitForFinished(100)) {
        // waitForFinished also returns false for a process that has already ended; without this
        // test the loop would go on until the timeout.
        if (process.state() == QProcess::NotRunning)
            break;
        run.output += process.readAll();
        // The tail is kept, because tool_reason looks for the last error.
        if (run.output.size() > kPiece)
            run.output = run.output.right(kPiece);
        // Read once, so that a cancel goes before a timeout when both hold in the same round.
        const bool stop = engine.cancelled && engine.cancelled();
        if (stop || deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(5000);
            run.error = stop ? cancel_reason() : UpdateReason::of(UpdateReason::ToolTimeout, program);
            return run;
        }
    }
    // Picks up what was printed between the last round of the loop and the exit.
    run.output += process.readAll();
    if (process.exitStatus() != QProcess::NormalExit) {
        run.error = UpdateReason::of(UpdateReason::ToolCrashed, program);
        return run;
    }
    run.finished = true;
    run.exit_code = process.exitCode();
    return run;
}

// `why`: how the engine's tool failed, or its own words.
UpdateReason engine_refused(UpdateReason why)
{
    // The old kind must be saved before it is overwritten: ToolTimeout becomes EngineRefused with
    // ToolTimeout as its cause.
    why.cause = why.kind;
    why.kind = UpdateReason::EngineRefused;
    return why;
}

UpdateReason engine_refused(const QByteArray &output)
{
    return engine_refused(UpdateReason::described(tool_reason(output)));
}

// Prefers sigtool, which checks the file without a scan, and falls back to clamscan. With neither
// set the answer is NoVerifier, so a database that no engine has looked at does not pass.
UpdateReason verify_with_engine(const QString &path, const QString &name, const EngineVerifier &engine)
{
    if (!engine.sigtool.isEmpty()) {
        const ToolRun run = run_tool(engine.sigtool, { QStringLiteral("--info=") + path }, engine);
        if (!run.finished)
            return engine_refused(run.error);
        const QString text = QString::fromUtf8(run.output);
        // A signed container says so; a .cld carries no signature of its own body.
        const bool verified = text.contains(QStringLiteral("Verification OK"));
        // A .cvd needs exit code 0 and the "Verification OK" line; for other names exit code 0 is
        // enough, as long as no failure is printed.
        if (run.exit_code != 0 || (name.endsWith(QStringLiteral(".cvd")) && !verified)
            || text.contains(QStringLiteral("Verification FAILED")))
            return engine_refused(run.output);
        return {};
    }
    if (!engine.clamscan.isEmpty()) {
        // Loading the database is the engine's full check (signature included).
        const QString probe = QFileInfo(path).absolutePath() + QStringLiteral("/.probe");
        QFile empty(probe);
        if (!empty.open(QIODevice::WriteOnly))
            return UpdateReason::described(empty.errorString());
        empty.close();
        const ToolRun run = run_tool(engine.clamscan,
            { QStringLiteral("--no-summary"), QStringLiteral("--database=") + path, QStringLiteral("--"), probe },
            engine);
        // Removed before the result is looked at, so the probe goes on every outcome of the run.
        QFile::remove(probe);
        if (!run.finished)
            return engine_refused(run.error);
        // clamscan exits with 0 for no threat and 1 for a threat found; both mean that the
        // database loaded. Other codes, such as 2 for an error, count as a refusal.
        if (run.exit_code != 0 && run.exit_code != 1)
            return engine_refused(run.output);
        return {};
    }
    return UpdateReason::of(UpdateReason::NoVerifier);
}

}  // namespace

std::unique_ptr<StagingDir> StagingDir::create(UpdateReason *error)
{
    // The constructor is private, so make_unique cannot be used. On the early returns below the
    // object is destroyed.
    std::unique_ptr<StagingDir> dir(new StagingDir);
    if (!dir->_dir.isValid()) {
        if (error)
            *error = UpdateReason::described(dir->_dir.errorString());
        return nullptr;
    }
#ifdef Q_OS_UNIX
    // /tmp is shared: the folder must be a real directory of ours that no one else may enter.
    struct stat st { };
    // lstat does not follow a link, so a link to a folder fails the directory test. The mask 077
    // covers the group's and others' bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and is
    // refused.
    if (::lstat(QFile::encodeName(dir->path()).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (error)
            *error = UpdateReason::of(UpdateReason::NotPrivate, dir->path());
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

UpdateReason verify_database(
    const QString &staged_path, const QString &name, const QString &installed_dir, const EngineVerifier &engine)
{
    return verify_database(staged_path, name, QStringList { installed_dir }, engine);
}

// The cheap checks go first, and the engine is asked only about a file that has passed them.
UpdateReason verify_database(
    const QString &staged_path, const QString &name, const QStringList &installed_dirs, const EngineVerifier &engine)
{
    QFile file(staged_path);
    if (!file.open(QIODevice::ReadOnly))
        return UpdateReason::described(file.errorString());
    // This read also moves the file position past the header, so the MD5 loop below hashes the
    // body alone.
    const std::optional<CvdHeader> header = parse_cvd_header(file.read(CvdHeader::SIZE));
    if (!header)
        return UpdateReason::of(UpdateReason::BadHeader);

    if (name.endsWith(QStringLiteral(".cvd"), Qt::CaseInsensitive)) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        QByteArray piece;
        while (!(piece = file.read(kPiece)).isEmpty()) {
            if (engine.cancelled && engine.cancelled())
                return cancel_reason();
            md5.addData(piece);
        }
        if (md5.result().toHex() != header->md5)
            return UpdateReason::of(UpdateReason::Md5Mismatch);
    }
    file.close();

    // Starts at -1, so with nothing installed no older version stands in the way. With 100 in one
    // folder and 105 in another, a staged 103 is refused as older, while 105 passes because an
    // equal version may be installed again.
    qint64 installed = -1;
    for (const QString &dir : installed_dirs)
        installed = std::max(installed, installed_version(dir, database_base_name(name)));
    if (header->version < installed) {
        UpdateReason older = UpdateReason::of(UpdateReason::Older);
        older.version = header->version;
        older.installed = installed;
        return older;
    }
    return verify_with_engine(staged_path, name, engine);
}

// Overwrites whatever is at `to`. After a stop or a failed write the part copied so far stays
// there, so the caller must not use the target unless the reason is empty.
UpdateReason copy_file(const QString &from, const QString &to, const CancelCheck &stop)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return UpdateReason::file_error(from, in.errorString());
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return UpdateReason::file_error(to, out.errorString());
    QByteArray piece;
    while (!(piece = in.read(kPiece)).isEmpty()) {
        if (stop && stop())
            return cancel_reason();
        if (out.write(piece) != piece.size())
            return write_failure(to, out.errorString());
    }
    // QFile buffers writes, so a full disk may show only here.
    if (!out.flush())
        return write_failure(to, out.errorString());
    return {};
}

UpdateReason install_database(
    const QString &staged_path, const QString &dir, const QString &name, const CancelCheck &stop)
{
    const QString destination = dir + QLatin1Char('/') + name;
    QFile in(staged_path);
    if (!in.open(QIODevice::ReadOnly))
        return UpdateReason::file_error(staged_path, in.errorString());
    QSaveFile out(destination);
    // Without a temporary file beside the target, QSaveFile could otherwise write straight into
    // the installed database, and a scan could then read a part of it.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        return UpdateReason::file_error(destination, out.errorString());
    // Once writing is cancelled, the installed file stays as it was.
    auto fail = [&](const UpdateReason &why) {
        out.cancelWriting();
        return why;
    };
    QByteArray piece;
    while (!(piece = in.read(kPiece)).isEmpty()) {
        if (stop && stop())
            return fail(cancel_reason());
        if (out.write(piece) != piece.size())
            return fail(write_failure(destination, out.errorString()));
    }
    // A write the buffer could not flush (a full disk) must not be committed as a short file.
    if (!out.flush())
        return fail(write_failure(destination, out.errorString()));
#ifdef Q_OS_UNIX
    // The data must reach the disk before the rename does; after a power cut the final name could
    // otherwise stand for a file with missing content.
    if (::fsync(out.handle()) != 0)
        return fail(UpdateReason::file_error(destination, QString::fromLocal8Bit(std::strerror(errno))));
#endif
    if (!out.commit())
        return write_failure(destination, out.errorString());

    // Runs only after the commit, so a failed install leaves both old forms alone. Installing
    // daily.cvd removes daily.cld, and the reverse.
    const QString base = database_base_name(name);
    const QString other
        = name.endsWith(QStringLiteral(".cld")) ? base + QStringLiteral(".cvd") : base + QStringLiteral(".cld");
    if (other != name && QFileInfo::exists(dir + QLatin1Char('/') + other))
        QFile::remove(dir + QLatin1Char('/') + other);
    return {};
}

QStringList stray_database_files(const QString &dir)
{
    // Matches the temporary names QSaveFile makes, the target's name with six random characters:
    // "daily.cvd.Ab12Cd" is stray, "daily.cvd" is not.
    static const QRegularExpression unfinished(QStringLiteral(R"(^(main|daily|bytecode)\.c[vl]d\.[A-Za-z0-9]{6}$)"));
    QStringList stray;
    // Hidden and system files are listed too, since a plain listing would leave them out. The
    // names are only returned; nothing is deleted here.
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name == QLatin1String("freshclam.conf") || name == QLatin1String("freshclam.dat")
            || name == QLatin1String("mirrors.dat") || unfinished.match(name).hasMatch())
            stray << name;
    }
    return stray;
}

}  // namespace tolvane
