/*
 * Supplies the local wall-clock time to the microsecond and converts it to and from QDateTime, ISO
 * text and a number for comparing. Clock::now() asks the override if one is set and the system
 * clock otherwise. The override is the one piece of shared state that changes, and a mutex guards
 * it.
 */
#include "utils/clock.h"

#include <QRegularExpression>
#include <chrono>
#include <ctime>
#include <mutex>

namespace tolvane {

namespace {
std::mutex g_clock_mutex;
// Empty means the system clock; read and replaced under g_clock_mutex.
std::function<LocalDateTime()> g_override;

LocalDateTime system_now()
{
    // Seconds and microseconds come from one reading; two readings could fall on either side of a
    // full second.
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm {};
    localtime_r(&secs, &tm);
    LocalDateTime t;
    t.date = QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    t.time = QTime(tm.tm_hour, tm.tm_min, tm.tm_sec);
    t.microsecond = static_cast<int>(us % 1000000);
    return t;
}
}  // namespace

QDateTime LocalDateTime::to_qdatetime() const
{
    return QDateTime(date, QTime(time.hour(), time.minute(), time.second(), microsecond / 1000));
}

qint64 LocalDateTime::to_usecs() const
{
    // Days are Julian day numbers, so the count starts far before 1970: use it for order and
    // differences. Without a time zone, a clock change in between is not accounted for.
    const qint64 day_secs = qint64(time.hour()) * 3600 + time.minute() * 60 + time.second();
    return (date.toJulianDay() * 86400 + day_secs) * 1000000 + microsecond;
}

LocalDateTime LocalDateTime::from_qdatetime(const QDateTime &dt, int microsecond)
{
    LocalDateTime t;
    t.date = dt.date();
    t.time = QTime(dt.time().hour(), dt.time().minute(), dt.time().second());
    // A negative argument means take the fraction from dt: 250 ms become 250000.
    t.microsecond = microsecond >= 0 ? microsecond : dt.time().msec() * 1000;
    return t;
}

QString format_iso_seconds(const LocalDateTime &t)
{
    return QStringLiteral("%1-%2-%3T%4:%5:%6")
        .arg(t.date.year(), 4, 10, QLatin1Char('0'))
        .arg(t.date.month(), 2, 10, QLatin1Char('0'))
        .arg(t.date.day(), 2, 10, QLatin1Char('0'))
        .arg(t.time.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.time.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.time.second(), 2, 10, QLatin1Char('0'));
}

QString format_iso(const LocalDateTime &t)
{
    QString s = format_iso_seconds(t);
    if (t.microsecond != 0)
        s += QStringLiteral(".%1").arg(t.microsecond, 6, 10, QLatin1Char('0'));
    return s;
}

std::optional<LocalDateTime> parse_iso(const QString &text)
{
    // The anchors make a trailing "Z" or offset fail the match. Groups that did not take part are
    // captured as empty text, which toInt() turns into 0, so a date alone means midnight.
    static const QRegularExpression re(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{3}|\d{6}))?)?)?$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    LocalDateTime t;
    t.date = QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    t.time = QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    const QString frac = m.captured(7);
    // Three digits are milliseconds: ".250" gives 250000, the same as ".250000".
    t.microsecond = frac.isEmpty() ? 0 : (frac.size() == 3 ? frac.toInt() * 1000 : frac.toInt());
    // The pattern checks the shape alone; February 30 or 25:00 gets this far and is refused here.
    if (!t.is_valid())
        return std::nullopt;
    return t;
}

LocalDateTime Clock::now()
{
    // Copied under the lock but called outside it, so that an override may itself use Clock
    // without a deadlock.
    std::function<LocalDateTime()> source;
    {
        std::lock_guard lock(g_clock_mutex);
        source = g_override;
    }
    return source ? source() : system_now();
}

void Clock::set_override(std::function<LocalDateTime()> source)
{
    std::lock_guard lock(g_clock_mutex);
    g_override = std::move(source);
}

void Clock::reset()
{
    set_override({});
}

}  // namespace tolvane
