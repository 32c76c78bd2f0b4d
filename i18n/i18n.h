#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {

// Named values for placeholders: an integer or a text per name.
using TValues = QVariantHash;

// The message catalogue of the interface languages. One instance per process.
class I18n {
public:
    static I18n &instance();

    // A counted text takes the form of its number: the value of `count` (or `days`).
    QString t(const QString &key, const TValues &values = {}) const;
    bool set_language(const QString &code);
    QString get_current_language() const;
    // Code and display name, in table order.
    std::vector<std::pair<QString, QString>> get_available_languages() const;
    QString get_language_name(const QString &code = {}) const;

    static const std::vector<std::pair<QString, QString>> &SUPPORTED_LANGUAGES();

    // Reads the default locale name ("de_DE"); replaceable in tests.
    static QString _detect_system_language(const QString &locale_name);
    QString _detect_system_language() const;
    bool _load_language(const QString &code);

    // Tests point the catalogue at another translations directory.
    void set_translations_dir(const QString &dir);
    QString translations_dir() const;

private:
    I18n();
    struct Catalogue {
        QHash<QString, QString> texts;
        // Counted texts: their forms by plural category ("one", "few", "many", "other").
        QHash<QString, QHash<QString, QString>> forms;
    };

    mutable std::mutex _lock;  // guards the pointer swap; lookups copy the pointer
    QString _translations_dir;
    std::shared_ptr<const Catalogue> _translations;
    QString _current_language = QStringLiteral("en");
};

QString t(const QString &key, const TValues &values = {});
bool set_language(const QString &code);
QString get_current_language();
std::vector<std::pair<QString, QString>> get_available_languages();

}  // namespace tolvane
