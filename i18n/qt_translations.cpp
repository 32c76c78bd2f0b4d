/*
 * Swaps the application's Qt translator for one matching the interface language, remembering the
 * current one between calls so it can be removed first; it needs an existing application object.
 */
#include "i18n/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace tolvane {

bool install_qt_translations(const QString &language, const QString &dir)
{
    // The application owns the translator; QPointer turns null when it is deleted, so a later call
    // never touches a dangling pointer.
    static QPointer<QTranslator> installed;
    auto *app = QCoreApplication::instance();
    if (!app)
        return false;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const QString folder = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
    auto *translator = new QTranslator(app);
    // The locale's fallbacks find the territory files Qt ships ("pt" finds qtbase_pt_BR).
    if (!translator->load(QLocale(language), QStringLiteral("qtbase"), QStringLiteral("_"), folder)
        || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

}  // namespace tolvane
