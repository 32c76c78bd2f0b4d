#include "ui/main_window.h"

#include "i18n/i18n.h"

namespace tolvane {

QWidget *MainWindow::_create_updates_page()
{
    return _create_title_page(t(QStringLiteral("updates_title")));
}

void MainWindow::update_definitions() {}
void MainWindow::_check_auto_update() {}
void MainWindow::_stop_update_worker_for_quit() {}

}  // namespace tolvane
