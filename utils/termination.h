#pragma once

#include <QObject>

namespace tolvane {

// Turns SIGTERM, SIGINT and SIGHUP (logout, Ctrl+C) into a signal on the event loop,
// so the program quits through its normal path and ends its child processes instead
// of leaving them behind.
class TerminationWatcher : public QObject {
    Q_OBJECT

public:
    explicit TerminationWatcher(QObject *parent = nullptr);
    ~TerminationWatcher() override;

signals:
    void termination_requested(int signal_number);
};

}  // namespace tolvane
