#include "ui/accessibility.h"

#include "ui/accessible_text.h"
#include "ui/check_table_accessible.h"
#include "ui/page_parts.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>

namespace tolvane {

namespace {

// Set on a drop-down before anything asks what it is: it answers with its label's name.
constexpr const char *kNamedCombo = "tolvane_named_combo";

const QString &nav_button_name()
{
    static const QString name = QStringLiteral("navButton");
    return name;
}

// A sidebar entry: a page tab, selected while its page is shown, pressed to open it.
class NavTabAccessible : public QAccessibleWidget {
public:
    explicit NavTabAccessible(QAbstractButton *button)
        : QAccessibleWidget(button, QAccessible::PageTab)
    {
    }
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            const QString own = button()->accessibleName();
            return own.isEmpty() ? accessible_text(button()->text()) : own;
        }
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = button()->isChecked();
        s.checkable = false;
        s.checked = false;
        return s;
    }
    QStringList actionNames() const override { return { pressAction(), setFocusAction() }; }
    void doAction(const QString &action) override
    {
        if (action == pressAction() && button()->isEnabled())
            button()->click();
        else
            QAccessibleWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// A stat card reads as one text: its title and its value, the sign left out.
class StatCardAccessible : public QAccessibleWidget {
public:
    explicit StatCardAccessible(StatCard *card)
        : QAccessibleWidget(card, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return static_cast<StatCard *>(widget())->accessible_summary();
        return QAccessibleWidget::text(kind);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
};

// An emoji beside a text says nothing the text does not.
class SignAccessible : public QAccessibleWidget {
public:
    explicit SignAccessible(QWidget *sign)
        : QAccessibleWidget(sign, QAccessible::Graphic)
    {
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// A drop-down that a label names. Qt's own one on Linux is named after its value (the
// label is only a relation, which not every reader follows): this one says the label's
// name and keeps the value, the list and the press action.
class NamedComboAccessible : public QAccessibleWidget {
public:
    explicit NamedComboAccessible(QComboBox *combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox)
    {
    }
    QComboBox *combo() const { return static_cast<QComboBox *>(widget()); }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return combo()->currentText();
        if (kind == QAccessible::Name && combo()->accessibleName().isEmpty())
            return combo()->currentText();
        return QAccessibleWidget::text(kind);
    }
    int childCount() const override { return combo()->view() ? 1 : 0; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 && combo()->view() ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return combo()->view() && child && child->object() == combo()->view() ? 0 : -1;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = combo()->view() && combo()->view()->isVisible();
        return s;
    }
    QStringList actionNames() const override { return { showMenuAction(), pressAction(), setFocusAction() }; }
    void doAction(const QString &action) override
    {
        if (action == showMenuAction() || action == pressAction()) {
            if (combo()->view() && combo()->view()->isVisible())
                combo()->hidePopup();
            else
                combo()->showPopup();
        } else {
            QAccessibleWidget::doAction(action);
        }
    }
};

QAccessibleInterface *tolvane_accessible(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (auto *card = dynamic_cast<StatCard *>(widget))
        return new StatCardAccessible(card);
    if (dynamic_cast<SignLabel *>(widget))
        return new SignAccessible(widget);
    if (auto *button = qobject_cast<QAbstractButton *>(widget); button && widget->objectName() == nav_button_name())
        return new NavTabAccessible(button);
    if (auto *combo = qobject_cast<QComboBox *>(widget); combo && widget->property(kNamedCombo).toBool())
        return new NamedComboAccessible(combo);
    if (widget->objectName() == QLatin1String("sidebar"))
        return new QAccessibleWidget(widget, QAccessible::PageTabList);
    return check_table_accessible(widget);
}

}  // namespace

void install_accessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(tolvane_accessible);
        return true;
    }();
    (void)installed;
}

void label_control(QLabel *label, QWidget *control)
{
    label->setBuddy(control);
    QString name = accessible_text(label->text());
    // "Language:" names the box "Language".
    while (name.endsWith(QLatin1Char(':')) || name.endsWith(QChar(0xFF1A)))
        name.chop(1);
    set_control_name(control, name.trimmed());
}

void set_control_name(QWidget *control, const QString &name)
{
    control->setAccessibleName(accessible_text(name));
    if (auto *combo = qobject_cast<QComboBox *>(control)) {
        // Its list of choices is a list of its own to a reader, named as the box is.
        combo->view()->setAccessibleName(accessible_text(name));
        control->setProperty(kNamedCombo, true);
        // An interface made before the mark (on a first item) is dropped, so the next question makes the named one.
        if (QAccessible::isActive()) {
            if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(control);
                made && !dynamic_cast<NamedComboAccessible *>(made))
                QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
        }
    }
}

void set_button_text(QAbstractButton *button, const QString &text)
{
    button->setText(text);
    set_accessible_name(button, text);
}

void announce_selection(QWidget *nav_button)
{
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(nav_button, changed);
    QAccessible::updateAccessibility(&event);
}

}  // namespace tolvane
