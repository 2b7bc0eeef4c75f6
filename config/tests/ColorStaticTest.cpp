/*
 * Checks that a ColorStatic label starts with the palette's button colour behind black text,
 * paints the background and text colours it is given, shows markup as plain text, and repaints
 * when its background changes again. Each check reads a grabbed image through the two pixel
 * helpers.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <map>

#include "config/kit/ColorStatic.h"

namespace {

// The colour that covers most of the label: its background, whatever the text draws.
QColor MostCommonColour(const QImage& image) {
    // Counts each pixel value. max_element with a less-than on the counts returns the first entry
    // with the highest count, so on a tie the lowest QRgb wins.
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

bool HasPixelOf(const QImage& image, const QColor& colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor(image.pixel(x, y)) == colour) return true;
    return false;
}

TEST(ColorStatic, PaintsItsOwnColoursAndShowsMarkupAsText) {
    ColorStatic label;
    label.resize(200, 20);
    EXPECT_EQ(label.palette().color(QPalette::Button), label.BackgroundColor());
    EXPECT_EQ(QColor(Qt::black), label.TextColor());

    label.setText("<b>Fehler</b>");
    label.SetBackgroundColor(QColor(255, 0, 0));
    label.SetTextColor(QColor(255, 255, 255));
    const QImage image = label.grab().toImage();
    EXPECT_EQ(QColor(255, 0, 0), MostCommonColour(image));
    EXPECT_TRUE(HasPixelOf(image, QColor(255, 255, 255))) << "the text is not drawn in its colour";
    EXPECT_EQ(Qt::PlainText, label.textFormat());

    label.SetBackgroundColor(QColor(255, 255, 0));
    EXPECT_EQ(QColor(255, 255, 0), MostCommonColour(label.grab().toImage()));
}

}  // namespace
