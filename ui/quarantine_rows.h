#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace tolvane {

// One quarantined file as the quarantine page shows it.
struct QuarantineRow {
    QString entry_name;  // "report_1.pdf.quarantine"
    QString original_name;  // "report.pdf"
    QString former_path;  // from the metadata file; empty when there is none
    // When the file was isolated: the metadata file is written right after the move;
    // without one, the entry's own change time (the move) stands in.
    QDateTime isolated;
    // Not the whole file that was quarantined (a pipe or a link in its place, a copy cut
    // short, a record that is none): listed, but it cannot be restored.
    bool damaged = false;
};

// The entries among the names of the quarantine directory (metadata files and
// anything else are left out), in the order given. Nothing that is not a regular
// file is opened.
QList<QuarantineRow> quarantine_rows(const QString &quarantine_dir, const QStringList &names);

}  // namespace tolvane
