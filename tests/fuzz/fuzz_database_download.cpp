// A downloaded database as the updater reads it: the container header, and gzip
// bodies through both decompressors (in memory and piecewise) with an output limit.
#include "fuzz_support.h"
#include "scanner/https_download.h"
#include "scanner/signature_database.h"

#include <QBuffer>
#include <cstdint>

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const std::optional<CvdHeader> h = parse_cvd_header(input)) {
        FUZZ_CHECK(input.size() >= CvdHeader::SIZE && input.startsWith("ClamAV-VDB:"));
        FUZZ_CHECK(h->version >= 0 && h->md5.size() == 32 && !h->signature.isEmpty());
        // The build time shown as the signatures' age: a real time or none.
        if (const std::optional<QDateTime> built = database_build_time(*h))
            FUZZ_CHECK(built->isValid() && built->timeSpec() == Qt::UTC);
    }

    constexpr qint64 limit = 1 << 20;
    const GunzipResult whole = gunzip(input, limit);
    FUZZ_CHECK(whole.data.size() <= limit);
    FUZZ_CHECK(whole.outcome == GunzipOutcome::Ok || whole.data.isEmpty());

    QBuffer in;
    in.setData(input);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    const GunzipResult piecewise = gunzip_stream(in, out, limit);
    FUZZ_CHECK(out.size() <= limit);
    // Both readers agree on the outcome, and on the bytes when it is Ok.
    FUZZ_CHECK(piecewise.outcome == whole.outcome);
    if (whole.outcome == GunzipOutcome::Ok)
        FUZZ_CHECK(out.data() == whole.data);
    return 0;
}
