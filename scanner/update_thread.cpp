/*
 * Runs the updater on this thread and reports through update_ended even when the updater throws:
 * the exception becomes a fresh result, whose default state is Failed, so nothing half-filled
 * reaches the receiver.
 */
#include "scanner/update_thread.h"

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
    emit progress(UpdateStage::Checking);
    UpdateResult result;
    try {
        result = updater.update(&_stop);
    } catch (const std::exception &e) {
        result = UpdateResult {};
        result.error = UpdateReason::described(QString::fromUtf8(e.what()));
    } catch (...) {
        result = UpdateResult {};
        result.error = UpdateReason::of(UpdateReason::Unexpected);
    }
    emit update_ended(result);
}

}  // namespace tolvane
