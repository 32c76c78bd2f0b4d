#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <chrono>
#include <utility>

namespace tolvane {

// Why one step of a signature update did not work. The kind is the meaning; the
// fields hold only outside data (a path, a URL, a number, the words of the engine,
// the server or the system), never a translated text: the window makes the words.
struct UpdateReason {
    enum Kind {
        None,  // it worked
        Described,  // outside words alone (`detail`): the system's, the server's, the network stack's
        FileError,  // `subject` (a path) and what the system said about it (`detail`)
        Cancelled,
        Deadline,  // the whole update took longer than `duration`
        DiskFull,  // no space left in `subject` (a folder)
        NotPrivate,  // `subject`: a staging folder others could enter
        CannotRename,  // `subject`: a staged file that could not be renamed
        ToolTimeout,  // `subject` (a tool) did not finish in time
        ToolCrashed,  // `subject` (a tool) ended abnormally
        EngineRefused,  // the engine refused the database; `cause` says how (Described: its own words)
        NoVerifier,  // neither sigtool nor clamscan was found
        BadHeader,  // no complete signature database header
        Md5Mismatch,  // the body does not match the header's MD5
        Older,  // `version` is older than the `installed` one
        NotHttps,  // `subject`: a URL that is not HTTPS
        InsecureRedirect,
        TooManyRedirects,
        Timeout,  // no data for `duration`
        HostNotFound,  // `subject`: the host whose name did not resolve
        TooLarge,  // larger than `bytes`
        TooSlow,  // fewer than `bytes` a second over `duration`
        GzipTruncated,
        GzipCorrupt,  // `detail`: the decompressor's words
        FreshclamTimeout,  // freshclam did not finish within `duration`
        FreshclamCrashed,
        FreshclamExit,  // freshclam's `exit_code`, and its last error (`detail`, may be empty)
        Unexpected,  // an error the worker caught without knowing it
    };

    Kind kind = None;
    Kind cause = None;
    QString subject;
    QString detail;
    qint64 version = -1;
    qint64 installed = -1;
    qint64 bytes = 0;
    std::chrono::milliseconds duration { 0 };
    int exit_code = 0;

    bool ok() const { return kind == None; }
    friend bool operator==(const UpdateReason &, const UpdateReason &) = default;

    static UpdateReason of(Kind kind, QString subject = {})
    {
        UpdateReason r;
        r.kind = kind;
        r.subject = std::move(subject);
        return r;
    }
    static UpdateReason described(QString words)
    {
        UpdateReason r;
        r.kind = Described;
        r.detail = std::move(words);
        return r;
    }
    static UpdateReason file_error(QString path, QString words)
    {
        UpdateReason r;
        r.kind = FileError;
        r.subject = std::move(path);
        r.detail = std::move(words);
        return r;
    }
};

// What freshclam's exit code means (its library's error codes, and the older fixed ones).
enum class FreshclamExit { Connection, Verification, Folder, File, Download, Later, Forbidden, Config, Other };
FreshclamExit freshclam_exit_meaning(int exit_code);

// Current: every file was already the newest, so nothing was installed.
enum class UpdateState { Updated, Partial, Failed, Cancelled, Current };

// What became of one database file that was due.
struct UpdateFileResult {
    enum Outcome { Updated, Current, Failed };
    QString name;  // as installed or asked for (main.cvd, daily.cld, …)
    Outcome outcome = Failed;
    qint64 version = -1;  // Updated, Current
    QList<UpdateReason> reasons;  // Failed: of each attempt in order, never empty
    friend bool operator==(const UpdateFileResult &, const UpdateFileResult &) = default;
};

// The outcome of one update, as meaning: the window makes its words.
struct UpdateResult {
    UpdateState state = UpdateState::Failed;
    QList<UpdateFileResult> files;  // every file that was due, in order
    UpdateReason freshclam;  // why freshclam's step failed; None when it worked or did not run
    bool offline = false;  // Failed: no mirror's name resolved for any file (no network)
    // Failed before any file was tried: no private staging folder.
    UpdateReason not_started;
    // The update ended abnormally (its time could not be recorded, an error let through);
    // told alone.
    UpdateReason error;

    bool ok() const { return state == UpdateState::Updated || state == UpdateState::Current; }
    friend bool operator==(const UpdateResult &, const UpdateResult &) = default;
};

// What a running update is doing.
enum class UpdateStage { Checking };

}  // namespace tolvane

Q_DECLARE_METATYPE(tolvane::UpdateResult)
Q_DECLARE_METATYPE(tolvane::UpdateStage)
