#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>
#include <utility>

class QWidget;

namespace tolvane {

// Every modal question, message and folder chooser of the window goes through
// here, so tests can answer them without racing a timer against a nested loop.
class MessageBox {
public:
    using Button = QMessageBox::StandardButton;

    // Answers that say what they do ("Restart now") instead of the toolkit's Yes and No.
    using ButtonTexts = QList<std::pair<Button, QString>>;
    // `default_button` is the safe answer Enter gives; Escape gives No (or Cancel). A
    // `destructive_button` (one that deletes) is shown red.
    static Button question(QWidget *parent, const QString &title, const QString &text,
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
        Button default_button = QMessageBox::NoButton, Button destructive_button = QMessageBox::NoButton,
        const ButtonTexts &button_texts = {});
    // What every box gets before it is shown: the default and escape answers, the
    // destructive answer's look, and a width that shows the whole title.
    static void configure(QMessageBox &box, Button default_button, Button destructive_button);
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
        Button destructive_button = QMessageBox::NoButton;
        ButtonTexts button_texts;
    };
    static void setTestMode(bool on);
    static void setNextAnswer(Button answer);
    static void setNextDirectory(const QString &dir);
    static QList<Shown> shown();
    static void clearShown();

private:
    static Button _show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
        QMessageBox::StandardButtons buttons, Button default_button, Button destructive_button = QMessageBox::NoButton,
        const ButtonTexts &button_texts = {});
};

}  // namespace tolvane
