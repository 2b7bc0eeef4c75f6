// The service's log files: the log ring "zorvan.log" (the last kLogRingSize entries),
// the error-log ring "zorvan.ErrorLog" (the last kLogRingSize warnings and errors), the
// mail-log ring "zorvan.MailLog", the day's text log, the tail reader for notices, and the
// event report, which goes to syslog.
//
// A ring is an INI file: section "Log", keys "0" up to kLogRingSize - 1 and "current". Ring
// entries wait in memory and reach the file together with their "current" in one atomic
// replace, at most about 250 ms after they were made, so the configuration program, which
// reads the rings while the service writes them, never sees a torn file. The day log is
// written at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/LogEntry.h"

// The word of an entry type (LogEntry.h); kLogWordUnknown for the service host's lines.
std::string LogTypeWord(int type);

// The most bytes the text of one log line carries (day log, rings, console, event report):
// a folder list or a server's reply of any size must not grow the logs by as much. Half the
// tail a notice attaches, so that the longest line leaves room for the lines around it.
constexpr size_t kLogLineMaxBytes = 2048;

// `text` made one harmless log line: every control character shown as its code
// (EscapeControls: no CR, LF, NUL or ESC reaches a file or terminal), and a longer text cut
// at a character to kLogLineMaxBytes, its end marked " [... gekuerzt, <size> Bytes]" with
// the full size. A text that passed through once stays as it is.
std::string LogLineText(std::string_view text);

// One log entry under LogFileLock: rings, day log, today's counters, the run record's
// last error. A "%" in the text is stored as "[Procent]"; the text passes through
// LogLineText.
void AddInfoToLogFile(const std::string& text, int type);

// One mail-log entry "%s|%s|%s (%s)" of the time, `second`, `first` and `status`, under
// LogFileLock; all but the time passes through LogLineText.
void AddInfoToMailLog(const std::string& first, const std::string& second, const std::string& status);

// Writes the waiting ring entries now (takes LogFileLock; cheap when none wait). Called by
// the service loop while it waits, at the end, and by whoever reads a ring file in this
// process.
void FlushLogRings();

// Whether this process writes the log rings (it does unless told otherwise). A run that does
// not hold the program folder's instance lock leaves them alone: they are the running
// service's, and its positions in them are not this process's.
void SetLogRingsWritten(bool written);

// The last `count` bytes of a file (or all of a shorter one), up to the first NUL; when
// the file held `count` bytes or more, the tail starts after its first "\r\n". Returns ""
// or the system text of the error (`text` empty then).
std::string ReadFileTail(const std::string& path, std::string& text, size_t count);

// Appends the file's name and its last 4096 bytes to `text`, or a line saying why they
// could not be read.
void AppendFileTailToText(std::string& text, const std::string& path);

// Event types as the event log knows them.
constexpr int kEventError = 1;
constexpr int kEventWarning = 2;
constexpr int kEventInformation = 4;

// Reports one event (to syslog as LOG_ERR, LOG_WARNING or LOG_INFO) when the event
// source is registered; else nothing. The id has no counterpart in syslog. The text passes
// through LogLineText, as a day-log line does.
void ReportServiceEvent(const std::string& text, int eventType, int eventId);

// Where event reports go instead of syslog while set (tests); an empty function restores
// syslog.
void SetEventReportSink(std::function<void(int eventType, const std::string& text)> sink);

// Opens the day log "<LogDir><day>.log" for appending, under LogFileLock, closing the
// previous one. Nothing happens when it is open already.
struct DayLogSwitch {
    bool switched = false;     // a new file was opened
    std::string previousName;  // the name before the switch ("" at the first opening)
    std::string error;         // the system text when the file could not be opened
};
DayLogSwitch SwitchDayLog(const std::string& day);

// The day log's name, read under LogFileLock; "" before the first switch.
std::string CurrentTextLogFileName();
