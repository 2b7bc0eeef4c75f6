/*
 * Checks the date and time helpers against fixed local moments built with LocalTime, mostly under
 * a pinned time zone. The fixture DateRoutinesInZone sets TZ to UTC before each test and restores
 * the process's earlier TZ afterwards, so a test may switch to the Berlin rule with UseZone
 * without it reaching other tests. Cases cover day counts from compact date texts, the 23- and
 * 25-hour days of daylight saving, packed date-time numbers and their unpacking, text formats,
 * time-of-day differences that wrap at midnight, and the stop watch. Tests written with plain TEST
 * work on second counts only and need no zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DateRoutines.h"
#include "testsupport/LocalTime.h"

namespace {

// Runs a test in a fixed time zone and restores the process's zone afterwards.
class DateRoutinesInZone : public testing::Test {
  protected:
    void UseZone(const char* zone) {
        // tzset must follow setenv, or localtime and mktime may keep using the rules read before.
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override {
        // An absent TZ stays nullopt so TearDown unsets it instead of writing an empty TZ, which
        // is not the same as having none.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        // A POSIX zone string with zero offset and no daylight saving, so outside the Berlin cases
        // no local clock shifts.
        UseZone("UTC0");
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Central European time with its daylight-saving rules, written out so that the test
    // needs no time-zone database: summer time from the last Sunday of March 02:00 to the
    // last Sunday of October 03:00.
    static constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

  private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(DateRoutinesInZone, DaysSinceDateCountsCalendarDays) {
    // Noon keeps each expected day count away from either midnight.
    const time_t now = LocalTime(2024, 5, 15, 12, 0, 0);
    // 20230515 gives 366 because the span holds 29 February 2024. Days ahead count negative and
    // are truncated toward zero: 18 May at 00:00 is 60 hours ahead, 2.5 days, so -2, while
    // tomorrow is under a day ahead and gives 0. Text that is not a real date also gives 0, the
    // same value as today.
    const std::vector<std::pair<std::string, int>> cases = {
        {"20240515", 0},
        {"20240514", 1},
        {"240514", 1},
        {" \t20240514\r\n", 1},
        {"20230515", 366},
        {"20240229", 76},
        {"000229", 8842},  // 2000 was a leap year
        {"20240516", 0},   // tomorrow: less than a day ahead, truncated to 0
        {"20240518", -2},
        // Not a date: 0.
        {"20240230", 0},
        {"20000230", 0},
        {"230230", 0},
        {"20230229", 0},
        {"20241301", 0},
        {"20240001", 0},
        {"20240500", 0},
        {"2024ab14", 0},
        {"2024-1-5", 0},
        {"2024051", 0},
        {"202405150", 0},
        {"", 0},
        {"   ", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(GetDaysSinceDate(text, now), expected) << "'" << text << "'";
}

TEST_F(DateRoutinesInZone, DaysSinceDateIsNotShiftedByDaylightSaving) {
    UseZone(kBerlin);
    struct Case {
        time_t now;
        std::string date;
        int expected;
    };
    // 1 April 00:30 is only 23.5 hours after 31 March began, yet counts as one day, so the count
    // is of calendar days and not of 24-hour blocks.
    const std::vector<Case> cases = {
        // 31 March 2024 has 23 hours: 00:30 on 1 April is only 23.5 hours after its start.
        {LocalTime(2024, 4, 1, 0, 30), "20240331", 1},
        {LocalTime(2024, 4, 1, 0, 30), "240330", 2},
        {LocalTime(2024, 3, 31, 23, 30), "20240331", 0},
        // 27 October 2024 has 25 hours: 23:30 is 24.5 hours after its start, still today.
        {LocalTime(2024, 10, 27, 23, 30), "20241027", 0},
        {LocalTime(2024, 10, 28, 0, 30), "20241027", 1},
        {LocalTime(2024, 10, 28, 0, 30), "20240101", 301},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetDaysSinceDate(c.date, c.now), c.expected)
            << c.date << " at " << FormatLocalTime(c.now, "%c");
    }
}

TEST_F(DateRoutinesInZone, DaysSinceYesterdayWithTheRealClock) {
    UseZone(kBerlin);
    // Two attempts, because if midnight passes during the first, the second starts on the new day.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const time_t before = time(nullptr);
        const std::string today = FormatLocalTime(before, "%Y%m%d");
        tm t{};
        localtime_r(&before, &t);
        // mktime normalises day 0 into the previous month; tm_isdst -1 lets it choose daylight
        // saving for the new date, and 12:00 keeps the time away from midnight and from the switch
        // hours.
        t.tm_mday -= 1;
        t.tm_hour = 12;
        t.tm_isdst = -1;
        const std::string yesterday = FormatLocalTime(mktime(&t), "%y%m%d");
        const int days = GetDaysSinceDate(yesterday);
        // A date change between reading the clock and the call would make yesterday two days back,
        // so that attempt is discarded.
        if (FormatLocalTime(time(nullptr), "%Y%m%d") != today) continue;  // midnight passed meanwhile
        EXPECT_EQ(days, 1) << yesterday;
        EXPECT_EQ(GetDaysSinceDate(today), 0);
        return;
    }
}

TEST_F(DateRoutinesInZone, FormatLocalTimeStamps) {
    UseZone(kBerlin);
    const time_t summer = LocalTime(2024, 7, 4, 9, 5, 7);
    EXPECT_EQ(FormatLocalTime(summer, "%d.%m.%y %H:%M:%S"), "04.07.24 09:05:07");
    EXPECT_EQ(FormatLocalTime(summer, "%Y%m%d"), "20240704");
    EXPECT_EQ(FormatLocalTime(summer, "%y%m%d %H%M%S"), "240704 090507");
    EXPECT_EQ(FormatLocalTime(summer, ""), "");
    // A 300-character result comes back empty, not cut short.
    EXPECT_EQ(FormatLocalTime(summer, std::string(300, 'x').c_str()), "");
}

TEST_F(DateRoutinesInZone, PackedNumbersRoundTrip) {
    const time_t now = LocalTime(2024, 5, 15, 12, 34, 56);
    const int64_t packed = PackDateTime(now);
    // Mixed radix: months in base 13 and days in base 32 so 1-based values fit, then 24 hours, 60
    // minutes and 60 seconds.
    EXPECT_EQ(packed, ((((2024LL * 13 + 5) * 32 + 15) * 24 + 12) * 60 + 34) * 60 + 56);
    EXPECT_EQ(packed, PackDayNumber(2024, 5, 15) + PackTimeOfDay(12, 34, 56));
    // PackToday is the unscaled day count, (2024*13+5)*32+15, whereas PackDayNumber is that count
    // multiplied out to seconds.
    EXPECT_EQ(PackToday(now), (2024 * 13 + 5) * 32 + 15);

    int year, month, day, hour, minute, second;
    UnpackDateTimeNumber(packed, year, month, day, hour, minute, second);
    EXPECT_EQ(std::vector<int>({year, month, day, hour, minute, second}),
              std::vector<int>({2024, 5, 15, 12, 34, 56}));
    int64_t days;
    // The four-output overload gives the same unscaled day count as PackToday.
    UnpackDateTimeNumber(packed, days, hour, minute, second);
    EXPECT_EQ(days, PackToday(now));
    EXPECT_EQ(std::vector<int>({hour, minute, second}), std::vector<int>({12, 34, 56}));

    EXPECT_EQ(FormatPackedDateTime(packed), "15.5.2024 12:34:56");
    EXPECT_EQ(FormatPackedDateTime(PackDayNumber(2025, 1, 2)), "2.1.2025 0:0:0");
    // INT64_MAX seconds has no local time, so the result is 0.
    EXPECT_EQ(PackDateTime(static_cast<time_t>(INT64_MAX)), 0);  // no local time: no number
}

TEST(DateRoutines, FormatDurationTextLeavesOutZeroParts) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0 Sekunden"},
        {-5, "0 Sekunden"},
        {59, "59 Sekunden"},
        {60, "1 Minuten"},
        {3661, "1 Stunden und 1 Minuten und 1 Sekunden"},
        {86400, "1 Tage"},
        {86401, "1 Tage und 1 Sekunden"},
        {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 Tage und 3 Stunden und 4 Minuten und 5 Sekunden"},
    };
    // Zero parts are left out, the unit words have no singular, and negative input is shown as
    // zero seconds.
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(FormatDurationText(seconds), expected) << seconds;
}

TEST(DateRoutines, FormatTimeSpanShortDropsLeadingZeroParts) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "00:00"},
        {5, "00:05"},
        {65, "01:05"},
        {3599, "59:59"},
        {3600, "01:00:00"},
        {3 * 3600 + 65, "03:01:05"},
        {86400, "1:00:00:00"},
        {10 * 86400, "10:00:00:00"},
        {2 * 86400 + 3665, "2:01:01:05"},
        {-30, "00:00"},
    };
    // Minutes and seconds always appear, hours from 3600 on, days unpadded in front; negatives
    // show 00:00.
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(FormatTimeSpanShort(seconds), expected) << seconds;
}

TEST_F(DateRoutinesInZone, TimeOfDayDifferencesWrapAtMidnight) {
    EXPECT_EQ(SecondsOfDayDiff(100, 40), 60);
    // 10 - 86390 wraps by adding 86400 to give 20.
    EXPECT_EQ(SecondsOfDayDiff(10, 86390), 20);
    EXPECT_EQ(SecondsOfDayDiff(0, 0), 0);

    const time_t justAfterMidnight = LocalTime(2024, 5, 16, 0, 5, 30);
    EXPECT_EQ(GetMinuteOfDay(justAfterMidnight), 5);
    EXPECT_EQ(GetSecondOfDay(justAfterMidnight), 330);
    // 5 minutes after midnight, counted from minute 1435: 5 + 1440 - 1435 = 10.
    EXPECT_EQ(ElapsedDayMinutes(1435, justAfterMidnight), 10);
    EXPECT_EQ(ElapsedDayMinutes(2, justAfterMidnight), 3);
    // 330 + 86400 - 86370 = 360.
    EXPECT_EQ(ElapsedDaySeconds(86400 - 30, justAfterMidnight), 360);
    EXPECT_EQ(ElapsedDaySeconds(300, justAfterMidnight), 30);
}

TEST_F(DateRoutinesInZone, DateAndTimeTexts) {
    const time_t now = LocalTime(2024, 5, 7, 8, 9, 10);
    EXPECT_EQ(GetDateText(now), "07052024");
    EXPECT_EQ(GetTimeText(now), "080910");
    EXPECT_EQ(GetDateTimeText(" ", now), "07.05.2024 08:09:10");
    EXPECT_EQ(GetDateTimeText(" - ", now), "07.05.2024 - 08:09:10");
    EXPECT_EQ(GetTimeStampText(now),
              std::to_string(8 * 3600 + 9 * 60 + 10) + "-" + std::to_string(2024 * 416 + 5 * 32 + 7));
}

TEST_F(DateRoutinesInZone, DateNumbersAddCalendarDays) {
    const time_t newYearsEve = LocalTime(2024, 12, 31, 23, 59, 58);
    EXPECT_EQ(GetDateNumber(0, newYearsEve), 2024123100);
    EXPECT_EQ(GetDateNumber(1, newYearsEve), 2025010100);
    EXPECT_EQ(GetDateNumber(-366, newYearsEve), 2023123100);
    EXPECT_EQ(GetDateNumber(60, LocalTime(2024, 1, 1, 12)), 2024030100);  // through 29 February
    EXPECT_EQ(GetDateTimeNumber(0, newYearsEve), 20241231235958);
    EXPECT_EQ(GetDateTimeNumber(1, newYearsEve), 20250101235958);
    // A day offset that overflows gives 0.
    EXPECT_EQ(GetDateNumber(INT32_MAX, newYearsEve), 0);

    // Across the spring change a day later is the same clock time, not 24 hours later.
    UseZone(kBerlin);
    // Only 23 hours pass between the two noons, but the clock time is kept.
    EXPECT_EQ(GetDateTimeNumber(1, LocalTime(2024, 3, 30, 12, 0, 0)), 20240331120000);
}

TEST(DateRoutines, StopWatchStartsAtZeroAndCountsSeconds) {
    time_t mark = 0;
    // A zero mark is set to now and the first reading is 0.
    EXPECT_EQ(StopWatch(mark, 1000), 0);
    EXPECT_EQ(mark, 1000);
    EXPECT_EQ(StopWatch(mark, 1061), 61);
    // A clock earlier than the mark gives 0 and leaves the mark unchanged.
    EXPECT_EQ(StopWatch(mark, 900), 0);  // clock set back
    EXPECT_EQ(mark, 1000);

    time_t real = 0;
    // With no time given the real clock is used; the first call sets the mark.
    StopWatch(real);
    EXPECT_GE(StopWatch(real), 0);
    EXPECT_LE(StopWatch(real), 5);
}
