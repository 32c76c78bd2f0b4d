#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"

namespace tolvane {

QWidget *MainWindow::_create_realtime_page()
{
    return _create_title_page(t(QStringLiteral("realtime_title")));
}

void MainWindow::_on_realtime_threat(const ThreatEvent &) {}

}  // namespace tolvane
