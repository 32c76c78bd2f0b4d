/*
 * Hooks into Qt's process-wide message handler and keeps the messages of one category in
 * file-level state guarded by one mutex. The constructor installs handler(), which either stores a
 * message or hands it to the handler found before. The destructor puts that earlier handler back.
 */
#include "support/log_capture.h"

#include <QMutex>
#include <QStringList>
#include <cstring>

namespace tolvane::test {

namespace {
QMutex mutex;
QtMessageHandler previous = nullptr;
const char *captured_category = nullptr;
QList<LogCapture::Line> captured;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&mutex);
        if (captured_category && context.category && std::strcmp(context.category, captured_category) == 0) {
            captured.append({ type, message });
            return;
        }
    }
    // The lock has ended by now, so a slow previous handler cannot hold up lines() or clear().
    if (previous)
        previous(type, context, message);
}
}  // namespace

LogCapture::LogCapture(const char *category)
{
    QMutexLocker lock(&mutex);
    // Only the pointer is kept, so the string must outlive this object.
    captured_category = category;
    captured.clear();
    previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    QMutexLocker lock(&mutex);
    captured_category = nullptr;
    captured.clear();
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&mutex);
    return captured;
}

QStringList LogCapture::texts(QtMsgType type) const
{
    QStringList out;
    for (const Line &line : lines()) {
        if (line.type == type)
            out << line.text;
    }
    return out;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}

}  // namespace tolvane::test
