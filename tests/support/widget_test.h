#pragma once

// For widget tests only: the support library itself does not link the interface.
#include "i18n/i18n.h"
#include "ui/message_box.h"

namespace tolvane::test {

// Call from init(): no dialog ever opens (questions take queued answers), the boxes
// an earlier test raised are forgotten, and texts are the English ones.
inline void start_widget_test()
{
    MessageBox::setTestMode(true);
    MessageBox::clearShown();
    set_language(QStringLiteral("en"));
}

}  // namespace tolvane::test
