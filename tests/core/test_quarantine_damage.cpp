// A quarantine folder as bad luck or an attacker leaves it: pipes, links and huge files
// where entries and records belong. Start-up must never wait on them, nothing damaged
// is restored as if whole, and what is not a record is never rewritten.
#include "scanner/clamav_scanner.h"
#include "scanner/quarantine_entry.h"
#include "scanner/quarantine_store.h"
#include "support/test_env.h"
#include "utils/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::test;

namespace {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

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
        if (what == QLatin1String("file") || what == QLatin1String("record")) {
            write_file(path, content);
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
    const QuarantineRecord rewritten = QuarantineRecord::from_bytes(read_all(meta));
    QCOMPARE(rewritten.path.bytes(), QByteArray("/home/someone/y.bin"));
    QCOMPARE(rewritten.mode, std::optional<uint>(0640));
    QCOMPARE(rewritten.other_members, QList<QByteArray> { "origin=realtime" });
    QCOMPARE(kind_of(entry).type, mode_t(S_IFREG));
    QCOMPARE(QFileInfo(entry).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
}

QTEST_GUILESS_MAIN(TestQuarantineDamage)
#include "test_quarantine_damage.moc"
