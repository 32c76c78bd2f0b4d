#pragma once

#include <QString>

namespace tolvane {

// Minutes, ":", seconds as two digits; minutes are neither padded nor capped
// (75 → "1:15", 3600 → "60:00"). Negative durations read as 0.
QString format_minutes_seconds(qint64 seconds);

// A stored ISO 8601 local date-time as "YYYY-MM-DD HH:MM", seconds cut off, not
// rounded; empty when the text cannot be read.
QString format_display_date(const QString &iso_text);

// First letter of every word upper case, the others lower case ("quick" → "Quick");
// a word is a run of letters.
QString title_case(const QString &text);

// A stored scan type or schedule frequency ("quick", "daily"…) as the catalogue names
// it ("Quick Scan", "Daily"); other values in title case. The stored value is unchanged.
QString display_stored_value(const QString &value);

// Characters that change how the rest of a line reads without showing themselves:
// direction overrides and isolates (a name "x\u202Etxt.sh" reads as "xhs.txt") and
// other invisible format marks. The joiners are not among them: scripts and emoji
// need them.
bool is_hidden_format(QChar c);
// `text` with each hidden format mark shown as U+FFFD, for names from outside.
QString hidden_marks_shown(QString text);

// `text` in at most `count` characters (all of it when shorter): its start and its
// longer end with "…" between them, never cutting a surrogate pair.
QString middle_elided(const QString &text, qsizetype count);

}  // namespace tolvane
