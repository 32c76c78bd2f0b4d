// The theme draws every control so that it looks like what it is: ticks, arrows,
// a palette-coloured table corner, dialog buttons without overlapping icons and a
// readable "At Risk". Checked on the pixels the window actually draws.
#include "i18n/i18n.h"
#include "support/test_env.h"
#include "support/widget_test.h"
#include "ui/main_window.h"
#include "ui/page_parts.h"
#include "ui/styles.h"
#include "utils/config.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <cmath>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Pixels in `area` of the widget's picture that are nearly white: the theme's marks.
int light_pixels(QWidget *widget, const QRect &area)
{
    // The grab is in device pixels while `area` is in the widget's logical ones, so the area is
    // scaled by the ratio: at 2, a 16x16 box at (10, 4) becomes 32x32 at (20, 8).
    const QImage image = widget->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    int count = 0;
    const QRect scaled(QPoint(int(area.left() * ratio), int(area.top() * ratio)), area.size() * ratio);
    for (int y = scaled.top(); y <= scaled.bottom(); ++y) {
        for (int x = scaled.left(); x <= scaled.right(); ++x) {
            // Points outside the picture are skipped, so an area reaching over the edge is
            // harmless. Lightness runs from 0 to 255; above 200 leaves out the greys and strong
            // colours of the dark theme.
            if (image.rect().contains(x, y) && QColor(image.pixel(x, y)).lightness() > 200)
                ++count;
        }
    }
    return count;
}

// The smallest rectangle around those pixels: an arrow is wider than a speck.
QRect light_bounds(QWidget *widget, const QRect &area)
{
    const QImage image = widget->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // A null rectangle united with another gives the other, so the first light pixel starts the
    // bounds. If there is none, width and height stay 0 and a size check fails.
    QRect bounds;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // The loops step in logical pixels and sample one device pixel for each, so the bounds
            // keep the same unit whatever the screen's ratio and can be compared with fixed sizes.
            const QPoint at(int(x * ratio), int(y * ratio));
            if (image.rect().contains(at) && QColor(image.pixel(at)).lightness() > 200)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

// A platform whose dialog buttons carry icons (as desktop themes do); the theme must
// take them away, since its padding lays the text over them.
class IconButtonsStyle : public QProxyStyle {
public:
    // Fusion as the base makes the drawing independent of the desktop the tests run on. The proxy
    // style takes ownership of the style it is given.
    IconButtonsStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    {
    }
    int styleHint(
        StyleHint hint, const QStyleOption *option, const QWidget *widget, QStyleHintReturn *data) const override
    {
        // Just this one hint is forced on; the others go through to the base style.
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// Each sRGB channel, 0 to 1, is made linear and then weighted by how bright the eye sees it. The
// weights add up to 1, so white gives 1 and black 0.
double relative_luminance(const QColor &c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The brighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, black and white 1.05 / 0.05 = 21.
double contrast(const QColor &a, const QColor &b)
{
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

// The test methods share one window, built once because that is slow to repeat for a few pixels.
// Each one that uses it first goes to the page it needs, and what it leaves in the window or the
// settings is still there for those after it.
class TestTheme : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> _home;
    // The window is built on a reference to this object, so it has to outlive the window.
    std::unique_ptr<Config> _config;
    std::unique_ptr<MainWindow> _window;

private slots:
    void initTestCase()
    {
        start_widget_test();
        // The style is set before the window exists, so its widgets are polished with it from the
        // start. The application takes ownership of the style.
        QApplication::setStyle(new IconButtonsStyle);
        // No signatures in a fresh home: the dashboard shows "At Risk".
        _home = std::make_unique<TestHome>();
        _config = std::make_unique<Config>();
        _window = std::make_unique<MainWindow>(*_config);
        _window->resize(_window->minimumSize());
        _window->show();
        // Pixels are read from here on, so the window must really be on the screen and laid out
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }
    void cleanupTestCase()
    {
        // The reverse of the order of creation: the window uses the settings, and the settings
        // have their file in the home.
        _window.reset();
        _config.reset();
        _home.reset();
    }

    void checked_boxes_show_a_tick()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::SettingsPage);
        QCheckBox *box = ui(w).settings.tray_check;
        // The indicator's rectangle is worked out anew at each call, from the box's state at that
        // moment.
        auto indicator = [&] {
            QStyleOptionButton option;
            option.initFrom(box);
            return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        };
        box->setChecked(false);
        // An empty box must have no light pixel at all, border included. Only then do the light
        // pixels counted after ticking belong to the tick.
        QCOMPARE(light_pixels(box, indicator()), 0);
        box->setChecked(true);
        QVERIFY2(light_pixels(box, indicator()) >= 8, "a ticked box is a plain square");
    }

    void scheduler_cells_show_a_tick()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::SchedulerPage);
        // The home is fresh, so the added schedule is row 0, and its first cell carries the check
        // state.
        ui(w).scheduler.add_schedule_btn->click();
        QTableWidget *table = ui(w).scheduler.scheduler_table;
        QCOMPARE(table->item(0, 0)->checkState(), Qt::Checked);
        // A selected or current cell is drawn with a highlight or focus frame. Both are removed so
        // that the count sees the tick on the plain cell.
        table->clearSelection();
        table->setCurrentCell(-1, -1);
        QCoreApplication::processEvents();
        // visualItemRect answers in coordinates of the viewport, so the viewport is grabbed and
        // not the table, whose headers would shift the picture.
        const QRect cell = table->visualItemRect(table->item(0, 0));
        QVERIFY2(light_pixels(table->viewport(), cell) >= 8, "the enabled cell shows no tick");
        table->item(0, 0)->setCheckState(Qt::Unchecked);
        QCoreApplication::processEvents();
        // The same cell without its tick has no light pixel, so nothing but the tick was counted
        // before.
        QCOMPARE(light_pixels(table->viewport(), cell), 0);
    }

    void drop_downs_and_spin_boxes_show_arrows()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::SettingsPage);
        QComboBox *combo = ui(w).settings.language_combo;
        QStyleOptionComboBox combo_option;
        combo_option.initFrom(combo);
        // The style is asked where it puts the arrow, in the combo box's own coordinates, so the
        // test follows the theme if the arrow's place changes.
        const QRect arrow
            = combo->style()->subControlRect(QStyle::CC_ComboBox, &combo_option, QStyle::SC_ComboBoxArrow, combo);
        const QRect mark = light_bounds(combo, arrow);
        // At least 8 by 4 px: a 2x2 dot, which a broken arrow image can shrink to, is light as
        // well but fails here.
        QVERIFY2(mark.width() >= 8 && mark.height() >= 4,
            qPrintable(QStringLiteral("the drop-down arrow is a %1x%2 speck").arg(mark.width()).arg(mark.height())));

        w.navigate_to(MainWindow::UpdatesPage);
        QSpinBox *spin = ui(w).updates.update_interval_spin;
        QStyleOptionSpinBox spin_option;
        spin_option.initFrom(spin);
        // initFrom leaves the spin box's own fields alone. Parts and enabled steps are set by hand
        // so that the style lays out both buttons as usable.
        spin_option.subControls = QStyle::SC_All;
        spin_option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        for (const auto part : { QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown }) {
            const QRect button = spin->style()->subControlRect(QStyle::CC_SpinBox, &spin_option, part, spin);
            const QRect mark = light_bounds(spin, button);
            QVERIFY2(mark.width() >= 8 && mark.height() >= 4, "a spin-box button has no arrow");
        }
    }

    void table_corner_takes_the_palette()
    {
        MainWindow &w = *_window;
        // The row is stored first, and the signal after the page change makes the history table
        // read it.
        QVERIFY(_config->add_scan_history(QStringLiteral("quick"), 1, 0, 1));
        w.navigate_to(MainWindow::HistoryPage);
        emit w.scan_recorded();  // with a row the row header and the corner appear
        QTableWidget *table = ui(w).history.history_table;
        QAbstractButton *corner = nullptr;
        // The corner button's class is private to Qt and cannot be named in a cast, so it is
        // recognised by its class name at run time.
        for (QAbstractButton *b : table->findChildren<QAbstractButton *>())
            if (QString::fromLatin1(b->metaObject()->className()) == QStringLiteral("QTableCornerButton"))
                corner = b;
        QVERIFY(corner);
        // A hidden or empty corner would let the colour below be read from some other part of the
        // table.
        QVERIFY(corner->isVisible() && !corner->geometry().isEmpty());
        const QImage image = table->grab().toImage();
        // The corner's geometry is relative to the table, like the grab, and needs just the device
        // pixel ratio to become a point in the picture.
        const QPoint middle = corner->geometry().center() * image.devicePixelRatio();
        QCOMPARE(QColor(image.pixel(middle)).name(), QStringLiteral("#383838"));
    }

    void disabled_buttons_look_disabled()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::ScanPage);
        QCoreApplication::processEvents();
        // The stop button is disabled until a scan runs; the start button is enabled.
        QVERIFY(!ui(w).scan.stop_scan_btn->isEnabled());
        const QImage stop = ui(w).scan.stop_scan_btn->grab().toImage();
        // A point 6 px in from the left edge and halfway down lies on the fill, beside the text.
        // The 6 is scaled by the ratio; the picture's height is in device pixels already.
        const QColor stop_fill(stop.pixel(6 * stop.devicePixelRatio(), stop.height() / 2));
        QCOMPARE(stop_fill.name(), QStringLiteral("#404040"));
        // The same spot on an enabled button is green, so the grey above comes from the disabled
        // state and is not the fill of every button.
        const QImage quick = ui(w).scan.quick_scan_btn->grab().toImage();
        QCOMPARE(
            QColor(quick.pixel(6 * quick.devicePixelRatio(), quick.height() / 2)).name(), QStringLiteral("#2e7d32"));
    }

    void scroll_bars_have_no_stray_buttons()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::ScanPage);
        ui(w).scan.scan_threats_list->clear();
        // 400 characters without a break are wider than the list, which forces the horizontal
        // scroll bar to appear.
        ui(w).scan.scan_threats_list->addItem(QString(400, QLatin1Char('x')));
        QCoreApplication::processEvents();
        QScrollBar *bar = ui(w).scan.scan_threats_list->horizontalScrollBar();
        QVERIFY(bar->isVisible());
        // The ends of the bar: nothing light (the platform's arrow buttons drew a white box there).
        const int end = bar->height() + 4;
        // An arrow button would be about as long as the bar is high, so that height and 4 px more
        // are searched at each end: 16 px for a bar 12 px high.
        QCOMPARE(light_pixels(bar, QRect(bar->width() - end, 0, end, bar->height())), 0);
        QCOMPARE(light_pixels(bar, QRect(0, 0, end, bar->height())), 0);
        // The list belongs to the shared window, so the long entry is taken out again.
        ui(w).scan.scan_threats_list->clear();
    }

    void dialog_buttons_have_no_icons()
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"),
            QMessageBox::Yes | QMessageBox::No, _window.get());
        // show() returns at once, where exec() would wait for an answer that never comes. The
        // application style asks for icons on dialog buttons, so missing icons are the theme's
        // work.
        box.show();
        QCoreApplication::processEvents();
        const QList<QAbstractButton *> buttons = box.buttons();
        // The number is checked first, since a loop over an empty list would pass without testing
        // a button.
        QCOMPARE(buttons.size(), 2);
        for (QAbstractButton *b : buttons)
            QVERIFY2(b->icon().isNull(), qPrintable(b->text()));
    }

    void at_risk_is_readable()
    {
        MainWindow &w = *_window;
        w.navigate_to(MainWindow::DashboardPage);
        // The signal makes the dashboard work out its status again. The two object names then
        // confirm that the card and label measured below are in their at-risk form.
        emit w.protection_changed();
        QCOMPARE(ui(w).dashboard.status_card->objectName(), QStringLiteral("statusCardRed"));
        QCOMPARE(ui(w).dashboard.status_label->objectName(), QStringLiteral("atRiskStatus"));
        const QImage card = ui(w).dashboard.status_card->grab().toImage();
        // The background is sampled in the middle of the card's width, 4 pixels below its top
        // edge, above the content.
        const QColor background(card.pixel(card.width() / 2, 4));
        // The text colour comes from the palette, because the edges of drawn letters are blended
        // with the background and would give false colours.
        const QColor text = ui(w).dashboard.status_label->palette().color(QPalette::WindowText);
        // 4.5 to 1 is the usual lower limit for readable text of normal size; the message gives
        // both colours and the ratio reached.
        QVERIFY2(contrast(text, background) >= 4.5,
            qPrintable(QStringLiteral("%1 on %2: %3:1")
                           .arg(text.name(), background.name())
                           .arg(contrast(text, background), 0, 'f', 2)));
    }

    // A sign is measured once but takes the size a plain label would, under the theme,
    // and again after its font changes.
    void signs_take_the_size_of_a_plain_label()
    {
        // A parent of its own with the theme's style sheet keeps these labels out of the shared
        // window. It also owns them and deletes them at the end.
        QWidget parent;
        parent.setStyleSheet(PROFESSIONAL_STYLE());
        auto *layout = new QVBoxLayout(&parent);
        const struct {
            QString text;
            QString style;
        } cases[] = {
            { QStringLiteral("🛡️"), QStringLiteral("font-size: 48px;") },
            { QStringLiteral("📅"), QStringLiteral("font-size: 32px;") },
            { QStringLiteral("🛑"), QStringLiteral("font-size: 32px;") },
            { QStringLiteral("📁"), QStringLiteral("font-size: 32px;") },
            { QStringLiteral("Tolvane Wj"), {} },
            { QStringLiteral("📁 x"), QStringLiteral("font-size: 13px; padding: 3px 7px; margin: 2px;") },
        };
        for (const auto &c : cases) {
            // Sign and plain label go into the layout one after the other, so signs end up at even
            // positions and their twins right behind them. The last loop relies on this.
            auto *sign = new SignLabel(c.text, &parent);
            auto *plain = new QLabel(c.text, &parent);
            for (QLabel *label : { static_cast<QLabel *>(sign), plain }) {
                label->setStyleSheet(c.style);
                layout->addWidget(label);
            }
            // Asking for the hints here also makes the sign take its measurement before its font
            // changes.
            QCOMPARE(sign->sizeHint(), plain->sizeHint());
            QCOMPARE(sign->minimumSizeHint(), plain->minimumSizeHint());
            // The new sheet replaces the old one whole, so the last case loses its padding and
            // margin as well. A sign that kept its first measurement would now differ from its
            // twin.
            for (QLabel *label : { static_cast<QLabel *>(sign), plain })
                label->setStyleSheet(QStringLiteral("font-size: 64px;"));
            QCOMPARE(sign->sizeHint(), plain->sizeHint());
            QCOMPARE(sign->minimumSizeHint(), plain->minimumSizeHint());
        }
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // Laid out, each sign gets the room its plain twin below it gets.
        QCOMPARE(layout->count(), 2 * int(std::size(cases)));
        // Two steps at a time: 0 with 1, 2 with 3, and so on. The cast confirms that the first of
        // each pair really is the sign.
        for (int i = 0; i < layout->count(); i += 2) {
            QVERIFY(dynamic_cast<SignLabel *>(layout->itemAt(i)->widget()));
            QCOMPARE(layout->itemAt(i)->widget()->size(), layout->itemAt(i + 1)->widget()->size());
        }
    }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
