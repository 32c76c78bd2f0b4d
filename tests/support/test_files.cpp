/*
 * Helpers that read files and shipped translations and fix the time and PATH the program sees.
 * set_clock() holds until the clock is reset or set again, while PathOverride restores PATH when
 * destroyed, so nested ones must end in reverse order.
 */
#include "support/test_files.h"

#include "utils/atomic_file.h"
#include "utils/platform.h"

#include <QFile>

namespace tolvane::test {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString translation(const QString &code, const char *key)
{
    const json file = read_json_file(
        application_base_dir() + QStringLiteral("/i18n/translations/") + code + QStringLiteral(".json"));
    if (!file.is_object() || !file.contains(key))
        return QString();
    // A counted text: its general form.
    const json &text = file[key].is_object() ? file[key].value("other", json()) : file[key];
    return text.is_string() ? QString::fromStdString(text.get<std::string>()) : QString();
}

LocalDateTime at(const QString &iso)
{
    const auto t = parse_iso(iso);
    if (!t)
        qFatal("bad test time %s", qPrintable(iso));
    return *t;
}

void set_clock(const QString &iso)
{
    // The time is parsed here, once, so a bad one ends the program now and not at the first clock
    // read.
    Clock::set_override([t = at(iso)] { return t; });
}

PathOverride::PathOverride(const QString &dir, Mode mode)
    : _old(qgetenv("PATH"))
{
    const QByteArray first = QFile::encodeName(dir);
    qputenv("PATH", mode == InFront ? first + ':' + _old : first);
}

PathOverride::~PathOverride()
{
    qputenv("PATH", _old);
}

}  // namespace tolvane::test
