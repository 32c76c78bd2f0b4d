/*
 * Supplies the dark look of the program: a table of named colours with a lookup, and one long Qt
 * style sheet. The sheet is a base text followed by the control, focus and question rules, joined
 * in that order on first use. The order carries meaning: of two equally specific Qt rules the
 * later one wins, so the added parts can override the base without editing it. The table and the
 * sheet are not linked, as the sheet spells its colours out as hex literals; a palette change has
 * to be made in both.
 */
#include "ui/styles.h"

#include "utils/platform.h"

namespace tolvane {

// Returns a reference to a table that lives until the program ends, so callers can hold it without
// a copy. As a function-local static it is built on the first call, which makes it usable even
// from the initialiser of another static, where a global might not be ready yet.
const std::vector<std::pair<QString, QString>> &COLORS()
{
    // A list of pairs rather than a map, so iteration follows the order written here. A name
    // should appear once, since the lookup stops at the first match; values may repeat, as #4CAF50
    // does for primary_light and success.
    static const std::vector<std::pair<QString, QString>> colors = {
        { QStringLiteral("primary"), QStringLiteral("#2E7D32") },
        { QStringLiteral("primary_dark"), QStringLiteral("#1B5E20") },
        { QStringLiteral("primary_light"), QStringLiteral("#4CAF50") },
        { QStringLiteral("accent"), QStringLiteral("#00C853") },
        { QStringLiteral("background"), QStringLiteral("#1E1E1E") },
        { QStringLiteral("surface"), QStringLiteral("#2D2D2D") },
        { QStringLiteral("surface_light"), QStringLiteral("#383838") },
        { QStringLiteral("border"), QStringLiteral("#404040") },
        { QStringLiteral("text_primary"), QStringLiteral("#FFFFFF") },
        { QStringLiteral("text_secondary"), QStringLiteral("#B0B0B0") },
        { QStringLiteral("text_muted"), QStringLiteral("#707070") },
        { QStringLiteral("success"), QStringLiteral("#4CAF50") },
        { QStringLiteral("warning"), QStringLiteral("#FF9800") },
        { QStringLiteral("danger"), QStringLiteral("#F44336") },
        { QStringLiteral("info"), QStringLiteral("#2196F3") },
    };
    return colors;
}

// Finds a colour by its palette name and returns the hex text, not a QColor. The comparison is
// exact and case-sensitive: "danger" gives #F44336, while "Danger" is unknown.
QString color(const QString &name)
{
    for (const auto &[key, value] : COLORS())
        if (key == name)
            return value;
    // An unknown name gives a null string and no error. Pasted into a style rule it would leave a
    // property without a value, so a caller whose name is not fixed should test isEmpty().
    return {};
}

namespace {
// A file of resources/ as a style-sheet url (quoted: the base directory may hold spaces).
QString image_url(const QString &name)
{
    // With the base directory "/opt/my app" and the name "check.png" the result is url("/opt/my
    // app/resources/check.png"). Both values go into one arg() call, which fills the markers in a
    // single pass: a directory name that itself contains %2 is kept as it is, while two chained
    // calls would replace it.
    return QStringLiteral("url(\"%1/resources/%2\")").arg(application_base_dir(), name);
}

// The keyboard's place: a ring in the accent on every focusable control. Where a control
// has no border of its own the ring takes two pixels of its padding, so nothing moves.
QString focus_rules()
{
    // The numbers keep border plus padding equal. A plain button has no border and 12px 24px of
    // padding, so the 2px ring leaves 10px 22px; the primary button goes from 15px 40px to 13px
    // 38px. A combo box already has a 1px border and gives up one pixel more: 1 + 10 before, 2 + 9
    // after. The icon button has a 2px border, so only its colour changes. Dialog buttons need a
    // rule of their own, or the plain button's 10px 22px would replace their smaller padding. A
    // new base padding or border needs a matching change here.
    return QStringLiteral(
        "QPushButton:focus {\n    border: 2px solid #00C853;\n    padding: 10px 22px;\n}\n"
        "QPushButton#primaryButton:focus {\n    padding: 13px 38px;\n}\n"
        "QPushButton#iconButton:focus {\n    border-color: #00C853;\n    padding: 20px;\n}\n"
        "QPushButton#navButton:focus {\n    border: 2px solid #00C853;\n    padding: 12px 18px;\n}\n"
        "QPushButton#navButton:checked:focus {\n    border-left: 3px solid #00C853;\n    padding-left: 17px;\n}\n"
        "QDialogButtonBox QPushButton:focus {\n    padding: 6px 18px;\n}\n"
        "QCheckBox::indicator:focus {\n    border-color: #00C853;\n}\n"
        "QCheckBox:focus {\n    color: #FFFFFF;\n    text-decoration: underline;\n}\n"
        "QComboBox:focus {\n    border: 2px solid #00C853;\n    padding: 9px 14px;\n}\n"
        "QSpinBox:focus {\n    border: 2px solid #00C853;\n    padding: 7px;\n}\n"
        "QLineEdit:focus {\n    border: 2px solid #00C853;\n    padding: 11px;\n}\n"
        "QListWidget:focus {\n    border: 2px solid #00C853;\n    padding: 4px;\n}\n"
        "QTableWidget:focus {\n    border: 2px solid #00C853;\n}\n"
        "QListWidget::item:focus {\n    border: 1px solid #00C853;\n}\n"
        "QTableWidget::item:focus {\n    border: 1px solid #00C853;\n}\n"
        // A cell's editor keeps the cell's height: its ring is one pixel, its padding its own.
        "QAbstractItemView QLineEdit:focus, QAbstractItemView QComboBox:focus {\n    border: 1px solid #00C853;\n    "
        "padding: 0 6px;\n}\n");
}

// A question shows its answers apart: the default (safe) one filled in the primary
// colour, the others plain, a destructive one red; the box has a border of its own.
QString question_rules()
{
    // These rules rely on coming after control_rules(). A message box keeps its buttons in a
    // QDialogButtonBox, so the dialog button rule there matches them with equal weight and
    // position decides: 6px 18px replaces 8px 20px, and the 2px border brings the size back to 8
    // and 20. Order counts within the text too: :default follows :hover, so a hovered default
    // button stays green, and :focus follows both, so its ring colour shows on the default button.
    // The dangerButton name outweighs :default, so a destructive button stays red even as the
    // default.
    return QStringLiteral(
        "QMessageBox {\n    border: 1px solid #4CAF50;\n}\n"
        "QMessageBox QPushButton {\n    background-color: #383838;\n    border: 2px solid #505050;\n    padding: 6px "
        "18px;\n}\n"
        "QMessageBox QPushButton:hover {\n    background-color: #454545;\n}\n"
        "QMessageBox QPushButton:default {\n    background-color: #2E7D32;\n    border-color: #1B5E20;\n}\n"
        "QMessageBox QPushButton#dangerButton {\n    background-color: #C62828;\n    border-color: #8E0000;\n}\n"
        "QMessageBox QPushButton#dangerButton:hover {\n    background-color: #D32F2F;\n}\n"
        "QMessageBox QPushButton:focus {\n    border-color: #00C853;\n}\n");
}

// Rules after the eighty above, which stay as they are: controls whose parts the
// eighty leave blank or unreadable get a tick, arrows, the palette and contrast.
QString control_rules()
{
    // The base marks a checked box only by a green fill and border. Those stay in force, since a
    // later rule replaces just the properties it names; the rule here adds the tick to them.
    const QString check = image_url(QStringLiteral("check.png"));
    // Serves combo boxes and spin boxes alike. The base draws the combo arrow as a triangle made
    // of borders, with no image; the later rule for the same selector therefore also says border:
    // none, or the triangle's borders would stay around the picture.
    const QString down = image_url(QStringLiteral("arrow_down.png"));
    // Used by spin boxes alone. Selectors by class name match subclasses too, so the
    // QAbstractSpinBox rules reach QSpinBox, and QAbstractItemView covers both lists and tables.
    const QString up = image_url(QStringLiteral("arrow_up.png"));
    // An id outweighs a state, which is why the disabled rule repeats the button names:
    // QPushButton#primaryButton sets its own green, and the plain QPushButton:disabled could not
    // grey it. The risk label turns white only inside the red card, where its usual #F44336 would
    // sit on #B71C1C. combobox-popup: 0 asks for a scrolling list instead of a menu-like popup.
    // One arg() call fills in the three paths, %1 and %2 twice each, so a percent sign followed by
    // a digit cannot be used as plain text here.
    return QStringLiteral(
        "QCheckBox::indicator:checked {\n    image: %1;\n}\n"
        "QAbstractItemView::indicator {\n    width: 16px;\n    height: 16px;\n    border-radius: 4px;\n    border: "
        "2px solid #505050;\n    background-color: #383838;\n}\n"
        "QAbstractItemView::indicator:checked {\n    background-color: #2E7D32;\n    border-color: #4CAF50;\n    "
        "image: %1;\n}\n"
        "QComboBox::down-arrow {\n    image: %2;\n    border: none;\n    width: 10px;\n    height: 6px;\n}\n"
        "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button {\n    subcontrol-origin: border;\n    width: "
        "22px;\n    border: none;\n    border-left: 1px solid #505050;\n    background-color: #383838;\n}\n"
        "QAbstractSpinBox::up-button {\n    subcontrol-position: top right;\n    border-top-right-radius: 6px;\n}\n"
        "QAbstractSpinBox::down-button {\n    subcontrol-position: bottom right;\n    border-bottom-right-radius: "
        "6px;\n}\n"
        "QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover {\n    background-color: #454545;\n}\n"
        "QAbstractSpinBox::up-arrow {\n    image: %3;\n    width: 10px;\n    height: 6px;\n}\n"
        "QAbstractSpinBox::down-arrow {\n    image: %2;\n    width: 10px;\n    height: 6px;\n}\n"
        "QTableCornerButton::section {\n    background-color: #383838;\n    border: none;\n}\n"
        "QHeaderView {\n    background-color: #2D2D2D;\n}\n"
        "QHeaderView::section:vertical {\n    border-bottom: 1px solid #404040;\n    border-right: 2px solid "
        "#4CAF50;\n}\n"
        "QComboBox QAbstractItemView {\n    color: #FFFFFF;\n    outline: none;\n    padding: 0;\n}\n"
        "QComboBox {\n    combobox-popup: 0;\n}\n"
        "QComboBox QFrame {\n    background-color: #383838;\n    border: 1px solid #505050;\n}\n"
        "QComboBox QAbstractItemView::item {\n    min-height: 28px;\n    padding: 0 10px;\n}\n"
        "QAbstractItemView QLineEdit, QAbstractItemView QComboBox {\n    padding: 0 6px;\n    margin: 0;\n    "
        "border-radius: 0;\n    min-width: 0;\n}\n"
        "QDialogButtonBox {\n    dialogbuttonbox-buttons-have-icons: 0;\n}\n"
        "QDialogButtonBox QPushButton {\n    min-width: 80px;\n    padding: 8px 20px;\n}\n"
        "QFrame#statusCardRed QLabel#atRiskStatus {\n    color: #FFFFFF;\n}\n"
        "QPushButton#primaryButton:disabled, QPushButton#dangerButton:disabled {\n    background-color: #404040;\n    "
        "color: #707070;\n}\n"
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {\n    width: 0;\n}\n")
        .arg(check, down, up);
}
}  // namespace

// Joins the parts on the first call and hands out the same string afterwards. The picture paths
// are baked into it, so application_base_dir() must give its final answer by then; a later change
// does not reach the sheet.
const QString &PROFESSIONAL_STYLE()
{
    // The base depends on order as well: QWidget matches every widget class, so QPushButton or
    // QLineEdit rules override its transparent background only because they follow it. Names after
    // # are object names set in code, as the settings page does with dangerButton. Some sizes
    // belong together: the slider handle's -6px margin on the 8px groove gives 8 + 6 + 6 = 20,
    // equal to its width, and the 10px radius makes it a circle. focus_rules() must follow the
    // base, whose QLineEdit:focus and QSpinBox:focus would otherwise win with their paler green.
    static const QString sheet
        = QStringLiteral(
              "QMainWindow {\n    background-color: #1E1E1E;\n}\n"
              "QWidget {\n    background-color: transparent;\n    color: #FFFFFF;\n    font-family: 'Segoe UI', "
              "'Ubuntu', "
              "'Arial', sans-serif;\n    font-size: 13px;\n}\n"
              "#sidebar {\n    background-color: #252525;\n    border-right: 1px solid #404040;\n    min-width: "
              "220px;\n    "
              "max-width: 220px;\n}\n"
              "#sidebarHeader {\n    background-color: #1B5E20;\n    padding: 20px;\n    border-bottom: 2px solid "
              "#4CAF50;\n}\n"
              "#logoLabel {\n    color: #FFFFFF;\n    font-size: 18px;\n    font-weight: bold;\n}\n"
              "#versionLabel {\n    color: #B0B0B0;\n    font-size: 11px;\n}\n"
              "QPushButton#navButton {\n    background-color: transparent;\n    color: #B0B0B0;\n    border: none;\n   "
              " "
              "border-radius: 0;\n    padding: 14px 20px;\n    text-align: left;\n    font-size: 13px;\n}\n"
              "QPushButton#navButton:hover {\n    background-color: #383838;\n    color: #FFFFFF;\n}\n"
              "QPushButton#navButton:checked {\n    background-color: #2E7D32;\n    color: #FFFFFF;\n    border-left: "
              "3px "
              "solid #4CAF50;\n}\n"
              "#contentArea {\n    background-color: #1E1E1E;\n    padding: 0;\n}\n"
              "#pageTitle {\n    color: #FFFFFF;\n    font-size: 24px;\n    font-weight: bold;\n    padding: 20px "
              "30px;\n    "
              "background-color: #252525;\n    border-bottom: 1px solid #404040;\n}\n"
              "QFrame#card {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n    border-radius: "
              "8px;\n    "
              "padding: 20px;\n}\n"
              "QFrame#statusCard {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n    border-radius: "
              "12px;\n    padding: 25px;\n}\n"
              "QFrame#statusCardGreen {\n    background-color: #1B5E20;\n    border: 1px solid #2E7D32;\n    "
              "border-radius: "
              "12px;\n    padding: 25px;\n}\n"
              "QFrame#statusCardRed {\n    background-color: #B71C1C;\n    border: 1px solid #D32F2F;\n    "
              "border-radius: "
              "12px;\n    padding: 25px;\n}\n"
              "QLabel#protectedStatus {\n    color: #4CAF50;\n    font-size: 28px;\n    font-weight: bold;\n}\n"
              "QLabel#atRiskStatus {\n    color: #F44336;\n    font-size: 28px;\n    font-weight: bold;\n}\n"
              "QLabel#statNumber {\n    color: #4CAF50;\n    font-size: 32px;\n    font-weight: bold;\n}\n"
              "QLabel#statLabel {\n    color: #B0B0B0;\n    font-size: 12px;\n}\n"
              "QPushButton {\n    background-color: #2E7D32;\n    color: #FFFFFF;\n    border: none;\n    "
              "border-radius: "
              "6px;\n    padding: 12px 24px;\n    font-size: 14px;\n    font-weight: bold;\n}\n"
              "QPushButton:hover {\n    background-color: #388E3C;\n}\n"
              "QPushButton:pressed {\n    background-color: #1B5E20;\n}\n"
              "QPushButton:disabled {\n    background-color: #404040;\n    color: #707070;\n}\n"
              "QPushButton#primaryButton {\n    background-color: #2E7D32;\n    padding: 15px 40px;\n    font-size: "
              "16px;\n}\n"
              "QPushButton#primaryButton:hover {\n    background-color: #388E3C;\n}\n"
              "QPushButton#dangerButton {\n    background-color: #C62828;\n}\n"
              "QPushButton#dangerButton:hover {\n    background-color: #D32F2F;\n}\n"
              "QPushButton#iconButton {\n    background-color: transparent;\n    border: 2px solid #404040;\n    "
              "border-radius: 50px;\n    padding: 20px;\n    min-width: 100px;\n    min-height: 100px;\n}\n"
              "QPushButton#iconButton:hover {\n    background-color: #383838;\n    border-color: #4CAF50;\n}\n"
              "QProgressBar {\n    background-color: #383838;\n    border: none;\n    border-radius: 5px;\n    height: "
              "10px;\n    text-align: center;\n}\n"
              "QProgressBar::chunk {\n    background-color: #4CAF50;\n    border-radius: 5px;\n}\n"
              "QProgressBar#scanProgress {\n    height: 20px;\n    font-size: 12px;\n}\n"
              "QListWidget {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n    border-radius: "
              "6px;\n    "
              "padding: 5px;\n    outline: none;\n}\n"
              "QListWidget::item {\n    padding: 12px;\n    border-bottom: 1px solid #383838;\n    border-radius: "
              "4px;\n    "
              "margin: 2px;\n}\n"
              "QListWidget::item:hover {\n    background-color: #383838;\n}\n"
              "QListWidget::item:selected {\n    background-color: #2E7D32;\n}\n"
              "QTableWidget {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n    border-radius: "
              "6px;\n    "
              "gridline-color: #383838;\n}\n"
              "QTableWidget::item {\n    padding: 10px;\n}\n"
              "QTableWidget::item:selected {\n    background-color: #2E7D32;\n}\n"
              "QHeaderView::section {\n    background-color: #383838;\n    color: #FFFFFF;\n    padding: 10px;\n    "
              "border: "
              "none;\n    border-bottom: 2px solid #4CAF50;\n    font-weight: bold;\n}\n"
              "QLineEdit {\n    background-color: #383838;\n    border: 1px solid #505050;\n    border-radius: 6px;\n  "
              "  "
              "padding: 12px;\n    color: #FFFFFF;\n    selection-background-color: #2E7D32;\n}\n"
              "QLineEdit:focus {\n    border-color: #4CAF50;\n}\n"
              "QLineEdit:disabled {\n    background-color: #2D2D2D;\n    color: #707070;\n}\n"
              "QTextEdit {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n    border-radius: 6px;\n  "
              "  "
              "padding: 10px;\n    color: #FFFFFF;\n    font-family: 'Consolas', 'Monaco', monospace;\n}\n"
              "QComboBox {\n    background-color: #383838;\n    border: 1px solid #505050;\n    border-radius: 6px;\n  "
              "  "
              "padding: 10px 15px;\n    color: #FFFFFF;\n    min-width: 150px;\n}\n"
              "QComboBox:hover {\n    border-color: #4CAF50;\n}\n"
              "QComboBox::drop-down {\n    border: none;\n    width: 30px;\n}\n"
              "QComboBox::down-arrow {\n    image: none;\n    border-left: 5px solid transparent;\n    border-right: "
              "5px "
              "solid transparent;\n    border-top: 6px solid #FFFFFF;\n    margin-right: 10px;\n}\n"
              "QComboBox QAbstractItemView {\n    background-color: #383838;\n    border: 1px solid #505050;\n    "
              "selection-background-color: #2E7D32;\n}\n"
              "QSpinBox {\n    background-color: #383838;\n    border: 1px solid #505050;\n    border-radius: 6px;\n   "
              " "
              "padding: 8px;\n    color: #FFFFFF;\n}\n"
              "QSpinBox:focus {\n    border-color: #4CAF50;\n}\n"
              "QCheckBox {\n    spacing: 10px;\n    color: #FFFFFF;\n}\n"
              "QCheckBox::indicator {\n    width: 20px;\n    height: 20px;\n    border-radius: 4px;\n    border: 2px "
              "solid "
              "#505050;\n    background-color: #383838;\n}\n"
              "QCheckBox::indicator:hover {\n    border-color: #4CAF50;\n}\n"
              "QCheckBox::indicator:checked {\n    background-color: #2E7D32;\n    border-color: #4CAF50;\n}\n"
              "QGroupBox {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n    border-radius: 8px;\n  "
              "  "
              "margin-top: 15px;\n    padding: 15px;\n    font-weight: bold;\n}\n"
              "QGroupBox::title {\n    subcontrol-origin: margin;\n    subcontrol-position: top left;\n    padding: "
              "5px "
              "15px;\n    color: #4CAF50;\n}\n"
              "QScrollBar:vertical {\n    background-color: #2D2D2D;\n    width: 12px;\n    border-radius: 6px;\n    "
              "margin: "
              "0;\n}\n"
              "QScrollBar::handle:vertical {\n    background-color: #505050;\n    border-radius: 6px;\n    min-height: "
              "30px;\n}\n"
              "QScrollBar::handle:vertical:hover {\n    background-color: #606060;\n}\n"
              "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {\n    height: 0;\n}\n"
              "QScrollBar:horizontal {\n    background-color: #2D2D2D;\n    height: 12px;\n    border-radius: 6px;\n}\n"
              "QScrollBar::handle:horizontal {\n    background-color: #505050;\n    border-radius: 6px;\n    "
              "min-width: "
              "30px;\n}\n"
              "QTabWidget::pane {\n    border: 1px solid #404040;\n    border-radius: 8px;\n    background-color: "
              "#2D2D2D;\n}\n"
              "QTabBar::tab {\n    background-color: #383838;\n    color: #B0B0B0;\n    padding: 12px 24px;\n    "
              "border: "
              "none;\n    margin-right: 2px;\n}\n"
              "QTabBar::tab:hover {\n    background-color: #454545;\n    color: #FFFFFF;\n}\n"
              "QTabBar::tab:selected {\n    background-color: #2E7D32;\n    color: #FFFFFF;\n}\n"
              "QStatusBar {\n    background-color: #252525;\n    color: #B0B0B0;\n    border-top: 1px solid #404040;\n "
              "   "
              "padding: 5px;\n}\n"
              "QMessageBox {\n    background-color: #2D2D2D;\n}\n"
              "QMessageBox QLabel {\n    color: #FFFFFF;\n}\n"
              "QToolTip {\n    background-color: #383838;\n    color: #FFFFFF;\n    border: 1px solid #505050;\n    "
              "padding: "
              "8px;\n    border-radius: 4px;\n}\n"
              "QDialog {\n    background-color: #2D2D2D;\n}\n"
              "QSlider::groove:horizontal {\n    background-color: #383838;\n    height: 8px;\n    border-radius: "
              "4px;\n}\n"
              "QSlider::handle:horizontal {\n    background-color: #4CAF50;\n    width: 20px;\n    margin: -6px 0;\n   "
              " "
              "border-radius: 10px;\n}\n"
              "QSlider::sub-page:horizontal {\n    background-color: #2E7D32;\n    border-radius: 4px;\n}\n"
              "QMenuBar {\n    background-color: #252525;\n    color: #FFFFFF;\n    border-bottom: 1px solid "
              "#404040;\n}\n"
              "QMenuBar::item:selected {\n    background-color: #383838;\n}\n"
              "QMenu {\n    background-color: #2D2D2D;\n    border: 1px solid #404040;\n}\n"
              "QMenu::item {\n    padding: 8px 30px;\n}\n"
              "QMenu::item:selected {\n    background-color: #2E7D32;\n}\n")
        + control_rules() + focus_rules() + question_rules();
    // The string is static, so the reference stays valid after the return; a sheet joined in a
    // local variable could not be handed out this way.
    return sheet;
}

}  // namespace tolvane
