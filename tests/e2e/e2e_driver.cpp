// Test driver for the end-to-end tests: reads a running program the way a screen
// reader does (AT-SPI over D-Bus) and asks its windows to close the way a window
// manager does (WM_DELETE_WINDOW). Nothing here needs a hook inside the program.
//
//   e2e_driver tree <pid>         one line per accessible object of that process:
//                                 depth, role, name, x, y, width, height, showing (tab-separated)
//   e2e_driver close <window-id>  sends WM_DELETE_WINDOW to an X window
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTextStream>
#include <X11/Xlib.h>
#include <cstdio>
#include <set>

namespace {

// Serves both as the interface to call and, in name_of, as the interface argument of the property
// read.
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// Address of one accessible object. The path alone is not enough, because different processes can
// use the same one, for example for their root object.
struct Ref {
    QString service;
    QString path;
};

// Blocks for at most three seconds. A failure or timeout comes back as an error message rather
// than an exception, so callers have to inspect the reply. dump() makes five such calls per
// object, which adds up for a program that has stopped answering.
QDBusMessage call(
    QDBusConnection &bus, const Ref &ref, const QString &iface, const QString &method, const QList<QVariant> &args = {})
{
    QDBusMessage msg = QDBusMessage::createMethodCall(ref.service, ref.path, iface, method);
    msg.setArguments(args);
    return bus.call(msg, QDBus::Block, 3000);
}

// The reply is an array of (service, path) pairs. A failed call gives an empty list, so the walk
// treats that object as a leaf and goes on.
QList<Ref> children(QDBusConnection &bus, const Ref &ref)
{
    QList<Ref> out;
    const QDBusMessage reply = call(bus, ref, kAccessible, QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return out;
    // Has to be const: QDBusArgument has separate overloads for reading and writing, and only the
    // const ones read from a received message.
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString service;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> service >> path;
        arg.endStructure();
        out.append({ service, path.path() });
    }
    arg.endArray();
    return out;
}

// The name is a D-Bus property, so the value arrives wrapped in a variant and is unwrapped twice:
// first the QDBusVariant, then the QVariant inside.
QString name_of(QDBusConnection &bus, const Ref &ref)
{
    const QDBusMessage reply = call(bus, ref, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        { kAccessible, QStringLiteral("Name") });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant().toString();
}

QString role_of(QDBusConnection &bus, const Ref &ref)
{
    const QDBusMessage reply = call(bus, ref, kAccessible, QStringLiteral("GetRoleName"));
    return reply.arguments().isEmpty() ? QString() : reply.arguments().at(0).toString();
}

// The states arrive as a bit set split into 32-bit words. State 25 lies in the first word, so the
// test is words[0] & (1 << 25); an empty set counts as not showing.
bool showing(QDBusConnection &bus, const Ref &ref)
{
    const QDBusMessage reply = call(bus, ref, kAccessible, QStringLiteral("GetState"));
    if (reply.arguments().isEmpty())
        return false;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    QList<uint> words;
    arg >> words;
    constexpr uint kShowing = 25;  // ATSPI_STATE_SHOWING
    return words.size() > 0 && (words[0] & (1u << kShowing));
}

// An object that doesn't answer for its position gets four zeros, so each output line keeps the
// same number of columns.
QString extents(QDBusConnection &bus, const Ref &ref)
{
    // Wrapped as uint because D-Bus checks argument types: a plain 0 would be sent as a signed
    // integer and not fit the method's signature.
    const QDBusMessage reply = call(bus, ref, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
        { QVariant::fromValue(uint(0)) });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QStringLiteral("0\t0\t0\t0");
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    arg.beginStructure();
    arg >> x >> y >> w >> h;
    arg.endStructure();
    return QStringLiteral("%1\t%2\t%3\t%4").arg(x).arg(y).arg(w).arg(h);
}

// Writes an object before its children, depth first, so a reader can rebuild the tree from the
// depth column alone.
void dump(QDBusConnection &bus, const Ref &ref, int depth, QTextStream &out, std::set<QString> &seen)
{
    const QString key = ref.service + ref.path;
    // seen stops loops and repeated objects, and the depth limit stops endless chains; depths 0 to
    // 60 are written. The depth is tested first, so an object refused for being too deep isn't
    // marked and can still be written when reached by a shorter way.
    if (depth > 60 || !seen.insert(key).second)
        return;
    QString name = name_of(bus, ref);
    // Tabs separate the columns and newlines the objects, so either one inside a name would break
    // the line apart for the reader.
    name.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    out << depth << '\t' << role_of(bus, ref) << '\t' << name << '\t' << extents(bus, ref) << '\t'
        << (showing(bus, ref) ? 1 : 0) << '\n';
    for (const Ref &child : children(bus, ref))
        dump(bus, child, depth + 1, out, seen);
}

// Returns 0 when the process was found and written, 1 when no accessible application has that pid,
// and 2 when a bus can't be reached.
int tree(qint64 pid)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) {
        std::fprintf(stderr, "no D-Bus session bus\n");
        return 2;
    }
    // Accessibility traffic runs on a bus of its own; the session bus is only asked for its
    // address.
    const QDBusMessage addr = session.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
        QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    if (addr.type() != QDBusMessage::ReplyMessage || addr.arguments().isEmpty()) {
        std::fprintf(stderr, "no accessibility bus: %s\n", qPrintable(addr.errorMessage()));
        return 2;
    }
    QDBusConnection bus
        = QDBusConnection::connectToBus(addr.arguments().at(0).toString(), QStringLiteral("tolvane-e2e-a11y"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect to the accessibility bus\n");
        return 2;
    }
    QTextStream out(stdout);
    std::set<QString> seen;
    // The registry's root object has the running accessible applications as its children.
    for (const Ref &app : children(bus, { QStringLiteral("org.a11y.atspi.Registry"), kRootPath })) {
        // Must be asked on the accessibility bus, not the session bus: app.service is a connection
        // name that has meaning only there.
        const QDBusMessage owner
            = bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                           QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                           QStringLiteral("GetConnectionUnixProcessID"))
                << app.service);
        if (owner.arguments().isEmpty() || owner.arguments().at(0).toLongLong() != pid)
            continue;
        dump(bus, app, 0, out, seen);
        // Stops at the first application of the process. The text stream is flushed as it goes out
        // of scope.
        return 0;
    }
    std::fprintf(stderr, "process %lld has no accessible application\n", static_cast<long long>(pid));
    return 1;
}

// Returns 0 once the request is sent, which doesn't mean the window has closed: the program may
// still ask the user or ignore it.
int close_window(unsigned long window)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 2;
    }
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes the data count as longs, which is why the protocol atom and the time go into
    // data.l.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    // Pushes the buffered request out and waits until the server has handled it, so an error for
    // an unknown window id shows up here, before the display is closed.
    XSync(display, False);
    XCloseDisplay(display);
    return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool ok = false;
    if (args.size() == 3 && args[1] == QStringLiteral("tree")) {
        const qint64 pid = args[2].toLongLong(&ok);
        if (ok)
            return tree(pid);
    } else if (args.size() == 3 && args[1] == QStringLiteral("close")) {
        // Base 0 takes the prefix into account, so "0x1e00003" and "31457283" name the same
        // window. Text that isn't a number leaves ok false and falls through to the usage message.
        const unsigned long window = args[2].toULong(&ok, 0);
        if (ok)
            return close_window(window);
    }
    std::fprintf(stderr, "usage: e2e_driver tree <pid> | close <window-id>\n");
    return 2;
}
