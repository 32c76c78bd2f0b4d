/*
 * Turns message keys into interface texts by looking them up in an in-memory catalogue read from
 * one JSON file per language. The single instance picks the system language when first used and
 * loads it; a later language change goes through the same loader, which builds a complete new
 * catalogue and then swaps it in under the lock. A lookup copies the shared pointer and the
 * language under that lock, then works on its copy unlocked, so a swap on another thread can't
 * disturb it. Counted texts get their form from the plural rules before placeholders are filled
 * in.
 */
#include "i18n/i18n.h"

#include "i18n/plural.h"
#include "utils/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvane {

namespace {

// The match is exact and case-sensitive: "de" is found, "DE" and "de_DE" are not, so locale names
// have to be cut and lower-cased first.
bool is_supported(const QString &code)
{
    for (const auto &[c, name] : I18n::SUPPORTED_LANGUAGES()) {
        if (c == code)
            return true;
    }
    return false;
}

void report_load_error(const QString &description)
{
    // One line on standard output; endl flushes so the line is there even if we crash later.
    std::cout << "Error loading language file: " << description.toStdString() << std::endl;
}

// ASCII letters, digits and underscore, not starting with a digit: "count" and "_n2" pass, "2n",
// "größe" and an empty name do not.
bool is_placeholder_name(QStringView name)
{
    if (name.isEmpty())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_');
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

QString value_text(const QVariant &value)
{
    // Integers become plain digits without grouping separators. Unsigned types have their own
    // branch because values above the signed 64-bit maximum would turn negative in the first one.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QString::number(value.toULongLong());
    default:
        return value.toString();
    }
}

// Replaces {name} by its value and doubled braces by single ones. Only plain names
// are placeholders; an empty pair, a number, any other form, a name without a value
// or a lone brace make the whole substitution fail.
std::optional<QString> substitute(const QString &text, const TValues &values)
{
    // With count = 3, "{count} of {{x}}" becomes "3 of {x}". Values are appended to the output and
    // never scanned again, so braces inside a value, such as a file name, stay as they are.
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('}')) {
            if (i + 1 < n && text[i + 1] == QLatin1Char('}')) {
                out += c;
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c != QLatin1Char('{')) {
            out += c;
            continue;
        }
        if (i + 1 < n && text[i + 1] == QLatin1Char('{')) {
            out += c;
            ++i;
            continue;
        }
        // The search stops at the nearest closing brace, so a nested "{a{b}}" yields the name
        // "a{b", which the name check rejects.
        const qsizetype close = text.indexOf(QLatin1Char('}'), i + 1);
        if (close < 0)
            return std::nullopt;
        const QStringView name = QStringView(text).mid(i + 1, close - i - 1);
        if (!is_placeholder_name(name))
            return std::nullopt;
        const auto it = values.constFind(name.toString());
        if (it == values.constEnd())
            return std::nullopt;
        out += value_text(*it);
        // Continues from the closing brace; the loop's own increment steps past it. Without this
        // the name would be copied out as text too.
        i = close;
    }
    return out;
}

}  // namespace

const std::vector<std::pair<QString, QString>> &I18n::SUPPORTED_LANGUAGES()
{
    // A function-local static is built on first use, so the table is ready even when the
    // catalogue's constructor asks for it during start-up.
    static const std::vector<std::pair<QString, QString>> table = {
        { QStringLiteral("es"), QStringLiteral("Español") },
        { QStringLiteral("en"), QStringLiteral("English") },
        { QStringLiteral("fr"), QStringLiteral("Français") },
        { QStringLiteral("de"), QStringLiteral("Deutsch") },
        { QStringLiteral("pt"), QStringLiteral("Português") },
        { QStringLiteral("it"), QStringLiteral("Italiano") },
        { QStringLiteral("zh"), QStringLiteral("简体中文") },
        { QStringLiteral("ja"), QStringLiteral("日本語") },
        { QStringLiteral("ru"), QStringLiteral("Русский") },
    };
    return table;
}

I18n &I18n::instance()
{
    // Function-local static: created and loaded exactly once, even with racing first calls.
    static I18n catalogue;
    return catalogue;
}

// The pointer starts at an empty catalogue and is never null afterwards, since a failed load also
// stores an empty one; t() relies on this and dereferences it unchecked.
I18n::I18n()
    : _translations_dir(application_base_dir() + QStringLiteral("/i18n/translations"))
    , _translations(std::make_shared<const Catalogue>())
{
    _load_language(_detect_system_language());
}

QString I18n::_detect_system_language(const QString &locale_name)
{
    if (locale_name.isEmpty())
        return QStringLiteral("en");
    // "pt_BR" gives "pt" and "de_DE" gives "de"; a locale named "C" gives "c", which isn't in the
    // table, and so ends up as English.
    const QString code = locale_name.section(QLatin1Char('_'), 0, 0).toLower();
    return is_supported(code) ? code : QStringLiteral("en");
}

QString I18n::_detect_system_language() const
{
    try {
        return _detect_system_language(QLocale::system().name());
    } catch (...) {
        return QStringLiteral("en");
    }
}

// Returns true when some catalogue was loaded, not necessarily the one asked for: an unknown code
// loads English and still succeeds. Callers learn the language in effect from
// get_current_language().
bool I18n::_load_language(const QString &code)
{
    QString language = is_supported(code) ? code : QStringLiteral("en");
    const QString dir = translations_dir();
    QString path = dir + QLatin1Char('/') + language + QStringLiteral(".json");
    // A supported language without a file falls back to English as well. If en.json is missing
    // too, opening it fails below and is reported under that path.
    if (!QFileInfo::exists(path)) {
        language = QStringLiteral("en");
        path = dir + QStringLiteral("/en.json");
    }

    // A failed load leaves an empty catalogue (every text shows as its key) and the language as it was.
    auto fail = [this, &path](const QString &reason) {
        report_load_error(path + QStringLiteral(": ") + reason);
        auto empty = std::make_shared<const Catalogue>();
        // The mutex isn't recursive, so this lambda must not be called while _lock is held; the
        // loader takes the lock itself only after its last failure exit.
        std::lock_guard guard(_lock);
        _translations = std::move(empty);
        return false;
    };

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // Ours are a few kilobytes. A huge one would hold up start-up, or the window when
    // the language changes, for seconds (12 MB take two).
    constexpr qint64 kMaxFileBytes = 2 * 1024 * 1024;
    if (file.size() > kMaxFileBytes)
        return fail(QStringLiteral("larger than %1 MB").arg(kMaxFileBytes >> 20));
    const QByteArray bytes = file.readAll();
    // readAll() gives back whatever it got before an error, so the error state is checked before
    // the bytes are parsed.
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.cbegin(), bytes.cend());
    } catch (const nlohmann::json::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    if (!document.is_object())
        return fail(QStringLiteral("the top level is not a JSON object"));

    // A member that is neither a text nor an object of plural forms (named by CLDR
    // category) is left out, so its key shows as the key like any missing one; so is a
    // form that is not a text.
    auto catalogue = std::make_shared<Catalogue>();
    catalogue->texts.reserve(static_cast<qsizetype>(document.size()));
    for (const auto &[key, value] : document.items()) {
        if (value.is_string()) {
            catalogue->texts.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
            continue;
        }
        if (!value.is_object())
            continue;
        QHash<QString, QString> forms;
        static const QSet<QString> categories = { QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"),
            QStringLiteral("few"), QStringLiteral("many"), QStringLiteral("other") };
        for (const auto &[category, form] : value.items()) {
            if (form.is_string() && categories.contains(QString::fromStdString(category)))
                forms.insert(QString::fromStdString(category), QString::fromStdString(form.get<std::string>()));
        }
        // This check must come before the fallback below, which dereferences the first form. A
        // text with just "few" and "many" has no "other", so one of its forms, in no particular
        // order, becomes the general text.
        if (forms.isEmpty())
            continue;
        const QString name = QString::fromStdString(key);
        // Without a number (or with one whose form is missing) the general form is shown.
        catalogue->texts.insert(name, forms.value(QStringLiteral("other"), forms.cbegin().value()));
        catalogue->forms.insert(name, std::move(forms));
    }

    // Texts, plural forms and language change in one locked step; otherwise a lookup could apply
    // the old language's plural rules to the new forms.
    std::lock_guard guard(_lock);
    _translations = std::move(catalogue);
    _current_language = language;
    return true;
}

// An unknown key is returned as its own text, so a missing translation shows up on screen instead
// of leaving a gap.
QString I18n::t(const QString &key, const TValues &values) const
{
    std::shared_ptr<const Catalogue> catalogue;
    QString language;
    {
        std::lock_guard guard(_lock);
        catalogue = _translations;
        language = _current_language;
    }
    const auto it = catalogue->texts.constFind(key);
    QString text = it == catalogue->texts.constEnd() ? key : *it;
    // Without values the text is returned untouched: placeholders stay visible and doubled braces
    // stay doubled.
    if (values.isEmpty())
        return text;
    if (const auto forms = catalogue->forms.constFind(key); forms != catalogue->forms.constEnd()) {
        // "count" is tried before "days", and the first that converts to a whole number decides.
        // In Russian, count = 3 selects "few"; if the entry lacks that form, the general text
        // stays.
        for (const QString &counter : { QStringLiteral("count"), QStringLiteral("days") }) {
            const QVariant number = values.value(counter);
            bool whole = false;
            const qint64 n = number.toLongLong(&whole);
            if (!number.isValid() || !whole)
                continue;
            text = forms->value(plural_category(language, n), text);
            break;
        }
    }
    // A failed substitution shows the chosen text with its placeholders unfilled, never a
    // half-replaced one.
    return substitute(text, values).value_or(text);
}

// Strings already handed out by t() keep the old language; callers have to fetch their texts again
// after a change.
bool I18n::set_language(const QString &code)
{
    return _load_language(code);
}

QString I18n::get_current_language() const
{
    std::lock_guard guard(_lock);
    return _current_language;
}

std::vector<std::pair<QString, QString>> I18n::get_available_languages() const
{
    return SUPPORTED_LANGUAGES();
}

QString I18n::get_language_name(const QString &code) const
{
    // An empty code means the current language. A code outside the table comes back unchanged
    // instead of as an empty name.
    const QString wanted = code.isEmpty() ? get_current_language() : code;
    for (const auto &[c, name] : SUPPORTED_LANGUAGES()) {
        if (c == wanted)
            return name;
    }
    return wanted;
}

void I18n::set_translations_dir(const QString &dir)
{
    // Only the path changes here; the texts in use stay until the next load reads from the new
    // directory.
    std::lock_guard guard(_lock);
    _translations_dir = dir;
}

QString I18n::translations_dir() const
{
    std::lock_guard guard(_lock);
    return _translations_dir;
}

// The free functions forward to the single instance, so whichever is called first also pays for
// detecting the language and reading its file.
QString t(const QString &key, const TValues &values)
{
    return I18n::instance().t(key, values);
}

bool set_language(const QString &code)
{
    return I18n::instance().set_language(code);
}

QString get_current_language()
{
    return I18n::instance().get_current_language();
}

std::vector<std::pair<QString, QString>> get_available_languages()
{
    return I18n::instance().get_available_languages();
}

}  // namespace tolvane
