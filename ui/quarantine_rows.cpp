/*
 * Turns names found in the quarantine directory into rows for display. Names that are no entry, or
 * that belong to a directory, are skipped. For the rest, a metadata file supplies the former path
 * and the time; without one, the name and the time come from the entry itself.
 */
#include "ui/quarantine_rows.h"

#include "scanner/quarantine_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvane {

namespace {
const QString kEntrySuffix = QStringLiteral(".quarantine");

qsizetype last_separator(const QString &path)
{
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}
}  // namespace

QList<QuarantineRow> quarantine_rows(const QString &quarantine_dir, const QStringList &names)
{
    QList<QuarantineRow> rows;
    const QDir dir(quarantine_dir);
    for (const QString &name : names) {
        if (!QuarantineStore::is_entry_name(name) || QFileInfo(dir.filePath(name)).isDir())
            continue;
        QuarantineRow row;
        row.entry_name = name;
        QFile meta(dir.filePath(QuarantineStore::metadata_name(name)));
        if (meta.open(QIODevice::ReadOnly)) {
            row.former_path = QuarantineRecord::from_bytes(meta.read(64 * 1024)).path.display().trimmed();
            row.isolated = QFileInfo(meta).lastModified();
        } else {
            row.isolated = QFileInfo(dir.filePath(name)).metadataChangeTime();
        }
        // For "C:\a\b.txt" the last separator is at 4, so mid(5) gives "b.txt"; without a
        // separator -1 + 1 = 0 keeps the whole path.
        row.original_name = row.former_path.isEmpty() ? QString(name).remove(kEntrySuffix)
                                                      : row.former_path.mid(last_separator(row.former_path) + 1);
        rows.append(row);
    }
    return rows;
}

}  // namespace tolvane
