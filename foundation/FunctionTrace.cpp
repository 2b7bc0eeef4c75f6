#include "foundation/FunctionTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/ProcessState.h"
#include "foundation/TextRoutines.h"
#include "platform/DurableFile.h"

namespace {

// One lock around each whole call: the service thread and the control handler's thread
// (through the log entry) both trace.
std::mutex traceMutex;
std::string traceIndent;

// Fixed slots, so the crash handler reads them without allocating or locking.
char slots[kTraceLineCount][kTraceLineWidth];
std::atomic<size_t> slotLength[kTraceLineCount];
std::atomic<size_t> oldest{0};
std::atomic<size_t> lineCount{0};

void StoreLine(const std::string& line) {
    size_t index;
    if (lineCount.load(std::memory_order_relaxed) < kTraceLineCount) {
        index = (oldest.load(std::memory_order_relaxed) + lineCount.load(std::memory_order_relaxed)) %
                kTraceLineCount;
        lineCount.fetch_add(1, std::memory_order_relaxed);
    } else {
        index = oldest.load(std::memory_order_relaxed);
        oldest.store((index + 1) % kTraceLineCount, std::memory_order_relaxed);
    }
    const size_t length = std::min(line.size(), kTraceLineWidth);
    std::memcpy(slots[index], line.data(), length);
    slotLength[index].store(length, std::memory_order_release);
}

std::string ComposeLine(std::string_view name, int mode, const std::string& parameters) {
    const std::string now = FormatLocalTime(time(nullptr), "%d.%m.%y %H:%M:%S");
    const std::string n(name);
    switch (mode) {
        case kTraceEnter: {
            std::string line = FormatText("%s %s Aufruf der Funktion '%s' mit dem Parameter '%s'",
                                          now.c_str(), traceIndent.c_str(), n.c_str(), parameters.c_str());
            traceIndent += "  ";
            return line;
        }
        case kTraceLeave:
            traceIndent.resize(traceIndent.size() >= 2 ? traceIndent.size() - 2 : 0);
            return FormatText("%s %s Verlassen der Funktion '%s'", now.c_str(), traceIndent.c_str(),
                              n.c_str());
        case kTraceCrash:
            return FormatText("%s --> Crash <--", now.c_str());
        case kTraceInside:
            return FormatText("%s %s Innerhalb der Funktion '%s'", now.c_str(), traceIndent.c_str(),
                              n.c_str());
        default:
            return "?";
    }
}

// Appends to this run's trace file, opening it at the first line; a file that cannot be
// opened is tried again at the next line.
void WriteToTraceFile(const std::string& line) {
    if (DebugTraceHandle == -1 && !DebugTraceFileName.empty()) {
        DebugTraceHandle = open(DebugTraceFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    if (DebugTraceHandle != -1) platform::WriteAll(DebugTraceHandle, line + "\r\n");
}

}  // namespace

void FunctionTrace(std::string_view name, int mode, std::string_view parameters) {
    std::string params(parameters);
    ReplaceInString(params, "%", "[Procent]");
    const bool toFile = CurrentConfig()->Settings.Global == 1;

    std::lock_guard lock(traceMutex);
    const std::string line = ComposeLine(name, mode, params);
    StoreLine(line);
    if (toFile) WriteToTraceFile(line);
}

TraceScope::TraceScope(std::string_view name, std::string_view parameters) : name_(name) {
    FunctionTrace(name_, kTraceEnter, parameters);
}

TraceScope::~TraceScope() { FunctionTrace(name_, kTraceLeave); }

std::vector<std::string> GetTraceLines() {
    std::lock_guard lock(traceMutex);
    std::vector<std::string> lines;
    const size_t count = lineCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        const size_t index = (oldest.load(std::memory_order_relaxed) + i) % kTraceLineCount;
        lines.emplace_back(slots[index], slotLength[index].load(std::memory_order_acquire));
    }
    return lines;
}

void WriteTraceLinesTo(int fd) {
    // No lock: the crashing thread may hold it. A line being written meanwhile may show
    // torn; that is the price of never blocking in a crash.
    const size_t count = std::min(lineCount.load(std::memory_order_relaxed), kTraceLineCount);
    const size_t first = oldest.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        const size_t index = (first + i) % kTraceLineCount;
        const size_t length = std::min(slotLength[index].load(std::memory_order_acquire), kTraceLineWidth);
        if (write(fd, slots[index], length) < 0 || write(fd, "\r\n", 2) < 0) return;
    }
}

void ResetFunctionTrace() {
    std::lock_guard lock(traceMutex);
    oldest = 0;
    lineCount = 0;
    traceIndent.clear();
}
