#include "ui/accessible_text.h"

#include <QWidget>

namespace tolvane {

namespace {
bool is_sign(char32_t c)
{
    // Variation selectors, the zero-width joiner and keycap/tag marks only shape a sign.
    if (c == 0x200D || c == 0x20E3 || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0020 && c <= 0xE007F))
        return true;
    // Skin tones and regional indicators are symbols of their own category below.
    const QChar::Category category = QChar::category(c);
    return category == QChar::Symbol_Other || (c >= 0x1F000 && c <= 0x1FAFF);
}
}  // namespace

QString accessible_text(const QString &visible)
{
    QString out;
    out.reserve(visible.size());
    for (const char32_t c : visible.toUcs4()) {
        if (is_sign(c))
            continue;
        if (QChar::isSpace(c) || c < 0x20) {
            out += QLatin1Char(' ');
            continue;
        }
        out += QString::fromUcs4(&c, 1);
    }
    return out.simplified();
}

void set_accessible_name(QWidget *widget, const QString &visible)
{
    widget->setAccessibleName(accessible_text(visible));
}

}  // namespace tolvane
