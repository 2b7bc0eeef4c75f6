/*
 * Turns the service's log ring, day logs and run-time file into view rows without any widget.
 * RingKeysToRead picks the ring keys, RingRows looks them up in a section and SplitRingEntry
 * splits each entry. ReadDayLog loads a day into a DayLogText, whose lines ForEachDayLogRow
 * splits, while LongestCells keeps rows for sizing columns. Every LogCells holds views into the
 * text it came from, so a section or DayLogText must outlive its rows. DayLogComboEntries and
 * DayLogKeyOfStamp build the same "yymmdd - dd.mm.yy" text, so a time cell can find its combo
 * entry.
 */
#include "config/LogViews.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "foundation/ConfigFile.h"
#include "foundation/FileRoutines.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "platform/FileDescriptor.h"
#include "platform/Ini.h"
#include "platform/Zip.h"

namespace {

constexpr size_t kRunTimeWidth = 1024;
// Shown in any overview cell whose run-time key is missing.
constexpr const char* kUnknown = "unbekannt";

// Both searches run from the left, so only the first two separators cut. The cells share the
// text's storage, which must outlive them.
std::optional<LogCells> SplitAt(std::string_view text, char separator) {
    const size_t first = text.find(separator);
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = text.find(separator, first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return LogCells{text.substr(0, first), text.substr(first + 1, second - first - 1),
                    text.substr(second + 1)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) { return std::all_of(text.begin(), text.end(), IsDigit); }

// A ring key as the ring's writer spells it ("%i"); -1 for any other key.
int RingKey(std::string_view key) {
    // Only the plain decimal spelling counts: "7" is key 7, while "07", "+7" or "1000" are no key.
    // At most three digits keep from_chars within an int, and the range check keeps the result a
    // valid index.
    if (key.empty() || key.size() > 3 || !AllDigits(key) || (key.size() > 1 && key[0] == '0')) return -1;
    int value = 0;
    std::from_chars(key.data(), key.data() + key.size(), value);
    return value < kLogRingSize ? value : -1;
}

}  // namespace

// With N the ring size: current 5 and lastRead 2 give 3, 4, 5. Current 1 and lastRead N-2 wrap to
// N-1, 0, 1. A lastRead equal to current gives none.
std::vector<int> RingKeysToRead(int current, int lastRead) {
    std::vector<int> keys;
    if (current < 0 || current >= kLogRingSize) return keys;
    // An index the ring cannot hold was not read from it: the whole ring then.
    int key = (lastRead < 0 || lastRead >= kLogRingSize) ? current : lastRead;
    // Only an out-of-range lastRead reaches here with key equal to current. The loop then starts
    // after current and goes all the way round, giving N keys that end at current.
    const bool wholeRing = key == current && lastRead != current;
    if (!wholeRing && key == current) return keys;
    do {
        key = (key + 1) % kLogRingSize;
        keys.push_back(key);
    } while (key != current);
    return keys;
}

std::optional<LogCells> SplitRingEntry(std::string_view entry) { return SplitAt(entry, '|'); }

std::optional<LogCells> SplitDayLogLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return SplitAt(line, '\t');
}

// The first kPerColumn entries fill the slots in arrival order, and shortest is first computed
// when the last one lands. After that, Add calls here only for a longer cell, which replaces the
// shortest, and the rescan finds the new shortest. Ties never replace, so of equal cells the
// earlier rows stay.
void LongestCells::Keep(Column& kept, Entry entry) {
    if (kept.count < kPerColumn) {
        kept.entries[kept.count++] = entry;
        if (kept.count < kPerColumn) return;
    } else {
        kept.entries[kept.shortest] = entry;
    }
    kept.shortest = 0;
    for (size_t i = 1; i < kPerColumn; ++i)
        if (kept.entries[i].bytes < kept.entries[kept.shortest].bytes) kept.shortest = i;
}

std::vector<uint32_t> LongestCells::Rows(size_t column) const {
    std::vector<uint32_t> rows;
    if (column >= columns_.size()) return rows;
    const Column& kept = columns_[column];
    for (size_t i = 0; i < kept.count; ++i) rows.push_back(kept.entries[i].row);
    return rows;
}

// Indexes the section by key first, one slot per ring position: of two entries under one key, the
// first wins. The cells point into the section's strings. Keys that are out of range, missing or
// unsplittable are skipped.
std::vector<LogCells> RingRows(const std::vector<std::pair<std::string, std::string>>& section,
                               const std::vector<int>& keys) {
    std::array<const std::string*, kLogRingSize> entries{};
    for (const auto& [key, value] : section) {
        const int index = RingKey(key);
        if (index >= 0 && !entries[index]) entries[index] = &value;
    }
    std::vector<LogCells> rows;
    rows.reserve(keys.size());
    for (const int key : keys) {
        if (key < 0 || key >= kLogRingSize || !entries[key]) continue;
        if (const auto cells = SplitRingEntry(*entries[key])) rows.push_back(*cells);
    }
    return rows;
}

// Example: "240315.log" and "240315.zip" both get "240315 - 15.03.24". The stable sort keeps equal
// texts in insertion order, so the ".log" from the first pass stays first. Sorting on the yymmdd
// prefix puts days in date order.
std::vector<DayLogEntry> DayLogComboEntries(const std::vector<std::string>& names) {
    std::vector<DayLogEntry> entries;
    // Plain logs first, so that a day with both opens its plain log from the first entry.
    for (const char* extension : {".log", ".zip"}) {
        for (const std::string& name : names) {
            // The service's day-file rule, and a date: "a.log" or "abcdef.log" is no day.
            if (!IsDayFileName(name, extension) || name.size() < 6 ||
                !AllDigits(std::string_view(name).substr(0, 6)))
                continue;
            const std::string day = name.substr(0, 6);
            entries.push_back(
                {day + " - " + day.substr(4, 2) + "." + day.substr(2, 2) + "." + day.substr(0, 2), name});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DayLogEntry& a, const DayLogEntry& b) { return a.text < b.text; });
    return entries;
}

// Example: "15.03.24 10:00:00 …" gives "240315 - 15.03.24", the text DayLogComboEntries builds for
// that day. Only the first 17 characters are checked, so anything may follow them.
std::optional<std::string> DayLogKeyOfStamp(std::string_view cell) {
    // "dd.mm.yy HH:MM:SS": digits everywhere but at the separators.
    constexpr std::string_view kShape = "00.00.00 00:00:00";
    static_assert(kShape.size() == kStampLength);
    if (cell.size() < kStampLength) return std::nullopt;
    for (size_t i = 0; i < kStampLength; ++i) {
        if (kShape[i] == '0' ? !IsDigit(cell[i]) : cell[i] != kShape[i]) return std::nullopt;
    }
    std::string key;
    key.append(cell.substr(6, 2)).append(cell.substr(3, 2)).append(cell.substr(0, 2));
    key.append(" - ").append(cell.substr(0, 8));
    return key;
}

OverviewRecords OverviewRecordsOf(const platform::IniSnapshot& config) {
    return {ActiveRecordDescriptions(config, "POP"), ActiveRecordDescriptions(config, "SMTP")};
}

// A null nextRun means the record's own NextRuntime key is read. Descriptions serve as section
// names in runTimes, so a record with no section shows "unbekannt" in every time cell.
std::vector<OverviewRow> OverviewRows(const OverviewRecords& records, const platform::IniSnapshot& runTimes) {
    std::vector<OverviewRow> rows;
    const auto add = [&](const std::string& description, const char* nextRun) {
        const auto time = [&](const char* key) {
            return runTimes.GetString(description, key, kUnknown, kRunTimeWidth);
        };
        rows.push_back({description, nextRun ? std::string(nextRun) : time("NextRuntime"),
                        time("LastRuntime"), time("LastOKRuntime"), time("LastErrorRuntime")});
    };
    for (const std::string& description : records.mailboxes) add(description, nullptr);
    // An SMTP server sends whenever there is mail: it has no next run of its own.
    for (const std::string& description : records.smtpServers) add(description, "-");
    return rows;
}

std::vector<OverviewRow> OverviewRows(const platform::IniSnapshot& config,
                                      const platform::IniSnapshot& runTimes) {
    return OverviewRows(OverviewRecordsOf(config), runTimes);
}

DayLogText::DayLogText(DayLogText&& other) noexcept { *this = std::move(other); }

// Frees this object's text first, then takes over the mapping. Other is left empty, so its
// destructor does not unmap what this one now owns. The moved-from string is cleared because its
// state after a move is unspecified.
DayLogText& DayLogText::operator=(DayLogText&& other) noexcept {
    if (this == &other) return *this;
    Release();
    map_ = std::exchange(other.map_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::move(other.owned_);
    other.owned_.clear();
    return *this;
}

DayLogText::~DayLogText() { Release(); }

void DayLogText::Release() {
    if (map_) munmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = size_ = 0;
    owned_ = std::string();
}

void DayLogText::Assign(std::string text) {
    Release();
    owned_ = std::move(text);
}

// Reads at most the byte count OpenFileToRead gave into a private anonymous mapping, rounded up to
// 2 MiB: 5,000,000 bytes map 6,291,456. The mapping must be writable for read to fill it. The
// huge-page hint's result is ignored, as small pages work too. A file that shrank ends the loop
// early on a zero read.
int DayLogText::ReadFile(const std::string& path) {
    Release();
    platform::FileDescriptor file;
    size_t wanted = 0;
    if (const int error = OpenFileToRead(path, file, wanted)) return error;
    if (wanted == 0) return 0;
    // What the service appends while the day is read comes with the next opening.
    constexpr size_t kHugePage = size_t(2) << 20;
    const size_t length = (wanted + kHugePage - 1) / kHugePage * kHugePage;
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return ENOMEM;
    madvise(map, length, MADV_HUGEPAGE);
    map_ = static_cast<char*>(map);
    mapSize_ = length;
    while (size_ < wanted) {
        const ssize_t n = read(file.Get(), map_ + size_, wanted - size_);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before Release, whose munmap may change errno.
            const int error = errno;
            Release();
            return error;
        }
        if (n == 0) break;
        size_ += size_t(n);
    }
    return 0;
}

// Empties content first, so on any error the view is empty. A path without '/' is taken whole as
// the name. Only a ".zip" that passes the day-file rule is opened as an archive, with its entry
// named from the first six characters: "240315.zip" reads "240315.log".
std::string ReadDayLog(const std::string& path, DayLogText& content) {
    content.Assign({});
    const std::string name = path.substr(path.rfind('/') + 1);
    if (IsDayFileName(name, ".zip")) {
        // Read in memory: the service packs every earlier day's log it finds in the folder,
        // and would take a copy extracted there.
        // Bounded as a plain day log is.
        std::string text;
        const std::string error =
            platform::ZipReadEntry(path, name.substr(0, 6) + ".log", &text, kMaxFileReadSize);
        if (error.empty()) {
            content.Assign(std::move(text));
            return "";
        }
        return "Das Protokoll '" + path + "' kann nicht aus dem Archiv gelesen werden (" +
               GetErrorTextFromXml(error) + ")";
    }
    const int error = content.ReadFile(path);
    if (error == 0) return "";
    return "Fehler beim öffnen des Protokolls (" + GetSystemErrorText(error) + ")";
}

// Copies the view out before the DayLogText and its mapping are freed on return.
std::string ReadDayLog(const std::string& path, std::string& content) {
    DayLogText text;
    const std::string error = ReadDayLog(path, text);
    content.assign(text.View());
    return error;
}
