/*
 * Asks a clamd engine over a local socket about files passed as open descriptors, and turns its
 * answers into verdicts. A session connects in its constructor, sends descriptors and collects
 * numbered replies; any failure closes the socket, and a session once failed stays failed.
 * ResidentEngine's scan builds on it: check that the engine is usable, open a session for one
 * file, wait for the answer until a deadline that depends on the file's size, then cut the verdict
 * out of the reply. An absent result means no verdict was obtained, not that the file is harmless.
 */
#include "realtime/fildes_session.h"

#include "realtime/resident_engine.h"
#include "scanner/engine_limits.h"
#include "utils/fs_path.h"

#include <QElapsedTimer>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tolvane {

#ifdef Q_OS_UNIX

namespace {

// Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a connection
// closed by the engine into an error return; without it SIGPIPE could end the whole program.
bool write_all(int socket, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = ::send(socket, data, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

}  // namespace

FildesSession::FildesSession(const QString &socket_path, int timeout_ms)
{
    const QByteArray path = socket_path.toLocal8Bit();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the zeroed struct already holds: with
    // a 108-byte sun_path the longest path accepted is 107 bytes.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        _error = QStringLiteral("the engine's socket path is too long");
        return;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    _socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_socket < 0) {
        _error = errno_text(errno);
        return;
    }
    // A local connect does not wait on the network; the timeout bounds a full backlog.
    const timeval limit { timeout_ms / 1000, (timeout_ms % 1000) * 1000 };
    ::setsockopt(_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        _fail(errno_text(errno));
        return;
    }
    // sizeof counts the string's terminating zero, which ends a command with the z prefix: 11
    // bytes go out for these 10 letters.
    static const char start[] = "zIDSESSION";
    if (!write_all(_socket, start, sizeof start))
        _fail(errno_text(errno));
}

FildesSession::~FildesSession()
{
    if (_socket < 0)
        return;
    static const char end[] = "zEND";
    write_all(_socket, end, sizeof end);
    ::close(_socket);
}

// Callers build the text from errno before the close here can change it. The socket at -1 makes
// later send and receive calls return false and the destructor skip its farewell.
void FildesSession::_fail(const QString &why)
{
    _error = why;
    if (_socket >= 0)
        ::close(_socket);
    _socket = -1;
}

// The kernel passes the engine a duplicate, so the caller still owns fd and closes it. The
// duplicate shares its file offset with fd.
bool FildesSession::send(int fd)
{
    if (_socket < 0)
        return false;
    static const char command[] = "zFILDES";
    if (!write_all(_socket, command, sizeof command)) {
        _fail(errno_text(errno));
        return false;
    }
    // The descriptor travels beside one byte of data, as the engine expects.
    char dummy = 0;
    iovec data { &dummy, 1 };
    // CMSG_SPACE includes the padding after the descriptor, CMSG_LEN does not: 24 and 20 bytes on
    // 64-bit Linux. The alignment lets the bytes be used as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    ssize_t put;
    do
        put = ::sendmsg(_socket, &message, MSG_NOSIGNAL);
    while (put < 0 && errno == EINTR);
    if (put != 1) {
        _fail(errno_text(errno));
        return false;
    }
    // Counted only once command and descriptor have both gone out, so the number matches the one
    // the engine gives this request.
    ++_sent;
    return true;
}

// Polls once and reads at most one chunk, so true with nothing appended is normal after a timeout,
// an interruption or a partial reply; callers loop.
bool FildesSession::receive(int timeout_ms, QList<SessionReply> &replies)
{
    if (_socket < 0)
        return false;
    pollfd wait { _socket, POLLIN, 0 };
    const int ready = ::poll(&wait, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) {
        _fail(errno_text(errno));
        return false;
    }
    if (ready > 0) {
        char chunk[64 * 1024];
        const ssize_t got = ::recv(_socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) {
            _fail(QStringLiteral("the engine closed the connection"));
            return false;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            _fail(errno_text(errno));
            return false;
        }
        if (got > 0)
            _buffer.append(chunk, got);
    }
    qsizetype from = 0;
    // Replies end in a zero byte and may arrive split or several at once. With "1: fd[10]: OK", a
    // zero at index 13 and the start of another reply, from becomes 14 and the rest stays buffered
    // for the next call.
    for (qsizetype end; (end = _buffer.indexOf('\0', from)) >= 0; from = end + 1) {
        const QByteArray reply = _buffer.mid(from, end - from);
        const std::optional<SessionReply> parsed = parse_session_reply(reply);
        // An answer to a request not yet made, such as number 3 after two sends, means the two
        // sides are out of step, so the session ends. Replies parsed earlier in this call remain
        // in the list.
        if (!parsed || parsed->id > _sent) {
            _buffer.remove(0, end + 1);
            _fail(QStringLiteral("unexpected answer from the engine: ") + QString::fromUtf8(reply));
            return false;
        }
        replies << *parsed;
    }
    _buffer.remove(0, from);
    return true;
}

#else

// Leaves _socket at -1, so is_open() is false and a scan here ends without a verdict.
FildesSession::FildesSession(const QString &, int)
{
    _error = QStringLiteral("not supported on this system");
}
FildesSession::~FildesSession() = default;
void FildesSession::_fail(const QString &why)
{
    _error = why;
}
bool FildesSession::send(int)
{
    return false;
}
bool FildesSession::receive(int, QList<SessionReply> &)
{
    return false;
}

#endif

namespace {

// A failed fstat counts as size 0; the size only feeds the answer deadline.
qint64 descriptor_size(int fd)
{
#ifdef Q_OS_UNIX
    struct stat st { };
    return ::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
#else
    Q_UNUSED(fd);
    return 0;
#endif
}

}  // namespace

// In "fd[12]: Eicar FOUND" the first "]: " is at index 5, so the text from index 8 is kept: "Eicar
// FOUND".
QByteArray fildes_verdict(const QByteArray &line)
{
    if (line.startsWith("fd[")) {
        const qsizetype cut = line.indexOf("]: ");
        if (cut > 0)
            return line.mid(cut + 3).trimmed();
    }
    // A reply about the request itself ("FILDES: didn't receive file descriptor ERROR").
    const qsizetype cut = line.lastIndexOf(": ");
    return (cut >= 0 ? line.mid(cut + 2) : line).trimmed();
}

namespace {
// A monotonic clock, so setting the system time neither stretches nor cuts short the distrust
// period after a scratch failure.
qint64 steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void ResidentEngine::note_scratch_failure()
{
    _scratch_failed_ms = steady_ms();
}

// The first failing check supplies the reason; why is left untouched when the engine is usable,
// and may be null.
bool ResidentEngine::usable(QString *why) const
{
    QString reason;
    // Read once, so both comparisons below see the same value even if another failure is noted
    // meanwhile. A negative value means none is recorded.
    const qint64 failed_ms = _scratch_failed_ms.load();
    if (!socket_dir_is_private(&reason))
        reason = QStringLiteral("the engine's socket folder is not private: ") + reason;
    else if (failed_ms >= 0 && steady_ms() - failed_ms < SCRATCH_DISTRUST_MS)
        reason = QStringLiteral("the engine could not make its scratch folder a moment ago");
    else if (!_scratch_dir.isEmpty() && !can_make_folder_in(_scratch_dir, &reason))
        reason = QStringLiteral("the engine's scratch folder cannot be used: ") + reason;
    else
        return true;
    if (why)
        *why = reason;
    return false;
}

// Each call opens its own session and sends one request, so the first reply is the one for fd.
std::optional<QByteArray> ResidentEngine::scan_descriptor(int fd) const
{
    if (!usable())
        return std::nullopt;
    FildesSession session(_socket_path);
    if (!session.send(fd))
        return std::nullopt;
    const int deadline = answer_deadline_ms(descriptor_size(fd));
    QElapsedTimer waited;
    waited.start();
    QList<SessionReply> replies;
    // The deadline is checked between waits of up to 200 ms, so it can be overrun by about that
    // much.
    while (replies.isEmpty() && waited.elapsed() < deadline)
        if (!session.receive(200, replies))
            return std::nullopt;
    if (replies.isEmpty())
        return std::nullopt;
    return fildes_verdict(replies.first().line);
}

// Three outcomes: true for a signature match, false for a clean verdict, and nothing for no answer
// or any other kind. Callers must not take the last for false.
std::optional<bool> ResidentEngine::descriptor_holds_threat(int fd) const
{
    const std::optional<QByteArray> verdict = scan_descriptor(fd);
    if (!verdict)
        return std::nullopt;
    // Only a signature confirms: an alert of the engine's limits or of encryption also
    // ends in " FOUND", and says nothing about what the file holds.
    switch (classify_engine_result(*verdict).kind) {
    case EngineVerdict::Kind::Threat:
        return true;
    case EngineVerdict::Kind::Clean:
        return false;
    default:
        return std::nullopt;
    }
}

}  // namespace tolvane
