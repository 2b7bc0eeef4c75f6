// Date and time routines shared by both programs. Local time comes from localtime_r and
// calendar days from std::chrono::year_month_day, so a daylight-saving change never
// shifts a day count. Every routine that reads the clock has a form that takes "now" as
// a time_t; the plain form passes time(nullptr).
//
// A packed date/time number is ((((year * 13 + month) * 32 + day) * 24 + hour) * 60 +
// minute) * 60 + second.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// `time` in local time, formatted by strftime ("%d.%m.%y %H:%M:%S", "%Y%m%d", ...); ""
// when the time cannot be converted or the result exceeds 255 bytes.
std::string FormatLocalTime(time_t time, const char* strftimeFormat);

// Whole days from the date in `text` ("YYYYMMDD" or "YYMMDD" = 20YY, trimmed of blanks,
// CR, LF and tab) to today, counted in calendar days: today 0, yesterday 1. A future date
// gives 0 for tomorrow and -(n - 1) for n days ahead, as elapsed time truncated toward
// zero would. Any other length or a text that is no calendar date gives 0.
int GetDaysSinceDate(std::string_view text, time_t now);
int GetDaysSinceDate(std::string_view text);

// Reverse of the packing.
void UnpackDateTimeNumber(int64_t packed, int& year, int& month, int& day, int& hour, int& minute,
                          int& second);
// The same without month and year: `days` is (year * 13 + month) * 32 + day.
void UnpackDateTimeNumber(int64_t packed, int64_t& days, int& hour, int& minute, int& second);

// "d.m.y h:m:s" without leading zeros.
std::string FormatPackedDateTime(int64_t packed);

// "1 Tage und 2 Stunden und 3 Minuten und 4 Sekunden", leaving out the parts that are 0;
// "0 Sekunden" when nothing is left (also for a negative count).
std::string FormatDurationText(int64_t seconds);

// hour * 3600 + minute * 60 + second.
int64_t PackTimeOfDay(int hour, int minute, int second);
// (year * 416 + month * 32 + day) * 86400, which plus PackTimeOfDay is a packed number.
int64_t PackDayNumber(int year, int month, int day);
// The packed number of `time` in local time; 0 when it cannot be converted.
int64_t PackDateTime(time_t time);
// (year * 13 + month) * 32 + day of today.
int64_t PackToday(time_t now);
int64_t PackToday();
// PackDateTime of now.
int64_t PackNow();

// later - earlier in seconds of the day, plus 86400 when negative (a pass of midnight).
int64_t SecondsOfDayDiff(int later, int earlier);
// Minute (0-1439) and second (0-86399) of the day, local time.
int GetMinuteOfDay(time_t now);
int GetMinuteOfDay();
int GetSecondOfDay(time_t now);
int GetSecondOfDay();
// Minutes or seconds of the day since `start`, wrapping over midnight (+1440, +86400).
int64_t ElapsedDayMinutes(int startMinute, time_t now);
int64_t ElapsedDayMinutes(int startMinute);
int64_t ElapsedDaySeconds(int startSecond, time_t now);
int64_t ElapsedDaySeconds(int startSecond);

// Today as "DDMMYYYY".
std::string GetDateText(time_t now);
std::string GetDateText();
// Now as "HHMMSS".
std::string GetTimeText(time_t now);
std::string GetTimeText();
// Now as "DD.MM.YYYY" + separator + "HH:MM:SS".
std::string GetDateTimeText(std::string_view separator, time_t now);
std::string GetDateTimeText(std::string_view separator);
// Seconds of the day "-" (year * 416 + month * 32 + day), both plain decimal.
std::string GetTimeStampText(time_t now);
std::string GetTimeStampText();

// Today + n calendar days as (year * 10000 + month * 100 + day) * 100.
int64_t GetDateNumber(int daysToAdd, time_t now);
int64_t GetDateNumber(int daysToAdd);
// Now + n calendar days (same time of day) as the digits YYYYMMDDHHMMSS.
int64_t GetDateTimeNumber(int daysToAdd, time_t now);
int64_t GetDateTimeNumber(int daysToAdd);

// A time span in seconds as "D:HH:MM:SS" with a leading "0:" and then a leading "00:"
// removed ("05:03", "01:05:03", "2:01:05:03"); a negative span counts as 0.
std::string FormatTimeSpanShort(int64_t seconds);

// A stop watch in whole seconds: a mark of 0 starts it (the mark becomes now, result 0);
// otherwise the seconds since the mark (0 when the clock went back).
int64_t StopWatch(time_t& startMark, time_t now);
int64_t StopWatch(time_t& startMark);
