/*
 * The service's working loop: ServiceLoopStart opens the day's log, logs the start lines and loads
 * the configuration once, then each cycle sweeps abandoned processes, writes lines queued by the
 * control handler, checks the configuration stamp (reloading, running the start-up jobs on the
 * first good load, rescheduling every mailbox), applies control requests, downloads each due
 * mailbox and runs the send job when due. Between cycles ServiceLoopWait sleeps up to a second in
 * 10 ms steps; ServiceLoopEnd writes the closing lines and statistics. The cycle steps share state
 * through the globals below, POPList and ConfigFileStamp. Every outside job goes through the
 * replaceable ServiceLoopJobs.
 */
#include "service/ServiceLoop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LanguageClass.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/ChangeCount.h"
#include "platform/FileVersion.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "service/CrashDetection.h"
#include "service/DownloadEmails.h"
#include "service/MailQueue.h"
#include "service/Maintenance.h"
#include "service/QueueFiles.h"
#include "service/SendQueue.h"
#include "service/Statistics.h"

// Set to 1 as the first step of ServiceLoopStart and back to 0 as the last step of ServiceLoopEnd.
std::atomic<int> ServiceLoopRunning{0};
// ReportUnusableConfig logs its summary block only while this is 1 and then sets it to 0; a
// successful load and ServiceLoopStart set it back to 1, so a broken file is reported once per
// episode.
int ReportConfigErrors = 1;
// 1 until CheckForNewConfig's first successful load, which then runs the start-up jobs; every
// later load only logs that the file changed. ServiceLoopStart sets it to 1 again.
int FirstConfigLoad = 1;
// Compared with ServiceNow(): the send job runs once ServiceNow() >= NextSendTime, and a send-now
// request sets it to the current time.
int64_t NextSendTime = 0;
// Stays 60 until ScheduleMailboxes copies the configured send interval.
int64_t SendInterval = 60;

// exchange(0) in ApplyControlRequests reads and clears in one step, so a request set between the
// read and the clear is not lost; several requests before a cycle act as one.
std::atomic<int> FetchAllRequested{0};
std::atomic<int> SendNowRequested{0};

namespace {

// A function-local static, so the defaults are built at first use; SetServiceLoopJobs replaces the
// whole set, and every job the loop runs is called through here.
ServiceLoopJobs& Jobs() {
    static ServiceLoopJobs jobs = DefaultServiceLoopJobs();
    return jobs;
}

// The last folder or configuration fault logged: a fault that persists is logged (and
// noticed to the postmaster) once, and again only when its text changes.
std::string lastLoadFault;
// The same once-per-text rule for the day log's creation error; a successful day switch clears it.
std::string lastDayLogFault;

// Only traces a position; the marker names carry no logic.
void Marker(const char* name) { FunctionTrace(name, kTraceInside); }

// A fault is skipped only when its text equals the last one logged; a different errno or path
// changes the text and logs again. ReadSettings and ServiceLoopStart clear the remembered text.
void LogLoadFault(int type, const std::string& text, int handleErrorType) {
    if (text == lastLoadFault) return;
    lastLoadFault = text;
    AddInfoToLog(type, text, handleErrorType);
}

// The arguments of one AddInfoToLog call, kept until the loop's thread writes them.
struct QueuedLine {
    int type;
    std::string text;
    int handleErrorType;
    EventLog eventLog;
};
// Guards only the queue; it is held just for a push or a swap, never while logging.
std::mutex queuedLinesLock;
std::deque<QueuedLine> queuedLines;
// Enough for any burst of real requests; a flood of codes must not grow the queue.
constexpr size_t kQueuedLinesMax = 100;

// Only the time of day, so a next run on a later day shows without its date.
std::string NextRunText(int64_t time) { return FormatLocalTime(static_cast<time_t>(time), "%H:%M:%S"); }

// Writes the next-run time to the run-time file and logs it.
void ReportNextRuntime(const POPStructTag& record) {
    // Written under the mailbox's Description as section, without durability.
    const std::string when = NextRunText(record.NextRuntime);
    platform::WritePrivateProfileString(record.Description, "NextRuntime", when, ProgramPaths.InfoFileName,
                                        platform::Durability::None);
    AddInfoToLog(kLogInformation,
                 FormatText("Naechste Laufzeit fuer das Postfach '%s' ist %s", record.Description.c_str(),
                            when.c_str()),
                 kMsgNone, EventLog::Information);
}

// Applies the requests the control handler set since the last cycle.
void ApplyControlRequests() {
    // Read once, so every mailbox gets the same due time; the mailbox walk later in the same cycle
    // then finds them due, since it compares ServiceNow() with NextRuntime.
    const int64_t now = ServiceNow();
    if (FetchAllRequested.exchange(0) != 0)
        for (auto& record : POPList) record.NextRuntime = now;
    if (SendNowRequested.exchange(0) != 0) NextSendTime = now;
}

// The crash check of the first load, with the previous run's end as MarkRunStarted found
// it. The reports go out first: a crash in a later start-up step must not keep them back.
void CheckForCrash() {
    Marker("Debug D15");
    // The crash reports go out only when TakeCrashReportTurn allows it; whether the last run
    // crashed is passed on to the job.
    if (TakeCrashReportTurn()) Jobs().SendCrashReports(PreviousRunCrashed());
}

void CheckForUpdatesAtStart() {
    // The update check gets a different type depending on whether the previous run crashed; the
    // values are passed through unchanged.
    if (!PreviousRunCrashed()) {
        Marker("Debug D16");
        Jobs().CheckForUpdates(3);
    } else {
        Marker("Debug D17");
        Jobs().CheckForUpdates(4);
        Marker("Debug D18");
    }
}

// The file cannot be used: logged once until a load succeeds, and the next cycle loads again.
void ReportUnusableConfig() {
    Marker("Debug D7");
    if (ReportConfigErrors == 1) {
        Marker("Debug D8");
        AddEmptyLogLine();
        AddInfoToLog(kLogError,
                     "Es wurde keine gueltige Konfiguration gefunden, der Zugriff wurde verweigert oder "
                     "die Konfiguration ist fehlerhaft");
        AddInfoToLog(kLogError, "Der Dienst wartet auf eine gueltige Konfiguration");
        AddEmptyLogLine();
        Marker("Debug D8a");
    }
    // A fixed text in place of the stamp makes the next cycle's comparison with the real stamp
    // fail, so the load is retried each cycle even while the file stays unchanged.
    ConfigFileStamp = "this can't be";
    ReportConfigErrors = 0;
}

void LogConfigChanged() {
    Marker("Debug D11");
    AddEmptyLogLine();
    AddInfoToLog(kLogInformation, "Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen",
                 kMsgNone, EventLog::Information);
    AddEmptyLogLine();
}

// The start-up jobs wait for the first configuration that loads.
void RunFirstLoadJobs() {
    Marker("Debug D12");
    // The start-up jobs run once per ServiceLoopStart, which sets the flag back to 1.
    FirstConfigLoad = 0;
    Marker("Debug D13");
    CheckForCrash();
    Marker("Debug D14");
    CrashPoint("start-cleanup");
    Jobs().HandleOldLogFiles();
    CheckForUpdatesAtStart();
}

// Every mailbox runs its interval (and the start delay) from now on; sending takes its interval.
void ScheduleMailboxes() {
    Marker("Debug D19");
    // Taken once, so every mailbox and the send interval come from the same published
    // configuration.
    const auto config = CurrentConfig();
    const ConfigStructTag& settings = config->Settings;
    for (auto& element : POPList) {
        Marker("Debug B1");
        POPStructTag record = element;
        // Example: ReceiveIntervalle 0 and a global ReceiveIntervall of 300 give RunInterval 300;
        // with the start delay enabled at 60, NextRuntime is ServiceNow() + 360. Each reload
        // resets every mailbox's timer this way.
        record.RunInterval =
            record.ReceiveIntervalle != 0 ? record.ReceiveIntervalle : settings.ReceiveIntervall;
        record.NextRuntime = ServiceNow() + record.RunInterval;
        if (settings.StartDeleayEnabled == 1) record.NextRuntime += settings.StartDelayValue;
        ReportNextRuntime(record);
        element = record;
        Marker("Debug B2");
        Marker("Debug B3");
    }
    Marker("Debug B4");
    SendInterval = settings.SendIntervall;
    Marker("Debug B5");
}

// Returns 1 when the stamp is unchanged or a load succeeds, 0 when a load fails; the day-log check
// runs every cycle before the stamp check, with sendStats 1 so a day change also handles old log
// files.
int CheckForNewConfig() {
    Marker("Debug D2");
    SetLogFileNames(1);
    Marker("Debug D3");

    Marker("Debug D4");
    // The stamp is read before the load, so a save landing during the load gives a new stamp next
    // cycle and another reload; a missing file gives "" and the load is tried.
    const std::string stamp = GetConfigFileStamp(ProgramPaths.ConfigFileName);
    Marker("Debug D5");
    if (stamp == ConfigFileStamp) return 1;

    Marker("Debug D6");
    // ShowConfigErrors 0: a missing file is not logged by ConfigFileFound here, only through
    // ReportUnusableConfig's block.
    if (LoadConfigAndCheckDirectories(0) == 0) {
        ReportUnusableConfig();
        Marker("Debug B6");
        return 0;
    }

    Marker("Debug D9");
    // Stored only after a successful load; a failed load leaves the marker text from
    // ReportUnusableConfig.
    ConfigFileStamp = stamp;
    ReportConfigErrors = 1;
    Marker("Debug D10");
    if (FirstConfigLoad == 0)
        LogConfigChanged();
    else
        RunFirstLoadJobs();

    ScheduleMailboxes();
    Marker("Debug B6");
    return 1;
}

// One mailbox's download run and what follows it; false when the walk is to end.
bool RunMailbox(POPStructTag& element) {
    Marker("Debug C4");
    // The job works on a copy; it is written back after the download so its changes stay, and
    // again with the new NextRuntime.
    POPStructTag record = element;
    AddEmptyLogLine();
    AddInfoToLog(kLogInformation, FormatText("Abrufen der Emails fuer '%s'", record.Description.c_str()),
                 kMsgNone, EventLog::Information);
    SetLastRuntime(record.Description);
    Jobs().DownloadEmails(record);
    element = record;
    SetLastRuntime("");
    AddInfoToLog(kLogInformation,
                 FormatText("Der Abruf der Emails fuer '%s' ist abgeschlossen", record.Description.c_str()),
                 kMsgNone, EventLog::Information);
    // Counted from the end of the download, not the scheduled time: interval 300 and a download
    // ending at t=1000 give 1300, so a long download pushes the next run back.
    record.NextRuntime = ServiceNow() + record.RunInterval;
    element = record;
    ReportNextRuntime(record);
    AddEmptyLogLine();
    // After each downloaded mailbox the send job runs and the send timer restarts; with a stop
    // requested the walk ends and the remaining due mailboxes are left.
    if (StopRequested.load() == 0) {
        Marker("Debug A1");
        Jobs().ActionCheckSend();
        Marker("Debug A2");
        NextSendTime = ServiceNow() + SendInterval;
        Marker("Debug A3");
        Marker("Debug A4");
        return true;
    }
    Marker("Debug A5");
    return false;
}

}  // namespace

ServiceLoopJobs DefaultServiceLoopJobs() {
    ServiceLoopJobs jobs;
    // A fresh download object for each run.
    jobs.DownloadEmails = [](POPStructTag& record) {
        DownloadEmailsToDirectoryClass download;
        download.DownloadEmails(record);
    };
    jobs.ActionCheckSend = [] { ActionCheckSend(); };
    jobs.HandleOldLogFiles = [] { HandleOldLogFiles(); };
    jobs.ActionSendStatistiks = [](const std::string& dayLogName) { ActionSendStatistiks(dayLogName); };
    jobs.EvaluateStatistics = [] { EvaluateStatistics(); };
    jobs.CheckForUpdates = [](int type) { CheckForUpdates(type); };
    jobs.SendCrashReports = [](bool crashed) { SendCrashReports(crashed); };
    return jobs;
}

void SetServiceLoopJobs(ServiceLoopJobs jobs) { Jobs() = std::move(jobs); }

std::string GetConfigFileStamp(const std::string& path) {
    // "" for an empty path or a missing file, so a missing file never matches a stamp of an
    // existing one.
    if (path.empty()) return "";
    const platform::FileVersion version = platform::FileVersion::Of(path);
    if (!version.exists) return "";
    // Two saves may share time, size and inode (a freed inode is handed out again at
    // once; some file systems keep whole seconds); their change counts differ. An editor's
    // save still shows in time, size or inode.
    const platform::ChangeCount count = platform::ReadChangeCount(path);
    const platform::SecondsAndNanoseconds modified = platform::SplitNanoseconds(version.modifiedNs);
    // The fields joined by spaces; a "?" marks an unknown change count, and the inode part is 0
    // whenever the count is 0.
    return FormatText("%s %lld.%09ld %lld %llu %s%llu:%llu", GetFileTimeText(path).c_str(),
                      static_cast<long long>(modified.seconds), static_cast<long>(modified.nanoseconds),
                      static_cast<long long>(version.size), static_cast<unsigned long long>(version.inode),
                      count.known ? "" : "?",
                      static_cast<unsigned long long>(count.count == 0 ? 0 : count.ino),
                      static_cast<unsigned long long>(count.count));
}

void QueueHandlerLogLine(int type, std::string text, int handleErrorType, EventLog eventLog) {
    std::lock_guard lock(queuedLinesLock);
    // Once 100 lines wait, further lines are dropped without notice until the loop drains the
    // queue.
    if (queuedLines.size() >= kQueuedLinesMax) return;
    queuedLines.push_back({type, std::move(text), handleErrorType, eventLog});
}

void WriteQueuedHandlerLogLines() {
    std::deque<QueuedLine> lines;
    {
        std::lock_guard lock(queuedLinesLock);
        // Swapped out under the lock and logged after it is released, so QueueHandlerLogLine never
        // waits for AddInfoToLog.
        lines.swap(queuedLines);
    }
    for (auto& line : lines)
        AddInfoToLog(line.type, std::move(line.text), line.handleErrorType, line.eventLog, LogTail::Attach);
}

void SetLogFileNames(int sendStats) {
    TraceScope trace("SetLogFileNames", FormatText("_SendStats = %i", sendStats));
    const time_t now = static_cast<time_t>(ServiceNow());
    // The day name is the service clock's local date as yymmdd; the switch itself decides whether
    // a day changed.
    const DayLogSwitch result = SwitchDayLog(FormatLocalTime(now, "%y%m%d"));
    // On error no day jobs run this time; the next call tries the switch again.
    if (!result.error.empty()) {
        const std::string text = FormatText(
            "Die Logdatei '%s' konnte nicht erstellt werden (%s)!",
            (ProgramPaths.LogDir + FormatLocalTime(now, "%y%m%d") + ".log").c_str(), result.error.c_str());
        // Once per episode: a dead disk must not fill the rings with this line.
        if (text != lastDayLogFault) {
            lastDayLogFault = text;
            AddInfoToLog(kLogError, text);
        }
        return;
    }
    if (!result.switched) return;
    lastDayLogFault.clear();
    DebugFileCounter = 0;
    // No previous log, as at the first open: the counters reset but no day jobs run.
    if (result.previousName.empty()) return;

    // The mail carries the tail of the day that ended, not of the new day's empty log; it
    // goes before the old logs are handled, which may pack or delete that log.
    if (CurrentConfig()->Settings.StatisticActive == 1) Jobs().ActionSendStatistiks(result.previousName);
    // ServiceLoopStart passes 0 and CheckForNewConfig 1, so only the cycle's call handles old log
    // files.
    if (sendStats == 1) Jobs().HandleOldLogFiles();
    // The ending day's counters go to the statistics file before they restart.
    WriteStatistic(TodayStatistic);
    // Reset only after the write, so the ended day's counters are saved first.
    ResetTodayStatistic(TodayStatistic, now);
    Jobs().EvaluateStatistics();
    Jobs().CheckForUpdates(5);
}

namespace {

// A data folder exists (it is made if missing) and takes a test file's write, delete and removal.
bool CheckDirectory(const std::string& folder) {
    // mkdir creates only the last folder level; a missing parent makes it fail and the load is
    // refused.
    if (!DirectoryExists(folder) && mkdir(folder.c_str(), 0770) != 0) {
        LogLoadFault(kLogError,
                     FormatText("Das Verzeichniss '%s' konnte nicht erstellt werden (%s)", folder.c_str(),
                                GetSystemErrorText(errno).c_str()),
                     kMsgInitConfigNotLoaded);
        return false;
    }
    // The folder paths are used with the file name appended directly, so they end with a
    // separator.
    const std::string probe = folder + "test.txt";
    // Removes a probe left by an earlier check; its failure is ignored.
    unlink(probe.c_str());
    if (!platform::WritePrivateProfileString("Test", "Test", "Test", probe, platform::Durability::None)) {
        LogLoadFault(kLogError,
                     FormatText("Ein Datensatz in einer Testdatei '%s' konnte nicht geschrieben werden (%s)",
                                probe.c_str(), GetSystemErrorText(errno).c_str()),
                     kMsgInitConfigNotLoaded);
        return false;
    }
    // std::nullopt deletes the key instead of writing one.
    if (!platform::WritePrivateProfileString("Test", "Test", std::nullopt, probe,
                                             platform::Durability::None)) {
        LogLoadFault(kLogError,
                     FormatText("Ein Datensatz in einer Testdatei '%s' konnte nicht geloescht werden (%s)",
                                probe.c_str(), GetSystemErrorText(errno).c_str()),
                     kMsgInitConfigNotLoaded);
        return false;
    }
    // A probe that is already gone counts as removed.
    if (unlink(probe.c_str()) != 0 && errno != ENOENT) {
        LogLoadFault(kLogError,
                     FormatText("Eine Testdatei '%s' konnte nicht im geloescht werden (%s)", probe.c_str(),
                                GetSystemErrorText(errno).c_str()),
                     kMsgInitConfigNotLoaded);
        return false;
    }
    platform::IniForget(probe);
    return true;
}

// Stops at the first folder that fails.
bool CheckDirectories() {
    for (const auto& folder : ProgramPaths.Folders())
        if (!CheckDirectory(folder)) return false;
    return true;
}

// Without a configuration file the settings fall back to their defaults and no SMTP
// server is left.
void PublishDefaults(ConfigStructTag& config, SMTPStructList& servers,
                     const platform::IniSnapshot& snapshot) {
    // Read from the snapshot even when the file is missing, so the defaults are what a read of
    // nothing yields.
    ReadGlobalConfig(config, snapshot);
    ReadAllSMTPStructs(config, servers, snapshot, 1);
    PublishConfig(config, servers);
}

bool ConfigFileFound(const std::string& file, int ShowConfigErrors) {
    // Only existence is tested; errno is saved before FormatText and the text calls can change it.
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) return true;
    const int cause = errno;
    if (ShowConfigErrors == 1)
        LogLoadFault(kLogError,
                     FormatText("Die Konfigurationsdatei '%s' konnte nicht geladen werden (%s)", file.c_str(),
                                GetSystemErrorText(cause).c_str()),
                     kMsgInitConfigNotLoaded);
    return false;
}

// The global settings afresh; a readable file ends the fault episode.
bool ReadSettings(ConfigStructTag& config, const platform::IniSnapshot& snapshot, const std::string& file) {
    // Reset so that nothing from PublishDefaults' read is kept.
    config = ConfigStructTag();
    const std::string readError = ReadGlobalConfig(config, snapshot);
    if (!readError.empty()) {
        LogLoadFault(kLogError,
                     FormatText("Die Konfigurationsdatei '%s' konnte nicht gelesen werden (%s)", file.c_str(),
                                readError.c_str()),
                     kMsgInitConfigNotLoaded);
        return false;
    }
    // Ends the fault episode: the same fault text later is logged again.
    lastLoadFault.clear();
    return true;
}

// Mailboxes, SMTP servers and external programs, then the whole is published.
void ReadLists(ConfigStructTag& config, SMTPStructList& servers, const platform::IniSnapshot& snapshot,
               const std::string& file) {
    // A file without mailboxes or SMTP servers is still usable; it is only logged.
    if (ReadAllPOPStructs(config, POPList, snapshot, 1) == 0)
        AddInfoToLog(kLogError,
                     FormatText("Die Konfigurationsdatei '%s' enthaelt keine Postfaecher", file.c_str()),
                     kMsgStartNoMailboxes);
    if (ReadAllSMTPStructs(config, servers, snapshot, 1) == 0)
        AddInfoToLog(
            kLogError,
            FormatText("Die Konfigurationsdatei '%s' enthaelt keine SMTP-Einstellungen", file.c_str()),
            kMsgStartNoSmtpServers);
    ReadAllExternStructs(config, ExternList, snapshot, 1);
    PublishConfig(config, servers);
}

void WarnWithoutPostmaster(const ConfigStructTag& config, const std::string& file) {
    if (config.Postmaster.empty())
        AddInfoToLog(
            kLogWarning,
            FormatText("Die Konfigurationsdatei '%s' enthaelt keine Email-Adresse für den Postmaster! Dies "
                       "kann Störungen verursachen und Sie koennen nicht ueber Fehler informiert werden!",
                       file.c_str()),
            kMsgStartNoSmtpServers);
}

// A warning where a mailbox sends to the header's recipients, else a plain information.
void WarnServersWithoutDomain(const SMTPStructList& servers) {
    bool headerRecipients = false;
    // One active mailbox sending to header recipients is enough to make every domain-less active
    // server a warning.
    for (const auto& record : POPList)
        if (record.Active == 1 && record.SentToType == kSendToHeaderRecipients) headerRecipients = true;
    for (const auto& server : servers) {
        if (server.Active != 1 || !server.Domain.empty()) continue;
        const std::string text = FormatText(
            "Der Eintrag fuer den SMTP-Server '%s' enthaelt keine Domaene! Dies kann zu einem Fehlverhalten "
            "fuehren!",
            server.Description.c_str());
        if (headerRecipients)
            AddInfoToLog(kLogWarning, text, kMsgStartNoSmtpServers);
        else
            AddInfoToLog(kLogInformation, text);
    }
}

}  // namespace

// 0 at the first failed step; a return before ReadLists leaves POPList and ExternList as they
// were.
int LoadConfigAndCheckDirectories(int ShowConfigErrors) {
    TraceScope trace("LoadConfigAndCheckDirectories", FormatText("ShowConfigErrors = %i", ShowConfigErrors));
    if (!CheckDirectories()) return 0;

    const std::string& file = ProgramPaths.ConfigFileName;
    // Every part comes from one version of the file, whatever saves land meanwhile.
    const platform::IniSnapshot snapshot(file);
    ConfigStructTag config;
    SMTPStructList servers;
    // Published before the file checks, so a load that fails afterwards leaves the defaults in
    // force, not the previous configuration.
    PublishDefaults(config, servers, snapshot);
    if (!ConfigFileFound(file, ShowConfigErrors)) return 0;
    if (!ReadSettings(config, snapshot, file)) return 0;
    ReadLists(config, servers, snapshot, file);
    WarnWithoutPostmaster(config, file);
    WarnServersWithoutDomain(servers);
    return 1;
}

int ActionCheckForNewConfig() {
    Marker("D1");
    int result;
    {
        // The trace scope ends before the last markers.
        TraceScope trace("ActionCheckForNewConfig", "");
        result = CheckForNewConfig();
        Marker("Debug B7");
    }
    Marker("Debug B8");
    Marker("Debug B9");
    return result;
}

void ServiceLoopStart() {
    ServiceLoopRunning = 1;
    // A text unlike the file's stamp, so the first cycle loads again: this start-up load neither
    // stores the stamp nor clears FirstConfigLoad, so the first-load jobs run in that cycle.
    ConfigFileStamp = "thiscantbe";
    ReportConfigErrors = 1;
    NextSendTime = 0;
    lastLoadFault.clear();
    lastDayLogFault.clear();
    SetLogFileNames(0);
    AddInfoToLog(kLogInformation, Language.GetLanguageStringWithParams(kTextServiceVersionString,
                                                                       GetMessageText(kMessageVersion),
                                                                       GetMessageText(kMessageVersionDate)));
    AddInfoToLog(kLogInformation, FormatText("Datenverzeichniss: %s", ProgramPaths.ProgramDir.c_str()));
    AddEmptyLogLine();
    AddInfoToLog(kLogInformation, "Der Dienst wurde gestartet", kMsgNone, EventLog::Information);
    FirstConfigLoad = 1;
    SendInterval = 60;
    // Logs with ShowConfigErrors 1; the remembered fault text then keeps the first cycle from
    // logging the same fault again. The result is not used.
    LoadConfigAndCheckDirectories(1);
    LoadTodayStatistic(TodayStatistic, static_cast<time_t>(ServiceNow()));
    Jobs().EvaluateStatistics();
}

void ServiceLoopCycle() {
    Marker("Debug C1");
    // External programs left running past their time limit, once they have ended.
    platform::SweepAbandonedProcesses();
    WriteQueuedHandlerLogLines();
    // Without a usable configuration the cycle ends before ApplyControlRequests, so fetch and send
    // requests stay set until a load succeeds.
    if (ActionCheckForNewConfig() != 1) return;
    Marker("Debug C2");
    ApplyControlRequests();

    for (auto& element : POPList) {
        Marker("Debug C3");
        if (ServiceNow() < element.NextRuntime) {
            // A mailbox not yet due ends the walk only when a stop is requested; a due one is
            // checked after its download in RunMailbox.
            if (StopRequested.load() == 1) break;
            continue;
        }
        if (!RunMailbox(element)) break;
    }
    Marker("Debug C5");

    // After a cycle that downloaded, RunMailbox has already restarted NextSendTime, so this send
    // normally waits.
    if (StopRequested.load() == 0 && ServiceNow() >= NextSendTime) {
        Marker("Debug C6");
        Jobs().ActionCheckSend();
        NextSendTime = ServiceNow() + SendInterval;
        Marker("Debug C7");
    }
    // The start is complete with its first whole cycle.
    EndCrashEpisode();
}

void ServiceLoopWait() {
    Marker("Debug C8");
    // Handler lines and the log rings are flushed every 10 ms, and a stop ends the wait within one
    // step.
    for (int i = 0; i < 100 && StopRequested.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        WriteQueuedHandlerLogLines();
        FlushLogRings();
    }
    Marker("Debug C8b");
}

void ServiceLoopEnd() {
    Marker("Debug C9");
    // Queued handler lines are written first, so they come before the closing lines.
    WriteQueuedHandlerLogLines();
    AddEmptyLogLine();
    AddInfoToLog(kLogInformation, "Das Programm wurde beendet");
    AddEmptyLogLine();
    AddEmptyLogLine();
    platform::WritePrivateProfileString("system", "running", "0", ProgramPaths.CrashDetectFileName);
    AddInfoToLog(kLogInformation, "Der Dienst wurde beendet", kMsgNone, EventLog::Information);
    WriteStatistic(TodayStatistic);
    FlushLogRings();
    // Cleared only after the statistics and the rings are written.
    ServiceLoopRunning = 0;
}

void ServiceLoop() {
    TraceScope trace("ServiceLoop", "");
    ServiceLoopStart();
    // StopRequested is checked before every cycle; a stop during the wait skips the next cycle.
    while (StopRequested.load() == 0) {
        ServiceLoopCycle();
        ServiceLoopWait();
    }
    ServiceLoopEnd();
}
