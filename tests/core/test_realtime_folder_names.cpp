// Real-time protection in folders whose own names are not UTF-8: such a folder decodes to
// U+FFFD text that names another folder or none, so only its bytes reach it.
#include "realtime/folder_watcher.h"
#include "realtime/realtime_protection.h"
#include "realtime/realtime_rules.h"
#include "scanner/quarantine_store.h"
#include "support/realtime_fixture.h"
#include "support/test_env.h"
#include "utils/fs_path.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

bool make_raw_dir(const QByteArray &path)
{
    return ::mkdir(path.constData(), 0755) == 0;
}

bool write_raw(const QByteArray &path, const QByteArray &content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size());
    ::close(fd);
    return written;
}

bool exists_raw(const QByteArray &path)
{
    struct stat st { };
    return ::lstat(path.constData(), &st) == 0;
}

// The test home's clean-up lists by text and cannot remove these folders.
struct RawFolders {
    QList<QByteArray> paths;
    ~RawFolders()
    {
        std::error_code ec;
        for (const QByteArray &path : std::as_const(paths))
            std::filesystem::remove_all(fs_path(path), ec);
    }
};

QList<QByteArray> sorted(QList<QByteArray> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

QList<QByteArray> quarantine_records(const QString &quarantine_dir)
{
    QList<QByteArray> records;
    for (const QString &meta : QDir(quarantine_dir).entryList({ QStringLiteral("*.meta") })) {
        QFile file(quarantine_dir + QLatin1Char('/') + meta);
        if (file.open(QIODevice::ReadOnly))
            records << QuarantineRecord::from_bytes(file.readAll()).path.bytes();
    }
    return sorted(records);
}

}  // namespace

class TestRealtimeFolderNames : public QObject {
    Q_OBJECT

private:
    void retried_in_namespace()
    {
        Fixture f;
        if (!set_watch_limit(10))
            QSKIP("the watch limit cannot be set in this user namespace");
        QVERIFY(f.realtime->start().ok);
        const QByteArray downloads = QFile::encodeName(f.downloads);
        // Plain folders use up the watches; the two that decode alike get none.
        for (int i = 0; i < 10; ++i)
            QVERIFY(make_raw_dir(downloads + "/filler" + QByteArray::number(i)));
        const QList<QByteArray> folders = { downloads + "/odd\xff", downloads + "/odd\xfe" };
        RawFolders cleanup { folders };
        for (const QByteArray &folder : folders)
            QVERIFY(make_raw_dir(folder));
        QTRY_VERIFY_WITH_TIMEOUT(f.realtime->health().degraded(), 10000);
        QVERIFY(!f.realtime->watched_folders().contains(QFile::decodeName(folders.first())));
        QList<QByteArray> threats;
        for (const QByteArray &folder : folders) {
            threats << folder + "/t.com";
            QVERIFY(write_raw(threats.last(), eicar_bytes()));
        }
        QVERIFY(set_watch_limit(1000));
        // Watched once the limit allows, as themselves: what landed meanwhile is found.
        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), threats.size(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.realtime->health().degraded(), 10000);
        QCOMPARE(f.realtime->watched_folders().count(QFile::decodeName(folders.first())), 2);
        QCOMPARE(quarantine_records(f.config->quarantine_dir), sorted(threats));
        for (const QByteArray &threat : std::as_const(threats))
            QVERIFY(!exists_raw(threat));
    }

private slots:
    void initTestCase()
    {
        if (real_clamscan().isEmpty())
            QSKIP("clamscan is not installed");
    }

    void threats_in_folders_named_by_invalid_bytes_are_quarantined_data()
    {
        QTest::addColumn<bool>("polling");
        QTest::addColumn<bool>("made_while_running");
        QTest::newRow("folders there at start") << false << false;
        QTest::newRow("folders made while running") << false << true;
        QTest::newRow("listing watcher, folders there at start") << true << false;
        QTest::newRow("listing watcher, folders made while running") << true << true;
    }
    void threats_in_folders_named_by_invalid_bytes_are_quarantined()
    {
        QFETCH(bool, polling);
        QFETCH(bool, made_while_running);
        RealtimeOptions options = Fixture::no_resident();
        options.force_fallback_watcher = polling;
        Fixture f(options);
        const QByteArray downloads = QFile::encodeName(f.downloads);
        // Three siblings that all decode to "odd\uFFFD dir"; only the last is that text,
        // and it is excluded. The other two only decode like the rule and stay protected.
        const QByteArray one = downloads + "/odd\xff dir";
        const QByteArray two = downloads + "/odd\xfe dir";
        const QByteArray excluded = downloads + "/odd\xef\xbf\xbd dir";
        QCOMPARE(QFile::decodeName(one), QFile::decodeName(excluded));
        QCOMPARE(QFile::decodeName(two), QFile::decodeName(excluded));
        QVERIFY(f.config->add_exclusion(QFile::decodeName(excluded)));
        RawFolders cleanup { { one, two, excluded } };
        const QByteArray inner = one + "/inner\xfd";
        auto make_folders = [&] { return make_raw_dir(one) && make_raw_dir(inner) && make_raw_dir(two); };

        if (!made_while_running)
            QVERIFY(make_folders());
        QVERIFY(make_raw_dir(excluded));
        QVERIFY(f.realtime->start().ok);
        QList<QByteArray> threats;
        if (made_while_running) {
            QVERIFY(make_folders());
            // Written at once, possibly before the new folder is watched.
            threats << inner + "/early.com";
            QVERIFY(write_raw(threats.last(), eicar_bytes()));
        }
        // Each of the folders is watched as itself: the text alone names none of them.
        QTRY_COMPARE_WITH_TIMEOUT(f.realtime->watched_folders().count(QFile::decodeName(one)), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(f.realtime->watched_folders().contains(QFile::decodeName(inner)), 10000);

        // The same name in both siblings: the decoded paths of the two threats are equal.
        const QList<QByteArray> later = { one + "/e.com", two + "/e.com", inner + "/deep.com" };
        for (const QByteArray &threat : later)
            QVERIFY(write_raw(threat, eicar_bytes()));
        threats << later;
        const QByteArray clean = one + "/clean.txt";
        QVERIFY(write_raw(clean, "clean\n"));
        const QByteArray kept = excluded + "/kept.com";
        QVERIFY(write_raw(kept, eicar_bytes()));

        QTRY_COMPARE_WITH_TIMEOUT(f.reported().size(), threats.size(), 30000);
        // The clean file is counted as scanned; the excluded one is not looked at.
        QTRY_COMPARE_WITH_TIMEOUT(f.scanned(), int(threats.size()) + 1, 15000);
        f.write_marker_and_wait(f.downloads, int(threats.size()) + 2);
        const QList<ThreatEvent> reported = f.reported();
        QCOMPARE(reported.size(), threats.size());
        QStringList shown;
        for (const ThreatEvent &event : reported) {
            QCOMPARE(event.action, ThreatAction::Quarantined);
            shown << event.file_path.display();
        }
        QStringList expected_shown;
        for (const QByteArray &threat : std::as_const(threats)) {
            QVERIFY2(!exists_raw(threat), threat.constData());
            expected_shown << QFile::decodeName(threat);
        }
        shown.sort();
        expected_shown.sort();
        QCOMPARE(shown, expected_shown);
        // Each record holds the exact former path, once.
        QCOMPARE(quarantine_records(f.config->quarantine_dir), sorted(threats));
        QCOMPARE(f.realtime->get_stats().threats_blocked_today, int(threats.size()));
        QVERIFY(exists_raw(clean));
        QVERIFY(exists_raw(kept));
        QCOMPARE(f.realtime->watched_folders().count(QFile::decodeName(one)), 2);
    }

    void unwatched_folders_are_retried_by_their_bytes()
    {
        // The watch limit is per user namespace: run again in a new one, where it may be
        // lowered without touching the machine's.
        if (in_watch_limit_namespace()) {
            retried_in_namespace();
            return;
        }
        const NamespaceRun run
            = run_in_watch_limit_namespace(QStringLiteral("unwatched_folders_are_retried_by_their_bytes"));
        if (!run.skip.isEmpty())
            QSKIP(qPrintable(run.skip));
        QVERIFY2(run.failure.isEmpty(), run.failure.constData());
    }

    void excluded_folders_are_matched_by_their_bytes_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("excluded");
        const QString replaced = QStringLiteral("/d/odd") + QChar(0xFFFD);
        QTest::newRow("the folder itself") << QStringLiteral("/d/private") << QByteArray("/d/private") << true;
        QTest::newRow("below it") << QStringLiteral("/d/private") << QByteArray("/d/private/\xff/x") << true;
        QTest::newRow("name only starts like it")
            << QStringLiteral("/d/private") << QByteArray("/d/private\xff") << false;
        QTest::newRow("invalid bytes below a rule") << QStringLiteral("/d") << QByteArray("/d/odd\xff/x.com") << true;
        QTest::newRow("decodes like the rule") << replaced << QByteArray("/d/odd\xff") << false;
        QTest::newRow("below what decodes like the rule") << replaced << QByteArray("/d/odd\xfe/x.com") << false;
        QTest::newRow("is the rule's text") << replaced << QByteArray("/d/odd\xef\xbf\xbd/x.com") << true;
    }
    void excluded_folders_are_matched_by_their_bytes()
    {
        QFETCH(QString, rule);
        QFETCH(QByteArray, path);
        QFETCH(bool, excluded);
        RealtimeFilter filter;
        filter.excluded_paths = { rule };
        QCOMPARE(filter.is_excluded_path(path), excluded);
    }

    void lost_events_in_such_folders_are_caught_up_by_a_walk()
    {
        // No seam overflows the kernel's queue; the walk an overflow starts is run directly.
        TestHome home;
        const QByteArray root = QFile::encodeName(home.make_dir(QStringLiteral("tree")));
        const QByteArray one = root + "/a\xff";
        const QByteArray two = root + "/a\xfe";
        RawFolders cleanup { { one, two } };
        QVERIFY(make_raw_dir(one) && make_raw_dir(two));
        QVERIFY(write_raw(one + "/old.txt", "before"));
        WatchResult created;
        auto watcher = InotifyWatcher::create(&created);
        QVERIFY(watcher);
        QList<QByteArray> seen;
        watcher->on_file = [&seen](const QByteArray &file) { seen << file; };
        QVERIFY(watcher->watch_tree(QFile::decodeName(root)).ok);
        QCOMPARE(watcher->watched_paths(), sorted({ root, one, two }));
        QTest::qWait(20);
        const qint64 since = QDateTime::currentMSecsSinceEpoch() * 1000000;
        QTest::qWait(20);
        // Events lost (no event loop runs here): new files in both old folders, a new
        // folder that decodes like them, with a file.
        const QByteArray made = root + "/a\xfd";
        cleanup.paths << made;
        const QList<QByteArray> expected = { one + "/new.com", two + "/new.com", made + "/new.com" };
        QVERIFY(make_raw_dir(made));
        for (const QByteArray &file : expected)
            QVERIFY(write_raw(file, "new"));
        watcher->catch_up(since);
        QCOMPARE(sorted(seen), sorted(expected));
        QCOMPARE(watcher->watched_paths(), sorted({ root, one, two, made }));

        // The new folder's watch is on the folder itself: its next file comes as an event.
        QTest::qWait(200);  // the events of the files above arrive now and are not asked about
        seen.clear();
        QVERIFY(write_raw(made + "/later.com", "later"));
        QTRY_COMPARE(seen, QList<QByteArray> { made + "/later.com" });
    }
};

QTEST_GUILESS_MAIN(TestRealtimeFolderNames)
#include "test_realtime_folder_names.moc"
