#include "base/guiutil.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace kelmo {

void fitPlaceholder(QLineEdit* field)
{
    // The text's room as the style draws the field: its frame, its margins and a caret's width.
    QStyleOptionFrame option;
    option.initFrom(field);
    const QMargins margins = field->textMargins();
    const int text = field->fontMetrics().horizontalAdvance(field->placeholderText()) + margins.left() +
                     margins.right() + 2 * field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) +
                     8;
    const int width = field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(text, 0), field).width();
    field->setMinimumWidth(std::max(field->minimumWidth(), width));
    if (field->maximumWidth() < field->minimumWidth())
        field->setMaximumWidth(field->minimumWidth());
}

} // namespace kelmo
