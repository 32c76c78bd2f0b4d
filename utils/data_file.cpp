#include "utils/data_file.h"

#include "utils/clock.h"

#include <QFile>
#include <QFileInfo>

namespace tolvane {

namespace {
QString type_name(json::value_t type)
{
    return QString::fromUtf8(json(type).type_name());
}
}  // namespace

UnreadableFile keep_unreadable_aside(const QString &path, const QString &error)
{
    UnreadableFile kept;
    kept.path = path;
    kept.error = error;
    const QString base = path + QStringLiteral(".unreadable-") + format_iso(Clock::now()).left(10);
    QString target = base;
    for (int k = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++k)
        target = base + QLatin1Char('_') + QString::number(k);
    // A rename, so the bytes are the file's own and nothing at the new name is replaced.
    QFile file(path);
    if (file.rename(target))
        kept.kept_as = target;
    else
        kept.move_error = file.errorString();
    return kept;
}

DataFileLoad load_data_file(const QString &path, json::value_t expected)
{
    DataFileLoad loaded;
    const QFileInfo info(path);
    // An empty file holds nothing to keep (a crash between creating and writing it).
    if ((!info.exists() && !info.isSymLink()) || (info.isFile() && info.size() == 0))
        return loaded;
    QString error;
    json salvaged;
    json value = read_json_file(path, &error, &salvaged);
    if (value.type() == expected) {
        loaded.value = std::move(value);
        return loaded;
    }
    if (!value.is_discarded())
        error = QStringLiteral("it holds %1 where %2 belongs").arg(type_name(value.type()), type_name(expected));
    if (salvaged.type() == expected)
        loaded.value = std::move(salvaged);
    loaded.unreadable = keep_unreadable_aside(path, error);
    return loaded;
}

}  // namespace tolvane
