// Process-wide state of a program: its paths, the positions of the three log rings, the
// open handles, the run record and the three locks. Filled once by InitProcessState()
// at start, before anything is logged, and alive for the whole process.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/ConfigRecords.h"
#include "foundation/LanguageClass.h"
#include "foundation/LogEntry.h"
#include "foundation/Paths.h"

extern Paths ProgramPaths;

// The active mailboxes and external programs, replaced whole by every load and used by
// the service thread only. The settings and the SMTP servers, which the control
// handler's thread reaches too, are in the configuration snapshot (ConfigSnapshot.h).
extern POPStructList POPList;
extern ExternStructList ExternList;

// Section "German" of the language file.
extern LanguageClass Language;

// Next key (0 to kLogRingSize - 1) to write in each log ring.
extern int LogRingIndex;
extern int ErrorLogRingIndex;
extern int MailLogRingIndex;

extern int LogFileHandle;      // the day's text log; -1 when none is open
extern int DebugTraceHandle;   // the function trace file; -1 until opened
extern int EventSourceHandle;  // 1 once syslog is opened for the event reports, else 0

extern std::string DebugTraceFileName;  // function trace file of this run
extern std::string TextLogFileName;     // the day's text log; "" until the first daily switch
extern std::string LogDay;              // "%y%m%d" of the open text log
extern std::string StatusSection;       // section of the open run record in the run-time file
extern std::string StatusStartTime;     // its start time, "%d.%m.%y %H:%M:%S"
extern std::string LastErrorText;       // last warning or error while a run record is open
extern std::string ConfigFileStamp;     // last-write time of the configuration at its last load

// Running number of the protocol trace files (download runs and sends), counted up before
// each name is formed; 0 at start and at every day switch.
extern std::atomic<int> DebugFileCounter;

// 1 once the service is to stop; never cleared while the process lives. The mail
// clients and the long-running steps watch it.
extern std::atomic<int> StopRequested;

// Recursive: a log entry's postmaster notice may log again on the same thread.
extern std::recursive_mutex LogEntryLock;
extern std::mutex LogFileLock;
extern std::mutex ServiceMailLock;

// Next index of a log ring: its stored "current" + 1, wrapping to 0 at kLogRingSize. A
// missing or hand-edited "current" outside the ring counts as missing, so the next entry
// goes to "0".
int ReadRingIndex(const std::string& ringFileName);

// The start-up: sets the umask, forms every path from `programDir`, creates the folders,
// reads the ring indexes, names this run's function trace file from `startTime`, points
// Language at section "German" of the language file, publishes settings with the event-log
// threshold 2 and opens syslog for the event reports. It touches no file of the queue: other
// programs share it. Returns "" or the text of the first folder that could not be created
// (start-up goes on regardless).
std::string InitProcessState(const std::string& programDir, time_t startTime);

// Removes what interrupted writes left in the program folder and its folders, but for
// files younger than ten minutes. Only the holder of the instance lock calls it, once at its
// start: any other run of a program in the folder may meet the service's writes under way.
void RemoveStaleTempFilesAtStart();
