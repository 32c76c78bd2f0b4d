// The reference for start-up and idle cost: the least a Qt Widgets program does to
// show one empty window.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tolvane Bench Minimal Window"));
    window.resize(1100, 750);
    window.show();
    return app.exec();
}
