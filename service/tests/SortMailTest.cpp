// Sorting an incoming pair to one queued copy per recipient, re-sorting a queued copy, and
// the pick-up of mails dropped into Queue/Temp, in a temporary program folder with a
// published configuration. SMTP servers are stubs on 127.0.0.1 that count connections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/RunTimeFiles.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/Ini.h"
#include "service/DroppedMails.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"
#include "service/SortMail.h"
#include "testsupport/FakeServer.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace {

namespace fs = std::filesystem;

const char* const kBase = "HOST-USER-POP-MSG1";

// An SMTP server on 127.0.0.1 for any number of connections: it greets and says yes to
// everything, or (`refuse`) closes each connection at once, which the client takes for
// "no connection".
class SmtpStub {
  public:
    explicit SmtpStub(bool refuse = false) : refuse_(refuse) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = listener_.Accept(std::chrono::milliseconds(50));
                if (fd < 0) continue;
                ++connections_;
                if (!refuse_) {
                    testsupport::Peer peer(fd);
                    peer.Send("220 stub\r\n");
                    for (std::string line = peer.Line(); !line.empty(); line = peer.Line()) {
                        if (line.rfind("QUIT", 0) == 0) {
                            peer.Send("221 bye\r\n");
                            break;
                        }
                        peer.Send("250 ok\r\n");
                    }
                }
                close(fd);
            }
        });
    }
    ~SmtpStub() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return listener_.Port(); }
    int Connections() const { return connections_; }
    void Refuse(bool refuse) { refuse_ = refuse; }

  private:
    std::atomic<bool> refuse_;
    testsupport::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

SMTPStructTag Server(int id, int port, const std::string& domains, int isDefault = 0) {
    SMTPStructTag server;
    server.id = id;
    server.Active = 1;
    server.Server = "127.0.0.1";
    server.Port = port;
    server.Domain = domains;
    server.Default = isDefault;
    return server;
}

struct CopyOf {
    std::string to;
    std::string defaultUseable;
    bool operator==(const CopyOf&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CopyOf& copy) {
    return out << "{" << copy.to << ", " << copy.defaultUseable << "}";
}

class SortMailTest : public ServiceTestFixture {
  protected:
    SortMailTest() : ServiceTestFixture("zorvan sort") {}
    void SetUp() override {
        ServiceTestFixture::SetUp();
        ExternList.clear();
        BeginHistoryRun();
        settings_.Postmaster = "pm@example.test";
        settings_.timeOutConnection = 5;
        settings_.timeOutTransfer = 5;
        Publish({Server(1, smtp_.Port(), "example.test")});
        record_.Description = "Alpha";
        record_.Server = "pop.example.test";
        record_.Username = "user";
    }
    void TearDown() override {
        CommitIncomingMails();
        ExternList.clear();
        ServiceTestFixture::TearDown();
    }

    void Publish(SMTPStructList servers) { PublishConfig(settings_, std::move(servers)); }

    std::string Queue(const std::string& file) const { return ProgramPaths.QueueQueueDir + file; }

    // An incoming pair in Queue/Temp as storing leaves it for the sorting.
    void StorePair(const std::string& header, const std::string& modifyAdress = "",
                   const std::string& base = kBase) {
        const std::string info = Temp(base + ".info");
        fs::remove(info);
        fs::remove(Temp(base + ".EML"));
        ASSERT_EQ(WritePOPStruct(settings_, 0, record_, info, PasswordStorage::Omitted), 1);
        platform::IniBatch batch(info);
        batch.WriteString("Status", "Download", "1");
        batch.WriteString("Status", "Stage", kStageStored);
        if (!modifyAdress.empty()) batch.WriteString("Modify", "Adress", modifyAdress);
        ASSERT_TRUE(batch.Commit());
        mail_.SetHeaderAndBody(header, "Hallo");
        ASSERT_EQ(mail_.SaveToFile(Temp(base + ".EML")), "");
    }
    int Sort(EmailClass* mail, const std::string& base = kBase) {
        return SortEmail(record_, mail, Temp(base + ".EML"), Temp(base + ".info"), base);
    }

    // The entries of a folder, dot files (the INI lock) left out.
    static std::vector<std::string> Entries(const std::string& folder) {
        return NamesIn(folder, [](const std::string& name) { return name.front() != '.'; });
    }
    // Recipient and flag of each queued copy, in the order of their numbers.
    std::vector<CopyOf> Copies(const std::string& base = kBase) {
        std::vector<CopyOf> copies;
        for (int n = 0; n < 100; ++n) {
            const std::string info = Queue(base + "_" + std::to_string(n) + ".info");
            if (!fs::is_regular_file(info)) continue;
            EXPECT_TRUE(fs::exists(Queue(base + "_" + std::to_string(n) + ".EML"))) << n;
            copies.push_back({platform::GetPrivateProfileString("Send", "To", "", 1 << 16, info),
                              platform::GetPrivateProfileString("Send", "DefaultUseable", "", 64, info)});
        }
        return copies;
    }

    SmtpStub smtp_;
    ConfigStructTag settings_;
    POPStructTag record_;
    EmailClass mail_;
};

// ---- The rules ------------------------------------------------------------------------

TEST_F(SortMailTest, EachRuleGivesItsCopies) {
    struct Case {
        const char* what;
        std::string modifyAdress;
        int sentToType;
        std::string sendToAdress, recordHeader, settingsHeader, recordCatchall, settingsCatchall;
        std::string header;
        const char* kind;
        std::vector<CopyOf> want;
    };
    const std::string plain = "From: x@outside.test\r\nTo: to@example.test\r\nSubject: s";
    const std::vector<Case> cases = {
        {"Modify wins over everything, even for domains no server lists",
         "a@one.test  b@two.test",
         1,
         "boss@example.test",
         "",
         "",
         "",
         "",
         plain,
         "Modified",
         {{"a@one.test", "1"}, {"b@two.test", "1"}}},
        {"fixed delivery",
         "",
         1,
         "boss@example.test other@two.test",
         "",
         "",
         "",
         "",
         plain,
         "Fix",
         {{"boss@example.test", "1"}, {"other@two.test", "1"}}},
        {"named header, folded, with display names and a comma in quotes",
         "",
         0,
         "",
         "X-Rcpt Resent-To",
         "",
         "",
         "",
         "From: x@outside.test\r\nTo: to@example.test\r\n"
         "X-Rcpt: \"Doe, John\" <john@example.test>,\r\n Mary Major <mary@example.test>,\r\n"
         "\tfar@elsewhere.test\r\nResent-To: (boss) boss@example.test\r\nSubject: s",
         "Erkannt",
         {{"john@example.test", "0"}, {"mary@example.test", "0"}, {"boss@example.test", "0"}}},
        {"header names of the settings, none present: catch-all, not To",
         "",
         0,
         "",
         "",
         "X-Rcpt",
         "catch@example.test",
         "pm@example.test",
         plain,
         "CatchAll",
         {{"catch@example.test", "1"}}},
        {"To and Cc, the same address twice",
         "",
         0,
         "",
         "",
         "",
         "",
         "",
         "From: x@outside.test\r\nTo: Someone <dup@example.test>\r\nCc: dup@example.test, \"Other\" "
         "<other@example.test>\r\nSubject: s",
         "Erkannt",
         {{"dup@example.test", "0"}, {"other@example.test", "0"}}},
        {"no server for any header address: catch-all of the settings",
         "",
         0,
         "",
         "",
         "",
         "",
         "pm@example.test",
         "From: x@outside.test\r\nTo: a@elsewhere.test\r\nSubject: s",
         "CatchAll",
         {{"pm@example.test", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramPaths.QueueQueueDir);
        fs::create_directories(ProgramPaths.QueueQueueDir);
        settings_.Header = c.settingsHeader;
        settings_.Catchall = c.settingsCatchall;
        Publish({Server(1, smtp_.Port(), "example.test")});
        record_.SentToType = c.sentToType;
        record_.SendToAdress = c.sendToAdress;
        record_.Header = c.recordHeader;
        record_.Catchall = c.recordCatchall;
        StorePair(c.header, c.modifyAdress);
        const std::string made = std::string("(") + c.kind + ") wird eine Mail erzeugt";
        const int before = CountInRing(made);
        EXPECT_EQ(Sort(&mail_), 1);
        EXPECT_EQ(Copies(), c.want);
        EXPECT_EQ(CountInRing(made) - before, static_cast<int>(c.want.size()));
    }
    EXPECT_EQ(CountInRing("Der Empfaenger 'far@elsewhere.test' (erkannt) wird ignoriert"), 1);
    EXPECT_EQ(CountInRing("wurde vom SMTP-Server akzeptiert"), 5);
    EXPECT_TRUE(notices_.empty());
}

// An address named twice, by any rule, gets one copy: the first place counts, and display
// names, angle brackets and letter case make no other address. Header addresses are checked
// once each.
TEST_F(SortMailTest, AnAddressNamedTwiceGetsOneCopy) {
    struct Case {
        const char* what;
        std::string modifyAdress;
        int sentToType;
        std::string sendToAdress, recordHeader, recordCatchall;
        std::string header;
        std::vector<CopyOf> want;
        int checks;  // connections of the address check
    };
    const std::string plain = "From: x@outside.test\r\nTo: to@example.test\r\nSubject: s";
    const std::vector<Case> cases = {
        {"Modify",
         "b@example.test a@example.test B@Example.Test <a@example.test> b@example.test",
         0,
         "",
         "",
         "",
         plain,
         {{"b@example.test", "1"}, {"a@example.test", "1"}},
         0},
        {"fixed delivery",
         "",
         1,
         "<Boss@Example.test> boss@example.test other@example.test BOSS@EXAMPLE.TEST",
         "",
         "",
         plain,
         {{"<Boss@Example.test>", "1"}, {"other@example.test", "1"}},
         0},
        {"named headers",
         "",
         0,
         "",
         "X-Rcpt Resent-To",
         "",
         "From: x@outside.test\r\nX-Rcpt: Mary <mary@example.test>, mary@example.test,\r\n"
         " \"Doe, John\" <john@example.test>\r\nResent-To: MARY@example.test, John@Example.Test\r\nSubject: "
         "s",
         {{"mary@example.test", "0"}, {"john@example.test", "0"}},
         2},
        {"To and Cc, in another letter case and twice in one field",
         "",
         0,
         "",
         "",
         "",
         "From: x@outside.test\r\nTo: b@example.test, Someone <a@example.test>, B@example.test\r\n"
         "Cc: \"A\" <A@EXAMPLE.TEST>, c@example.test, a@example.test\r\nSubject: s",
         {{"b@example.test", "0"}, {"a@example.test", "0"}, {"c@example.test", "0"}},
         3},
        {"catch-all",
         "",
         0,
         "",
         "",
         "pm@example.test PM@example.test <pm@example.test> x@example.test",
         "From: x@outside.test\r\nSubject: s",
         {{"pm@example.test", "1"}, {"x@example.test", "1"}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramPaths.QueueQueueDir);
        fs::create_directories(ProgramPaths.QueueQueueDir);
        record_.SentToType = c.sentToType;
        record_.SendToAdress = c.sendToAdress;
        record_.Header = c.recordHeader;
        record_.Catchall = c.recordCatchall;
        StorePair(c.header, c.modifyAdress);
        const int connections = smtp_.Connections();
        EXPECT_EQ(Sort(&mail_), 1);
        EXPECT_EQ(Copies(), c.want);
        EXPECT_EQ(smtp_.Connections() - connections, c.checks);
    }
    EXPECT_EQ(CountInRing("ist mehrfach genannt und erhaelt eine Mail"), 13);
}

TEST_F(SortMailTest, DroppedMailGoesToTheCatchAllOfTheSettings) {
    settings_.Catchall = "pm@example.test other@example.test";
    Publish({Server(1, smtp_.Port(), "example.test")});
    record_ = POPStructTag{};
    record_.Description = record_.Server = "unknown";
    StorePair("To: to@example.test\r\nSubject: s");
    EXPECT_EQ(Sort(nullptr), 1);
    EXPECT_EQ(Copies(), (std::vector<CopyOf>{{"pm@example.test", "1"}, {"other@example.test", "1"}}));
    EXPECT_EQ(smtp_.Connections(), 0);  // without a mail there are no headers to check
}

TEST_F(SortMailTest, RecipientsWithoutAnyCopyGoToTheBadFolder) {
    // Recipients found, but no SMTP server at all: nothing can carry the mail.
    Publish({});
    StorePair("To: to@example.test\r\nSubject: s", "a@example.test b@example.test");
    EXPECT_EQ(Sort(&mail_), 0);
    EXPECT_TRUE(Entries(ProgramPaths.QueueQueueDir).empty());
    EXPECT_EQ(CountInRing("Der Empfaenger 'a@example.test' (Modified) wird ignoriert"), 1);
    EXPECT_EQ(CountNotices("wird in den BadMail-Ordner verschoben"), 1);

    // No recipient at all.
    Publish({Server(1, smtp_.Port(), "example.test")});
    StorePair("Subject: s", "", "NOBODY");
    EXPECT_EQ(Sort(&mail_, "NOBODY"), 0);
    EXPECT_EQ(CountNotices("Es konnten keine Empfaenger ermittelt werden"), 1);
    EXPECT_TRUE(Entries(ProgramPaths.QueueQueueDir).empty());
}

TEST_F(SortMailTest, ModifyAdressIsReadWhole) {
    // Far beyond 1023 bytes: a list cut there would end in "x@example.te".
    std::string list;
    for (int i = 0; i < 60; ++i) list += "recipient" + std::to_string(i) + "@example.test ";
    list += "last@example.test";
    StorePair("Subject: s", list);
    EXPECT_EQ(Sort(&mail_), 1);
    const auto copies = Copies();
    ASSERT_EQ(copies.size(), 61u);
    EXPECT_EQ(copies.back().to, "last@example.test");
}

// ---- The copies ------------------------------------------------------------------------

TEST_F(SortMailTest, CopyDataFileIsTheIncomingOneWithoutStagePlusSend) {
    StorePair("Subject: s", "a@example.test");
    const std::string incoming = ReadFile(Temp(std::string(kBase) + ".info"));
    ASSERT_NE(incoming.find("Stage=stored\r\n"), std::string::npos);
    EXPECT_EQ(Sort(&mail_), 1);

    std::string want = incoming;
    want.erase(want.find("Stage=stored\r\n"), std::string("Stage=stored\r\n").size());
    want += "[Send]\r\nTo=a@example.test\r\nDefaultUseable=1\r\n";
    EXPECT_EQ(ReadFile(Queue(std::string(kBase) + "_0.info")), want);
    EXPECT_EQ(ReadFile(Queue(std::string(kBase) + "_0.EML")), ReadFile(Temp(std::string(kBase) + ".EML")));
    // The incoming pair is the caller's to move; its "Stage" stays for the sync point.
    EXPECT_EQ(GetMailStage(Temp(std::string(kBase) + ".info")), kStageStored);
}

TEST_F(SortMailTest, CopyDataFileReplacesAnOldSendSection) {
    // Whatever an external program left under "Send" of the incoming pair, each copy has
    // its own recipient, and the other keys stay.
    const std::string info = Temp(std::string(kBase) + ".info");
    WriteFile(info,
              "[POP.0]\r\nServer=pop.example.test\r\n[Send]\r\nTo=old@example.test\r\nNote=keep\r\n\r\n"
              "[Status]\r\nStage=stored\r\nDownload=1");
    WriteFile(Temp(std::string(kBase) + ".EML"), "Subject: s\r\n\r\nHallo\r\n");
    settings_.Catchall = "a@example.test b@example.test";
    Publish({Server(1, smtp_.Port(), "example.test")});
    EXPECT_EQ(Sort(nullptr), 1);
    EXPECT_EQ(ReadFile(Queue(std::string(kBase) + "_1.info")),
              "[POP.0]\r\nServer=pop.example.test\r\n[Send]\r\nNote=keep\r\nTo=b@example.test\r\n"
              "DefaultUseable=1\r\n\r\n[Status]\r\nDownload=1");
    EXPECT_EQ(Copies(), (std::vector<CopyOf>{{"a@example.test", "1"}, {"b@example.test", "1"}}));
}

// A copy that cannot be written is no verdict on the mail: no copy of it stays (neither
// those written before nor one an earlier sorting left behind the failed one), other
// mails' files stay, and the postmaster hears of it once per episode, not per mail.
TEST_F(SortMailTest, ACopyThatCannotBeWrittenLeavesNoCopy) {
    EndIncomingWriteEpisode();  // whatever an earlier test left
    // A copy of copy 1, not of ours.
    const std::string other = kBase + std::string("_1_0.EML");
    for (const char* blocked : {"_0.info", "_1.info", "_1.EML", "_2.EML"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(ProgramPaths.QueueQueueDir);
        fs::create_directories(Queue(kBase + std::string(blocked)) + "/x");
        WriteFile(Queue(kBase + std::string("_3.EML")), "left by an earlier sorting");
        WriteFile(Queue(kBase + std::string("_3.info")), "[Send]\r\nTo=d@example.test\r\n");
        WriteFile(Queue(other), "another mail");
        StorePair("Subject: s", "a@example.test b@example.test c@example.test");
        EXPECT_EQ(Sort(&mail_), kSortWriteFailed);
        std::vector<std::string> want{kBase + std::string(blocked), other};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), want);
        // The incoming pair is the caller's to remove.
        EXPECT_TRUE(fs::exists(Temp(kBase + std::string(".EML"))));
    }
    EXPECT_EQ(CountInRing("konnte nicht nach"), 4);
    EXPECT_EQ(CountNotices("konnte nicht nach"), 1);
    EXPECT_EQ(CountNotices("BadMail"), 0);
}

TEST_F(SortMailTest, SortingAgainGivesTheSameCopies) {
    StorePair("Subject: s", "a@example.test b@other.test c@example.test");
    EXPECT_EQ(Sort(&mail_), 1);
    const auto first = Entries(ProgramPaths.QueueQueueDir);
    const std::string data = ReadFile(Queue(std::string(kBase) + "_2.info"));
    ASSERT_EQ(first.size(), 6u);
    // As a recovery after a crash does: the same pair once more.
    EXPECT_EQ(Sort(&mail_), 1);
    EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), first);
    EXPECT_EQ(ReadFile(Queue(std::string(kBase) + "_2.info")), data);
}

TEST_F(SortMailTest, CopiesOfAQueuedCopyLieBesideIt) {
    StorePair("Subject: s", "a@example.test");
    // A queued copy without "Send" (its own base name in Queue/Queue).
    fs::rename(Temp(std::string(kBase) + ".EML"), Queue("Q-COPY_0.EML"));
    fs::rename(Temp(std::string(kBase) + ".info"), Queue("Q-COPY_0.info"));
    EXPECT_EQ(SortEmailFromFile(Queue("Q-COPY_0.EML"), Queue("Q-COPY_0.info")), 1);
    EXPECT_EQ(Copies("Q-COPY_0"), (std::vector<CopyOf>{{"a@example.test", "1"}}));
    // The mail log names the copy by its key.
    FlushLogRings();
    EXPECT_NE(ReadFile(ProgramPaths.MailLogFileName).find("|COPY_0.EML|Email erzeugt ("), std::string::npos);
}

TEST_F(SortMailTest, SortEmailFromFileSortsOnlyDataFilesWithoutSend) {
    StorePair("To: a@example.test\r\nSubject: s", "a@example.test");
    const std::string mail = Temp(std::string(kBase) + ".EML");
    const std::string info = Temp(std::string(kBase) + ".info");
    // "Send" without a usable "To": sorted already; the caller moves it to the bad folder.
    ASSERT_TRUE(platform::WritePrivateProfileString("Send", "DefaultUseable", "1", info));
    EXPECT_EQ(SortEmailFromFile(mail, info), 0);
    ASSERT_TRUE(platform::WritePrivateProfileString("Send", std::nullopt, std::nullopt, info));
    ASSERT_TRUE(platform::WritePrivateProfileString("sEND", "To", "", info));
    EXPECT_EQ(SortEmailFromFile(mail, info), 0);
    EXPECT_TRUE(Entries(ProgramPaths.QueueQueueDir).empty());

    // No mailbox record, or no mail: nothing to sort.
    ASSERT_TRUE(platform::WritePrivateProfileString("sEND", std::nullopt, std::nullopt, info));
    const std::string withRecord = ReadFile(info);
    ASSERT_TRUE(platform::WritePrivateProfileString("POP.0", std::nullopt, std::nullopt, info));
    EXPECT_EQ(SortEmailFromFile(mail, info), 0);
    WriteFile(info, withRecord);
    platform::IniForget(info);
    EXPECT_EQ(SortEmailFromFile(Temp("missing.EML"), info), 0);
    EXPECT_TRUE(Entries(ProgramPaths.QueueQueueDir).empty());

    EXPECT_EQ(SortEmailFromFile(mail, info), 1);
    EXPECT_EQ(Copies(), (std::vector<CopyOf>{{"a@example.test", "1"}}));
}

// ---- Checking header addresses -----------------------------------------------------------

TEST_F(SortMailTest, UnreachableServerIsAskedOncePerSorting) {
    SmtpStub down(true);
    Publish({Server(1, smtp_.Port(), "example.test"), Server(2, down.Port(), "down.test")});
    record_.Header = "X-Rcpt";
    StorePair("X-Rcpt: a@down.test, b@example.test, c@down.test, d@down.test\r\nSubject: s");

    EXPECT_EQ(Sort(&mail_), 1);
    EXPECT_EQ(down.Connections(), 1);
    EXPECT_EQ(smtp_.Connections(), 1);
    // Every address keeps its line and its copy; one notice covers them.
    EXPECT_EQ(CountInRing("konnte nicht auf dem SMTP-Server ueberprueft werden"), 3);
    EXPECT_EQ(CountNotices("konnte nicht auf dem SMTP-Server ueberprueft werden"), 1);
    EXPECT_EQ(
        Copies(),
        (std::vector<CopyOf>{
            {"a@down.test", "0"}, {"b@example.test", "0"}, {"c@down.test", "0"}, {"d@down.test", "0"}}));

    // The next sorting asks again, but the server is still down: no second notice.
    EXPECT_EQ(Sort(&mail_), 1);
    EXPECT_EQ(down.Connections(), 2);
    EXPECT_EQ(CountInRing("konnte nicht auf dem SMTP-Server ueberprueft werden"), 6);
    EXPECT_EQ(CountNotices("konnte nicht auf dem SMTP-Server ueberprueft werden"), 1);
}

TEST_F(SortMailTest, ReachableServerEndsTheEpisode) {
    record_.Header = "X-Rcpt";
    StorePair("X-Rcpt: a@example.test\r\nSubject: s");
    for (bool down : {true, true, false, true}) {
        smtp_.Refuse(down);
        EXPECT_EQ(Sort(&mail_), 1);
    }
    EXPECT_EQ(CountInRing("ueberprueft werden"), 3);
    EXPECT_EQ(CountNotices("ueberprueft werden"), 2);
}

// Line breaks and tabs of the mail (inside quoted addresses, a folded Date) add no log
// entries: the hostile mail logs as many entries as its clean twin.
TEST_F(SortMailTest, MailTextAddsNoLogEntries) {
    record_.Header = "X-Rcpt";
    const auto entriesOfASorting = [&](const std::string& header, const std::string& base) {
        const int before = LogRingIndex;
        StorePair(header, "", base);
        EXPECT_EQ(Sort(&mail_, base), 1);
        return LogRingIndex - before;
    };
    const int clean = entriesOfASorting(
        "X-Rcpt: \"a b\"@example.test, \"c Warnung|x\"@example.test, \"d e\"@example.test\r\n"
        "Date: Mon, 14 Dec 2026 08:00:00 +0100\r\nSubject: s",
        "HOST-USER-POP-CLEAN");
    const int hostile = entriesOfASorting(
        "X-Rcpt: \"a\r\n b\"@example.test, \"c\tWarnung|x\"@example.test, \"d\r\n\te\"@example.test\r\n"
        "Date: Mon, 14 Dec 2026\r\n 08:00:00 +0100\r\nSubject: s",
        "HOST-USER-POP-HOSTILE");
    EXPECT_GT(clean, 0);
    EXPECT_EQ(hostile, clean);
    for (const std::string& entry : LogRingTexts()) EXPECT_EQ(entry.find('\t'), std::string::npos) << entry;
}

// ---- Dropped mails --------------------------------------------------------------------------

class DroppedMailTest : public SortMailTest {
  protected:
    void SetUp() override {
        SortMailTest::SetUp();
        settings_.Catchall = "pm@example.test";
        Publish({Server(1, smtp_.Port(), "example.test")});
    }
    void Drop(const std::string& name, const std::string& text = "Subject: dropped\r\n\r\nHallo\r\n") {
        WriteFile(Temp(name), text);
    }
    // A pick-up name "<base>~<yymmddHHMMSS>" as "<base>~T": the time of the pick-up varies.
    static std::string Normal(const std::string& name) {
        static const std::regex stamp("~[0-9]{12}");
        return std::regex_replace(name, stamp, "~T");
    }
    static std::vector<std::string> Normal(std::vector<std::string> names) {
        for (std::string& name : names) name = Normal(name);
        return names;
    }
    // The base name of the pair in the day folder of `folder` whose name begins with `base`.
    std::string Picked(const std::string& folder, const std::string& base) {
        for (const std::string& name : Entries(DayFolder(folder))) {
            if (name.starts_with(base) && name.ends_with(".EML")) return name.substr(0, name.size() - 4);
        }
        return "<none>";
    }
    static std::string Stamp(time_t t) { return "~" + FormatLocalTime(t, "%y%m%d%H%M%S"); }
};

TEST_F(DroppedMailTest, TakenOnlyOnceUnchanged) {
    Drop("scan.EML", "Subject: dropped\r\n\r\nHal");
    SearchUnhandledMails();
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), (std::vector<std::string>{"scan.EML"}));
    // Still being written.
    std::ofstream(Temp("scan.EML"), std::ios::app) << "lo\r\n";
    SearchUnhandledMails();
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), (std::vector<std::string>{"scan.EML"}));
    EXPECT_TRUE(Entries(ProgramPaths.QueueQueueDir).empty());

    SearchUnhandledMails();
    EXPECT_TRUE(Entries(ProgramPaths.QueueTempDir).empty());
    EXPECT_EQ(Normal(Entries(ProgramPaths.QueueQueueDir)),
              (std::vector<std::string>{"scan~T_0.EML", "scan~T_0.info"}));
    const std::string picked = Picked(ProgramPaths.QueueArchivDir, "scan");
    EXPECT_EQ(Normal(picked), "scan~T");
    EXPECT_EQ(ReadFile(Queue(picked + "_0.EML")), "Subject: dropped\r\n\r\nHallo\r\n");
    EXPECT_EQ(Copies(picked), (std::vector<CopyOf>{{"pm@example.test", "1"}}));
    EXPECT_EQ(CountInRing("Es wurde die Datei 'scan.EML' im Eingangsverzeichniss gefunden"), 1);

    // The incoming pair is archived, with the record "unknown" and without "Stage".
    const std::string info = DayFolder(ProgramPaths.QueueArchivDir) + picked + ".info";
    ASSERT_TRUE(fs::exists(DayFolder(ProgramPaths.QueueArchivDir) + picked + ".EML"));
    EXPECT_EQ(platform::GetPrivateProfileString("POP.0", "Description", "", 100, info), "unknown");
    EXPECT_EQ(platform::GetPrivateProfileString("POP.0", "Server", "", 100, info), "unknown");
    EXPECT_EQ(platform::GetPrivateProfileString("Status", "Download", "", 100, info), "1");
    EXPECT_EQ(GetMailStage(info), "");
    EXPECT_EQ(platform::GetPrivateProfileString("Send", "To", "", 100, info), "");
}

TEST_F(DroppedMailTest, OnlyRegularMailFilesWithoutDataFile) {
    Drop("lower.eml");
    Drop("note.txt");
    Drop("pair.EML");
    WriteFile(Temp("pair.info"), "[Status]\r\nDownload=1\r\n");
    Drop(".hidden.EML.part");
    fs::create_directory(Temp("folder.EML"));
    ASSERT_EQ(mkfifo(Temp("pipe.EML").c_str(), 0600), 0);
    const std::string outside = dir_ / "outside.EML";
    WriteFile(outside, "Subject: outside\r\n\r\nx\r\n");
    fs::create_symlink(outside, Temp("link.EML"));

    SearchUnhandledMails();
    SearchUnhandledMails();
    SearchUnhandledMails();
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir),
              (std::vector<std::string>{"folder.EML", "link.EML", "note.txt", "pair.EML", "pair.info",
                                        "pipe.EML"}));
    EXPECT_EQ(Normal(Entries(ProgramPaths.QueueQueueDir)),
              (std::vector<std::string>{"lower~T_0.EML", "lower~T_0.info"}));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(ReadFile(Temp("pair.info")), "[Status]\r\nDownload=1\r\n");
}

TEST_F(DroppedMailTest, TheSameNameDroppedTwiceGivesTwoMails) {
    Drop("scan.EML", "Subject: first\r\n\r\n1\r\n");
    SearchUnhandledMails();
    SearchUnhandledMails();
    Drop("scan.EML", "Subject: second\r\n\r\n2\r\n");
    SearchUnhandledMails();
    SearchUnhandledMails();
    const std::vector<std::string> archived = Entries(DayFolder(ProgramPaths.QueueArchivDir));
    ASSERT_EQ(archived.size(), 4u);
    std::vector<std::string> contents;
    for (const std::string& name : archived) {
        if (!name.ends_with(".EML")) continue;
        const std::string base = name.substr(0, name.size() - 4);
        EXPECT_TRUE(fs::exists(DayFolder(ProgramPaths.QueueArchivDir) + base + ".info"));
        contents.push_back(ReadFile(Queue(base + "_0.EML")));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents,
              (std::vector<std::string>{"Subject: first\r\n\r\n1\r\n", "Subject: second\r\n\r\n2\r\n"}));
}

// A name that any file of a pair or of its copies still holds in Queue/Queue or Queue/Temp
// is never taken again: the sorting would overwrite an earlier drop's waiting copies.
TEST_F(DroppedMailTest, APickUpNameWithFilesLeftIsNotTakenAgain) {
    settings_.Catchall = "pm@example.test other@example.test";
    Publish({Server(1, smtp_.Port(), "example.test")});
    // Copies "_1" of earlier drops under every name the pick-up may choose in the next
    // seconds (and under the name of a counter), and a data file in Queue/Temp for "~1".
    std::vector<std::string> left{Queue("scan~1_1.EML"), Queue("scan~1_1.info")};
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 10; ++t) {
        left.push_back(Queue("scan" + Stamp(t) + "_1.EML"));
        left.push_back(Queue("SCAN" + Stamp(t) + "_1.info"));  // letter case does not count
        left.push_back(Temp("scan" + Stamp(t) + "~1.info"));
    }
    for (const std::string& file : left) WriteFile(file, "earlier " + file);

    Drop("scan.EML");
    SearchUnhandledMails();
    SearchUnhandledMails();
    for (const std::string& file : left) EXPECT_EQ(ReadFile(file), "earlier " + file);
    const std::string picked = Picked(ProgramPaths.QueueArchivDir, "scan");
    EXPECT_TRUE(std::regex_match(picked, std::regex("scan~[0-9]{12}~2"))) << picked;
    EXPECT_EQ(Copies(picked), (std::vector<CopyOf>{{"pm@example.test", "1"}, {"other@example.test", "1"}}));
}

// A dropped name too long for the names made from it is cut, not refused at every pick-up.
TEST_F(DroppedMailTest, ALongNameIsCut) {
    // 254 bytes with ".EML": the longest name a drop can have.
    const std::string longBase = std::string(200, 'a') + std::string(50, 'b');
    Drop(longBase + ".EML");
    SearchUnhandledMails();
    SearchUnhandledMails();
    EXPECT_TRUE(Entries(ProgramPaths.QueueTempDir).empty());
    const std::string picked = Picked(ProgramPaths.QueueArchivDir, std::string(150, 'a'));
    ASSERT_NE(picked, "<none>");
    EXPECT_LE(picked.size(), kMaxMailNameLength);
    EXPECT_TRUE(longBase.starts_with(picked.substr(0, picked.rfind('~'))));
    EXPECT_EQ(Copies(picked), (std::vector<CopyOf>{{"pm@example.test", "1"}}));
}

// A mail whose pick-up failed waits under its pick-up name; the next pick-up puts its own
// stamp in place of the earlier one, not beside it. A name that only looks similar keeps
// what it has.
TEST_F(DroppedMailTest, APickUpNameGetsNoSecondStamp) {
    Drop("scan~261214100000.EML", "Subject: first\r\n\r\n1\r\n");
    Drop("scan~261214100000~3.EML", "Subject: second\r\n\r\n2\r\n");
    Drop("report~2612.EML", "Subject: third\r\n\r\n3\r\n");
    SearchUnhandledMails();
    SearchUnhandledMails();
    EXPECT_TRUE(Entries(ProgramPaths.QueueTempDir).empty());
    std::vector<std::string> picked;
    for (const std::string& name : Entries(DayFolder(ProgramPaths.QueueArchivDir))) {
        if (name.ends_with(".EML")) picked.push_back(name);
    }
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_TRUE(std::regex_match(picked[0], std::regex("report~2612~[0-9]{12}\\.EML"))) << picked[0];
    for (size_t i : {1, 2}) {
        EXPECT_TRUE(std::regex_match(picked[i], std::regex("scan~[0-9]{12}(~1)?\\.EML"))) << picked[i];
        EXPECT_EQ(picked[i].find("261214100000"), std::string::npos) << picked[i];
    }
}

TEST_F(DroppedMailTest, WithoutRecipientToTheBadFolder) {
    settings_.Catchall = "";
    Publish({Server(1, smtp_.Port(), "example.test")});
    Drop("nobody.EML");
    SearchUnhandledMails();
    SearchUnhandledMails();
    EXPECT_TRUE(Entries(ProgramPaths.QueueTempDir).empty());
    EXPECT_TRUE(Entries(ProgramPaths.QueueQueueDir).empty());
    EXPECT_EQ(Normal(Entries(DayFolder(ProgramPaths.QueueBadDir))),
              (std::vector<std::string>{"nobody~T.EML", "nobody~T.info"}));
}

// The queue on a small file system with room for 0, 1, 2, ... pages more: a dropped mail
// whose data file or copy cannot be written loses only these; its mail file waits for the
// next pick-up, which takes it once there is room. Nothing goes to the bad-mail folder.
TEST_F(DroppedMailTest, AWriteThatFailsLeavesTheMailFileForTheNextPickUp) {
    EndIncomingWriteEpisode();  // whatever an earlier test left
    MountGuard mount(ProgramPaths.QueueDir);
    const std::string mountError = MountSmallQueue(mount, "256k");
    if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the queue: " << mountError;
    settings_.Catchall = "pm@example.test other@example.test";
    Publish({Server(1, smtp_.Port(), "example.test")});
    const std::string filler = ProgramPaths.QueueDir + "filler";
    Drop("scan.EML");

    int copyFailures = 0;
    bool taken = false;
    bool waitedForTheSyncPoint = false;
    for (int pages = 0; pages < 32 && !taken; ++pages) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(FillFileSystem(filler, pages), "");
        const int found = CountInRing("im Eingangsverzeichniss gefunden");
        for (int call = 0; call < 3 && CountInRing("im Eingangsverzeichniss gefunden") == found; ++call)
            SearchUnhandledMails();
        ASSERT_EQ(CountInRing("im Eingangsverzeichniss gefunden"), found + 1);
        if (PendingIncomingMailCount() == 1) {
            // Sorted, and only its archived data file found no room: the pair waits in
            // Queue/Temp for the next sync point, which finishes it once there is room.
            waitedForTheSyncPoint = true;
            ASSERT_EQ(FillFileSystem(filler, 32), "");
            ASSERT_TRUE(CommitIncomingMails());
            EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir).size(), 4u);
        }
        taken = Entries(ProgramPaths.QueueTempDir).empty();
        if (taken) break;
        const std::vector<std::string> left = Entries(ProgramPaths.QueueTempDir);
        ASSERT_EQ(left.size(), 1u);
        // Under a pick-up name, with one stamp however often the pick-up failed (and a
        // counter when the second's name was taken by itself).
        EXPECT_TRUE(std::regex_match(left[0], std::regex("scan~[0-9]{12}(~1)?\\.EML"))) << left[0];
        EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), std::vector<std::string>{});
        EXPECT_EQ(PendingIncomingMailCount(), 0u);
        copyFailures = CountInRing("konnte nicht nach");
    }
    ASSERT_TRUE(taken);
    EXPECT_GE(copyFailures, 2) << "no attempt failed at a copy";
    // One notice per cause: the failed writes, and the move that waited for room.
    EXPECT_EQ(notices_.size(), waitedForTheSyncPoint ? 2u : 1u);
    fs::remove(filler);
    EXPECT_TRUE(CommitIncomingMails());
    const std::string picked = Picked(ProgramPaths.QueueArchivDir, "scan");
    EXPECT_EQ(Copies(picked), (std::vector<CopyOf>{{"pm@example.test", "1"}, {"other@example.test", "1"}}));
    EXPECT_TRUE(Entries(ProgramPaths.QueueBadDir).empty());
}

// Run in a child process by ACrashAfterTheSortingKeepsTheBadTarget. Left out of normal runs.
TEST_F(DroppedMailTest, DISABLED_CrashChild) {
    ASSERT_NO_FATAL_FAILURE(UseParentFolder());
    settings_.Catchall = "";
    Publish({Server(1, smtp_.Port(), "example.test")});
    SearchUnhandledMails();
    SearchUnhandledMails();
    _exit(0);
}

// A dropped mail without recipient that a crash stops right after its sorting still goes
// to the bad-mail folder: its target is in the data file before the stage says "sorted".
TEST_F(DroppedMailTest, ACrashAfterTheSortingKeepsTheBadTarget) {
    Drop("nobody.EML");
    ASSERT_EQ(RunCrashChild("DroppedMailTest.DISABLED_CrashChild", "sorted"), 86);
    platform::IniForgetAll();
    const std::vector<std::string> left = Normal(Entries(ProgramPaths.QueueTempDir));
    ASSERT_EQ(left, (std::vector<std::string>{"nobody~T.EML", "nobody~T.info"}));
    RecoverUnfinishedMails();
    EXPECT_TRUE(Entries(ProgramPaths.QueueTempDir).empty());
    EXPECT_EQ(Normal(Entries(DayFolder(ProgramPaths.QueueBadDir))),
              (std::vector<std::string>{"nobody~T.EML", "nobody~T.info"}));
    EXPECT_TRUE(Entries(DayFolder(ProgramPaths.QueueArchivDir)).empty());
}

// ---- Crash order ---------------------------------------------------------------------------

// Run in a child process by CrashOrder: sorts the pair the parent stored in the folder it
// names. Left out of normal runs.
TEST_F(SortMailTest, DISABLED_CrashChild) {
    ASSERT_NO_FATAL_FAILURE(UseParentFolder());
    Publish({Server(1, smtp_.Port(), "example.test")});
    EmailClass mail;
    ASSERT_EQ(mail.LoadEmailFromFile(Temp(std::string(kBase) + ".EML")), "");
    Sort(&mail);
    _exit(0);
}

TEST_F(SortMailTest, CopyDataFileIsCompleteBeforeTheMailFileAppears) {
    StorePair("Subject: s", "a@example.test b@example.test");
    struct Case {
        const char* step;
        std::vector<std::string> want;
    };
    const std::string b = kBase;
    for (const Case& c : std::vector<Case>{{"copy-data-written", {b + "_0.info"}},
                                           {"copy-written", {b + "_0.EML", b + "_0.info"}}}) {
        SCOPED_TRACE(c.step);
        fs::remove_all(ProgramPaths.QueueQueueDir);
        fs::create_directories(ProgramPaths.QueueQueueDir);
        EXPECT_EQ(RunCrashChild("SortMailTest.DISABLED_CrashChild", c.step), 86);
        EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), c.want);
        platform::IniForgetAll();
        EXPECT_EQ(platform::GetPrivateProfileString("Send", "To", "", 100, Queue(b + "_0.info")),
                  "a@example.test");
    }
}

}  // namespace
