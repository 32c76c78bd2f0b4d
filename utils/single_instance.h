#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>

namespace tolvane {

// Keeps one running program per user. The first start holds a lock file in the data
// directory and listens on a local socket beside it; a later start hands its paths
// over through that socket and exits.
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

    QString socket_path() const { return _socket_path; }

signals:
    // Another start asked to be shown, with the paths it was given (may be empty).
    void activation_requested(const QStringList &paths);

private:
    void _on_new_connection();
    bool _send_to_running(const QStringList &paths);

    QString _socket_path;
    QLockFile _lock;
    std::unique_ptr<QLocalServer> _server;
    bool _handed_over = false;
};

}  // namespace tolvane
