#include "utils/atomic_file.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tolvane {

WriteStatus write_file_atomically(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    if (file.write(content) != content.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
    // QSaveFile buffers the write and, when the buffer cannot be flushed (a full disk),
    // still renames the short temporary file over the old one and reports success.
    // Flush and sync here, so a failure cancels the write and the old file stays.
    if (!file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
#ifdef Q_OS_UNIX
    if (::fsync(file.handle()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, reason));
    }
#endif
    if (!file.commit())
        return WriteStatus::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return WriteStatus::success();
}

QByteArray dump_json(const json &value, bool escape_non_ascii)
{
    const std::string text = value.dump(2, ' ', escape_non_ascii, json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

json read_json_file(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return json(json::value_t::discarded);
    }
    const QByteArray bytes = file.readAll();
    try {
        return json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const json::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return json(json::value_t::discarded);
    }
}

}  // namespace tolvane
