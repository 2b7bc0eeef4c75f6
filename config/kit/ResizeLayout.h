// The resize layout of the configuration program's dialogs, without any widget: a dialog
// lists its controls with anchor flags in a resize map; the records keep each listed
// control's rectangle as the dialog was built, and every layout places the controls from
// those records and the change of the client size, so resizing never accumulates error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

// Anchor flags of a resize map entry.
constexpr uint32_t RESIZE_SIZE_X = 0x0001;  // width follows the dialog's width
constexpr uint32_t RESIZE_SIZE_Y = 0x0002;  // height follows the dialog's height
constexpr uint32_t RESIZE_MOVE_X = 0x0004;  // moves with the right edge
constexpr uint32_t RESIZE_MOVE_Y = 0x0008;  // moves with the bottom edge
constexpr uint32_t RESIZE_REPAINT = 0x0010;
constexpr uint32_t RESIZE_BEGIN_GROUP = 0x1000;  // id -1: the following controls form a group
constexpr uint32_t RESIZE_END_GROUP = 0x2000;    // id -1: the group ends
constexpr uint32_t RESIZE_GRIPPER = 0x4000;      // the size grip's record, never in a map

// The flags that make a layout place the control.
constexpr uint32_t kResizeLayoutFlags =
    RESIZE_SIZE_X | RESIZE_SIZE_Y | RESIZE_MOVE_X | RESIZE_MOVE_Y | RESIZE_REPAINT;

constexpr int kSizeGripId = 59393;
constexpr uint32_t kSizeGripFlags = RESIZE_GRIPPER | RESIZE_MOVE_X | RESIZE_MOVE_Y | RESIZE_REPAINT;

struct ResizeRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const ResizeRect&) const = default;
};

struct ResizeSize {
    int width = 0;
    int height = 0;
    bool operator==(const ResizeSize&) const = default;
};

// One entry of a resize map: a control id with its flags, or id -1 with 0 (the end),
// RESIZE_BEGIN_GROUP or RESIZE_END_GROUP.
struct ResizeMapEntry {
    int id;
    uint32_t flags;
};

// One placed control. The first record of a group carries RESIZE_BEGIN_GROUP and the number
// of the group's records in bits 16 to 23 of its flags.
struct AfxResizeData {
    int id = 0;
    uint32_t flags = 0;
    ResizeRect rect;  // in client coordinates, as the dialog was built
    bool operator==(const AfxResizeData&) const = default;
};

struct ResizeRecords {
    ResizeSize initialClientSize;
    std::vector<AfxResizeData> records;
};

// Windows' MulDiv: a * b / c with a 64-bit product, rounded to the nearest integer (halves
// away from zero); -1 when c is 0 or the result does not fit.
int MulDiv(int a, int b, int c);

// The records of a dialog of client size `clientSize` whose controls lie at `controls`
// (by id; a map id without a control is skipped). With `sizeGrip` the grip's record
// comes first. The map ends at its entry (-1, 0) or at its last entry. A group end
// without an open group, or a group still open at the end, throws std::invalid_argument.
ResizeRecords InitResize(std::span<const ResizeMapEntry> map, const std::map<int, ResizeRect>& controls,
                         ResizeSize clientSize, std::optional<ResizeRect> sizeGrip = std::nullopt);

// The rectangle of each record (in record order) for the client size `clientSize`, given
// the controls' rectangles now (`current`, one per record). A record without any of the
// layout flags keeps its current rectangle. A group whose union has no width or no height
// is laid out as single controls, as it cannot be scaled.
std::vector<ResizeRect> UpdateLayout(const ResizeRecords& records, ResizeSize clientSize,
                                     std::span<const ResizeRect> current);
