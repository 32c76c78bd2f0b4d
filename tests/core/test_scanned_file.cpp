// Opening a file as a scan must: no link on the way, a regular file, its identity.
#include "scanner/scanned_file.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

// Registers the enum with QVariant, which carries each row's failure column from open_data() to
// QFETCH.
Q_DECLARE_METATYPE(tolvane::OpenFailure)

class TestScannedFile : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs open() once for each row here. The relative paths resolve against a fresh home
    // that open() fills itself, so a new row has to name something made there, or something left
    // out on purpose.
    void open_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<OpenFailure>("failure");
        QTest::newRow("plain file") << QStringLiteral("real/f.txt") << OpenFailure::None;
        QTest::newRow("link at the name") << QStringLiteral("real/link.txt") << OpenFailure::NotPlain;
        QTest::newRow("linked folder on the way") << QStringLiteral("linked/f.txt") << OpenFailure::NotPlain;
        // The link "up" leads back to the home, so the path ends at the same f.txt as the first
        // row. The link sits in the middle, after a plain folder, where a check of just the first
        // or last name would miss it.
        QTest::newRow("linked folder deeper") << QStringLiteral("real/up/real/f.txt") << OpenFailure::NotPlain;
        // O_NONBLOCK: a pipe put where a file was must not hold the scan.
        QTest::newRow("pipe") << QStringLiteral("real/pipe") << OpenFailure::NotPlain;
        QTest::newRow("folder") << QStringLiteral("real") << OpenFailure::NotPlain;
        QTest::newRow("missing") << QStringLiteral("real/none.txt") << OpenFailure::Missing;
        QTest::newRow("missing folder") << QStringLiteral("none/f.txt") << OpenFailure::Missing;
    }
    void open()
    {
        QFETCH(QString, relative);
        QFETCH(OpenFailure, failure);
        TestHome home;
        const QString real = home.make_dir(QStringLiteral("real"));
        write_file(real + QStringLiteral("/f.txt"), "content\n");
        QVERIFY(QFile::link(real + QStringLiteral("/f.txt"), real + QStringLiteral("/link.txt")));
        QVERIFY(QFile::link(real, home.path() + QStringLiteral("/linked")));
        QVERIFY(QFile::link(home.path(), real + QStringLiteral("/up")));
        // Nobody opens the writing end, so an ordinary blocking open for reading would wait here
        // without end.
        QCOMPARE(::mkfifo(QFile::encodeName(real + QStringLiteral("/pipe")).constData(), 0600), 0);

        const QByteArray path = QFile::encodeName(home.path() + QLatin1Char('/') + relative);
        const ScannedFile file = ScannedFile::open(path);
        QCOMPARE(file.failure(), failure);
        QCOMPARE(file.is_open(), failure == OpenFailure::None);
        // Rows that expect a failure end here, since the checks below need a descriptor.
        if (!file.is_open())
            return;
        struct stat st { };
        QCOMPARE(::stat(path.constData(), &st), 0);
        // Device and inode together name one file, so this ties the descriptor to the file stat()
        // finds at the path.
        QCOMPARE(file.identity(), (FileIdentity { quint64(st.st_dev), quint64(st.st_ino), true }));
        char byte = 0;
        QCOMPARE(::read(file.fd(), &byte, 1), ssize_t(1));
        QCOMPARE(byte, 'c');
    }

    // A link the system made is no one's to swap but root's: followed, except by root.
    void system_links_are_followed_unless_root()
    {
        struct stat st { };
        // lstat() looks at the link itself. Where /lib is a real folder, there is nothing to test.
        if (::lstat("/lib", &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != 0)
            QSKIP("no system link /lib here");
        const UniqueFd folder = open_folder_no_links("/lib");
        QCOMPARE(folder.is_open(), ::geteuid() != 0);
        // A link of the user's own is never followed.
        TestHome home;
        QVERIFY(QFile::link(home.make_dir(QStringLiteral("real")), home.path() + QStringLiteral("/linked")));
        QVERIFY(!open_folder_no_links(QFile::encodeName(home.path() + QStringLiteral("/linked"))).is_open());
        // The counterpart under the same home: the refusal above comes from the link, not from
        // where the home lies.
        QVERIFY(open_folder_no_links(QFile::encodeName(home.path() + QStringLiteral("/real"))).is_open());
    }
};

QTEST_GUILESS_MAIN(TestScannedFile)
#include "test_scanned_file.moc"
