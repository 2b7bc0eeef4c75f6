// The update check and the statistics upload against a scripted HTTP server on 127.0.0.1,
// and the daily statistics mail with its sender recorded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/TextRoutines.h"
#include "platform/Ini.h"
#include "service/Statistics.h"
#include "testsupport/FakeServer.h"
#include "testsupport/ServiceTestFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Content-Length is taken from the body, and Connection: close is set. For example, Ok("0.7")
// announces 3 bytes, and the client reads the body to its end.
std::string HttpAnswer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + body;
}
std::string Ok(const std::string& body) { return HttpAnswer("200 OK", body); }

// An HTTP server on 127.0.0.1 that gives each connection the next scripted answer (the
// last one again when the script is used up) and records each request's target. An
// empty answer means: take the request and never answer.
class ScriptedHttpServer {
  public:
    // The thread starts in the constructor body, after every member (listener, answers, lock,
    // lists) is built, so Run never sees a half-built object.
    explicit ScriptedHttpServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ after each 50 ms accept wait, so join returns quickly. Silent connections
    // are closed only after the join, once the server thread can no longer add to silent_; until
    // then their clients keep waiting.
    ~ScriptedHttpServer() {
        stop_ = true;
        thread_.join();
        for (int fd : silent_) close(fd);
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }
    // The list is copied under the lock because the server thread may still be appending to it.
    std::vector<std::string> Targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    // The raw start of each connection's first read (to tell a TLS hello from a GET).
    std::vector<std::string> Heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    // Each connection takes the next scripted answer, and std::min keeps repeating the last one.
    // With three answers, the fourth and later connections get answers_[2]. An empty script gives
    // every connection the silent empty answer.
    void Run() {
        size_t next = 0;
        while (!stop_) {
            // A negative descriptor means no connection arrived within 50 ms; the loop re-checks
            // stop_ and waits again.
            const int fd = listener_.Accept(std::chrono::milliseconds(50));
            if (fd < 0) continue;
            const std::string answer =
                answers_.empty() ? "" : answers_[std::min(next++, answers_.size() - 1)];
            Serve(fd, answer);
        }
    }

    // Reading ends at the blank line after the headers, at 16384 bytes, after 3 seconds, or when
    // recv reports close or error. A client that never sends a blank line, such as a TLS hello, is
    // still recorded once one of the other limits ends the read.
    void Serve(int fd, const std::string& answer) {
        std::string head;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms poll lets the deadline be re-checked even when the client sends nothing.
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Only the first 16 bytes are kept; they are enough to tell a GET from a TLS record.
            heads_.push_back(head.substr(0, 16));
            // The target lies between "GET " and the next space, so "GET /a?b HTTP/1.1" gives
            // "/a?b". Any other start records an empty target, which keeps the Targets and Heads
            // lists the same length.
            targets_.push_back(head.starts_with("GET ") ? head.substr(4, head.find(' ', 4) - 4) : "");
        }
        // The descriptor is kept open without an answer, so the client can only end by its own
        // read timeout or a stop request.
        if (answer.empty()) {
            silent_.push_back(fd);
            return;
        }
        testsupport::SendAll(fd, answer);
        // Shutting down the write side before closing ends the response cleanly, so the client
        // reads all of it up to the close.
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    testsupport::Listener listener_;
    std::vector<std::string> answers_;
    std::vector<int> silent_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// Holds the six arguments of one call to the injected mail sender, in call order.
struct SentMail {
    std::string fromAddress, fromName, toAddress, toName, subject, body;
};

class StatisticsTest : public ServiceTestFixture {
  protected:
    StatisticsTest() : ServiceTestFixture("zorvan statistics", NoticeText::SubjectAndBody) {}

    // Proxy variables are cleared once per suite so requests reach the loopback servers directly.
    // Ignoring SIGPIPE turns a write to a connection the peer has closed into an error, instead of
    // ending the test process.
    static void SetUpTestSuite() {
        // Loopback requests must not go to a proxy of the environment.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        signal(SIGPIPE, SIG_IGN);
    }
    // Day is set to 20300101, so a section with that name counts as today's and is never uploaded.
    // Timeouts of 2 seconds keep the failing requests short.
    void SetUp() override {
        ServiceTestFixture::SetUp();
        StopRequested = 0;
        POPList.clear();
        TodayStatistic = StatisticStructTag{};
        TodayStatistic.Day = "20300101";
        SetHttpTimeoutsForTests(2, 2);
        // Mails are not sent. Each call is recorded, and the call returns mailError_: empty means
        // success, any other text is the failure message.
        SetStatisticsMailSender([this](const std::string& fromAddress, const std::string& fromName,
                                       const std::string& toAddress, const std::string& toName,
                                       const std::string& subject, const std::string& body) {
            mails_.push_back({fromAddress, fromName, toAddress, toName, subject, body});
            return mailError_;
        });
    }
    // Zero timeouts and an empty sender remove the hooks installed in SetUp before the shared
    // globals are cleared.
    void TearDown() override {
        SetHttpTimeoutsForTests(0, 0);
        SetStatisticsMailSender({});
        POPList.clear();
        TodayStatistic = StatisticStructTag{};
        ServiceTestFixture::TearDown();
    }

    // Publishes settings that set only the maker server and the postmaster, plus the given SMTP
    // server list.
    static void UseSettings(const std::string& makerServer, const std::string& postmaster = "",
                            SMTPStructList servers = {}) {
        ConfigStructTag settings;
        settings.MakerServer = makerServer;
        settings.Postmaster = postmaster;
        PublishConfig(settings, std::move(servers));
    }

    // The log ring's texts from entry `from` on.
    static std::vector<std::string> TextsSince(int from) {
        const std::vector<std::string> all = LogRingTexts();
        return std::vector<std::string>(all.begin() + std::min<size_t>(from, all.size()), all.end());
    }

    static void WriteStatisticFile(const std::string& text) {
        std::ofstream(ProgramPaths.StatisticFileName, std::ios::binary) << text;
        // Cached ini data is dropped, so the statistics code reads the file just written.
        platform::IniForgetAll();
    }
    static std::vector<std::string> StatisticSections() {
        return platform::GetPrivateProfileSectionNames(ProgramPaths.StatisticFileName);
    }

    static std::string Host() { return GetComputerNameText(); }

    std::vector<SentMail> mails_;
    std::string mailError_;
};

// ---- update check ---------------------------------------------------------------------

TEST_F(StatisticsTest, UpdateCheckJudgesTheAnswer) {
    struct Case {
        std::string answer;    // the whole HTTP answer
        std::string expected;  // the result line
        bool notice;           // a postmaster notice about a new version
    };
    // Every error result is this prefix, a reason and a closing parenthesis.
    const std::string error = "Fehler beim ueberpruefen auf Updates (";
    // Whitespace around a single number is ignored, and a version lower than or equal to the
    // program's counts as current. Bodies that are not one number are quoted in the error; the
    // long HTML is shortened with "...", and the two lines are joined by a space.
    const std::vector<Case> cases = {
        {Ok("0.6320"), "Ihre Version von Zorvan ist aktuell (0.6320)", false},
        {Ok("0.6320\r\n"), "Ihre Version von Zorvan ist aktuell (0.6320)", false},
        {Ok("0.5"), "Ihre Version von Zorvan ist aktuell (0.5)", false},
        {Ok("0.7"), "Es ist eine neue Version von Zorvan verfuegbar (0.7)", true},
        {Ok(" 1.0\n"), "Es ist eine neue Version von Zorvan verfuegbar (1.0)", true},
        {HttpAnswer("404 Not Found", "Script not found"),
         error + "HTTP/1.1 404 Not Found (Script not found))", false},
        {Ok("<html><body>Service unavailable</body></html>"),
         error + "keine Versionsnummer: <html><body>Service unavailable</body></...)", false},
        {Ok("0.7\n0.8\n"), error + "keine Versionsnummer: 0.7 0.8)", false},
        {Ok("0.7beta"), error + "keine Versionsnummer: 0.7beta)", false},
        {Ok(std::string(21, '9')), error + "keine Versionsnummer: " + std::string(21, '9') + ")", false},
        {Ok(""), error + "leere Antwort)", false},
        {Ok("\r\n"), error + "leere Antwort)", false},
        {HttpAnswer("204 No Content", ""), error + "HTTP-Status 204)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A fresh server per case means Targets counts only this case's request.
        ScriptedHttpServer server({c.answer});
        UseSettings(server.Url(), "pm@example.test");
        notices_.clear();
        // The ring index before the call marks where this case's lines begin.
        const int from = LogRingIndex;
        CheckForUpdates(5);
        const std::vector<std::string> lines = TextsSince(from);
        // Empty line, question, result; a notice adds its empty line and its sending line.
        ASSERT_EQ(lines.size(), c.notice ? 5u : 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[1], "Es wird ueberprueft ob es eine neue Version der Software gibt");
        EXPECT_EQ(lines[2], c.expected);
        EXPECT_EQ(notices_.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            // The notice must contain the same result line that was logged.
            EXPECT_NE(notices_[0].find(c.expected), std::string::npos) << notices_[0];
        }
        EXPECT_EQ(server.Targets().size(), 1u);
    }
}

TEST_F(StatisticsTest, UpdateCheckQueryAndServerForms) {
    std::string host = Host();
    // For this query, spaces are removed from the host name, while the upload encodes them as %20.
    ReplaceInString(host, " ", "");
    // The query ends with the number passed to CheckForUpdates, so three calls with 3, 4 and 5
    // give three distinct targets.
    const std::string query = "/Zorvan/CheckVersion.php?Version=" + GetMessageText(kMessageVersion) +
                              "&Hostname=" + host + "&Type=";
    ScriptedHttpServer server({Ok("0.6320")});
    struct Case {
        std::string makerServer;
        int type;
    };
    // Surrounding spaces and trailing slashes are stripped: " url/ " and "url//" reach the same
    // path as the bare url.
    for (const Case& c :
         {Case{server.Url(), 3}, Case{" " + server.Url() + "/ ", 4}, Case{server.Url() + "//", 5}}) {
        UseSettings(c.makerServer);
        CheckForUpdates(c.type);
    }
    EXPECT_EQ(server.Targets(), (std::vector<std::string>{query + "3", query + "4", query + "5"}));
    EXPECT_EQ(CountInRing("Ihre Version von Zorvan ist aktuell (0.6320)"), 3);

    // A bare host means https: the plain server sees a TLS hello, and the check fails.
    ScriptedHttpServer plain({Ok("0.6320")});
    UseSettings(plain.Url().substr(std::string("http://").size()));
    CheckForUpdates(3);
    // The client may give up before the server has finished reading what it sent.
    for (int i = 0; i < 100 && plain.Heads().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(plain.Heads().size(), 1u);
    // rfind at position 0 tests whether the recorded head starts with these two bytes.
    EXPECT_EQ(plain.Heads()[0].rfind("\x16\x03", 0), 0u) << "a TLS record";
    EXPECT_EQ(CountInRing("Fehler beim ueberpruefen auf Updates ("), 1);
}

// The server takes the request and never answers. With a read timeout of 1 second, the check must
// take at least 0.9 seconds and end well under 5.
TEST_F(StatisticsTest, UpdateCheckGivesUpAfterTheReadTimeOut) {
    ScriptedHttpServer server({""});
    UseSettings(server.Url());
    SetHttpTimeoutsForTests(2, 1);
    const auto start = Clock::now();
    CheckForUpdates(3);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(server.Targets().size(), 1u);
    EXPECT_EQ(CountInRing("Fehler beim ueberpruefen auf Updates ("), 1);
    EXPECT_FALSE(Logged("Ihre Version")) << "no answer is no version";
    EXPECT_TRUE(notices_.empty());
}

// With 20-second timeouts, only the stop flag set after 300 ms can end the check within 3 seconds,
// so the flag must be polled while waiting. It is cleared after the join so that later tests are
// not stopped.
TEST_F(StatisticsTest, UpdateCheckEndsAtAStopRequest) {
    ScriptedHttpServer server({""});
    UseSettings(server.Url());
    SetHttpTimeoutsForTests(20, 20);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        StopRequested = 1;
    });
    const auto start = Clock::now();
    CheckForUpdates(5);
    const auto elapsed = Clock::now() - start;
    stopper.join();
    StopRequested = 0;
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(CountInRing("Fehler beim ueberpruefen auf Updates ("), 1);
}

// Both sections, the seven-digit one included, must survive because nothing is uploaded without a
// server.
TEST_F(StatisticsTest, NoMakerServerMeansNoRequestAndOneLineAtStart) {
    UseSettings("");
    const std::string pending = "[20100723]\r\nReceive=5\r\n[2010072]\r\nReceive=1\r\n";
    WriteStatisticFile(pending);

    int from = LogRingIndex;
    // Only the call with 3 logs the switched-off line; the call with 5 and the evaluation log
    // nothing.
    CheckForUpdates(3);
    EXPECT_EQ(TextsSince(from), (std::vector<std::string>{
                                    "Die Ueberpruefung auf Updates und die Uebertragung der Statistik sind "
                                    "ausgeschaltet, da kein Server des Herstellers eingetragen ist"}));
    from = LogRingIndex;
    CheckForUpdates(5);
    EvaluateStatistics();
    EXPECT_TRUE(TextsSince(from).empty()) << "the day switch says nothing";
    EXPECT_EQ(StatisticSections(), (std::vector<std::string>{"20100723", "2010072"})) << "kept for later";
    EXPECT_TRUE(notices_.empty());
}

// ---- statistics upload ----------------------------------------------------------------

TEST_F(StatisticsTest, PendingDaysAreUploadedInFileOrder) {
    // Three finished days around today's section, and two names that are no day.
    WriteStatisticFile(
        "[20100723]\r\nError=14\r\nReceive=11\r\nReceiveSize=5000000000\r\nSend=12\r\nSendSize=3000000000\r\n"
        "Warning=13\r\n"
        "[2010072]\r\nReceive=1\r\n"
        "[20300101]\r\nReceive=9\r\n"
        "[20100724]\r\nReceive=2\r\n"
        "[201007250]\r\nReceive=1\r\n"
        "[20100725]\r\nSend=3\r\n");
    // Two mailboxes and two servers give NumberMailboxes=2 and NumberSMTPServer=2 in every upload.
    POPList.resize(2);
    SMTPStructList servers(2);
    // The double space does not add an empty domain, so three domains are counted and joined with
    // %20.
    servers[0].Domain = "a.de  b.de";
    servers[1].Domain = "c.de";
    ScriptedHttpServer server({Ok("OK"), Ok("Datum schon vorhanden"), Ok("OK")});
    UseSettings(server.Url(), "", servers);

    EvaluateStatistics();

    std::string host = Host();
    // For the upload, spaces in the host name are encoded as %20.
    ReplaceInString(host, " ", "%20");
    const std::string tail = "&Version=" + GetMessageText(kMessageVersion) + "&Hostname=" + host +
                             "&NumberMailboxes=2&NumberSMTPServer=2&NumberDomains=3";
    const std::string domains = "&DomainList=a.de%20b.de%20c.de";
    // Sections are sent in file order. Today's section, 20300101, is skipped, and the seven- and
    // nine-digit names are not uploaded. Each yyyymmdd name becomes its date at 23:59:59, with the
    // space encoded.
    const std::vector<std::string> targets = server.Targets();
    ASSERT_EQ(targets.size(), 3u);
    // The sizes' low 32 bits as signed numbers: 5000000000 and 3000000000.
    EXPECT_EQ(targets[0], "/Zorvan/AddStatistics3.php?DateString=2010-07-23%2023:59:59" + tail +
                              "&NumberDownloadedMails=11&SizeDownloadedMails=705032704&NumberSendMails=12"
                              "&SizeSendMails=-1294967296&NumberWarnings=13&NumberErrors=14" +
                              domains);
    // Keys missing from a section are sent as 0.
    EXPECT_EQ(targets[1], "/Zorvan/AddStatistics3.php?DateString=2010-07-24%2023:59:59" + tail +
                              "&NumberDownloadedMails=2&SizeDownloadedMails=0&NumberSendMails=0"
                              "&SizeSendMails=0&NumberWarnings=0&NumberErrors=0" +
                              domains);
    EXPECT_TRUE(targets[2].starts_with("/Zorvan/AddStatistics3.php?DateString=2010-07-25%2023:59:59&"))
        << targets[2];

    // Acknowledged days and the misnamed sections are gone; today's and the refused day stay.
    EXPECT_EQ(StatisticSections(), (std::vector<std::string>{"20300101", "20100724"}));
    // Three attempts are logged; only the second answer, which is not OK, is logged as an error
    // with the server's text.
    EXPECT_EQ(CountInRing("Uebertragen der Statistik"), 3);
    EXPECT_EQ(CountInRing("Es ist ein Fehler beim Senden der Statistik aufgetreten (Datum schon vorhanden)"),
              1);
    EXPECT_EQ(CountInRing("Es ist ein Fehler beim Senden der Statistik aufgetreten"), 1);

    // The refused day goes again at the next evaluation.
    EvaluateStatistics();
    EXPECT_EQ(server.Targets().size(), 4u);
    EXPECT_TRUE(server.Targets()[3].find("DateString=2010-07-24%2023:59:59") != std::string::npos);
    EXPECT_EQ(StatisticSections(), (std::vector<std::string>{"20300101"}));
}

TEST_F(StatisticsTest, UploadStopsAtTheFirstFailedRequest) {
    const std::string pending =
        "[20100723]\r\nReceive=1\r\n[20100724]\r\nReceive=2\r\n[20100725]\r\nReceive=3\r\n";
    // The first case connects to closed.Port(), where the connection is expected to fail at once.
    testsupport::ClosedPort closed;
    ScriptedHttpServer missing({HttpAnswer("404 Not Found", "no such script")});
    ScriptedHttpServer silent({""});
    struct Case {
        std::string makerServer;
        std::string reason;
    };
    // Connection failure, an error status and a silent server. An empty reason only checks the
    // start of the error line.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(closed.Port()), ""},
        {missing.Url(), "HTTP/1.1 404 Not Found (no such script))"},
        {silent.Url(), ""},
    };
    // A read timeout of 1 second keeps the silent case within the 4-second bound.
    SetHttpTimeoutsForTests(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.makerServer);
        WriteStatisticFile(pending);
        UseSettings(c.makerServer);
        const int from = LogRingIndex;
        const auto start = Clock::now();
        EvaluateStatistics();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
        const std::vector<std::string> lines = TextsSince(from);
        EXPECT_EQ(CountContaining(lines, "Uebertragen der Statistik"), 1);
        EXPECT_EQ(
            CountContaining(lines, "Es ist ein Fehler beim Senden der Statistik aufgetreten (" + c.reason),
            1);
        // None of the three days is removed after a failure; all of them are kept for the next
        // evaluation.
        EXPECT_EQ(StatisticSections(), (std::vector<std::string>{"20100723", "20100724", "20100725"}));
    }
    // Each server saw one request, so no later day was tried after the first failure.
    EXPECT_EQ(missing.Targets().size(), 1u);
    EXPECT_EQ(silent.Targets().size(), 1u);
}

// ---- statistics mail ------------------------------------------------------------------

TEST_F(StatisticsTest, StatisticsMailWithoutPostmasterIsAnError) {
    // Without a postmaster, nothing is sent, and one entry at error level is logged.
    UseSettings("", "");
    ActionSendStatistiks(ProgramPaths.LogDir + "100723.log");
    EXPECT_TRUE(mails_.empty());
    const std::vector<std::string> entries = LogRingEntries();
    EXPECT_EQ(
        CountContaining(entries,
                        "Fehler|Die Statistik konnte nicht an den Postmaster verschickt werden, da keine "
                        "Adresse gespeichert wurde"),
        1);
}

TEST_F(StatisticsTest, StatisticsMailGoesToEveryPostmasterWithTheEndedDaysLog) {
    const std::string ended = ProgramPaths.LogDir + "100723.log";
    std::ofstream(ended, std::ios::binary)
        << "23.07.10 23:59:58|Information|the last line of the ended day\r\n";
    // The new day's log is open already when the mail goes out.
    ASSERT_TRUE(SwitchDayLog(FormatLocalTime(time(nullptr), "%y%m%d")).error.empty());
    AddInfoToLog(kLogInformation, "a line of the new day");
    POPList.resize(3);
    // Extra spaces around and between the addresses still yield exactly two addresses.
    UseSettings("", " pm1@example.test  pm2@example.test ");
    {
        std::lock_guard lock(LogFileLock);
        TodayStatistic.Receive = 4;
        TodayStatistic.Error = 2;
    }
    // An empty result makes every send succeed.
    mailError_ = "";

    ActionSendStatistiks(ended);

    ASSERT_EQ(mails_.size(), 2u);
    // The report is built again after sending, and everything from its second line on must appear
    // in the body.
    const std::string report = CreateStatusReport();
    // Everything after the time line, which may have moved on by a second.
    const std::string reportRest = report.substr(report.find("\r\n") + 2);
    const std::vector<std::string> addresses = {"pm1@example.test", "pm2@example.test"};
    for (size_t i = 0; i < mails_.size(); ++i) {
        const SentMail& m = mails_[i];
        EXPECT_EQ(m.fromAddress, addresses[i]);
        EXPECT_EQ(m.toAddress, addresses[i]);
        EXPECT_EQ(m.fromName, "Zorvan Postmaster");
        EXPECT_EQ(m.toName, "Zorvan Postmaster");
        EXPECT_EQ(m.subject, "Zorvan - Statistik");
        EXPECT_TRUE(m.body.starts_with("Zeitpunkt:\t")) << m.body;
        // The body is the report, a blank line, "Dateiname: " with the ended file's path, then
        // that file's content.
        EXPECT_NE(m.body.find(reportRest + "\r\n\r\nDateiname: " + ended +
                              "\r\n23.07.10 23:59:58|Information|the last line of the ended day\r\n"),
                  std::string::npos)
            << m.body;
        EXPECT_NE(m.body.find("Anzahl Postfaecher:\t3\r\n"), std::string::npos);
        EXPECT_NE(m.body.find("Anzahl heruntergeladene Emails:\t4\r\n"), std::string::npos);
        EXPECT_EQ(m.body.find("a line of the new day"), std::string::npos) << "not the new day's log";
    }
    EXPECT_EQ(CountInRing("Versand der Statistik an den Postmaster 'pm1@example.test'"), 1);
    EXPECT_EQ(CountInRing("Versand der Statistik an den Postmaster 'pm2@example.test'"), 1);

    // A failed send is logged as a warning, and the next address still gets its mail.
    mails_.clear();
    // A non-empty result is logged as a warning for each address, and sending continues with the
    // next one.
    mailError_ = "Die Email an 'x' konnte nicht versandt werden (kaputt)";
    ActionSendStatistiks(ended);
    EXPECT_EQ(mails_.size(), 2u);
    EXPECT_EQ(CountContaining(LogRingEntries(), "Warnung|" + mailError_), 2);
}

}  // namespace
