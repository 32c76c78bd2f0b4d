// The reference for any window that draws text: one label under a one-rule style
// sheet, the least a styled Qt Widgets window does before it is shown.
#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Tolvane"));
    window.setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; background-color: #1E1E1E; font-size: 13px; }"));
    window.setWindowTitle(QStringLiteral("Tolvane Bench Text Window"));
    window.resize(1100, 750);
    window.show();
    return app.exec();
}
