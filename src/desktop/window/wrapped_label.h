// A label whose text wraps at a fixed width and which asks the layout for
// exactly the wrapped text's size: narrower texts keep their own width, and
// every added line makes the label, and with it the window, taller. It is a
// plain label to the toolkit (no meta-object of its own).
#pragma once

#include <QLabel>

namespace vornak::desktop {

class WrappedLabel : public QLabel {
public:
    WrappedLabel(const QString& text, int wrap_width, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int wrap_width_;
};

}  // namespace vornak::desktop
