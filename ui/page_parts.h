#pragma once

#include "utils/atomic_file.h"

#include <QFrame>
#include <QMessageBox>
#include <QString>

class QLabel;
class QWidget;

namespace tolvane {

// Gives `widget` a new object name and applies the style sheet again: the theme picks
// its rules by name, and a changed name alone does not restyle a shown widget.
void restyle(QWidget *widget, const QString &object_name);

// One figure of the dashboard: a sign, the value and its title.
class StatCard : public QFrame {
public:
    StatCard(const QString &title, const QString &icon, QWidget *parent);
    void set_value(const QString &value);
    QString value() const;

private:
    QLabel *_number = nullptr;
};

// A failed write reaches the user: a box titled `title` (common_error when empty) with
// the text of `key`, the failure as its {error}. Nothing when the write worked.
void report_write_failure(QWidget *parent, const WriteStatus &status, const QString &key,
    QMessageBox::Icon icon = QMessageBox::Critical, const QString &title = {});

}  // namespace tolvane
