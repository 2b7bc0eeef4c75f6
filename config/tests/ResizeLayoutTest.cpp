#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "config/MainWindowLayout.h"
#include "config/kit/ResizeLayout.h"

// Readable failures; gtest finds these beside the types.
void PrintTo(const ResizeRect& r, std::ostream* out) {
    *out << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}
void PrintTo(const AfxResizeData& r, std::ostream* out) {
    *out << "{" << r.id << ", 0x" << std::hex << r.flags << std::dec << ", ";
    PrintTo(r.rect, out);
    *out << "}";
}

namespace {

ResizeRect Box(int x, int y, int w, int h) { return {x, y, x + w, y + h}; }

std::vector<ResizeRect> Recorded(const ResizeRecords& records) {
    std::vector<ResizeRect> rects;
    for (const AfxResizeData& r : records.records) rects.push_back(r.rect);
    return rects;
}

// The main window's controls at its template's rectangles, one pixel a dialog unit, with its
// size grip.
const ResizeSize kMainClient{kMainWindowTemplate.width, kMainWindowTemplate.height};
const ResizeRect kMainGrip = Box(kMainClient.width - 13, kMainClient.height - 13, 13, 13);

std::map<int, ResizeRect> MainControls() {
    std::map<int, ResizeRect> controls;
    for (const ControlTemplate& c : kMainWindowTemplate.controls)
        if (c.id != -1) controls[c.id] = Box(c.x, c.y, c.width, c.height);
    return controls;
}

ResizeRecords MainWindowRecords() {
    return InitResize(kMainWindowTemplate.resizeMap, MainControls(), kMainClient, kMainGrip);
}

std::map<int, ResizeRect> ById(const ResizeRecords& records, const std::vector<ResizeRect>& rects) {
    std::map<int, ResizeRect> byId;
    for (size_t i = 0; i < rects.size(); ++i) byId[records.records[i].id] = rects[i];
    return byId;
}

}  // namespace

TEST(ResizeLayout, MainWindowGrowsByItsAnchorsAndShrinksBackExactly) {
    const ResizeRecords records = MainWindowRecords();
    // Grip first, then the map's order; the view combo and the day's log are not in the map.
    std::vector<int> ids;
    for (const AfxResizeData& r : records.records) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<int>{kSizeGripId, kMainList, kMainFollowLog, kMainConfiguration, kMainSendNow,
                                     kMainFetchNow, kMainStopService, kMainStartService, kMainFeedback,
                                     kMainServiceStatus, kMainProgress, kMainManual, kMainAbout}));

    // Each record's change when the window grows by 100 x 100: its move and its growth.
    struct Change {
        int id;
        int dx, dy, dw, dh;
    };
    const Change changes[] = {
        {kSizeGripId, 100, 100, 0, 0},
        {kMainList, 0, 0, 100, 100},  // the list takes all of the growth
        {kMainFollowLog, 100, 100, 0, 0},
        {kMainConfiguration, 0, 100, 0, 0},
        {kMainSendNow, 0, 100, 0, 0},
        {kMainFetchNow, 0, 100, 0, 0},
        {kMainStopService, 0, 100, 0, 0},
        {kMainStartService, 0, 100, 0, 0},
        {kMainFeedback, 0, 100, 0, 0},
        {kMainServiceStatus, 100, 0, 0, 0},  // status line and bar keep to the top
        {kMainProgress, 100, 0, 0, 0},
        {kMainManual, 0, 100, 0, 0},
        {kMainAbout, 0, 100, 0, 0},
    };
    const std::map<int, ResizeRect> before = ById(records, Recorded(records));
    std::map<int, ResizeRect> expected;
    for (const Change& c : changes) {
        const ResizeRect& was = before.at(c.id);
        expected[c.id] = {was.left + c.dx, was.top + c.dy, was.right + c.dx + c.dw, was.bottom + c.dy + c.dh};
    }
    const std::vector<ResizeRect> grown =
        UpdateLayout(records, {kMainClient.width + 100, kMainClient.height + 100}, Recorded(records));
    EXPECT_EQ(ById(records, grown), expected);
    EXPECT_EQ(UpdateLayout(records, kMainClient, grown), Recorded(records));
}

TEST(ResizeLayout, RandomWalkOfSizesReturnsToTheTemplateBitForBit) {
    // The main window plus groups that scale, so rounding would show if it accumulated.
    const ResizeMapEntry map[] = {
        {kMainList, RESIZE_SIZE_X | RESIZE_SIZE_Y},
        {kMainFollowLog, RESIZE_MOVE_X | RESIZE_MOVE_Y},
        {-1, RESIZE_BEGIN_GROUP},
        {1, RESIZE_SIZE_X},
        {2, RESIZE_SIZE_X | RESIZE_MOVE_Y},
        {3, RESIZE_MOVE_X | RESIZE_SIZE_Y},
        {-1, RESIZE_END_GROUP},
        {-1, RESIZE_BEGIN_GROUP},
        {4, RESIZE_SIZE_Y},
        {5, RESIZE_SIZE_Y | RESIZE_SIZE_X},
        {-1, RESIZE_END_GROUP},
        {-1, 0},
    };
    std::map<int, ResizeRect> controls = MainControls();
    controls.insert({{1, Box(11, 3, 97, 13)},
                     {2, Box(113, 3, 201, 13)},
                     {3, Box(331, 5, 17, 9)},
                     {4, Box(9, 41, 33, 77)},
                     {5, Box(9, 127, 47, 151)}});
    const ResizeRecords records = InitResize(map, controls, kMainClient, kMainGrip);
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> width(450, 1900), height(300, 1150);
    std::vector<ResizeRect> rects = Recorded(records);
    for (int step = 0; step < 200; ++step)
        rects = UpdateLayout(records, {width(random), height(random)}, rects);
    EXPECT_EQ(UpdateLayout(records, kMainClient, rects), Recorded(records));
}

TEST(ResizeLayout, GroupsShareTheChangeInProportion) {
    struct Case {
        const char* what;
        std::vector<ResizeMapEntry> members;
        std::vector<ResizeRect> rects;
        ResizeSize client;
        std::vector<ResizeRect> expected;
    };
    const ResizeSize start{400, 300};
    const std::vector<Case> cases = {
        // Union 10..320 (310 wide) doubles; each keeps its share and the 10 between them.
        {"side by side, doubled",
         {{1, RESIZE_SIZE_X}, {2, RESIZE_SIZE_X}},
         {{10, 10, 110, 30}, {120, 10, 320, 30}},
         {710, 300},
         {{10, 10, 220, 30}, {230, 10, 630, 30}}},
        // 110 * 311 / 310 = 110.35: rounds down.
        {"side by side, one pixel wider",
         {{1, RESIZE_SIZE_X}, {2, RESIZE_SIZE_X}},
         {{10, 10, 110, 30}, {120, 10, 320, 30}},
         {401, 300},
         {{10, 10, 110, 30}, {120, 10, 321, 30}}},
        // 110 * 465 / 310 = 165: the first ends 10 before the second starts at 175.
        {"side by side, half again",
         {{1, RESIZE_SIZE_X}, {2, RESIZE_SIZE_X}},
         {{10, 10, 110, 30}, {120, 10, 320, 30}},
         {555, 300},
         {{10, 10, 165, 30}, {175, 10, 475, 30}}},
        // Stacked: the heights scale the same way; the widths stay.
        {"stacked",
         {{1, RESIZE_SIZE_Y}, {2, RESIZE_SIZE_Y}},
         {{0, 0, 50, 40}, {0, 50, 50, 100}},
         {400, 400},
         {{0, 0, 50, 90}, {0, 100, 50, 200}}},
        // Only moving: the offset scales, the size stays.
        {"moving members",
         {{1, RESIZE_MOVE_X}, {2, RESIZE_MOVE_X}},
         {{0, 0, 10, 10}, {30, 0, 40, 10}},
         {440, 300},
         {{0, 0, 10, 10}, {60, 0, 70, 10}}},
        // Shrunk below the template, the scale turns negative: 2 * -1 / 4 = -0.5 rounds to -1.
        {"shrunk past nothing",
         {{1, RESIZE_MOVE_X}, {2, RESIZE_MOVE_X}},
         {{10, 0, 12, 5}, {12, 0, 14, 5}},
         {395, 300},
         {{10, 0, 12, 5}, {9, 0, 11, 5}}},
        // No width or no height: the members are placed as if alone.
        {"zero-width group",
         {{1, RESIZE_SIZE_Y}, {2, RESIZE_MOVE_X | RESIZE_MOVE_Y}},
         {{50, 10, 50, 30}, {50, 40, 50, 60}},
         {430, 320},
         {{50, 10, 50, 50}, {80, 60, 80, 80}}},
        {"zero-height group",
         {{1, RESIZE_SIZE_X}, {2, RESIZE_MOVE_X | RESIZE_MOVE_Y}},
         {{10, 70, 30, 70}, {40, 70, 60, 70}},
         {430, 320},
         {{10, 70, 60, 70}, {70, 90, 90, 90}}},
    };
    for (const Case& c : cases) {
        std::vector<ResizeMapEntry> map = {{-1, RESIZE_BEGIN_GROUP}};
        map.insert(map.end(), c.members.begin(), c.members.end());
        map.push_back({-1, RESIZE_END_GROUP});
        std::map<int, ResizeRect> controls;
        for (size_t i = 0; i < c.members.size(); ++i) controls[c.members[i].id] = c.rects[i];
        const ResizeRecords records = InitResize(map, controls, start);
        EXPECT_EQ(UpdateLayout(records, c.client, c.rects), c.expected) << c.what;
    }
}

TEST(ResizeLayout, RecordsFollowTheMapAndSkipMissingControls) {
    const std::map<int, ResizeRect> controls = {
        {1, Box(0, 0, 10, 10)}, {3, Box(20, 0, 10, 10)}, {4, Box(40, 0, 10, 10)}, {6, Box(60, 0, 10, 10)}};
    const ResizeMapEntry map[] = {
        {1, RESIZE_SIZE_X},
        {-1, RESIZE_BEGIN_GROUP},
        {2, RESIZE_SIZE_X},  // no control: the group starts at the next one that exists
        {3, RESIZE_SIZE_X},
        {4, RESIZE_MOVE_X},
        {-1, RESIZE_END_GROUP},
        {-1, RESIZE_BEGIN_GROUP},
        {5, RESIZE_SIZE_X},  // a group without any control marks nothing
        {-1, RESIZE_END_GROUP},
        {6, RESIZE_REPAINT},
        {-1, 0},
        {1, RESIZE_MOVE_Y},  // after the end entry
    };
    const ResizeRecords records = InitResize(map, controls, {100, 50});
    EXPECT_EQ(records.initialClientSize, (ResizeSize{100, 50}));
    const std::vector<AfxResizeData> expected = {
        {1, RESIZE_SIZE_X, Box(0, 0, 10, 10)},
        {3, RESIZE_SIZE_X | RESIZE_BEGIN_GROUP | (2u << 16), Box(20, 0, 10, 10)},
        {4, RESIZE_MOVE_X, Box(40, 0, 10, 10)},
        {6, RESIZE_REPAINT, Box(60, 0, 10, 10)},
    };
    EXPECT_EQ(records.records, expected);

    const ResizeRecords withGrip = InitResize(map, controls, {100, 50}, Box(87, 37, 13, 13));
    ASSERT_EQ(withGrip.records.size(), expected.size() + 1);
    EXPECT_EQ(withGrip.records[0], (AfxResizeData{kSizeGripId, 0x401C, Box(87, 37, 13, 13)}));
    // The group's start moves along with the records: it is still the control 3.
    EXPECT_EQ(withGrip.records[2], expected[1]);
}

TEST(ResizeLayout, UnbalancedGroupsAreRefused) {
    const std::map<int, ResizeRect> controls = {{1, Box(0, 0, 10, 10)}};
    const std::vector<std::vector<ResizeMapEntry>> maps = {
        {{1, RESIZE_SIZE_X}, {-1, RESIZE_END_GROUP}, {-1, 0}},
        {{-1, RESIZE_BEGIN_GROUP}, {1, RESIZE_SIZE_X}, {-1, 0}},
    };
    for (const auto& map : maps) EXPECT_THROW(InitResize(map, controls, {100, 50}), std::invalid_argument);
}

TEST(ResizeLayout, MulDivRoundsHalvesAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    };
    const std::vector<Case> cases = {
        {5, 1, 2, 3},
        {-5, 1, 2, -3},
        {5, -1, 2, -3},
        {-5, -1, 2, 3},
        {5, 1, -2, -3},
        {3, 1, 2, 2},
        {-3, 1, 2, -2},
        {1, 1, 3, 0},
        {2, 1, 3, 1},
        {-2, 1, 3, -1},
        {7, 3, 0, -1},  // no divisor
        {INT_MAX, 1, 1, INT_MAX},
        {INT_MAX, 2, 2, INT_MAX},  // the product needs 64 bits
        {INT_MAX, 2, 1, -1},
        {INT_MIN, 1, 1, -1},  // the result does not fit
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
}
