/*
 * A label measures its text wrapped at a fixed width and has the layout use exactly that size.
 */
#include "desktop/window/wrapped_label.h"

#include <QFontMetrics>

namespace vornak::desktop {

WrappedLabel::WrappedLabel(const QString& text, int wrap_width, QWidget* parent)
    : QLabel(text, parent), wrap_width_(wrap_width) {
    setWordWrap(true);
    // Plain text keeps markup in a message from being interpreted, which would make the drawn size
    // differ from the measured one.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The size follows the text alone, not the width the layout offers.
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHeightForWidth(false);
    setSizePolicy(policy);
}

QSize WrappedLabel::sizeHint() const {
    // The height of 1 << 20 is only a generous upper bound, so the width alone decides where lines
    // break.
    const QRect text = fontMetrics().boundingRect(QRect(0, 0, wrap_width_, 1 << 20),
                                                  Qt::AlignLeft | Qt::TextWordWrap, this->text());
    const QMargins margins = contentsMargins();
    const int frame = 2 * margin();
    return QSize(text.width() + margins.left() + margins.right() + frame,
                 text.height() + margins.top() + margins.bottom() + frame);
}

QSize WrappedLabel::minimumSizeHint() const {
    return sizeHint();
}

}  // namespace vornak::desktop
