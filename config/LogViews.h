// What the main window's views read from the service's files, without any widget: the order
// of a log ring's keys, the cells of a ring entry and of a day-log line, the day-log combo's
// entries, the day a list cell points to, and the rows of the run-time overview.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/LogEntry.h"

namespace platform {
class IniSnapshot;
}

// A ring view keeps at most this many rows: one more than the ring, as rows are dropped from
// the top only while more than the ring's size remain before one is added.
inline constexpr int kRingViewMaxRows = kLogRingSize + 1;

// The ring keys to read, oldest first, when the ring's "current" (the key written last) is
// `current` and `lastRead` is the key read last (-1: nothing read yet, the whole ring from
// current + 1 round to current). None when `current` is outside the ring (-1 stands for a
// missing key) or when nothing was written since `lastRead`.
std::vector<int> RingKeysToRead(int current, int lastRead);

// The three cells of a view row; they point into the text they were split from.
using LogCells = std::array<std::string_view, 3>;

// A ring entry "time|type|text": the text keeps any further '|'. None with fewer than two.
std::optional<LogCells> SplitRingEntry(std::string_view entry);

// A day-log line "time<TAB>type<TAB>text" without its line end (a CR before it is dropped
// here): the text keeps any further tab. None with fewer than two tabs.
std::optional<LogCells> SplitDayLogLine(std::string_view line);

// Calls `row` with the cells of every line of a day log that has them, in file order.
template <typename RowFunction>
void ForEachDayLogRow(std::string_view content, RowFunction&& row) {
    while (!content.empty()) {
        const size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        if (const auto cells = SplitDayLogLine(line)) row(*cells);
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
}

// The rows whose cells are the longest in bytes, a few per column: a column is sized by
// measuring these, as measuring every row of a busy day would take seconds. Found while a day's
// line starts are found; bytes are a first cut, the widest of these on screen wins.
class LongestCells {
  public:
    static constexpr size_t kPerColumn = 16;

    void Add(uint32_t row, const LogCells& cells) {
        for (size_t column = 0; column < cells.size(); ++column) {
            Column& kept = columns_[column];
            const size_t bytes = cells[column].size();
            if (kept.count == kPerColumn && bytes <= kept.entries[kept.shortest].bytes) continue;
            Keep(kept, {bytes, row});
        }
    }
    // The rows kept for `column`, in no particular order.
    std::vector<uint32_t> Rows(size_t column) const;

  private:
    struct Entry {
        size_t bytes;
        uint32_t row;
    };
    struct Column {
        std::array<Entry, kPerColumn> entries{};
        size_t count = 0;
        size_t shortest = 0;  // the index of the shortest entry once all are taken
    };
    static void Keep(Column& kept, Entry entry);

    std::array<Column, std::tuple_size_v<LogCells>> columns_{};
};

// The entries of the ring's section (one version of the file, as IniSnapshot::GetSection
// gives it) under `keys`, in that order: only those that split into cells, with those cells.
std::vector<LogCells> RingRows(const std::vector<std::pair<std::string, std::string>>& section,
                               const std::vector<int>& keys);

// One entry of the day-log combo: "yymmdd - dd.mm.yy" and the name of the file it opens.
struct DayLogEntry {
    std::string text;
    std::string fileName;
    bool operator==(const DayLogEntry&) const = default;
};

// The combo's entries for the names in the log folder: only day logs "yymmdd.log" and packed
// days "yymmdd.zip" whose first six characters are digits; sorted by text, a day's ".log"
// before its ".zip" (a day with both is listed twice).
std::vector<DayLogEntry> DayLogComboEntries(const std::vector<std::string>& names);

// The combo text of the day a cell beginning with a time stamp "dd.mm.yy HH:MM:SS" belongs
// to; none for any other text.
std::optional<std::string> DayLogKeyOfStamp(std::string_view cell);
// The length of that stamp: what a day view searches for in its time cells.
inline constexpr size_t kStampLength = 17;

// The overview's row of a mailbox or SMTP server: description, next run, last run, last
// success, last error.
using OverviewRow = std::array<std::string, 5>;

// The descriptions of the active mailboxes and of the active SMTP servers of a configuration:
// what the overview needs of it, kept while the configuration file stays as it is.
struct OverviewRecords {
    std::vector<std::string> mailboxes;
    std::vector<std::string> smtpServers;
};
// Only reads: the configuration is never written.
OverviewRecords OverviewRecordsOf(const platform::IniSnapshot& config);

// The rows of the active mailboxes, then of the active SMTP servers, with their run times from
// the run-time file `runTimes` ("unbekannt" for a missing key; an SMTP server's next run is "-").
std::vector<OverviewRow> OverviewRows(const OverviewRecords& records, const platform::IniSnapshot& runTimes);
std::vector<OverviewRow> OverviewRows(const platform::IniSnapshot& config,
                                      const platform::IniSnapshot& runTimes);

// A day's log held whole in memory. A plain file is read into a mapping of its own on huge
// pages where the system gives them: a busy day is tens of megabytes, and on small pages
// each 4 KB costs a fault of its own, which took longer than reading the file.
class DayLogText {
  public:
    DayLogText() = default;
    DayLogText(DayLogText&& other) noexcept;
    DayLogText& operator=(DayLogText&& other) noexcept;
    DayLogText(const DayLogText&) = delete;
    DayLogText& operator=(const DayLogText&) = delete;
    ~DayLogText();

    std::string_view View() const { return map_ ? std::string_view(map_, size_) : std::string_view(owned_); }
    void Assign(std::string text);
    // Reads the file whole, as ReadWholeFile does: 0 or the error.
    int ReadFile(const std::string& path);

  private:
    void Release();

    char* map_ = nullptr;
    size_t mapSize_ = 0;
    size_t size_ = 0;
    std::string owned_;
};

// A day's log read whole into `content`: a ".zip" from its entry "yymmdd.log" in memory,
// anything else as a plain file. "" or the message for the user.
std::string ReadDayLog(const std::string& path, DayLogText& content);
std::string ReadDayLog(const std::string& path, std::string& content);
