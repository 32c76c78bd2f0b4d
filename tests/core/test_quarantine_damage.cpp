// A quarantine folder as bad luck or an attacker leaves it: pipes, links and huge files
// where entries and records belong. Start-up must never wait on them, nothing damaged
// is restored as if whole, and what is not a record is never rewritten.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_entry.h"
#include "scanner/quarantine_store.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

QByteArray bytes(const QString &path)
{
    return QFile::encodeName(path);
}

// What stands at a name, without following a link or opening it.
struct Kind {
    mode_t type = 0;
    off_t size = -1;
    bool operator==(const Kind &) const = default;
};
Kind kind_of(const QString &path)
{
    struct stat st { };
    if (::lstat(bytes(path).constData(), &st) != 0)
        return {};
    return { mode_t(st.st_mode & S_IFMT), st.st_size };
}

// Whatever waits in open() on one of the pipes is let go after a while, so a reader
// that hangs fails the row instead of the whole run.
class PipeRelease {
public:
    explicit PipeRelease(const QStringList &pipes)
    {
        QList<QByteArray> names;
        for (const QString &pipe : pipes)
            names << bytes(pipe);
        _pid = ::fork();
        if (_pid == 0) {
            ::sleep(10);
            for (const QByteArray &name : names) {
                const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
            ::_exit(0);
        }
    }
    ~PipeRelease()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

private:
    pid_t _pid = -1;
};

}  // namespace

class TestQuarantineDamage : public QObject {
    Q_OBJECT

private slots:
    void damaged_folders_data();
    void damaged_folders();
    void unknown_members_survive_a_rewrite();
    void unfinished_copies_are_removed_at_start();
    void killed_cross_device_move_data();
    void killed_cross_device_move();
};

void TestQuarantineDamage::damaged_folders_data()
{
    QTest::addColumn<QString>("entry");  // what stands at x.com.quarantine
    QTest::addColumn<QString>("record");  // what stands at x.com.meta
    QTest::addColumn<int>("damage");

    auto row = [](const char *name, const char *entry, const char *record, EntryDamage damage) {
        QTest::newRow(name) << QString::fromLatin1(entry) << QString::fromLatin1(record) << int(damage);
    };
    row("record is a pipe", "file", "pipe", EntryDamage::RecordNotAFile);
    row("record is a link", "file", "link", EntryDamage::RecordNotAFile);
    row("record of 400 MiB", "file", "huge", EntryDamage::RecordTooLarge);
    row("record is a folder", "file", "folder", EntryDamage::RecordNotAFile);
    row("entry is a pipe", "pipe", "record", EntryDamage::EntryNotAFile);
    row("entry is a link", "link", "record", EntryDamage::EntryNotAFile);
    row("entry is a folder", "folder", "record", EntryDamage::EntryNotAFile);
    row("both are pipes", "pipe", "pipe", EntryDamage::EntryNotAFile);
    row("copy shorter than its record", "file", "longer", EntryDamage::ShortCopy);
}

void TestQuarantineDamage::damaged_folders()
{
    QFETCH(QString, entry);
    QFETCH(QString, record);
    QFETCH(int, damage);

    TestHome home;
    const QString quarantine = home.data_dir() + QStringLiteral("/quarantine");
    QVERIFY(QDir().mkpath(quarantine));
    const QString entry_path = quarantine + QStringLiteral("/x.com.quarantine");
    const QString record_path = quarantine + QStringLiteral("/x.com.meta");
    const QString original = home.path() + QStringLiteral("/Documents/x.com");
    const QString outside = write_file(home.path() + QStringLiteral("/outside.bin"), "not the threat");
    QStringList pipes;

    auto make = [&](const QString &what, const QString &path, const QByteArray &content) {
        if (what == QLatin1String("file") || what == QLatin1String("record") || what == QLatin1String("longer")) {
            write_file(
                path, what == QLatin1String("longer") ? content + QByteArray("\0mode=0644\0size=4096", 20) : content);
            // Readable to others, as an earlier version left entries: start-up seals it.
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        } else if (what == QLatin1String("pipe")) {
            QCOMPARE(::mkfifo(bytes(path).constData(), 0644), 0);
            pipes << path;
        } else if (what == QLatin1String("link")) {
            QCOMPARE(::symlink(bytes(outside).constData(), bytes(path).constData()), 0);
        } else if (what == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (what == QLatin1String("huge")) {
            write_file(path, original.toUtf8());
            QVERIFY(QFile::resize(path, qint64(400) << 20));
        }
    };
    make(entry, entry_path, "threat");
    make(record, record_path, original.toUtf8());
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/Documents")));
    const Kind entry_before = kind_of(entry_path);
    const Kind record_before = kind_of(record_path);
    const QByteArray record_bytes = kind_of(record_path).type == S_IFREG && kind_of(record_path).size < 4096
        ? read_all(record_path)
        : QByteArray();
    const QByteArray outside_bytes = read_all(outside);

    // Start-up and the listing the quarantine page shows: never held by what is there.
    const PipeRelease release(pipes);
    QElapsedTimer timer;
    timer.start();
    Config config;
    ClamAVScanner scanner(config);
    QList<QuarantineEntry> listed;
    for (const QString &name : config.get_quarantine_info().files) {
        if (QuarantineStore::is_entry_name(name))
            listed << inspect_quarantine_entry(config.quarantine_dir, name);
    }
    scanner.restore_destination(QStringLiteral("x.com.quarantine"));
    scanner.wait_for_quarantine_start_up();
    QVERIFY2(timer.elapsed() < 5000, "start-up waited on what stands in the quarantine");

    QCOMPARE(listed.size(), 1);
    QCOMPARE(int(listed[0].damage), damage);
    QVERIFY(!listed[0].damage_text().isEmpty());

    // Nothing damaged goes back as if it were the file.
    const RestoreOutcome restored = scanner.restore_quarantined(QStringLiteral("x.com.quarantine"));
    QVERIFY(!restored.ok);
    QVERIFY(restored.damaged);
    QVERIFY2(timer.elapsed() < 5000, "a restore waited on what stands in the quarantine");
    QVERIFY(!QFileInfo::exists(original) && !QFileInfo(original).isSymLink());
    QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/Downloads/x.com")));

    // Kept as it was: not rewritten, not sealed, not replaced.
    QCOMPARE(kind_of(entry_path), entry_before);
    QCOMPARE(kind_of(record_path), record_before);
    if (!record_bytes.isEmpty())
        QCOMPARE(read_all(record_path), record_bytes);
    QCOMPARE(read_all(outside), outside_bytes);
}

void TestQuarantineDamage::unknown_members_survive_a_rewrite()
{
    // An entry an earlier version left readable gets its mode recorded at start-up; what
    // a later version wrote into the record stays in it.
    TestHome home;
    const QString quarantine = home.data_dir() + QStringLiteral("/quarantine");
    const QString entry = write_file(quarantine + QStringLiteral("/y.bin.quarantine"), "threat");
    QVERIFY(QFile::setPermissions(entry, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QByteArray record("/home/someone/y.bin");
    record += '\0';
    record += "origin=realtime";
    const QString meta = write_file(quarantine + QStringLiteral("/y.bin.meta"), record);

    Config config;
    ClamAVScanner scanner(config);
    scanner.wait_for_quarantine_start_up();
    const QuarantineRecord rewritten = QuarantineRecord::from_bytes(read_all(meta));
    QCOMPARE(rewritten.path.bytes(), QByteArray("/home/someone/y.bin"));
    QCOMPARE(rewritten.mode, std::optional<uint>(0640));
    QCOMPARE(rewritten.other_members, QList<QByteArray> { "origin=realtime" });
    QCOMPARE(kind_of(entry).type, mode_t(S_IFREG));
    QCOMPARE(QFileInfo(entry).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
}

void TestQuarantineDamage::unfinished_copies_are_removed_at_start()
{
    TestHome home;
    const QString quarantine = home.data_dir() + QStringLiteral("/quarantine");
    const QString unfinished
        = write_file(quarantine + QLatin1Char('/') + QString::fromLatin1(kCopyingPrefix) + QStringLiteral("5f3a"),
            "the first megabyte of a threat");
    // Only what the program names so and only files: a folder of that name is not ours.
    const QString folder = quarantine + QLatin1Char('/') + QString::fromLatin1(kCopyingPrefix) + QStringLiteral("d");
    QVERIFY(QDir().mkpath(folder));
    const QString other = write_file(quarantine + QStringLiteral("/.tolvane-notes"), "kept");

    Config config;
    ClamAVScanner scanner(config);
    scanner.wait_for_quarantine_start_up();
    QVERIFY(!QFileInfo::exists(unfinished));
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(read_all(other), QByteArray("kept"));
}

void TestQuarantineDamage::killed_cross_device_move_data()
{
    QTest::addColumn<qint64>("kill_at");  // bytes of the copy written when the kill is sent
    QTest::newRow("first megabyte") << (qint64(1) << 20);
    QTest::newRow("half way") << (qint64(32) << 20);
    QTest::newRow("nearly done") << (qint64(63) << 20);
}

void TestQuarantineDamage::killed_cross_device_move()
{
    QFETCH(qint64, kill_at);
    QTemporaryDir shm(QStringLiteral("/dev/shm/tolvane-test-XXXXXX"));
    TestHome home;
    struct stat a {
    }, b {};
    if (!shm.isValid() || ::stat(bytes(shm.path()).constData(), &a) != 0
        || ::stat(bytes(home.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        QSKIP("needs /dev/shm on another file system than the temporary directory");
    const qint64 size = qint64(64) << 20;
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 7919) >> 9);
    const QString source = write_file(shm.path() + QStringLiteral("/big5.bin"), content);
    const QString quarantine = home.data_dir() + QStringLiteral("/quarantine");
    QVERIFY(QDir().mkpath(quarantine));

    // A child of its own does the move, and is killed while the copy is at `kill_at`.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--quarantine"), source });
    QVERIFY(child.waitForStarted());
    bool caught = false;
    QElapsedTimer timer;
    timer.start();
    while (!caught && child.state() == QProcess::Running && timer.elapsed() < 30000) {
        const QStringList names = QDir(quarantine).entryList(QDir::Files | QDir::Hidden);
        // The copy, under whatever name it is written.
        for (const QString &name : names) {
            const qint64 written = QFileInfo(quarantine + QLatin1Char('/') + name).size();
            if (!name.endsWith(QStringLiteral(".meta")) && written >= kill_at && written < size) {
                ::kill(pid_t(child.processId()), SIGKILL);
                caught = true;
            }
        }
    }
    child.waitForFinished(10000);
    if (!caught)
        QSKIP("the copy ended before the kill could land");

    // The next start: no part of a copy is left, and the file is whole somewhere.
    Config config;
    ClamAVScanner scanner(config);
    scanner.wait_for_quarantine_start_up();
    const QStringList names = QDir(quarantine).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names)
        QVERIFY2(!name.startsWith(QString::fromLatin1(kCopyingPrefix)), qPrintable(name));
    const QString entry = quarantine + QStringLiteral("/big5.bin.quarantine");
    const bool original_whole = QFileInfo::exists(source) && read_all(source) == content;
    if (QFileInfo::exists(entry)) {
        // Under its name a copy is whole, and it restores as the file it was.
        QVERIFY(!inspect_quarantine_entry(quarantine, QStringLiteral("big5.bin.quarantine")).damaged());
        QCOMPARE(read_all(entry), content);
    } else {
        QVERIFY(original_whole);
        QVERIFY(!scanner.restore_from_quarantine(QStringLiteral("big5.bin.quarantine")));
        QCOMPARE(read_all(source), content);
    }
}

int main(int argc, char **argv)
{
    // The child of killed_cross_device_move: one move into the quarantine of its HOME.
    if (argc == 3 && qstrcmp(argv[1], "--quarantine") == 0) {
        QCoreApplication app(argc, argv);
        Config config;
        ClamAVScanner scanner(config);
        return scanner.quarantine_file(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestQuarantineDamage test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_quarantine_damage.moc"
