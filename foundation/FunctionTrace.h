// The function trace: every larger operation records its entry and exit. The last 500
// lines are always kept in memory (the crash file receives them); with "Debug" "Global"
// 1 every line also goes to this run's trace file.
//
// A line is kept in a fixed slot as its parts (time, indentation, name, parameters) and
// composed only when it is read: at once for the trace file, later for GetTraceLines or for a
// crash handler, which composes with async-signal-safe code only (WriteTraceLinesTo). One
// lock guards each whole call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

constexpr int kTraceEnter = 0;
constexpr int kTraceLeave = 1;
constexpr int kTraceCrash = 2;
constexpr int kTraceInside = 3;

constexpr size_t kTraceLineCount = 500;
// A longer line is cut; the slots must not grow in a crash.
constexpr size_t kTraceLineWidth = 2048;

// One trace line of `mode` (kTraceEnter ... kTraceInside). `parameters` is the caller's
// "_Name = value, ..." text; a "%" in it is traced as "[Procent]".
void FunctionTrace(std::string_view name, int mode, std::string_view parameters = {});

// A piece of a parameter text: a text or an int (as "%i" gives it). A text ends at its first
// NUL, as "%s" of its c_str() would.
class TraceParameter {
  public:
    TraceParameter(const char* text) : text_(text) {}
    TraceParameter(std::string_view text) : text_(text) {}
    TraceParameter(const std::string& text) : text_(text) {}
    TraceParameter(int number) : number_(number), isNumber_(true) {}

    std::string_view Text() const { return text_; }
    int Number() const { return number_; }
    bool IsNumber() const { return isNumber_; }

  private:
    std::string_view text_;
    int number_ = 0;
    bool isNumber_ = false;
};

// The same line with the parameter text given in pieces, for calls made for every log line:
// {"_Type = ", type, ", _Info = ", info} traces as FormatText("_Type = %i, _Info = %s", ...)
// would, without formatting anything unless the trace file is on.
void FunctionTrace(std::string_view name, int mode, std::initializer_list<TraceParameter> parameters);

// Enter on construction, leave on destruction: a leave on every way out.
class TraceScope {
  public:
    TraceScope(std::string_view name, std::string_view parameters);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    std::string name_;
};

// The lines in memory, the oldest first.
std::vector<std::string> GetTraceLines();

// Writes the lines in memory to `fd`, the oldest first, each ending in "\r\n". Uses only
// write(2) and takes no lock: for the crash handler.
void WriteTraceLinesTo(int fd);

// Forgets the lines and the indentation (tests).
void ResetFunctionTrace();
