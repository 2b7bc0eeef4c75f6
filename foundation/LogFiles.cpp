#include "foundation/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"
#include "platform/Text.h"

namespace {

std::string Now() { return FormatLocalTime(time(nullptr), "%d.%m.%y %H:%M:%S"); }

// Ring entries wait here, under LogFileLock, and reach their files together: a busy relay
// logs dozens of lines per mail, and each replace rewrites a whole ring of kLogRingSize entries.
struct PendingRing {
    std::string fileName;
    std::vector<std::pair<std::string, std::string>> entries;  // key, line; oldest first
    std::string current;
};
constexpr auto kRingFlushDelay = std::chrono::milliseconds(250);
std::vector<PendingRing> pendingRings;
std::chrono::steady_clock::time_point oldestPending;
// Lets FlushLogRings skip the lock when nothing waits (the service loop calls it often).
std::atomic<bool> ringsPending{false};
// Off while the rings are another process's (SetLogRingsWritten).
std::atomic<bool> ringsWritten{true};

// Writes every waiting entry and the ring's "current" in one replace per ring; LogFileLock
// is held, so two flushes never race a ring's "current" backwards. The rings need
// atomicity, not durability.
void WritePendingRings() {
    for (const PendingRing& ring : pendingRings) {
        platform::IniBatch batch(ring.fileName);
        for (const auto& [key, line] : ring.entries) batch.WriteString("Log", key, line);
        batch.WriteString("Log", "current", ring.current);
        batch.Commit(platform::Durability::None);
    }
    pendingRings.clear();
    ringsPending.store(false, std::memory_order_release);
}

void WakeRingFlusher();

// Queues one ring entry and its "current", then advances the index. LogFileLock is held.
void WriteRingEntry(const std::string& ringFile, int& index, const std::string& line) {
    if (!ringsWritten.load(std::memory_order_acquire)) return;
    if (index < 0 || index >= kLogRingSize) index = 0;
    const std::string key = std::to_string(index);
    const bool first = pendingRings.empty();
    if (first) oldestPending = std::chrono::steady_clock::now();
    auto ring = std::find_if(pendingRings.begin(), pendingRings.end(),
                             [&](const PendingRing& r) { return r.fileName == ringFile; });
    if (ring == pendingRings.end()) ring = pendingRings.insert(pendingRings.end(), {ringFile, {}, {}});
    ring->entries.emplace_back(key, line);
    ring->current = key;
    ringsPending.store(true, std::memory_order_release);
    index = index + 1 >= kLogRingSize ? 0 : index + 1;
    // A full ring's worth would only overwrite itself.
    if (ring->entries.size() >= static_cast<size_t>(kLogRingSize)) WritePendingRings();
    if (first) WakeRingFlusher();
}

// Writes the waiting entries once the oldest has waited long enough. LogFileLock is held.
void WriteRingsWhenDue() {
    if (!pendingRings.empty() && std::chrono::steady_clock::now() - oldestPending >= kRingFlushDelay)
        WritePendingRings();
}

// Writes waiting entries when they are due, whatever the thread that logged them does
// meanwhile (a download run, an external program's wait, a connection time-out), so a
// crash after a quiet spell finds them in the ring. Started with the first entry.
class RingFlusher {
  public:
    ~RingFlusher() {
        // A forked child has the pointer but not the thread.
        if (!thread_ || owner_ != getpid()) return;
        {
            std::lock_guard lock(LogFileLock);
            stop_ = true;
        }
        wake_.notify_one();
        thread_->join();
        delete thread_;
    }
    // An entry began to wait. LogFileLock is held.
    void EntryWaits() {
        if (!thread_) {
            owner_ = getpid();
            thread_ = new std::thread([this] { Run(); });
        }
        wake_.notify_one();
    }

  private:
    void Run() {
        std::unique_lock lock(LogFileLock);
        while (!stop_) {
            if (pendingRings.empty())
                wake_.wait(lock);
            else if (wake_.wait_until(lock, oldestPending + kRingFlushDelay) == std::cv_status::timeout)
                WriteRingsWhenDue();
        }
    }

    std::condition_variable wake_;
    std::thread* thread_ = nullptr;
    pid_t owner_ = 0;
    bool stop_ = false;  // under LogFileLock
};

void WakeRingFlusher() {
    // Made at the first entry, so it ends before the pending entries it reads. The INI
    // layer's cache it writes through is made before it, so that cache outlives it at exit.
    [[maybe_unused]] static const size_t cacheFirst = platform::IniCachedBytes();
    static RingFlusher flusher;
    flusher.EntryWaits();
}

// The start of `text` that fits `maxBytes`, cut before a UTF-8 character that would not fit
// and before an escape code ("[155]") that would lose its end.
size_t CutPosition(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t keep = platform::Utf8CutPosition(text, maxBytes);
    const size_t open = text.rfind('[', keep == 0 ? 0 : keep - 1);
    if (open != std::string_view::npos && keep - open < 6 && text.find(']', open) >= keep) keep = open;
    return keep;
}

// `line` bounded to kLogLineMaxBytes; `fullSize` is what the mark reports.
std::string Bounded(std::string line, size_t fullSize) {
    if (line.size() <= kLogLineMaxBytes) return line;
    const std::string mark = " [... gekuerzt, " + FormatSize(static_cast<int64_t>(fullSize), 1) + "]";
    line.resize(CutPosition(line, kLogLineMaxBytes - mark.size()));
    return line + mark;
}

std::mutex sinkMutex;
std::function<void(int, const std::string&)> eventSink;

}  // namespace

std::string LogLineText(std::string_view text) {
    // Escaping never shrinks a text: a start a little longer than a line decides.
    const size_t look = std::min(text.size(), kLogLineMaxBytes + 8);
    return Bounded(platform::EscapeControls(text.substr(0, look)), text.size());
}

std::string LogTypeWord(int type) {
    switch (type) {
        case kLogInformation:
            return kLogWordInformation;
        case kLogWarning:
            return kLogWordWarning;
        case kLogError:
            return kLogWordError;
        default:
            return kLogWordUnknown;
    }
}

void AddInfoToLogFile(const std::string& info, int type) {
    std::lock_guard lock(LogFileLock);
    std::string text = info;
    ReplaceInString(text, "%", "[Procent]");
    text = LogLineText(text);
    FunctionTrace("AddInfoToLogFile", kTraceEnter,
                  {"_FileName = ", TextLogFileName, ", _Info = ", text, ", _Type = ", type});

    const std::string word = LogTypeWord(type);
    if (type == kLogWarning) ++TodayStatistic.Warning;
    if (type == kLogError) ++TodayStatistic.Error;

    // One time for the line wherever it goes.
    const std::string now = Now();
    if (type != kLogServiceHost)
        WriteRingEntry(ProgramPaths.LogRingFileName, LogRingIndex, now + "|" + word + "|" + text);
    if (LogFileHandle != -1) platform::WriteAll(LogFileHandle, now + "\t" + word + "\t" + text + "\r\n");
    const bool warningOrError = type == kLogWarning || type == kLogError;
    if (warningOrError && !StatusSection.empty()) LastErrorText = text;
    if (warningOrError) {
        WriteRingEntry(ProgramPaths.ErrorLogFileName, ErrorLogRingIndex, now + "|" + word + "|" + text);
    }
    WriteRingsWhenDue();
    FunctionTrace("AddInfoToLogFile", kTraceLeave);
}

void AddInfoToMailLog(const std::string& first, const std::string& second, const std::string& status) {
    std::lock_guard lock(LogFileLock);
    WriteRingEntry(ProgramPaths.MailLogFileName, MailLogRingIndex,
                   Now() + "|" + LogLineText(second + "|" + first + " (" + status + ")"));
    WriteRingsWhenDue();
}

void SetLogRingsWritten(bool written) { ringsWritten.store(written, std::memory_order_release); }

void FlushLogRings() {
    if (!ringsPending.load(std::memory_order_acquire)) return;
    std::lock_guard lock(LogFileLock);
    WritePendingRings();
}

std::string ReadFileTail(const std::string& path, std::string& text, size_t count) {
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return GetSystemErrorText(errno);
    struct stat st {};
    int error = fstat(fd, &st) == 0 ? 0 : errno;
    const bool full = error == 0 && static_cast<size_t>(st.st_size) >= count;
    if (error == 0) {
        const size_t want = full ? count : static_cast<size_t>(st.st_size);
        const off_t from = full ? st.st_size - static_cast<off_t>(count) : 0;
        text.resize(want);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = pread(fd, text.data() + got, want - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    close(fd);
    if (error != 0) {
        text.clear();
        return GetSystemErrorText(error);
    }
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (full) {
        const auto lineEnd = text.find("\r\n");
        if (lineEnd != std::string::npos && lineEnd > 0) text.erase(0, lineEnd + 2);
    }
    return "";
}

void AppendFileTailToText(std::string& text, const std::string& path) {
    std::string tail;
    const std::string error = ReadFileTail(path, tail, 4096);
    if (error.empty()) {
        text += "\r\n\r\nDateiname: " + path + "\r\n" + tail + "\r\n";
    } else {
        text += "\r\n\r\nFehler beim hinzufügen der Datei \"" + path + "\" (" + error + ")\r\n";
    }
}

void ReportServiceEvent(const std::string& whole, int eventType, int) {
    if (EventSourceHandle == 0) return;
    // What the day log shows: a control character sent on would steer a terminal that
    // shows the journal, or split the report.
    const std::string text = LogLineText(whole);
    {
        std::lock_guard lock(sinkMutex);
        if (eventSink) {
            eventSink(eventType, text);
            return;
        }
    }
    const int level = eventType == kEventError     ? LOG_ERR
                      : eventType == kEventWarning ? LOG_WARNING
                                                   : LOG_INFO;
    syslog(level, "%s", text.c_str());
}

void SetEventReportSink(std::function<void(int, const std::string&)> sink) {
    std::lock_guard lock(sinkMutex);
    eventSink = std::move(sink);
}

DayLogSwitch SwitchDayLog(const std::string& day) {
    std::lock_guard lock(LogFileLock);
    DayLogSwitch result;
    const std::string name = ProgramPaths.LogDir + day + ".log";
    if (name == TextLogFileName && LogFileHandle != -1) return result;
    result.previousName = TextLogFileName;
    if (LogFileHandle != -1) close(LogFileHandle);
    LogFileHandle = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (LogFileHandle == -1) {
        result.error = GetSystemErrorText(errno);
        TextLogFileName.clear();
        LogDay.clear();
        return result;
    }
    TextLogFileName = name;
    LogDay = day;
    result.switched = true;
    return result;
}

std::string CurrentTextLogFileName() {
    std::lock_guard lock(LogFileLock);
    return TextLogFileName;
}
