#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tolvane::test {

// One tree of hostile names below `root`, each row with what must happen to it. Names
// are bytes: written and checked with the exact bytes, never through text.
struct HostileTree {
    QString root;
    // Files the engine must report once each (and that may be moved or deleted).
    QList<QByteArray> threats;
    // Files that must stay where they are with their content: clean files whose names
    // read like engine output, and the victims a forged line would aim at.
    QList<QByteArray> untouched;
};

// Rows: a line break with a forged relative line; a forged absolute line below the
// root through a folder name; " FOUND" in clean paths; a forged "ERROR:" line;
// names that are not UTF-8 and decode alike; a 254-byte name; a leading "-"; ": "
// inside a name.
HostileTree make_hostile_tree(const QString &root);

// The file at exactly these bytes, or nothing when there is none.
bool bytes_exist(const QByteArray &path);
QByteArray read_bytes(const QByteArray &path);

// Empty when `reported` holds each threat exactly once and nothing else; otherwise
// what is wrong.
QString check_reported(const HostileTree &tree, const QList<QByteArray> &reported);
// Empty when no threat is left in place and every untouched file is as it was.
QString check_acted_on(const HostileTree &tree);

}  // namespace tolvane::test
