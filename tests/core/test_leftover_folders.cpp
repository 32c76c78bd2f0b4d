// Scratch folders a killed run left behind are removed at the next start; those a
// running program holds, and anything that is not one of ours, stay.
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/private_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// The pid of a process that has ended.
qint64 ended_pid()
{
    QProcess child;
    child.start(QStringLiteral("true"), {});
    child.waitForFinished();
    return child.processId() > 0 ? child.processId() : 999999;
}

// An hour old, as a folder a run killed long ago left.
void set_old(const QString &path)
{
    const struct timespec hour_ago = { ::time(nullptr) - 3600, 0 };
    const struct timespec times[2] = { hour_ago, hour_ago };
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

// For each row, the test makes one folder in a fresh base directory, sweeps that base, then checks
// both the returned list and what is left on disk.
class TestLeftoverFolders : public QObject {
    Q_OBJECT

private slots:
    // The last six rows carry no owner file. Five of them are the removable "empty old" folder
    // with one thing changed: age, content, permissions, being a link, or name.
    void folders_of_ended_runs_go_data()
    {
        // The test matches these words literally. "empty old" is compared nowhere: it is what the
        // branches leave when none of them applies, an empty, owner-only folder set an hour back.
        QTest::addColumn<QString>("made");  // how the folder came to be
        QTest::addColumn<bool>("removed");

        QTest::newRow("made by this process") << "this process" << false;
        QTest::newRow("its maker has ended") << "ended maker" << true;
        QTest::newRow("its maker's number now names another process") << "reused pid" << true;
        QTest::newRow("no owner file, empty and old") << "empty old" << true;
        QTest::newRow("no owner file, empty and new") << "empty new" << false;
        QTest::newRow("no owner file, not empty") << "full old" << false;
        QTest::newRow("open to other users") << "open" << false;
        QTest::newRow("a link of that name") << "link" << false;
        QTest::newRow("another name") << "other name" << false;
    }

    void folders_of_ended_runs_go()
    {
        QFETCH(QString, made);
        QFETCH(bool, removed);
        QTemporaryDir base;
        QVERIFY(base.isValid());
        // This is the target of the "link" row. In the other rows it is a neighbour in the same
        // base that the sweep has to pass over.
        const QString elsewhere = write_file(base.path() + QStringLiteral("/elsewhere/kept.txt"), "kept");

        QString folder;
        if (made == QLatin1String("this process") || made == QLatin1String("ended maker")
            || made == QLatin1String("reused pid")) {
            // The folder and its owner file come from the real maker, so the rows below change
            // nothing but the owner file's text.
            folder = make_private_dir(base.path());
            QVERIFY(!folder.isEmpty());
            // With a file inside, the two rows that expect removal also show that an owned folder
            // goes together with its content.
            write_file(folder + QStringLiteral("/clamd.sock"), "");
            const QString owner = folder + QLatin1Char('/') + QLatin1String(kOwnerFile);
            QVERIFY(QFileInfo(owner).isFile());
            if (made == QLatin1String("ended maker"))
                write_file(owner, QByteArray::number(ended_pid()) + " 12345\n");
            // This pid is alive, so the pid alone would keep the folder. The second number, 1
            // here, has to show that the maker was another process.
            if (made == QLatin1String("reused pid"))
                write_file(owner, QByteArray::number(::getpid()) + " 1\n");
        } else {
            // Both names share the prefix, but "bench" has five characters after it and "a1B2c3"
            // has six.
            folder = base.path()
                + (made == QLatin1String("other name") ? QStringLiteral("/tolvane-bench")
                                                       : QStringLiteral("/tolvane-a1B2c3"));
            if (made == QLatin1String("link")) {
                QVERIFY(QFile::link(QFileInfo(elsewhere).absolutePath(), folder));
            } else {
                QVERIFY(QDir().mkpath(folder));
                // Permissions are set outright because those mkpath gives depend on the umask.
                QVERIFY(QFile::setPermissions(folder,
                    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                        | (made == QLatin1String("open") ? QFile::ReadOther | QFile::ExeOther : QFile::Permissions())));
                if (made == QLatin1String("full old"))
                    write_file(folder + QStringLiteral("/scratch.tmp"), "in use");
                // Ageing comes last: creating scratch.tmp in the folder would make its
                // modification time new again.
                if (made != QLatin1String("empty new"))
                    set_old(folder);
            }
        }

        const QStringList swept = sweep_leftover_private_dirs({ base.path() });
        QCOMPARE(swept, removed ? QStringList { folder } : QStringList());
        // exists() follows a link and is false once its target is gone, so isSymLink() is asked as
        // well.
        QCOMPARE(QFileInfo::exists(folder) || QFileInfo(folder).isSymLink(), !removed);
        QCOMPARE(read_all(elsewhere), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(TestLeftoverFolders)
#include "test_leftover_folders.moc"
