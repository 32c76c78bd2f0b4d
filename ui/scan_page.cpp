#include "ui/main_window.h"

#include "i18n/i18n.h"

namespace tolvane {

QWidget *MainWindow::_create_scan_page()
{
    return _create_title_page(t(QStringLiteral("scan_title")));
}

void MainWindow::start_quick_scan() {}
void MainWindow::start_full_scan() {}
void MainWindow::start_custom_scan() {}
void MainWindow::start_custom_scan_paths(const QStringList &) {}
void MainWindow::_refresh_ui() {}
void MainWindow::_stop_scan_worker_for_quit() {}

}  // namespace tolvane
