#include "i18n/i18n.h"
#include "i18n/qt_translations.h"
#include "ui/logo.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "utils/config.h"
#include "utils/private_dir.h"
#include "utils/private_files.h"
#include "utils/session_bus.h"
#include "utils/single_instance.h"
#include "utils/startup_trace.h"
#include "utils/termination.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QThread>
#include <QTimer>
#include <cstdio>
#ifdef Q_OS_WIN
#include <QProcess>
#else
#include <unistd.h>
#endif

namespace {

// The program's run, from the application object to the end of its event loop.
// `restart`: the window asked for the program to start again; `program` is its file.
int run(int argc, char *argv[], bool &restart, QString &program)
{
    tolvane::startup_mark("main");
    tolvane::keep_session_bus_from_autolaunching();
    tolvane::create_files_private();
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    program = QCoreApplication::applicationFilePath();
    QApplication::setApplicationName(QStringLiteral("Tolvane Antivirus"));
    QApplication::setApplicationVersion(QStringLiteral("3.0.0"));
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));
    // Ties the windows to the installed org.tolvane.Antivirus.desktop (icon and name in docks, Wayland app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Antivirus"));

    // Set once it is needed: before a message box, or right after the window is shown
    // (decoding it before would hold the window back).
    const auto set_application_icon = [] {
        if (!tolvane::logo_icon().isNull())
            QApplication::setWindowIcon(tolvane::logo_icon());
    };

    tolvane::startup_mark("application object");
    std::unique_ptr<tolvane::Config> config;
    try {
        config = std::make_unique<tolvane::Config>();
    } catch (const tolvane::ConfigDirError &e) {
        std::fprintf(stderr, "Tolvane Antivirus: %s\n", e.what());
        set_application_icon();
        // No settings to say which language: the system's. The folder comes from the
        // environment; the seam shows it as plain text.
        tolvane::MessageBox::critical(nullptr, QStringLiteral("Tolvane Antivirus"),
            tolvane::t(QStringLiteral("app_data_dir_failed"), { { QStringLiteral("path"), e.path } }));
        return 1;
    }

    // Folders and files given on the command line are scanned as a custom scan.
    QStringList paths;
    const QStringList args = QApplication::arguments().mid(1);
    for (const QString &arg : args)
        paths << QFileInfo(arg).absoluteFilePath();

    tolvane::SingleInstance instance(config->config_dir);
    if (!instance.acquire(paths)) {
        if (instance.handed_over())
            return 0;
        std::fprintf(stderr, "Tolvane Antivirus is already running but does not answer.\n");
        if (const QString language = config->get(tolvane::settings::language); language != QStringLiteral("auto"))
            tolvane::set_language(language);
        set_application_icon();
        tolvane::MessageBox::critical(
            nullptr, QStringLiteral("Tolvane Antivirus"), tolvane::t(QStringLiteral("app_not_answering")));
        return 1;
    }

    tolvane::startup_mark("settings and single instance");
    // Reading the installed fonts (fontconfig) takes as long as building the window, and
    // the first text measured waits for it: let another core do it meanwhile. The font
    // database locks itself; whoever comes first fills it.
    const auto join = [](QThread *thread) {
        thread->wait();
        delete thread;
    };
    const std::unique_ptr<QThread, decltype(join)> font_reader(
        QThread::create([] { QFontDatabase::families(); }), join);
    font_reader->start();
    tolvane::I18n::instance();

    tolvane::MainWindow window(*config);
    tolvane::install_qt_translations(tolvane::get_current_language());
    QObject::connect(&instance, &tolvane::SingleInstance::activation_requested, &window,
        &tolvane::MainWindow::handle_external_paths);
    tolvane::TerminationWatcher termination;
    QObject::connect(&termination, &tolvane::TerminationWatcher::termination_requested, &window,
        &tolvane::MainWindow::quit_application);
    window.show();
    tolvane::startup_mark("window shown");
    QTimer::singleShot(0, &window, set_application_icon);
    QTimer::singleShot(0, &window, [] { tolvane::startup_mark("first event-loop pass"); });
    // Scratch folders an earlier run left when it was killed, where the engine makes them;
    // a running program's own (this one's, another user's or data folder's) stay.
    QTimer::singleShot(0, &window, [] {
        tolvane::sweep_leftover_private_dirs({ QDir::tempPath(), qEnvironmentVariable("XDG_RUNTIME_DIR") });
    });
    if (!paths.isEmpty())
        QTimer::singleShot(0, &window, [&window, paths] { window.handle_external_paths(paths); });
    const int code = app.exec();
    restart = window.restart_requested();
    return code;
}

}  // namespace

int main(int argc, char *argv[])
{
    bool restart = false;
    QString program;
    const int code = run(argc, argv, restart, program);
    // On a restart this instance has ended, its lock and socket with it: the next one
    // starts as a first start does, without the paths this one was given.
    if (!restart)
        return code;
#ifdef Q_OS_WIN
    return QProcess::startDetached(program, {}) ? 0 : 1;
#else
    const QByteArray file = QFile::encodeName(program);
    char *const next_argv[] = { argv[0], nullptr };
    ::execv(file.constData(), next_argv);
    std::perror("Tolvane Antivirus: cannot start again");
    return 1;
#endif
}
