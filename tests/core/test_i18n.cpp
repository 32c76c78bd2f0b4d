/*
 * Tests the catalogue of interface texts: which language a locale picks, what loads when a file is
 * missing or broken, how plural forms and placeholders are filled in, and that Qt's own texts
 * follow. The catalogue is one process-wide object, so its folder and language carry over from
 * test to test. init() points it at a temporary folder with fresh small files, and a test then
 * calls set_language() before it looks up a text. The first use of that object detects the
 * language, so main() has to set the locale before it creates the test object.
 */
#include "i18n/i18n.h"
#include "i18n/plural.h"
#include "i18n/qt_translations.h"
#include "support/test_env.h"
#include "utils/platform.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

using namespace tolvane;

namespace {

// Everything written to std::cout while the object lives.
class StdoutCapture {
public:
    StdoutCapture()
        : _old(std::cout.rdbuf(_buffer.rdbuf()))
    {
    }
    // Must run before _buffer dies, or std::cout would keep a pointer to a destroyed stream
    // buffer.
    ~StdoutCapture() { std::cout.rdbuf(_old); }
    QString text() const { return QString::fromStdString(_buffer.str()); }

private:
    // Declared before _old: members are initialized in this order, and the initializer of _old
    // already uses this buffer.
    std::ostringstream _buffer;
    std::streambuf *_old;
};

QString real_translations_dir()
{
    return QDir(QStringLiteral(TOLVANE_TEST_DIR "/../i18n/translations")).absolutePath();
}

}  // namespace

class TestI18n : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestHome> _home;
    QTemporaryDir _dir;
    I18n &i18n = I18n::instance();

    void write(const QString &code, const QByteArray &content)
    {
        test::write_file(_dir.filePath(code + QStringLiteral(".json")), content);
    }
    void write_texts(const QString &code, const QVariantMap &texts)
    {
        // Built through the JSON library so quotes and backslashes in a test text are escaped as
        // needed. Values are turned into strings, so a test that needs other JSON types calls
        // write() with raw text.
        nlohmann::json object = nlohmann::json::object();
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            object[it.key().toStdString()] = it.value().toString().toStdString();
        write(code, QByteArray::fromStdString(object.dump()));
    }
    void remove(const QString &code) { QFile::remove(_dir.filePath(code + QStringLiteral(".json"))); }

private slots:
    void initTestCase()
    {
        // Qt Test calls this once before the first init(), which is the only moment the folder and
        // language picked at first use can still be seen.
        _home = std::make_unique<test::TestHome>();
        // First use (this class's construction) came after main() set a German locale.
        QCOMPARE(i18n.translations_dir(), application_base_dir() + QStringLiteral("/i18n/translations"));
        QCOMPARE(get_current_language(), QStringLiteral("de"));
        QFile de(real_translations_dir() + QStringLiteral("/de.json"));
        QVERIFY(de.open(QIODevice::ReadOnly));
        const auto texts = nlohmann::json::parse(de.readAll().toStdString());
        QCOMPARE(
            t(QStringLiteral("nav_settings")), QString::fromStdString(texts.at("nav_settings").get<std::string>()));
    }

    void init()
    {
        QVERIFY(_dir.isValid());
        // Removes what the previous test wrote, since the temporary folder lives as long as the
        // test object.
        for (const QString &code : QDir(_dir.path()).entryList({ QStringLiteral("*.json") }))
            QFile::remove(_dir.filePath(code));
        i18n.set_translations_dir(_dir.path());
        write_texts(QStringLiteral("en"), { { QStringLiteral("history_title"), QStringLiteral("History") } });
        write_texts(QStringLiteral("de"), { { QStringLiteral("history_title"), QStringLiteral("Verlauf") } });
        write_texts(QStringLiteral("fr"), { { QStringLiteral("history_title"), QStringLiteral("Historique") } });
    }

    void detect_language_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pt_BR") << "pt_BR"
                               << "pt";
        QTest::newRow("pt_PT") << "pt_PT"
                               << "pt";
        QTest::newRow("zh_TW") << "zh_TW"
                               << "zh";
        QTest::newRow("de_DE") << "de_DE"
                               << "de";
        // RU_ru must give ru: the match ignores case here, while set_language() takes DE for an
        // unknown code.
        QTest::newRow("upper case") << "RU_ru"
                                    << "ru";
        QTest::newRow("no territory") << "ja"
                                      << "ja";
        QTest::newRow("nl_NL unsupported") << "nl_NL"
                                           << "en";
        QTest::newRow("C locale") << "C"
                                  << "en";
        QTest::newRow("empty") << ""
                               << "en";
        // Null is not read as "use the system's locale": that is German here and would give de.
        QTest::newRow("null") << QString() << "en";
    }
    void detect_language()
    {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        // Works on the locale passed in and not on the process's own, so a row cannot depend on
        // the machine.
        QCOMPARE(I18n::_detect_system_language(locale), expected);
    }

    void load_fallbacks_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("remove_de");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("text");
        QTest::newRow("table code") << "de" << false << "de"
                                    << "Verlauf";
        QTest::newRow("unknown code") << "xx" << false << "en"
                                      << "History";
        QTest::newRow("empty code") << "" << false << "en"
                                    << "History";
        QTest::newRow("code not lower case") << "DE" << false << "en"
                                             << "History";
        // Not a code from the language table, so it must not be made into a path that leaves the
        // folder.
        QTest::newRow("path as code") << "../de" << false << "en"
                                      << "History";
        QTest::newRow("missing file") << "de" << true << "en"
                                      << "History";
    }
    void load_fallbacks()
    {
        QFETCH(QString, code);
        QFETCH(bool, remove_de);
        QFETCH(QString, current);
        QFETCH(QString, text);
        // French is neither the code asked for nor the fallback in any row, so a language left
        // from before cannot pass for the right result.
        QVERIFY(set_language(QStringLiteral("fr")));
        if (remove_de)
            remove(QStringLiteral("de"));
        StdoutCapture out;
        // Falling back to English counts as success and prints nothing, unlike the failures in
        // failed_load().
        QVERIFY(set_language(code));
        QCOMPARE(get_current_language(), current);
        QCOMPARE(t(QStringLiteral("history_title")), text);
        QCOMPARE(out.text(), QString());
    }

    void failed_load_data()
    {
        QTest::addColumn<QByteArray>("de_content");  // empty: no de.json
        QTest::addColumn<bool>("remove_en");
        QTest::newRow("invalid JSON") << QByteArray("{\"history_title\": ") << false;
        // A blank stands for the empty file, because a truly empty value tells failed_load() to
        // remove de.json.
        QTest::newRow("empty file") << QByteArray(" ") << false;
        QTest::newRow("top level array") << QByteArray("[\"history_title\"]") << false;
        QTest::newRow("top level string") << QByteArray("\"Verlauf\"") << false;
        // The byte ff never occurs in valid UTF-8, so the parser refuses the file although its
        // JSON structure is sound.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"history_title\": \"Verl\xff\"}") << false;
        // A missing de.json alone would fall back to English; with en.json gone too there is
        // nothing left to load.
        QTest::newRow("no de and no en") << QByteArray() << true;
    }
    void failed_load()
    {
        QFETCH(QByteArray, de_content);
        QFETCH(bool, remove_en);
        QVERIFY(set_language(QStringLiteral("fr")));
        if (de_content.isEmpty())
            remove(QStringLiteral("de"));
        else
            write(QStringLiteral("de"), de_content);
        if (remove_en)
            remove(QStringLiteral("en"));

        StdoutCapture out;
        // In all rows but the last en.json is still there, yet the load fails: a file that exists
        // but cannot be used is not replaced by English.
        QVERIFY(!set_language(QStringLiteral("de")));
        const QString line = out.text();
        QVERIFY2(line.startsWith(QStringLiteral("Error loading language file: ")), qPrintable(line));
        QVERIFY2(line.endsWith(QLatin1Char('\n')) && line.count(QLatin1Char('\n')) == 1, qPrintable(line));
        // The language code stays French, but the French texts are gone: lookups give the key
        // until a load succeeds.
        QCOMPARE(get_current_language(), QStringLiteral("fr"));
        QCOMPARE(t(QStringLiteral("history_title")), QStringLiteral("history_title"));
        QCOMPARE(
            t(QStringLiteral("history_title"), { { QStringLiteral("count"), 1 } }), QStringLiteral("history_title"));
    }

    void members_that_are_not_texts_show_as_keys()
    {
        // Only "a" is a text. A number, null, an array and an object without plural forms do not
        // fail the load; each is treated as a missing key.
        write(QStringLiteral("de"), R"({"a": "A", "b": 5, "c": null, "d": {"x": "y"}, "e": ["z"]})");
        QVERIFY(set_language(QStringLiteral("de")));
        QCOMPARE(get_current_language(), QStringLiteral("de"));
        QCOMPARE(t(QStringLiteral("a")), QStringLiteral("A"));
        for (const char *key : { "b", "c", "d", "e", "missing" })
            QCOMPARE(t(QLatin1String(key)), QLatin1String(key));
    }

    // The shipped catalogue: a counted text takes the form of its number, by the
    // language's own rule (Russian's three forms, German's two, Japanese's one).
    void counted_texts_take_their_number_s_form_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("category");
        // Russian looks at the last digit, except for numbers ending in 11 to 14: 21 and 101 take
        // one, 23 takes few, and 11, 12 and 111 take many.
        const std::initializer_list<std::pair<int, const char *>> russian
            = { { 1, "one" }, { 21, "one" }, { 101, "one" }, { 2, "few" }, { 4, "few" }, { 23, "few" }, { 0, "many" },
                  { 5, "many" }, { 11, "many" }, { 12, "many" }, { 14, "many" }, { 111, "many" }, { 112, "many" } };
        for (const auto &[n, category] : russian)
            QTest::newRow(qPrintable(QStringLiteral("ru %1").arg(n))) << "ru" << n << category;
        for (const auto &[n, category] : std::initializer_list<std::pair<int, const char *>> {
                 { 1, "one" }, { 0, "other" }, { 2, "other" }, { 11, "other" }, { 21, "other" } })
            QTest::newRow(qPrintable(QStringLiteral("de %1").arg(n))) << "de" << n << category;
        for (const int n : { 0, 1, 2, 5 })
            QTest::newRow(qPrintable(QStringLiteral("ja %1").arg(n))) << "ja" << n << "other";
        // French counts 0 as one; a round million takes "de".
        QTest::newRow("fr 0") << "fr" << 0 << "one";
        QTest::newRow("fr 1000000") << "fr" << 1000000 << "many";
        QTest::newRow("fr 1000001") << "fr" << 1000001 << "other";
    }

    void counted_texts_take_their_number_s_form()
    {
        QFETCH(QString, code);
        QFETCH(int, count);
        QFETCH(QString, category);
        QCOMPARE(plural_category(code, count), category);
        QFile file(real_translations_dir() + QLatin1Char('/') + code + QStringLiteral(".json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto texts = nlohmann::json::parse(file.readAll().toStdString());
        i18n.set_translations_dir(real_translations_dir());
        QVERIFY(set_language(code));
        for (const char *key : { "quarantine_confirm_delete", "scan_action_failed", "updates_result_all" }) {
            // The expected form comes from the shipped file. at() throws if the category is
            // missing, so each tested language needs that form for these keys.
            QString form = QString::fromStdString(texts.at(key).at(category.toStdString()).get<std::string>());
            form.replace(QStringLiteral("{count}"), QString::number(count));
            QCOMPARE(t(QString::fromLatin1(key), { { QStringLiteral("count"), count } }), form);
        }
        // This text counts with {days} and not {count}, so the number that picks the form is found
        // under another name as well.
        const QString days
            = QString::fromStdString(texts.at("dashboard_days_ago").at(category.toStdString()).get<std::string>());
        QCOMPARE(t(QStringLiteral("dashboard_days_ago"), { { QStringLiteral("days"), count } }),
            QString(days).replace(QStringLiteral("{days}"), QString::number(count)));
    }

    // Forms read from a file: the general one without a number or for a missing form,
    // a form that is not a text left out, plain texts beside them untouched.
    void plural_forms_fall_back_to_the_general_one()
    {
        // Russian has forms this file leaves out or fills with a number, so 3 (few) and 5 (many)
        // both have to end at other, while 1 finds its own form.
        write(QStringLiteral("ru"),
            R"({"quarantine_confirm_delete": {"one": "{count} one", "few": 7, "other": "{count} other"},
                "history_title": "История", "empty_forms": {"one": 1}})");
        QVERIFY(set_language(QStringLiteral("ru")));
        const auto counted = [](int n) {
            return t(QStringLiteral("quarantine_confirm_delete"), { { QStringLiteral("count"), n } });
        };
        QCOMPARE(counted(1), QStringLiteral("1 one"));
        QCOMPARE(counted(3), QStringLiteral("3 other"));  // "few" is no text
        QCOMPARE(counted(5), QStringLiteral("5 other"));  // no "many"
        // Without values no number can pick a form and nothing is filled in, so the general form
        // shows its raw placeholder.
        QCOMPARE(t(QStringLiteral("quarantine_confirm_delete")), QStringLiteral("{count} other"));
        // A count that is no whole number picks no form.
        QCOMPARE(t(QStringLiteral("quarantine_confirm_delete"), { { QStringLiteral("count"), QStringLiteral("x") } }),
            QStringLiteral("x other"));
        QCOMPARE(t(QStringLiteral("history_title")), QStringLiteral("История"));
        // Its one form is a number and there is no general form, so no text is left and the key
        // shows.
        QCOMPARE(t(QStringLiteral("empty_forms")), QStringLiteral("empty_forms"));
    }

    void placeholders_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariantHash>("values");
        QTest::addColumn<QString>("expected");
        const QVariantHash seven { { QStringLiteral("count"), 7 } };
        const QVariantHash none;
        QTest::newRow("integer") << "Files: {count}" << seven << "Files: 7";
        QTest::newRow("empty text value") << "Files: {count}" << QVariantHash { { "count", QString() } } << "Files: ";
        QTest::newRow("no grouping") << "{count}" << QVariantHash { { "count", 1234567 } } << "1234567";
        QTest::newRow("64-bit") << "{count}" << QVariantHash { { "count", qlonglong(10000000000) } } << "10000000000";
        QTest::newRow("negative") << "{count}" << QVariantHash { { "count", -3 } } << "-3";
        // A value put into the text is not searched for placeholders again; a file name with
        // {count} in it stays as it is.
        QTest::newRow("text value kept as is")
            << "{file}" << QVariantHash { { "file", "/t/{count}.txt" } } << "/t/{count}.txt";
        QTest::newRow("two names, one unused value")
            << "{file}: {threat}" << QVariantHash { { "file", "a" }, { "threat", "Eicar" }, { "count", 1 } }
            << "a: Eicar";
        QTest::newRow("same name twice") << "{count}/{count}" << seven << "7/7";
        // Doubled braces turn into single ones only when values are passed and the whole text can
        // be filled; rows below show both exceptions.
        QTest::newRow("doubled braces with values") << "{{count}} = {count}" << seven << "{count} = 7";
        QTest::newRow("doubled braces only") << "{{count}}" << seven << "{count}";
        QTest::newRow("doubled braces without values") << "{{count}}" << none << "{{count}}";
        QTest::newRow("placeholder without values") << "Files: {count}" << none << "Files: {count}";
        QTest::newRow("name not passed") << "Scanning {file}" << seven << "Scanning {file}";
        // The text is filled as a whole or not at all: {file} has no value, so the doubled braces
        // before it stay doubled too.
        QTest::newRow("failure keeps doubled braces") << "{{x}} {file}" << seven << "{{x}} {file}";
        QTest::newRow("unmatched open") << "Files: {count" << seven << "Files: {count";
        QTest::newRow("unmatched close") << "Files: count}" << seven << "Files: count}";
        // The {count} after the stray brace is valid and has a value, but one error leaves the
        // whole text as written.
        QTest::newRow("lone close before name") << "} {count}" << seven << "} {count}";
        QTest::newRow("empty pair") << "{} {count}" << seven << "{} {count}";
        QTest::newRow("number") << "{0} {count}" << seven << "{0} {count}";
        QTest::newRow("format suffix") << "{count:d}" << seven << "{count:d}";
        QTest::newRow("nested brace") << "{co{count}}" << seven << "{co{count}}";
        QTest::newRow("no braces") << "Done" << seven << "Done";
    }
    void placeholders()
    {
        QFETCH(QString, text);
        QFETCH(QVariantHash, values);
        QFETCH(QString, expected);
        write_texts(QStringLiteral("en"), { { QStringLiteral("k"), text } });
        QVERIFY(set_language(QStringLiteral("en")));
        QCOMPARE(t(QStringLiteral("k"), values), expected);
    }

    void missing_key_shows_as_key()
    {
        for (const QString &code : { QStringLiteral("en"), QStringLiteral("de") }) {
            QVERIFY(set_language(code));
            QCOMPARE(t(QStringLiteral("no_such_key")), QStringLiteral("no_such_key"));
            QCOMPARE(
                t(QStringLiteral("no_such_key"), { { QStringLiteral("count"), 2 } }), QStringLiteral("no_such_key"));
        }
    }

    void language_table()
    {
        auto languages = get_available_languages();
        const QStringList codes { "es", "en", "fr", "de", "pt", "it", "zh", "ja", "ru" };
        QCOMPARE(languages.size(), size_t(9));
        for (size_t i = 0; i < languages.size(); ++i)
            QCOMPARE(languages[i].first, codes[qsizetype(i)]);
        QCOMPARE(languages[0].second, QStringLiteral("Español"));
        QCOMPARE(languages[6].second, QStringLiteral("简体中文"));

        languages[0].second = QStringLiteral("changed");
        languages.pop_back();
        QCOMPARE(get_available_languages().size(), size_t(9));
        QCOMPARE(get_available_languages()[0].second, QStringLiteral("Español"));

        QVERIFY(set_language(QStringLiteral("de")));
        QCOMPARE(i18n.get_language_name(), QStringLiteral("Deutsch"));
        QCOMPARE(i18n.get_language_name(QStringLiteral("ja")), QStringLiteral("日本語"));
        QCOMPARE(i18n.get_language_name(QStringLiteral("nl")), QStringLiteral("nl"));
    }

    void lookups_during_language_swaps()
    {
        // Every lookup must see one whole catalogue: the English or the German text, never the key.
        QVariantMap en, de;
        for (int i = 0; i < 200; ++i) {
            const QString key = QStringLiteral("k%1").arg(i);
            en[key] = QStringLiteral("E%1 {count}").arg(i);
            de[key] = QStringLiteral("D%1 {count}").arg(i);
        }
        write_texts(QStringLiteral("en"), en);
        write_texts(QStringLiteral("de"), de);
        QVERIFY(set_language(QStringLiteral("en")));

        std::atomic<bool> done { false };
        // Readers count mistakes instead of using QCOMPARE, which on failure would only return
        // from the thread's lambda; the totals are checked on the main thread after the join.
        std::atomic<int> bad { 0 };
        std::atomic<long> lookups { 0 };
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&] {
                int i = 0;
                while (!done.load()) {
                    const int n = i++ % 200;
                    const QString text = t(QStringLiteral("k%1").arg(n), { { QStringLiteral("count"), n } });
                    // arg() replaces both %1 markers with n, so n = 7 allows "E7 7" or "D7 7". A
                    // bare "k7" or an unfilled placeholder counts as bad.
                    if (text != QStringLiteral("E%1 %1").arg(n) && text != QStringLiteral("D%1 %1").arg(n))
                        ++bad;
                    // A swap may fall between the two calls, so the code is checked by itself and
                    // not against the text just read.
                    const QString language = get_current_language();
                    if (language != QStringLiteral("en") && language != QStringLiteral("de"))
                        ++bad;
                    ++lookups;
                }
            });
        }
        // Even steps load German and odd ones English. English is current at the start, so each
        // step is a real change while the readers run.
        for (int i = 0; i < 200; ++i)
            QVERIFY(set_language(i % 2 ? QStringLiteral("en") : QStringLiteral("de")));
        done = true;
        for (auto &reader : readers)
            reader.join();
        QCOMPARE(bad.load(), 0);
        // Guards against a pass in which no reader got to look anything up.
        QVERIFY(lookups.load() > 0);
    }

    void qt_own_texts_follow_the_language()
    {
        const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!QFile::exists(dir + QStringLiteral("/qtbase_de.qm")))
            QSKIP("Qt's translations are not installed (Debian: qt6-translations-l10n)");
        auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
        QStringList untranslated;
        for (const auto &[code, name] : get_available_languages()) {
            // English is left out because its text equals the source text, so a missing
            // translation could not be told from a right one.
            if (code == QLatin1String("en"))
                continue;
            if (!install_qt_translations(code) || cancel() == QLatin1String("Cancel"))
                untranslated << code;
        }
        QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join(QLatin1Char(' '))));
        QVERIFY(install_qt_translations(QStringLiteral("de")));
        QCOMPARE(cancel(), QStringLiteral("Abbrechen"));
        install_qt_translations(QStringLiteral("en"));
        QCOMPARE(cancel(), QStringLiteral("Cancel"));

        // No file for the language: English, without a word.
        QTemporaryDir empty;
        // From here on a warning in this test is a failure; this is how the silence is checked.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QVERIFY(!install_qt_translations(QStringLiteral("de"), empty.path()));
        QCOMPARE(cancel(), QStringLiteral("Cancel"));
    }
};

// A main of its own instead of Qt Test's macro, because that would give no place to set the locale
// before the application and the test object exist.
int main(int argc, char *argv[])
{
    // The catalogue detects its language on first use; give it a known locale first.
    qputenv("LC_ALL", "de_DE.UTF-8");
    // LC_ALL overrides LANG; both are set so it does not matter which one the detection reads.
    qputenv("LANG", "de_DE.UTF-8");
    QCoreApplication app(argc, argv);
    TestI18n test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_i18n.moc"
