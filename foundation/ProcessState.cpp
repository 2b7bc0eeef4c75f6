/*
 * Defines the process-wide state: paths, lists, the language, log ring positions, handles, texts
 * and locks. InitProcessState must run first: it sets ProgramPaths, which every other use here
 * reads, creates the folders, resets the log state and publishes a first configuration.
 * RemoveStaleTempFilesAtStart then relies on those paths.
 */
#include "foundation/ProcessState.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/SystemErrorText.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"

Paths ProgramPaths;

POPStructList POPList;
ExternStructList ExternList;
LanguageClass Language;

int LogRingIndex = 0;
int ErrorLogRingIndex = 0;
int MailLogRingIndex = 0;

int LogFileHandle = -1;
int DebugTraceHandle = -1;
int EventSourceHandle = 0;

std::string DebugTraceFileName;
std::string TextLogFileName;
std::string LogDay;
std::string StatusSection;
std::string StatusStartTime;
std::string LastErrorText;
std::string ConfigFileStamp;

std::atomic<int> DebugFileCounter{0};
std::atomic<int> StopRequested{0};

std::recursive_mutex LogEntryLock;
std::mutex LogFileLock;
std::mutex ServiceMailLock;

// Returns the ring slot after the one named in the file's "Log" section: a missing or out-of-range
// "current" gives 0, and the last slot wraps to 0.
int ReadRingIndex(const std::string& ringFileName) {
    const int current = platform::GetPrivateProfileInt("Log", "current", -1, ringFileName);
    if (current < 0 || current >= kLogRingSize) return 0;
    return current + 1 >= kLogRingSize ? 0 : current + 1;
}

std::string InitProcessState(const std::string& programDir, time_t startTime) {
    // Files the system creates are not readable by other users.
    umask(007);

    ProgramPaths = Paths::FromProgramDir(programDir);
    std::string error;
    // Every folder is tried even after a failure; only the first error is reported, and as parents
    // come first, a failed "Queue/" is what gets named rather than its sub-folders.
    for (const auto& folder : ProgramPaths.Folders()) {
        // With the umask above, the folders get mode 0770.
        if (mkdir(folder.c_str(), 0770) == 0) continue;
        int cause = errno;
        struct stat st {};
        if (cause == EEXIST) {
            if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            cause = ENOTDIR;  // a file where the folder belongs
        }
        if (error.empty())
            error = "Failed to create directory \"" + folder + "\" [" + GetSystemErrorText(cause) + "]";
    }

    LogRingIndex = ReadRingIndex(ProgramPaths.LogRingFileName);
    ErrorLogRingIndex = ReadRingIndex(ProgramPaths.ErrorLogFileName);
    MailLogRingIndex = ReadRingIndex(ProgramPaths.MailLogFileName);

    LogFileHandle = -1;
    DebugTraceHandle = -1;
    Language.SetLanguageSection("German");
    Language.SetLanguageFile(ProgramPaths.LanguageFileName);
    // The trace file is named by the start time: two-digit year, month and day, a blank, then
    // hours, minutes and seconds.
    DebugTraceFileName = ProgramPaths.DebugDir + FormatLocalTime(startTime, "%y%m%d %H%M%S") + ".debug";

    TextLogFileName.clear();
    LogDay.clear();
    StatusSection.clear();
    StatusStartTime.clear();
    LastErrorText.clear();

    // Until the first load, every setting is zero but the event-log threshold.
    ConfigStructTag settings;
    settings.UseEventLog = 2;
    PublishConfig(settings, {});

    // The event log is syslog; opening it cannot fail.
    openlog("ZorvanService", LOG_PID, LOG_MAIL);
    EventSourceHandle = 1;
    return error;
}

void RemoveStaleTempFilesAtStart() {
    // Another program (the configuration program, say) may be writing right now; a write
    // that old is not.
    constexpr int kStaleAfterSeconds = 600;
    // The program folder is not among Folders(), so it is swept separately.
    platform::RemoveStaleTempFiles(ProgramPaths.ProgramDir, kStaleAfterSeconds);
    for (const auto& folder : ProgramPaths.Folders())
        platform::RemoveStaleTempFiles(folder, kStaleAfterSeconds);
}
