/*
 * Checks how start-at-login is switched on and off: a desktop entry under the XDG config folder on
 * Linux, a value in a settings store on Windows. Each test that writes builds its own temporary
 * home and a Platform pointing at it, passes that to set_autostart, then reads the result back
 * from the file or store. The quoting test touches no files and examines only the text
 * autostart_desktop_entry returns.
 */
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/autostart.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;
using tolvane::test::read_all;

namespace {

Platform linux_platform(const QString &home)
{
    // Starts from the real platform, then replaces the system, home and environment. The empty
    // environment keeps an XDG_CONFIG_HOME set on the developer's machine from moving the entry
    // out of the test home.
    Platform p = Platform::current();
    p.os = Platform::Os::Other;
    p.home_dir = home;
    p.environment = QProcessEnvironment();
    return p;
}

}  // namespace

class TestAutostart : public QObject {
    Q_OBJECT

private slots:
    void entry_written_and_removed()
    {
        test::TestHome home;
        const Platform p = linux_platform(home.path());
        const QString entry = home.path() + QStringLiteral("/.config/autostart/tolvane-antivirus.desktop");
        QCOMPARE(autostart_entry_path(p), entry);

        QVERIFY(set_autostart(true, p, QStringLiteral("/opt/tolvane/bin/tolvane-antivirus")));
        const QByteArray text = read_all(entry);
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nType=Application\n"));
        QVERIFY(text.contains("\nName=Tolvane Antivirus\n"));
        QVERIFY(text.contains("\nExec=\"/opt/tolvane/bin/tolvane-antivirus\"\n"));

        // Writing again replaces it; removing twice is harmless.
        QVERIFY(set_autostart(true, p, QStringLiteral("/usr/bin/tolvane-antivirus")));
        QVERIFY(read_all(entry).contains("\nExec=\"/usr/bin/tolvane-antivirus\"\n"));
        QVERIFY(set_autostart(false, p, {}));
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(set_autostart(false, p, {}));
    }

    void xdg_config_home_is_honoured()
    {
        test::TestHome home;
        Platform p = linux_platform(home.path());
        p.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/cfg"));
        QCOMPARE(autostart_entry_path(p), home.path() + QStringLiteral("/cfg/autostart/tolvane-antivirus.desktop"));
        // Replaces the absolute value. A relative one is ignored, so the path falls back to
        // .config under the home.
        p.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("relative/cfg"));
        QCOMPARE(autostart_entry_path(p), home.path() + QStringLiteral("/.config/autostart/tolvane-antivirus.desktop"));
    }

    void exec_quoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("exec");
        QTest::newRow("spaces") << "/home/a b/tolvane" << QByteArray("Exec=\"/home/a b/tolvane\"");
        // Read without the C++ escapes, $ and the double quote each gain two backslashes in the
        // file, one from quoting the argument and one from escaping the string value. By the same
        // two steps the single backslash in the next row becomes four.
        QTest::newRow("dollar and quote") << "/x/$HOME\"q" << QByteArray("Exec=\"/x/\\\\$HOME\\\\\"q\"");
        QTest::newRow("backslash") << "/x/a\\b" << QByteArray("Exec=\"/x/a\\\\\\\\b\"");
        QTest::newRow("percent") << "/x/100%" << QByteArray("Exec=\"/x/100%%\"");
    }

    void exec_quoting()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, exec);
        // The line breaks on both sides make the whole Exec line match, not just part of it.
        QVERIFY(autostart_desktop_entry(path).contains("\n" + exec + "\n"));
    }

    void line_break_in_path_is_refused()
    {
        test::TestHome home;
        const Platform p = linux_platform(home.path());
        // Written as it is, this path would end the Exec line and begin a second one.
        QVERIFY(!set_autostart(true, p, QStringLiteral("/x/a\nExec=/bin/evil")));
        QVERIFY(!QFileInfo::exists(autostart_entry_path(p)));
    }

    void windows_run_key()
    {
        test::TestHome home;
        Platform p = linux_platform(home.path());
        p.os = Platform::Os::Windows;
        // An INI file takes the place of the registry, so the test runs on any system.
        QSettings run_key(home.path() + QStringLiteral("/run.ini"), QSettings::IniFormat);

        QVERIFY(set_autostart(true, p, QStringLiteral("C:/Program Files/Tolvane/tolvane-antivirus.exe"), &run_key));
        // Slashes become backslashes, and the quotes hold the path together across the space in
        // "Program Files".
        QCOMPARE(run_key.value(QStringLiteral("Tolvane Antivirus")).toString(),
            QStringLiteral("\"C:\\Program Files\\Tolvane\\tolvane-antivirus.exe\""));
        QVERIFY(set_autostart(false, p, {}, &run_key));
        QVERIFY(!run_key.contains(QStringLiteral("Tolvane Antivirus")));
        // No XDG entry on Windows.
        QVERIFY(!QFileInfo::exists(autostart_entry_path(linux_platform(home.path()))));
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
