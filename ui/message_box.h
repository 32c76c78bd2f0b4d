#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

class QWidget;

namespace tolvane {

// Every modal question, message and folder chooser of the window goes through
// here, so tests can answer them without racing a timer against a nested loop.
class MessageBox {
public:
    using Button = QMessageBox::StandardButton;

    static Button question(QWidget *parent, const QString &title, const QString &text,
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
        Button default_button = QMessageBox::NoButton);
    static void information(QWidget *parent, const QString &title, const QString &text);
    static void warning(QWidget *parent, const QString &title, const QString &text);
    static void critical(QWidget *parent, const QString &title, const QString &text);
    // Folder chooser; an empty result means the user cancelled.
    static QString get_existing_directory(QWidget *parent, const QString &caption);

    // Test seam: once enabled, no dialog is ever executed. Questions take the queued
    // answers in order (No when none is queued), folder choosers the queued folders
    // (empty when none), and every box is recorded.
    struct Shown {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        // What Enter would choose; NoButton leaves the choice to the toolkit.
        Button default_button = QMessageBox::NoButton;
    };
    static void setTestMode(bool on);
    static void setNextAnswer(Button answer);
    static void setNextDirectory(const QString &dir);
    static QList<Shown> shown();
    static void clearShown();

private:
    static Button _show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
        QMessageBox::StandardButtons buttons, Button default_button);
};

}  // namespace tolvane
