// The service thread and the control handler's thread log at the same time while the
// configuration is reloaded. Run under ThreadSanitizer as well: a data race or a lock
// taken in two orders fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/ConfigSnapshot.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/RunTimeFiles.h"
#include "mail/CentralLog.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

namespace {

ConfigStructTag Settings(int round) {
    ConfigStructTag settings;
    settings.UseEventLog = 2 + round % 2;
    settings.Postmaster = round % 3 == 0 ? "admin@firma.de" : "it@firma.de";
    settings.Global = round % 2;
    return settings;
}

SMTPStructList Servers(int round) {
    SMTPStructList servers(2);
    servers[0].Server = "mx" + std::to_string(round);
    servers[0].Domain = "firma.de";
    servers[1].Server = "default";
    servers[1].Default = 1;
    return servers;
}

TEST(LogConcurrency, TwoThreadsLogWhileTheConfigurationIsReloaded) {
    TempDir dir("log threads");
    InitProcessState(dir.Path(), time(nullptr));
    SwitchDayLog("261214");
    PublishConfig(Settings(1), Servers(1));
    SetEventReportSink([](int, const std::string&) {});

    std::atomic<int> notices{0};
    // As the real sender does: LogEntryLock before ServiceMailLock, and it logs itself.
    SetServiceMailSender([&](const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) {
        std::lock_guard entry(LogEntryLock);
        std::lock_guard mail(ServiceMailLock);
        AddInfoToLog(kLogInformation, "Verbindung zum SMTP-Server");
        ++notices;
        return std::string();
    });

    constexpr int kRounds = 60;
    std::thread service([&] {
        for (int i = 0; i < kRounds; ++i) {
            SetLastRuntime("Postfach " + std::to_string(i % 3));
            TraceScope trace("DownloadEmailsToDirectoryClass", "_Round = " + std::to_string(i));
            AddInfoToLog(i % 2 ? kLogWarning : kLogInformation, "service line " + std::to_string(i));
            CountReceivedMail(1000);
            AddInfoToMailLog("Email erzeugt", "mail-" + std::to_string(i), "ok");
            if (i % 20 == 19) SwitchDayLog(i % 40 == 19 ? "261215" : "261214");
            SetLastRuntime("");
        }
    });
    std::thread control([&] {
        for (int i = 0; i < kRounds; ++i) {
            AddInfoToLog(kLogError, "control line " + std::to_string(i) + "\nsecond line",
                         i % 4 == 0 ? kMsgServiceAccessFailed : 0);
            SMTPStructTag server;
            FindSMTPServer("firma.de", server, 1);
        }
    });
    std::thread reload([&] {
        for (int i = 0; i < kRounds; ++i) {
            PublishConfig(Settings(i), Servers(i));
            std::this_thread::yield();
        }
    });
    service.join();
    control.join();
    reload.join();
    SetServiceMailSender({});
    SetEventReportSink({});

    // 60 service lines + 120 control lines + the lines the notices added.
    FlushLogRings();
    EXPECT_GT(platform::GetPrivateProfileInt("Log", "current", -1, ProgramPaths.LogRingFileName), 180);
    EXPECT_EQ(TodayStatistic.Receive, kRounds);
    EXPECT_EQ(TodayStatistic.ReceiveSize, kRounds * 1000);
    EXPECT_EQ(TodayStatistic.Error, 2 * kRounds);
    EXPECT_EQ(GetTraceLines().size(), kTraceLineCount);
    EXPECT_EQ(notices, 2 * kRounds / 4);  // one per line of every fourth control entry
}

}  // namespace
