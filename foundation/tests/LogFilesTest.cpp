/*
 * Tests the log writers. AddInfoToLogFile writes each entry to the day log at once. It keeps ring
 * entries in memory for the log ring, and warnings and errors also for the error ring;
 * AddInfoToMailLog does the same for the mail ring. FlushLogRings writes the waiting entries
 * together with each ring's "current" key in one replace. Without a flush, a background write
 * follows about 250 ms later. The fixture gives each test a fresh folder, statistics, status and
 * error text, clears cached INI contents and opens a day log. Its helpers flush before reading a
 * ring through the INI reader.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/TextRoutines.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

using platform::GetPrivateProfileInt;
using platform::GetPrivateProfileString;

namespace {

class LogFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Cached INI contents from an earlier test's folder must not answer reads of this test's
        // ring files.
        platform::IniForgetAll();
        InitProcessState(dir_.Path(), time(nullptr));
        TodayStatistic = StatisticStructTag{};
        StatusSection.clear();
        LastErrorText.clear();
        // Opens the day log for a fixed day name, so TextLogFileName points into this folder. The
        // switching test starts from that name.
        ASSERT_TRUE(SwitchDayLog("261214").switched);
    }

    // Readers of a ring write the waiting entries first, as the service does for them.
    std::string Entry(const std::string& ring, int key) {
        FlushLogRings();
        return GetPrivateProfileString("Log", std::to_string(key), "<none>", 4096, ring);
    }
    static int Current(const std::string& ring) {
        FlushLogRings();
        return GetPrivateProfileInt("Log", "current", -1, ring);
    }
    // An entry without its time stamp.
    static std::string Body(const std::string& entry) { return entry.substr(entry.find('|') + 1); }
    // A ring entry of any length, without its time stamp.
    static std::string LongBody(const std::string& ring, int key) {
        FlushLogRings();
        // A 1 MB limit keeps the reader from cutting long entries that are bounded only by the
        // writer.
        return Body(GetPrivateProfileString("Log", std::to_string(key), "<none>", 1 << 20, ring));
    }
    // The day log's lines after `from` bytes, without time stamps; each line must end in CRLF.
    std::vector<std::string> DayLogLines(size_t from = 0) {
        const std::string day = ReadFile(TextLogFileName).substr(from);
        std::vector<std::string> lines;
        for (size_t at = 0; at < day.size();) {
            const size_t end = day.find("\r\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "unended line: " << day.substr(at);
                break;
            }
            const std::string line = day.substr(at, end - at);
            // Drops the stamp up to the first tab, leaving type, tab and text.
            lines.push_back(line.substr(line.find('\t') + 1));
            at = end + 2;
        }
        return lines;
    }

    TempDir dir_{"log files"};
};

// Types 1 to 3 are Information, Warnung and Fehler in the log ring, and 2 and 3 also go to the
// error ring. Type 4 reaches only the day log, as Unbekannt. "current" is the last key written, 2.
// Warnings and errors are counted in TodayStatistic.
TEST_F(LogFilesTest, EntriesGoWhereTheirTypeBelongs) {
    AddInfoToLogFile("fetched 50% of the mail", 1);
    AddInfoToLogFile("slow server", 2);
    AddInfoToLogFile("no connection", 3);
    AddInfoToLogFile("service host line", 4);

    const std::string& ring = ProgramPaths.LogRingFileName;
    const std::string& errors = ProgramPaths.ErrorLogFileName;
    EXPECT_EQ(Body(Entry(ring, 0)), "Information|fetched 50[Procent] of the mail");
    EXPECT_EQ(Body(Entry(ring, 1)), "Warnung|slow server");
    EXPECT_EQ(Body(Entry(ring, 2)), "Fehler|no connection");
    EXPECT_EQ(Entry(ring, 3), "<none>");  // type 4 reaches no ring
    EXPECT_EQ(Current(ring), 2);
    EXPECT_EQ(Body(Entry(errors, 0)), "Warnung|slow server");
    EXPECT_EQ(Body(Entry(errors, 1)), "Fehler|no connection");
    EXPECT_EQ(Entry(errors, 2), "<none>");

    const std::string day = ReadFile(TextLogFileName);
    EXPECT_NE(day.find("\tInformation\tfetched 50[Procent] of the mail\r\n"), std::string::npos);
    EXPECT_NE(day.find("\tUnbekannt\tservice host line\r\n"), std::string::npos);
    EXPECT_EQ(TodayStatistic.Warning, 1);
    EXPECT_EQ(TodayStatistic.Error, 1);
    // StatusSection is empty from SetUp, so LastErrorText stays empty. The run-record test shows
    // the other case.
    EXPECT_EQ(LastErrorText, "");  // no run record open
}

TEST_F(LogFilesTest, RingWrapsAfter499) {
    // LogRingIndex is the next slot. An entry at 499 writes key 499, sets current to 499 and wraps
    // the index to 0.
    LogRingIndex = 499;
    AddInfoToLogFile("last slot", 1);
    EXPECT_EQ(Current(ProgramPaths.LogRingFileName), 499);
    EXPECT_EQ(LogRingIndex, 0);
    AddInfoToLogFile("first slot again", 1);
    EXPECT_EQ(Body(Entry(ProgramPaths.LogRingFileName, 0)), "Information|first slot again");
    EXPECT_EQ(Current(ProgramPaths.LogRingFileName), 0);
}

// Ring entries wait in memory and reach each ring in one replace with their "current";
// the day log has them at once.
TEST_F(LogFilesTest, RingEntriesWaitAndReachTheirFilesTogether) {
    const std::string ring = ProgramPaths.LogRingFileName;
    const std::string errors = ProgramPaths.ErrorLogFileName;
    const std::string mails = ProgramPaths.MailLogFileName;
    AddInfoToLogFile("one", 1);
    AddInfoToLogFile("two", 3);
    AddInfoToMailLog("Email erzeugt", "mail-0001", "ok");
    // Each ring index has moved on, yet none of the three ring files exists before the flush.
    EXPECT_EQ(LogRingIndex, 2);
    EXPECT_EQ(ErrorLogRingIndex, 1);
    EXPECT_EQ(MailLogRingIndex, 1);
    for (const auto& file : {ring, errors, mails}) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_NE(ReadFile(TextLogFileName).find("\tFehler\ttwo\r\n"), std::string::npos);

    FlushLogRings();
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, ring), 1);
    EXPECT_EQ(Body(GetPrivateProfileString("Log", "0", "", 4096, ring)), "Information|one");
    EXPECT_EQ(Body(GetPrivateProfileString("Log", "1", "", 4096, ring)), "Fehler|two");
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, errors), 0);
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, mails), 0);

    // Nothing waits now: a second flush writes nothing.
    struct stat before {};
    ASSERT_EQ(stat(ring.c_str(), &before), 0);
    FlushLogRings();
    struct stat after {};
    ASSERT_EQ(stat(ring.c_str(), &after), 0);
    // The same inode shows the ring file was not replaced, so the second flush wrote nothing.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// Entries reach their files about 250 ms after they were made, also when nothing more is
// logged and nobody flushes (a long download run, then a crash): the ring files are read
// here without a flush.
TEST_F(LogFilesTest, WaitingEntriesReachTheirFilesWithin250MsWithoutAnotherEntry) {
    AddInfoToLogFile("early", 2);
    AddInfoToMailLog("Email erzeugt", "mail-0001", "ok");
    // 600 ms is well past the 250 ms delay, and the reads below do not flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, ProgramPaths.LogRingFileName), 0);
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, ProgramPaths.ErrorLogFileName), 0);
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, ProgramPaths.MailLogFileName), 0);
    EXPECT_EQ(Body(GetPrivateProfileString("Log", "0", "", 4096, ProgramPaths.LogRingFileName)),
              "Warnung|early");

    // A busy writer: the entries made meanwhile wait no longer either.
    for (int i = 0; i < 10; ++i) {
        AddInfoToLogFile("busy " + std::to_string(i), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, ProgramPaths.LogRingFileName), 10);
}

// Entries keep the ring they were made for when the program folder changes meanwhile, and
// a ring's worth of waiting entries is written at once (more would only overwrite it).
TEST_F(LogFilesTest, WaitingEntriesKeepTheirRing) {
    const std::string first = ProgramPaths.LogRingFileName;
    AddInfoToLogFile("for the first folder", 1);
    TempDir other("log files other");
    // Changes ProgramPaths to another folder. The entry made before must still go to the first
    // folder's ring.
    InitProcessState(other.Path(), time(nullptr));
    AddInfoToLogFile("for the second folder", 1);
    EXPECT_EQ(Body(Entry(first, 0)), "Information|for the first folder");
    const std::string second = ProgramPaths.LogRingFileName;
    EXPECT_EQ(Body(Entry(second, 0)), "Information|for the second folder");

    for (int i = 1; i <= kLogRingSize; ++i) AddInfoToLogFile("line " + std::to_string(i), 1);
    EXPECT_EQ(LogRingIndex, 1);
    EXPECT_EQ(GetPrivateProfileInt("Log", "current", -1, second), 0);
    EXPECT_EQ(Body(GetPrivateProfileString("Log", "0", "", 4096, second)), "Information|line 500");
    EXPECT_EQ(Body(GetPrivateProfileString("Log", "499", "", 4096, second)), "Information|line 499");
    // Points the process state back at this test's folder before `other` is removed.
    InitProcessState(dir_.Path(), time(nullptr));
}

TEST_F(LogFilesTest, WarningsReachTheOpenRunRecord) {
    // A non-empty StatusSection is an open run record. Warnings and errors set LastErrorText to
    // the newest one, and information leaves it alone.
    StatusSection = "Postfach";
    AddInfoToLogFile("first", 2);
    AddInfoToLogFile("second", 3);
    AddInfoToLogFile("just information", 1);
    EXPECT_EQ(LastErrorText, "second");
}

TEST_F(LogFilesTest, MailLogEntry) {
    AddInfoToMailLog("Versand an a@b.de erfolgreich", "mail-0001", "Email erzeugt");
    // A mail entry is the mail id, "|", the text, and the status in parentheses.
    EXPECT_EQ(Body(Entry(ProgramPaths.MailLogFileName, 0)),
              "mail-0001|Versand an a@b.de erfolgreich (Email erzeugt)");
}

// Texts from outside (subjects, addresses, attachment and folder names, server replies)
// reach every file as one line: each control character, C0, DEL and C1, shown as its code,
// everything else as it came, the signs and umlauts a log reader needs too.
TEST_F(LogFilesTest, ForeignTextsStayOneLineWithOnlyTheirControlsShown) {
    const std::string nul(1, '\0');
    struct Case {
        std::string name, text, shown;
    };
    // Each control byte is shown as its code in brackets: C0 bytes, DEL, and C1 bytes either as
    // UTF-8 pairs or as lone bytes, so \xc2\x9b and \x9b both become [155]. CR, LF and tab are
    // escaped too, so a text cannot forge a new line. Umlauts, Latin-1 bytes and a bracketed
    // number already in the text pass unchanged.
    const std::vector<Case> cases = {
        {"terminal escapes", "a\x1b[2J\x1b]0;title\x07z", "a[27][2J[27]]0;title[07]z"},
        {"vertical tab, form feed, DEL", "v\x0b|f\x0c|d\x7f", "v[11]|f[12]|d[127]"},
        {"C1 in UTF-8", "csi\xc2\x9b[31m nel\xc2\x85", "csi[155][31m nel[133]"},
        {"C1 as a lone byte", "csi\x9b[31m", "csi[155][31m"},
        {"NUL", "before" + nul + "after", "before[00]after"},
        {"a forged line", "x\r\n01.01.26 00:00:00\tFehler\tforged\n",
         "x[13][10]01.01.26 00:00:00[09]Fehler[09]forged[10]"},
        {"signs and umlauts stay", "Müller: a/b=c \"q\" <x@y.de> 'ß' * ? \\ [58]",
         "Müller: a/b=c \"q\" <x@y.de> 'ß' * ? \\ [58]"},
        {"a date line stays", "  Datum:   Mon, 14 Dec 2026 01:23:08 +0100",
         "  Datum:   Mon, 14 Dec 2026 01:23:08 +0100"},
        {"Latin-1 and a no-break space stay", "M\xfcller\xc2\xa0\xe2\x82\xac",
         "M\xfcller\xc2\xa0\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        AddInfoToLogFile(c.text, 3);
        AddInfoToMailLog(c.text, "mail-0001", "ok");
    }
    const std::vector<std::string> day = DayLogLines();
    ASSERT_EQ(day.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Every case writes one type-3 entry to each ring, so the key equals the case index.
        const int key = static_cast<int>(i);
        EXPECT_EQ(day[i], "Fehler\t" + c.shown) << c.name;
        EXPECT_EQ(LongBody(ProgramPaths.LogRingFileName, key), "Fehler|" + c.shown) << c.name;
        EXPECT_EQ(LongBody(ProgramPaths.ErrorLogFileName, key), "Fehler|" + c.shown) << c.name;
        EXPECT_EQ(LongBody(ProgramPaths.MailLogFileName, key), "mail-0001|" + c.shown + " (ok)") << c.name;
    }
    EXPECT_EQ(Current(ProgramPaths.LogRingFileName), static_cast<int>(cases.size()) - 1);
}

// One line carries at most kLogLineMaxBytes of text however long the text is (a folder list
// of 200,000 names, a refused command of 100 KB): cut at a character and marked with the
// full size, in the day log, the rings and the event report alike.
TEST_F(LogFilesTest, OneLineCarriesABoundedText) {
    std::string folders = "Folgende Ordner dem IMAP Server werden ueberprueft: ";
    for (int i = 0; i < 200000; ++i) folders += "Ordner/" + std::to_string(i) + ", ";
    std::string umlauts = "x";
    for (int i = 0; i < 50000; ++i) umlauts += "ü";
    std::string euros = "xy";
    for (int i = 0; i < 30000; ++i) euros += "\xe2\x82\xac";
    std::string c1;
    for (int i = 0; i < 30000; ++i) c1 += "\xc2\x9b";
    std::string latin1 = "\xe4";
    for (int i = 0; i < 9000; ++i) latin1 += "\xb0";  // Latin-1 bytes, no UTF-8 character
    struct Case {
        std::string name, text;
    };
    // The texts are far beyond kLogLineMaxBytes, full of multi-byte characters, escapable
    // controls, or Latin-1 bytes that all look like UTF-8 continuations. The last is one byte over
    // the bound.
    const std::vector<Case> cases = {
        {"folder list", folders},
        {"refused command", "Fehler beim senden der Email (RCPT TO:<" + std::string(100000, 'a') + "@x.de>)"},
        {"two-byte characters", umlauts},
        {"three-byte characters", euros},
        {"escaped controls", std::string(50000, '\x1b')},
        {"escaped C1", c1},
        {"Latin-1", latin1},
        {"one byte too long", std::string(kLogLineMaxBytes + 1, 'b')},
    };
    std::vector<std::pair<int, std::string>> events;
    SetEventReportSink([&](int type, const std::string& text) { events.emplace_back(type, text); });
    // A non-zero handle lets ReportServiceEvent reach the sink; the event test shows 0 stops it.
    EventSourceHandle = 1;
    // Exactly kLogLineMaxBytes fits and is kept whole everywhere, with no mark.
    const std::string fits(kLogLineMaxBytes, 'f');
    AddInfoToLogFile(fits, 1);
    ReportServiceEvent(fits, kEventWarning, 1001);
    for (const Case& c : cases) {
        AddInfoToLogFile(c.text, 3);
        AddInfoToMailLog(c.text, "mail-0001", "ok");
        ReportServiceEvent(c.text, kEventError, 1001);
    }
    SetEventReportSink({});

    // Allows 40 bytes per line for stamp, type and CRLF. A single uncut text would break the
    // bound.
    EXPECT_LT(ReadFile(TextLogFileName).size(), (cases.size() + 1) * (kLogLineMaxBytes + 40));
    const std::vector<std::string> day = DayLogLines();
    ASSERT_EQ(day.size(), cases.size() + 1);
    EXPECT_EQ(day[0], "Information\t" + fits);
    ASSERT_EQ(events.size(), cases.size() + 1);
    EXPECT_EQ(events[0].second, fits);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string mark =
            " [... gekuerzt, " + FormatSize(static_cast<int64_t>(c.text.size()), 1) + "]";
        // The cut applies to the escaped text, so kept must be a prefix of it.
        const std::string full = EscapeControls(c.text);
        const std::string line = day[i + 1].substr(std::string("Fehler\t").size());
        ASSERT_LE(line.size(), kLogLineMaxBytes);
        ASSERT_GT(line.size(), mark.size());
        ASSERT_EQ(line.substr(line.size() - mark.size()), mark);
        const std::string kept = line.substr(0, line.size() - mark.size());
        // The cut may fall short of the bound by at most 8 bytes, room to move back to a character
        // or code boundary.
        EXPECT_GT(kept.size() + mark.size(), kLogLineMaxBytes - 8);
        ASSERT_EQ(full.compare(0, kept.size(), kept), 0);
        // Never a character or a code cut in two.
        const auto next = static_cast<unsigned char>(full[kept.size()]);
        if (c.name != "Latin-1") {
            EXPECT_NE(next & 0xC0, 0x80);
        }
        // Escaped texts must end in "]", so no code such as [27] is cut in half.
        if (c.name.rfind("escaped", 0) == 0) {
            EXPECT_EQ(kept.back(), ']');
        }
        // The log ring's key 0 holds the fitting entry, so case i is at i+1. The error and mail
        // rings never got it.
        EXPECT_EQ(LongBody(ProgramPaths.LogRingFileName, static_cast<int>(i) + 1), "Fehler|" + line);
        EXPECT_EQ(LongBody(ProgramPaths.ErrorLogFileName, static_cast<int>(i)), "Fehler|" + line);
        const std::string mailEntry = LongBody(ProgramPaths.MailLogFileName, static_cast<int>(i));
        EXPECT_LE(mailEntry.size(), kLogLineMaxBytes);
        // The mail entry has the id before it and the status after, so its own cut may differ.
        // Only its start is compared.
        EXPECT_EQ(mailEntry.rfind("mail-0001|" + kept.substr(0, 100), 0), 0u);
        // The event report shows what the day log shows, controls escaped.
        EXPECT_EQ(events[i + 1].second, line);
    }
}

TEST_F(LogFilesTest, DayLogLinesAreDroppedWhileNoneIsOpenAndSwitchingKeepsTheOldName) {
    const std::string first = TextLogFileName;
    // The same day name does not switch. A new one does, and reports the name it left.
    const DayLogSwitch again = SwitchDayLog("261214");
    EXPECT_FALSE(again.switched);
    const DayLogSwitch next = SwitchDayLog("261215");
    EXPECT_TRUE(next.switched);
    EXPECT_EQ(next.previousName, first);
    EXPECT_EQ(CurrentTextLogFileName(), dir_ / "Log/261215.log");
    EXPECT_EQ(LogDay, "261215");

    ASSERT_EQ(mkdir((dir_ / "Log/bad.log").c_str(), 0700), 0);  // cannot be opened as a file
    // A folder at the day log's path cannot be opened. The switch fails with an error text, and no
    // day log stays open.
    const DayLogSwitch failed = SwitchDayLog("bad");
    EXPECT_FALSE(failed.switched);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(TextLogFileName, "");
    EXPECT_EQ(LogFileHandle, -1);
    // With no day log open, entries still reach the ring.
    AddInfoToLogFile("still in the ring", 1);
    EXPECT_EQ(Body(Entry(ProgramPaths.LogRingFileName, 0)), "Information|still in the ring");
}

TEST_F(LogFilesTest, FileTailStartsWithAWholeLine) {
    const std::string file = dir_ / "tail.log";
    struct Case {
        std::string content;
        size_t count;
        std::string tail;
    } cases[] = {
        {std::string(100, 'a'), 4096, std::string(100, 'a')},
        {"first line\r\nsecond\r\nthird", 14, "third"},  // cut inside a line: drop it
        {"abc\r\ndef", 100, "abc\r\ndef"},               // shorter than count: whole file
        {"\r\nxyz", 5, "\r\nxyz"},                       // line end at the start stays
        {std::string("ab\0cd", 5), 100, "ab"},           // up to the first NUL
    };
    for (const auto& c : cases) {
        WriteFile(file, c.content);
        std::string tail;
        EXPECT_EQ(ReadFileTail(file, tail, c.count), "");
        EXPECT_EQ(tail, c.tail) << c.content;
    }
    std::string exact(4096, 'x');
    // Exactly 4096 bytes counts as cut. Everything up to the CRLF at bytes 10 and 11 is dropped,
    // leaving 4084 x's.
    exact.replace(10, 2, "\r\n");
    WriteFile(file, exact);
    std::string tail;
    ASSERT_EQ(ReadFileTail(file, tail, 4096), "");
    EXPECT_EQ(tail, std::string(4084, 'x'));

    std::string text = "Body";
    // A missing file adds a blank line and an error line naming the file.
    AppendFileTailToText(text, dir_ / "missing.log");
    EXPECT_EQ(
        text.rfind("Body\r\n\r\nFehler beim hinzufügen der Datei \"" + dir_ / "missing.log" + "\" (", 0), 0u);
    text = "Body";
    WriteFile(file, "line");
    AppendFileTailToText(text, file);
    // A readable file adds a blank line, its name, its tail and a CRLF.
    EXPECT_EQ(text, "Body\r\n\r\nDateiname: " + file + "\r\nline\r\n");
}

TEST_F(LogFilesTest, EventReportsGoToTheSink) {
    std::vector<std::pair<int, std::string>> events;
    SetEventReportSink([&](int type, const std::string& text) { events.emplace_back(type, text); });
    ReportServiceEvent("bad", kEventError, 1001);
    // The explicit length keeps the NUL and everything after it. The sink gets the text with its
    // controls escaped.
    ReportServiceEvent(std::string("raw \x1b[2J\0 and\r\nbreak", 20), kEventWarning, 1001);
    // With a zero handle nothing is reported, so only two events arrive.
    EventSourceHandle = 0;
    ReportServiceEvent("not registered", kEventError, 1001);
    EventSourceHandle = 1;
    SetEventReportSink({});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(kEventError, std::string("bad")));
    EXPECT_EQ(events[1], std::make_pair(kEventWarning, std::string("raw [27][2J[00] and[13][10]break")));
}

}  // namespace
