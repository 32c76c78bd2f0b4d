/*
 * Checks that one instance runs for each data directory and that a later start hands its paths to
 * the running one. acquire() either takes the lock, or reads the running instance's socket address
 * from a file, sends the paths there and reports through handed_over() whether that worked. The
 * running side announces them with activation_requested, which needs its event loop, so the tests
 * run the second start in another thread while this one waits and handles events. The remaining
 * tests cover the socket's place and privacy, the life of the lock, and the replacement of a file
 * as a whole.
 */
#include "utils/atomic_file.h"
#include "utils/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

using namespace tolvane;

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void second_start_hands_over_its_paths()
    {
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QVERIFY(first.acquire({}));
        QSignalSpy spy(&first, &SingleInstance::activation_requested);

        // Both start out as the opposite of what is expected, so a thread that never set them
        // would fail the checks.
        bool second_acquired = true;
        bool second_handed_over = false;
        // acquire() waits for the running instance, which answers from the main thread, so calling
        // it there would leave nobody to reply.
        std::thread second([&] {
            SingleInstance other(dir.path());
            second_acquired = other.acquire({ QStringLiteral("/home/u/Downloads"), QStringLiteral("/tmp/ä b") });
            second_handed_over = other.handed_over();
        });
        // This wait runs the event loop that serves the first instance. Joining before it would
        // block that loop while the second start still needs it.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        second.join();
        QVERIFY(!second_acquired);
        QVERIFY(second_handed_over);
        // A space and a letter outside ASCII show that paths arrive unsplit and in the right
        // encoding.
        QCOMPARE(spy.at(0).at(0).toStringList(),
            (QStringList { QStringLiteral("/home/u/Downloads"), QStringLiteral("/tmp/ä b") }));
    }

    void socket_is_short_and_private_data()
    {
        QTest::addColumn<QString>("runtime");  // "private", "open" (mode 755) or "" (unset)
        // A minimum, not an exact length: the test adds folder names until the path is at least
        // this long.
        QTest::addColumn<int>("data_dir_length");
        QTest::newRow("runtime dir") << "private" << 20;
        QTest::newRow("runtime dir, long data dir") << "private" << 200;
        QTest::newRow("no runtime dir, long data dir") << "" << 200;
        QTest::newRow("runtime dir open to others") << "open" << 200;
    }

    void socket_is_short_and_private()
    {
        QFETCH(QString, runtime);
        QFETCH(int, data_dir_length);
        QTemporaryDir root;
        const QString runtime_dir = root.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkdir(runtime_dir));
        QVERIFY(QFile::setPermissions(runtime_dir,
            runtime == QLatin1String("open") ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther
                                             : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The variable belongs to the whole process, so the value found here is kept to be put
        // back at the end. It is changed before the first instance is made, and both starts see
        // the same value.
        const QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_dir));
        // A data directory whose own path would not fit a socket address.
        QString data_dir = root.filePath(QStringLiteral("home/"));
        // Each round adds 19 characters, so a row asking for 200 ends between 200 and 218.
        while (data_dir.size() < data_dir_length)
            data_dir += QStringLiteral("a-long-folder-name/");
        QVERIFY(QDir().mkpath(data_dir));

        QString made_dir;
        {
            SingleInstance first(data_dir);
            QString error;
            QVERIFY(first.acquire({}, &error));
            QVERIFY2(error.isEmpty(), qPrintable(error));
            const QString socket = first.socket_path();
            // A Unix socket address has room for 108 bytes on Linux, the closing zero included.
            // The limit counts encoded bytes, so the path is measured after encodeName().
            QVERIFY2(QFile::encodeName(socket).size() < 108, qPrintable(socket));
            QVERIFY(SingleInstance::is_private_socket_path(socket));
            // The runtime folder is used just when it is set and closed to others. Without one, or
            // with mode 755, the socket must lie elsewhere.
            QCOMPARE(QFileInfo(socket).path() == runtime_dir, runtime == QLatin1String("private"));
            if (runtime != QLatin1String("private"))
                made_dir = QFileInfo(socket).path();
            QSignalSpy spy(&first, &SingleInstance::activation_requested);
            bool handed_over = false;
            std::thread second([&] {
                SingleInstance other(data_dir);
                // Both halves count: a start that merely fails to get the lock has not handed
                // anything over.
                handed_over = !other.acquire({ QStringLiteral("/x") }) && other.handed_over();
            });
            QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
            second.join();
            QVERIFY(handed_over);
        }
        // A directory made for the socket goes away with the instance.
        if (!made_dir.isEmpty())
            QVERIFY(!QFileInfo::exists(made_dir));
        qputenv("XDG_RUNTIME_DIR", old_runtime);
    }

    void one_instance_per_data_directory()
    {
        QTemporaryDir a, b;
        SingleInstance first(a.path());
        SingleInstance second(b.path());
        QVERIFY(first.acquire({}));
        QVERIFY(second.acquire({}));
        QVERIFY(first.socket_path() != second.socket_path());
        // The added "/." names the same folder, so the key must not depend on the spelling.
        // Otherwise two starts could each believe they were the first.
        QCOMPARE(SingleInstance::instance_key(a.path()), SingleInstance::instance_key(a.path() + QStringLiteral("/.")));
    }

    void a_socket_in_a_shared_folder_is_not_trusted()
    {
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QVERIFY(first.acquire({}));
        QSignalSpy real(&first, &SingleInstance::activation_requested);
        // Someone points the address at a socket in a folder every user may write to.
        QTemporaryDir shared;
        // Qt's permission flags are hexadecimal digits for owner, user, group and other, so 0x7777
        // grants all of them reading, writing and entering.
        QVERIFY(QFile::setPermissions(shared.path(), QFile::Permissions(0x7777)));
        QLocalServer impostor;
        const QString impostor_path = shared.filePath(QStringLiteral("s"));
        QVERIFY(impostor.listen(impostor_path));
        // Done after acquire(), which has the first instance's own address in place by then, so
        // the next start reads the changed one.
        QFile address(first.address_file());
        QVERIFY(address.open(QIODevice::WriteOnly | QIODevice::Truncate));
        address.write(QFile::encodeName(impostor_path));
        address.close();
        QVERIFY(!SingleInstance::is_private_socket_path(impostor_path));

        SingleInstance other(dir.path());
        // The first instance still holds the lock, so this start may not run, and the address it
        // finds is refused, so it may not send either. The path must reach neither socket.
        QVERIFY(!other.acquire({ QStringLiteral("/secret") }));
        QVERIFY(!other.handed_over());
        QVERIFY(!impostor.hasPendingConnections());
        QCOMPARE(real.count(), 0);
    }

    void lock_of_an_ended_instance_is_taken_over()
    {
        QTemporaryDir dir;
        {
            // The inner scope destroys the first instance, and its lock must be free again without
            // any further call.
            SingleInstance first(dir.path());
            QVERIFY(first.acquire({}));
        }
        SingleInstance again(dir.path());
        QVERIFY(again.acquire({}));
    }

#ifndef Q_OS_WIN
    // The lock belongs to a process, not to a file's content: another process holding
    // it keeps us out, and its death (no clean-up) lets us in.
    void lock_is_let_go_when_its_process_dies()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("instance.lock"));
        QProcess holder;
        // With --no-fork the flock process itself becomes the sleep, so the kill below hits the
        // process that holds the lock. Otherwise a child would live on with the inherited
        // descriptor and keep it.
        holder.start(QStringLiteral("flock"),
            { QStringLiteral("--exclusive"), QStringLiteral("--no-fork"), path, QStringLiteral("sleep"),
                QStringLiteral("30") });
        QVERIFY(holder.waitForStarted());
        InstanceLock lock(path);
        QTRY_VERIFY(QFileInfo::exists(path));
        // flock(1) may still be before its flock(2): wait until a probe of our own fails.
        QTRY_VERIFY_WITH_TIMEOUT(
            QProcess::execute(QStringLiteral("flock"), { QStringLiteral("--nonblock"), path, QStringLiteral("true") })
                != 0,
            5000);
        QVERIFY(!lock.try_lock());
        InstanceLock same_process(path);
        holder.kill();
        // The system drops the lock when the process has really ended, so the test waits for that
        // before trying again.
        QVERIFY(holder.waitForFinished());
        QVERIFY(lock.try_lock());
        QVERIFY(!same_process.try_lock());  // one holder, also within a process
    }
#endif

    void address_file_is_replaced_whole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("instance.address"));
        QVERIFY(replace_file_contents(path, "first"));
        QVERIFY(replace_file_contents(path, "second"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("second"));
        // Just the target may be listed: a working file left beside it would appear here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("instance.address") });

        // The folder does not exist, so the write cannot succeed. The status must turn false and
        // its error must name the path.
        const WriteStatus failed = replace_file_contents(dir.filePath(QStringLiteral("missing/instance.address")), "x");
        QVERIFY(!failed);
        QVERIFY(failed.error.contains(QStringLiteral("missing/instance.address")));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
