// The statistics reports and the update check: the daily statistics mail to the
// postmasters, the upload of finished days to the maker's statistics script and the
// question to the maker's version script. The maker's web server is the setting
// MakerServer; while it is empty the upload and the update check do nothing. All of
// them run on the loop's thread.
#pragma once

#include <string>

#include "foundation/RunTimeFiles.h"
#include "mail/CentralLog.h"

// The status report and the tail of `dayLogName` (the day log of the day that ended) to
// every postmaster address.
void ActionSendStatistiks(const std::string& dayLogName);

// Uploads every finished day of the statistics file, in file order, and removes the days
// the script acknowledges; today's section stays, sections not named by a day are
// removed. Stops at the first upload that gets no answer.
void EvaluateStatistics();

// Uploads one day's counters; the section is removed when the script answers "OK".
// False when the request got no answer (or the upload is switched off), true otherwise.
bool SendStatistics(StatisticStructTag day);

// `type`: 3 start after a clean stop, 4 start after a crash, 5 day change.
void CheckForUpdates(int type);

// Tests: the connect and read time-outs of the requests, in seconds; 0 puts back 15.
void SetHttpTimeoutsForTests(int connectSeconds, int readSeconds);

// Tests: the sender of the statistics mail, SendMailDirect unless replaced; an empty
// function puts SendMailDirect back.
void SetStatisticsMailSender(ServiceMailSender sender);
