// Files handed to the resident engine by descriptor: what it answers about them.
#include "realtime/fildes_session.h"
#include "support/realtime_fixture.h"

#include <fcntl.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

// The first test feeds text to the reply parser and needs no engine; the second needs clamd and
// asks a running one.
class TestFildesSession : public QObject {
    Q_OBJECT

private slots:
    void verdict_of_a_reply_line_data()
    {
        // The expected verdict is what follows the first ": ", for a reply that starts with a
        // descriptor tag as for one that starts with FILDES.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("verdict");
        QTest::newRow("clean") << QByteArray("fd[11]: OK") << QByteArray("OK");
        QTest::newRow("threat") << QByteArray("fd[12]: Win.Test.EICAR_HDB-1 FOUND")
                                << QByteArray("Win.Test.EICAR_HDB-1 FOUND");
        QTest::newRow("file error") << QByteArray("fd[9]: Can't read file ERROR")
                                    << QByteArray("Can't read file ERROR");
        // A signature name is the engine's text, not a path: ": " inside it stays.
        QTest::newRow("odd signature") << QByteArray("fd[3]: A: B FOUND") << QByteArray("A: B FOUND");
        QTest::newRow("request refused") << QByteArray("FILDES: didn't receive file descriptor. ERROR")
                                         << QByteArray("didn't receive file descriptor. ERROR");
    }
    void verdict_of_a_reply_line()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, verdict);
        QCOMPARE(fildes_verdict(line), verdict);
    }

    // Nothing but the descriptor reaches the engine: a file without any name left, in a
    // session with a clean one, gets its own answer.
    void the_engine_reads_the_descriptor_not_a_name()
    {
        if (Fixture::clamd().isEmpty())
            QSKIP("clamd is not installed");
        Fixture f(Fixture::with_resident());
        QVERIFY(f.realtime->start().ok);
        // The engine comes up after start() has returned, so the test waits up to 60 seconds
        // before it takes the engine pointer.
        QTRY_VERIFY_WITH_TIMEOUT(f.engine_up(), 60000);
        const auto engine = f.realtime->resident_engine();

        const QByteArray threat = QFile::encodeName(write_eicar(f.home.path() + QStringLiteral("/gone.com")));
        const QByteArray clean = QFile::encodeName(write_file(f.home.path() + QStringLiteral("/c.txt"), "clean\n"));
        // Both descriptors are opened before the unlink below: an open descriptor keeps the bytes
        // readable once the last name is gone.
        const int threat_fd = ::open(threat.constData(), O_RDONLY | O_CLOEXEC);
        const int clean_fd = ::open(clean.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(threat_fd >= 0 && clean_fd >= 0);
        QCOMPARE(::unlink(threat.constData()), 0);

        // An empty optional would mean there was no answer at all, so it is ruled out before the
        // text is read.
        const std::optional<QByteArray> verdict = engine->scan_descriptor(threat_fd);
        QVERIFY(verdict);
        QVERIFY2(verdict->endsWith(" FOUND"), verdict->constData());
        QCOMPARE(engine->descriptor_holds_threat(threat_fd), std::optional<bool>(true));
        // A clean file must give a present false; an empty optional would fail here, as no answer
        // is not the same as clean.
        QCOMPARE(engine->descriptor_holds_threat(clean_fd), std::optional<bool>(false));
        ::close(threat_fd);
        ::close(clean_fd);
    }
};

QTEST_GUILESS_MAIN(TestFildesSession)
#include "test_fildes_session.moc"
