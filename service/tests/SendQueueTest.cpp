// The send run against the real SMTP recorder of tests/servers/: queued copies are sent
// byte for byte and archived, failures are counted up to MaxTry and end in the bad-mail
// folder, a dead server costs one connection per run, and a copy that went out is never
// sent again because its move failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/MailClasses_SMTP.h"
#include "mail/tests/MailServerTestSupport.h"
#include "platform/Ini.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/SendQueue.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FakeServer.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

const TestServers& Servers() { return TestServers::Get(); }

// Contains "." lines (dot-stuffed on the way), 8-bit bytes (Latin-1 and UTF-8) and a body
// that ends without a blank line.
const std::string kBody =
    "Erste Zeile\r\n.\r\n..zwei Punkte\r\n.ein Punkt\r\nGr\xfc\xdf"
    "e aus K\xc3\xb6ln \xe2\x82\xac\r\n\r\nletzte Zeile\r\n";

std::string Message(const std::string& subject, const std::string& body = kBody) {
    return "From: sender@example.org\r\nTo: someone@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" +
           body;
}

// A recipient at the recorder that no other test uses.
std::string UniqueRecipient(const std::string& domain = "example.test") {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    return "sendq-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" +
           std::to_string(++counter) + "@" + domain;
}

std::string Day() { return FormatLocalTime(time(nullptr), "%y%m%d"); }

int64_t SentCount() {
    std::lock_guard lock(LogFileLock);
    return TodayStatistic.Send;
}
int64_t SentSize() {
    std::lock_guard lock(LogFileLock);
    return TodayStatistic.SendSize;
}

class SendQueueTest : public ServiceTestFixture {
  protected:
    SendQueueTest() : ServiceTestFixture("zorvan send") {}
    void SetUp() override {
        Servers().TrustCa();
        ServiceTestFixture::SetUp();
        StopRequested = 0;
        ExternList.clear();
        POPList.clear();
        SetEventReportSink([this](int type, const std::string& text) {
            std::lock_guard lock(logMutex_);
            log_.push_back({type, text});
            if (stopAt_ && text.find(stopAt_) != std::string::npos) StopRequested = 1;
        });
        settings_.SendMaxTry = 3;
        settings_.Postmaster = "pm@example.test";
        settings_.timeOutConnection = 10;
        settings_.timeOutTransfer = 10;
        settings_.UseEventLog = 1;  // every log line reaches the sink
        servers_ = {Recorder()};
        Publish();
    }
    void TearDown() override {
        StopRequested = 0;
        ServiceTestFixture::TearDown();
    }

    static SMTPStructTag Recorder(const std::string& description = "Recorder", int fakeSender = 1) {
        SMTPStructTag smtp;
        ResetSMTPStruct(smtp);
        smtp.id = 1;
        smtp.Active = 1;
        smtp.Description = description;
        smtp.Server = "127.0.0.1";
        smtp.Port = Servers().smtpPort;
        smtp.Domain = "example.test";
        smtp.FakeSender = fakeSender;
        return smtp;
    }
    void Publish() { PublishConfig(settings_, servers_); }

    // A copy as sorting writes it: "<name>_0.info" with "Send" (and `extra`), then the mail file.
    std::string Queue(const std::string& name, const std::string& to, const std::string& text,
                      int defaultUseable = 1, const std::string& extra = "",
                      const std::string& ext = ".EML") {
        const std::string base = name + "_0";
        WriteFile(
            ProgramPaths.QueueQueueDir + base + ".info",
            "[Send]\r\nTo=" + to + "\r\nDefaultUseable=" + std::to_string(defaultUseable) + "\r\n" + extra);
        WriteFile(ProgramPaths.QueueQueueDir + base + ext, text);
        return base;
    }

    void Run() {
        {
            std::lock_guard lock(logMutex_);
            log_.clear();
        }
        notices_.clear();
        SendMails();
    }

    int CountLog(const std::string& part, int eventType = 0) {
        std::lock_guard lock(logMutex_);
        return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const auto& line) {
            return Has(line.second, part) && (eventType == 0 || line.first == eventType);
        }));
    }
    std::vector<std::string> LogLines(const std::string& part) {
        std::lock_guard lock(logMutex_);
        std::vector<std::string> lines;
        for (const auto& line : log_)
            if (Has(line.second, part)) lines.push_back(line.second);
        return lines;
    }
    std::string LogText() {
        std::lock_guard lock(logMutex_);
        std::string text;
        for (const auto& line : log_) text += line.second + "\n";
        return text;
    }

    // The mail-log ring's entries "name|text (detail)", oldest first.
    std::vector<std::string> MailLog() const {
        std::vector<std::string> entries;
        FlushLogRings();
        for (int i = 0; i < MailLogRingIndex; ++i) {
            const std::string e = platform::GetPrivateProfileString("Log", std::to_string(i), "", 1 << 20,
                                                                    ProgramPaths.MailLogFileName);
            entries.push_back(e.substr(e.find('|') + 1));
        }
        return entries;
    }
    int CountMailLog(const std::string& part) const {
        const auto entries = MailLog();
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [&](const std::string& e) { return Has(e, part); }));
    }

    // The queue's files, not the folder's lock file.
    std::vector<std::string> Queued() const {
        std::vector<std::string> files = FilesUnder(ProgramPaths.QueueQueueDir, "");
        std::erase_if(files,
                      [](const std::string& f) { return fs::path(f).filename().string().starts_with("."); });
        return files;
    }
    std::string InArchive(const std::string& file) const {
        return ProgramPaths.QueueArchivDir + Day() + "/" + file;
    }
    std::string InBad(const std::string& file) const { return ProgramPaths.QueueBadDir + Day() + "/" + file; }
    std::string InQueue(const std::string& file) const { return ProgramPaths.QueueQueueDir + file; }

    // "SendError" of a copy, read from its history file as it is on disk.
    static std::string SendErrorOf(const std::string& name) {
        platform::IniForget(GetMailInfoFileName(name));
        return platform::GetPrivateProfileString("SendError", GetMailInfoKey(name), "<none>", 64,
                                                 GetMailInfoFileName(name));
    }
    static std::string LastRuntime(const std::string& description) {
        platform::IniForget(ProgramPaths.InfoFileName);
        return platform::GetPrivateProfileString(description, "LastRuntime", "", 256,
                                                 ProgramPaths.InfoFileName);
    }

    TrustStoreGuard trustStore_;
    ConfigStructTag settings_;
    SMTPStructList servers_;
    std::mutex logMutex_;
    std::vector<std::pair<int, std::string>> log_;
    const char* stopAt_ = nullptr;  // a log text at which the sink requests a stop
};

// ---- Sent ----------------------------------------------------------------------------------

TEST_F(SendQueueTest, SentCopyArrivesByteIdenticalAndIsArchivedLoggedAndCounted) {
    const std::string to = UniqueRecipient();
    const std::string text = Message("Byte genau");
    const std::string name = Queue("srv-user-POP-m1", to, text);
    const int64_t sentBefore = SentCount();
    const int64_t sizeBefore = SentSize();

    Run();

    const auto recorded = Servers().RecordedMailsTo(to);
    ASSERT_EQ(recorded.size(), 1u) << LogText();
    EXPECT_EQ(FirstDifference(recorded[0].content, text), "equal");
    const std::string body = recorded[0].content.substr(recorded[0].content.find("\r\n\r\n") + 4);
    EXPECT_EQ(FirstDifference(body, kBody), "equal");
    EXPECT_EQ(recorded[0].rcptTo, std::vector<std::string>{to});
    EXPECT_EQ(recorded[0].mailFrom, to);  // FakeSender 1

    EXPECT_EQ(Queued(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(InArchive(name + ".EML")), text);  // the queued file as it was
    EXPECT_TRUE(fs::exists(InArchive(name + ".info")));

    EXPECT_EQ(CountLog("Es wird nach zu senden Mails gesucht"), 1);
    EXPECT_EQ(CountLog("Die Email '" + name + "' wird versendet (1. Versuch)"), 1) << LogText();
    EXPECT_EQ(CountLog("Fuer den Versand an '" + to + "' wird der SMTP-Server 'Recorder' verwendet"), 1);
    EXPECT_EQ(CountLog("Die Email '" + name + "' wurde erfolgreich versandt"), 1);
    EXPECT_EQ(CountLog("Verschieben der Email '" + name + "' ins Archiv"), 1);
    EXPECT_EQ(CountLog("Der Versand der Mails ist abgeschlossen"), 1);
    EXPECT_EQ(CountLog("  Die Email enthaelt keine Anhaenge"), 1);

    const auto mailLog = MailLog();
    ASSERT_EQ(mailLog.size(), 1u);
    EXPECT_TRUE(
        mailLog[0].starts_with(name + "|Versand an " + to + " erfolgreich (  From:    sender@example.org, "))
        << mailLog[0];

    EXPECT_EQ(SentCount(), sentBefore + 1);
    // Header and body; a few bytes of line ends either way.
    EXPECT_NEAR(static_cast<double>(SentSize() - sizeBefore), static_cast<double>(text.size()), 8.0);
    EXPECT_TRUE(LastRuntime("Recorder").ends_with(" OK")) << LastRuntime("Recorder");
    EXPECT_TRUE(notices_.empty());
}

TEST_F(SendQueueTest, FakeSenderChoosesTheEnvelopeSender) {
    struct Case {
        int fakeSender;
        bool recipientAsSender;
    };
    for (const Case& c : {Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(c.fakeSender);
        servers_ = {Recorder("Recorder", c.fakeSender)};
        Publish();
        const std::string to = UniqueRecipient();
        Queue("srv-user-POP-fake" + std::to_string(c.fakeSender), to, Message("Fake"));
        Run();
        const auto recorded = Servers().RecordedMailsTo(to);
        ASSERT_EQ(recorded.size(), 1u) << LogText();
        EXPECT_EQ(recorded[0].mailFrom, c.recipientAsSender ? to : std::string("<>"));  // the null path
    }
}

TEST_F(SendQueueTest, SubjectTagGoesOnlyIntoTheSentText) {
    const std::string to = UniqueRecipient();
    // Directly in front of the subject, without a blank between.
    const std::string tag = "[EXT]";
    const std::string text = Message("Original");
    const std::string name = Queue("srv-user-POP-tag", to, text, 1, "[Modify]\r\nSubject=" + tag + "\r\n");
    // A tag longer than the 1023 bytes a cut read would leave; its line is too long for
    // the recorder, so only the subject it makes is checked.
    const std::string longTag = "[" + std::string(1100, 'x') + "]";
    const std::string longName = Queue("srv-user-POP-tag2", "reject-rcpt@example.test", Message("Lang"), 1,
                                       "[Modify]\r\nSubject=" + longTag + "\r\n");

    Run();

    const auto recorded = Servers().RecordedMailsTo(to);
    ASSERT_EQ(recorded.size(), 1u) << LogText();
    EXPECT_TRUE(Has(recorded[0].content, "\r\nSubject: [EXT]Original\r\n"));
    EXPECT_FALSE(Has(recorded[0].content, "Subject: Original"));
    // Nothing but the subject changed on the way.
    std::string expected = text;
    ReplaceInString(expected, "Subject: Original", "Subject: [EXT]Original");
    EXPECT_EQ(FirstDifference(recorded[0].content, expected), "equal");
    EXPECT_EQ(
        CountLog("Der Betreff der Email '" + name + "' wird von 'Original' in '[EXT]Original' geändert"), 1)
        << LogText();
    EXPECT_EQ(CountLog("Der Betreff der Email '" + longName + "' wird von 'Lang' in '" + longTag +
                       "Lang' geändert"),
              1);
    // The archived file is the queued one.
    EXPECT_EQ(ReadFile(InArchive(name + ".EML")), text);
}

// ---- Failures counted up to MaxTry -----------------------------------------------------------

TEST_F(SendQueueTest, RefusedRecipientIsCountedToMaxTryThenMovedToBad) {
    const std::string to = "reject-rcpt@example.test";
    const std::string name = Queue("srv-user-POP-refused", to, Message("Refused"));

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Run();
        EXPECT_EQ(
            CountLog("Die Email '" + name + "' wird versendet (" + std::to_string(attempt) + ". Versuch)"), 1)
            << LogText();
        EXPECT_EQ(CountLog("Die Email '" + name + "' konnte nicht versandt werden (", kEventWarning), 1);
        EXPECT_EQ(SendErrorOf(name), std::to_string(attempt));
        EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        EXPECT_EQ(CountMailLog(name + "|Versand an " + to + " wird wiederholt ("), attempt);
        EXPECT_TRUE(notices_.empty());  // a warning without notice
        EXPECT_TRUE(LastRuntime("Recorder").ends_with(" Fehler")) << LastRuntime("Recorder");
    }

    Run();
    EXPECT_EQ(CountLog("Die Email '" + name + "' wird versendet (3. Versuch)"), 1) << LogText();
    EXPECT_EQ(
        CountLog("Der Grenzwert fuer den Fehlerzaehler wurde erreicht. Die Email wird in den BadMail-Ordner "
                 "verschoben",
                 kEventWarning),
        1);
    EXPECT_EQ(CountNotices("Der Grenzwert fuer den Fehlerzaehler wurde erreicht"), 1);  // code 3040
    EXPECT_EQ(Queued(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(InBad(name + ".EML")));
    EXPECT_TRUE(fs::exists(InBad(name + ".info")));
    EXPECT_EQ(SendErrorOf(name), "<none>");  // a message fetched again starts from 0
    EXPECT_EQ(CountMailLog("wird wiederholt"), 3);
}

TEST_F(SendQueueTest, MaxTryOneAndZeroGiveUpAtTheFirstFailure) {
    struct Case {
        int maxTry;
        int limitLines;  // 3040
    };
    for (const Case& c : {Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.maxTry);
        settings_.SendMaxTry = c.maxTry;
        Publish();
        const std::string name = Queue("srv-user-POP-max" + std::to_string(c.maxTry + 1),
                                       "reject-rcpt@example.test", Message("Max"));
        Run();
        EXPECT_EQ(CountLog("Der Grenzwert fuer den Fehlerzaehler wurde erreicht"), c.limitLines) << LogText();
        EXPECT_EQ(CountNotices("Der Grenzwert fuer den Fehlerzaehler"), c.limitLines);
        EXPECT_TRUE(fs::exists(InBad(name + ".EML")));
        EXPECT_EQ(SendErrorOf(name), "<none>");
        EXPECT_EQ(Queued(), std::vector<std::string>{});
    }
}

TEST_F(SendQueueTest, RefusalsAtEveryStepAreRetriedNotArchived) {
    // The recorder refuses by local part: at RCPT, or after the whole text was sent.
    for (const std::string local : {"reject-rcpt", "defer-rcpt", "reject-data", "defer-data"}) {
        SCOPED_TRACE(local);
        const std::string name = Queue("srv-user-POP-" + local, local + "@example.test", Message(local));
        Run();
        EXPECT_EQ(SendErrorOf(name), "1") << LogText();
        EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        EXPECT_TRUE(fs::exists(InQueue(name + ".info")));
        EXPECT_FALSE(fs::exists(ProgramPaths.QueueArchivDir + Day()));
        EXPECT_EQ(CountLog("wurde erfolgreich versandt"), 0);
        EXPECT_EQ(CountMailLog(name + "|Versand an " + local + "@example.test wird wiederholt"), 1);
        EXPECT_EQ(Servers().RecordedMailsTo(local + "@example.test").size(), 0u);
        fs::remove(InQueue(name + ".EML"));
        fs::remove(InQueue(name + ".info"));
    }
}

// ---- Undeliverable -----------------------------------------------------------------------------

TEST_F(SendQueueTest, UndeliverableCopiesGoToBadAtOnce) {
    struct Case {
        const char* what;
        std::string to;
        int defaultUseable;
        bool withDataFile;
        std::string logged;  // the recipient in the mail log: not read without a data file
        std::string line;    // the warning, which also goes to the postmaster
    };
    const std::vector<Case> cases = {
        {"no data file", "x@example.test", 1, false, "", "konnte die Datendatei"},
        {"Send without To", "", 1, true, "",
         "enthaelt keinen Empfaenger und wird in den Bad Mail-Order verschoben"},
        {"unlisted domain, no default", "x@elsewhere.test", 0, true, "x@elsewhere.test",
         "Fuer den Empfaenger 'x@elsewhere.test' wurde kein gueltiger SMTP-Server gefunden"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name =
            Queue("srv-user-POP-bad" + std::to_string(++n), c.to, Message("Bad"), c.defaultUseable);
        if (!c.withDataFile) fs::remove(InQueue(name + ".info"));
        Run();
        EXPECT_EQ(CountLog(c.line, kEventWarning), 1) << LogText();
        EXPECT_EQ(CountNotices(c.line), 1);
        EXPECT_EQ(CountMailLog(name + "|Versand an " + c.logged + " fehlgeschlagen ("), 1);
        EXPECT_EQ(Queued(), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(InBad(name + ".EML")));
        EXPECT_EQ(fs::exists(InBad(name + ".info")), c.withDataFile);
        EXPECT_EQ(CountLog("konnte nicht nach"), 0);     // no failed move of a file that is not there
        EXPECT_EQ(CountLog("wird der SMTP-Server"), 0);  // nothing was tried
    }
}

TEST_F(SendQueueTest, UnlistedDomainGoesThroughTheDefaultServerWhenAllowed) {
    const std::string to = UniqueRecipient("elsewhere.test");
    const std::string name = Queue("srv-user-POP-default", to, Message("Default"), 1);
    Run();
    EXPECT_EQ(Servers().RecordedMailsTo(to).size(), 1u) << LogText();
    EXPECT_TRUE(fs::exists(InArchive(name + ".EML")));
}

// ---- The queue and the run -----------------------------------------------------------------

TEST_F(SendQueueTest, NoServerOrEmptyQueueSendsNothing) {
    // An empty queue: not a single line.
    Run();
    EXPECT_EQ(LogText(), "");

    const std::string to = UniqueRecipient();
    const std::string name = Queue("srv-user-POP-noserver", to, Message("No server"));
    PublishConfig(settings_, {});
    for (int run = 0; run < 2; ++run) {
        Run();
        EXPECT_EQ(LogText(), "Es sind keine SMTP-Server definiert\n");
    }
    EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
    EXPECT_EQ(SendErrorOf(name), "<none>");
    EXPECT_EQ(MailLog().size(), 0u);
}

TEST_F(SendQueueTest, QueueIsWalkedInByteOrderTakingRegularEmlFilesOfAnyCase) {
    const std::string toLower = UniqueRecipient(), toUpper = UniqueRecipient(), toA = UniqueRecipient();
    Queue("b-x", toLower, Message("lower"), 1, "", ".eml");
    Queue("B-x", toUpper, Message("upper"));
    Queue("a-x", toA, Message("a"));
    // Neither a link nor a folder is a queued mail.
    const std::string outside = dir_ / "outside.EML";
    WriteFile(outside, Message("outside"));
    fs::create_symlink(outside, InQueue("c-x_0.EML"));
    WriteFile(InQueue("c-x_0.info"), "[Send]\r\nTo=" + UniqueRecipient() + "\r\nDefaultUseable=1\r\n");
    fs::create_directory(InQueue("d-x_0.EML"));

    Run();

    EXPECT_EQ(LogLines("wird versendet"),
              (std::vector<std::string>{"Die Email 'B-x_0' wird versendet (1. Versuch)",
                                        "Die Email 'a-x_0' wird versendet (1. Versuch)",
                                        "Die Email 'b-x_0' wird versendet (1. Versuch)"}))
        << LogText();
    for (const std::string& to : {toLower, toUpper, toA})
        EXPECT_EQ(Servers().RecordedMailsTo(to).size(), 1u) << to;
    EXPECT_TRUE(fs::exists(InArchive("b-x_0.eml")));
    EXPECT_TRUE(fs::exists(InArchive("b-x_0.info")));
    EXPECT_TRUE(fs::is_symlink(InQueue("c-x_0.EML")));
    EXPECT_TRUE(fs::is_directory(InQueue("d-x_0.EML")));
}

TEST_F(SendQueueTest, UnreachableServerCostsOneConnectionPerRun) {
    testsupport::SilentServer silent;
    settings_.timeOutConnection = 1;
    settings_.timeOutTransfer = 1;
    SMTPStructTag dead = Recorder("Dead");
    dead.id = 2;
    dead.Port = silent.Port();
    dead.Domain = "dead.test";
    servers_ = {Recorder(), dead};
    Publish();
    std::vector<std::string> toDead, names;
    for (int i = 0; i < 3; ++i) {
        toDead.push_back(UniqueRecipient("dead.test"));
        names.push_back(Queue("srv-user-POP-dead" + std::to_string(i), toDead.back(), Message("Dead")));
    }
    // Sorted between the dead server's copies: the live server is not held up.
    const std::string toLive = UniqueRecipient();
    const std::string live = Queue("srv-user-POP-dead1a", toLive, Message("Live"));

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Run();
        EXPECT_EQ(silent.Connections(), run) << LogText();
        EXPECT_EQ(CountLog("konnte nicht versandt werden (", kEventWarning), 1);
        EXPECT_EQ(CountLog("Fuer den Versand an '" + toDead[0] + "' wird der SMTP-Server 'Dead' verwendet"),
                  1);
        EXPECT_EQ(CountLog("wird der SMTP-Server 'Dead' verwendet"), 1);
        EXPECT_EQ(CountMailLog("|SMTP Server nicht erreicht ("), 3 * run);
        // The copies after the first to the dead server are neither loaded nor logged: only
        // their mail-log entry, without a summary.
        EXPECT_EQ(CountMailLog("|SMTP Server nicht erreicht ()"), 2 * run);
        const int tried = run == 1 ? 2 : 1;  // the first to the dead server, and the live one once
        EXPECT_EQ(CountLog("wird versendet ("), tried);
        EXPECT_EQ(CountLog("  Betreff: "), tried);
        EXPECT_TRUE(LastRuntime("Dead").ends_with(" Fehler")) << LastRuntime("Dead");
        EXPECT_TRUE(notices_.empty());
        for (const std::string& name : names) {
            EXPECT_TRUE(fs::exists(InQueue(name + ".EML"))) << name;
            EXPECT_EQ(SendErrorOf(name), "<none>") << name;
        }
    }
    EXPECT_EQ(Servers().RecordedMailsTo(toLive).size(), 1u);
    EXPECT_TRUE(fs::exists(InArchive(live + ".EML")));

    // The server answers again: the waiting copies go out.
    servers_[1].Port = Servers().smtpPort;
    Publish();
    Run();
    for (const std::string& to : toDead) EXPECT_EQ(Servers().RecordedMailsTo(to).size(), 1u) << LogText();
    EXPECT_EQ(Queued(), std::vector<std::string>{});
    EXPECT_EQ(silent.Connections(), 2);
}

// A server whose stored password did not decrypt is never logged in to with an empty one:
// the run logs one error naming it and does not connect, and its copies wait untried.
TEST_F(SendQueueTest, AServerWhosePasswordDoesNotDecryptIsNotLoggedInTo) {
    testsupport::SilentServer silent;
    settings_.timeOutConnection = 1;
    settings_.timeOutTransfer = 1;
    SMTPStructTag locked = Recorder("Locked");
    locked.id = 2;
    locked.Port = silent.Port();
    locked.Domain = "locked.test";
    locked.Login = 1;
    locked.Username = "relay";
    locked.UnreadablePassword = "00FF00FF";
    servers_ = {Recorder(), locked};
    Publish();
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i)
        names.push_back(Queue("srv-user-POP-locked" + std::to_string(i), UniqueRecipient("locked.test"),
                              Message("Locked")));
    const std::string toLive = UniqueRecipient();
    Queue("srv-user-POP-locked9", toLive, Message("Live"));

    Run();
    EXPECT_EQ(silent.Connections(), 0) << LogText();
    EXPECT_EQ(
        CountLog("Das Kennwort des SMTP-Servers 'Locked' kann nicht entschluesselt werden", kEventError), 1)
        << LogText();
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::exists(InQueue(name + ".EML"))) << name;
        EXPECT_EQ(SendErrorOf(name), "<none>") << name;
    }
    EXPECT_EQ(Servers().RecordedMailsTo(toLive).size(), 1u) << LogText();

    // Any other send through that server (an address check, a notice) is refused the same way.
    std::string error;
    EXPECT_EQ(SendMail("a@locked.test", "b@locked.test", locked, Message("Direct"), error, 0, settings_),
              SendResult::NoConnection);
    EXPECT_NE(error.find("kann nicht entschluesselt werden"), std::string::npos) << error;
    EXPECT_EQ(silent.Connections(), 0);
}

// An SMTP server on every connection: greets with `greeting`, answers EHLO and QUIT, and
// every other line by its verb from `replies` ("*" for any verb not listed, "." for the text
// after a 354 to DATA); a line without a reply is never answered. Without replies: the
// connection test passes, and the send waits at MAIL FROM for the time-out. Keeps the lines
// after the last DATA.
class ScriptedSmtpServer {
  public:
    explicit ScriptedSmtpServer(std::string greeting = "220 scripted\r\n",
                                std::map<std::string, std::string> replies = {})
        : greeting_(std::move(greeting)), replies_(std::move(replies)), thread_([this] { Serve(); }) {}
    ~ScriptedSmtpServer() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return listener_.Port(); }
    int Connections() const { return connections_; }
    int MailCommands() const { return mailCommands_; }
    std::vector<std::string> LinesAfterData() const {
        std::lock_guard lock(mutex_);
        return afterData_;
    }

  private:
    void Serve() {
        while (!stop_) {
            const int fd = listener_.Accept(std::chrono::milliseconds(20));
            if (fd < 0) continue;
            ++connections_;
            testsupport::Peer peer(fd);
            peer.Send(greeting_);
            for (std::string line = peer.Line(); !line.empty() && !stop_; line = peer.Line()) {
                {
                    std::lock_guard lock(mutex_);
                    if (line.starts_with("DATA")) {
                        afterData_.clear();
                    } else {
                        afterData_.push_back(line);
                    }
                }
                if (line.starts_with("QUIT")) break;
                if (line.starts_with("EHLO")) {
                    peer.Send("250 scripted\r\n");
                    continue;
                }
                if (line.starts_with("MAIL")) ++mailCommands_;
                auto reply = replies_.find(line.substr(0, 4));
                if (reply == replies_.end()) reply = replies_.find("*");
                if (reply == replies_.end()) continue;
                peer.Send(reply->second);
                if (reply->first == "DATA" && reply->second.starts_with("354")) {
                    peer.Until("\r\n.\r\n");
                    peer.Send(replies_["."]);
                }
            }
            close(fd);
        }
    }
    const std::string greeting_;
    std::map<std::string, std::string> replies_;
    testsupport::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> mailCommands_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> afterData_;
    std::thread thread_;
};

TEST_F(SendQueueTest, ServerThatTimesOutInASendIsSkippedForTheRestOfTheRun) {
    ScriptedSmtpServer hung;
    settings_.timeOutConnection = 1;
    settings_.timeOutTransfer = 1;
    SMTPStructTag server = Recorder("Hung");
    server.Port = hung.Port();
    servers_ = {server};
    Publish();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(Queue("srv-user-POP-hung" + std::to_string(i), UniqueRecipient(), Message("Hung")));
    }

    Run();
    // One wait: the connection test and the send of the first copy.
    EXPECT_EQ(hung.MailCommands(), 1) << LogText();
    EXPECT_EQ(hung.Connections(), 2);
    EXPECT_EQ(CountLog("konnte nicht versandt werden (", kEventWarning), 1);
    // The copy that was tried counts as a failed try; the others wait without one.
    EXPECT_EQ(SendErrorOf(names[0]), "1");
    EXPECT_EQ(SendErrorOf(names[1]), "<none>");
    EXPECT_EQ(SendErrorOf(names[2]), "<none>");
    EXPECT_EQ(CountMailLog("|SMTP Server nicht erreicht ("), 2);
    for (const std::string& name : names) EXPECT_TRUE(fs::exists(InQueue(name + ".EML"))) << name;
}

// A server that answers DATA with 250 never got the text: the copy is a failed try, not
// sent. A server whose greeting refuses the session is not reached: the copy waits. Either
// way the log says what the server said.
TEST_F(SendQueueTest, ServerThatTakesNoTextOrRefusesTheSessionKeepsTheCopy) {
    struct Case {
        const char* what;
        std::string greeting;
        std::map<std::string, std::string> replies;  // a 250 to every line but DATA's
        std::string sendError;                       // the copy's count after the run
        std::string mailLog;
        std::string logged;
        std::vector<std::string> afterData;  // what the server read after DATA
    };
    const Case cases[] = {
        {"DATA answered 250",
         "220 scripted\r\n",
         {{"DATA", "250 2.0.0 Ok: queued\r\n"}, {"*", "250 ok\r\n"}},
         "1",
         " wird wiederholt (",
         "(Command \"DATA\" failed (354 expected, the server answered: 250 2.0.0 Ok: queued)))",
         {"QUIT\r\n"}},
        {"greeting 554",
         "554 5.3.2 Kein Dienst\r\n",
         {},
         "<none>",
         "|SMTP Server nicht erreicht (",
         "(The server refused the connection. Server: 554 5.3.2 Kein Dienst))",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSmtpServer scripted(c.greeting, c.replies);
        SMTPStructTag server = Recorder("Scripted");
        server.Port = scripted.Port();
        servers_ = {server};
        Publish();
        const int64_t sentBefore = SentCount();
        const std::string name =
            Queue("srv-user-POP-" + std::string(c.what).substr(0, 4), UniqueRecipient(), Message("Scripted"));

        Run();
        // The text did not follow: the server would have read it as commands. (The server
        // reads the last line on its own thread.)
        for (int wait = 0; wait < 500 && scripted.LinesAfterData() != c.afterData; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(scripted.LinesAfterData(), c.afterData);
        EXPECT_EQ(SendErrorOf(name), c.sendError) << LogText();
        EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        EXPECT_FALSE(fs::exists(InArchive(name + ".EML")));
        EXPECT_EQ(CountLog("wurde erfolgreich versandt"), 0);
        EXPECT_EQ(SentCount(), sentBefore);
        EXPECT_EQ(CountMailLog(name + "|Versand an "), c.sendError == "1" ? 1 : 0);
        EXPECT_EQ(CountMailLog(c.mailLog), 1) << c.mailLog;
        const std::vector<std::string> warnings =
            LogLines("Die Email '" + name + "' konnte nicht versandt werden");
        ASSERT_EQ(warnings.size(), 1u) << LogText();
        EXPECT_TRUE(warnings[0].ends_with(c.logged)) << warnings[0];
        fs::remove(InQueue(name + ".EML"));
        fs::remove(InQueue(name + ".info"));
    }
}

// ---- Never twice ---------------------------------------------------------------------------

TEST_F(SendQueueTest, CopyMarkedDeliveredIsOnlyMoved) {
    const std::string to = UniqueRecipient();
    const std::string name = Queue("srv-user-POP-delivered", to, Message("Delivered"));
    WriteFile(InQueue(name + ".info"), "[Send]\r\nTo=" + to + "\r\nDefaultUseable=1\r\nDelivered=1\r\n");
    const int64_t sentBefore = SentCount();

    Run();

    EXPECT_EQ(Servers().RecordedMailsTo(to).size(), 0u);
    EXPECT_TRUE(fs::exists(InArchive(name + ".EML"))) << LogText();
    EXPECT_EQ(CountLog("Verschieben der Email '" + name + "' ins Archiv"), 1);
    EXPECT_EQ(CountLog("wird versendet"), 0);
    EXPECT_EQ(CountMailLog("erfolgreich"), 0);
    EXPECT_EQ(SentCount(), sentBefore);
}

TEST_F(SendQueueTest, SentCopyWhoseArchiveMoveFailsIsNeverSentAgain) {
    const std::string to = UniqueRecipient();
    const std::string name = Queue("srv-user-POP-blocked", to, Message("Blocked"));
    WriteHistoryValueNow("SendError", name, "1");
    // A file where the day folder of the archive would be: the move fails.
    const std::string blocker = ProgramPaths.QueueArchivDir + Day();
    WriteFile(blocker, "");
    const int64_t sentBefore = SentCount();

    Run();
    ASSERT_EQ(Servers().RecordedMailsTo(to).size(), 1u) << LogText();
    EXPECT_EQ(CountLog("Das Verzeichniss"), 1);
    EXPECT_EQ(CountNotices("Das Verzeichniss"), 1);
    EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
    platform::IniForget(InQueue(name + ".info"));
    EXPECT_EQ(platform::GetPrivateProfileString("Send", "Delivered", "", 16, InQueue(name + ".info")), "1");
    EXPECT_EQ(CountMailLog("|Versand an " + to + " erfolgreich"), 1);

    // Still blocked: nothing is sent, the move is tried again; the postmaster knows already.
    Run();
    EXPECT_EQ(CountNotices("Das Verzeichniss"), 0);
    EXPECT_EQ(Servers().RecordedMailsTo(to).size(), 1u);
    EXPECT_EQ(CountLog("wird versendet"), 0) << LogText();
    EXPECT_EQ(CountLog("Verschieben der Email '" + name + "' ins Archiv"), 1);

    fs::remove(blocker);
    Run();
    EXPECT_EQ(Servers().RecordedMailsTo(to).size(), 1u);
    EXPECT_TRUE(fs::exists(InArchive(name + ".EML"))) << LogText();
    EXPECT_EQ(Queued(), std::vector<std::string>{});
    EXPECT_EQ(CountMailLog("erfolgreich"), 1);
    EXPECT_EQ(SentCount(), sentBefore + 1);
    EXPECT_EQ(SendErrorOf(name), "<none>");
}

// A copy given up whose move to the bad-mail folder fails is neither sent nor reported
// again: its verdict stands in its data file (or, when that cannot be written or is
// missing, in this process), later runs only retry the move, and the postmaster hears of
// the blocked folder once.
TEST_F(SendQueueTest, GivenUpCopyWhoseBadMailMoveFailsIsOnlyMovedLater) {
    enum class DataFile { Writable, Unwritable, Missing };
    struct Case {
        const char* what;
        std::string to;
        int defaultUseable;
        DataFile dataFile;
        std::string verdict;  // the warning that gives the copy up, also a notice
    };
    const std::string limit = "Der Grenzwert fuer den Fehlerzaehler wurde erreicht";
    const std::string noServer = "Fuer den Empfaenger 'x@elsewhere.test' wurde kein gueltiger SMTP-Server";
    const std::vector<Case> cases = {
        {"try limit", "reject-rcpt@example.test", 1, DataFile::Writable, limit},
        {"undeliverable", "x@elsewhere.test", 0, DataFile::Writable, noServer},
        {"try limit, data file not writable", "reject-rcpt@example.test", 1, DataFile::Unwritable, limit},
        {"undeliverable, data file not writable", "x@elsewhere.test", 0, DataFile::Unwritable, noServer},
        {"undeliverable, no data file", "x@example.test", 1, DataFile::Missing, "konnte die Datendatei"},
    };
    settings_.SendMaxTry = 1;
    Publish();
    // A file where the day folder of the bad-mail folder would be: the move fails.
    const std::string blocker = ProgramPaths.QueueBadDir + Day();
    // A folder in the place of the queue folder's lock file: no write there takes the lock.
    const std::string lockFile = InQueue(".ini.lock");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name =
            Queue("srv-user-POP-givenup" + std::to_string(++n), c.to, Message("Given up"), c.defaultUseable);
        if (c.dataFile == DataFile::Missing) fs::remove(InQueue(name + ".info"));
        if (c.dataFile == DataFile::Unwritable) {
            fs::remove(lockFile);
            fs::create_directory(lockFile);
        }
        const std::string dataBefore =
            c.dataFile == DataFile::Missing ? "" : ReadFile(InQueue(name + ".info"));
        fs::remove_all(blocker);  // the day folder of the case before
        WriteFile(blocker, "");

        Run();
        EXPECT_EQ(CountLog(c.verdict, kEventWarning), 1) << LogText();
        EXPECT_EQ(CountNotices(c.verdict), 1);
        EXPECT_EQ(CountNotices("Das Verzeichniss"), 1);
        EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        if (c.dataFile == DataFile::Writable) {
            platform::IniForget(InQueue(name + ".info"));
            EXPECT_EQ(platform::GetPrivateProfileString("Send", "GivenUp", "", 16, InQueue(name + ".info")),
                      "1");
        } else if (c.dataFile == DataFile::Unwritable) {
            EXPECT_EQ(ReadFile(InQueue(name + ".info")), dataBefore);
            EXPECT_EQ(CountLog("In die Datendatei '" + InQueue(name + ".info") +
                               "' konnte nicht geschrieben werden ("),
                      1);
        }

        // Still blocked, twice: nothing is tried or reported again, only the move.
        for (int again = 0; again < 2; ++again) {
            Run();
            EXPECT_EQ(CountLog("wird versendet"), 0) << LogText();
            EXPECT_EQ(CountLog(c.verdict), 0);
            EXPECT_EQ(CountLog("konnte nicht geschrieben werden"), 0);
            EXPECT_TRUE(notices_.empty());
            EXPECT_EQ(CountLog("Verschieben der Email '" + name + "' in den BadMail-Ordner"), 1);
            EXPECT_EQ(CountLog("Das Verzeichniss"), 0);  // logged once per episode
            EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        }
        EXPECT_EQ(CountMailLog(name + "|Versand an "), 1);

        fs::remove(blocker);
        fs::remove(lockFile);
        Run();
        EXPECT_EQ(CountLog("wird versendet"), 0) << LogText();
        EXPECT_TRUE(notices_.empty());
        EXPECT_EQ(Queued(), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(InBad(name + ".EML")));
        EXPECT_EQ(fs::exists(InBad(name + ".info")), c.dataFile != DataFile::Missing);
        EXPECT_EQ(SendErrorOf(name), "<none>");
    }
    EXPECT_EQ(Servers().RecordedMailsTo("reject-rcpt@example.test").size(), 0u);
}

// A verdict whose mark the data file cannot take (or a copy without data file) is kept by
// the copy's history entry: after a restart the copy is neither sent nor reported again,
// only moved once its folder takes it, and the entry goes with it.
TEST_F(SendQueueTest, VerdictThatTheDataFileCannotTakeHoldsAfterARestart) {
    enum class DataFile { Unwritable, Missing };
    struct Case {
        const char* what;
        std::string to;
        int defaultUseable;
        DataFile dataFile;
        bool sent;
        std::string verdict;  // the line of the verdict
    };
    const std::string limit = "Der Grenzwert fuer den Fehlerzaehler wurde erreicht";
    const std::string noServer = "Fuer den Empfaenger 'x@elsewhere.test' wurde kein gueltiger SMTP-Server";
    const std::string sentTo = UniqueRecipient();
    const std::vector<Case> cases = {
        {"try limit", "reject-rcpt@example.test", 1, DataFile::Unwritable, false, limit},
        {"undeliverable", "x@elsewhere.test", 0, DataFile::Unwritable, false, noServer},
        {"undeliverable, no data file", "x@example.test", 1, DataFile::Missing, false,
         "konnte die Datendatei"},
        {"sent", sentTo, 1, DataFile::Unwritable, true, "wurde erfolgreich versandt"},
    };
    settings_.SendMaxTry = 1;
    Publish();
    const std::string lockFile = InQueue(".ini.lock");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name =
            Queue("srv-user-POP-kept" + std::to_string(++n), c.to, Message("Kept"), c.defaultUseable);
        if (c.dataFile == DataFile::Missing) fs::remove(InQueue(name + ".info"));
        if (c.dataFile == DataFile::Unwritable) fs::create_directory(lockFile);
        // A file where the day folder of the target would be: the move fails.
        const std::string blocker = (c.sent ? ProgramPaths.QueueArchivDir : ProgramPaths.QueueBadDir) + Day();
        fs::remove_all(blocker);  // the day folder of the case before
        WriteFile(blocker, "");
        const std::string history = GetMailInfoFileName(name);
        const auto kept = [&] {
            platform::IniForget(history);
            return platform::GetPrivateProfileString("SendVerdict", GetMailInfoKey(name), "", 64, history);
        };

        Run();
        EXPECT_EQ(CountLog(c.verdict), 1) << LogText();
        EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        EXPECT_EQ(kept(), c.sent ? "Delivered" : "GivenUp");

        // Restarts while the folder is still blocked: nothing is sent, tried or reported again.
        for (int restart = 0; restart < 2; ++restart) {
            ForgetSendVerdictsForTests();
            ForgetHistoryWritesForTests();
            Run();
            EXPECT_EQ(CountLog("wird versendet"), 0) << LogText();
            EXPECT_EQ(CountLog(c.verdict), 0);
            EXPECT_EQ(CountLog("konnte nicht geschrieben werden"), 0);
            EXPECT_TRUE(notices_.empty());
            EXPECT_TRUE(fs::exists(InQueue(name + ".EML")));
        }
        EXPECT_EQ(CountMailLog(name + "|Versand an "), 1);

        fs::remove(blocker);
        fs::remove(lockFile);
        ForgetSendVerdictsForTests();
        ForgetHistoryWritesForTests();
        Run();
        EXPECT_EQ(CountLog("wird versendet"), 0) << LogText();
        EXPECT_EQ(Queued(), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(c.sent ? InArchive(name + ".EML") : InBad(name + ".EML")));
        EXPECT_EQ(kept(), "");
    }
    EXPECT_EQ(Servers().RecordedMailsTo(sentTo).size(), 1u);
    EXPECT_EQ(Servers().RecordedMailsTo("reject-rcpt@example.test").size(), 0u);
}

TEST_F(SendQueueTest, StopLeavesTheCopyInHandUnlessItWasSent) {
    const std::string first = UniqueRecipient(), second = UniqueRecipient();
    const std::string a = Queue("srv-user-POP-stopa", first, Message("Stop a"));
    const std::string b = Queue("srv-user-POP-stopb", second, Message("Stop b"));

    // The stop comes while the first copy is being sent: it is aborted and stays as it was.
    stopAt_ = "wird der SMTP-Server 'Recorder' verwendet";
    Run();
    EXPECT_EQ(Servers().RecordedMailsTo(first).size(), 0u) << LogText();
    EXPECT_TRUE(fs::exists(InQueue(a + ".EML")));
    EXPECT_EQ(SendErrorOf(a), "<none>");
    EXPECT_EQ(MailLog().size(), 0u);
    EXPECT_EQ(CountLog("konnte nicht versandt werden"), 0);
    EXPECT_EQ(CountLog("wird versendet"), 1);  // the second copy is not touched
    EXPECT_EQ(CountLog("Der Versand der Mails ist abgeschlossen"), 1);

    // The stop comes after the first copy went out: it is archived all the same.
    StopRequested = 0;
    stopAt_ = "wurde erfolgreich versandt";
    Run();
    EXPECT_EQ(Servers().RecordedMailsTo(first).size(), 1u) << LogText();
    EXPECT_TRUE(fs::exists(InArchive(a + ".EML")));
    EXPECT_EQ(CountMailLog("|Versand an " + first + " erfolgreich"), 1);
    EXPECT_EQ(Servers().RecordedMailsTo(second).size(), 0u);
    EXPECT_TRUE(fs::exists(InQueue(b + ".EML")));
}

}  // namespace
