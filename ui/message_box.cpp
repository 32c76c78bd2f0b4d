#include "ui/message_box.h"

#include <QFileDialog>
#include <QMutex>
#include <QQueue>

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
    static SeamState state;
    return state;
}
}  // namespace

MessageBox::Button MessageBox::_show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    QMessageBox::StandardButtons buttons, Button default_button)
{
    {
        SeamState &s = seam();
        QMutexLocker lock(&s.mutex);
        if (s.test_mode) {
            s.shown.append({ icon, title, text, buttons, default_button });
            if (icon != QMessageBox::Question)
                return QMessageBox::Ok;
            return s.answers.isEmpty() ? QMessageBox::No : s.answers.dequeue();
        }
    }
    QMessageBox box(icon, title, text, buttons, parent);
    // File and threat names come from outside: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return static_cast<Button>(box.exec());
}

MessageBox::Button MessageBox::question(QWidget *parent, const QString &title, const QString &text,
    QMessageBox::StandardButtons buttons, Button default_button)
{
    return _show(parent, QMessageBox::Question, title, text, buttons, default_button);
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
    return s.shown;
}

void MessageBox::clearShown()
{
    SeamState &s = seam();
    QMutexLocker lock(&s.mutex);
    s.shown.clear();
}

}  // namespace tolvane
