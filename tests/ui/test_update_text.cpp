/*
 * Checks the English sentences made from the updater's results, without running an update or
 * opening a window. Small helpers build reasons and file results by hand, and a table then runs
 * single reasons through update_reason_text(). The last test puts whole results through
 * update_report_text(), where the result's state, its flags and its list of files decide which
 * heading and lines appear. The language is set once at the start, since the expected texts are
 * written out in English.
 */
#include "i18n/i18n.h"
#include "ui/update_text.h"

#include <QtTest>

using namespace tolvane;
using namespace std::chrono_literals;
// Lets a reason be stored in a QVariant, which the test table's columns and QFETCH need. It must
// stand outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(tolvane::UpdateReason)

namespace {

// The detail is set afterwards, because of() takes just the kind and the subject. With neither
// given, both stay empty.
UpdateReason reason(UpdateReason::Kind kind, const QString &subject = {}, const QString &detail = {})
{
    UpdateReason r = UpdateReason::of(kind, subject);
    r.detail = detail;
    return r;
}

// Takes milliseconds, but coarser units convert by themselves without loss, so a caller may pass
// 30min.
UpdateReason with_duration(UpdateReason::Kind kind, std::chrono::milliseconds duration)
{
    UpdateReason r = UpdateReason::of(kind);
    r.duration = duration;
    return r;
}

// The real reason moves to `cause` and the kind becomes EngineRefused, while subject and detail
// stay with the reason. The order matters: the kind is replaced last, after the cause has been
// used to build it.
UpdateReason refused(UpdateReason::Kind cause, const QString &subject = {}, const QString &detail = {})
{
    UpdateReason r = reason(cause, subject, detail);
    r.cause = cause;
    r.kind = UpdateReason::EngineRefused;
    return r;
}

// The detail stands for freshclam's own words; without it the sentence ends after the exit code.
UpdateReason freshclam_exit(int code, const QString &detail = {})
{
    UpdateReason r = reason(UpdateReason::FreshclamExit, {}, detail);
    r.exit_code = code;
    return r;
}

UpdateFileResult file(const QString &name, UpdateFileResult::Outcome outcome, QList<UpdateReason> reasons = {})
{
    // Filled in the order of the struct's fields. A failed file gets -1 in place of a version, the
    // others 27000, which is the number the report lines below show.
    return { name, outcome, outcome == UpdateFileResult::Failed ? -1 : 27000, std::move(reasons) };
}

}  // namespace

// The updater hands over meaning; these are the words the window makes of it, for the
// reasons and results no update run in the other tests comes to.
class TestUpdateText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(set_language(QStringLiteral("en"))); }

    void reason_text_data()
    {
        // The rows pass plain string literals for the second column; QtTest turns them into
        // QString, as the column demands.
        QTest::addColumn<UpdateReason>("reason");
        QTest::addColumn<QString>("text");

        QTest::newRow("a file and the system's words") << UpdateReason::file_error(QStringLiteral("/d/main.cvd"),
            QStringLiteral("Permission denied")) << "/d/main.cvd: Permission denied";
        // For a refusal the text is a fixed beginning followed by the sentence of the cause, so a
        // cause reads the same after "the engine refused it: " as it would alone.
        QTest::newRow("engine's tool hung") << refused(UpdateReason::ToolTimeout, QStringLiteral("/usr/bin/sigtool"))
                                            << "the engine refused it: /usr/bin/sigtool did not finish in time";
        QTest::newRow("engine's tool crashed") << refused(UpdateReason::ToolCrashed, QStringLiteral("clamscan"))
                                               << "the engine refused it: clamscan ended abnormally";
        QTest::newRow("engine's check cancelled")
            << refused(UpdateReason::Cancelled) << "the engine refused it: download cancelled";
        QTest::newRow("staging folder not ours")
            << reason(UpdateReason::NotPrivate, QStringLiteral("/tmp/tolvane-update-a1"))
            << "/tmp/tolvane-update-a1: not a private folder";
        QTest::newRow("staged file not renamed")
            << reason(UpdateReason::CannotRename, QStringLiteral("/tmp/s/main.cvd.download"))
            << "/tmp/s/main.cvd.download: cannot rename";
        QTest::newRow("no verifier") << reason(UpdateReason::NoVerifier)
                                     << "cannot be verified: neither sigtool nor clamscan was found";
        QTest::newRow("plain http") << reason(UpdateReason::NotHttps, QStringLiteral("http://m.example/main.cvd"))
                                    << "refusing a URL that is not HTTPS: http://m.example/main.cvd";
        QTest::newRow("host not found") << reason(UpdateReason::HostNotFound, QStringLiteral("db.example"))
                                        << "host db.example not found";
        QTest::newRow("broken deflate data") << reason(UpdateReason::GzipCorrupt, {}, QStringLiteral("invalid code"))
                                             << "corrupt compressed data: invalid code";
        // The unit depends on the kind of reason: 1500 ms becomes "1.5 s" here, the deadline below
        // is told in minutes, and freshclam's 300000 ms become "300 s".
        QTest::newRow("no data for a while")
            << with_duration(UpdateReason::Timeout, 1500ms) << "timed out: no data for 1.5 s";
        QTest::newRow("the whole update too long")
            << with_duration(UpdateReason::Deadline, 30min) << "the update took longer than 30 minutes and was stopped";
        QTest::newRow("freshclam hung") << with_duration(UpdateReason::FreshclamTimeout, 300000ms)
                                        << "did not finish within 300 s";
        QTest::newRow("freshclam crashed") << reason(UpdateReason::FreshclamCrashed) << "ended abnormally";
        // Each exit code's meaning, with freshclam's own words after it when it gave any.
        QTest::newRow("freshclam 52") << freshclam_exit(52) << "could not connect to the mirrors (exit code 52)";
        QTest::newRow("freshclam 50") << freshclam_exit(50) << "cannot write to its database folder (exit code 50)";
        QTest::newRow("freshclam 57") << freshclam_exit(57) << "cannot read or write a database file (exit code 57)";
        QTest::newRow("freshclam 58") << freshclam_exit(58) << "a download from the mirror failed (exit code 58)";
        QTest::newRow("freshclam 59") << freshclam_exit(59) << "the mirrors asked to try again later (exit code 59)";
        QTest::newRow("freshclam 17") << freshclam_exit(17) << "the mirror refused access (exit code 17)";
        // The code's meaning comes first, then the number, then the detail after a colon.
        QTest::newRow("freshclam 62 with its words")
            << freshclam_exit(62, QStringLiteral("Can't open config"))
            << "its configuration or start-up was refused (exit code 62): Can't open config";
        // A code without a sentence of its own falls back to "failed", with the number kept so
        // that it can be looked up.
        QTest::newRow("freshclam 99") << freshclam_exit(99) << "failed (exit code 99)";
        QTest::newRow("unexpected") << reason(UpdateReason::Unexpected) << "unexpected error";
    }

    void reason_text()
    {
        QFETCH(UpdateReason, reason);
        QFETCH(QString, text);
        // A fresh reason goes in for each row, and the whole sentence is compared, punctuation
        // included.
        QCOMPARE(update_reason_text(reason), text);
    }

    void report_text()
    {
        // A described reason carries ready-made words, which appear in the report unchanged.
        const UpdateReason not_found = UpdateReason::described(QStringLiteral("404 Not Found"));
        const UpdateReason no_host = reason(UpdateReason::HostNotFound, QStringLiteral("h.example"));

        // Nothing but the reason is set: there are no files, so it follows the general heading
        // directly, with no file name before it.
        UpdateResult not_started;
        not_started.not_started = reason(UpdateReason::NotPrivate, QStringLiteral("/tmp/tolvane-update-a1"));
        QCOMPARE(update_report_text(not_started),
            QStringLiteral(
                "The definitions could not be updated. Errors: /tmp/tolvane-update-a1: not a private folder"));

        // What the worker caught is told alone, whatever else the result holds.
        UpdateResult aborted;
        // The updated file is there on purpose: it must not show up once an error is set.
        aborted.files = { file(QStringLiteral("main.cvd"), UpdateFileResult::Updated) };
        aborted.error = UpdateReason::described(QStringLiteral("config.json: No space left on device"));
        QCOMPARE(update_report_text(aborted), QStringLiteral("config.json: No space left on device"));

        // Mirrors that fail alike are named once, in the order they failed.
        UpdateResult failed;
        // Three mirrors failed, the first and third alike. The report keeps the 404 at its first
        // place and drops the repeat, which gives "404 Not Found; host h.example not found".
        failed.files
            = { file(QStringLiteral("main.cvd"), UpdateFileResult::Failed, { not_found, no_host, not_found }) };
        QCOMPARE(update_report_text(failed),
            QStringLiteral("The definitions could not be updated. Errors: main.cvd: not updated (404 Not Found; host "
                           "h.example not found)"));
        // The same result with one flag more: when offline, a single sentence replaces the heading
        // and the reasons of every file.
        failed.offline = true;
        QCOMPARE(update_report_text(failed), QStringLiteral("No network connection (could not reach any mirror)"));

        // freshclam's failure does not change the heading here, as the files are current all the
        // same. It gets a line of its own between the heading and the files, which keep the order
        // of the list.
        UpdateResult current;
        current.state = UpdateState::Current;
        current.freshclam = reason(UpdateReason::FreshclamCrashed);
        current.files = { file(QStringLiteral("main.cvd"), UpdateFileResult::Current),
            file(QStringLiteral("daily.cld"), UpdateFileResult::Current) };
        QCOMPARE(update_report_text(current),
            QStringLiteral("No newer signatures were available: nothing was changed.\nfreshclam: ended abnormally\n"
                           "main.cvd: already current (version 27000)\ndaily.cld: already current (version 27000)"));

        // The heading counts the files and uses the singular for one.
        UpdateResult one;
        one.state = UpdateState::Updated;
        one.files = { file(QStringLiteral("bytecode.cvd"), UpdateFileResult::Updated) };
        QCOMPARE(update_report_text(one),
            QStringLiteral("All definitions updated (1 file)\nbytecode.cvd: updated to version 27000"));
    }
};

// Texts need no window, so the test runs with a plain core application and no display.
QTEST_GUILESS_MAIN(TestUpdateText)
#include "test_update_text.moc"
