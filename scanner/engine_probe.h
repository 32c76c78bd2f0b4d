#pragma once

#include <QObject>
#include <QString>

class QProcess;

namespace tolvane {

// Asks the engine for its version beside the event loop (it may take seconds to
// answer). `answered` comes once: the engine's version line, or empty when it could not
// be started, crashed or said nothing within 10 seconds. Killing it answers nothing.
class EngineProbe : public QObject {
    Q_OBJECT

public:
    static constexpr int TIMEOUT_MS = 10000;

    explicit EngineProbe(const QString &clamscan_path, QObject *parent = nullptr);
    ~EngineProbe() override;

    void start();
    // Ends the engine's process now; nothing is answered then.
    void kill();
    // Waits at most `msecs` for the ended process to be gone.
    bool waitForFinished(int msecs);

signals:
    void answered(const QString &version_line);

private:
    void _answer(const QString &version_line);

    QProcess *_process = nullptr;
    bool _done = false;
};

}  // namespace tolvane
