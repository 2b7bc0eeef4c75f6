// The colours of a row of the main window's coloured list: rows that carry an error or
// warning marker stand out in every cell.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct RgbColour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const RgbColour&) const = default;
};

struct RowColours {
    RgbColour text;
    RgbColour background;
    bool operator==(const RowColours&) const = default;
};

constexpr RgbColour kBlack{0, 0, 0};
constexpr RgbColour kWhite{255, 255, 255};
constexpr RgbColour kRed{255, 0, 0};
constexpr RgbColour kYellow{255, 255, 0};

// The colours of the row with the texts `cells` (by column; a missing cell is empty). In a
// list with a fifth column the marker is found anywhere inside the third cell (an error
// before a warning); otherwise the whole second cell is the marker. Error: white on red;
// warning: black on yellow; anything else black on white.
RowColours RowColour(std::span<const std::string> cells, bool hasFifthColumn);
