#include "ui/message_box.h"

#include "ui/accessible_text.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMutex>
#include <QQueue>
#include <QSpacerItem>
#include <QStyle>

namespace tolvane {

namespace {
struct SeamState {
    QMutex mutex;
    bool test_mode = false;
    QQueue<MessageBox::Button> answers;
    QQueue<QString> directories;
    QList<MessageBox::Shown> shown;
};

SeamState &seam()
{
    // Built on first use and shared by all callers. C++ makes the creation of a local static
    // thread-safe; from then on the mutex inside guards the fields.
    static SeamState state;
    return state;
}
}  // namespace

void MessageBox::configure(QMessageBox &box, Button default_button, Button destructive_button)
{
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    // Escape is the answer that changes nothing.
    for (const Button safe : { QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok }) {
        if (QAbstractButton *button = box.button(safe)) {
            box.setEscapeButton(button);
            break;
        }
    }
    if (QAbstractButton *button
        = destructive_button != QMessageBox::NoButton ? box.button(destructive_button) : nullptr) {
        // Already styled when the box made it: named and styled again.
        button->setObjectName(QStringLiteral("dangerButton"));
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
    // A reader says a name in one go: the title (the text when there is none) and the
    // text's label without their line breaks; the text with them stays the description.
    box.setAccessibleName(accessible_text(box.windowTitle().isEmpty() ? box.text() : box.windowTitle()));
    box.setAccessibleDescription(box.text());
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
        label->setAccessibleName(accessible_text(box.text()));
    // A box is as wide as its text: a longer title would be cut in the title bar. Room
    // for the title in a bold title-bar font and the window manager's buttons.
    QFont title_font = box.font();
    title_font.setBold(true);
    const int wanted = QFontMetrics(title_font).horizontalAdvance(box.windowTitle()) + 160;
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()); grid && wanted > grid->totalMinimumSize().width())
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
            grid->columnCount());
}

MessageBox::Button MessageBox::_show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    QMessageBox::StandardButtons buttons, Button default_button, Button destructive_button,
    const ButtonTexts &button_texts)
{
    {
        SeamState &s = seam();
        QMutexLocker lock(&s.mutex);
        if (s.test_mode) {
            s.shown.append({ icon, title, text, buttons, default_button, destructive_button, button_texts });
            if (icon != QMessageBox::Question)
                return QMessageBox::Ok;
            return s.answers.isEmpty() ? QMessageBox::No : s.answers.dequeue();
        }
    }
    QMessageBox box(icon, title, text, buttons, parent);
    // File and threat names come from outside: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    for (const auto &[button, button_text] : button_texts) {
        if (QAbstractButton *shown = box.button(button))
            shown->setText(button_text);
    }
    configure(box, default_button, destructive_button);
    return static_cast<Button>(box.exec());
}

MessageBox::Button MessageBox::question(QWidget *parent, const QString &title, const QString &text,
    QMessageBox::StandardButtons buttons, Button default_button, Button destructive_button,
    const ButtonTexts &button_texts)
{
    return _show(parent, QMessageBox::Question, title, text, buttons, default_button, destructive_button, button_texts);
}

void MessageBox::information(QWidget *parent, const QString &title, const QString &text)
{
    _show(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void MessageBox::warning(QWidget *parent, const QString &title, const QString &text)
{
    _show(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void MessageBox::critical(QWidget *parent, const QString &title, const QString &text)
{
    _show(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

QString MessageBox::get_existing_directory(QWidget *parent, const QString &caption)
{
    {
        SeamState &s = seam();
        QMutexLocker lock(&s.mutex);
        // A chooser takes its folder from the queue but adds nothing to the record, unlike a box.
        // Here too the lock is gone before the real dialog runs.
        if (s.test_mode)
            return s.directories.isEmpty() ? QString() : s.directories.dequeue();
    }
    return QFileDialog::getExistingDirectory(parent, caption);
}

void MessageBox::setTestMode(bool on)
{
    SeamState &s = seam();
    QMutexLocker lock(&s.mutex);
    s.test_mode = on;
    // Cleared on switching on and off alike, so leftovers of one test cannot answer the next.
    // shown() has to be read before test mode is turned off.
    s.answers.clear();
    s.directories.clear();
    s.shown.clear();
}

void MessageBox::setNextAnswer(Button answer)
{
    SeamState &s = seam();
    QMutexLocker lock(&s.mutex);
    s.answers.enqueue(answer);
}

void MessageBox::setNextDirectory(const QString &dir)
{
    SeamState &s = seam();
    QMutexLocker lock(&s.mutex);
    s.directories.enqueue(dir);
}

QList<MessageBox::Shown> MessageBox::shown()
{
    SeamState &s = seam();
    QMutexLocker lock(&s.mutex);
    // A copy made under the lock: the caller can walk it while further boxes are being recorded.
    return s.shown;
}

void MessageBox::clearShown()
{
    SeamState &s = seam();
    QMutexLocker lock(&s.mutex);
    // Answers and folders still queued stay in place; only the record is emptied.
    s.shown.clear();
}

}  // namespace tolvane
