#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace tolvane::test {

// Records every message of one logging category while it lives (messages of other
// categories go on to the previous handler). Not for nested use.
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString text;
    };

    explicit LogCapture(const char *category);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    // Texts of the messages of the given level.
    QStringList texts(QtMsgType type) const;
    void clear();
};

}  // namespace tolvane::test
