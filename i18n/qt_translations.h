#pragma once

#include <QString>

namespace tolvane {

// Installs Qt's own translations (standard buttons, file and message dialogs) for an
// interface language, in place of those of an earlier call. Without a file for the
// language Qt keeps its English texts, quietly. `dir` defaults to Qt's translations
// directory. Returns whether a translation is installed now.
bool install_qt_translations(const QString &language, const QString &dir = {});

}  // namespace tolvane
