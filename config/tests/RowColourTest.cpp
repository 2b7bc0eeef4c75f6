/*
 * Checks how RowColour chooses a log row's text and background colours from its cells. With
 * fifthColumn set, a tab-wrapped marker anywhere inside the third cell colours the row, and an
 * error marker beats a warning marker. Otherwise the second cell must be exactly the tab-wrapped
 * marker. Missing cells give the plain colours.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/RowColour.h"

void PrintTo(const RowColours& c, std::ostream* out) {
    const auto rgb = [out](RgbColour v) {
        *out << "rgb(" << +v.red << "," << +v.green << "," << +v.blue << ")";
    };
    rgb(c.text);
    *out << " on ";
    rgb(c.background);
}

TEST(RowColour, MarkersColourTheWholeRow) {
    const RowColours error{kWhite, kRed};
    const RowColours warning{kBlack, kYellow};
    const RowColours plain{kBlack, kWhite};
    struct Case {
        std::vector<std::string> cells;
        bool fifthColumn;
        RowColours expected;
    };
    // Each case lists its cells, the fifthColumn flag and the colours expected for the whole row.
    const std::vector<Case> cases = {
        // Five columns: the marker anywhere inside the third cell.
        {{"12:00", "x", "Abruf\tFehler\tkeine Verbindung", "a", "b"}, true, error},
        {{"12:00", "x", "\tWarnung\t", "a", "b"}, true, warning},
        {{"12:00", "x", "\tWarnung\t und \tFehler\t", "a", "b"}, true, error},  // error wins
        {{"12:00", "x", "Fehler beim Abruf", "a", "b"}, true, plain},           // no tabs around
        {{"12:00", "\tFehler\t", "ok", "a", "b"}, true, plain},                 // second cell ignored
        {{"12:00", "x"}, true, plain},                                          // third cell missing
        // Fewer columns: the whole second cell is the marker.
        {{"a", "\tFehler\t", "c"}, false, error},
        {{"a", "\tWarnung\t", "c"}, false, warning},
        {{"a", "x\tFehler\t", "c"}, false, plain},
        {{"a", "\tFehler\t ", "c"}, false, plain},
        {{"a", "Fehler", "c"}, false, plain},
        {{"a", "b", "\tFehler\t"}, false, plain},  // third cell ignored
        {{"a"}, false, plain},
        {{}, false, plain},
    };
    for (const Case& c : cases) {
        std::string row;
        // Brackets around each cell make empty cells, tabs and trailing spaces visible in a
        // failure message.
        for (const std::string& cell : c.cells) row += "[" + cell + "]";
        EXPECT_EQ(RowColour(c.cells, c.fifthColumn), c.expected) << row << " fifth column " << c.fifthColumn;
    }
}
