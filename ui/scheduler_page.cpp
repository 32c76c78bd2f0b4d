#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "scheduler/scan_scheduler.h"

namespace tolvane {

QWidget *MainWindow::_create_scheduler_page()
{
    return _create_title_page(t(QStringLiteral("scheduler_title")));
}

void MainWindow::_on_scheduled_scan(const ScheduledScan &) {}

}  // namespace tolvane
