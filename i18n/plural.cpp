/*
 * Maps a whole number to its plural category by language, and lists the categories each language
 * can produce. Both functions branch over the same language groups, so a rule changed in one has
 * to be changed in the other.
 */
#include "i18n/plural.h"

namespace tolvane {

namespace {
// Whole numbers only (CLDR's v = 0, e = 0): counts never have a fraction.
bool is_million_multiple(qint64 i)
{
    // Zero is divisible too and has to be excluded, or Spanish would give 0 the "many" form.
    return i != 0 && i % 1000000 == 0;
}
}  // namespace

QString plural_category(const QString &language, qint64 n)
{
    // The sign is dropped, so -1 takes the same form as 1.
    const qint64 i = n < 0 ? -n : n;
    if (language == QLatin1String("en") || language == QLatin1String("de"))
        return i == 1 ? QStringLiteral("one") : QStringLiteral("other");
    if (language == QLatin1String("es") || language == QLatin1String("it") || language == QLatin1String("fr")
        || language == QLatin1String("pt")) {
        // French and Brazilian Portuguese count 0 with 1; "1 000 000 de fichiers" takes its own form.
        const bool zero_is_one = language == QLatin1String("fr") || language == QLatin1String("pt");
        if (i == 1 || (zero_is_one && i == 0))
            return QStringLiteral("one");
        // 2000000 gives "many", 2000001 gives "other".
        return is_million_multiple(i) ? QStringLiteral("many") : QStringLiteral("other");
    }
    if (language == QLatin1String("ru")) {
        // 1 and 21 give "one" but 11 gives "many"; 3 and 22 give "few" but 12 to 14 give "many",
        // as do 5 and 20.
        const qint64 last = i % 10, last_two = i % 100;
        if (last == 1 && last_two != 11)
            return QStringLiteral("one");
        if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14))
            return QStringLiteral("few");
        return QStringLiteral("many");
    }
    return QStringLiteral("other");
}

QStringList plural_categories(const QString &language)
{
    if (language == QLatin1String("en") || language == QLatin1String("de"))
        return { QStringLiteral("one"), QStringLiteral("other") };
    if (language == QLatin1String("es") || language == QLatin1String("it") || language == QLatin1String("fr")
        || language == QLatin1String("pt"))
        return { QStringLiteral("one"), QStringLiteral("many"), QStringLiteral("other") };
    // No "other" here: the Russian branch above ends in "many" for whole numbers.
    if (language == QLatin1String("ru"))
        return { QStringLiteral("one"), QStringLiteral("few"), QStringLiteral("many") };
    return { QStringLiteral("other") };
}

}  // namespace tolvane
