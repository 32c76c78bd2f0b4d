#pragma once

class QAbstractButton;
class QLabel;
class QString;
class QWidget;

namespace tolvane {

// Teaches assistive technology (AT-SPI on Linux) the window's own kinds of widget: the
// sidebar is a page tab list of selectable page tabs, a stat card is one text ("Threats
// blocked: 0"), a sign (an emoji beside a text) is a picture without a name. Installed once
// per process, before the first widget is asked for.
void install_accessibility();

// The label stands beside `control` and names it: it becomes the control's buddy (its
// mnemonic moves the focus there) and the control's accessible name.
void label_control(QLabel *label, QWidget *control);

// Names a control for assistive technology (a drop-down by that name, not its value).
void set_control_name(QWidget *control, const QString &name);

// A button's visible text (which may carry a sign or a line break) and the name a screen
// reader says, kept together.
void set_button_text(QAbstractButton *button, const QString &text);

// Tells assistive technology that a sidebar entry became (or stopped being) the selected one.
void announce_selection(QWidget *nav_button);

}  // namespace tolvane
