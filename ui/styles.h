#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace tolvane {

// The theme's named colours, in palette order.
const std::vector<std::pair<QString, QString>> &COLORS();
// One colour of the palette by name ("primary", "danger", ...); empty when unknown.
QString color(const QString &name);
// The one style sheet, set on the main window only.
const QString &PROFESSIONAL_STYLE();

}  // namespace tolvane
