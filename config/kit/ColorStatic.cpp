/*
 * A label that keeps its own text and background colours by writing them into its palette after
 * each change; the background starts from the palette's button colour.
 */
#include "config/kit/ColorStatic.h"

#include <QPalette>

ColorStatic::ColorStatic(QWidget* parent) : QLabel(parent), background_(palette().color(QPalette::Button)) {
    // Texts shown here come from files and servers: never markup.
    setTextFormat(Qt::PlainText);
    // Without this, the Window colour set in the palette would not be painted.
    setAutoFillBackground(true);
    ApplyColours();
}

void ColorStatic::SetBackgroundColor(const QColor& color) {
    background_ = color;
    ApplyColours();
}

void ColorStatic::SetTextColor(const QColor& color) {
    text_ = color;
    ApplyColours();
}

void ColorStatic::ApplyColours() {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, background_);
    colours.setColor(QPalette::WindowText, text_);
    setPalette(colours);
    update();
}
