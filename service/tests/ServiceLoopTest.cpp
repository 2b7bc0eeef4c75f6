// The main loop driven cycle by cycle with a clock of the test's own, and the control
// handler's requests as the loop applies them. The jobs of the loop (downloads, sends,
// reports) are recorded instead of run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "mail/CentralLog.h"
#include "platform/ChangeCount.h"
#include "platform/Ini.h"
#include "platform/ServiceControl.h"
#include "service/CrashDetection.h"
#include "service/ServiceHost.h"
#include "service/ServiceLoop.h"
#include "testsupport/LocalTime.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

const char* const kConfig =
    "[Receive]\r\nIntervall=300\r\n"
    "[Send]\r\nIntervall=60\r\n"
    "[Handling]\r\nPostmaster=pm@example.test\r\nStatisticActive=1\r\n"
    "[System]\r\nStartDeleayEnabled=1\r\nStartDelayValue=30\r\n"
    "[POP.0]\r\nServer=127.0.0.1\r\nDescription=Alpha\r\nReceiveIntervalle=0\r\n"
    "[POP.1]\r\nServer=127.0.0.1\r\nDescription=Beta\r\nReceiveIntervalle=120\r\n"
    "[SMTP.0]\r\nServer=127.0.0.1\r\nDescription=Out\r\nDomain=example.test\r\n";

class ServiceLoopTest : public ServiceTestFixture {
  protected:
    ServiceLoopTest() : ServiceTestFixture("zorvan loop", NoticeText::SubjectAndBody) {}
    void SetUp() override {
        UseProgramFolder(now_);
        MarkRunStarted();  // as the service does once it holds the instance lock
        StopRequested = 0;
        FetchAllRequested = 0;
        SendNowRequested = 0;
        POPList.clear();
        TodayStatistic = StatisticStructTag{};
        SetServiceClock([this] { return static_cast<int64_t>(now_); });
        ServiceLoopJobs jobs;
        jobs.DownloadEmails = [this](POPStructTag& record) {
            jobs_.push_back("download " + record.Description);
            if (stopInDownload_) StopRequested = 1;
        };
        jobs.ActionCheckSend = [this] { jobs_.push_back("send"); };
        jobs.HandleOldLogFiles = [this] { jobs_.push_back("old logs"); };
        jobs.ActionSendStatistiks = [this](const std::string& dayLogName) {
            jobs_.push_back("statistics mail");
            statisticsDayLog_ = dayLogName;
        };
        jobs.EvaluateStatistics = [this] { jobs_.push_back("evaluate"); };
        jobs.CheckForUpdates = [this](int type) { jobs_.push_back("updates " + std::to_string(type)); };
        jobs.SendCrashReports = [this](bool crashed) {
            jobs_.push_back(crashed ? "crash reports" : "crash files");
        };
        SetServiceLoopJobs(std::move(jobs));
    }
    void TearDown() override {
        SetServiceLoopJobs(DefaultServiceLoopJobs());
        SetServiceClock({});
        StopRequested = 0;
        POPList.clear();
        ServiceTestFixture::TearDown();
    }

    void WriteConfig(const std::string& text) {
        // Written aside and renamed, as every save is.
        const std::string temp = dir_ / "config.tmp";
        WriteFile(temp, text);
        rename(temp.c_str(), ProgramPaths.ConfigFileName.c_str());
    }

    int64_t NextRuntimeOf(const std::string& description) {
        for (const auto& record : POPList)
            if (record.Description == description) return record.NextRuntime;
        return -1;
    }
    std::vector<std::string> TakeJobs() { return std::exchange(jobs_, {}); }

    time_t now_ = LocalTime(2026, 12, 14, 10, 0, 0);
    std::vector<std::string> jobs_;
    std::string statisticsDayLog_;  // what the last statistics mail was given
    bool stopInDownload_ = false;
};

TEST_F(ServiceLoopTest, IntervalsStartDelayAndSendTimes) {
    WriteConfig(kConfig);
    const time_t start = now_;
    ServiceLoopStart();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"evaluate"}));

    ServiceLoopCycle();
    // First load: the crash check (never ran before: a clean start), old logs, the update
    // check, then the first cycle sends since no send time is set yet.
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"crash files", "old logs", "updates 3", "send"}));
    EXPECT_EQ(NextRuntimeOf("Alpha"), start + 300 + 30);
    EXPECT_EQ(NextRuntimeOf("Beta"), start + 120 + 30);
    EXPECT_EQ(platform::GetPrivateProfileString("Beta", "NextRuntime", "", 64, ProgramPaths.InfoFileName),
              FormatLocalTime(start + 150, "%H:%M:%S"));
    EXPECT_EQ(platform::GetPrivateProfileString("system", "running", "", 8, ProgramPaths.CrashDetectFileName),
              "1");

    now_ = start + 59;
    ServiceLoopCycle();
    EXPECT_TRUE(TakeJobs().empty());
    now_ = start + 60;
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"send"}));

    // Beta is due: its run, a send right after it, and the next run one interval on
    // (the start delay counts only after a load).
    now_ = start + 150;
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"download Beta", "send"}));
    EXPECT_EQ(NextRuntimeOf("Beta"), start + 150 + 120);
    EXPECT_EQ(CountInRing("Abrufen der Emails fuer 'Beta'"), 1);
    EXPECT_EQ(CountInRing("Der Abruf der Emails fuer 'Beta' ist abgeschlossen"), 1);
    // The send that followed the run moved the send time.
    now_ = start + 209;
    ServiceLoopCycle();
    EXPECT_TRUE(TakeJobs().empty());

    // Both due in one cycle: list order.
    now_ = start + 400;
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"download Alpha", "send", "download Beta", "send"}));
}

TEST_F(ServiceLoopTest, ReloadPostponesEveryMailboxAndSeesEverySave) {
    WriteConfig(kConfig);
    const time_t start = now_;
    ServiceLoopStart();
    ServiceLoopCycle();
    TakeJobs();

    now_ = start + 100;
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert"), 0);

    std::string changed = kConfig;
    changed += "[Extern.0]\r\nProgram=/bin/true\r\n";
    WriteConfig(changed);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 1);
    EXPECT_EQ(NextRuntimeOf("Alpha"), start + 100 + 330);
    EXPECT_EQ(NextRuntimeOf("Beta"), start + 100 + 150);
    // The first-load jobs ran once only.
    EXPECT_EQ(std::count(jobs_.begin(), jobs_.end(), "old logs"), 0);

    // A second save within the same second, same size, same time to the nanosecond would
    // be the same file; a save by rename always brings a new inode.
    WriteConfig(changed);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 2);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 2);

    // Written in place twice within one second: the nanoseconds tell them apart.
    const timespec first[2] = {{0, UTIME_OMIT}, {now_, 100}};
    const timespec second[2] = {{0, UTIME_OMIT}, {now_, 200}};
    ASSERT_EQ(utimensat(AT_FDCWD, ProgramPaths.ConfigFileName.c_str(), first, 0), 0);
    ServiceLoopCycle();
    ASSERT_EQ(utimensat(AT_FDCWD, ProgramPaths.ConfigFileName.c_str(), second, 0), 0);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 4);
}

// A save can leave inode, size and times as they were (a freed inode handed out again,
// whole-second times); its change count tells it.
TEST_F(ServiceLoopTest, ReloadSeesASaveThatLooksAlikeOnDisk) {
    WriteConfig(kConfig);
    ServiceLoopStart();
    ServiceLoopCycle();
    {
        platform::FolderWriteLock lock(platform::FolderOf(ProgramPaths.ConfigFileName));
        ASSERT_TRUE(platform::BumpChangeCount(lock, ProgramPaths.ConfigFileName).known);
    }
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 1);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 1);
}

TEST_F(ServiceLoopTest, MissingConfigurationIsReportedOnceUntilItComesBack) {
    ServiceLoopStart();
    // The start's own load reports the missing file.
    EXPECT_EQ(CountInRing("konnte nicht geladen werden"), 1);
    for (int i = 0; i < 5; ++i) {
        ServiceLoopCycle();
        now_ += 1;
    }
    EXPECT_EQ(CountInRing("Der Dienst wartet auf eine gueltige Konfiguration"), 1);
    EXPECT_EQ(CountInRing("konnte nicht geladen werden"), 1);
    EXPECT_TRUE(TakeJobs() == std::vector<std::string>({"evaluate"}));  // no sends without a configuration

    // It comes: the first-load jobs run now.
    WriteConfig(kConfig);
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"crash files", "old logs", "updates 3", "send"}));

    // Deleted and restored: the two lines once more, then a reload.
    unlink(ProgramPaths.ConfigFileName.c_str());
    for (int i = 0; i < 3; ++i) ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Der Dienst wartet auf eine gueltige Konfiguration"), 2);
    WriteConfig(kConfig);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 1);
}

TEST_F(ServiceLoopTest, FolderFaultIsNoticedOncePerEpisode) {
    WriteConfig(kConfig);
    ServiceLoopStart();
    ServiceLoopCycle();
    notices_.clear();

    // A file where a working folder belongs: every load fails.
    std::filesystem::remove_all(ProgramPaths.QueueBadDir);
    WriteFile(ProgramPaths.QueueBadDir.substr(0, ProgramPaths.QueueBadDir.size() - 1), "in the way");
    WriteConfig(std::string(kConfig) + "\r\n");
    for (int i = 0; i < 4; ++i) ServiceLoopCycle();
    EXPECT_EQ(CountInRing("konnte nicht erstellt werden"), 1);
    EXPECT_EQ(notices_.size(), 1u);

    // Mended: the load succeeds; a new fault is reported again.
    unlink(ProgramPaths.QueueBadDir.substr(0, ProgramPaths.QueueBadDir.size() - 1).c_str());
    ServiceLoopCycle();
    EXPECT_TRUE(std::filesystem::is_directory(ProgramPaths.QueueBadDir));
    EXPECT_EQ(CountInRing("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen"), 1);
    std::filesystem::remove_all(ProgramPaths.QueueBadDir);
    WriteFile(ProgramPaths.QueueBadDir.substr(0, ProgramPaths.QueueBadDir.size() - 1), "again");
    WriteConfig(kConfig);
    ServiceLoopCycle();
    EXPECT_EQ(CountInRing("konnte nicht erstellt werden"), 2);
}

TEST_F(ServiceLoopTest, DaySwitchRunsItsJobsOnlyAtARealChange) {
    WriteConfig(kConfig);
    now_ = LocalTime(2026, 12, 14, 23, 59, 58);
    ServiceLoopStart();
    ServiceLoopCycle();
    TakeJobs();
    CountReceivedMail(1000);
    CountReceivedMail(2000);
    DebugFileCounter = 7;

    now_ = LocalTime(2026, 12, 14, 23, 59, 59);
    ServiceLoopCycle();
    EXPECT_TRUE(TakeJobs().empty());

    now_ = LocalTime(2026, 12, 15, 0, 0, 1);
    ServiceLoopCycle();
    // The statistics mail reads the ended day's log before the old logs may be packed.
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"statistics mail", "old logs", "evaluate", "updates 5"}));
    EXPECT_EQ(statisticsDayLog_, ProgramPaths.LogDir + "261214.log") << "the day that ended";
    EXPECT_EQ(DebugFileCounter.load(), 0);
    // The ending day's counters were written before they restarted.
    EXPECT_EQ(platform::GetPrivateProfileInt("20261214", "Receive", 0, ProgramPaths.StatisticFileName), 2);
    EXPECT_EQ(
        platform::GetPrivateProfileString("20261214", "ReceiveSize", "", 32, ProgramPaths.StatisticFileName),
        "3000");
    EXPECT_EQ(TodayStatistic.Receive, 0);
    EXPECT_EQ(TodayStatistic.Day, "20261215");
    EXPECT_TRUE(std::filesystem::exists(ProgramPaths.LogDir + "261215.log"));

    // A day log that cannot be opened: reported once, and its first opening afterwards is
    // no day change.
    std::filesystem::create_directory(ProgramPaths.LogDir + "261216.log");
    now_ = LocalTime(2026, 12, 16, 0, 0, 1);
    for (int i = 0; i < 3; ++i) ServiceLoopCycle();
    EXPECT_EQ(CountInRing("Die Logdatei '"), 1);
    TakeJobs();
    std::filesystem::remove(ProgramPaths.LogDir + "261216.log");
    ServiceLoopCycle();
    EXPECT_TRUE(std::filesystem::is_regular_file(ProgramPaths.LogDir + "261216.log"));
    EXPECT_TRUE(TakeJobs().empty());
}

// The reports go out before the start-up clean-up: a crash in it must not keep them back.
TEST_F(ServiceLoopTest, CrashCheckAtTheFirstLoad) {
    platform::WritePrivateProfileString("system", "running", "1", ProgramPaths.CrashDetectFileName);
    MarkRunStarted();
    WriteConfig(kConfig);
    ServiceLoopStart();
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(),
              (std::vector<std::string>{"evaluate", "crash reports", "old logs", "updates 4", "send"}));
    EXPECT_EQ(platform::GetPrivateProfileString("system", "running", "", 8, ProgramPaths.CrashDetectFileName),
              "1");

    StopRequested = 1;
    ServiceLoopEnd();
    EXPECT_EQ(platform::GetPrivateProfileString("system", "running", "", 8, ProgramPaths.CrashDetectFileName),
              "0");
    EXPECT_EQ(ServiceLoopRunning.load(), 0);
    EXPECT_EQ(CountInRing("Das Programm wurde beendet"), 1);
    EXPECT_EQ(CountInRing("Der Dienst wurde beendet"), 1);
}

TEST_F(ServiceLoopTest, ControlRequestsReachTheNextCycle) {
    WriteConfig(kConfig);
    ServiceLoopStart();
    ServiceLoopCycle();
    TakeJobs();

    // 128: every mailbox in list order, each followed by a send.
    now_ += 5;
    ServiceCtrlHandler(platform::kServiceControlPop);
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"download Alpha", "send", "download Beta", "send"}));
    EXPECT_EQ(CountInRing("Es wurde das Signal zum abholen von Mails empfangen"), 1);

    // 129 sends even right after a send.
    ServiceCtrlHandler(platform::kServiceControlSmtp);
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"send"}));
    EXPECT_EQ(CountInRing("Es wurde das Signal zum versenden von Mails empfangen"), 1);

    // A reload in the same cycle does not swallow the request.
    ServiceCtrlHandler(platform::kServiceControlPop);
    WriteConfig(std::string(kConfig) + "\r\n");
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"download Alpha", "send", "download Beta", "send"}));

    // Unknown codes are errors with a postmaster notice, sent from the loop's thread;
    // INTERROGATE, PAUSE and CONTINUE change nothing.
    notices_.clear();
    for (uint32_t code : {0u, 6u, 200u, 2u, 3u, 4u}) ServiceCtrlHandler(code);
    EXPECT_TRUE(notices_.empty());
    ServiceLoopCycle();
    EXPECT_TRUE(TakeJobs().empty());
    for (const char* line : {"Unbekannter Dienstzugriff (0)", "Unbekannter Dienstzugriff (6)",
                             "Unbekannter Dienstzugriff (200)"})
        EXPECT_EQ(CountInRing(line), 1) << line;
    EXPECT_EQ(notices_.size(), 3u);
    EXPECT_EQ(CountInRing("Unbekannter Dienstzugriff (4)"), 0);
    const std::string dayLog = ReadFile(CurrentTextLogFileName());
    EXPECT_NE(dayLog.find("Debug SERVICE_CONTROL_PAUSE"), std::string::npos);
    EXPECT_NE(dayLog.find("Debug SERVICE_CONTROL_CONTINUE"), std::string::npos);
}

TEST_F(ServiceLoopTest, StopDuringTheWalkSkipsTheSendAndEndsTheWalk) {
    WriteConfig(kConfig);
    ServiceLoopStart();
    ServiceLoopCycle();
    TakeJobs();

    stopInDownload_ = true;
    ServiceCtrlHandler(platform::kServiceControlPop);
    ServiceLoopCycle();
    EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"download Alpha"}));
    ServiceLoopWait();  // returns at once
    ServiceLoopEnd();
    EXPECT_EQ(platform::GetPrivateProfileString("system", "running", "", 8, ProgramPaths.CrashDetectFileName),
              "0");
    EXPECT_FALSE(platform::GetPrivateProfileString(TodayStatistic.Day, "Receive", "", 8,
                                                   ProgramPaths.StatisticFileName)
                     .empty());
}

TEST_F(ServiceLoopTest, StopRequestIsSeenWithinTheWait) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ServiceCtrlHandler(platform::kServiceControlStop);
    });
    const auto before = std::chrono::steady_clock::now();
    ServiceLoopWait();
    const auto waited = std::chrono::steady_clock::now() - before;
    stopper.join();
    EXPECT_EQ(StopRequested.load(), 1);
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

}  // namespace
