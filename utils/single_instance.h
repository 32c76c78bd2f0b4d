#pragma once

#include <QLocalServer>
#ifdef Q_OS_WIN
#include <QLockFile>
#endif
#include <QObject>
#include <QStringList>
#include <memory>

namespace tolvane {

// Held while this process is the running instance. On Unix an flock(2) on the file,
// which the system lets go of however the process ends; nothing is written, so
// taking it does not wait for the disk.
class InstanceLock {
public:
    explicit InstanceLock(const QString &path);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    bool try_lock();

private:
#ifdef Q_OS_WIN
    QLockFile _file;
#else
    QString _path;
    int _fd = -1;
#endif
};

// Keeps one running program per user and data directory. The first start holds a
// lock file in the data directory and listens on a local socket in a directory
// private to the user: $XDG_RUNTIME_DIR when it is the user's own (mode 700),
// otherwise a directory made with mkdtemp. The data directory's "instance.address"
// names that socket; a later start hands its paths over through it and exits. Both
// ends talk only to a peer of the same user.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(const QString &data_dir, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process became the running instance; false when another one
    // runs (it was told about `paths` when the hand-over succeeded).
    bool acquire(const QStringList &paths, QString *error = nullptr);
    // When acquire() returned false: whether the running instance took the paths.
    bool handed_over() const { return _handed_over; }

    // The socket the running instance listens on; empty before acquire() made one.
    QString socket_path() const { return _socket_path; }
    // The file in the data directory that names the socket.
    QString address_file() const { return _address_file; }
    // Short, stable name of a data directory (hex), part of the socket's name.
    static QString instance_key(const QString &data_dir);
    // Whether a socket path can be used: it fits a local socket address and its
    // directory belongs to this user and is closed to everyone else.
    static bool is_private_socket_path(const QString &path);

signals:
    // Another start asked to be shown, with the paths it was given (may be empty).
    void activation_requested(const QStringList &paths);

private:
    QString _choose_socket_path();
    void _on_new_connection();
    bool _send_to_running(const QStringList &paths);

    QString _data_dir;
    QString _address_file;
    QString _socket_path;
    // A directory made by this instance for its socket, removed again at the end.
    QString _made_dir;
    InstanceLock _lock;
    std::unique_ptr<QLocalServer> _server;
    bool _handed_over = false;
};

}  // namespace tolvane
