#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

namespace tolvane {

// A local wall-clock time without time zone, to the microsecond. QDateTime alone
// stops at milliseconds, so the microseconds travel beside it.
struct LocalDateTime {
    QDate date;
    QTime time;  // hour, minute, second; its millisecond part is ignored
    int microsecond = 0;

    bool is_valid() const { return date.isValid() && time.isValid(); }
    QDateTime to_qdatetime() const;  // local, millisecond precision
    // Microseconds since the epoch of the same local wall-clock reading, for comparisons.
    qint64 to_usecs() const;
    static LocalDateTime from_qdatetime(const QDateTime &dt, int microsecond = -1);

    friend bool operator==(const LocalDateTime &a, const LocalDateTime &b)
    {
        return a.date == b.date && a.time.hour() == b.time.hour() && a.time.minute() == b.time.minute()
            && a.time.second() == b.time.second() && a.microsecond == b.microsecond;
    }
    friend bool operator<(const LocalDateTime &a, const LocalDateTime &b) { return a.to_usecs() < b.to_usecs(); }
    friend bool operator<=(const LocalDateTime &a, const LocalDateTime &b) { return a.to_usecs() <= b.to_usecs(); }
};

// YYYY-MM-DDTHH:MM:SS.ffffff, the fraction left out when it is zero.
QString format_iso(const LocalDateTime &t);
// YYYY-MM-DDTHH:MM:SS, always without a fraction.
QString format_iso_seconds(const LocalDateTime &t);
// Reads the forms that format_iso writes (also with 3 or 6 fraction digits, a space
// instead of "T", or a date alone). Anything with a time-zone offset is unreadable.
std::optional<LocalDateTime> parse_iso(const QString &text);

// The one source of "now" for the whole program; tests set it.
class Clock {
public:
    static LocalDateTime now();
    static void set_override(std::function<LocalDateTime()> source);
    static void reset();
};

}  // namespace tolvane
