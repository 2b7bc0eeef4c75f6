// The server tests' probe against the real Dovecot and SMTP recorder of tests/servers/ (every
// protocol and security mode, refusals by step, certificates, folders) and scripted servers for what
// Dovecot never does (silence, a refused SELECT).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/ConnectionProbe.h"
#include "config/tests/DripServer.h"
#include "foundation/ConfigRecords.h"
#include "platform/MailKit.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FakeServer.h"

namespace {

using Step = ConnectionProbe::Step;
using Names = std::vector<std::string>;

// Every test reaches the same shared set of test servers through TestServers::Get(), so ports and
// the trusted CA are looked up there instead of being passed around.
const TestServers& Servers() { return TestServers::Get(); }

// Results are compared by name so that a failing EXPECT_EQ prints a readable step instead of an
// enum value; a value outside the listed enumerators falls through to "?".
std::string StepName(Step step) {
    switch (step) {
        case Step::None:
            return "None";
        case Step::Connect:
            return "Connect";
        case Step::Login:
            return "Login";
        case Step::ListIds:
            return "ListIds";
        case Step::ListFolders:
            return "ListFolders";
        case Step::SelectFolder:
            return "SelectFolder";
        case Step::Send:
            return "Send";
    }
    return "?";
}

// Substring test used to check what an error text contains or leaves out.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Takes its argument by value and sorts that copy, so the order in which a server lists folders
// never decides whether a comparison passes.
Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Created through doveadm and expected back from the probe in this form, so a match shows that
// listed and selected names are reported decoded rather than in the server's encoded form.
const std::string kUmlautFolder =
    "Entw\xC3\xBC"
    "rfe";  // "Entwürfe", "Entw&APw-rfe" on the server

// Each test starts with SetUp: the test CA is trusted and a user is added, and the helpers below
// build accounts and folders for that user.
class ConnectionProbeTest : public ::testing::Test {
  protected:
    // The CA must be trusted before any TLS connection. The foreign-certificate cases then fail
    // only on the host name, not on an unknown issuer.
    void SetUp() override {
        Servers().TrustCa();
        user_ = Servers().AddUser("probe");
    }

    // An empty password stands for the user's own, so this helper cannot build an account with an
    // empty password; tests that need one build the Account literally.
    ConnectionProbe::Account Account(int port, int security, const std::string& password = "") const {
        return {"localhost", port, security, user_.name, password.empty() ? user_.password : password};
    }
    // Security 1 picks the implicit-TLS port; 0 and 2 both use the plain port, as does ImapPort
    // below.
    static int Pop3Port(int security) { return security == 1 ? Servers().pop3sPort : Servers().pop3Port; }
    static int ImapPort(int security) { return security == 1 ? Servers().imapsPort : Servers().imapPort; }

    // Folders are made on the server side with doveadm for this test's user, so the probe finds
    // them when it lists.
    void CreateFolders(const Names& names) const {
        for (const std::string& name : names)
            Servers().Mailbox({"doveadm", "mailbox", "create", "-u", user_.name, name});
    }

    // The user added in SetUp; its name and password feed every Account built by the helper.
    TestServers::User user_;
};

// A fresh probe is made for each security mode. With an empty name list and type 1 every folder is
// selected, which on a new account is INBOX alone.
TEST_F(ConnectionProbeTest, EveryProtocolWorksInEverySecurityMode) {
    for (const int security : {0, 1, 2}) {
        SCOPED_TRACE("security " + std::to_string(security));
        const auto probe = MakeConnectionProbe(10);
        const ConnectionProbe::Result pop3 = probe->TestPop3(Account(Pop3Port(security), security));
        EXPECT_EQ(StepName(pop3.failed), StepName(Step::None)) << pop3.error;
        EXPECT_EQ(pop3.error, "");

        const ConnectionProbe::Result imap = probe->TestImap(Account(ImapPort(security), security), "", 1);
        EXPECT_EQ(StepName(imap.failed), StepName(Step::None)) << imap.error;
        EXPECT_EQ(imap.selected, Names{"INBOX"});
        EXPECT_EQ(imap.selectedFolders, 1);

        const ConnectionProbe::Result list = probe->ListImapFolders(Account(ImapPort(security), security));
        EXPECT_EQ(StepName(list.failed), StepName(Step::None)) << list.error;
        EXPECT_EQ(list.folders, Names{"INBOX"});
    }
}

// Each failure must carry the server's refusal, but none of the commands the probe sent and no
// line break.
TEST_F(ConnectionProbeTest, WrongPasswordFailsAtLoginWithTheServersAnswerOnly) {
    const std::string wrong = "not-" + user_.password;
    const auto probe = MakeConnectionProbe(10);
    for (const int security : {0, 2}) {
        SCOPED_TRACE("security " + std::to_string(security));
        // The same wrong password is tried through all three IMAP/POP3 entry points, and each
        // result is checked the same way below.
        const ConnectionProbe::Result results[] = {
            probe->TestPop3(Account(Pop3Port(security), security, wrong)),
            probe->TestImap(Account(ImapPort(security), security, wrong), "", 1),
            probe->ListImapFolders(Account(ImapPort(security), security, wrong)),
        };
        for (const ConnectionProbe::Result& result : results) {
            EXPECT_EQ(StepName(result.failed), StepName(Step::Login));
            // Dovecot's refusal, after the kit's text; nothing we sent.
            EXPECT_TRUE(Has(result.error, "Authentication failed")) << result.error;
            // The password must not leak into the error, even though the server's answer is
            // quoted.
            EXPECT_FALSE(Has(result.error, wrong)) << result.error;
            EXPECT_FALSE(Has(result.error, "USER " + user_.name)) << result.error;
            EXPECT_FALSE(Has(result.error, "LOGIN ")) << result.error;
            // An error is one line: a multi-line server answer would have to be joined or cut.
            EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
        }
        // The prefix differs by protocol: POP3 fails on the password step, IMAP on LOGIN. The
        // prefix of the folder listing's error is not checked.
        EXPECT_TRUE(results[0].error.starts_with(platform::KitErrorString(platform::kKitPassFailed)))
            << results[0].error;
        EXPECT_TRUE(results[1].error.starts_with(platform::KitErrorString(platform::kKitLoginFailed)))
            << results[1].error;
    }
}

TEST_F(ConnectionProbeTest, UnreachableHostAndForeignCertificateFailAtConnect) {
    // Nothing listens on this port, so the connect is refused outright rather than timing out.
    const testsupport::ClosedPort closed;
    const TestServers& s = Servers();
    const std::string refused = platform::KitErrorString(platform::kKitConnectFailed);
    // The exact text expected when the certificate is valid but issued for another name.
    const std::string foreign =
        "The server's certificate was not accepted. (certificate verify failed: hostname mismatch (the "
        "certificate is not for \"localhost\"))";
    struct Case {
        const char* what;
        int port;
        int security;
        std::string error;
    };
    // Security 1 on the closed port gives the same refusal text, since no TLS handshake can start
    // without a connection.
    const Case pop3Cases[] = {
        {"refused port", closed.Port(), 0, refused},
        {"refused port, TLS", closed.Port(), 1, refused},
        {"certificate for another name", s.pop3sWrongNamePort, 1, foreign},
    };
    // The IMAP refused case uses security 2 and still fails at Connect with the plain refusal
    // text.
    const Case imapCases[] = {
        {"refused port", closed.Port(), 2, refused},
        {"certificate for another name", s.imapsWrongNamePort, 1, foreign},
    };
    const auto probe = MakeConnectionProbe(10);
    for (const Case& c : pop3Cases) {
        SCOPED_TRACE(std::string("POP3 ") + c.what);
        const ConnectionProbe::Result result = probe->TestPop3(Account(c.port, c.security));
        EXPECT_EQ(StepName(result.failed), StepName(Step::Connect));
        EXPECT_EQ(result.error, c.error);
    }
    for (const Case& c : imapCases) {
        SCOPED_TRACE(std::string("IMAP ") + c.what);
        // Both IMAP entry points are checked per case. A connect failure must leave the folder
        // list empty.
        for (const ConnectionProbe::Result& result : {probe->TestImap(Account(c.port, c.security), "", 1),
                                                      probe->ListImapFolders(Account(c.port, c.security))}) {
            EXPECT_EQ(StepName(result.failed), StepName(Step::Connect));
            EXPECT_EQ(result.error, c.error);
            EXPECT_TRUE(result.folders.empty());
        }
    }
}

TEST_F(ConnectionProbeTest, SilentServerEndsAtTheTimeOutOrTheAbortFlag) {
    // The silent server accepts the connection but never sends a greeting, so the probe waits for
    // the greeting until its time-out.
    const testsupport::SilentServer silent;
    const ConnectionProbe::Account account{"127.0.0.1", silent.Port(), 0, "user", "password"};
    const std::string timedOut = platform::KitErrorString(platform::kKitTimedOut);
    {
        // Each call has a 1-second time-out. Two calls in a row must take at least 1.8 s in total,
        // so each one waited its time out, but under 6 s.
        const auto probe = MakeConnectionProbe(1);
        const auto start = std::chrono::steady_clock::now();
        const ConnectionProbe::Result pop3 = probe->TestPop3(account);
        const ConnectionProbe::Result imap = probe->TestImap(account, "", 1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(StepName(pop3.failed), StepName(Step::Connect));
        EXPECT_EQ(StepName(imap.failed), StepName(Step::Connect));
        // Either time-out text is accepted for POP3. For IMAP only a non-empty error is required.
        EXPECT_TRUE(pop3.error.starts_with("The connection timed-out.") ||
                    pop3.error.starts_with("The response timed-out."))
            << pop3.error;
        EXPECT_FALSE(imap.error.empty());
        EXPECT_GE(took, std::chrono::milliseconds(1800));
        EXPECT_LT(took, std::chrono::seconds(6));
    }
    // A 10-second probe given up after a moment ends at once.
    std::atomic<int> abort{0};
    // The flag is passed by pointer, so the other thread can end a wait that the 10-second
    // time-out would otherwise let run on.
    const auto probe = MakeConnectionProbe(10, &abort);
    // The flag is raised after 200 ms. The result must arrive well under 2 s with the aborted
    // text, not the time-out text.
    std::thread giveUp([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    const ConnectionProbe::Result result = probe->ListImapFolders(account);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, so the thread, which captures the flag by reference, ends while
    // the flag still exists.
    giveUp.join();
    EXPECT_EQ(StepName(result.failed), StepName(Step::Connect));
    EXPECT_EQ(result.error, platform::KitErrorString(platform::kKitAborted));
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(ConnectionProbeTest, FoldersAreListedAndSelectedAsTheServiceSearchesThem) {
    // Folders nested with '.' plus one name with a space, used to check that matching is by the
    // whole name.
    CreateFolders({"Archiv", "Archiv.2024", "Archiv.2024.Q1", kUmlautFolder, "Sent Items"});
    const Names all = {"Archiv", "Archiv.2024", "Archiv.2024.Q1", kUmlautFolder, "INBOX", "Sent Items"};
    const auto probe = MakeConnectionProbe(10);

    // The listing is made once over security 2 and reused below as the input to the service's own
    // filter.
    const ConnectionProbe::Result list = probe->ListImapFolders(Account(ImapPort(2), 2));
    ASSERT_EQ(StepName(list.failed), StepName(Step::None)) << list.error;
    EXPECT_EQ(Sorted(list.folders), all);

    struct Case {
        std::string include;
        int type;
        Names selected;  // sorted
    };
    // Type 0 selects exactly the named folders. Type 1 selects all but them, e.g. six folders
    // minus 'Archiv' and 'Sent Items' leaves four; 'Archiv' does not exclude its subfolders. Type
    // 2 and -1 select none here.
    const Case cases[] = {
        {"'" + kUmlautFolder + "' 'Archiv.2024'", 0, {"Archiv.2024", kUmlautFolder}},
        {"'Archiv' 'Sent Items'", 1, {"Archiv.2024", "Archiv.2024.Q1", kUmlautFolder, "INBOX"}},
        // The comparison is case-sensitive and by the whole quoted name.
        {"'inbox' 'Sent'", 0, {}},
        {"'inbox' 'Sent'", 1, all},
        {"'INBOX'", 2, {}},
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include + " type " + std::to_string(c.type));
        // Each case runs a fresh TestImap on the plain port. The count of selected folders must
        // equal the number of names reported.
        const ConnectionProbe::Result result = probe->TestImap(Account(ImapPort(0), 0), c.include, c.type);
        EXPECT_EQ(StepName(result.failed), StepName(Step::None)) << result.error;
        EXPECT_EQ(Sorted(result.selected), c.selected);
        EXPECT_EQ(result.selectedFolders, static_cast<int>(c.selected.size()));
        // What the service would search of the same list.
        Names service;
        for (const std::string& folder : list.folders)
            if (ImapFolderSearched(folder, c.include, c.type)) service.push_back(folder);
        EXPECT_EQ(Sorted(service), c.selected);
    }
}

// The SMTP recorder: plain on smtpPort (AUTH allowed without TLS), TLS from the first byte on
// smtpsPort. Every Dovecot user may log in there.
int SmtpPort(int security) { return security == 1 ? Servers().smtpsPort : Servers().smtpPort; }

// Both an account with a user name and an anonymous one must pass the test and deliver a mail, in
// both security modes.
TEST_F(ConnectionProbeTest, SmtpLogsInOnlyWithAUserNameAndSendsAsGiven) {
    const auto probe = MakeConnectionProbe(10);
    for (const int security : {0, 1}) {
        SCOPED_TRACE("security " + std::to_string(security));
        const ConnectionProbe::Account login = Account(SmtpPort(security), security);
        // Without a user name no AUTH is sent: a wrong password cannot fail it.
        const ConnectionProbe::Account anonymous{"localhost", SmtpPort(security), security, "", "wrong"};
        for (const ConnectionProbe::Account& account : {login, anonymous}) {
            const ConnectionProbe::Result result = probe->TestSmtp(account);
            EXPECT_EQ(StepName(result.failed), StepName(Step::None)) << result.error;
            EXPECT_EQ(result.error, "");
        }

        const std::string sender = "absender-" + user_.name + "@example.org";
        // Holds a line starting with '.' and a line that is a lone '.'. Without stuffing on the
        // wire, the lone '.' would end the data early and the rest would be lost.
        const std::string message =
            "Subject: Probe\r\n\r\nErste Zeile\r\n.Punkt am Anfang\r\n.\r\nLetzte Zeile\r\n";
        for (const ConnectionProbe::Account& account : {login, anonymous}) {
            // The recipient differs per mode and per account kind, so RecordedMailsTo finds
            // exactly one mail per send.
            const std::string recipient = user_.name + "-" + std::to_string(security) +
                                          (account.user.empty() ? "-ohne" : "-mit") + "@example.org";
            const ConnectionProbe::Result result = probe->SendMail(account, sender, recipient, message);
            EXPECT_EQ(StepName(result.failed), StepName(Step::None)) << result.error;
            const std::vector<TestServers::RecordedMail> mails = Servers().RecordedMailsTo(recipient);
            ASSERT_EQ(mails.size(), 1u);
            // The recorder notes how the session was secured: implicit TLS on the smtps port, none
            // on the plain one.
            EXPECT_EQ(mails[0].tls, security == 1 ? "implicit" : "none");
            // An anonymous send is recorded with an empty auth user, matching account.user.
            EXPECT_EQ(mails[0].authUser, account.user);
            EXPECT_EQ(mails[0].helo, "localhost");
            EXPECT_EQ(mails[0].mailFrom, sender);
            EXPECT_EQ(mails[0].rcptTo, Names{recipient});
            // Dot-stuffing is the client's: the lines arrive as written.
            EXPECT_EQ(mails[0].content, message);
        }
    }
}

TEST_F(ConnectionProbeTest, SmtpRefusalsFailAtTheirStepWithTheServersAnswerOnly) {
    const testsupport::ClosedPort closed;
    const std::string wrong = "not-" + user_.password;
    const auto probe = MakeConnectionProbe(10);
    for (const int security : {0, 1}) {
        SCOPED_TRACE("security " + std::to_string(security));
        // A closed port fails at Connect with the kit's refusal text in both modes, before any
        // TLS.
        const ConnectionProbe::Result refused = probe->TestSmtp(Account(closed.Port(), security));
        EXPECT_EQ(StepName(refused.failed), StepName(Step::Connect));
        EXPECT_EQ(refused.error, platform::KitErrorString(platform::kKitConnectFailed));

        const ConnectionProbe::Result results[] = {
            probe->TestSmtp(Account(SmtpPort(security), security, wrong)),
            probe->SendMail(Account(SmtpPort(security), security, wrong), "a@example.org", "b@example.org",
                            "Subject: x\r\n\r\nx\r\n"),
        };
        for (const ConnectionProbe::Result& result : results) {
            EXPECT_EQ(StepName(result.failed), StepName(Step::Login));
            // The error is the kit's login text followed by the server's quoted reply, here
            // starting with code 535.
            EXPECT_TRUE(result.error.starts_with(
                std::string(platform::KitErrorString(platform::kKitLoginFailed)) + " Server: 535"))
                << result.error;
            EXPECT_FALSE(Has(result.error, wrong)) << result.error;
            EXPECT_FALSE(Has(result.error, "AUTH")) << result.error;
        }
    }
    // The SMTP wrong-name port fails at Connect; only the mismatch phrase is checked, not the
    // whole text.
    const ConnectionProbe::Result foreign = probe->TestSmtp(Account(Servers().smtpsWrongNamePort, 1));
    EXPECT_EQ(StepName(foreign.failed), StepName(Step::Connect));
    EXPECT_TRUE(Has(foreign.error, "hostname mismatch")) << foreign.error;

    // A refused recipient is the send's failure, told by the server's answer, not our command.
    const std::string recipient = "reject-rcpt@example.org";
    // The recorder answers RCPT for this address with 550, so the login passes and the failure
    // falls on the Send step.
    const ConnectionProbe::Result rejected =
        probe->SendMail(Account(SmtpPort(0), 0), "a@example.org", recipient, "Subject: x\r\n\r\nx\r\n");
    EXPECT_EQ(StepName(rejected.failed), StepName(Step::Send));
    EXPECT_EQ(rejected.error, std::string(platform::KitErrorString(platform::kKitCommandRefused)) +
                                  " Server: 550 5.1.1 Recipient address rejected");
    // An address that would smuggle a command is refused before anything is sent.
    const ConnectionProbe::Result smuggled = probe->SendMail(
        Account(SmtpPort(0), 0), "a@example.org\r\nRCPT TO:<c@example.org>", "b@example.org", "x\r\n");
    // CR LF inside the sender address is refused as bad characters, and the failure is still
    // reported at the Send step.
    EXPECT_EQ(StepName(smuggled.failed), StepName(Step::Send));
    EXPECT_EQ(smuggled.error, platform::KitErrorString(platform::kKitBadCharacters));
}

// The SMTP client reads the greeting after the connect: a server that never greets is still
// the connect step's failure, at the time-out or the abort flag.
TEST(ConnectionProbeScripted, SilentSmtpServerFailsAtConnectWithinItsTime) {
    // Scripted tests need no fixture: the silent server accepts but never writes.
    const testsupport::SilentServer silent;
    const ConnectionProbe::Account account{"127.0.0.1", silent.Port(), 0, "user", "password"};
    auto start = std::chrono::steady_clock::now();
    // A 1-second probe must give up well before 4 s, with exactly the time-out text.
    const ConnectionProbe::Result timedOut = MakeConnectionProbe(1)->TestSmtp(account);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(StepName(timedOut.failed), StepName(Step::Connect));
    EXPECT_EQ(timedOut.error, platform::KitErrorString(platform::kKitTimedOut));

    std::atomic<int> abort{0};
    std::thread giveUp([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = 1;
    });
    start = std::chrono::steady_clock::now();
    // The abort flag ends SendMail while it waits for the greeting; only the step and the elapsed
    // time are checked.
    const ConnectionProbe::Result aborted =
        MakeConnectionProbe(10, &abort)->SendMail(account, "a@example.org", "b@example.org", "x\r\n");
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks so the thread, which holds the flag by reference, is done.
    giveUp.join();
    EXPECT_EQ(StepName(aborted.failed), StepName(Step::Connect));
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A server that keeps every read within its time-out but never finishes is cut off at the
// probe's deadline, with a text that says so, for every protocol.
TEST(ConnectionProbeScripted, DripFeedingServerEndsAtTheDeadline) {
    using Test = std::function<ConnectionProbe::Result(ConnectionProbe&, const ConnectionProbe::Account&)>;
    // The expected step is how far each protocol's drip server lets the probe get before the
    // deadline: POP3 reaches the id listing, IMAP stops at login, SMTP at the connect step.
    const struct {
        const char* name;
        DripServer::Kind kind;
        Test test;
        Step failed;
    } cases[] = {
        {"POP3", DripServer::Kind::Pop3,
         [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.TestPop3(a); }, Step::ListIds},
        {"IMAP", DripServer::Kind::Imap,
         [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.TestImap(a, "", 1); },
         Step::Login},
        {"IMAP folders", DripServer::Kind::Imap,
         [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.ListImapFolders(a); },
         Step::Login},
        {"SMTP", DripServer::Kind::Smtp,
         [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.TestSmtp(a); }, Step::Connect},
        {"SMTP mail", DripServer::Kind::Smtp,
         [](ConnectionProbe& p, const ConnectionProbe::Account& a) {
             return p.SendMail(a, "a@example.org", "b@example.org", "x\r\n");
         },
         Step::Connect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new drip server per case, so no case inherits another's connection.
        DripServer server(c.kind);
        // Reads may take 3 s each; the whole test 2 s.
        const auto probe = MakeConnectionProbe(3, nullptr, 2);
        const auto start = std::chrono::steady_clock::now();
        const ConnectionProbe::Result result = c.test(*probe, {"127.0.0.1", server.Port(), 0, "user", "pw"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(StepName(result.failed), StepName(c.failed));
        // The deadline's own text, naming its 2 seconds, rather than any read time-out text.
        EXPECT_EQ(result.error, "Der Server hat den Test nicht in 2 Sekunden beendet.");
        // The server was still sending when the probe stopped, so the stop came from the probe.
        EXPECT_TRUE(server.Dripping());
        // Between 1.9 s and 3 s: ended by the 2-second deadline, before any 3-second read time-out
        // could fire.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
}

// A scripted IMAP server on one connection: `answer` gives the reply to a command (with its
// tag), an empty one "<tag> OK done".
class ScriptedImap {
  public:
    using Answer = std::function<std::string(const std::string& tag, const std::string& command)>;
    // Serves one connection: it greets, then answers each line until ReadLine returns empty or the
    // command was LOGOUT. The command keeps its CR LF, which the SELECT expectations below rely
    // on.
    explicit ScriptedImap(Answer answer)
        : server_([answer = std::move(answer)](int fd) {
              testsupport::SendAll(fd, "* OK ready\r\n");
              for (std::string line; !(line = testsupport::ReadLine(fd)).empty();) {
                  // The tag is everything before the first space; the command is the rest after
                  // that space.
                  const std::string tag = line.substr(0, line.find(' '));
                  const std::string command = line.substr(tag.size() + 1);
                  const std::string reply = answer(tag, command);
                  testsupport::SendAll(fd, reply.empty() ? tag + " OK done\r\n" : reply);
                  // Returning after the LOGOUT reply ends the session, so Join can finish.
                  if (command.starts_with("LOGOUT")) return;
              }
          }) {}
    int Port() const { return server_.Port(); }
    // Joining waits for the server thread; do it before reading anything that thread wrote.
    void Join() { server_.Join(); }

  private:
    testsupport::FakeServer server_;
};

// Two untagged LIST replies with '.' as delimiter. The second name is the server's encoded form of
// kUmlautFolder. Callers append the tagged completion.
constexpr const char* kTwoFolders = "* LIST () \".\" INBOX\r\n* LIST () \".\" \"Entw&APw-rfe\"\r\n";

TEST(ConnectionProbeScripted, RefusedSelectNamesTheFolderAndHidesAnEchoedPassword) {
    std::vector<std::string> selects;
    // Records each SELECT and refuses only the umlaut folder, with an answer that echoes the
    // password.
    ScriptedImap server([&](const std::string& tag, const std::string& command) -> std::string {
        if (command.starts_with("LIST")) return kTwoFolders + tag + " OK done\r\n";
        if (!command.starts_with("SELECT")) return "";
        selects.push_back(command);
        if (Has(command, "Entw")) return tag + " NO [NONEXISTENT] Mailbox gone (secret-pw)\r\n";
        return "* 0 EXISTS\r\n" + tag + " OK done\r\n";
    });
    const auto probe = MakeConnectionProbe(5);
    const ConnectionProbe::Result result =
        probe->TestImap({"127.0.0.1", server.Port(), 0, "user", "secret-pw"}, "", 1);
    // Joined first so the selects vector, written on the server's thread, is complete and safe to
    // read.
    server.Join();
    EXPECT_EQ(StepName(result.failed), StepName(Step::SelectFolder));
    EXPECT_EQ(result.folder, kUmlautFolder);
    // The refused folder still counts: two folders were selected when the step failed.
    EXPECT_EQ(result.selectedFolders, 2);
    EXPECT_TRUE(Has(result.error, " Server: ")) << result.error;
    // The echoed password appears masked as *** in the quoted answer.
    EXPECT_TRUE(Has(result.error, " NO [NONEXISTENT] Mailbox gone (***)")) << result.error;
    EXPECT_FALSE(Has(result.error, "secret-pw")) << result.error;
    // Selected by the server's own name, quoted.
    EXPECT_EQ(selects, (Names{"SELECT \"INBOX\"\r\n", "SELECT \"Entw&APw-rfe\"\r\n"}));
}

// The listing is refused after two names were already sent; those names must be kept in the
// result, decoded.
TEST(ConnectionProbeScripted, FoldersListedBeforeARefusedListStay) {
    ScriptedImap server([&](const std::string& tag, const std::string& command) -> std::string {
        return command.starts_with("LIST") ? kTwoFolders + tag + " NO Listing interrupted\r\n" : "";
    });
    const ConnectionProbe::Result result =
        MakeConnectionProbe(5)->ListImapFolders({"127.0.0.1", server.Port(), 0, "user", "pw"});
    server.Join();
    EXPECT_EQ(StepName(result.failed), StepName(Step::ListFolders));
    EXPECT_EQ(result.folders, (Names{"INBOX", kUmlautFolder}));
    EXPECT_TRUE(Has(result.error, " NO Listing interrupted")) << result.error;
}

// A greeting that never ends is a line over the limit, reported as such at once, not as a
// time-out: for every protocol's greeting.
TEST(ConnectionProbeScripted, EndlessGreetingIsALineTooLong) {
    using Test = std::function<ConnectionProbe::Result(ConnectionProbe&, const ConnectionProbe::Account&)>;
    // Each protocol's greeting is the first read, so all three cases fail at the Connect step.
    const std::vector<std::pair<std::string, Test>> cases = {
        {"POP3", [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.TestPop3(a); }},
        {"IMAP", [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.TestImap(a, "", 1); }},
        {"SMTP", [](ConnectionProbe& p, const ConnectionProbe::Account& a) { return p.TestSmtp(a); }},
    };
    for (const auto& [name, test] : cases) {
        // Sends 4096-byte pieces with no line ending until four times the line limit has gone out
        // or a send fails, then waits for the client to close.
        testsupport::FakeServer server([](int fd) {
            const std::string piece(4096, 'x');
            for (size_t sent = 0; sent < 4 * platform::kMaxReplyLine && testsupport::SendAll(fd, piece);)
                sent += piece.size();
            testsupport::WaitForClose(fd);
        });
        const auto probe = MakeConnectionProbe(5);
        const auto start = std::chrono::steady_clock::now();
        const ConnectionProbe::Result result = test(*probe, {"127.0.0.1", server.Port(), 0, "user", "pw"});
        // Under 4 s while the probe's time-out is 5 s, so the end came from the line limit, not a
        // time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << name;
        EXPECT_EQ(StepName(result.failed), StepName(Step::Connect)) << name;
        EXPECT_TRUE(result.error.starts_with(platform::KitErrorString(platform::kKitLineTooLong)))
            << name << ": " << result.error;
    }
}

// The test mail goes through the service's SMTP client: a server that answers DATA with 250
// took no text, and a greeting that refuses the session is named; each error quotes the
// server's line as every error text does (cut on a character boundary).
TEST(ConnectionProbeScripted, TestMailNeedsA354AndARefusingGreetingIsNamed) {
    using platform::KitErrorString;
    // "550 5.1.1 " is 10 bytes, plus kMaxQuotedAnswer - 11 x's, gives kMaxQuotedAnswer - 1 bytes
    // before two non-ASCII bytes. The expected quote therefore stops just before those bytes.
    const std::string longLine =
        "550 5.1.1 " + std::string(platform::kMaxQuotedAnswer - 11, 'x') + "\xc3\xa4rger";
    const struct {
        const char* what;
        std::string greeting;
        std::vector<std::string> replies;  // to EHLO, MAIL, RCPT, DATA
        Step failed;
        std::string error;
    } cases[] = {
        {"DATA answered 250",
         "220 mx\r\n",
         {"250 mx\r\n", "250 ok\r\n", "250 ok\r\n", "250 2.0.0 Ok\r\n"},
         Step::Send,
         std::string(KitErrorString(platform::kKitUnexpectedReply)) + " Server: 250 2.0.0 Ok"},
        {"greeting refused",
         "554 5.3.2 Kein Dienst\r\n",
         {},
         Step::Connect,
         std::string(KitErrorString(platform::kKitGreetingRefused)) + " Server: 554 5.3.2 Kein Dienst"},
        {"recipient refused at length",
         "220 mx\r\n",
         {"250 mx\r\n", "250 ok\r\n", longLine + "\r\n"},
         Step::Send,
         std::string(KitErrorString(platform::kKitCommandRefused)) +
             " Server: " + longLine.substr(0, platform::kMaxQuotedAnswer - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Dialogue sends the greeting, then the scripted replies in order, and records each line
        // it receives.
        testsupport::Dialogue server(c.greeting, c.replies);
        // A text sent all the same would wait for its reply: the deadline ends that wait.
        const ConnectionProbe::Result result =
            MakeConnectionProbe(2, nullptr, 4)
                ->SendMail({"127.0.0.1", server.Port(), 0, "", ""}, "a@example.org", "b@example.org",
                           "Subject: x\r\n\r\nx\r\n");
        EXPECT_EQ(StepName(result.failed), StepName(c.failed));
        EXPECT_EQ(result.error, c.error);
        const Names& received = server.Received();
        // The message's subject line must never reach the server: no case let the text be sent.
        EXPECT_EQ(std::find(received.begin(), received.end(), "Subject: x\r\n"), received.end());
    }
}

}  // namespace
