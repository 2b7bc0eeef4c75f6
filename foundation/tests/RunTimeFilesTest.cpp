/*
 * Checks the run-time bookkeeping: SetLastRuntime opens and closes a per-section run record in the
 * info file, daily statistic sections are written, read, reset and deleted, mail counters add up,
 * and the status report is built. The open record, its start time, the last error text and today's
 * counters are globals that the log writer changes on another thread under LogFileLock, and one
 * test shows that every routine touching them waits for that lock. SetUp points ProgramPaths at a
 * temporary directory, and TearDown closes any open record and clears the lists and counters so no
 * test sees another's state.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "platform/Ini.h"
#include "testsupport/LocalTime.h"
#include "testsupport/TempDir.h"

namespace {

class RunTimeFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitProcessState(dir_.Path(), time(nullptr));
        // Starts every test with all of today's counters at zero.
        TodayStatistic = StatisticStructTag{};
    }
    void TearDown() override {
        // Closes any record a test left open while the paths still lead into this test's
        // directory.
        SetLastRuntime("");
        PublishConfig(ConfigStructTag{}, {});
        POPList.clear();
        ExternList.clear();
        TodayStatistic = StatisticStructTag{};
    }

    // Reads one entry of the info file; "(missing)" marks an entry that is absent.
    static std::string Info(const char* section, const char* key) {
        return platform::GetPrivateProfileString(section, key, "(missing)", 1024, ProgramPaths.InfoFileName);
    }
    // Read under the lock, as the log writer may change these values at any time.
    static std::string OpenStartTime() {
        std::lock_guard lock(LogFileLock);
        return StatusStartTime;
    }
    static std::string OpenSection() {
        std::lock_guard lock(LogFileLock);
        return StatusSection;
    }
    // As the log writer records a warning or error of the open run.
    static void LogError(const std::string& text) {
        std::lock_guard lock(LogFileLock);
        LastErrorText = text;
    }

    TempDir dir_;
};

// SetLastRuntime with a name only opens a record in memory; the info file first appears when ""
// closes it, and StatusSection is empty afterwards.
TEST_F(RunTimeFilesTest, NothingIsWrittenWithoutAnOpenRecord) {
    SetLastRuntime("Postfach 1");  // the first call only opens
    EXPECT_NE(access(ProgramPaths.InfoFileName.c_str(), F_OK), 0);

    SetLastRuntime("");
    ASSERT_EQ(access(ProgramPaths.InfoFileName.c_str(), F_OK), 0);
    // Kept to show that a later close with nothing open leaves the file byte for byte as it was.
    const std::string written = ReadFile(ProgramPaths.InfoFileName);
    {
        std::lock_guard lock(LogFileLock);
        EXPECT_EQ(StatusSection, "");
    }
    // Between runs an error reaches no record, and closing again writes nothing.
    LogError("between runs");
    SetLastRuntime("");
    EXPECT_EQ(ReadFile(ProgramPaths.InfoFileName), written);
    EXPECT_EQ(Info("Postfach 1", "LastErrorRuntime"), "(missing)");
}

TEST_F(RunTimeFilesTest, RunWithoutErrorsKeepsTheLastErrorRun) {
    WriteFile(ProgramPaths.InfoFileName,
              "[Postfach 1]\r\nNextRuntime=10:00:00\r\nLastErrorRuntime=old error\r\n");
    platform::IniForget(ProgramPaths.InfoFileName);

    const time_t before = time(nullptr);
    SetLastRuntime("Postfach 1");
    const time_t after = time(nullptr);
    const std::string start = OpenStartTime();
    // The start time is local time as "dd.mm.yy HH:MM:SS"; a second may pass during the call, so
    // both readings are accepted.
    EXPECT_TRUE(start == FormatLocalTime(before, "%d.%m.%y %H:%M:%S") ||
                start == FormatLocalTime(after, "%d.%m.%y %H:%M:%S"))
        << start;
    SetLastRuntime("");

    // A run without errors writes "<start> OK" and the start as LastOKRuntime, and leaves the old
    // error entry and unrelated keys as they were.
    EXPECT_EQ(Info("Postfach 1", "LastRuntime"), start + " OK");
    EXPECT_EQ(Info("Postfach 1", "LastOKRuntime"), start);
    EXPECT_EQ(Info("Postfach 1", "LastErrorRuntime"), "old error");
    EXPECT_EQ(Info("Postfach 1", "NextRuntime"), "10:00:00");
}

// Only the last error of a run is recorded: LastRuntime ends in " Fehler", LastErrorRuntime holds
// the start and the last text with its quotes, and LastOKRuntime stays untouched.
TEST_F(RunTimeFilesTest, RunWithErrorsRecordsTheLastOne) {
    WriteFile(ProgramPaths.InfoFileName, "[SMTP Server]\r\nLastOKRuntime=old ok\r\n");
    platform::IniForget(ProgramPaths.InfoFileName);

    SetLastRuntime("SMTP Server");
    const std::string start = OpenStartTime();
    LogError("first error");
    LogError("Fehler beim verbinden zu \"smtp.example.com\"");
    SetLastRuntime("");

    EXPECT_EQ(Info("SMTP Server", "LastRuntime"), start + " Fehler");
    EXPECT_EQ(Info("SMTP Server", "LastErrorRuntime"),
              start + " Fehler beim verbinden zu \"smtp.example.com\"");
    EXPECT_EQ(Info("SMTP Server", "LastOKRuntime"), "old ok");
}

TEST_F(RunTimeFilesTest, OpeningTheNextRecordClosesTheLastOne) {
    SetLastRuntime("A");
    const std::string startA = OpenStartTime();
    LogError("error in A");
    // Opening B writes A's record with A's error first, and B starts with no error.
    SetLastRuntime("B");  // closes A with its error; B starts clean
    SetLastRuntime("");

    EXPECT_EQ(Info("A", "LastRuntime"), startA + " Fehler");
    EXPECT_EQ(Info("A", "LastErrorRuntime"), startA + " error in A");
    EXPECT_NE(Info("B", "LastRuntime").find(" OK"), std::string::npos);
    EXPECT_EQ(Info("B", "LastErrorRuntime"), "(missing)");
}

TEST_F(RunTimeFilesTest, StatisticsRoundTripWithLargeSizes) {
    // Fields in order: Error, Receive, Send, Warning, ReceiveSize, SendSize, Day.
    StatisticStructTag day{3, 17, 11, 2, 5000, 6000000000LL, "20260305"};
    WriteStatistic(day);
    // Keys come out sorted by name, lines end in CRLF, and a SendSize above 32 bits is written in
    // full.
    EXPECT_NE(ReadFile(ProgramPaths.StatisticFileName)
                  .find("[20260305]\r\nError=3\r\nReceive=17\r\nReceiveSize=5000\r\nSend=11\r\n"
                        "SendSize=6000000000\r\nWarning=2\r\n"),
              std::string::npos)
        << ReadFile(ProgramPaths.StatisticFileName);

    // Every field is seeded with 9 or "old", so the read must overwrite each one.
    StatisticStructTag read{9, 9, 9, 9, 9, 9, "old"};
    ReadStatistic(read, "20260305");
    EXPECT_EQ(read.Error, 3);
    EXPECT_EQ(read.Receive, 17);
    EXPECT_EQ(read.ReceiveSize, 5000);
    EXPECT_EQ(read.Send, 11);
    EXPECT_EQ(read.SendSize, 6000000000LL);
    EXPECT_EQ(read.Warning, 2);
    EXPECT_EQ(read.Day, "20260305");

    // Missing day: every counter 0.
    ReadStatistic(read, "20260306");
    EXPECT_EQ(read.Error + read.Receive + read.Send + read.Warning, 0);
    EXPECT_EQ(read.ReceiveSize + read.SendSize, 0);
    EXPECT_EQ(read.Day, "20260306");
}

// A size is read as its leading number: leading blanks and a sign are taken, trailing text is
// ignored, a quoted number is read, no digits give 0 and an overflowing value gives INT64_MAX.
TEST_F(RunTimeFilesTest, SizesAreReadAsLeadingNumbers) {
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"5000", 5000},
        {"6000000000", 6000000000LL},
        {"4294967296", 4294967296LL},
        {"  12 Bytes", 12},
        {"+7", 7},
        {"-3", -3},
        {"\"6000000000\"", 6000000000LL},
        {"", 0},
        {"abc", 0},
        {"99999999999999999999999", INT64_MAX},
    };
    for (const auto& c : cases) {
        WriteFile(ProgramPaths.StatisticFileName,
                  std::string("[20260101]\r\nReceiveSize=") + c.value + "\r\nSendSize=" + c.value + "\r\n");
        platform::IniForget(ProgramPaths.StatisticFileName);
        StatisticStructTag read;
        ReadStatistic(read, "20260101");
        EXPECT_EQ(read.ReceiveSize, c.expected) << c.value;
        EXPECT_EQ(read.SendSize, c.expected) << c.value;
    }
}

TEST_F(RunTimeFilesTest, TodayLoadResetAndDelete) {
    // One second before midnight, so now + 1 falls on the next day.
    const time_t now = LocalTime(2026, 3, 5, 23, 59, 59);
    WriteStatistic({1, 2, 3, 4, 5, 6, "20260305"});
    WriteStatistic({7, 7, 7, 7, 7, 7, "20260304"});
    WriteStatistic({8, 8, 8, 8, 8, 8, ""});  // no day, no section

    // Loads the section named after now's date as yyyymmdd.
    LoadTodayStatistic(TodayStatistic, now);
    EXPECT_EQ(TodayStatistic.Day, "20260305");
    EXPECT_EQ(TodayStatistic.Receive, 2);
    EXPECT_EQ(TodayStatistic.SendSize, 6);

    // Resetting sets Day to the given time's date and zeroes every counter; now + 1 crosses
    // midnight, so the day turns to "20260306".
    ResetTodayStatistic(TodayStatistic, now + 1);
    EXPECT_EQ(TodayStatistic.Day, "20260306");
    EXPECT_EQ(TodayStatistic.Error + TodayStatistic.Receive + TodayStatistic.Send + TodayStatistic.Warning,
              0);
    EXPECT_EQ(TodayStatistic.ReceiveSize + TodayStatistic.SendSize, 0);

    // Only the other day remains, showing the write with an empty Day created no section.
    DeleteStatisticSection("20260305");
    EXPECT_EQ(platform::GetPrivateProfileSectionNames(ProgramPaths.StatisticFileName),
              std::vector<std::string>{"20260304"});
}

// Each call adds one mail and its size: 3000000000 + 2000000000 gives 5000000000, more than 32
// bits hold.
TEST_F(RunTimeFilesTest, MailCountersAddUp) {
    ResetTodayStatistic(TodayStatistic);
    CountReceivedMail(3000000000LL);
    CountReceivedMail(2000000000LL);
    CountSentMail(10);
    EXPECT_EQ(TodayStatistic.Receive, 2);
    EXPECT_EQ(TodayStatistic.ReceiveSize, 5000000000LL);
    EXPECT_EQ(TodayStatistic.Send, 1);
    EXPECT_EQ(TodayStatistic.SendSize, 10);
}

// True while the thread `tid` of this process sleeps in the kernel on `lock`: the call it
// is blocked in (/proc/self/task/<tid>/syscall) is a futex wait on the mutex's own word.
// Unlike a pause, this tells a routine that waits for the lock from one that is slow.
bool SleepsOn(pid_t tid, std::mutex& lock) {
    std::ifstream state("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string word;
    // A thread that runs, is in another call, or whose entry can no longer be read does not count
    // as sleeping on the lock.
    if (!(state >> number >> word) || number != SYS_futex) return false;
    // The file lists the call's first argument in hex after its number; for a futex wait this is
    // the address of the word waited on.
    return std::strtoull(word.c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(lock.native_handle());
}

// The log writer changes the run record and today's counters on another thread: every
// routine that touches them must wait for LogFileLock, and see what the writer left there.
TEST_F(RunTimeFilesTest, SharedStateWaitsForTheLogFileLock) {
    {
        std::ifstream own("/proc/self/syscall");
        long number = -1;
        // Skips rather than fails where the kernel gives no readable call number.
        if (!(own >> number)) GTEST_SKIP() << "this kernel shows no thread's system call in /proc";
    }
    const time_t now = time(nullptr);
    // Today's counters as stored, for a day that may turn while the test runs.
    for (const time_t day : {now, now + 3600})
        WriteStatistic({0, 2, 0, 0, 0, 0, FormatLocalTime(day, "%Y%m%d")});
    // What the log writer leaves while the routine waits.
    const StatisticStructTag writer{1, 5, 9, 7, 500, 900, "19990101"};
    std::string report;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::function<void()> check;  // after the call, without the lock
    } cases[] = {
        {"SetLastRuntime", [] { SetLastRuntime("Locked"); },
         [&] {
             // The call closes "Open" only after the late error was set, so that error lands in
             // Open's record.
             EXPECT_EQ(OpenSection(), "Locked");
             EXPECT_TRUE(Info("Open", "LastErrorRuntime").ends_with(" late error"))
                 << Info("Open", "LastErrorRuntime");
         }},
        {"CountReceivedMail", [] { CountReceivedMail(1); },
         [&] {
             // The writer's 5 and 500 plus one mail of one byte give 6 and 501.
             EXPECT_EQ(TodayStatistic.Receive, 6);
             EXPECT_EQ(TodayStatistic.ReceiveSize, 501);
         }},
        {"CountSentMail", [] { CountSentMail(1); },
         [&] {
             EXPECT_EQ(TodayStatistic.Send, 10);
             EXPECT_EQ(TodayStatistic.SendSize, 901);
         }},
        {"ResetTodayStatistic", [] { ResetTodayStatistic(TodayStatistic); },
         [&] {
             EXPECT_EQ(
                 TodayStatistic.Error + TodayStatistic.Receive + TodayStatistic.Send + TodayStatistic.Warning,
                 0);
             EXPECT_NE(TodayStatistic.Day, writer.Day);
         }},
        {"LoadTodayStatistic", [] { LoadTodayStatistic(TodayStatistic); },
         [&] {
             EXPECT_EQ(TodayStatistic.Receive, 2);
             EXPECT_EQ(TodayStatistic.Warning, 0);
             EXPECT_NE(TodayStatistic.Day, writer.Day);
         }},
        {"WriteStatistic", [] { WriteStatistic(TodayStatistic); },
         [&] {
             StatisticStructTag stored;
             // Writing stores the counters under the writer's day, so they must read back as the
             // writer left them.
             ReadStatistic(stored, writer.Day);
             EXPECT_EQ(stored.Send, 9);
             EXPECT_EQ(stored.SendSize, 900);
         }},
        {"CreateStatusReport", [&] { report = CreateStatusReport(); },
         [&] {
             EXPECT_NE(report.find("\r\nAnzahl heruntergeladene Emails:\t5\r\n"), std::string::npos)
                 << report;
         }},
    };
    for (auto& c : cases) {
        // Opens a record each round; the SetLastRuntime case closes it, the others leave it to the
        // next round or TearDown.
        SetLastRuntime("Open");
        std::atomic<pid_t> workerId{0};
        std::atomic<bool> done{false};
        // The main thread holds the lock before the worker starts, as the log writer would.
        std::unique_lock lock(LogFileLock);
        std::thread worker([&] {
            // The thread id locates the worker's /proc entry for SleepsOn.
            workerId = gettid();
            c.call();
            done = true;
        });
        // Until the worker sleeps on the lock; a routine that skips it finishes instead.
        bool waits = false;
        // Polls every millisecond until the worker sleeps on the lock, or finishes because it
        // never took the lock.
        for (int polls = 0; polls < 10000 && !waits && !done; ++polls) {  // about 10 s at most
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waits = workerId != 0 && SleepsOn(workerId, LogFileLock);
        }
        EXPECT_TRUE(waits) << c.name << " went on while the log writer held the lock";
        // Set while the lock is still held, so a call that waited can only see these values.
        TodayStatistic = writer;
        LastErrorText = "late error";
        lock.unlock();
        // Joins before the check, so the check runs after the call and without the lock.
        worker.join();
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// Domains are blank-separated entries over all servers; leading, trailing and repeated blanks add
// none: 2 + 0 = 2, 0, and 2 + 2 = 4.
TEST_F(RunTimeFilesTest, CountDomainsOfTheServers) {
    SMTPStructTag two, none, blanks, sloppy;
    two.Domain = "example.com example.org";
    none.Domain = "";
    blanks.Domain = "   ";
    sloppy.Domain = " a.de  b.de ";
    EXPECT_EQ(CountDomains({two, none}), 2);
    EXPECT_EQ(CountDomains({blanks}), 0);
    EXPECT_EQ(CountDomains({sloppy, two}), 4);
    EXPECT_EQ(CountDomains({}), 0);
}

// Each line is a German label, a tab, a value and CRLF. The counts come from POPList, the
// published servers, ExternList and their domains, and sizes use 1024 steps with one decimal: 3000
// / 1024 = 2.93 gives "2.9 KB" and 6000000000 / 1024³ = 5.59 gives "5.6 GB".
TEST_F(RunTimeFilesTest, StatusReportLines) {
    POPList.resize(2);
    ExternList.resize(1);
    SMTPStructTag first, second, third;
    first.Domain = "example.com example.org";
    second.Domain = "example.net";
    // The third server has an empty Domain, so three servers list three domains.
    PublishConfig(ConfigStructTag{}, {first, second, third});
    {
        // Set under the lock, as the log writer would set it.
        std::lock_guard lock(LogFileLock);
        TodayStatistic = {4, 5, 6, 7, 3000, 6000000000LL, "20260305"};
    }

    const std::string report = CreateStatusReport();
    EXPECT_TRUE(report.starts_with("Zeitpunkt:\t")) << report;
    EXPECT_NE(report.find("\r\nHostname:\t" + GetComputerNameText() + "\r\n"), std::string::npos) << report;
    EXPECT_NE(
        report.find("\r\nVersion:\t" + GetMessageText(kMessageVersion) +
                    "\r\n\r\nAnzahl Postfaecher:\t2\r\n"
                    "Anzahl SMTP-Server:\t3\r\nAnzahl externe Programme:\t1\r\nAnzahl Domains:\t3\r\n\r\n"),
        std::string::npos)
        << report;
    EXPECT_TRUE(
        report.ends_with("Anzahl heruntergeladene Emails:\t5\r\n"
                         "Groesse heruntergeladene Emails:\t2.9 KB\r\n"
                         "Anzahl verschickte Emails:\t6\r\n"
                         "Groesse verschickte Emails:\t5.6 GB\r\n"
                         "Anzahl Warnungen:\t7\r\n"
                         "Anzahl Fehler:\t4\r\n"))
        << report;
    // Every line ends in CRLF.
    for (size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at + 1))
        EXPECT_EQ(report[at - 1], '\r') << at;
}

TEST_F(RunTimeFilesTest, ComputerNameIsTheNodeName) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    // The host name in the report is the node name that uname reports.
    EXPECT_EQ(GetComputerNameText(), names.nodename);
}

}  // namespace
