/*
 * Picks the text and background colours of a list row by looking for an error or warning word
 * framed by tabs; Cell turns a missing column into an empty view, so short rows simply fall
 * through to black on white.
 */
#include "config/RowColour.h"

#include <string_view>

#include "foundation/LogEntry.h"

namespace {

// An entry type's word between the tabs of a day-log line.
const std::string kErrorMarker = std::string("\t") + kLogWordError + "\t";
const std::string kWarningMarker = std::string("\t") + kLogWordWarning + "\t";

std::string_view Cell(std::span<const std::string> cells, size_t column) {
    return column < cells.size() ? std::string_view(cells[column]) : std::string_view();
}

}  // namespace

RowColours RowColour(std::span<const std::string> cells, bool hasFifthColumn) {
    std::string_view marker;
    if (hasFifthColumn) {
        const std::string_view text = Cell(cells, 2);
        if (text.find(kErrorMarker) != std::string_view::npos) {
            marker = kErrorMarker;
        } else if (text.find(kWarningMarker) != std::string_view::npos) {
            marker = kWarningMarker;
        }
    } else {
        // Without a fifth column the whole second cell must equal a tab-framed marker, so a cell
        // holding just the bare error word matches neither and stays black on white.
        marker = Cell(cells, 1);
    }
    if (marker == kErrorMarker) return {kWhite, kRed};
    if (marker == kWarningMarker) return {kBlack, kYellow};
    return {kBlack, kWhite};
}
