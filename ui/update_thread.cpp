/*
 * Runs the update on its own thread and reports by signals: a progress text first, then one
 * success flag with a message.
 */
#include "ui/update_thread.h"

#include "i18n/i18n.h"
#include "scanner/definition_updater.h"

#include <exception>

namespace tolvane {

UpdateThread::UpdateThread(DefinitionUpdater &definition_updater, QObject *parent)
    : QThread(parent)
    , updater(definition_updater)
{
}

void UpdateThread::run()
{
    emit progress(t(QStringLiteral("updates_checking")));
    bool success = false;
    QString message;
    // An exception leaving run() would end the program, so each one becomes a failed outcome with
    // a text.
    try {
        std::tie(success, message) = updater.update();
    } catch (const std::exception &e) {
        success = false;
        message = QString::fromUtf8(e.what());
    } catch (...) {
        success = false;
        message = t(QStringLiteral("updates_reason_unexpected"));
    }
    emit finished(success, message);
}

}  // namespace tolvane
