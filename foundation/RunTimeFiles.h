// The run-time file "zorvan.Info" (per mailbox and SMTP server: next run and the outcome
// of the last runs) and the statistics file "zorvan.Statistic" (one section of counters
// per day), with today's counters and the status report.
//
// The run record (StatusSection, StatusStartTime, LastErrorText) and TodayStatistic are
// shared with the log writer, which runs on the control handler's thread too: they are
// read and changed only under LogFileLock. The routines below take that lock themselves
// around every access to them and to the counters they are given (usually TodayStatistic),
// and write files only after releasing it: never call them with LogFileLock held.
//
// Both files need atomicity, not durability: a crash may cost the last update.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/ConfigRecords.h"

struct StatisticStructTag {
    int32_t Error = 0;
    int32_t Receive = 0;
    int32_t Send = 0;
    int32_t Warning = 0;
    int64_t ReceiveSize = 0;
    int64_t SendSize = 0;
    std::string Day;  // "%Y%m%d"
};

// Today's counters; change only under LogFileLock.
extern StatisticStructTag TodayStatistic;

// Closes the open run record (writing "LastRuntime" and "LastOKRuntime" or
// "LastErrorRuntime") and opens one for `section`; an empty section only closes.
void SetLastRuntime(const std::string& section);

// The six keys into the day's section, in the order "Error", "Receive", "ReceiveSize",
// "Send", "SendSize", "Warning", in one replace; write failures are ignored. Counters
// without a Day are not written: they would make a section of no day.
void WriteStatistic(const StatisticStructTag& statistic);

// The day's six keys (0 when missing; sizes read as 64-bit numbers, so a day of 4 GiB
// or more comes back whole); Day = `day`.
void ReadStatistic(StatisticStructTag& statistic, const std::string& day);

// ReadStatistic of today (local time).
void LoadTodayStatistic(StatisticStructTag& statistic, time_t now);
void LoadTodayStatistic(StatisticStructTag& statistic);

// All counters 0, Day = today.
void ResetTodayStatistic(StatisticStructTag& statistic, time_t now);
void ResetTodayStatistic(StatisticStructTag& statistic);

// Removes the day's whole section from the statistics file.
void DeleteStatisticSection(const std::string& day);

// Adds one mail of `size` bytes to today's received or sent counters, under LogFileLock.
void CountReceivedMail(int64_t size);
void CountSentMail(int64_t size);

// The status report: time, host name, version, counts of mailboxes, SMTP servers,
// external programs and domains, and today's counters; lines end in "\r\n".
std::string CreateStatusReport();

// The computer's name; "" when it cannot be read.
std::string GetComputerNameText();

// The number of domains the servers list: the non-empty blank-separated entries of
// every Domain (its blanks + 1 for a list with single blanks).
int CountDomains(const SMTPStructList& servers);
