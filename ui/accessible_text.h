#pragma once

#include <QString>

class QWidget;

namespace tolvane {

// A visible text as a screen reader should say it: signs (emoji, ticks, arrows) and
// their variation selectors dropped, line breaks and runs of spaces made one space.
QString accessible_text(const QString &visible);

// Names `widget` for assistive technology from a visible text (see accessible_text).
void set_accessible_name(QWidget *widget, const QString &visible);

}  // namespace tolvane
