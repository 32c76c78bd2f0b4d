/*
 * Checks how the settings store reads, writes and announces values, through typed declarations and
 * through plain string keys. Each test makes a TestHome before its Config, so that the store works
 * on files of that home and not on those of an earlier test. Input as a user might edit it is
 * written to the file before the store is made, and saved values are checked by reading the file
 * back from disk. A listener test covers the notices that changes send, from the test's own thread
 * and from two others.
 */
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/config.h"
#include "utils/settings.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

using namespace tolvane;
using tolvane::test::read_all;
using tolvane::test::TestHome;

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    // The declarations are the defaults table: a fresh store writes exactly this file.
    void fresh_store_writes_the_defaults_table()
    {
        TestHome home;
        Config config;
        QVERIFY(config.save());
        // A comparison byte by byte, so it also pins the order of the keys, the two-space indent
        // and the missing newline at the end. A setting added to the table or a changed default
        // has to be entered here too. Keys declared outside the table, such as
        // definition_files_pending, do not appear.
        QCOMPARE(read_all(config.config_file),
            QByteArray("{\n"
                       "  \"language\": \"auto\",\n"
                       "  \"theme\": \"professional\",\n"
                       "  \"start_with_system\": false,\n"
                       "  \"minimize_to_tray\": true,\n"
                       "  \"show_notifications\": true,\n"
                       "  \"auto_update_definitions\": true,\n"
                       "  \"update_interval_hours\": 24,\n"
                       "  \"last_definition_update\": null,\n"
                       "  \"private_mirror\": \"\",\n"
                       "  \"scan_on_startup\": false,\n"
                       "  \"quarantine_threats\": true,\n"
                       "  \"scan_archives\": true,\n"
                       "  \"max_file_size_mb\": 100,\n"
                       "  \"real_time_protection\": false,\n"
                       "  \"realtime_scan_downloads\": true,\n"
                       "  \"realtime_scan_removable\": true,\n"
                       "  \"excluded_paths\": [],\n"
                       "  \"excluded_extensions\": [\n"
                       "    \".log\",\n"
                       "    \".tmp\",\n"
                       "    \".bak\"\n"
                       "  ],\n"
                       "  \"total_scans\": 0,\n"
                       "  \"total_threats_found\": 0,\n"
                       "  \"total_files_scanned\": 0,\n"
                       "  \"last_scan_date\": null,\n"
                       "  \"last_scan_type\": null,\n"
                       "  \"last_scan_threats\": 0\n"
                       "}"));
    }

    // What a hand-edited file may hold: the setting's type reads as stored, any other as the default.
    void stored_members_read_as_the_setting_type()
    {
        TestHome home;
        // The file is in place before the Config is made, so the store starts from these members.
        // Each one either has a usable value of the right kind or misses it in its own way: wrong
        // type, out of range, or a list with a stray member.
        tolvane::test::write_file(home.data_dir() + QStringLiteral("/config.json"),
            "{\"scan_archives\": \"no\", \"show_notifications\": false, \"max_file_size_mb\": 12.0,"
            " \"update_interval_hours\": 1e12, \"language\": 5, \"private_mirror\": \"https://m.example\","
            " \"excluded_extensions\": [\".a\", 1, \".b\"], \"definition_files_pending\": \"daily.cvd\","
            " \"last_definition_update\": 7, \"last_scan_date\": \"2026-01-02T03:04:05\", \"total_scans\": 3.0}");
        Config config;
        // The text "no" is not taken for false. The default is true, so the result shows that the
        // stored member was passed over.
        QCOMPARE(config.get(settings::scan_archives), true);
        QCOMPARE(config.get(settings::show_notifications), false);
        // A whole number written with a fraction part still counts as an integer: 12.0 gives 12,
        // and total_scans below gives 3 from 3.0.
        QCOMPARE(config.get(settings::max_file_size_mb), 12);
        QCOMPARE(config.get(settings::update_interval_hours), 24);  // beyond int
        QCOMPARE(config.get(settings::language), QStringLiteral("auto"));
        QCOMPARE(config.get(settings::private_mirror), QStringLiteral("https://m.example"));
        // A list keeps its text members in order and drops the number 1, instead of falling back
        // to the default list as a whole. A lone text where a list belongs, as in the next check,
        // is not wrapped into a list but gives the empty default.
        QCOMPARE(config.get(settings::excluded_extensions), QStringList({ ".a", ".b" }));
        QCOMPARE(config.get(settings::definition_files_pending), QStringList());
        // A number is neither text nor null, so the optional reads as having no value.
        QCOMPARE(config.get(settings::last_definition_update), OptionalText());
        QCOMPARE(config.get(settings::last_scan_date), OptionalText(QStringLiteral("2026-01-02T03:04:05")));
        QCOMPARE(config.get(settings::total_scans), 3LL);
        // The raw member stays as it was for readers that take other types themselves.
        QCOMPARE(config.stored(settings::update_interval_hours), json(1e12));
        QCOMPARE(config.stored(settings::definition_files_pending), json("daily.cvd"));
    }

    // Every kind of setting goes in through its declaration, and the file must hold the bare JSON
    // value, with no wrapper around it.
    void typed_writes_store_the_plain_value()
    {
        TestHome home;
        Config config;
        QVERIFY(config.set(settings::scan_archives, false));
        QVERIFY(config.set(settings::max_file_size_mb, 250));
        QVERIFY(config.set(settings::language, QStringLiteral("日本語")));
        QVERIFY(config.set(settings::definition_files_pending, QStringList { QStringLiteral("daily.cvd") }));
        QVERIFY(config.set(settings::last_definition_update, OptionalText(QStringLiteral("2026-01-02T03:04:05"))));
        // The declaration and its value can also travel as one object, and 48 arrives in the file
        // just as it would from the two-argument form.
        QVERIFY(config.set(SettingValue(settings::update_interval_hours, 48)));
        // Read from disk without a call to save(), so this also shows that set() has written the
        // file by the time it returns.
        const json written = json::parse(read_all(config.config_file).toStdString());
        QCOMPARE(written["scan_archives"], json(false));
        QCOMPARE(written["max_file_size_mb"], json(250));
        QCOMPARE(written["language"], json("日本語"));
        QCOMPARE(written["definition_files_pending"], json::array({ "daily.cvd" }));
        QCOMPARE(written["last_definition_update"], json("2026-01-02T03:04:05"));
        QCOMPARE(written["update_interval_hours"], json(48));
        // Clearing an optional text reads back as JSON null through the untyped get, the same
        // value the defaults table gives it.
        QVERIFY(config.set(settings::last_definition_update, std::nullopt));
        QCOMPARE(config.get("last_definition_update"), json(nullptr));
        // A key outside the defaults table that was never written reads as its declaration's default.
        TestHome other;
        // The second home has no file yet, so this store knows nothing of the writes above. The
        // raw read still gives an empty array, not null, and callers can rely on the type.
        QCOMPARE(Config().stored(settings::definition_files_pending), json::array());
    }

    void listeners_hear_which_key_changed()
    {
        TestHome home;
        Config config;
        std::mutex lock;
        std::vector<std::string> heard;
        // The call may come from whichever thread made the change, so the list is guarded by a
        // mutex. The id is what takes the listener out again.
        const int id = config.add_change_listener([&](const std::string &key) {
            std::lock_guard guard(lock);
            heard.push_back(key);
        });
        QVERIFY(config.set(settings::scan_archives, false));
        QVERIFY(config.set("language", "de"));
        QVERIFY(config.add_exclusion(QStringLiteral("/data")));
        QVERIFY(config.remove_exclusion(QStringLiteral("/data")));
        // From other threads as well: every change is heard once, with its own key.
        std::thread a([&] { (void)config.set(settings::max_file_size_mb, 5); });
        std::thread b([&] { (void)config.set(settings::quarantine_threats, false); });
        // Both threads have ended before the list is read below, which is why those reads need no
        // lock.
        a.join();
        b.join();
        config.remove_change_listener(id);
        QVERIFY(config.set(settings::theme, QStringLiteral("professional")));
        // The first four keys come from this thread in a fixed order. The last two may arrive
        // either way round, so just that tail is sorted before the comparison.
        std::sort(heard.begin() + 4, heard.end());
        // Adding and removing an exclusion both announce the list's key, not the path, hence
        // excluded_paths twice.
        QCOMPARE(heard,
            (std::vector<std::string> { "scan_archives", "language", "excluded_paths", "excluded_paths",
                "max_file_size_mb", "quarantine_threats" }));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
