// scan_history.json as found at start-up, then recording a scan and clearing.
#include "fuzz_support.h"
#include "utils/config.h"

#include <cstdint>

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One home serves the whole process, so files written for one input are still there for the
    // next.
    static const FuzzHome home;
    // The history file is overwritten below, but a config.json from an earlier input would carry
    // over and make a crash hard to replay.
    home.remove(QStringLiteral("config.json"));
    home.write(QStringLiteral("scan_history.json"), QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));

    Config config(home.platform());
    const json loaded = config.get_scan_history(1000000);
    FUZZ_CHECK(loaded.is_array());
    FUZZ_CHECK(config.get_scan_history(50).size() <= 50);
    FUZZ_CHECK(config.get_scan_history(-1).empty());
    (void)config.get_statistics();

    // Whatever the input held, the new entry must come first and the file hold at most 100
    // entries, so a limit of 100 returns all of it.
    FUZZ_CHECK(config.add_scan_history(QStringLiteral("custom"), 10, 2, 5, { QStringLiteral("/home/u/ü") }));
    const json saved = read_json_file(config.history_file);
    FUZZ_CHECK(saved.is_array() && !saved.empty() && saved.size() <= 100);
    FUZZ_CHECK(saved[0]["files_scanned"] == 10);
    FUZZ_CHECK(saved == config.get_scan_history(100));
    FUZZ_CHECK(config.clear_scan_history());
    FUZZ_CHECK(config.get_scan_history().empty());
    return 0;
}
