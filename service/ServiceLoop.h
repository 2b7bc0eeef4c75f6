// The service's one working loop: the day's log switch, the configuration reload, the
// download runs of due mailboxes and the send runs, one after another, about once a
// second.
//
// The control handler runs on another thread and never touches the loop's data: it sets
// the atomic requests below, which the loop applies in its next cycle, right after the
// configuration check (so a reload cannot swallow a request that just arrived).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ConfigRecords.h"
#include "foundation/ServiceClock.h"
#include "mail/CentralLog.h"

// 1 from the loop's first step to its last.
extern std::atomic<int> ServiceLoopRunning;
// 1 while a failed load may still log its two summary lines.
extern int ReportConfigErrors;
extern int FirstConfigLoad;
extern int64_t NextSendTime;  // 0 at start: the first cycle sends
extern int64_t SendInterval;  // seconds

// Requests of the control handler: 128 (fetch every mailbox now), 129 (send now).
extern std::atomic<int> FetchAllRequested;
extern std::atomic<int> SendNowRequested;

// The jobs the loop runs; the defaults are the service's own. Tests put in their own.
struct ServiceLoopJobs {
    std::function<void(POPStructTag& record)> DownloadEmails;
    std::function<void()> ActionCheckSend;
    std::function<void()> HandleOldLogFiles;
    std::function<void(const std::string& dayLogName)> ActionSendStatistiks;  // the ended day's log
    std::function<void()> EvaluateStatistics;
    std::function<void(int type)> CheckForUpdates;
    // After the first successful load: the crash notice (when the last run crashed) and
    // the crash files.
    std::function<void(bool crashed)> SendCrashReports;
};
ServiceLoopJobs DefaultServiceLoopJobs();
void SetServiceLoopJobs(ServiceLoopJobs jobs);

// Runs until StopRequested is 1, then the end steps.
void ServiceLoop();

// The pieces of ServiceLoop, for tests that drive it cycle by cycle.
void ServiceLoopStart();
void ServiceLoopCycle();  // steps 1 to 3 of a cycle, without the wait
void ServiceLoopWait();   // up to 100 x 10 ms while StopRequested is 0
void ServiceLoopEnd();

// 1 when a usable configuration is in place (unchanged or newly loaded), else 0.
int ActionCheckForNewConfig();

// Checks the working folders and reads the configuration into the current snapshot,
// POPList and ExternList (active entries only). 1 usable, 0 not.
int LoadConfigAndCheckDirectories(int ShowConfigErrors);

// Opens the day's text log; at a real day change also runs the day jobs.
void SetLogFileNames(int sendStats);

// What tells a changed configuration file: its time to the nanosecond, size, inode and
// change count.
// "" when the file cannot be read.
std::string GetConfigFileStamp(const std::string& path);

// Lines of the control handler, logged by the loop's thread so that the handler never
// waits for the log (a postmaster notice may be under way).
void QueueHandlerLogLine(int type, std::string text, int handleErrorType = 0,
                         EventLog eventLog = EventLog::FromType);
void WriteQueuedHandlerLogLines();
