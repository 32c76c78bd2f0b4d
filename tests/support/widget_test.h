#pragma once

// For widget tests only: the support library itself does not link the interface.
#include "i18n/i18n.h"
#include "realtime/realtime_protection.h"
#include "support/main_window_probe.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

#include <QPushButton>
#include <initializer_list>

namespace tolvane::test {

// Call from init(): no dialog ever opens (questions take queued answers), the boxes
// an earlier test raised are forgotten, and texts are the English ones.
inline void start_widget_test()
{
    MessageBox::setTestMode(true);
    MessageBox::clearShown();
    set_language(QStringLiteral("en"));
}

// Opens pages the way a user does, with their sidebar buttons (a page is built when
// first opened).
inline void open_pages(MainWindow &w, std::initializer_list<MainWindow::Page> pages)
{
    for (const MainWindow::Page page : pages)
        ui(w).shell.nav_buttons[page]->click();
}

// Real-time protection made as the program makes it, its threat callback (the way its
// threads reach the window) kept in `*on_threat` for the test to call.
inline void keep_threat_callback(MainWindowOptions &options, RealtimeProtection::ThreatCallback *on_threat)
{
    options.make_realtime = [on_threat](ClamAVScanner &scanner, Config &config,
                                RealtimeProtection::ThreatCallback callback, RealtimeOptions realtime_options) {
        *on_threat = callback;
        return std::make_unique<RealtimeProtection>(scanner, config, std::move(callback), std::move(realtime_options));
    };
}

// A text of the catalogue that takes a count.
inline QString count_text(const char *key, int count)
{
    return t(QString::fromLatin1(key), { { QStringLiteral("count"), count } });
}

// The message boxes shown so far with the given icon.
inline QList<MessageBox::Shown> boxes(QMessageBox::Icon icon)
{
    QList<MessageBox::Shown> result;
    for (const MessageBox::Shown &box : MessageBox::shown()) {
        if (box.icon == icon)
            result << box;
    }
    return result;
}

}  // namespace tolvane::test
