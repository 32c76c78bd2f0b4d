/*
 * Turns raw values into short text for the pages: durations, stored dates, stored keywords and
 * names from outside. The functions share no mutable state and leave what they are given
 * unchanged. display_stored_value falls back on title_case for words it does not know, and
 * hidden_marks_shown asks is_hidden_format about each character.
 */
#include "ui/page_format.h"

#include "i18n/i18n.h"
#include "utils/clock.h"

#include <QHash>
#include <algorithm>

namespace tolvane {

QString format_minutes_seconds(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    // Seconds are padded to two digits, minutes are not: 125 splits into 2 and 5 and reads "2:05".
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString format_display_date(const QString &iso_text)
{
    const std::optional<LocalDateTime> when = parse_iso(iso_text);
    if (!when || !when->is_valid())
        return {};
    return when->date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
        + QStringLiteral("%1:%2")
              .arg(when->time.hour(), 2, 10, QLatin1Char('0'))
              .arg(when->time.minute(), 2, 10, QLatin1Char('0'));
}

QString title_case(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool in_word = false;
    for (const QChar c : text) {
        if (c.isLetter()) {
            result += in_word ? c.toLower() : c.toUpper();
            in_word = true;
        } else {
            result += c;
            in_word = false;
        }
    }
    return result;
}

QString display_stored_value(const QString &value)
{
    // Built once and kept, so it holds catalogue keys, not finished texts; t looks the text up on
    // each call.
    static const QHash<QString, QString> keys = {
        { QStringLiteral("quick"), QStringLiteral("scan_quick") },
        { QStringLiteral("full"), QStringLiteral("scan_full") },
        { QStringLiteral("custom"), QStringLiteral("scan_custom") },
        { QStringLiteral("unknown"), QStringLiteral("history_type_unknown") },
        { QStringLiteral("daily"), QStringLiteral("scheduler_daily") },
        { QStringLiteral("weekly"), QStringLiteral("scheduler_weekly") },
        { QStringLiteral("monthly"), QStringLiteral("scheduler_monthly") },
    };
    const auto key = keys.constFind(value.toLower());
    return key == keys.cend() ? title_case(value) : t(*key);
}

bool is_hidden_format(QChar c)
{
    return c.category() == QChar::Other_Format && c.unicode() != 0x200C && c.unicode() != 0x200D;
}

QString hidden_marks_shown(QString text)
{
    for (QChar &c : text)
        if (is_hidden_format(c))
            c = QChar::ReplacementCharacter;
    return text;
}

QString middle_elided(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    // The end names the file, the start the place: the end gets two thirds.
    const qsizetype room = std::max<qsizetype>(count - 1, 0);
    // Text of 20 with count 10: room is 9, the tail takes 6 and starts at 14, the head gets 3, and
    // 3 + 1 + 6 makes 10.
    qsizetype tail_start = text.size() - (room * 2 + 2) / 3;
    qsizetype head_size = room - (text.size() - tail_start);
    // With no room for a tail, tail_start equals the size, hence the range test. Dropping half a
    // pair only makes the result shorter.
    if (tail_start < text.size() && text.at(tail_start).isLowSurrogate())
        ++tail_start;
    if (head_size > 0 && text.at(head_size - 1).isHighSurrogate())
        --head_size;
    return text.left(head_size) + QChar(0x2026) + text.mid(tail_start);
}

}  // namespace tolvane
