// t() with a fuzzed text (an unknown key is its own text) and fuzzed named values.
#include "fuzz_support.h"
#include "i18n/i18n.h"

#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const QString text = QString::fromStdString(in.ConsumeRandomLengthString(512));
    TValues values;
    const int count = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
        const QString name = QString::fromStdString(in.ConsumeRandomLengthString(16));
        if (in.ConsumeBool())
            values.insert(name, in.ConsumeIntegral<qint64>());
        else
            values.insert(name, QString::fromStdString(in.ConsumeRandomLengthString(64)));
    }
    const QString out = t(text, values);
    // The text may be a key: what counts is what the catalogue gives for it.
    const QString looked_up = t(text);
    if (values.isEmpty() || (!looked_up.contains(QLatin1Char('{')) && !looked_up.contains(QLatin1Char('}'))))
        FUZZ_CHECK(out == looked_up);  // nothing to substitute: the text as it stands
    return 0;
}
