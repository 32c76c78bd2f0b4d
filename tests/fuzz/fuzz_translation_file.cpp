// A translation file as the catalogue loads it, then lookups with and without values.
#include "fuzz_support.h"
#include "i18n/i18n.h"

#include <cstdint>

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const FuzzHome home;
    static const bool dir_set = [] {
        I18n::instance().set_translations_dir(home.data_dir());
        return true;
    }();
    (void)dir_set;
    home.write(QStringLiteral("de.json"), QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));

    const bool loaded = set_language(QStringLiteral("de"));
    if (loaded)
        FUZZ_CHECK(get_current_language() == QStringLiteral("de"));
    for (const char *key : { "scan_files_scanned", "scan_current_file", "updates_failed", "history_title", "" }) {
        const QString k = QString::fromLatin1(key);
        const QString plain = t(k);
        FUZZ_CHECK(loaded || plain == k);  // a failed load shows every text as its key
        (void)t(k,
            { { QStringLiteral("count"), 7 }, { QStringLiteral("file"), QStringLiteral("/tmp/{x}") },
                { QStringLiteral("error"), QStringLiteral("}{") } });
    }
    return 0;
}
