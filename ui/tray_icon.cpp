/*
 * Answers two questions about the desktop's tray: whether one exists, and which icon to give it.
 * The presence check starts with Qt's own answer and goes on to the session bus only when Qt finds
 * nothing. The icon function prefers the theme's icon and otherwise wraps the given picture in an
 * engine that forwards the drawing but reports the theme name.
 */
#include "ui/tray_icon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QIconEngine>
#include <QPainter>
#include <QSystemTrayIcon>

namespace tolvane {

namespace {
// Draws another icon and answers a name of its own.
class NamedIconEngine : public QIconEngine {
public:
    NamedIconEngine(QIcon icon, QString name)
        : _icon(std::move(icon))
        , _name(std::move(name))
    {
    }
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        _icon.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return _icon.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return _icon.pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return _icon.pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return _icon.availableSizes(mode, state);
    }
    // QIcon clones its engine when a shared copy is about to change, so the name has to travel
    // along with the picture.
    QIconEngine *clone() const override { return new NamedIconEngine(_icon, _name); }
    QString iconName() override { return _name; }
    bool isNull() override { return _icon.isNull(); }

private:
    QIcon _icon;
    QString _name;
};
}  // namespace

bool system_tray_present()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return true;
    // Without an address there is no session bus to ask (and none is started for it).
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    // A watcher alone proves nothing: it can be registered while no host is there to show icons,
    // hence the property read at the end.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()
        || !bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value())
        return false;
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    // Set before the read, which blocks the caller; a failed read gives an invalid value, which
    // counts as no tray.
    watcher.setTimeout(2000);
    return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

QIcon named_tray_icon(const QString &theme_name, const QIcon &picture)
{
    if (!theme_name.isEmpty() && QIcon::hasThemeIcon(theme_name))
        return QIcon::fromTheme(theme_name);
    if (picture.isNull() || theme_name.isEmpty())
        return picture;
    // The QIcon takes ownership of the engine.
    return QIcon(new NamedIconEngine(picture, theme_name));
}

}  // namespace tolvane
