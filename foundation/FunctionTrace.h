// The function trace: every larger operation records its entry and exit. The last 500
// lines are always kept in memory (the crash file receives them); with "Debug" "Global"
// 1 every line also goes to this run's trace file.
//
// The lines lie in fixed slots, so that a crash handler can write them out with
// async-signal-safe calls only (WriteTraceLinesTo). One lock guards each whole call.
#pragma once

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
