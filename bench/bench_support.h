#pragma once
// Shared by the benchmark programs (header only: every bench/*.cpp is its own program).

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tolvane::bench {

// A private HOME for the whole benchmark: the program's data directory, quarantine
// and Downloads folder land in a temp folder, never in the real ones.
class BenchHome {
public:
    BenchHome()
    {
        if (!_dir.isValid()) {
            std::fprintf(stderr, "cannot create a temporary HOME\n");
            std::exit(2);
        }
        qputenv("HOME", _dir.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DOWNLOAD_DIR");
    }
    QString path() const { return _dir.path(); }
    QString data_dir() const { return _dir.path() + QStringLiteral("/.config/Tolvane_Antivirus"); }

private:
    QTemporaryDir _dir;
};

// The EICAR test string, joined only in memory so no file of the repository holds it.
inline QByteArray eicar_bytes()
{
    const QByteArray first = QByteArrayLiteral("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
    const QByteArray second = QByteArrayLiteral("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    return first + second;
}

inline void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
}

// The one-signature database (EICAR by MD5) in dir.
inline void write_test_database(const QString &dir)
{
    write_file(dir + QStringLiteral("/test.hdb"),
        QByteArrayLiteral("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"));
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double min_of(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
inline double max_of(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

inline int env_int(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

inline double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// "412.3 ms (min 400.1, max 420.9, n=5)"
inline QString summary_ms(const std::vector<double> &v, int decimals = 1)
{
    return QStringLiteral("%1 ms (min %2, max %3, n=%4)")
        .arg(median(v), 0, 'f', decimals)
        .arg(min_of(v), 0, 'f', decimals)
        .arg(max_of(v), 0, 'f', decimals)
        .arg(v.size());
}

inline void out(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Resident set size of a process in MiB (VmRSS of /proc/<pid>/status); -1 when unknown.
inline double rss_mib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

}  // namespace tolvane::bench
