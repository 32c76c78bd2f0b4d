// Signatures that change from outside the program: what counts as a change, and that
// a burst of events is told once, after it settles.

#include "scanner/signature_watcher.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using namespace tolvane;

namespace {

constexpr int kSettleMs = 100;

void write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

}  // namespace

class TestSignatureWatcher : public QObject {
    Q_OBJECT

private slots:
    void changes_are_told_once_they_settle_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("told");
        QTest::newRow("a database copied in") << "copy" << true;
        QTest::newRow("renamed into place, as freshclam does") << "rename" << true;
        QTest::newRow("written over in place") << "overwrite" << true;
        QTest::newRow("removed") << "remove" << true;
        QTest::newRow("in the system's folder") << "system" << true;
        QTest::newRow("a file that holds no signatures") << "other" << false;
        QTest::newRow("a database read, not changed") << "read" << false;
    }
    void changes_are_told_once_they_settle()
    {
        QFETCH(QString, change);
        QFETCH(bool, told);
        QTemporaryDir ours, system;
        QVERIFY(ours.isValid() && system.isValid());
        const QString own = ours.filePath(QStringLiteral("own.hdb"));
        write(own, "44d88612fea8a8f36de82e1278abb02f:68:Old-Sig\n");
        write(system.filePath(QStringLiteral("daily.cld")), "daily v1");

        SignatureWatcher watcher({ ours.path(), system.path() }, nullptr, kSettleMs);
        QSignalSpy changed(&watcher, &SignatureWatcher::changed);
        if (change == QLatin1String("copy")) {
            write(ours.filePath(QStringLiteral("new.ndb")), "Sig:0:*:414243\n");
        } else if (change == QLatin1String("rename")) {
            // A temporary name first, written in pieces, then renamed over the old file.
            const QString temporary = system.filePath(QStringLiteral("tmp.12345"));
            write(temporary, "daily v2, part one");
            write(temporary, "daily v2, whole");
            QCOMPARE(std::rename(QFile::encodeName(temporary).constData(),
                         QFile::encodeName(system.filePath(QStringLiteral("daily.cld"))).constData()),
                0);
        } else if (change == QLatin1String("overwrite")) {
            write(own, "44d88612fea8a8f36de82e1278abb02f:68:New-Sig\n");
        } else if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(own));
        } else if (change == QLatin1String("system")) {
            write(system.filePath(QStringLiteral("bytecode.cvd")), "bytecode");
        } else if (change == QLatin1String("other")) {
            write(ours.filePath(QStringLiteral("notes.txt")), "not signatures");
        } else {
            QFile file(own);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(!file.readAll().isEmpty());
        }
        if (told) {
            QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
            // Told once for the whole burst, not again while nothing more changes.
            QTest::qWait(3 * kSettleMs);
            QCOMPARE(changed.size(), 1);
        } else {
            QTest::qWait(5 * kSettleMs);
            QCOMPARE(changed.size(), 0);
        }
    }

    void a_folder_made_later_and_changes_the_program_made_itself()
    {
        QTemporaryDir base;
        const QString later = base.filePath(QStringLiteral("clamav_db"));
        SignatureWatcher watcher({ later }, nullptr, kSettleMs);
        QSignalSpy changed(&watcher, &SignatureWatcher::changed);

        // Taken as known: the program's own update has told everyone already.
        QVERIFY(QDir().mkpath(later));
        write(later + QStringLiteral("/daily.cvd"), "ours");
        watcher.take_as_known();
        QTest::qWait(5 * kSettleMs);
        QCOMPARE(changed.size(), 0);

        // Watched from then on.
        write(later + QStringLiteral("/own.hdb"), "44d88612fea8a8f36de82e1278abb02f:68:Sig\n");
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);

        // Held while an update of our own writes: nothing is told meanwhile; what an update
        // that failed left changed is told once let go.
        watcher.hold(true);
        write(later + QStringLiteral("/main.cvd"), "partly written");
        QTest::qWait(5 * kSettleMs);
        QCOMPARE(changed.size(), 1);
        watcher.hold(false);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
    }
};

QTEST_GUILESS_MAIN(TestSignatureWatcher)
#include "test_signature_watcher.moc"
