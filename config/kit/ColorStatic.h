// A static text with a text and a background colour of its own, kept whatever the style
// or palette of the dialog says.
#pragma once

#include <QColor>
#include <QLabel>

class ColorStatic : public QLabel {
    Q_OBJECT

  public:
    // Black on the colour of a button face, as a plain static text starts.
    explicit ColorStatic(QWidget* parent = nullptr);

    void SetBackgroundColor(const QColor& color);
    void SetTextColor(const QColor& color);
    QColor BackgroundColor() const { return background_; }
    QColor TextColor() const { return text_; }

  private:
    void ApplyColours();

    QColor background_;
    QColor text_{Qt::black};
};
