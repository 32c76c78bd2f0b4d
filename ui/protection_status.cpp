#include "ui/protection_status.h"

namespace tolvane {

QString short_engine_version(const QString &version_line)
{
    const QString line = version_line.trimmed();
    if (line.isEmpty() || line.startsWith(QStringLiteral("Unknown (error")))
        return {};
    return line.section(QLatin1Char('/'), 0, 0).trimmed();
}

}  // namespace tolvane
