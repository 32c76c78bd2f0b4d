/*
 * Turns the names found in the quarantine folder into rows for the page. Names that are no entries
 * are skipped; the others are inspected, and the record, when it could be read, supplies the
 * former path from which the shown name is cut.
 */
#include "ui/quarantine_rows.h"

#include "scanner/quarantine_entry.h"
#include "scanner/quarantine_store.h"

namespace tolvane {

namespace {
const QString kEntrySuffix = QStringLiteral(".quarantine");

qsizetype last_separator(const QString &path)
{
    // Gives -1 when there is no separator, so that adding 1 yields 0 and the whole path counts as
    // the name.
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}
}  // namespace

QList<QuarantineRow> quarantine_rows(const QString &quarantine_dir, const QStringList &names)
{
    QList<QuarantineRow> rows;
    for (const QString &name : names) {
        if (!QuarantineStore::is_entry_name(name))
            continue;
        const QuarantineEntry entry = inspect_quarantine_entry(quarantine_dir, name);
        QuarantineRow row;
        row.entry_name = name;
        row.damaged = entry.damaged();
        // Without a readable record the path stays empty, which callers take as "origin unknown".
        if (entry.record.state == RecordState::Read)
            row.former_path = entry.record.record.path.display().trimmed();
        row.isolated = entry.isolated;
        // "/home/report.pdf" has its last separator at 5, so the name starts at 6: "report.pdf".
        // Without a path the entry name serves: "report_1.pdf.quarantine" gives "report_1.pdf".
        row.original_name = row.former_path.isEmpty() ? QString(name).remove(kEntrySuffix)
                                                      : row.former_path.mid(last_separator(row.former_path) + 1);
        rows.append(row);
    }
    return rows;
}

}  // namespace tolvane
