#include "service/CrashDetection.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/StringListEasy.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/Folder.h"
#include "platform/Ini.h"
#include "platform/SignalStack.h"

namespace {

// ---- The handler's clock ----------------------------------------------------------------
//
// localtime and snprintf are not async-signal-safe. The handler takes time() and turns it
// into local time by hand, with the offset from UTC looked up in a table made beforehand:
// the offset now and every change of it within the next 400 days, to the second. So a
// crash right after a daylight-saving change still gets the right name, without the loop
// having to refresh anything each cycle.

struct OffsetChange {
    int64_t from;    // first second of this offset
    int32_t offset;  // seconds east of UTC
};
constexpr int kMaxChanges = 64;
constexpr int kClockDays = 400;
struct CrashClock {
    int count = 0;
    OffsetChange changes[kMaxChanges];
};
// Two tables: a refresh fills the one the handler is not reading, then switches.
CrashClock clocks[2];
std::atomic<const CrashClock*> currentClock{nullptr};
std::mutex prepareLock;

int32_t OffsetAt(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t OffsetFor(int64_t t) {
    const CrashClock* clock = currentClock.load(std::memory_order_acquire);
    if (!clock || clock->count == 0) return 0;
    int32_t offset = clock->changes[0].offset;
    for (int i = 1; i < clock->count && t >= clock->changes[i].from; ++i) offset = clock->changes[i].offset;
    return offset;
}

struct LocalFields {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
LocalFields LocalFieldsOf(int64_t t) {
    const int64_t local = t + OffsetFor(t);
    int64_t days = local / 86400;
    int64_t rest = local % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    LocalFields f{};
    f.hour = static_cast<unsigned>(rest / 3600);
    f.minute = static_cast<unsigned>(rest / 60 % 60);
    f.second = static_cast<unsigned>(rest % 60);
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    f.day = doy - (153 * mp + 2) / 5 + 1;
    f.month = mp < 10 ? mp + 3 : mp - 9;
    f.year = static_cast<int64_t>(yoe) + era * 400 + (f.month <= 2 ? 1 : 0);
    return f;
}

// ---- Async-signal-safe text -----------------------------------------------------------

class Text {
  public:
    void Clear() { length_ = 0; }
    void Add(const char* text) {
        while (*text && length_ < kSize) data_[length_++] = *text++;
    }
    void Add(const char* text, size_t count) {
        for (size_t i = 0; i < count && length_ < kSize; ++i) data_[length_++] = text[i];
    }
    // As the log stores it: "%" becomes "[Procent]".
    void AddLogText(const char* text) {
        for (; *text; ++text) {
            if (*text == '%')
                Add("[Procent]");
            else
                Add(text, 1);
        }
    }
    void AddNumber(long value) {
        char digits[24];
        int n = 0;
        unsigned long v =
            value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 23);
        if (value < 0) Add("-");
        while (n > 0) Add(&digits[--n], 1);
    }
    const char* CStr() {
        data_[length_] = '\0';
        return data_;
    }
    const char* Data() const { return data_; }
    size_t Length() const { return length_; }

  private:
    static constexpr size_t kSize = 8192;
    char data_[kSize + 1];
    size_t length_ = 0;
};

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// The system's text of `error` without the locale (strerror may allocate).
void AddErrorText(Text& text, int error) {
    const char* description = strerrordesc_np(error);
    if (description) {
        text.Add(description);
    } else {
        text.Add("Fehler ");
        text.AddNumber(error);
    }
}

// ---- The handler ------------------------------------------------------------------------

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char programDir[PATH_MAX];  // copied at install: the handler must not touch a std::string
std::atomic_flag handlerBusy = ATOMIC_FLAG_INIT;
// Static, not on the (small) alternate stack; one crashing thread at a time uses them.
Text crashFileName;
Text note;
Text info;
Text line;
char timeText[24];

void LogCrashLine(int fd, const char* word, const char* text) {
    if (fd < 0) return;
    line.Clear();
    line.Add(timeText);
    line.Add("\t");
    line.Add(word);
    line.Add("\t");
    line.AddLogText(text);
    line.Add("\r\n");
    WriteAll(fd, line.Data(), line.Length());
}

// Crash files of one second at most; a further crash replaces the last.
constexpr int kCrashFilesPerSecond = 99;

// Creates a crash file of its own for the crash time `fileTime` ("yymmdd HHMMSS"), its name
// in crashFileName. A service that crashes at every start is restarted within a second or
// two, and one crash must not overwrite another's file: the second of a second is
// "<time>_02.crash", and so on, which the byte order of names puts after the first.
int CreateCrashFile(const char* fileTime) {
    for (int n = 1;; ++n) {
        crashFileName.Clear();
        crashFileName.Add(programDir);
        crashFileName.Add(fileTime);
        if (n > 1) {
            crashFileName.Add(n < 10 ? "_0" : "_");
            crashFileName.AddNumber(n);
        }
        crashFileName.Add(".crash");
        const char* name = crashFileName.CStr();
        if (n == kCrashFilesPerSecond) {
            unlink(name);
            return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        }
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

// Writes the trace lines into a new crash file (its name in crashFileName); a failure is
// described in `note`.
void WriteCrashFile(const char* fileTime) {
    note.Clear();
    const int fd = CreateCrashFile(fileTime);
    const char* name = crashFileName.CStr();
    if (fd < 0) {
        const int error = errno;
        note.Add("Die Datei '");
        note.Add(name);
        note.Add("' konnte nicht erstellt werden (");
        AddErrorText(note, error);
        note.Add(")");
    } else {
        errno = 0;
        WriteTraceLinesTo(fd);
        if (errno != 0) {
            const int error = errno;
            note.Add("Fehler beim schreiben in die Datei '");
            note.Add(name);
            note.Add("' (");
            AddErrorText(note, error);
            note.Add(")");
        }
        close(fd);
    }
}

// The day log's crash lines, in its own line form, and the same on the standard error. The
// postmaster notice goes out at the next start: a crashed process must not talk to the
// network.
void LogCrash(const char* name) {
    const int log = LogFileHandle;
    static const char kStars[] =
        "********************************************************************************";
    static_assert(sizeof kStars == 81);
    info.Clear();
    info.Add("Informationen ueber den Absturz werden in der Datei '");
    info.Add(name);
    info.Add("' gespeichert");
    const char* saved = info.CStr();

    LogCrashLine(log, kLogWordInformation, "");
    LogCrashLine(log, kLogWordInformation, "");
    LogCrashLine(log, kLogWordInformation, kStars);
    LogCrashLine(log, kLogWordInformation, "");
    LogCrashLine(log, kLogWordInformation, "Der Dienst ist abgestuerzt");
    LogCrashLine(log, kLogWordInformation, "");
    LogCrashLine(log, kLogWordInformation, saved);
    LogCrashLine(log, kLogWordInformation, "");
    LogCrashLine(log, kLogWordInformation, kStars);
    LogCrashLine(log, kLogWordInformation, "");
    LogCrashLine(log, kLogWordInformation, "");
    if (note.Length() > 0) LogCrashLine(log, kLogWordInformation, note.CStr());
    LogCrashLine(log, kLogWordError, "Der Dienst ist abgestuerzt");

    // Also where a console run or the journal shows it.
    WriteAll(STDERR_FILENO, "Der Dienst ist abgestuerzt\n", 27);
    WriteAll(STDERR_FILENO, info.Data(), info.Length());
    WriteAll(STDERR_FILENO, "\n", 1);
    if (note.Length() > 0) {
        WriteAll(STDERR_FILENO, note.Data(), note.Length());
        WriteAll(STDERR_FILENO, "\n", 1);
    }
}

void CrashExceptionFilter(int signalNumber) {
    // A second thread crashing meanwhile waits: the first one ends the process.
    if (handlerBusy.test_and_set()) {
        for (;;) pause();
    }
    const time_t now = time(nullptr);
    char fileTime[24];
    FormatCrashTime(now, false, fileTime);
    FormatCrashTime(now, true, timeText);

    WriteCrashFile(fileTime);
    LogCrash(crashFileName.CStr());

    // SA_RESETHAND has put the default action back: the process dies of the signal (at
    // the latest when the handler returns and the signal is no longer blocked), so that
    // the service manager sees a crash and restarts the service. "running" stays "1".
    raise(signalNumber);
}

// ---- The reports at the next start --------------------------------------------------------

constexpr const char* kSenderName = "Zorvan";

// The crash files of the program folder, in byte order of their names.
std::vector<std::string> CrashFiles() {
    const std::string& dir = ProgramPaths.ProgramDir;
    std::vector<std::string> files = platform::SortedFolderNames(dir, [](const platform::FolderEntry& entry) {
        return entry.name.ends_with(".crash") && entry.Is(S_IFREG, true);
    });
    for (std::string& file : files) file.insert(0, dir);
    return files;
}

struct Recipient {
    std::string address;
    std::string name;
};

// Who gets the crash reports, and from whom.
struct ReportRoute {
    std::vector<Recipient> recipients;
    std::string sender;

    // SendMailDirect logs a failure as a warning itself.
    void Send(const std::string& subject, const std::string& body) const {
        for (const Recipient& to : recipients)
            SendServiceMail(sender, kSenderName, to.address, to.name, subject, body);
    }
};

ReportRoute RouteOfReports(const ConfigStructTag& settings) {
    CStringListEasy postmasters;
    SplitStringToList(settings.Postmaster, " ", postmasters, true);
    CStringListEasy reportAddresses;
    SplitStringToList(settings.ReportAddress, " ", reportAddresses, true);
    const std::string report = GetFirstString(reportAddresses);

    ReportRoute route;
    // The user's choice holds after a crash too: without "ActiveUlmtor" or without a
    // report address the reports stay with the postmasters.
    if (settings.ActiveUlmtor != 0 && !report.empty()) {
        route.recipients.push_back({report, report});
    } else {
        for (const std::string& address : postmasters)
            route.recipients.push_back({address, "Zorvan Postmaster"});
    }
    // One address, never the whole list.
    route.sender = postmasters.IsEmpty() ? report : postmasters[0];
    return route;
}

// The notice of the crash itself: the day log's tail, with the crash files named in the log.
void ReportCrash(const ReportRoute& route, const std::string& subject,
                 const std::vector<std::string>& files) {
    AddEmptyLogLine();
    AddInfoToLog(kLogWarning,
                 "Zorvan wird nach einem Absturz erneut ausgefuehrt. Es wird eine technische Informationen "
                 "an den Hersteller verschickt.");
    // The notice the crashed process wrote to the day log but could not send; its log
    // tail names the crash files.
    if (!files.empty()) {
        for (const std::string& file : files)
            AddInfoToLog(kLogInformation,
                         FormatText("Informationen ueber den Absturz werden in der Datei '%s' gespeichert",
                                    file.c_str()));
        AddInfoToLog(kLogError, "Der Dienst ist abgestuerzt", kMsgServiceCrashed);
    }
    std::string body = subject;
    AppendFileTailToText(body, CurrentTextLogFileName());
    route.Send(subject, body);
    AddEmptyLogLine();
}

// Each crash file's tail in a mail of its own; the file goes afterwards, sent or not, so a
// file that failed once is not sent again.
void SendCrashFiles(const ReportRoute& route, const std::string& subject,
                    const std::vector<std::string>& files) {
    const std::string detailSubject = subject + " Detail";
    for (const std::string& file : files) {
        std::string body = detailSubject;
        AppendFileTailToText(body, file);
        route.Send(detailSubject, body);
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            AddInfoToLog(kLogWarning, FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)",
                                                 file.c_str(), GetSystemErrorText(error).c_str()));
        }
    }
}

// How the previous run ended, and whether this run still has a crash episode to end.
bool previousRunCrashed = false;
bool episodeOpen = false;

// When the open episode was reported (seconds since 1970, from the crash-detection file's
// "reported"); 0 when it was not.
long long ReportedAt() {
    const std::string value =
        platform::GetPrivateProfileString("system", "reported", "", 32, ProgramPaths.CrashDetectFileName);
    return std::atoll(value.c_str());
}

// An episode ends: the crash files of its later crashes (made since its report, which went
// out with the first) were never reported and must not go out with the next crash's report.
// A file from before the report stays: it could not be sent (no recipient).
void DropFilesOfReportedEpisode(long long reportedAt) {
    if (reportedAt <= 0) return;
    for (const std::string& file : CrashFiles()) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0 || st.st_mtime < reportedAt) continue;
        if (unlink(file.c_str()) == 0) {
            AddInfoToLog(kLogInformation,
                         FormatText("Die Datei '%s' eines bereits gemeldeten Absturzes wurde geloescht",
                                    file.c_str()));
        }
    }
}

}  // namespace

size_t FormatCrashTime(time_t t, bool logForm, char* out) {
    const LocalFields f = LocalFieldsOf(static_cast<int64_t>(t));
    const unsigned year = static_cast<unsigned>(((f.year % 100) + 100) % 100);
    const unsigned values[2][6] = {{year, f.month, f.day, f.hour, f.minute, f.second},
                                   {f.day, f.month, year, f.hour, f.minute, f.second}};
    // "yymmdd HHMMSS" or "dd.mm.yy HH:MM:SS"
    const char* separators[2][6] = {{"", "", "", " ", "", ""}, {"", ".", ".", " ", ":", ":"}};
    const int form = logForm ? 1 : 0;
    size_t n = 0;
    for (int i = 0; i < 6; ++i) {
        for (const char* s = separators[form][i]; *s; ++s) out[n++] = *s;
        out[n++] = static_cast<char>('0' + values[form][i] / 10 % 10);
        out[n++] = static_cast<char>('0' + values[form][i] % 10);
    }
    out[n] = '\0';
    return n;
}

void PrepareCrashTime(time_t now) {
    std::lock_guard lock(prepareLock);
    const CrashClock* current = currentClock.load();
    CrashClock& next = current == &clocks[0] ? clocks[1] : clocks[0];
    next.count = 0;
    int32_t last = OffsetAt(now);
    next.changes[next.count++] = {INT64_MIN, last};
    for (int day = 1; day <= kClockDays && next.count < kMaxChanges; ++day) {
        const time_t t = now + static_cast<time_t>(day) * 86400;
        const int32_t offset = OffsetAt(t);
        if (offset == last) continue;
        // The change lies within the day before `t`: find its first second.
        time_t before = t - 86400;
        time_t after = t;
        while (after - before > 1) {
            const time_t middle = before + (after - before) / 2;
            if (OffsetAt(middle) == last)
                before = middle;
            else
                after = middle;
        }
        next.changes[next.count++] = {static_cast<int64_t>(after), offset};
        last = offset;
    }
    currentClock.store(&next, std::memory_order_release);
}

void InstallCrashExceptionFilter() {
    const std::string& dir = ProgramPaths.ProgramDir;
    const size_t length = std::min(dir.size(), sizeof programDir - 1);
    dir.copy(programDir, length);
    programDir[length] = '\0';
    PrepareCrashTime(time(nullptr));
    platform::InstallThreadSignalStack();

    struct sigaction action {};
    action.sa_handler = CrashExceptionFilter;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int signalNumber : kCrashSignals) sigaction(signalNumber, &action, nullptr);
}

void SendCrashReports(bool crashed) {
    TraceScope trace("SendCrashReports", FormatText("_Crashed = %i", crashed ? 1 : 0));
    const auto config = CurrentConfig();
    const ConfigStructTag& settings = config->Settings;
    const ReportRoute route = RouteOfReports(settings);
    const std::vector<std::string> files = CrashFiles();
    const std::string subject = "Zorvan Crash " + GetMessageText(kMessageVersion) + " " +
                                FormatLocalTime(time(nullptr), "%y%m%d %H%M%S");

    if (crashed) ReportCrash(route, subject, files);
    // Without a crash, leftover files go out only when the user allows it; with nowhere to
    // send them they stay for the administrator.
    if ((!crashed && settings.ActiveUlmtor == 0) || route.recipients.empty()) return;
    SendCrashFiles(route, subject, files);
}

void MarkRunStarted() {
    const std::string& file = ProgramPaths.CrashDetectFileName;
    previousRunCrashed = platform::GetPrivateProfileInt("system", "running", 0, file) != 0;
    episodeOpen = previousRunCrashed;
    // A clean stop ended an episode that no start completed.
    if (!previousRunCrashed) DropFilesOfReportedEpisode(ReportedAt());
    platform::IniBatch batch(file);
    batch.WriteString("system", "running", "1");
    if (!previousRunCrashed) batch.WriteString("system", "reported", std::nullopt);
    batch.Commit();

    const std::vector<std::string> files = CrashFiles();
    for (size_t i = 0; i + kKeptCrashFiles < files.size(); ++i) unlink(files[i].c_str());
}

bool PreviousRunCrashed() { return previousRunCrashed; }

bool TakeCrashReportTurn() {
    if (!previousRunCrashed) return true;
    const std::string& file = ProgramPaths.CrashDetectFileName;
    if (ReportedAt() != 0) {
        AddInfoToLog(kLogWarning,
                     "Der Dienst ist erneut abgestuerzt, bevor er seinen ersten Durchlauf beendet hat; der "
                     "Absturz wurde bereits gemeldet");
        return false;
    }
    // Marked before the mails go out: a crash while sending them is not reported again. The
    // time tells the episode's later crash files from those that go out now.
    platform::WritePrivateProfileString("system", "reported", std::to_string(time(nullptr)), file);
    return true;
}

void EndCrashEpisode() {
    if (!episodeOpen) return;
    episodeOpen = false;
    DropFilesOfReportedEpisode(ReportedAt());
    platform::WritePrivateProfileString("system", "reported", std::nullopt, ProgramPaths.CrashDetectFileName);
}
