// Checks the shipped translation files against the program's key set (i18n/keys.json)
// and the keys the sources look up.

#include "i18n/i18n.h"
#include "i18n/plural.h"
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

using namespace tolvane;
using nlohmann::json;

namespace {

// TOLVANE_TEST_DIR has to be a string literal, since it is joined to "/.." at compile time.
// absolutePath() folds the "..", so the paths built on the result hold no step back through the
// tests directory.
QString repo_root()
{
    return QDir(QStringLiteral(TOLVANE_TEST_DIR "/..")).absolutePath();
}

// A file that can't be opened gives a null value, and text that isn't JSON gives a discarded one,
// because parse() runs with exceptions off. Neither is an object, so one is_object() check in the
// caller covers both failures.
json read_json(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return json();
    return json::parse(f.readAll().toStdString(), nullptr, false);
}

// Placeholder names a text uses; doubled braces are literal braces. Any brace left
// over after that (a lone one) is reported as the name "<stray brace>".
QSet<QString> placeholders_of(QString text)
{
    // Doubled braces have to go before the fields are looked for. "{count} of {{x}}" becomes
    // "{count} of x" and yields only "count"; in the other order the inner "{x}" would count as a
    // placeholder.
    text.replace(QStringLiteral("{{"), QString()).replace(QStringLiteral("}}"), QString());
    QSet<QString> names;
    static const QRegularExpression field(QStringLiteral("\\{([^{}]*)\\}"));
    for (const auto &m : field.globalMatch(text))
        names.insert(m.captured(1));
    // Works on the local copy: with every complete field removed, a brace that remains has no
    // partner. "{a{b}" gives the name "b", leaves "{a", and so adds the stray-brace name, which
    // makes the comparison with the expected set fail.
    if (text.remove(field).contains(QRegularExpression(QStringLiteral("[{}]"))))
        names.insert(QStringLiteral("<stray brace>"));
    return names;
}

// Sorted because a QSet has no fixed iteration order; the same mismatch therefore reads the same
// in each run's message.
QString names(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(QStringLiteral(", "));
}

// A catalogue entry's texts: a plain text as itself (with no form name), plural forms
// each with its category ("[one]"). Empty for anything else; a form that is not a text
// shows as an empty text.
std::vector<std::pair<QString, QString>> forms_of(const json &value)
{
    if (value.is_string())
        return { { QString(), QString::fromStdString(value.get<std::string>()) } };
    std::vector<std::pair<QString, QString>> forms;
    // An object with no members passes this test but adds nothing, so it comes back empty, just
    // like a number or a null, and the key check reports it as neither a text nor plural forms.
    if (value.is_object()) {
        for (const auto &[category, text] : value.items())
            forms.emplace_back(QStringLiteral("[%1]").arg(QString::fromStdString(category)),
                text.is_string() ? QString::fromStdString(text.get<std::string>()) : QString());
    }
    return forms;
}

// Source files of the program, outside the tests and any build directory.
QStringList program_sources()
{
    QStringList files;
    const QDir root(repo_root());
    for (const QFileInfo &entry : root.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString name = entry.fileName();
        // The names are filtered at the top level only, and for files as well as directories:
        // "build-debug" and ".git" are both left out. Below an accepted directory the iterator
        // takes every .cpp and .h file it meets, also in a nested directory called "tests".
        if (name.startsWith(QLatin1Char('.')) || name.startsWith(QStringLiteral("build"))
            || name == QStringLiteral("tests"))
            continue;
        if (entry.isFile()) {
            if (name.endsWith(QStringLiteral(".cpp")) || name.endsWith(QStringLiteral(".h")))
                files << entry.filePath();
            continue;
        }
        QDirIterator it(entry.filePath(), { QStringLiteral("*.cpp"), QStringLiteral("*.h") }, QDir::Files,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    return files;
}

}  // namespace

// Each test reads the JSON files itself and checks them as data; only files_match_key_set also
// goes through the catalogue's own functions. Most problems are gathered in lists and judged at
// the end, so a single run names all the faulty keys rather than the first one.
class TestTranslations : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestHome> _home;
    // Maps each text key to the list of placeholder names its text takes; the list is empty for a
    // text without any. Filled once by initTestCase and only read after that.
    json _keys;
    QString _dir = repo_root() + QStringLiteral("/i18n/translations");

private slots:
    // QtTest runs this before the other tests and runs none of them if it fails, so they can rely
    // on _keys being an object.
    void initTestCase()
    {
        _home = std::make_unique<test::TestHome>();
        _keys = read_json(repo_root() + QStringLiteral("/i18n/keys.json"));
        // The lower bound on the size matters because the tests loop over _keys: an empty or badly
        // cut table would let those loops pass with nothing checked.
        QVERIFY2(_keys.is_object() && _keys.size() >= 94, "i18n/keys.json is missing or not a key table");
        // Points the catalogue at the same directory as _dir, so it has to come before
        // set_language() in files_match_key_set; otherwise the file checked as JSON and the one
        // loaded could differ.
        I18n::instance().set_translations_dir(_dir);
    }

    // One row per language the program offers, so a language added to get_available_languages() is
    // tested without a change here, and fails until its file exists.
    void files_match_key_set_data()
    {
        QTest::addColumn<QString>("code");
        for (const auto &[code, name] : get_available_languages())
            QTest::newRow(qPrintable(code)) << code;
    }
    // Compares keys in both directions, then the placeholders of each form, and only then loads
    // the language through the catalogue. QVERIFY2 leaves the function at the first failure, so
    // the later steps run only on a file whose keys and placeholders already match.
    void files_match_key_set()
    {
        QFETCH(QString, code);
        const json texts = read_json(_dir + QLatin1Char('/') + code + QStringLiteral(".json"));
        QVERIFY2(texts.is_object(), "file missing, not valid JSON, or not an object");

        QStringList missing, extra, wrong;
        for (const auto &[key, placeholders] : _keys.items()) {
            if (!texts.contains(key)) {
                missing << QString::fromStdString(key);
                continue;
            }
            // Compared as sets, so the order of placeholders and their repetition are free: a
            // translation may move {count} or use it twice. Each plural form is held to the full
            // set, so a "one" form that spells out the number instead of using {count} is
            // reported.
            QSet<QString> expected;
            for (const auto &p : placeholders)
                expected.insert(QString::fromStdString(p.get<std::string>()));
            // A text, or (counted) its plural forms: each a non-empty text naming every placeholder.
            const std::vector<std::pair<QString, QString>> forms = forms_of(texts.at(key));
            if (forms.empty())
                wrong << QString::fromStdString(key) + QStringLiteral(": neither a text nor plural forms");
            for (const auto &[form, text] : forms) {
                const QString where = QString::fromStdString(key) + form;
                if (text.isEmpty()) {
                    wrong << where + QStringLiteral(": not a non-empty text");
                    continue;
                }
                const QSet<QString> found = placeholders_of(text);
                // The three values go into a single arg() call, which fills all the markers in one
                // pass; a "%1" that came from a file would not be replaced by a later value.
                if (found != expected)
                    wrong << QStringLiteral("%1: names {%2}, takes {%3}").arg(where, names(found), names(expected));
            }
        }
        // The loop above can't see keys that only the file has, such as one left behind after a
        // rename in keys.json.
        for (const auto &[key, text] : texts.items()) {
            if (!_keys.contains(key))
                extra << QString::fromStdString(key);
        }
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing: ") + missing.join(QStringLiteral(", "))));
        QVERIFY2(extra.isEmpty(), qPrintable(QStringLiteral("not in keys.json: ") + extra.join(QStringLiteral(", "))));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));

        // The history page strips ": " from this text to get a column title.
        const QString files = QString::fromStdString(texts.at("scan_files_scanned").get<std::string>());
        // Takes a label that neither starts nor ends with a space, then exactly ": {count}" up to
        // the end. "Files scanned: {count}" captures "Files scanned".
        static const QRegularExpression form(QStringLiteral("^(\\S(?:.*\\S)?): \\{count\\}$"));
        const auto m = form.match(files);
        // The label must not hold a second ": ", or the cut would be ambiguous: "Scan: files:
        // {count}" matches the pattern with "Scan: files" captured, and is refused here.
        QVERIFY2(m.hasMatch() && !m.captured(1).contains(QStringLiteral(": ")), qPrintable(files));

        // The catalogue itself loads the file and fills every placeholder.
        QVERIFY(set_language(code));
        // Confirms that the catalogue now reports the requested language, so the texts fetched
        // below are judged under the right row.
        QCOMPARE(get_current_language(), code);
        for (const auto &[key, placeholders] : _keys.items()) {
            if (placeholders.empty())
                continue;
            // Every placeholder gets the same number, so a counted text is tried through t() for
            // 42 only. Its other forms are covered by the placeholder comparison above.
            TValues values;
            for (const auto &p : placeholders)
                values.insert(QString::fromStdString(p.get<std::string>()), 42);
            const QString shown = t(QString::fromStdString(key), values);
            // Both halves are needed: "42 of {total}" contains the number but still has an
            // unfilled name. A text with placeholders therefore can't display a literal opening
            // brace either.
            QVERIFY2(shown.contains(QStringLiteral("42")) && !shown.contains(QLatin1Char('{')), qPrintable(shown));
        }
    }

    // Every text with a number in it is declared: counted (plural forms, those of each
    // language: Russian one/few/many, English and German one/other, Japanese and Chinese
    // one form) or neutral (the number stands as a value, "Files scanned: 5").
    void counted_texts_have_the_plural_forms_of_each_language()
    {
        const json declared = read_json(repo_root() + QStringLiteral("/i18n/plural_keys.json"));
        QVERIFY2(declared.is_object() && declared.contains("counted") && declared.contains("neutral"),
            "i18n/plural_keys.json is missing or has no counted and neutral lists");
        const auto listed = [&](const char *list, const std::string &key) {
            const json &keys = declared.at(list);
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        QStringList wrong;
        for (const auto &[key, placeholders] : _keys.items()) {
            // A number is recognised by these two placeholder names alone. A new numeric
            // placeholder has to be added here, or its texts will not be required to appear in
            // either list.
            const bool numbered = std::any_of(
                placeholders.begin(), placeholders.end(), [](const json &p) { return p == "count" || p == "days"; });
            const QString name = QString::fromStdString(key);
            if (numbered && !listed("counted", key) && !listed("neutral", key))
                wrong << name
                        + QStringLiteral(": takes a number; list it in i18n/plural_keys.json as counted (with "
                                         "plural forms) or neutral");
            if (!numbered && listed("counted", key))
                wrong << name + QStringLiteral(": counted but takes neither {count} nor {days}");
        }
        for (const auto &[code, language_name] : get_available_languages()) {
            const json texts = read_json(_dir + QLatin1Char('/') + code + QStringLiteral(".json"));
            QVERIFY(texts.is_object());
            // The forms come from the program's own plural rules, so a change there changes what
            // the files must contain.
            const QStringList required = plural_categories(code);
            for (const auto &key_json : declared.at("counted")) {
                const std::string key = key_json.get<std::string>();
                const QString where = QStringLiteral("%1 (%2)").arg(QString::fromStdString(key), code);
                // A key the file lacks becomes a null value here instead of an exception, and is
                // then reported by the same branch as a plain text.
                const json entry = texts.value(key, json());
                if (!entry.is_object()) {
                    wrong << where + QStringLiteral(": a plain text; needs the forms ")
                            + required.join(QLatin1Char('/'));
                    continue;
                }
                for (const QString &category : required)
                    if (!entry.contains(category.toStdString()))
                        wrong << where + QStringLiteral(": no \"%1\" form").arg(category);
                // "other" is accepted in each language, even where it isn't required: a Russian
                // entry with one/few/many/other passes, while a "few" form in the English file is
                // reported.
                for (const auto &[category, text] : entry.items()) {
                    const QString form = QString::fromStdString(category);
                    if (!required.contains(form) && form != QStringLiteral("other"))
                        wrong << where + QStringLiteral(": \"%1\" is no plural form of this language").arg(form);
                }
            }
            for (const auto &key_json : declared.at("neutral"))
                if (!texts.value(key_json.get<std::string>(), json()).is_string())
                    wrong << QStringLiteral("%1 (%2): neutral, so one plain text")
                                 .arg(QString::fromStdString(key_json.get<std::string>()), code);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("\n"))));
    }

    void files_are_translated_data() { files_match_key_set_data(); }
    void files_are_translated()
    {
        // A few texts may rightly match English ("Error", "Version 3.0.0"); a copied file would not.
        QFETCH(QString, code);
        // English compared with itself would match in every text. The skip ends this row only; the
        // other languages still run.
        if (code == QStringLiteral("en"))
            QSKIP("the reference language");
        const json en = read_json(_dir + QStringLiteral("/en.json"));
        const json texts = read_json(_dir + QLatin1Char('/') + code + QStringLiteral(".json"));
        QVERIFY(en.is_object() && texts.is_object());
        QStringList same;
        for (const auto &[key, text] : texts.items()) {
            // Entries are compared whole, so a counted text is the same only if all its forms and
            // their categories are equal. Keys that English lacks are passed over here, as
            // files_match_key_set deals with them.
            if (en.contains(key) && en.at(key) == text)
                same << QString::fromStdString(key);
        }
        // Fewer than a tenth of the texts may match. With 94 texts, 9 matches pass (90 < 94) and
        // 10 fail (100). An empty file fails too, because 0 < 0 is false.
        QVERIFY2(same.size() * 10 < int(texts.size()),
            qPrintable(QStringLiteral("same as English: ") + same.join(QStringLiteral(", "))));
    }

    // The mechanical half of i18n/GLOSSARY.md: one form of colon, apostrophe, quotation
    // mark and ellipsis per language, and none of the words the glossary replaced.
    void files_follow_the_glossary_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("retired");  // patterns of words the glossary replaced
        const QStringList none;
        QTest::newRow("en") << "en" << none;
        // The patterns are case-sensitive and match anywhere in a text, so "Prüfung" is found at
        // the start of a compound, but not inside "Überprüfung", where the p is small.
        QTest::newRow("de") << "de"
                            << QStringList { QStringLiteral("Prüfung"), QStringLiteral("Prüfengine"),
                                   QStringLiteral("Vorgang") };
        QTest::newRow("fr") << "fr" << QStringList { QStringLiteral("réglage") };
        QTest::newRow("es") << "es" << QStringList { QStringLiteral("supervis") };
        // Stems catch several inflections at once. The lookbehind in the second pattern lets
        // "aguarde" through while "guardar" is still found.
        QTest::newRow("pt") << "pt"
                            << QStringList { QStringLiteral("ficheiro"), QStringLiteral("(?<![Aa])guard"),
                                   QStringLiteral("[Ee]limin"), QStringLiteral("regist[ao]"),
                                   QStringLiteral("arranque"), QStringLiteral("transferência"),
                                   QStringLiteral("vigi[aá]"), QStringLiteral("anulad"), QStringLiteral("[Mm]otor"),
                                   QStringLiteral("[Vv]erificaç"), QStringLiteral("já não") };
        QTest::newRow("it") << "it" << QStringList { QStringLiteral("[Ss]cansion"), QStringLiteral("sorvegli") };
        QTest::newRow("zh") << "zh"
                            << QStringList { QStringLiteral("实时保护"), QStringLiteral("撤消"),
                                   QStringLiteral("病毒定义"), QStringLiteral("监视") };
        // The lookahead spares the longer term that continues with ファイル; only the shorter form on
        // its own counts as retired.
        QTest::newRow("ja") << "ja"
                            << QStringList { QStringLiteral("ウイルス定義(?!ファイル)"), QStringLiteral("隔離領域") };
        QTest::newRow("ru") << "ru" << QStringList { QStringLiteral("[Жж]урнал"), QStringLiteral("движ") };
    }
    void files_follow_the_glossary()
    {
        QFETCH(QString, code);
        QFETCH(QStringList, retired);
        const json texts = read_json(_dir + QLatin1Char('/') + code + QStringLiteral(".json"));
        QVERIFY(texts.is_object());
        const QChar nbsp(0x00A0);
        const bool english = code == QStringLiteral("en");
        const bool french = code == QStringLiteral("fr");
        const bool chinese = code == QStringLiteral("zh");
        // A colon that ends a label or clause (not the one inside 03:00 or HH:MM).
        static const QRegularExpression ascii_colon(QStringLiteral("(\\s?):(?=\\s|$)"));
        static const QRegularExpression wide_colon_space(QStringLiteral("：\\s"));
        // The preceding character is optional so that a mark at the very start of a text still
        // matches; the capture is then empty, which is not a non-breaking space, and it is
        // reported like an ordinary space.
        static const QRegularExpression french_mark(QStringLiteral("(.?)([?!;»])"));
        static const QRegularExpression french_open(QStringLiteral("«(.?)"));

        QStringList wrong;
        // Every text, each plural form on its own ("key[one]").
        std::vector<std::pair<QString, QString>> all;
        for (const auto &[key_text, value] : texts.items())
            for (const auto &[form, text] : forms_of(value))
                all.emplace_back(QString::fromStdString(key_text) + form, text);
        for (const auto &[key, text] : all) {
            auto fault = [&](const QString &what) { wrong << key + QStringLiteral(": ") + what; };

            if (text.contains(QStringLiteral("...")))
                fault(QStringLiteral("three dots instead of …"));
            // The rule is reversed for English: it must use the ASCII apostrophe, the other
            // languages the typographic one.
            if (english ? text.contains(QChar(0x2019)) : text.contains(QLatin1Char('\'')))
                fault(english ? QStringLiteral("’ in English") : QStringLiteral("ASCII apostrophe"));
            if (!english && text.contains(QLatin1Char('"')))
                fault(QStringLiteral("ASCII quotation mark"));

            // The history page cuts ": " out of this one text, so it keeps the ASCII form.
            const bool fixed_form = key == QStringLiteral("scan_files_scanned");
            // In Chinese each such colon is wrong in itself, so the space before it is not looked
            // at; elsewhere, and in the fixed text, only a space before it counts. "03:00" never
            // matches, as no space or text end follows the colon.
            for (const auto &m : ascii_colon.globalMatch(text)) {
                if (chinese && !fixed_form)
                    fault(QStringLiteral("ASCII colon instead of ："));
                else if (!m.captured(1).isEmpty())
                    fault(QStringLiteral("space before a colon"));
            }
            // Chinese alone may use the full-width colon; Japanese is held to the ASCII one.
            if (!chinese && text.contains(QChar(0xFF1A)))
                fault(QStringLiteral("full-width colon"));
            if (chinese && wide_colon_space.match(text).hasMatch())
                fault(QStringLiteral("space after ："));

            if (french) {
                for (const auto &m : french_mark.globalMatch(text))
                    if (m.captured(1) != QString(nbsp))
                        fault(QStringLiteral("no non-breaking space before ") + m.captured(2));
                for (const auto &m : french_open.globalMatch(text))
                    if (m.captured(1) != QString(nbsp))
                        fault(QStringLiteral("no non-breaking space after «"));
            }
            for (const QString &pattern : retired)
                if (text.contains(QRegularExpression(pattern)))
                    fault(QStringLiteral("retired word /%1/").arg(pattern));
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    }

    // Texts the window once showed as fixed English now come from the catalogue; their
    // English stays word for word.
    void former_fixed_texts_keep_their_english_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("english");
        QTest::newRow("restart note") << "settings_restart_note"
                                      << "Please restart the application to apply the new language.";
        QTest::newRow("clear history") << "history_confirm_clear"
                                       << "Are you sure you want to clear all scan history?";
        QTest::newRow("statistics") << "realtime_statistics"
                                    << "Statistics";
        QTest::newRow("threats blocked") << "realtime_threats_blocked_today"
                                         << "Threats blocked today: {count}";
        QTest::newRow("duration") << "history_duration"
                                  << "Duration";
        QTest::newRow("tray") << "tray_minimized"
                              << "Application minimized to tray. Right-click for options.";
        QTest::newRow("definitions") << "updates_definitions_clamav"
                                     << "ClamAV Database";
        QTest::newRow("path missing") << "scan_reason_path_missing"
                                      << "Path does not exist";
        QTest::newRow("engine missing") << "scan_reason_engine_missing"
                                        << "ClamAV not found. Please ensure ClamAV is installed.";
    }

    void former_fixed_texts_keep_their_english()
    {
        QFETCH(QString, key);
        QFETCH(QString, english);
        const json en = read_json(_dir + QStringLiteral("/en.json"));
        // Read straight from the file and not through t(), so "{count}" is compared unfilled. A
        // missing key gives an empty text and a readable mismatch. These keys have to stay plain
        // texts, since plural forms don't convert to a string.
        QCOMPARE(QString::fromStdString(en.value(key.toStdString(), std::string())), english);
    }

    void sources_use_only_known_keys()
    {
        // Finds t("key"), also with the key inside QStringLiteral( or QLatin1String( or after a u
        // prefix. The lookbehind keeps out names that merely end in t, such as insert("..."). A
        // key passed in a variable or chosen by a condition is not seen, so this test says nothing
        // about it.
        static const QRegularExpression lookup(QStringLiteral(
            "(?<![A-Za-z0-9_])t\\(\\s*(?:QStringLiteral\\(\\s*|QLatin1String\\(\\s*|u)?\"([^\"\\\\]*)\""));
        QStringList unknown;
        int used = 0;
        for (const QString &path : program_sources()) {
            QFile f(path);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
            const QString source = QString::fromUtf8(f.readAll());
            for (const auto &m : lookup.globalMatch(source)) {
                ++used;
                if (!_keys.contains(m.captured(1).toStdString()))
                    unknown << QDir(repo_root()).relativeFilePath(path) + QStringLiteral(": ") + m.captured(1);
            }
        }
        // Without this count, a wrong source path or a pattern that no longer fits the code would
        // find nothing and pass.
        QVERIFY2(used > 0, "no catalogue lookups found in the sources");
        QVERIFY2(unknown.isEmpty(),
            qPrintable(QStringLiteral("keys not in keys.json: ") + unknown.join(QStringLiteral("; "))));
    }
};

// Runs without a GUI application, so no display is needed. The .moc include below supplies the
// meta-object code, as the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestTranslations)
#include "test_translations.moc"
