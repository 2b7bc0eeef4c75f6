// What a person sees in the coloured list: the background of every cell of every row.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <vector>

#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/kit/ColoredList.h"
#include "config/tests/GuiTestSupport.h"

namespace {

// One row's cell texts and the background colour that every cell of that row is expected to be
// painted in.
struct ColouredRow {
    QStringList texts;
    QColor background;
};

// Shows `rows` in a list of `columns` columns and returns each cell's background colour, read
// from the painted list at the right end of the cell, where no text reaches.
std::vector<std::vector<QColor>> PaintedBackgrounds(int columns, const std::vector<ColouredRow>& rows,
                                                    ColoredList& list) {
    QStringList titles;
    for (int column = 0; column < columns; ++column) titles.push_back(QString::number(column));
    list.Rows()->SetHeaders(titles);
    // Without stretching, the last column keeps its 90 pixels, so every cell's right edge is at a
    // known place.
    list.header()->setStretchLastSection(false);
    // No focus frame on the current row.
    list.setFocusPolicy(Qt::NoFocus);
    for (int column = 0; column < columns; ++column) list.setColumnWidth(column, 90);
    std::vector<QStringList> texts;
    for (const ColouredRow& row : rows) texts.push_back(row.texts);
    list.Rows()->AppendRows(texts);
    // Wider than the columns by 40 pixels, so no cell is cut off in the viewport that is grabbed.
    list.resize(columns * 90 + 40, 200);
    list.show();
    const QImage painted = list.viewport()->grab().toImage();
    std::vector<std::vector<QColor>> backgrounds;
    // The row count comes from the model, not from `rows`. A call with no rows therefore repaints
    // and reads rows that were appended earlier.
    for (int row = 0; row < list.model()->rowCount(); ++row) {
        backgrounds.emplace_back();
        for (int column = 0; column < columns; ++column) {
            const QRect cell = list.visualRect(list.model()->index(row, column));
            // Two pixels inside the cell's right edge at mid height, a spot the short texts do not
            // reach. For example, the first 90-pixel column ends at x = 89, so x = 87 is read.
            backgrounds.back().push_back(painted.pixelColor(cell.right() - 2, cell.center().y()));
        }
    }
    return backgrounds;
}

void ExpectRowsPainted(int columns, const std::vector<ColouredRow>& rows) {
    ColoredList list;
    const auto painted = PaintedBackgrounds(columns, rows, list);
    for (size_t row = 0; row < rows.size(); ++row)
        for (int column = 0; column < columns; ++column)
            EXPECT_EQ(painted[row][column], rows[row].background)
                << columns << " columns, row " << row << " (" << rows[row].texts.join('|').toStdString()
                << "), column " << column;
}

const QColor kRedCell(255, 0, 0);
const QColor kYellowCell(255, 255, 0);
const QColor kWhiteCell(255, 255, 255);

// Five columns: a tab-delimited "Fehler" inside the third cell makes the row red and "Warnung"
// makes it yellow; with both, red wins. Text without tabs, or a marker in another column, leaves
// the row white.
TEST(ColoredList, FiveColumnsTakeTheMarkerFromInsideTheThirdCell) {
    ExpectRowsPainted(5, {
                             {{"12:00", "Abruf", "Postfach a\tFehler\tkeine Antwort", "", ""}, kRedCell},
                             {{"12:01", "Abruf", "Postfach b\tWarnung\tlangsam", "", ""}, kYellowCell},
                             {{"12:02", "Abruf", "x\tWarnung\t und \tFehler\t", "", ""}, kRedCell},
                             {{"12:03", "Abruf", "Fehler ohne Tabulatoren", "", ""}, kWhiteCell},
                             {{"12:04", "\tFehler\t", "", "", ""}, kWhiteCell},
                         });
}

// Three columns: the whole second cell must be the tab-delimited marker. A prefix before it, or
// the marker in the third cell, leaves the row white.
TEST(ColoredList, ThreeColumnsTakeTheWholeSecondCell) {
    ExpectRowsPainted(3, {
                             {{"a", "\tFehler\t", "b"}, kRedCell},
                             {{"a", "\tWarnung\t", "b"}, kYellowCell},
                             {{"a", "x\tFehler\t", "b"}, kWhiteCell},
                             {{"a", "b", "\tFehler\t"}, kWhiteCell},
                         });
}

TEST(ColoredList, RowTakesNewColoursWhenItsTextChanges) {
    ColoredList list;
    PaintedBackgrounds(3, {{{"a", "b", "c"}, kWhiteCell}}, list);
    list.model()->setData(list.model()->index(0, 1), "\tFehler\t");
    // Appends nothing and only repaints. The row now shows its middle cell as the error marker,
    // and every cell takes the row's colour, not only the edited one.
    const auto painted = PaintedBackgrounds(3, {}, list);
    EXPECT_EQ(painted[0][0], kRedCell);
    EXPECT_EQ(painted[0][2], kRedCell);
    // A hidden fifth column takes no room: the three-column rule holds.
    list.Rows()->SetHeaders({"0", "1", "2", "3", "4"});
    list.setColumnHidden(4, true);
    EXPECT_EQ(list.ColoursOfRow(list.model()->index(0, 0)).background, kRed);
}

TEST(ColoredList, MainWindowListIsColoured) {
    MainWindow window(DialogUnits{6, 13});
    EXPECT_NE(window.Controls().As<ColoredList>(kMainList), nullptr);
}

}  // namespace
