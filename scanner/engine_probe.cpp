/*
 * Runs clamscan --version as a child process and funnels a normal exit, a crash, a failed start
 * and the timeout into _answer, where _done lets only the first one through.
 */
#include "scanner/engine_probe.h"

#include <QProcess>
#include <QTimer>

namespace tolvane {

EngineProbe::EngineProbe(const QString &clamscan_path, QObject *parent)
    : QObject(parent)
    , _process(new QProcess(this))
{
    _process->setProgram(clamscan_path);
    _process->setArguments({ QStringLiteral("--version") });
    _process->setStandardInputFile(QProcess::nullDevice());
    connect(_process, &QProcess::finished, this, [this](int, QProcess::ExitStatus status) {
        const QString output = QString::fromUtf8(_process->readAllStandardOutput()).trimmed();
        _answer(status == QProcess::NormalExit ? output : QString());
    });
    // A process that could not start emits no finished signal, so it is reported here; a crash
    // also raises an error but is left to the finished handler.
    connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            _answer({});
    });
}

EngineProbe::~EngineProbe()
{
    // Set before the wait, which can deliver finished and would otherwise emit from an object
    // being destroyed.
    _done = true;
    if (_process->state() != QProcess::NotRunning) {
        _process->kill();
        _process->waitForFinished(1000);
    }
}

void EngineProbe::start()
{
    QTimer::singleShot(TIMEOUT_MS, this, [this] {
        _process->kill();
        _answer({});
    });
    _process->start(QIODevice::ReadOnly);
}

void EngineProbe::kill()
{
    _done = true;
    _process->kill();
}

bool EngineProbe::waitForFinished(int msecs)
{
    return _process->state() == QProcess::NotRunning || _process->waitForFinished(msecs);
}

void EngineProbe::_answer(const QString &version_line)
{
    if (_done)
        return;
    _done = true;
    emit answered(version_line);
}

}  // namespace tolvane
