#include "foundation/FunctionTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/ProcessState.h"
#include "platform/DurableFile.h"

namespace {

// One lock around each whole call: the service thread and the control handler's thread
// (through the log entry) both trace.
std::mutex traceMutex;
size_t traceIndent = 0;  // in blanks

// The time text of the current second: most lines of a second share it, and formatting
// the local time costs more than the rest of the line.
time_t cachedSecond = -1;
char cachedTime[32];
size_t cachedTimeLength = 0;

// A line's parts, raw: the parameter text as given (its "%" not yet replaced, numbers in
// digits). Name and parameters share one width: every byte of them yields at least one
// byte of the line, so bytes beyond the width could never reach the cut line.
struct Slot {
    char time[sizeof cachedTime];
    size_t timeLength;
    int mode;
    size_t indent;
    size_t nameLength;
    char text[kTraceLineWidth];  // the name, then the parameters
};

// Fixed slots, so the crash handler reads them without allocating or locking.
Slot slots[kTraceLineCount];
std::atomic<size_t> textLength[kTraceLineCount];  // published last: name + parameters
std::atomic<size_t> oldest{0};
std::atomic<size_t> lineCount{0};

// Line composition, shared by the trace file, GetTraceLines and the crash handler; for the
// last, everything it calls on a BoundedText must stay async-signal-safe.
class BoundedText {
  public:
    BoundedText(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
    void Add(std::string_view text) {
        const size_t count = std::min(text.size(), capacity_ - length_);
        std::memcpy(data_ + length_, text.data(), count);
        length_ += count;
    }
    void AddBlanks(size_t count) {
        count = std::min(count, capacity_ - length_);
        std::memset(data_ + length_, ' ', count);
        length_ += count;
    }
    size_t Length() const { return length_; }

  private:
    char* data_;
    size_t capacity_;
    size_t length_ = 0;
};

class GrowingText {
  public:
    explicit GrowingText(std::string& text) : text_(text) {}
    void Add(std::string_view text) { text_.append(text); }
    void AddBlanks(size_t count) { text_.append(count, ' '); }

  private:
    std::string& text_;
};

// Up to its first NUL, as "%s" of c_str() takes a text.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

template <class Out>
void AddNumber(Out& out, int value) {
    char digits[12];
    size_t n = sizeof digits;
    unsigned v = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[--n] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) digits[--n] = '-';
    out.Add(std::string_view(digits + n, sizeof digits - n));
}

template <class Out>
void AddParameters(Out& out, std::initializer_list<TraceParameter> parameters) {
    for (const TraceParameter& piece : parameters) {
        if (piece.IsNumber())
            AddNumber(out, piece.Number());
        else
            out.Add(UpToNul(piece.Text()));
    }
}

// The parameter text as traced: "%" becomes "[Procent]".
template <class Out>
void AddTracedParameters(Out& out, std::string_view parameters) {
    for (size_t position = 0; position < parameters.size();) {
        const size_t percent = std::min(parameters.find('%', position), parameters.size());
        out.Add(parameters.substr(position, percent - position));
        if (percent == parameters.size()) break;
        out.Add("[Procent]");
        position = percent + 1;
    }
}

template <class Out>
void ComposeLine(Out& out, std::string_view time, int mode, size_t indent, std::string_view name,
                 std::string_view parameters) {
    switch (mode) {
        case kTraceEnter:
            out.Add(time);
            out.Add(" ");
            out.AddBlanks(indent);
            out.Add(" Aufruf der Funktion '");
            out.Add(name);
            out.Add("' mit dem Parameter '");
            AddTracedParameters(out, parameters);
            out.Add("'");
            return;
        case kTraceLeave:
        case kTraceInside:
            out.Add(time);
            out.Add(" ");
            out.AddBlanks(indent);
            out.Add(mode == kTraceLeave ? " Verlassen der Funktion '" : " Innerhalb der Funktion '");
            out.Add(name);
            out.Add("'");
            return;
        case kTraceCrash:
            out.Add(time);
            out.Add(" --> Crash <--");
            return;
        default:
            out.Add("?");
    }
}

// Composes slot `index` into `buffer` (kTraceLineWidth bytes) and gives the length. Async-
// signal-safe; a slot torn by a line written meanwhile stays within its bounds.
size_t ComposeSlot(size_t index, char* buffer) {
    const Slot& slot = slots[index];
    const size_t length = std::min(textLength[index].load(std::memory_order_acquire), kTraceLineWidth);
    const size_t nameLength = std::min(slot.nameLength, length);
    BoundedText out(buffer, kTraceLineWidth);
    ComposeLine(out, std::string_view(slot.time, std::min(slot.timeLength, sizeof slot.time)), slot.mode,
                slot.indent, std::string_view(slot.text, nameLength),
                std::string_view(slot.text + nameLength, length - nameLength));
    return out.Length();
}

// Appends to this run's trace file, opening it at the first line; a file that cannot be
// opened is tried again at the next line.
void WriteToTraceFile(const std::string& line) {
    if (DebugTraceHandle == -1 && !DebugTraceFileName.empty()) {
        DebugTraceHandle = open(DebugTraceFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    if (DebugTraceHandle != -1) platform::WriteAll(DebugTraceHandle, line);
}

// Caller holds traceMutex.
std::string_view CurrentTimeText() {
    const time_t now = time(nullptr);
    if (now != cachedSecond) {
        const std::string text = FormatLocalTime(now, "%d.%m.%y %H:%M:%S");
        cachedTimeLength = std::min(text.size(), sizeof cachedTime);
        std::memcpy(cachedTime, text.data(), cachedTimeLength);
        cachedSecond = now;
    }
    return std::string_view(cachedTime, cachedTimeLength);
}

// Caller holds traceMutex.
size_t NextSlot() {
    const size_t count = lineCount.load(std::memory_order_relaxed);
    const size_t first = oldest.load(std::memory_order_relaxed);
    if (count < kTraceLineCount) {
        lineCount.store(count + 1, std::memory_order_relaxed);
        return (first + count) % kTraceLineCount;
    }
    oldest.store((first + 1) % kTraceLineCount, std::memory_order_relaxed);
    return first;
}

}  // namespace

void FunctionTrace(std::string_view name, int mode, std::initializer_list<TraceParameter> parameters) {
    name = UpToNul(name);
    const bool toFile = CurrentConfig()->Settings.Global == 1;

    std::lock_guard lock(traceMutex);
    const std::string_view timeText = CurrentTimeText();
    size_t indent = traceIndent;
    if (mode == kTraceEnter) traceIndent += 2;
    if (mode == kTraceLeave) indent = traceIndent = traceIndent >= 2 ? traceIndent - 2 : 0;

    const size_t index = NextSlot();
    Slot& slot = slots[index];
    std::memcpy(slot.time, timeText.data(), timeText.size());
    slot.timeLength = timeText.size();
    slot.mode = mode;
    slot.indent = indent;
    BoundedText text(slot.text, kTraceLineWidth);
    text.Add(name);
    slot.nameLength = text.Length();
    if (mode == kTraceEnter) AddParameters(text, parameters);
    textLength[index].store(text.Length(), std::memory_order_release);

    if (toFile) {
        std::string full;
        if (mode == kTraceEnter) {
            GrowingText out(full);
            AddParameters(out, parameters);
        }
        std::string line;
        GrowingText out(line);
        ComposeLine(out, timeText, mode, indent, name, full);
        line += "\r\n";
        WriteToTraceFile(line);
    }
}

void FunctionTrace(std::string_view name, int mode, std::string_view parameters) {
    FunctionTrace(name, mode, {TraceParameter(parameters)});
}

TraceScope::TraceScope(std::string_view name, std::string_view parameters) : name_(name) {
    FunctionTrace(name_, kTraceEnter, parameters);
}

TraceScope::~TraceScope() { FunctionTrace(name_, kTraceLeave); }

std::vector<std::string> GetTraceLines() {
    std::lock_guard lock(traceMutex);
    std::vector<std::string> lines;
    const size_t count = lineCount.load(std::memory_order_relaxed);
    char buffer[kTraceLineWidth];
    for (size_t i = 0; i < count; ++i) {
        const size_t index = (oldest.load(std::memory_order_relaxed) + i) % kTraceLineCount;
        lines.emplace_back(buffer, ComposeSlot(index, buffer));
    }
    return lines;
}

void WriteTraceLinesTo(int fd) {
    // No lock: the crashing thread may hold it. A line being written meanwhile may show
    // torn; that is the price of never blocking in a crash. Static, not on the (small)
    // alternate signal stack; one crashing thread at a time gets here.
    static char buffer[kTraceLineWidth + 2];
    const size_t count = std::min(lineCount.load(std::memory_order_relaxed), kTraceLineCount);
    const size_t first = oldest.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        const size_t length = ComposeSlot((first + i) % kTraceLineCount, buffer);
        buffer[length] = '\r';
        buffer[length + 1] = '\n';
        if (write(fd, buffer, length + 2) < 0) return;
    }
}

void ResetFunctionTrace() {
    std::lock_guard lock(traceMutex);
    oldest = 0;
    lineCount = 0;
    traceIndent = 0;
}
