#pragma once

#include "utils/atomic_file.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QString>

class QAction;
class QPushButton;
class QWidget;

namespace tolvane {

// Gives `widget` a new object name and applies the style sheet again: the theme picks
// its rules by name, and a changed name alone does not restyle a shown widget.
void restyle(QWidget *widget, const QString &object_name);

// A button that stands for `action` where people see it: its text and accessible name,
// pressed it triggers the action, and it is enabled while the action is.
QPushButton *action_button(QAction *action, QWidget *parent);

// A sign: one line of text that never wraps, such as an emoji. It is measured once; a
// plain label measures its text three times (preferred, narrowest, tallest), alike for
// one unwrapped line, and every measure of a colour emoji decodes its bitmap again.
// Its text, margin, indent and alignment stay as built (the measure follows font and
// style changes only).
class SignLabel : public QLabel {
public:
    SignLabel(const QString &sign, QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    mutable QSize _size;
};

// One figure of the dashboard: a sign, the value and its title.
class StatCard : public QFrame {
public:
    StatCard(const QString &title, const QString &icon, QWidget *parent);
    void set_value(const QString &value);
    QString value() const;
    // "Threats Blocked: 0": the card as a screen reader says it.
    QString accessible_summary() const;

private:
    QLabel *_number = nullptr;
    QString _title;
};

// A failed write reaches the user: a box titled `title` (common_error when empty) with
// the text of `key`, the failure as its {error}. Nothing when the write worked.
void report_write_failure(QWidget *parent, const WriteStatus &status, const QString &key,
    QMessageBox::Icon icon = QMessageBox::Critical, const QString &title = {});

}  // namespace tolvane
