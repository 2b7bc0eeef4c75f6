/*
 * Tests the log-viewing helpers. It covers which ring keys to read from the current key and the
 * last one read, and how a pipe-separated ring entry or a tab-separated day-log line splits into
 * three cells. It also covers which file names fill the day combo, how a time stamp names a day,
 * the overview rows built from two INI snapshots, and reading a day from a plain file or a zip
 * archive. Most tests are tables of input and expected output, and each mismatch prints its input.
 * The file tests run in temporary folders and check afterwards that the files and the folder
 * listing are unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/LogViews.h"
#include "platform/Ini.h"
#include "platform/Zip.h"
#include "testsupport/FolderContents.h"
#include "testsupport/TempDir.h"

namespace {

// The keys from `first` round the ring up to and including `last`.
std::vector<int> Round(int first, int last) {
    // Steps forward modulo kLogRingSize until it reaches `last`, so Round(498, 1) gives 498, 499,
    // 0, 1 and Round(11, 10) gives the whole ring starting at 11. If `first` equals `last` the
    // result is that one key. The loop only stops on `last`, so `last` must lie inside the ring.
    std::vector<int> keys;
    for (int key = first;; key = (key + 1) % kLogRingSize) {
        keys.push_back(key);
        if (key == last) return keys;
    }
}

// Keys come back oldest first, starting after the last key read and ending at `current`. A
// `current` outside the ring gives nothing, and a last read outside the ring counts as nothing
// read.
TEST(LogViews, RingKeysRunOldestFirstFromTheKeyAfterTheLastRead) {
    const struct {
        int current;
        int lastRead;
        std::vector<int> keys;
    } cases[] = {
        // Nothing read yet: the whole ring, oldest first.
        {10, -1, Round(11, 10)},
        {499, -1, Round(0, 499)},
        {0, -1, Round(1, 0)},
        // The entries written since.
        {10, 7, {8, 9, 10}},
        {2, 498, {499, 0, 1, 2}},
        {0, 499, {0}},
        {499, 498, {499}},
        // Nothing new.
        {10, 10, {}},
        {0, 0, {}},
        // Written round the whole ring but one since: every key but the one read last.
        {9, 10, Round(11, 9)},
        // "current" missing (-1) or outside the ring: nothing is read.
        {-1, -1, {}},
        {-1, 10, {}},
        {500, -1, {}},
        {500, 10, {}},
        {-7, 3, {}},
        // A last read the ring cannot hold: read as nothing read.
        {4, 500, Round(5, 4)},
    };
    // Runs every row through RingKeysToRead and prints both inputs on a mismatch, so a failing row
    // can be found.
    for (const auto& c : cases) {
        const std::vector<int> keys = RingKeysToRead(c.current, c.lastRead);
        EXPECT_EQ(keys, c.keys) << "current " << c.current << ", last read " << c.lastRead;
    }
    // Reading from nothing read gives one key per slot, so this pins the ring size at 500, which
    // the rows above with 499 and 500 rely on.
    EXPECT_EQ(RingKeysToRead(10, -1).size(), 500u);
}

// A nullopt becomes an empty vector, which the tables write as {} for "not shown". Otherwise the
// three cells are turned into std::string so they can be compared with the table.
std::vector<std::string> Cells(const std::optional<LogCells>& cells) {
    if (!cells) return {};
    return {std::string((*cells)[0]), std::string((*cells)[1]), std::string((*cells)[2])};
}

// Each text goes through both splitters. A pipe text gives ring cells but no day cells, and a tab
// text the reverse. Only the day splitter drops a CR at the line end: "a\tb\tc\r" gives "c", but
// "a|b|c\r" keeps "c\r".
TEST(LogViews, AnEntrySplitsAtItsFirstTwoSeparatorsAndKeepsTheRestInTheText) {
    using V = std::vector<std::string>;
    const struct {
        const char* text;
        V ring;  // empty: skipped
        V day;
    } cases[] = {
        {"a|b|c", {"a", "b", "c"}, {}},
        {"a\tb\tc", {}, {"a", "b", "c"}},
        {"10.07.10 12:00:01|Fehler|x|y|z", {"10.07.10 12:00:01", "Fehler", "x|y|z"}, {}},
        {"10.07.10 12:00:01\tFehler\ta\tb", {}, {"10.07.10 12:00:01", "Fehler", "a\tb"}},
        {"||", {"", "", ""}, {}},
        {"\t\t", {}, {"", "", ""}},
        {"a|b|", {"a", "b", ""}, {}},
        // One separator or none: not shown.
        {"a|b", {}, {}},
        {"a\tb", {}, {}},
        {"", {}, {}},
        {"abc", {}, {}},
        // The line end's CR belongs to no cell; a CR inside stays.
        {"a\tb\tc\r", {}, {"a", "b", "c"}},
        {"a\tb\tc\rd\r", {}, {"a", "b", "c\rd"}},
        {"a\tb\r", {}, {}},
        {"a|b|c\r", {"a", "b", "c\r"}, {}},
    };
    // A row whose `ring` or `day` is empty expects nullopt from that splitter.
    for (const auto& c : cases) {
        EXPECT_EQ(Cells(SplitRingEntry(c.text)), c.ring) << c.text;
        EXPECT_EQ(Cells(SplitDayLogLine(c.text)), c.day) << c.text;
    }
}

// Lines end at "\r\n", and a last line without an ending still counts. "only\tone" has one tab and
// the blank line has none, so both give no row. "t2" keeps its third tab inside the text cell.
TEST(LogViews, ADayLogGivesARowForEachLineWithTwoTabs) {
    std::vector<std::vector<std::string>> rows;
    ForEachDayLogRow("t1\tInfo\ta\r\nonly\tone\r\n\r\nt2\tFehler\ta\tb\r\nt3\tWarnung\tlast",
                     [&](const LogCells& c) {
                         rows.push_back({std::string(c[0]), std::string(c[1]), std::string(c[2])});
                     });
    const std::vector<std::vector<std::string>> expected = {
        {"t1", "Info", "a"}, {"t2", "Fehler", "a\tb"}, {"t3", "Warnung", "last"}};
    EXPECT_EQ(rows, expected);
    // Counts callbacks over an empty text and over bare line feeds: neither may produce a row.
    int calls = 0;
    ForEachDayLogRow("", [&](const LogCells&) { ++calls; });
    ForEachDayLogRow("\n\n\n", [&](const LogCells&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// The "current" key is part of the section but is not asked for. The leading-zero "007", the
// signed "+3" and "500" are spellings the writer does not use for the keys asked.
TEST(LogViews, RingRowsAreTheEntriesOfTheKeysAsTheWriterSpellsThem) {
    const std::vector<std::pair<std::string, std::string>> section = {
        {"current", "2"},
        {"0", "t0|Info|null"},
        {"1", "kaputt"},
        {"2", "t2|Fehler|zwei|x"},
        {"007", "t7|x|y"},
        {"+3", "t3|x|y"},
        {"499", "t499|Info|letzte"},
        {"500", "t500|x|y"},
    };
    // Traced: 499 and 0 give rows. 1 holds "kaputt", which has no separator, so it is dropped. 2
    // keeps "zwei|x" as its text. 3 and 7 only exist as "+3" and "007", so they match nothing.
    // Rows follow the order of the keys, not the section.
    const auto rows = RingRows(section, {499, 0, 1, 2, 3, 7});
    std::vector<std::vector<std::string>> got;
    for (const LogCells& cells : rows) got.push_back(Cells(cells));
    const std::vector<std::vector<std::string>> expected = {
        {"t499", "Info", "letzte"}, {"t0", "Info", "null"}, {"t2", "Fehler", "zwei|x"}};
    EXPECT_EQ(got, expected);
}

// Only names of exactly six digits with a .log or .zip ending in any letter case are kept, so
// "100721.LOG" stays and "zorvan.Log" or "10072a.zip" go. Each entry's label turns yymmdd into
// dd.mm.yy ("100723" becomes "23.07.10"), and a day with both a .log and a .zip file gets two
// entries.
TEST(LogViews, TheComboListsOnlyDayFilesOfSixDigitsSortedWithBothFormsOfADay) {
    const std::vector<std::string> names = {
        "100723.log", "100722.zip",     "100723.zip", "100721.LOG", "a.log",  "abcdef.log",
        "10072.log",  "1007234.log",    "10072a.zip", "100724.txt", "100724", ".log",
        "zorvan.Log", "100725.log.tmp", "ä00725.log", "100720.log",
    };
    const std::vector<DayLogEntry> expected = {
        {"100720 - 20.07.10", "100720.log"}, {"100721 - 21.07.10", "100721.LOG"},
        {"100722 - 22.07.10", "100722.zip"}, {"100723 - 23.07.10", "100723.log"},
        {"100723 - 23.07.10", "100723.zip"},
    };
    EXPECT_EQ(DayLogComboEntries(names), expected);
    // No names give no entries.
    EXPECT_TRUE(DayLogComboEntries({}).empty());
}

// A key comes only from a full "dd.mm.yy hh:mm:ss" at the very start of the cell. Text after it is
// allowed, but a leading blank, a missing second digit, other separators or an embedded NUL give
// none.
TEST(LogViews, OnlyARealTimeStampNamesADay) {
    const struct {
        std::string cell;
        const char* key;  // nullptr: none
    } cases[] = {
        {"23.07.10 14:05:09", "100723 - 23.07.10"},
        {"23.07.10 14:05:09 Fehler", "100723 - 23.07.10"},
        {"01.12.99 00:00:00|rest", "991201 - 01.12.99"},
        {"unbekannt", nullptr},
        {"", nullptr},
        {"2", nullptr},
        {"23.07.10", nullptr},
        {"23.07.10 14:05:0", nullptr},
        {"23.07.10 14:05", nullptr},
        {"23-07-10 14:05:09", nullptr},
        {"23.07.1x 14:05:09", nullptr},
        {"2.07.10 14:05:09x", nullptr},
        {"23.07.10T14:05:09", nullptr},
        {" 23.07.10 14:05:09", nullptr},
        {std::string("23.07\0"
                     "10 14:05:09",
                     17),
         nullptr},
    };
    for (const auto& c : cases) {
        // A copy without anything after it: a read past the text shows under the sanitizer.
        const std::string cell = c.cell;
        const auto key = DayLogKeyOfStamp(cell);
        if (c.key) {
            EXPECT_EQ(key, std::optional<std::string>(c.key)) << c.cell;
        } else {
            EXPECT_EQ(key, std::nullopt) << c.cell;
        }
    }
}

// POP.0 and SMTP.2 give rows. SMTP.0 is inactive, SMTP.1 has an empty description, and SMTP.3 and
// SMTP.4 give none. A time missing from the run-time file shows as "unbekannt". The SMTP row shows
// "-" as its next run even though the file holds a NextRuntime for "Versand".
TEST(LogViews, TheOverviewListsWhatTheServiceRunsAndNeverWritesTheConfiguration) {
    TempDir dir;
    const std::string config = dir / "ZORVAN.config";
    const std::string runTimes = dir / "ZORVAN.Info";
    // POP.1 is missing: the readers stop there, so POP.2 is not run. A plain password would be
    // moved into the cipher by the full reader.
    const std::string configText =
        "[POP.0]\r\nServer=pop.example\r\nDescription=Postfach A\r\nUserpassword=geheim\r\n"
        "[POP.2]\r\nServer=pop.example\r\nDescription=Postfach C\r\n"
        "[SMTP.0]\r\nServer=smtp.example\r\nDescription=Versand aus\r\nActive=0\r\n"
        "[SMTP.1]\r\nServer=smtp.example\r\nDescription=\r\n"
        "[SMTP.2]\r\nServer=smtp.example\r\nDescription=Versand\r\n"
        "[SMTP.3]\r\nDescription=Ohne Server\r\n"
        "[SMTP.4]\r\nServer=smtp.example\r\nDescription=Nach dem Ende\r\n";
    WriteFile(config, configText);
    WriteFile(runTimes,
              "[Postfach A]\r\nNextRuntime=23.07.10 14:10:00\r\nLastRuntime=23.07.10 14:00:00 OK\r\n"
              "LastErrorRuntime=22.07.10 09:00:00 Fehler\r\n"
              "[Versand]\r\nNextRuntime=23.07.10 14:11:00\r\nLastOKRuntime=23.07.10 14:01:00\r\n");
    const auto rows = OverviewRows(platform::IniSnapshot(config), platform::IniSnapshot(runTimes));
    const std::vector<OverviewRow> expected = {
        {"Postfach A", "23.07.10 14:10:00", "23.07.10 14:00:00 OK", "unbekannt", "22.07.10 09:00:00 Fehler"},
        {"Versand", "-", "unbekannt", "23.07.10 14:01:00", "unbekannt"},
    };
    EXPECT_EQ(rows, expected);
    // The configuration is unchanged byte for byte, so the plain Userpassword of POP.0 is left
    // plain, and no extra file appears in the folder.
    EXPECT_EQ(ReadFile(config), configText);
    EXPECT_EQ(NamesIn(dir.Path(), [](const std::string&) { return true; }),
              (std::vector<std::string>{"ZORVAN.Info", "ZORVAN.config"}));

    // Without a run-time file every time is unknown; without a configuration there is no row.
    const auto unknown = OverviewRows(platform::IniSnapshot(config), platform::IniSnapshot(dir / "none"));
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0], (OverviewRow{"Postfach A", "unbekannt", "unbekannt", "unbekannt", "unbekannt"}));
    EXPECT_TRUE(OverviewRows(platform::IniSnapshot(dir / "none"), platform::IniSnapshot(runTimes)).empty());
}

// Reads one day into `content` and returns an error text, which is empty on success. A damaged or
// missing archive and a log that cannot be opened each have their own message prefix, and each
// message ends with ")".
TEST(LogViews, ADayIsReadFromItsPlainLogOrFromItsArchiveInMemory) {
    TempDir dir;
    const std::string log = dir.Path() + "log/";
    std::filesystem::create_directories(log);
    const std::string day = "t\tInfo\tgepackt äöü\r\n";
    // The archive is made by the layer the service packs with, from a folder of its own.
    TempDir source;
    WriteFile(source / "100722.log", day);
    ASSERT_TRUE(platform::ZipAppendFiles(log + "100722.zip", source / "100722.log").ok);
    WriteFile(log + "100723.log", "plain");
    // A file that begins like an archive but holds no archive, so the zip layer itself must fail.
    WriteFile(log + "100724.zip", "PK\x03\x04 no archive at all");
    // A folder named like a day log, so opening it as a file fails even though the name exists.
    std::filesystem::create_directory(log + "100725.log");
    const auto listing = [&] { return NamesIn(log, [](const std::string&) { return true; }); };
    const std::vector<std::string> before = listing();

    const struct {
        const char* name;
        const char* error;  // the start of the message; "" when read
        std::string content;
    } cases[] = {
        {"100722.zip", "", day},
        {"100723.log", "", "plain"},
        {"100724.zip", "Das Protokoll '", ""},
        {"100726.zip", "Das Protokoll '", ""},
        {"100725.log", "Fehler beim öffnen des Protokolls (", ""},
        {"100726.log", "Fehler beim öffnen des Protokolls (", ""},
    };
    for (const auto& c : cases) {
        // Seeded with text, so the test shows that the reader replaces it on success and empties
        // it on failure.
        std::string content = "left over";
        const std::string error = ReadDayLog(log + c.name, content);
        EXPECT_EQ(content, c.content) << c.name;
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << c.name;
        } else {
            // rfind with position 0 is a starts-with test on the message prefix.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_EQ(error.back(), ')') << error;
        }
    }
    // The archive's message names the archive and the layer's reason, without its markup.
    std::string content;
    const std::string damaged = ReadDayLog(log + "100724.zip", content);
    // The damaged archive's message quotes the full path and then gives the layer's reason in
    // parentheses.
    EXPECT_NE(damaged.find(log + "100724.zip' kann nicht aus dem Archiv gelesen werden ("), std::string::npos)
        << damaged;
    EXPECT_EQ(damaged.find("<ERROR>"), std::string::npos) << damaged;
    // Nothing was written into the live log folder.
    EXPECT_EQ(listing(), before);
}

}  // namespace
