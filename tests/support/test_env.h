#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tolvane::test {

// A private HOME for one test: every store, quarantine and data directory the
// program resolves from it lands in a temp folder, never in the real one.
class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    QString path() const { return _dir.path(); }
    // <home>/.config/Tolvane_Antivirus, the data directory on this system.
    QString data_dir() const;
    QString make_dir(const QString &relative) const;

private:
    QTemporaryDir _dir;
    QByteArray _old_home;
};

// The EICAR test string, put together at run time so no file of the repository holds it.
QByteArray eicar_bytes();
// The copies of `path` kept aside as unreadable (<path>.unreadable-<date>…), oldest first.
QStringList kept_copies(const QString &path);
// The bytes of `path`; once they were moved aside as unreadable, those of the newest copy
// kept beside it.
QByteArray bytes_kept(const QString &path);
// Writes the EICAR string to path (creating parent folders); returns path.
QString write_eicar(const QString &path);
// Writes a file with the given content (creating parent folders); returns path.
QString write_file(const QString &path, const QByteArray &content);
// Writes a one-signature database (EICAR by MD5) into dir; returns dir.
QString make_test_database(const QString &dir);
// Writes an executable shell script (a fake engine for hangs and crashes); returns path.
QString write_script(const QString &path, const QByteArray &body);
// Path of the real clamscan, or empty when it is not installed.
QString real_clamscan();
// A clamscan at `path` that hands everything to the real one and, unless asked for its
// version, first notes its arguments in `log`.
QString write_counting_clamscan(const QString &path, const QString &log);
// The starts noted by that engine so far, each as its argument list.
QList<QStringList> counted_starts(const QString &log);
// Processes whose command line names `needle` (the private clamd names its own config
// file): how many there are, and the pid of one of them (0 when there is none).
int processes_naming(const QString &needle);
int process_naming(const QString &needle);

}  // namespace tolvane::test
