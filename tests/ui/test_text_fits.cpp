// Every text of the window fits its widget at the default size, in every language:
// each page is opened through the sidebar as a user would, with the theme applied.
#include "i18n/i18n.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "utils/config.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTableWidget>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Widest line of a text as the widget's font draws it.
int text_width(const QFont &font, const QString &text)
{
    // horizontalAdvance measures a single line, so a text with breaks is split first and its
    // widest piece counts: "ab\nabcd" gives the width of "abcd". An empty text splits into one
    // empty piece and gives 0.
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

// Room a push button or check box leaves for its text: the style's contents rect,
// which the style sheet's padding and border have already narrowed.
int button_room(QAbstractButton *button)
{
    // initFrom copies the general state (rectangle, palette, font metrics), not what is particular
    // to buttons, so text and icon are filled in by hand before the style is asked.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    // A check box's contents rect already leaves out its indicator, so its width is returned as it
    // stands.
    if (auto *check = qobject_cast<QCheckBox *>(button)) {
        return check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check).width();
    }
    int room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    // For a push button the contents rect holds icon and text together, so the icon and a 4 px gap
    // come off: 100 px with a 16 px icon leave 80 for the text.
    if (!button->icon().isNull())
        room -= button->iconSize().width() + 4;
    return room;
}

// Texts wider than their widgets on the visible part of the window, one line each.
QStringList clipped_texts(QWidget *root, const QString &where)
{
    QStringList found;
    // A text exactly as wide as its room passes. Misfits are collected rather than asserted, so
    // one run can list many.
    auto report = [&](QWidget *w, const QString &text, int need, int room) {
        if (need <= room)
            return;
        found << QStringLiteral("%1: %2 \"%3\" needs %4 px, has %5")
                     .arg(where, QString::fromLatin1(w->metaObject()->className()), text)
                     .arg(need)
                     .arg(room);
    };
    // findChildren goes down through nested widgets but leaves out the root itself. Widgets hidden
    // within the root, or without a width, are skipped since nobody sees their text.
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(root) || w->width() <= 0)
            continue;
        if (auto *label = qobject_cast<QLabel *>(w)) {
            // A wrapping label breaks its text instead of cutting it, and a label with a pixmap
            // shows no text to measure.
            if (label->wordWrap() || label->text().isEmpty() || !label->pixmap().isNull())
                continue;
            // Indent and margin are taken off both sides: 200 px with indent 5 and margin 3 leave
            // 200 - 10 - 6 = 184. An indent of -1 means that none was set, and counts as 0.
            const int room = label->contentsRect().width() - 2 * std::max(label->indent(), 0) - 2 * label->margin();
            report(label, label->text(), text_width(label->font(), label->text()), room);
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            report(button, button->text(), text_width(button->font(), button->text()), button_room(button));
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            // The edit field is the combo box without its frame and arrow. The current entry alone
            // is measured, not the rest of the list.
            const QRect field
                = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
            report(combo, combo->currentText(), text_width(combo->font(), combo->currentText()), field.width());
        } else if (auto *box = qobject_cast<QGroupBox *>(w)) {
            report(box, box->title(), text_width(box->font(), box->title()), box->width());
        } else if (auto *header = qobject_cast<QHeaderView *>(w)) {
            if (header->orientation() != Qt::Horizontal)
                continue;
            // The column titles live in the table, not in the header view, so a header whose
            // parent is no QTableWidget is passed over.
            auto *table = qobject_cast<QTableWidget *>(header->parentWidget());
            if (!table)
                continue;
            // Sections are drawn bold with 10 px of padding on each side.
            QFont bold = header->font();
            bold.setBold(true);
            for (int i = 0; i < header->count(); ++i) {
                const QString text
                    = table->horizontalHeaderItem(i) ? table->horizontalHeaderItem(i)->text() : QString();
                // The 20 is the padding of both sides together. A column without a header item
                // counts as an empty text and still needs those 20 px.
                report(header, text, text_width(bold, text) + 20, header->sectionSize(i));
            }
        }
    }
    return found;
}

}  // namespace

class TestTextFits : public QObject {
    Q_OBJECT

private slots:
    void init() { start_widget_test(); }
    // The language is shared by the whole process, so it is put back to English before the next
    // row starts.
    void cleanup() { set_language(QStringLiteral("en")); }

    void every_page_fits_data()
    {
        QTest::addColumn<QString>("code");
        // One row per language, named by its code, so a failure tells which translation is too
        // long.
        for (const auto &[code, name] : get_available_languages())
            QTest::newRow(qPrintable(code)) << code;
    }

    void every_page_fits()
    {
        QFETCH(QString, code);
        TestHome home;
        Config config;
        // The language is stored before the window is built, because the window switches to it
        // while it is constructed; the comparison below proves that it did.
        QVERIFY(config.set("language", code.toStdString()));
        MainWindow w(config);
        QCOMPARE(get_current_language(), code);
        // The minimum size is the tightest the user can make the window.
        w.resize(w.minimumSize());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        QStringList clipped;
        QWidget *sidebar = ui(w).shell.nav_buttons.first()->parentWidget();
        clipped << clipped_texts(sidebar, QStringLiteral("sidebar"));
        // Button i must open stack page i, otherwise a page would be measured under another's
        // name. The events are processed after the click so that the new page is laid out before
        // its widths are read.
        for (int i = 0; i < ui(w).shell.nav_buttons.size(); ++i) {
            ui(w).shell.nav_buttons[i]->click();
            QCoreApplication::processEvents();
            QWidget *page = ui(w).shell.content_stack->currentWidget();
            QVERIFY(page);
            QCOMPARE(ui(w).shell.content_stack->currentIndex(), i);
            clipped << clipped_texts(page, ui(w).shell.nav_buttons[i]->text());
        }
        // The dashboard while an update runs: its buttons say so.
        emit w.update_running_changed(true);
        // No update runs here: the signal alone puts the buttons into their running state, whose
        // texts differ from those measured in the loop.
        ui(w).shell.nav_buttons[MainWindow::DashboardPage]->click();
        QCoreApplication::processEvents();
        clipped << clipped_texts(ui(w).shell.content_stack->currentWidget(), QStringLiteral("dashboard, updating"));
        emit w.update_running_changed(false);
        // Failing at the very end puts the misfits of all pages into one message, a line for each.
        QVERIFY2(clipped.isEmpty(), qPrintable(QLatin1Char('\n') + clipped.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestTextFits)
#include "test_text_fits.moc"
