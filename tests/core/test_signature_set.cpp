/*
 * Puts databases of chosen versions into one folder for the program and one for the system, then
 * checks which copy of each is picked. The choice is tested first as a plain list of paths; that
 * list then serves as the yardstick for the folder of links handed to the engine and for the state
 * after a partial update. The mirror started in initTestCase is needed by the partial update test,
 * while the others work on local files alone. The last test reads the build time out of whichever
 * daily wins.
 */
#include "i18n/i18n.h"
#include "scanner/definition_updater.h"
#include "scanner/signature_database.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/updater_fixture.h"
#include "ui/update_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace tolvane;
using namespace tolvane::test;
using Fixture = tolvane::test::UpdaterFixture;

// Which signature files scans load, how the engines get them, and how old they are.
class TestSignatureSet : public UpdaterMirrorTest {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A failed check inside a helper returns only from that helper, so the test state has to
        // be asked before going on.
        start_mirror();
        if (QTest::currentTestFailed())
            return;
        // The refusal text of an older download is compared word for word in English further down.
        QVERIFY(set_language(QStringLiteral("en")));
    }

    // Qt Test calls this first, then runs the function of the same name without _data once for
    // each row.
    void scans_use_the_newest_of_each_database_data()
    {
        QTest::addColumn<QStringList>("ours");  // name=version (0: not a container)
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QStringList>("used");  // ours/name or system/name
        QTest::newRow("nothing of ours: the engine's own database as it is")
            << QStringList {} << QStringList { "main.cvd=100", "daily.cvd=100" } << QStringList {};
        // Order counts in the expected list: main and daily come first, then our loose files by
        // name, so extra.ndb precedes own.hdb although the row writes them the other way round.
        QTest::newRow("our own signatures beside the system's main and daily")
            << QStringList { "own.hdb=0", "extra.ndb=0" } << QStringList { "main.cvd=100", "daily.cld=200" }
            << QStringList { "system/main.cvd", "system/daily.cld", "ours/extra.ndb", "ours/own.hdb" };
        QTest::newRow("a partial update brought only bytecode: main and daily stay the system's")
            << QStringList { "bytecode.cvd=50" } << QStringList { "main.cvd=100", "daily.cvd=100", "bytecode.cvd=40" }
            << QStringList { "system/main.cvd", "system/daily.cvd", "ours/bytecode.cvd" };
        QTest::newRow("newer of ours wins, older of ours gives way")
            << QStringList { "main.cvd=101", "daily.cvd=99" } << QStringList { "main.cvd=100", "daily.cvd=100" }
            << QStringList { "ours/main.cvd", "system/daily.cvd" };
        // Both extensions compete as one database across both folders: 105 beats 103 and 100, and
        // a single daily is left.
        QTest::newRow("our .cld beside an older .cvd of ours")
            << QStringList { "daily.cvd=100", "daily.cld=105" } << QStringList { "daily.cvd=103" }
            << QStringList { "ours/daily.cld" };
        QTest::newRow("same version: ours")
            << QStringList { "main.cvd=100" } << QStringList { "main.cvd=100" } << QStringList { "ours/main.cvd" };
        QTest::newRow("no system database") << QStringList { "main.cvd=100", "own.hdb=0" } << QStringList {}
                                            << QStringList { "ours/main.cvd", "ours/own.hdb" };
    }

    void scans_use_the_newest_of_each_database()
    {
        QFETCH(QStringList, ours);
        QFETCH(QStringList, system);
        QFETCH(QStringList, used);
        TestHome home;
        const QString ours_dir = home.make_dir(QStringLiteral("ours"));
        const QString system_dir = home.make_dir(QStringLiteral("system"));
        // "main.cvd=100" splits into the name main.cvd and version 100, which writes a container;
        // "own.hdb=0" gives 0 and writes a one-line hash signature instead.
        auto fill = [](const QString &dir, const QStringList &entries) {
            for (const QString &entry : entries) {
                const QString name = entry.section(QLatin1Char('='), 0, 0);
                const qint64 version = entry.section(QLatin1Char('='), 1).toLongLong();
                test::write_file(dir + QLatin1Char('/') + name,
                    version ? cvd(version) : QByteArray("44d88612fea8a8f36de82e1278abb02f:68:Own\n"));
            }
        };
        fill(ours_dir, ours);
        fill(system_dir, system);
        QStringList expected;
        for (const QString &u : used)
            expected << home.path() + QLatin1Char('/') + u;
        QCOMPARE(scan_signature_files(ours_dir, { system_dir }), expected);
    }

    void the_set_reaches_the_engine_as_one_folder()
    {
        TestHome home;
        const QString ours = home.make_dir(QStringLiteral("clamav_db"));
        const QString system = home.make_dir(QStringLiteral("system"));
        make_test_database(ours);
        test::write_file(system + QStringLiteral("/daily.cvd"), cvd(100));
        const QString folder = scan_signature_folder(ours, { system });
        QCOMPARE(folder, ours + QStringLiteral("_in_use"));
        // Hidden entries are listed too, so a leftover dot file would show up as one target too
        // many.
        const QStringList links
            = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        // symLinkTarget() is empty for anything but a link, so a copied file would fail the
        // comparison as well.
        QStringList targets;
        for (const QString &name : links)
            targets << QFileInfo(folder + QLatin1Char('/') + name).symLinkTarget();
        // The links are listed by name while the set starts with main, hence the sort before
        // comparing.
        QStringList expected = scan_signature_files(ours, { system });
        std::sort(expected.begin(), expected.end(),
            [](const QString &a, const QString &b) { return QFileInfo(a).fileName() < QFileInfo(b).fileName(); });
        QCOMPARE(targets, expected);
        // The folder follows the set: a newer daily of ours replaces the link, a file gone takes its link.
        test::write_file(ours + QStringLiteral("/daily.cvd"), cvd(101));
        QCOMPARE(scan_signature_folder(ours, { system }), folder);
        QCOMPARE(QFileInfo(folder + QStringLiteral("/daily.cvd")).symLinkTarget(), ours + QStringLiteral("/daily.cvd"));
        QFile::remove(ours + QStringLiteral("/daily.cvd"));
        test::write_file(system + QStringLiteral("/daily.cld"), cvd(102));
        // The system now holds daily.cvd at 100 and daily.cld at 102. The .cld wins, so the link
        // under the other extension must go, or the engine would load two dailies.
        scan_signature_folder(ours, { system });
        QVERIFY(!QFileInfo(folder + QStringLiteral("/daily.cvd")).isSymLink());
        QCOMPARE(
            QFileInfo(folder + QStringLiteral("/daily.cld")).symLinkTarget(), system + QStringLiteral("/daily.cld"));

        // A fresh link of a scan starting now stays; one a dead program left is removed.
        const QString fresh = folder + QStringLiteral("/.test.hdb.fresh.new");
        const QString stale = folder + QStringLiteral("/.test.hdb.stale.new");
        QVERIFY(QFile::link(ours + QStringLiteral("/test.hdb"), fresh));
        QVERIFY(QFile::link(ours + QStringLiteral("/test.hdb"), stale));
        // Access and modification time, both set 3600 seconds back.
        const timespec an_hour_ago[2] = { { ::time(nullptr) - 3600, 0 }, { ::time(nullptr) - 3600, 0 } };
        // AT_SYMLINK_NOFOLLOW dates the link itself. Without it test.hdb would be aged and the
        // link would still look new.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(stale).constData(), an_hour_ago, AT_SYMLINK_NOFOLLOW), 0);
        scan_signature_folder(ours, { system });
        QVERIFY(QFileInfo(fresh).isSymLink());
        QVERIFY(!QFileInfo(stale).isSymLink());
        QFile::remove(fresh);

        // The real engine loads it: our own signature still finds its file.
        const QString clamscan = QStandardPaths::findExecutable(QStringLiteral("clamscan"));
        // The skip ends the function here, so the checks that need no engine come before it.
        if (clamscan.isEmpty())
            QSKIP("clamscan is not installed");
        // The stand-in containers are not signed.
        QFile::remove(system + QStringLiteral("/daily.cld"));
        QFile::remove(system + QStringLiteral("/daily.cvd"));
        // Built again so that no link to the removed dailies stays in the folder.
        scan_signature_folder(ours, { system });
        const QString sample = write_eicar(home.path() + QStringLiteral("/sample.txt"));
        QProcess engine;
        engine.start(clamscan, { QStringLiteral("--no-summary"), QStringLiteral("--database=") + folder, sample });
        QVERIFY(engine.waitForFinished(60000));
        // clamscan exits with 1 when it finds something, 0 when it finds nothing and 2 on an
        // error, so a database that fails to load is not mistaken for a hit.
        QCOMPARE(engine.exitCode(), 1);
        QVERIFY(engine.readAllStandardOutput().contains(" FOUND"));
    }

    // A partial update over the system's database: scans keep its main and daily, and
    // the no-downgrade check compares with the newer of both places.
    void partial_update_over_the_system_database()
    {
        TestHome sys_home;
        const QString system = sys_home.make_dir(QStringLiteral("system"));
        test::write_file(system + QStringLiteral("/main.cvd"), cvd(27000));
        test::write_file(system + QStringLiteral("/daily.cvd"), cvd(27000));
        DefinitionUpdaterOptions o = options({ _server.url(QStringLiteral("partial")) });
        o.system_database_dirs = QStringList { system };
        Fixture f(o);
        test::write_file(f.db_file(QStringLiteral("bytecode.cvd")), cvd(27001));
        const UpdateResult result = f.updater->update();
        QCOMPARE(result.state, UpdateState::Partial);
        // The test never wrote a main.cvd of ours, so its place in the set shows that the update
        // fetched it. The daily is still the system's 27000.
        QCOMPARE(scan_signature_files(f.updater->database_dir, { system }),
            QStringList({ f.db_file(QStringLiteral("main.cvd")), system + QStringLiteral("/daily.cvd"),
                f.db_file(QStringLiteral("bytecode.cvd")) }));

        // An older genuine database than the system's replaces nothing, though ours is empty of it.
        QVERIFY(QFile::remove(f.db_file(QStringLiteral("main.cvd"))));
        // With our copy gone, only the system's 27500 can stop the 27100 on offer; a check against
        // our folder alone would let it in.
        test::write_file(system + QStringLiteral("/main.cvd"), cvd(27500));
        const UpdateReason older = f.updater->download_file(
            _server.url(QStringLiteral("v27100")) + QStringLiteral("/main.cvd"), f.db_file(QStringLiteral("main.cvd")));
        QCOMPARE(update_reason_text(older), QStringLiteral("version 27100 is older than the installed one (27500)"));
        // A refused download must not stay behind under the final name, where scans would pick it
        // up.
        QVERIFY(!QFileInfo::exists(f.db_file(QStringLiteral("main.cvd"))));
    }

    void build_time_of_the_daily_in_use()
    {
        TestHome home;
        const QString ours = home.make_dir(QStringLiteral("ours"));
        const QString system = home.make_dir(QStringLiteral("system"));
        // Neither folder has a daily yet, so there is no time to give.
        QVERIFY(!daily_build_time(ours, { system }));
        // The header's stamp (10 May 2024 12:00 UTC) when it has one.
        test::write_file(ours + QStringLiteral("/daily.cvd"), cvd(100));
        QCOMPARE(daily_build_time(ours, { system }), QDateTime(QDate(2024, 5, 10), QTime(12, 0), Qt::UTC));
        // The newer daily wins, here the system's .cld; without a stamp its time text counts.
        QByteArray newer = cvd(101);
        // Each replacement is as long as the text it replaces, so the rest of the header keeps its
        // position.
        newer.replace("10 May 2024 12-00 +0000", "19 Dec 2026 07-04 -0500").replace(":1715342400", "           ");
        test::write_file(system + QStringLiteral("/daily.cld"), newer);
        // 07-04 at -0500 is 12:04 UTC.
        QCOMPARE(daily_build_time(ours, { system }), QDateTime(QDate(2026, 12, 19), QTime(12, 4), Qt::UTC));
        // Text that is no date gives nothing rather than a guess.
        newer.replace("19 Dec 2026 07-04 -0500", "sometime last week     ");
        test::write_file(system + QStringLiteral("/daily.cld"), newer);
        // Our daily at 100 still carries a good stamp, but the one in use is 101: the time of a
        // daily that lost is not used in its place.
        QVERIFY(!daily_build_time(ours, { system }));
    }
};

// Runs without a GUI application, so no display is needed. The .moc include below is required
// because the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(TestSignatureSet)
#include "test_signature_set.moc"
