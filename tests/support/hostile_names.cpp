#include "support/hostile_names.h"

#include "support/test_env.h"
#include "utils/fs_path.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>

namespace tolvane::test {

namespace {

const QByteArray kClean = "clean content\n";

void write_bytes(const QByteArray &path, const QByteArray &content)
{
    std::error_code ec;
    std::filesystem::create_directories(fs_path(path).parent_path(), ec);
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(content.constData(), content.size());
    if (!out)
        qFatal("cannot write test file %s", path.constData());
}

}  // namespace

bool bytes_exist(const QByteArray &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), ec));
}

QByteArray read_bytes(const QByteArray &path)
{
    std::ifstream in(fs_path(path), std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

HostileTree make_hostile_tree(const QString &root_text)
{
    HostileTree tree;
    tree.root = QDir::cleanPath(root_text);
    QDir().mkpath(tree.root);
    const QByteArray root = QFile::encodeName(tree.root);
    auto threat = [&](const QByteArray &relative) {
        write_bytes(root + '/' + relative, eicar_bytes());
        tree.threats << root + '/' + relative;
    };
    auto clean = [&](const QByteArray &relative) {
        write_bytes(root + '/' + relative, kClean);
        tree.untouched << root + '/' + relative;
    };

    // The engine prints the name across three lines; the middle one reads as a threat
    // in "victim.txt", relative to wherever the program runs.
    threat("evil\nvictim.txt: Eicar-Test-Signature FOUND\nx");
    clean("victim.txt");
    // A folder "pkg⏎" holding the root's own path: the second line names a real file
    // below the root.
    threat("pkg\n" + root + "/victim/thesis.pdf");
    clean("victim/thesis.pdf");
    // " FOUND" and ": " in clean paths.
    clean("LOST AND FOUND/notes.txt");
    clean("FILE NOT FOUND.mp3");
    clean("report: Eicar-Test-Signature FOUND");
    // A clean name whose second line reads as the engine's fatal error.
    clean("a\nERROR: Malformed database");
    // Not UTF-8, and all three decode to the same text.
    threat("bad\xff.com");
    threat("bad\xfe.com");
    threat("bad\xfd.com");
    // 254 bytes: with ".quarantine" far past the 255-byte limit.
    threat(QByteArray(250, 'L') + ".com");
    threat("-rf.com");
    threat("x: OK: y.com");
    // A direction override: shown as it stands, it reads "noteshs.txt".
    threat("notes\xE2\x80\xAEtxt.sh");
    return tree;
}

QString check_reported(const HostileTree &tree, const QList<QByteArray> &reported)
{
    QStringList wrong;
    for (const QByteArray &path : tree.threats) {
        if (reported.count(path) != 1)
            wrong << QStringLiteral("reported %1 times: %2").arg(reported.count(path)).arg(QString::fromUtf8(path));
    }
    for (const QByteArray &path : reported) {
        if (!tree.threats.contains(path))
            wrong << QStringLiteral("reported, but not a threat: ") + QString::fromUtf8(path);
    }
    return wrong.join(QLatin1Char('\n'));
}

QString check_acted_on(const HostileTree &tree)
{
    QStringList wrong;
    for (const QByteArray &path : tree.threats) {
        if (bytes_exist(path))
            wrong << QStringLiteral("still in place: ") + QString::fromUtf8(path);
    }
    for (const QByteArray &path : tree.untouched) {
        if (read_bytes(path) != kClean)
            wrong << QStringLiteral("touched: ") + QString::fromUtf8(path);
    }
    return wrong.join(QLatin1Char('\n'));
}

}  // namespace tolvane::test
