/*
 * Turns a plain Enter press on a focused push button into a click, through one event filter on the
 * application object, which sees key events before their widgets do.
 */
#include "ui/keyboard_access.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace tolvane {

namespace {
class EnterActivation : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        // The keypad's Enter carries KeypadModifier, so that one is masked out. Repeats of a held
        // key are passed over, so holding Enter presses once.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat()
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *button = qobject_cast<QPushButton *>(watched);
        // A dialog's buttons (auto-default) already answer Enter, as its default button.
        if (!button || button->autoDefault() || !button->isEnabled() || !button->isVisible())
            return false;
        button->animateClick();
        return true;
    }
};
}  // namespace

void install_enter_activation()
{
    // The initialiser runs on the first call only, so further calls add no second filter.
    static EnterActivation *filter = [] {
        auto *f = new EnterActivation(qApp);
        qApp->installEventFilter(f);
        return f;
    }();
    (void)filter;
}

}  // namespace tolvane
