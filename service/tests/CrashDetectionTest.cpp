// The crash reports at the start after a crash: who gets which mail, which files go and
// which stay; and the handler's own clock against the C library's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "mail/CentralLog.h"
#include "platform/Ini.h"
#include "service/CrashDetection.h"
#include "testsupport/ServiceTestFixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReport = "crash@maker.example";
constexpr const char* kPm1 = "pm1@firma.de";
constexpr const char* kPm2 = "pm2@firma.de";

struct Mail {
    std::string from, fromName, to, toName, subject, body;
};

// The kind of a mail by its subject.
std::string KindOf(const Mail& mail) {
    if (mail.subject.find("Der Dienst ist abgestuerzt") != std::string::npos) return "notice";
    if (mail.subject.starts_with("Zorvan Crash ") && mail.subject.ends_with(" Detail")) return "detail";
    if (mail.subject.starts_with("Zorvan Crash ")) return "crash";
    return "other: " + mail.subject;
}

class CrashReportsTest : public ServiceTestFixture {
  protected:
    CrashReportsTest() : ServiceTestFixture("zorvan-crash-reports") {}

    void SetUp() override {
        ServiceTestFixture::SetUp();
        SetServiceMailSender([this](const std::string& from, const std::string& fromName,
                                    const std::string& to, const std::string& toName,
                                    const std::string& subject, const std::string& body) {
            mails_.push_back({from, fromName, to, toName, subject, body});
            return failWith_;
        });
        SwitchDayLog(FormatLocalTime(time(nullptr), "%y%m%d"));
        AddInfoToLog(kLogInformation, "Zeile vor dem Absturz");
    }

    void Configure(int activeUlmtor, const std::string& report, const std::string& postmaster) {
        ConfigStructTag settings;
        settings.ActiveUlmtor = activeUlmtor;
        settings.ReportAddress = report;
        settings.Postmaster = postmaster;
        PublishConfig(settings, {});
    }

    static std::string WriteCrashFile(const std::string& name, const std::string& content) {
        const std::string path = ProgramPaths.ProgramDir + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Mails as "kind from -> to", in the order sent.
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        for (const Mail& mail : mails_) sent.push_back(KindOf(mail) + " " + mail.from + " -> " + mail.to);
        return sent;
    }

    std::vector<Mail> mails_;
    std::string failWith_;
};

// Every combination of the routing: after a crash with two crash files.
TEST_F(CrashReportsTest, AfterACrashTheReportsFollowTheRoutingAndTheNoticeGoesToThePostmasters) {
    struct Case {
        int activeUlmtor;
        std::string report;
        std::string postmaster;
        std::vector<std::string> sent;  // "kind from -> to"
        bool filesDeleted;
    };
    const std::string pmBoth = std::string(kPm1) + " " + kPm2;
    const auto to = [](const std::string& kind, const std::string& from, const std::string& address) {
        return kind + " " + from + " -> " + address;
    };
    const std::vector<Case> cases = {
        // No report address: everything to the postmasters, from the first of them.
        {0, "", "", {}, false},
        {0,
         "",
         kPm1,
         {to("notice", kPm1, kPm1), to("crash", kPm1, kPm1), to("detail", kPm1, kPm1),
          to("detail", kPm1, kPm1)},
         true},
        {0,
         "",
         pmBoth,
         {to("notice", kPm1, kPm1), to("notice", kPm2, kPm2), to("crash", kPm1, kPm1),
          to("crash", kPm1, kPm2), to("detail", kPm1, kPm1), to("detail", kPm1, kPm2),
          to("detail", kPm1, kPm1), to("detail", kPm1, kPm2)},
         true},
        {1, "", "", {}, false},
        {1,
         "",
         kPm1,
         {to("notice", kPm1, kPm1), to("crash", kPm1, kPm1), to("detail", kPm1, kPm1),
          to("detail", kPm1, kPm1)},
         true},
        {1,
         "",
         pmBoth,
         {to("notice", kPm1, kPm1), to("notice", kPm2, kPm2), to("crash", kPm1, kPm1),
          to("crash", kPm1, kPm2), to("detail", kPm1, kPm1), to("detail", kPm1, kPm2),
          to("detail", kPm1, kPm1), to("detail", kPm1, kPm2)},
         true},
        // A report address but the user said no: the postmasters still.
        {0, kReport, "", {}, false},
        {0,
         kReport,
         kPm1,
         {to("notice", kPm1, kPm1), to("crash", kPm1, kPm1), to("detail", kPm1, kPm1),
          to("detail", kPm1, kPm1)},
         true},
        {0,
         kReport,
         pmBoth,
         {to("notice", kPm1, kPm1), to("notice", kPm2, kPm2), to("crash", kPm1, kPm1),
          to("crash", kPm1, kPm2), to("detail", kPm1, kPm1), to("detail", kPm1, kPm2),
          to("detail", kPm1, kPm1), to("detail", kPm1, kPm2)},
         true},
        // Allowed and set: the maker gets the reports, the postmasters only the notice.
        {1,
         kReport,
         "",
         {to("crash", kReport, kReport), to("detail", kReport, kReport), to("detail", kReport, kReport)},
         true},
        {1,
         kReport,
         kPm1,
         {to("notice", kPm1, kPm1), to("crash", kPm1, kReport), to("detail", kPm1, kReport),
          to("detail", kPm1, kReport)},
         true},
        {1,
         kReport,
         pmBoth,
         {to("notice", kPm1, kPm1), to("notice", kPm2, kPm2), to("crash", kPm1, kReport),
          to("detail", kPm1, kReport), to("detail", kPm1, kReport)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ActiveUlmtor " + std::to_string(c.activeUlmtor) + ", report '" + c.report +
                     "', postmaster '" + c.postmaster + "'");
        mails_.clear();
        Configure(c.activeUlmtor, c.report, c.postmaster);
        const std::string first = WriteCrashFile("240101 120000.crash", "erste\r\n");
        const std::string second = WriteCrashFile("240102 080000.crash", "zweite\r\n");

        SendCrashReports(true);

        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(!fs::exists(first), c.filesDeleted);
        EXPECT_EQ(!fs::exists(second), c.filesDeleted);
        fs::remove(first);
        fs::remove(second);
    }
}

// Without a crash the files left behind go out only with ActiveUlmtor 1, and stay where
// nobody could get them.
TEST_F(CrashReportsTest, WithoutACrashLeftoverFilesGoOutOnlyWhenAllowed) {
    struct Case {
        int activeUlmtor;
        std::string report;
        std::string postmaster;
        std::vector<std::string> sent;
        bool fileDeleted;
    };
    const std::vector<Case> cases = {
        {0, kReport, kPm1, {}, false},
        {0, "", kPm1, {}, false},
        {1, kReport, kPm1, {std::string("detail ") + kPm1 + " -> " + kReport}, true},
        {1, "", kPm1, {std::string("detail ") + kPm1 + " -> " + kPm1}, true},
        {1, "", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ActiveUlmtor " + std::to_string(c.activeUlmtor) + ", report '" + c.report +
                     "', postmaster '" + c.postmaster + "'");
        mails_.clear();
        Configure(c.activeUlmtor, c.report, c.postmaster);
        const std::string file = WriteCrashFile("240101 120000.crash", "alt\r\n");

        SendCrashReports(false);

        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(!fs::exists(file), c.fileDeleted);
        fs::remove(file);
    }
    EXPECT_FALSE(Logged("Zorvan wird nach einem Absturz erneut ausgefuehrt"));
    EXPECT_FALSE(Logged("Der Dienst ist abgestuerzt"));
}

TEST_F(CrashReportsTest, MailsCarryTheDayLogTailAndEachCrashFileInNameOrder) {
    Configure(1, kReport, kPm1);
    // Written newest first: the order must come from the names.
    const std::string later = WriteCrashFile("240102 080000.crash", "Spur B\r\n");
    const std::string earlier = WriteCrashFile("240101 120000.crash", "Spur A\r\n");
    // Not crash files.
    const std::string other = WriteCrashFile("240101 120000.crash.old", "x");
    fs::create_directory(ProgramPaths.ProgramDir + "folder.crash");

    SendCrashReports(true);

    ASSERT_EQ(Sent().size(), 4u);
    const Mail& crash = mails_[1];
    EXPECT_TRUE(std::regex_match(crash.subject, std::regex("Zorvan Crash 0\\.6320 \\d{6} \\d{6}")))
        << crash.subject;
    EXPECT_EQ(crash.toName, kReport);
    EXPECT_EQ(crash.body.rfind(crash.subject + "\r\n\r\nDateiname: " + CurrentTextLogFileName(), 0), 0u)
        << crash.body;
    EXPECT_NE(crash.body.find("Zeile vor dem Absturz"), std::string::npos);

    for (int i : {2, 3}) {
        EXPECT_EQ(mails_[i].subject, crash.subject + " Detail");
        EXPECT_EQ(mails_[i].body.rfind(mails_[i].subject + "\r\n\r\nDateiname: ", 0), 0u);
    }
    EXPECT_NE(mails_[2].body.find(earlier + "\r\nSpur A\r\n"), std::string::npos) << mails_[2].body;
    EXPECT_NE(mails_[3].body.find(later + "\r\nSpur B\r\n"), std::string::npos) << mails_[3].body;
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(ProgramPaths.ProgramDir + "folder.crash"));

    // The notice's log tail names both files.
    const Mail& notice = mails_[0];
    EXPECT_NE(
        notice.body.find("Informationen ueber den Absturz werden in der Datei '" + earlier + "' gespeichert"),
        std::string::npos);
    EXPECT_NE(
        notice.body.find("Informationen ueber den Absturz werden in der Datei '" + later + "' gespeichert"),
        std::string::npos);
    const std::vector<std::string> ring = LogRingEntries();
    EXPECT_EQ(
        CountContaining(ring,
                        "Warnung|Zorvan wird nach einem Absturz erneut ausgefuehrt. Es wird eine technische "
                        "Informationen an den Hersteller verschickt."),
        1);
    EXPECT_EQ(CountContaining(ring, "Fehler|Der Dienst ist abgestuerzt"), 1);
}

// A run that ended from outside (killed, power loss) left no crash file: the crash
// notice goes out, but no "abgestuerzt" notice without a file to name.
TEST_F(CrashReportsTest, AnEndWithoutCrashFileSendsOnlyTheCrashNotice) {
    Configure(1, kReport, kPm1);
    SendCrashReports(true);
    EXPECT_EQ(Sent(), std::vector<std::string>{std::string("crash ") + kPm1 + " -> " + kReport});
    EXPECT_TRUE(Logged("Zorvan wird nach einem Absturz erneut ausgefuehrt"));
    EXPECT_FALSE(Logged("Der Dienst ist abgestuerzt"));
}

// A mail that fails is not tried again at the next start: the file goes all the same.
TEST_F(CrashReportsTest, AFailedMailStillDeletesTheFile) {
    Configure(1, kReport, kPm1);
    const std::string file = WriteCrashFile("240101 120000.crash", "Spur\r\n");
    failWith_ = "Die Email konnte nicht versandt werden";
    SendCrashReports(true);
    EXPECT_EQ(CountContaining(Sent(), "detail"), 1);
    EXPECT_FALSE(fs::exists(file));

    mails_.clear();
    failWith_.clear();
    SendCrashReports(false);
    EXPECT_TRUE(mails_.empty());
}

// The starts of a crash episode, as the service makes them: each marks itself "running"
// first; the start after a crash reports it, the starts that crash again before completing
// their first cycle only log it; a start that completed its first cycle ends the episode.
// Every start leaves at most kKeptCrashFiles crash files, the newest.
TEST_F(CrashReportsTest, ACrashAtEveryStartIsReportedOnceAndLeavesFewFiles) {
    const std::string& mark = ProgramPaths.CrashDetectFileName;
    struct Start {
        const char* what;
        bool crashed;  // the previous run did not stop cleanly
        bool reports;  // this start sends the reports
        bool completesFirstCycle;
        bool stopsCleanly;
    };
    const Start starts[] = {
        {"first start, crashes in its start-up", false, true, false, false},
        {"reports the crash, crashes in its start-up", true, true, false, false},
        {"the same crash again", true, false, false, false},
        {"and again", true, false, false, false},
        {"again, then completes its first cycle and crashes later", true, false, true, false},
        {"a new crash: reported, then stops cleanly", true, true, true, true},
        {"after the clean stop", false, true, false, false},
    };
    int second = 0;
    std::string newest;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        // Each run before left crash files.
        for (int i = 0; i < 4; ++i) {
            char name[32];
            snprintf(name, sizeof name, "261214 10%04d.crash", second++);
            newest = WriteCrashFile(name, "Spur\r\n");
        }
        const int repeatsLogged = CountInRing("der Absturz wurde bereits gemeldet");

        MarkRunStarted();

        EXPECT_EQ(platform::GetPrivateProfileInt("system", "running", -1, mark), 1);
        EXPECT_EQ(PreviousRunCrashed(), start.crashed);
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(ProgramPaths.ProgramDir))
            if (entry.path().extension() == ".crash") ++files;
        EXPECT_LE(files, kKeptCrashFiles);
        EXPECT_TRUE(fs::exists(newest));

        EXPECT_EQ(TakeCrashReportTurn(), start.reports);
        EXPECT_EQ(CountInRing("der Absturz wurde bereits gemeldet") - repeatsLogged,
                  start.crashed && !start.reports ? 1 : 0);
        if (start.completesFirstCycle) EndCrashEpisode();
        if (start.stopsCleanly) platform::WritePrivateProfileString("system", "running", "0", mark);
    }
}

// Crashes within one second (a service that crashes at every start is restarted at once)
// leave a crash file each, named in the order of the crashes: real crashes, in children.
TEST_F(CrashReportsTest, CrashesWithinOneSecondLeaveAFileEach) {
    constexpr int kCrashes = 3;
    const auto crashFiles = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(ProgramPaths.ProgramDir))
            if (entry.path().extension() == ".crash") names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const std::string& name : crashFiles()) fs::remove(ProgramPaths.ProgramDir + name);
        // Right after a second begins, so that the crashes share it.
        const time_t before = time(nullptr);
        while (time(nullptr) == before) usleep(1000);
        const time_t second = time(nullptr);
        for (int i = 0; i < kCrashes; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                InstallCrashExceptionFilter();
                TraceScope trace("CrashNumber", "n = " + std::to_string(i));
                raise(SIGABRT);
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGABRT);
        }
        if (time(nullptr) != second) continue;  // the second ended meanwhile: once more

        char stamp[24];
        FormatCrashTime(second, false, stamp);
        const std::string base = stamp;
        const std::vector<std::string> files = crashFiles();
        ASSERT_EQ(files, (std::vector<std::string>{base + ".crash", base + "_02.crash", base + "_03.crash"}));
        for (int i = 0; i < kCrashes; ++i) {
            const std::string content = ReadFile(ProgramPaths.ProgramDir + files[static_cast<size_t>(i)]);
            EXPECT_NE(content.find("n = " + std::to_string(i)), std::string::npos)
                << files[static_cast<size_t>(i)];
        }
        return;
    }
    FAIL() << "no three crashes within one second";
}

// The crash files of an episode's later crashes were never reported: they are gone once the
// episode ends (a start completes its first cycle, or a clean stop), so the report of the
// next crash carries that crash's file only.
TEST_F(CrashReportsTest, AnEndedEpisodeSendsNoOldDetailsWithTheNextReport) {
    const std::string& mark = ProgramPaths.CrashDetectFileName;
    Configure(1, kReport, kPm1);
    int second = 0;
    const auto crash = [&] {
        char name[32];
        snprintf(name, sizeof name, "261214 11%04d.crash", second++);
        return WriteCrashFile(name, "Spur\r\n");
    };
    const auto details = [&] {
        std::vector<std::string> bodies;
        for (const Mail& mail : mails_)
            if (KindOf(mail) == "detail") bodies.push_back(mail.body);
        return bodies;
    };
    const auto crashFiles = [&] {
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(ProgramPaths.ProgramDir))
            if (entry.path().extension() == ".crash") ++files;
        return files;
    };
    struct Ending {
        const char* what;
        bool cleanStop;
    };
    for (const Ending ending :
         {Ending{"a start completes its first cycle", false}, Ending{"a clean stop", true}}) {
        SCOPED_TRACE(ending.what);
        platform::WritePrivateProfileString("system", "running", "1", mark);
        crash();
        // Reported with its file, then the same crash at eight more starts.
        MarkRunStarted();
        ASSERT_TRUE(TakeCrashReportTurn());
        SendCrashReports(PreviousRunCrashed());
        EXPECT_EQ(details().size(), 1u);
        for (int start = 0; start < 8; ++start) {
            crash();
            MarkRunStarted();
            EXPECT_FALSE(TakeCrashReportTurn());
        }
        EXPECT_EQ(crashFiles(), 8u);

        mails_.clear();
        if (ending.cleanStop) {
            platform::WritePrivateProfileString("system", "running", "0", mark);
            MarkRunStarted();
            ASSERT_TRUE(TakeCrashReportTurn());
            SendCrashReports(PreviousRunCrashed());  // leftovers would go out now
        } else {
            EndCrashEpisode();
        }
        EXPECT_EQ(crashFiles(), 0u);
        EXPECT_TRUE(details().empty());

        // A new crash later: its report carries its own file.
        const std::string fresh = crash();
        MarkRunStarted();
        ASSERT_TRUE(TakeCrashReportTurn());
        SendCrashReports(PreviousRunCrashed());
        const auto sent = details();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find(fresh), std::string::npos) << sent[0];
        EndCrashEpisode();
        platform::WritePrivateProfileString("system", "running", "0", mark);
        mails_.clear();
    }
}

// The handler's hand-made local time against strftime, through daylight-saving changes.
class CrashTimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = getenv("TZ")) savedTz_ = tz, hadTz_ = true;
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        PrepareCrashTime(time(nullptr));
    }
    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(CrashTimeTest, MatchesLocalTimeForTheNextYearAroundEveryHour) {
    for (const char* zone : {"Europe/Berlin", "UTC", "America/St_Johns", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        const time_t now = time(nullptr);
        PrepareCrashTime(now);
        int failures = 0;
        // Half-hour steps: every change of these zones falls on one; each is checked on
        // the second before, at and after it.
        for (time_t step = now - now % 1800; step < now + 395 * 86400 && failures < 5; step += 1800) {
            for (const time_t t : {step - 1, step, step + 1}) {
                char text[24];
                FormatCrashTime(t, false, text);
                char log[24];
                FormatCrashTime(t, true, log);
                if (text != FormatLocalTime(t, "%y%m%d %H%M%S") ||
                    log != FormatLocalTime(t, "%d.%m.%y %H:%M:%S")) {
                    ADD_FAILURE() << t << ": " << text << " / " << log << " instead of "
                                  << FormatLocalTime(t, "%y%m%d %H%M%S");
                    ++failures;
                }
            }
        }
    }
}

}  // namespace
