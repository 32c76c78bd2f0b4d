#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>
#include <functional>

namespace tolvane {

// Calls `on_show` whenever `widget` is shown (a page becoming current, the window
// coming back from the tray). Owned by the widget.
class ShowWatcher : public QObject {
public:
    ShowWatcher(QWidget *widget, std::function<void()> on_show)
        : QObject(widget)
        , _on_show(std::move(on_show))
    {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            _on_show();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _on_show;
};

}  // namespace tolvane
