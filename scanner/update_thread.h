#pragma once

#include "scanner/update_result.h"

#include <QString>
#include <QThread>
#include <atomic>

namespace tolvane {

class DefinitionUpdater;

// Runs one signature update off the interface thread. update_ended is the outcome;
// QThread::finished is the end of the thread.
class UpdateThread : public QThread {
    Q_OBJECT

public:
    explicit UpdateThread(DefinitionUpdater &updater, QObject *parent = nullptr);

    DefinitionUpdater &updater;
    // Any thread: ends this update (not later ones) within a second.
    void stop() { _stop = true; }

signals:
    void progress(tolvane::UpdateStage stage);
    void update_ended(const tolvane::UpdateResult &result);

protected:
    void run() override;

private:
    std::atomic<bool> _stop { false };
};

}  // namespace tolvane
