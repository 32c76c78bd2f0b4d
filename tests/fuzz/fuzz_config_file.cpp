// config.json as found at start-up, then the readers and writers the pages use.
#include "fuzz_support.h"
#include "utils/config.h"

#include <cstdint>

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const FuzzHome home;
    home.write(QStringLiteral("config.json"), QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    home.remove(QStringLiteral("scan_history.json"));

    Config config(home.platform());
    for (const auto &[key, value] : Config::DEFAULT_CONFIG().items()) {
        FUZZ_CHECK(!config.get(key).is_discarded());  // every default key is always present
        (void)config.get_bool(key, false);
        (void)config.get_int(key, 0);
        (void)config.get_string(key);
    }
    // Every declared setting reads as its type, whatever the file holds.
    settings::for_each_default([&config](const auto &setting) { (void)config.get(setting); });
    (void)config.get(settings::definition_files_pending);
    (void)config.get_exclusions();
    (void)config.get_statistics();
    (void)config.add_exclusion(QStringLiteral("/home/u/excluded"));
    (void)config.remove_exclusion(QStringLiteral("/home/u/excluded"));
    FUZZ_CHECK(config.add_scan_history(QStringLiteral("quick"), 3, 1, 2));

    // What was saved reads back as the settings held in memory.
    const json saved = read_json_file(config.config_file);
    FUZZ_CHECK(saved.is_object());
    for (const auto &[key, value] : saved.items())
        FUZZ_CHECK(config.get(key) == value);
    FUZZ_CHECK(config.get_scan_history(1).size() == 1);
    return 0;
}
