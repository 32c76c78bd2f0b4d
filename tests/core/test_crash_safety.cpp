// A writer process saves the settings, history and schedule files in a loop and is
// killed with SIGKILL at random moments. After every kill each file must parse and
// hold exactly the content of the last write that finished or of the one under way.
//
// The test binary is its own writer: "--writer" runs the loop instead of the tests.
// Every write is deterministic (the clock is fixed per step and the schedules have
// fixed ids), so the test replays the same steps in-process beforehand and knows the
// bytes each file holds after every step.

#include "scheduler/scan_scheduler.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace tolvane;

namespace {

constexpr int kFiles = 3;
const char *const kFileNames[kFiles] = { "config.json", "scan_history.json", "schedules.json" };
const QStringList kScheduleIds = { QStringLiteral("0c0ffee0"), QStringLiteral("0c0ffee1"), QStringLiteral("0c0ffee2") };
// Steps the writer makes at most; a kill always lands well before the end.
constexpr int kMaxSteps = 600;

std::atomic<int> g_generation { 0 };

LocalDateTime clock_for(int generation)
{
    const QDateTime base(QDate(2026, 1, 10), QTime(12, 0, 0));
    return LocalDateTime::from_qdatetime(base.addSecs(qint64(generation) * 61), (generation * 7919) % 1000000);
}

// Sizes vary from step to step, so a torn or stale file could not pass for another.
QString payload(int generation)
{
    return QStringLiteral("/home/usuario/Descargas/ü-%1-").arg(generation)
        + QString((generation * 131) % 2500, QChar(u'a' + generation % 26)) + QStringLiteral("-日本");
}

QString data_dir_of(const QString &home)
{
    return home + QStringLiteral("/.config/Tolvane_Antivirus");
}

Platform platform_for(const QString &home)
{
    Platform p = Platform::current();
    p.home_dir = home;
    return p;
}

// The file the writer starts from: three records with fixed ids.
void seed_schedules(const QString &home)
{
    QDir().mkpath(data_dir_of(home));
    json list = json::array();
    for (int i = 0; i < kScheduleIds.size(); ++i) {
        ScheduledScan record;
        record.id = kScheduleIds[i];
        record.name = QStringLiteral("seed %1").arg(i);
        record.scan_type = QStringLiteral("custom");
        record.frequency = QStringLiteral("daily");
        record.time = QStringLiteral("0%1:30").arg(i);
        list.push_back(record.to_dict());
    }
    if (!write_file_atomically(data_dir_of(home) + QStringLiteral("/schedules.json"), dump_json(list, true)))
        qFatal("cannot seed the schedule file");
}

// The writer's steps. Step n belongs to generation n / 3 + 1 and saves:
// 0 the settings, 1 the history (then the settings), 2 the schedule file.
class Workload {
public:
    explicit Workload(const QString &home)
        : config(platform_for(home))
        , scheduler(config.config_dir)
    {
    }

    WriteStatus step(int n)
    {
        const int generation = n / 3 + 1;
        g_generation = generation;
        switch (n % 3) {
        case 0:
            return config.set("crash_marker",
                json { { "generation", generation }, { "payload", payload(generation).toStdString() } });
        case 1:
            return config.add_scan_history(
                QStringLiteral("custom"), generation, generation % 5, generation % 60, { payload(generation) });
        default: {
            json paths = json::array();
            for (int i = 0; i <= generation % 4; ++i)
                paths.push_back(payload(generation + i).toStdString());
            WriteStatus status;
            const auto changed = scheduler.update_schedule(kScheduleIds[generation % 3],
                json {
                    { "name", QStringLiteral("gen %1 ✓").arg(generation).toStdString() }, { "custom_paths", paths } },
                &status);
            return changed ? status : WriteStatus::failure(QStringLiteral("schedule record missing"));
        }
        }
    }

    Config config;
    ScanScheduler scheduler;
};

void install_clock()
{
    Clock::set_override([] { return clock_for(g_generation.load()); });
}

// The child: one '.' on standard output after each finished step.
int run_writer()
{
    install_clock();
    g_generation = 0;
    Workload work(QDir::homePath());
    for (int n = 0; n < kMaxSteps; ++n) {
        const WriteStatus status = work.step(n);
        if (!status) {
            fprintf(stderr, "write failed: %s\n", qPrintable(status.error));
            return 3;
        }
        if (write(STDOUT_FILENO, ".", 1) != 1)
            return 4;
    }
    return 0;
}

using Digest = QByteArray;  // empty: the file is absent

Digest digest_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

std::array<Digest, kFiles> digests_in(const QString &dir)
{
    std::array<Digest, kFiles> out;
    for (int f = 0; f < kFiles; ++f)
        out[f] = digest_of(dir + QLatin1Char('/') + QLatin1String(kFileNames[f]));
    return out;
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

Child spawn_writer(const QString &home)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        qFatal("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    QList<QByteArray> env_storage;
    for (char **e = environ; *e; ++e) {
        if (strncmp(*e, "HOME=", 5) != 0)
            env_storage << QByteArray(*e);
    }
    env_storage << "HOME=" + QFile::encodeName(home);
    std::vector<char *> envp;
    for (QByteArray &e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    QByteArray mode("--writer");
    char *argv[] = { program.data(), mode.data(), nullptr };
    Child child;
    if (posix_spawn(&child.pid, program.constData(), &actions, nullptr, argv, envp.data()) != 0)
        qFatal("posix_spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.out = fds[0];
    return child;
}

// Reads the child's '.' marks until `wanted` have arrived or the pipe ends.
int read_marks(int fd, int already, int wanted, int timeout_ms)
{
    int count = already;
    QElapsedTimer timer;
    timer.start();
    char buf[4096];
    while (count < wanted) {
        const int left = timeout_ms - int(timer.elapsed());
        if (left <= 0)
            break;
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, left) <= 0)
            break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        count += int(n);
    }
    return count;
}

}  // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT

    int _torn = 0, _old_content = 0, _new_content = 0, _finished = 0, _early_kills = 0, _stray_files = 0;
    qint64 _max_steps_seen = 0, _steps_total = 0;

    // marks: steps the writer reported finished before it died.
    void check_trial(
        int trial, const QString &home, int marks, int wstatus, const std::vector<std::array<Digest, kFiles>> &expected)
    {
        if (WIFEXITED(wstatus)) {
            QCOMPARE(WEXITSTATUS(wstatus), 0);  // a write failure in the writer
            ++_finished;
        }
        QVERIFY2(marks <= kMaxSteps, "more steps reported than made");
        _steps_total += marks;
        _max_steps_seen = std::max<qint64>(_max_steps_seen, marks);

        const QString dir = data_dir_of(home);
        const auto found = digests_in(dir);
        for (int f = 0; f < kFiles; ++f) {
            const QString path = dir + QLatin1Char('/') + QLatin1String(kFileNames[f]);
            if (!found[f].isEmpty()) {
                QString error;
                const json parsed = read_json_file(path, &error);
                if (parsed.is_discarded())
                    ++_torn;
                QVERIFY2(!parsed.is_discarded(),
                    qPrintable(QStringLiteral("trial %1: %2 does not parse: %3").arg(trial).arg(path, error)));
            }
            const Digest &before = expected[size_t(marks)][size_t(f)];
            const Digest &after = expected[size_t(std::min(marks + 1, kMaxSteps))][size_t(f)];
            const bool is_old = found[f] == before;
            const bool is_new = found[f] == after;
            QVERIFY2(is_old || is_new,
                qPrintable(QStringLiteral("trial %1 after %2 steps: %3 holds neither the old nor the new content")
                               .arg(trial)
                               .arg(marks)
                               .arg(path)));
            if (before != after)
                (is_new ? _new_content : _old_content) += 1;
        }
        // What an interrupted write leaves beside the files: its temporary file.
        for (const QString &e : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (!QStringList { "config.json", "scan_history.json", "schedules.json" }.contains(e))
                ++_stray_files;
        }
    }

private slots:
    void cleanup() { Clock::reset(); }

    void files_survive_sigkill_at_random_moments()
    {
        const int trials = qEnvironmentVariableIsSet("TOLVANE_CRASH_TRIALS")
            ? qEnvironmentVariableIntValue("TOLVANE_CRASH_TRIALS")
            : 1000;
        const quint32 seed = qEnvironmentVariableIsSet("TOLVANE_CRASH_SEED")
            ? quint32(qEnvironmentVariableIntValue("TOLVANE_CRASH_SEED"))
            : QRandomGenerator::system()->generate();
        qInfo("trials: %d, seed: %u (TOLVANE_CRASH_SEED repeats a run)", trials, seed);
        QRandomGenerator random(seed);

        // Replay the writer's steps: expected[n] is what the files hold after n steps.
        // In memory when possible: the replay only has to produce the bytes.
        QTemporaryDir reference_home(QDir("/dev/shm").exists()
                ? QStringLiteral("/dev/shm/tolvane-crash-XXXXXX")
                : QDir::tempPath() + QStringLiteral("/tolvane-crash-XXXXXX"));
        QVERIFY(reference_home.isValid());
        seed_schedules(reference_home.path());
        std::vector<std::array<Digest, kFiles>> expected;
        {
            install_clock();
            g_generation = 0;
            Workload work(reference_home.path());
            const QString dir = work.config.config_dir;
            expected.push_back(digests_in(dir));
            for (int n = 0; n < kMaxSteps; ++n) {
                QVERIFY2(work.step(n), "the reference run could not write");
                expected.push_back(digests_in(dir));
            }
            Clock::reset();
        }

        QTemporaryDir root;
        QVERIFY(root.isValid());
        QElapsedTimer timer;
        timer.start();
        auto now_us = [&] { return timer.nsecsElapsed() / 1000; };

        struct Slot {
            Child child;
            QString home;
            int trial = -1;
            int marks = 0;
            qint64 kill_at_us = -1;  // unset until the writer has made its first steps
        };
        // A few writers at once keep the run short; each has its own data directory.
        std::vector<Slot> writers(size_t(std::clamp(QThread::idealThreadCount() / 2, 1, 4)));
        int started = 0, done = 0;
        auto start_slot = [&](Slot &s) {
            s.trial = started++;
            s.home = root.path() + QStringLiteral("/t%1").arg(s.trial);
            seed_schedules(s.home);
            s.marks = 0;
            s.child = spawn_writer(s.home);
            s.kill_at_us = -1;
            // One kill in ten lands while the writer starts up; the others once every file exists.
            if (random.bounded(10) == 0) {
                ++_early_kills;
                s.kill_at_us = now_us() + random.bounded(8000);
            }
        };
        auto kill_all = qScopeGuard([&] {
            for (Slot &s : writers) {
                if (s.trial >= 0) {
                    kill(s.child.pid, SIGKILL);
                    waitpid(s.child.pid, nullptr, 0);
                    close(s.child.out);
                }
            }
        });
        for (Slot &s : writers) {
            if (started < trials)
                start_slot(s);
        }
        while (done < trials) {
            std::vector<pollfd> fds;
            qint64 wait_us = 1000000;
            for (const Slot &s : writers) {
                fds.push_back({ s.trial >= 0 ? s.child.out : -1, POLLIN, 0 });
                if (s.trial >= 0 && s.kill_at_us >= 0)
                    wait_us = std::min(wait_us, std::max<qint64>(0, s.kill_at_us - now_us()));
            }
            const timespec timeout { time_t(wait_us / 1000000), long(wait_us % 1000000) * 1000 };
            ppoll(fds.data(), fds.size(), &timeout, nullptr);
            for (size_t i = 0; i < writers.size(); ++i) {
                Slot &s = writers[i];
                if (s.trial < 0)
                    continue;
                if (fds[i].revents) {
                    char buf[4096];
                    const ssize_t n = read(s.child.out, buf, sizeof buf);
                    if (n > 0)
                        s.marks += int(n);
                    else
                        s.kill_at_us = 0;  // the writer ended by itself
                    if (s.kill_at_us < 0 && s.marks >= 3)
                        s.kill_at_us = now_us() + random.bounded(30000);
                }
                if (s.kill_at_us < 0 || now_us() < s.kill_at_us)
                    continue;
                kill(s.child.pid, SIGKILL);
                int wstatus = 0;
                waitpid(s.child.pid, &wstatus, 0);
                s.marks = read_marks(s.child.out, s.marks, kMaxSteps + 1, 10000);
                close(s.child.out);
                const int trial = s.trial;
                s.trial = -1;
                check_trial(trial, s.home, s.marks, wstatus, expected);
                if (QTest::currentTestFailed())
                    return;
                QDir(s.home).removeRecursively();
                ++done;
                if (started < trials)
                    start_slot(s);
            }
        }
        qInfo("%d trials in %lld ms: %d early kills, %d writers finished before the kill; steps per trial: "
              "mean %.1f, max %lld",
            trials, timer.elapsed(), _early_kills, _finished, double(_steps_total) / std::max(trials, 1),
            _max_steps_seen);
        qInfo("files caught between two versions: %d held the old content, %d the new; torn files: %d; "
              "temporary files left behind by interrupted writes: %d",
            _old_content, _new_content, _torn, _stray_files);
        QCOMPARE(_torn, 0);
        // The kills must actually have landed mid-run, or the test proved nothing.
        QVERIFY(_finished <= trials / 10);
        QVERIFY(_max_steps_seen > 3);
    }
};

int main(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--writer") == 0)
        return run_writer();
    QCoreApplication app(argc, argv);
    TestCrashSafety test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_crash_safety.moc"
