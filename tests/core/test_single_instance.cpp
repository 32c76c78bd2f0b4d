#include "utils/single_instance.h"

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

        bool second_acquired = true;
        bool second_handed_over = false;
        std::thread second([&] {
            SingleInstance other(dir.path());
            second_acquired = other.acquire({ QStringLiteral("/home/u/Downloads"), QStringLiteral("/tmp/ä b") });
            second_handed_over = other.handed_over();
        });
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        second.join();
        QVERIFY(!second_acquired);
        QVERIFY(second_handed_over);
        QCOMPARE(spy.at(0).at(0).toStringList(),
            (QStringList { QStringLiteral("/home/u/Downloads"), QStringLiteral("/tmp/ä b") }));
    }

    void lock_of_an_ended_instance_is_taken_over()
    {
        QTemporaryDir dir;
        {
            SingleInstance first(dir.path());
            QVERIFY(first.acquire({}));
        }
        SingleInstance again(dir.path());
        QVERIFY(again.acquire({}));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
