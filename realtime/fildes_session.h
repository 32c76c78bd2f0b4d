#pragma once

#include "realtime/realtime_rules.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace tolvane {

// A clamd session (IDSESSION) over which files go as open descriptors (FILDES), so
// the engine reads exactly what the program opened, whatever the file's name. Replies
// name the request they answer by its number (1 for the first file sent); requests
// may be kept in flight. Blocking, for one thread.
class FildesSession {
public:
    // Connects to the engine's socket; is_open() and error() tell how it went.
    explicit FildesSession(const QString &socket_path, int timeout_ms = 3000);
    ~FildesSession();
    FildesSession(const FildesSession &) = delete;
    FildesSession &operator=(const FildesSession &) = delete;

    bool is_open() const { return _socket >= 0; }
    const QString &error() const { return _error; }
    int sent() const { return _sent; }

    // Hands `fd` to the engine as the next request; false when the connection failed.
    bool send(int fd);
    // Waits up to timeout_ms for replies and appends those that are complete. False
    // when the connection failed or the engine closed it.
    bool receive(int timeout_ms, QList<SessionReply> &replies);

private:
    void _fail(const QString &why);

    int _socket = -1;
    int _sent = 0;
    QByteArray _buffer;
    QString _error;
};

// The engine's verdict in a reply line about a descriptor ("fd[12]: Eicar FOUND"):
// "OK", "<signature> FOUND" or "<reason> ERROR". The engine's name for the file is
// cut off, never read as a path.
QByteArray fildes_verdict(const QByteArray &line);

}  // namespace tolvane
