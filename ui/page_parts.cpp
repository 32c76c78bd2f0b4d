/*
 * Small building blocks the pages share: a button tied to an action, a restyling helper, an emoji
 * label measured once, a dashboard card and a box for failed writes. StatCard puts a SignLabel
 * above its number and title, and set_value then changes only the number. SignLabel keeps its
 * measured size until a font, style or contents change clears it.
 */
#include "ui/page_parts.h"

#include "i18n/i18n.h"
#include "ui/accessible_text.h"
#include "ui/message_box.h"

#include <QAccessible>
#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tolvane {

QPushButton *action_button(QAction *action, QWidget *parent)
{
    // The text is copied once; later changes to the action's text do not reach the button, while
    // its enabled state is followed below.
    auto *button = new QPushButton(action->text(), parent);
    set_accessible_name(button, button->text());
    // The signal below tells only of changes, so the starting state has to be set by hand.
    button->setEnabled(action->isEnabled());
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    QObject::connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
    return button;
}

void restyle(QWidget *widget, const QString &object_name)
{
    if (widget->objectName() == object_name)
        return;
    widget->setObjectName(object_name);
    // The style sheet matched the old name when the widget was polished; unpolishing drops that
    // result before polishing matches the new name.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

SignLabel::SignLabel(const QString &sign, QWidget *parent)
    : QLabel(parent)
{
    // Set before the text, so the sign is never examined for markup.
    setTextFormat(Qt::PlainText);
    // Set here, not by QLabel: assistive technology asks what the widget is on the first
    // text, and it should find a sign, not a plain label.
    setText(sign);
}

QSize SignLabel::sizeHint() const
{
    // A default QSize is invalid (-1 by -1) and marks "not measured yet".
    if (!_size.isValid()) {
        // Polishing applies the style sheet's font, so it must come before the measure.
        ensurePolished();
        // What QLabel works out for plain text without a mnemonic, in one measure.
        const int align = QStyle::visualAlignment(layoutDirection(), alignment());
        int hextra = 2 * margin();
        int vextra = hextra;
        int indent = this->indent();
        // A negative indent means none was set. With a frame, the width of an "x" less both
        // margins stands in; without one it stays negative and adds nothing.
        if (indent < 0 && frameWidth())
            indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) - margin() * 2;
        if (indent > 0) {
            if (align & (Qt::AlignLeft | Qt::AlignRight))
                hextra += indent;
            if (align & (Qt::AlignTop | Qt::AlignBottom))
                vextra += indent;
        }
        const QMargins margins = contentsMargins();
        // Only the size of this rectangle is used, not its position, so the centring flags are
        // left out.
        const QRect text = fontMetrics().boundingRect(
            QRect(0, 0, 2000, 2000), align & ~(Qt::AlignVCenter | Qt::AlignHCenter), QLabel::text());
        _size = QSize(text.width() + hextra + margins.left() + margins.right(),
            text.height() + vextra + margins.top() + margins.bottom())
                    .expandedTo(minimumSize());
    }
    return _size;
}

QSize SignLabel::minimumSizeHint() const
{
    return sizeHint();
}

void SignLabel::changeEvent(QEvent *event)
{
    // Cleared before QLabel handles the event, so a size asked for during that handling is
    // measured afresh.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::ContentsRectChange)
        _size = QSize();
    QLabel::changeEvent(event);
}

StatCard::StatCard(const QString &title, const QString &icon, QWidget *parent)
    : QFrame(parent)
    , _title(title)
{
    setObjectName(QStringLiteral("card"));
    auto *card_layout = new QVBoxLayout(this);
    auto *sign = new SignLabel(icon, this);
    sign->setStyleSheet(QStringLiteral("font-size: 32px;"));
    _number = new QLabel(this);
    _number->setObjectName(QStringLiteral("statNumber"));
    _number->setTextFormat(Qt::PlainText);
    auto *label = new QLabel(title, this);
    label->setObjectName(QStringLiteral("statLabel"));
    label->setTextFormat(Qt::PlainText);
    card_layout->addWidget(sign);
    card_layout->addWidget(_number);
    card_layout->addWidget(label);
}

void StatCard::set_value(const QString &value)
{
    // An unchanged value stops here, so assistive technology is not told of a change that did not
    // happen.
    if (_number->text() == value)
        return;
    _number->setText(value);
    if (QAccessible::isActive()) {
        // Sent for the card, not the inner label, because the card's spoken summary contains the
        // number.
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

QString StatCard::accessible_summary() const
{
    return accessible_text(_title) + QStringLiteral(": ") + accessible_text(_number->text());
}

QString StatCard::value() const
{
    return _number->text();
}

void report_write_failure(
    QWidget *parent, const WriteStatus &status, const QString &key, QMessageBox::Icon icon, const QString &title)
{
    if (status)
        return;
    const QString box_title = title.isEmpty() ? t(QStringLiteral("common_error")) : title;
    const QString text = t(key, { { QStringLiteral("error"), status.error } });
    // Any icon other than Warning gets the critical box.
    if (icon == QMessageBox::Warning)
        MessageBox::warning(parent, box_title, text);
    else
        MessageBox::critical(parent, box_title, text);
}

}  // namespace tolvane
