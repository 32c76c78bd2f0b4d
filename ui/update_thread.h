#pragma once

#include <QString>
#include <QThread>

namespace tolvane {

class DefinitionUpdater;

// Runs one signature update off the interface thread. Its finished(bool, QString)
// is the outcome and is distinct from QThread::finished, the end of the thread.
class UpdateThread : public QThread {
    Q_OBJECT

public:
    explicit UpdateThread(DefinitionUpdater &updater, QObject *parent = nullptr);

    DefinitionUpdater &updater;

signals:
    void progress(const QString &text);
    void finished(bool success, const QString &message);

protected:
    void run() override;
};

}  // namespace tolvane
