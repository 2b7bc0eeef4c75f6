#include "foundation/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"

namespace {

std::string Now() { return FormatLocalTime(time(nullptr), "%d.%m.%y %H:%M:%S"); }

// Writes one ring entry and its "current" in one replace, then advances the index. The
// rings need atomicity, not durability.
void WriteRingEntry(const std::string& ringFile, int& index, const std::string& line) {
    if (index < 0 || index >= kLogRingSize) index = 0;
    const std::string key = std::to_string(index);
    platform::IniBatch batch(ringFile);
    batch.WriteString("Log", key, line);
    batch.WriteString("Log", "current", key);
    batch.Commit(platform::Durability::None);
    index = index + 1 >= kLogRingSize ? 0 : index + 1;
}

std::mutex sinkMutex;
std::function<void(int, const std::string&)> eventSink;

}  // namespace

std::string LogTypeWord(int type) {
    switch (type) {
        case 1:
            return "Information";
        case 2:
            return "Warnung";
        case 3:
            return "Fehler";
        default:
            return "Unbekannt";
    }
}

void AddInfoToLogFile(const std::string& info, int type) {
    std::lock_guard lock(LogFileLock);
    std::string text = info;
    ReplaceInString(text, "%", "[Procent]");
    FunctionTrace(
        "AddInfoToLogFile", kTraceEnter,
        FormatText("_FileName = %s, _Info = %s, _Type = %i", TextLogFileName.c_str(), text.c_str(), type));

    const std::string word = LogTypeWord(type);
    if (type == 2) ++TodayStatistic.Warning;
    if (type == 3) ++TodayStatistic.Error;

    if (type != 4)
        WriteRingEntry(ProgramPaths.LogRingFileName, LogRingIndex, Now() + "|" + word + "|" + text);
    if (LogFileHandle != -1) platform::WriteAll(LogFileHandle, Now() + "\t" + word + "\t" + text + "\r\n");
    if ((type == 2 || type == 3) && !StatusSection.empty()) LastErrorText = text;
    if (type == 2 || type == 3) {
        WriteRingEntry(ProgramPaths.ErrorLogFileName, ErrorLogRingIndex, Now() + "|" + word + "|" + text);
    }
    FunctionTrace("AddInfoToLogFile", kTraceLeave);
}

void AddInfoToMailLog(const std::string& first, const std::string& second, const std::string& status) {
    WriteRingEntry(ProgramPaths.MailLogFileName, MailLogRingIndex,
                   Now() + "|" + second + "|" + first + " (" + status + ")");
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

void ReportServiceEvent(const std::string& text, int eventType, int) {
    if (EventSourceHandle == 0) return;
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
