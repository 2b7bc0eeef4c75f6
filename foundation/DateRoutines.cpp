/*
 * Converts between time_t, local calendar dates and the program's packed and textual date forms.
 * Every routine that reads the clock goes through LocalTime, which refuses years far out of range.
 * Such a failure comes back as 0 or an empty string, never as an error. Day arithmetic uses
 * std::chrono calendar days (sys_days), so a shift or a difference steps by calendar date and not
 * by 86400-second spans. Packing multiplies the fields by 13 and 32 (416 = 13 * 32) so each field
 * keeps its own slot, and UnpackDateTimeNumber takes them back out by remainder and division.
 */
#include "foundation/DateRoutines.h"

#include <chrono>
#include <cstdio>

#include "foundation/TextRoutines.h"
#include "platform/Text.h"

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// Years far outside any mail's lifetime are refused, so that tm_year + 1900 and the
// calendar types (years up to 32767) can never overflow.
bool LocalTime(time_t time, tm& out) {
    // localtime_r signals failure with null; tm_year counts from 1900, so the bound allows years
    // -8100 to 11900.
    return localtime_r(&time, &out) != nullptr && out.tm_year >= -10000 && out.tm_year <= 10000;
}

year_month_day LocalDate(const tm& t) {
    // tm_mon is 0-based: 5 March 2024 arrives as tm_year 124, tm_mon 2, tm_mday 5.
    return year_month_day{year{t.tm_year + 1900}, month{static_cast<unsigned>(t.tm_mon + 1)},
                          day{static_cast<unsigned>(t.tm_mday)}};
}

// 2024-03-05 gives (2024 * 13 + 3) * 32 + 5 = 842085, the same value as 2024 * 416 + 3 * 32 + 5.
int64_t DayCode(int64_t y, int64_t m, int64_t d) { return (y * 13 + m) * 32 + d; }

// Local date and time of `now` moved by whole calendar days; false when out of range.
bool ShiftedLocal(time_t now, int daysToAdd, year_month_day& date, tm& t) {
    // A shift of more than about 8000 years would leave the range of year_month_day.
    if (!LocalTime(now, t) || daysToAdd < -3'000'000 || daysToAdd > 3'000'000) return false;
    // Going through sys_days makes the shift roll over months and years: 31 January plus 1 gives 1
    // February, and 1 March 2024 minus 1 gives 29 February.
    date = year_month_day{sys_days{LocalDate(t)} + days{daysToAdd}};
    return date.ok();
}

}  // namespace

std::string FormatLocalTime(time_t time, const char* strftimeFormat) {
    tm t{};
    if (!strftimeFormat || !LocalTime(time, t)) return {};
    char buffer[256];
    // strftime returns 0 when the text and its terminating NUL do not fit the 256 bytes, so an
    // overlong result becomes "".
    const size_t length = strftime(buffer, sizeof buffer, strftimeFormat, &t);
    return std::string(buffer, length);
}

int GetDaysSinceDate(std::string_view text, time_t now) {
    // Trimming comes first, so " 20240305\r\n" still counts as the 8-character form.
    text = platform::TrimSet(text);
    int y = 0;
    int m = 0;
    int d = 0;
    if (text.size() == 8) {
        y = StringToInt(text.substr(0, 4));
        m = StringToInt(text.substr(4, 2));
        d = StringToInt(text.substr(6, 2));
    } else if (text.size() == 6) {
        // Two-digit years are always taken as 20YY: "990101" is 2099, not 1999.
        y = StringToInt(text.substr(0, 2)) + 2000;
        m = StringToInt(text.substr(2, 2));
        d = StringToInt(text.substr(4, 2));
    } else {
        return 0;
    }
    // Digits may carry a sign ("-1"); month and day must be checked before the unsigned casts.
    if (m < 1 || m > 12 || d < 1 || d > 31) return 0;
    // date.ok() rejects days that the 1-31 test lets through, such as "20230230" or 29 February in
    // a non-leap year.
    const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    tm t{};
    if (!date.ok() || !LocalTime(now, t)) return 0;
    // With today 2024-03-05, "20240303" gives 2 and "20240307" gives -2, which the next line turns
    // into -1.
    const int difference = static_cast<int>((sys_days{LocalDate(t)} - sys_days{date}).count());
    // Elapsed time since the date's midnight, truncated toward zero: within today the
    // fraction of a future day is dropped, so tomorrow still gives 0.
    return difference < 0 ? difference + 1 : difference;
}

int GetDaysSinceDate(std::string_view text) { return GetDaysSinceDate(text, time(nullptr)); }

void UnpackDateTimeNumber(int64_t packed, int& year, int& month, int& day, int& hour, int& minute,
                          int& second) {
    int64_t days = 0;
    UnpackDateTimeNumber(packed, days, hour, minute, second);
    // Peels the fields off from the lowest slot: days 842085 gives day 5, then 26315 % 13 = month
    // 3, and 26315 / 13 = year 2024.
    day = static_cast<int>(days % 32);
    days /= 32;
    month = static_cast<int>(days % 13);
    year = static_cast<int>(days / 13);
}

void UnpackDateTimeNumber(int64_t packed, int64_t& days, int& hour, int& minute, int& second) {
    // Each step keeps the remainder and passes the quotient on: 45296 seconds into a day gives
    // second 56, minute 34, hour 12.
    second = static_cast<int>(packed % 60);
    packed /= 60;
    minute = static_cast<int>(packed % 60);
    packed /= 60;
    hour = static_cast<int>(packed % 24);
    days = packed / 24;
}

std::string FormatPackedDateTime(int64_t packed) {
    int y, mo, d, h, mi, s;
    UnpackDateTimeNumber(packed, y, mo, d, h, mi, s);
    char buffer[80];
    // Fields are not padded and the day comes first: 5 March 2024 at noon prints as "5.3.2024
    // 12:0:0".
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d %d:%d:%d", d, mo, y, h, mi, s);
    return buffer;
}

std::string FormatDurationText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // The day part is not reduced, so 90061 seconds gives the parts 1, 1, 1, 1; 3600 seconds gives
    // only "1 Stunden".
    const int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    static constexpr const char* kNames[] = {" Tage", " Stunden", " Minuten", " Sekunden"};
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] == 0) continue;
        if (!text.empty()) text += " und ";
        text += Int64ToString(parts[i]) + kNames[i];
    }
    return text.empty() ? "0 Sekunden" : text;
}

int64_t PackTimeOfDay(int hour, int minute, int second) {
    return static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

// 86400 = 24 * 60 * 60 are the factors that the packing puts below the day code, so adding
// PackTimeOfDay yields a full packed number.
int64_t PackDayNumber(int year, int month, int day) { return DayCode(year, month, day) * 86400; }

int64_t PackDateTime(time_t time) {
    tm t{};
    if (!LocalTime(time, t)) return 0;
    return PackDayNumber(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) +
           PackTimeOfDay(t.tm_hour, t.tm_min, t.tm_sec);
}

int64_t PackToday(time_t now) {
    tm t{};
    if (!LocalTime(now, t)) return 0;
    // The same as the `days` that the shorter UnpackDateTimeNumber returns, without the factor
    // 86400.
    return DayCode(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

int64_t PackToday() { return PackToday(time(nullptr)); }

int64_t PackNow() { return PackDateTime(time(nullptr)); }

int64_t SecondsOfDayDiff(int later, int earlier) {
    const int64_t difference = static_cast<int64_t>(later) - earlier;
    // Assumes at most one midnight in between: later 100 and earlier 86300 give -86200 + 86400 =
    // 200.
    return difference < 0 ? difference + 86400 : difference;
}

int GetMinuteOfDay(time_t now) {
    tm t{};
    // A conversion failure also gives 0, so it cannot be told apart from midnight.
    return LocalTime(now, t) ? t.tm_hour * 60 + t.tm_min : 0;
}

int GetMinuteOfDay() { return GetMinuteOfDay(time(nullptr)); }

int GetSecondOfDay(time_t now) {
    tm t{};
    return LocalTime(now, t) ? t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec : 0;
}

int GetSecondOfDay() { return GetSecondOfDay(time(nullptr)); }

int64_t ElapsedDayMinutes(int startMinute, time_t now) {
    const int64_t difference = static_cast<int64_t>(GetMinuteOfDay(now)) - startMinute;
    // A start of 1430 (23:50) read at 00:10 gives 10 - 1430 + 1440 = 20 minutes.
    return difference < 0 ? difference + 1440 : difference;
}

int64_t ElapsedDayMinutes(int startMinute) { return ElapsedDayMinutes(startMinute, time(nullptr)); }

int64_t ElapsedDaySeconds(int startSecond, time_t now) {
    return SecondsOfDayDiff(GetSecondOfDay(now), startSecond);
}

int64_t ElapsedDaySeconds(int startSecond) { return ElapsedDaySeconds(startSecond, time(nullptr)); }

std::string GetDateText(time_t now) { return FormatLocalTime(now, "%d%m%Y"); }

std::string GetDateText() { return GetDateText(time(nullptr)); }

std::string GetTimeText(time_t now) { return FormatLocalTime(now, "%H%M%S"); }

std::string GetTimeText() { return GetTimeText(time(nullptr)); }

std::string GetDateTimeText(std::string_view separator, time_t now) {
    tm t{};
    // Checked once up front so that the date and the time are either both there or both missing;
    // each half converts `now` again.
    if (!LocalTime(now, t)) return {};
    return FormatLocalTime(now, "%d.%m.%Y") + std::string(separator) + FormatLocalTime(now, "%H:%M:%S");
}

std::string GetDateTimeText(std::string_view separator) { return GetDateTimeText(separator, time(nullptr)); }

std::string GetTimeStampText(time_t now) {
    tm t{};
    if (!LocalTime(now, t)) return {};
    // Year * 416 + month * 32 + day equals DayCode; 12:34:56 on 2024-03-05 gives "45296-842085".
    const int64_t dayNumber = static_cast<int64_t>(t.tm_year + 1900) * 416 + (t.tm_mon + 1) * 32 + t.tm_mday;
    return IntToString(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) + "-" + Int64ToString(dayNumber);
}

std::string GetTimeStampText() { return GetTimeStampText(time(nullptr)); }

int64_t GetDateNumber(int daysToAdd, time_t now) {
    year_month_day date;
    tm t{};
    if (!ShiftedLocal(now, daysToAdd, date, t)) return 0;
    // 5 March 2024 gives 20240305 * 100 = 2024030500; the last two digits are always 00.
    return (static_cast<int64_t>(static_cast<int>(date.year())) * 10000 +
            static_cast<unsigned>(date.month()) * 100 + static_cast<unsigned>(date.day())) *
           100;
}

int64_t GetDateNumber(int daysToAdd) { return GetDateNumber(daysToAdd, time(nullptr)); }

int64_t GetDateTimeNumber(int daysToAdd, time_t now) {
    year_month_day date;
    tm t{};
    if (!ShiftedLocal(now, daysToAdd, date, t)) return 0;
    const int64_t ymd = static_cast<int64_t>(static_cast<int>(date.year())) * 10000 +
                        static_cast<unsigned>(date.month()) * 100 + static_cast<unsigned>(date.day());
    // The time of day comes from the unshifted `t`, so a shift of 1 at 2024-03-05 12:34:56 gives
    // 20240306123456.
    return ymd * 1000000 + t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec;
}

int64_t GetDateTimeNumber(int daysToAdd) { return GetDateTimeNumber(daysToAdd, time(nullptr)); }

std::string FormatTimeSpanShort(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%lld:%02d:%02d:%02d", static_cast<long long>(seconds / 86400),
                  static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    std::string_view text = buffer;
    // 303 seconds prints as "0:00:05:03", and the two cuts turn that into "05:03"; 3903 seconds
    // becomes "01:05:03".
    if (text.starts_with("0:")) text.remove_prefix(2);
    if (text.starts_with("00:")) text.remove_prefix(3);
    return std::string(text);
}

int64_t StopWatch(time_t& startMark, time_t now) {
    // 0 is taken to mean "not started", so a mark that really held time 0 restarts the watch.
    if (startMark == 0) {
        startMark = now;
        return 0;
    }
    // Subtract in 64 bits; a clock set back yields 0, not a negative span.
    const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(startMark);
    return elapsed < 0 ? 0 : elapsed;
}

int64_t StopWatch(time_t& startMark) { return StopWatch(startMark, time(nullptr)); }
