#include "ui/main_window.h"

#include "i18n/i18n.h"

namespace tolvane {

QWidget *MainWindow::_create_history_page()
{
    return _create_title_page(t(QStringLiteral("history_title")));
}

}  // namespace tolvane
