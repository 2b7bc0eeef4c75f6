/*
 * Computes control rectangles from a resize map without any widget. InitResize turns the map and
 * the controls' rectangles at build time into records. It marks each group's first record with
 * RESIZE_BEGIN_GROUP and the group's record count. UpdateLayout walks those records: a single
 * control follows the change of client size, and a group member is scaled within the union of its
 * group. Each layout starts from the stored rectangles rather than the previous result.
 */
#include "config/kit/ResizeLayout.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

// The count uses bits 16 to 23, so it holds at most 255; InitResize stores it modulo 256.
constexpr int kGroupCountShift = 16;
constexpr uint32_t kGroupCountMask = 0xFFu << kGroupCountShift;

int GroupCount(uint32_t flags) { return static_cast<int>((flags & kGroupCountMask) >> kGroupCountShift); }

// One axis of a control: its low and high edge, with the matching parts of the record,
// the group and the size change.
struct Axis {
    // low and high refer into the rectangle being built, so placing an axis writes straight into
    // it.
    int& low;
    int& high;
    int origLow, origHigh;
    int groupLow, groupExtent;
    int delta;
    bool size, move;
};

// The high edge follows the size change, and a moved control keeps its original length. Example:
// stored 10..50 with delta 20 gives high 70; with move, low is 70 - 40 = 30, while size alone
// leaves low at its current value.
void PlaceAlone(const Axis& a) {
    if (!a.size && !a.move) return;
    a.high = a.origHigh + a.delta;
    if (a.move) a.low = a.high - (a.origHigh - a.origLow);
}

// Example: group 0..100 with delta 50 gives extent 150; a member stored at 20..40 gets low
// MulDiv(20,150,100) = 30. Move only gives 30..50; size with no next start gives high
// MulDiv(40,150,100) = 60.
void PlaceInGroup(const Axis& a, int nextStart) {
    if (!a.size && !a.move) return;
    const int newExtent = a.groupExtent + a.delta;
    a.low = a.groupLow + MulDiv(a.origLow - a.groupLow, newExtent, a.groupExtent);
    if (!a.size) {
        a.high = a.low + (a.origHigh - a.origLow);
    } else if (nextStart == -1) {
        a.high = a.groupLow + MulDiv(a.origHigh - a.groupLow, newExtent, a.groupExtent);
    } else {
        // The gap to the next control keeps its width.
        a.high =
            a.groupLow + MulDiv(nextStart - a.groupLow, newExtent, a.groupExtent) + (a.origHigh - nextStart);
    }
}

ResizeRect ComputeControlRect(ResizeSize delta, const ResizeRect* group, const AfxResizeData& record,
                              const ResizeRect& current, int nextStart) {
    ResizeRect r = current;
    const ResizeRect& o = record.rect;
    // Without a group g is all zeros, and PlaceAlone never reads the group parts.
    const ResizeRect g = group ? *group : ResizeRect{};
    const uint32_t f = record.flags;
    const Axis x{.low = r.left,
                 .high = r.right,
                 .origLow = o.left,
                 .origHigh = o.right,
                 .groupLow = g.left,
                 .groupExtent = g.right - g.left,
                 .delta = delta.width,
                 .size = (f & RESIZE_SIZE_X) != 0,
                 .move = (f & RESIZE_MOVE_X) != 0};
    const Axis y{.low = r.top,
                 .high = r.bottom,
                 .origLow = o.top,
                 .origHigh = o.bottom,
                 .groupLow = g.top,
                 .groupExtent = g.bottom - g.top,
                 .delta = delta.height,
                 .size = (f & RESIZE_SIZE_Y) != 0,
                 .move = (f & RESIZE_MOVE_Y) != 0};
    if (group) {
        PlaceInGroup(x, nextStart);
        PlaceInGroup(y, nextStart);
    } else {
        PlaceAlone(x);
        PlaceAlone(y);
    }
    return r;
}

}  // namespace

// A negative divisor is folded into the product so rounding always divides by a positive number.
// Adding or subtracting half rounds halves away from zero: MulDiv(1,3,2) = (3+1)/2 = 2 and
// MulDiv(-1,3,2) = -2. The range check also turns INT_MIN into -1.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    int64_t product = static_cast<int64_t>(a) * b;
    int64_t divisor = c;
    if (divisor < 0) {
        product = -product;
        divisor = -divisor;
    }
    const int64_t half = divisor / 2;
    const int64_t result = (product >= 0 ? product + half : product - half) / divisor;
    if (result > std::numeric_limits<int>::max() || result < -std::numeric_limits<int>::max()) return -1;
    return static_cast<int>(result);
}

ResizeRecords InitResize(std::span<const ResizeMapEntry> map, const std::map<int, ResizeRect>& controls,
                         ResizeSize clientSize, std::optional<ResizeRect> sizeGrip) {
    ResizeRecords result;
    result.initialClientSize = clientSize;
    std::vector<AfxResizeData>& records = result.records;
    // With a grip its record is at index 0, and group starts count from after it.
    if (sizeGrip) records.push_back({kSizeGripId, kSizeGripFlags, *sizeGrip});

    int groupStart = -1;
    for (const ResizeMapEntry& entry : map) {
        // A marker with flags 0 ends the map early; a marker with any other flags than begin or
        // end is ignored.
        if (entry.id == -1) {
            if (entry.flags == 0) break;
            if (entry.flags == RESIZE_BEGIN_GROUP) {
                // The index the group's first record will take; a second begin before an end moves
                // it.
                groupStart = static_cast<int>(records.size());
            } else if (entry.flags == RESIZE_END_GROUP) {
                if (groupStart == -1) throw std::invalid_argument("resize map: group end without a group");
                // A group none of whose controls exists has no record to mark.
                if (groupStart < static_cast<int>(records.size())) {
                    uint32_t& flags = records[groupStart].flags;
                    // Example: a group opened at index 3 with six records now gives count 3.
                    const auto count = static_cast<uint32_t>(records.size() - groupStart) % 256;
                    flags = (flags & ~kGroupCountMask) | (count << kGroupCountShift);
                }
                groupStart = -1;
            }
            continue;
        }
        const auto control = controls.find(entry.id);
        if (control == controls.end()) continue;
        uint32_t flags = entry.flags;
        // Only the first record pushed after the group opened carries the begin flag.
        if (groupStart == static_cast<int>(records.size())) flags |= RESIZE_BEGIN_GROUP;
        records.push_back({entry.id, flags, control->second});
    }
    if (groupStart != -1) throw std::invalid_argument("resize map: group without an end");
    return result;
}

std::vector<ResizeRect> UpdateLayout(const ResizeRecords& records, ResizeSize clientSize,
                                     std::span<const ResizeRect> current) {
    const std::vector<AfxResizeData>& r = records.records;
    if (current.size() != r.size()) throw std::invalid_argument("resize layout: one rectangle per record");
    // Example: built at 400x300 and now 500x280 gives a delta of 100, -20.
    const ResizeSize delta{clientSize.width - records.initialClientSize.width,
                           clientSize.height - records.initialClientSize.height};
    std::vector<ResizeRect> placed(current.begin(), current.end());
    const auto place = [&](size_t i, const ResizeRect* group, int nextStart) {
        if (r[i].flags & kResizeLayoutFlags)
            placed[i] = ComputeControlRect(delta, group, r[i], current[i], nextStart);
    };

    for (size_t i = 0; i < r.size();) {
        // The count is clipped to the records left, and a count of 0 makes n 0, so the record is
        // placed alone.
        const size_t n = (r[i].flags & RESIZE_BEGIN_GROUP)
                             ? std::min(static_cast<size_t>(GroupCount(r[i].flags)), r.size() - i)
                             : 0;
        // The group's union is built from the stored rectangles, so it does not change between
        // layouts.
        ResizeRect group = n ? r[i].rect : ResizeRect{};
        for (size_t j = 1; j < n; ++j) {
            const ResizeRect& m = r[i + j].rect;
            group = {std::min(group.left, m.left), std::min(group.top, m.top), std::max(group.right, m.right),
                     std::max(group.bottom, m.bottom)};
        }
        // A group without width or height cannot be scaled: its members are placed alone.
        if (n == 0 || group.right <= group.left || group.bottom <= group.top) {
            // When n is 0 this still advances by one record.
            const size_t count = std::max<size_t>(n, 1);
            for (size_t j = 0; j < count; ++j) place(i + j, nullptr, -1);
            i += count;
            continue;
        }
        for (size_t j = 0; j < n; ++j) {
            int nextStart = -1;
            // A next start is used only between neighbours that both size along x (otherwise along
            // y) and only when the next one currently lies beyond this one. It is the next
            // record's stored start.
            if (j + 1 < n) {
                const uint32_t a = r[i + j].flags, b = r[i + j + 1].flags;
                const ResizeRect &cur = current[i + j], &next = current[i + j + 1];
                if ((a & RESIZE_SIZE_X) && (b & RESIZE_SIZE_X)) {
                    if (next.left >= cur.right) nextStart = r[i + j + 1].rect.left;
                } else if ((a & RESIZE_SIZE_Y) && (b & RESIZE_SIZE_Y)) {
                    if (next.top >= cur.bottom) nextStart = r[i + j + 1].rect.top;
                }
            }
            place(i + j, &group, nextStart);
        }
        i += n;
    }
    return placed;
}
