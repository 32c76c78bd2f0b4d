// An excluded folder becomes one --exclude-dir expression. It must match the folder
// and what lies below it, and nothing else: "/dev" must never exclude "/developer".
// Checked with the C library's POSIX extended expressions.
#include "fuzz_support.h"
#include "scanner/scan_output.h"

#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <regex.h>

using namespace tolvane;
using namespace tolvane::fuzz;

namespace {
bool matches(const regex_t &re, const QString &path)
{
    return regexec(&re, path.toUtf8().constData(), 0, nullptr, 0) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool windows = in.ConsumeBool();
    const QString folder = QString::fromStdString(in.ConsumeRandomLengthString(200));
    const QString sibling_tail = QString::fromStdString(in.ConsumeRemainingBytesAsString());
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    // Only clean absolute folders, as the settings page hands them over; no NUL (it
    // cannot be in an argument), no newline (the engine matches line by line).
    if (folder.isEmpty() || folder.contains(QChar(0)) || folder.contains(QLatin1Char('\n'))
        || folder.toUtf8().contains('\0') || folder.contains(QChar::ReplacementCharacter))
        return 0;
    if (windows ? !(folder.size() >= 3 && folder[1] == QLatin1Char(':') && folder[2] == sep) : folder[0] != sep)
        return 0;
    if (folder.endsWith(sep) || folder.contains(QString(2, sep)) || (windows && folder.contains(QLatin1Char('/'))))
        return 0;

    const QString pattern = exclude_dir_pattern(folder, windows);
    regex_t re;
    if (regcomp(&re, pattern.toUtf8().constData(), REG_EXTENDED | REG_NOSUB) != 0)
        violated("the expression does not compile");
    FUZZ_CHECK(matches(re, folder));
    FUZZ_CHECK(matches(re, folder + sep + QStringLiteral("child")));
    // A sibling whose name starts with the folder's name is not excluded.
    if (!sibling_tail.isEmpty() && !sibling_tail.startsWith(sep) && !sibling_tail.contains(QChar(0))
        && !sibling_tail.contains(QLatin1Char('\n')))
        FUZZ_CHECK(!matches(re, folder + sibling_tail));
    regfree(&re);
    return 0;
}
