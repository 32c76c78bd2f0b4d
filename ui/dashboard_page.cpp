#include "ui/main_window.h"

#include "i18n/i18n.h"

namespace tolvane {

QWidget *MainWindow::_create_dashboard_page()
{
    return _create_title_page(t(QStringLiteral("dashboard_title")));
}

}  // namespace tolvane
