#include "scanner/update_thread.h"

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
    UpdateResult result;
    try {
        result = updater.update(&_stop);
    } catch (const std::exception &e) {
        result = { UpdateState::Failed, QString::fromUtf8(e.what()) };
    } catch (...) {
        result = { UpdateState::Failed, t(QStringLiteral("updates_reason_unexpected")) };
    }
    emit update_ended(static_cast<int>(result.state), result.message);
}

}  // namespace tolvane
