#pragma once

#include <QString>
#include <QStringList>

namespace tolvane {

// The CLDR plural category ("one", "few", "many", "other") of a whole number in a
// language of the catalogue; "other" for a language it does not know.
QString plural_category(const QString &language, qint64 n);

// The categories whole numbers reach in the language: the forms every counted text needs.
QStringList plural_categories(const QString &language);

}  // namespace tolvane
