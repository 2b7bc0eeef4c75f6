// Sending through SendMail, CheckAdress and SendMailDirect against the recording SMTP server
// of tests/servers/ (and scripted servers where the recorder cannot misbehave): the
// security modes, refused commands, servers that are down, the envelope addresses, the
// protocol trace files, and a postmaster notice from a log entry to the recorder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/HeaderSyntax.h"
#include "mail/MailClasses_SMTP.h"
#include "mail/tests/MailServerTestSupport.h"
#include "platform/Ini.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FakeServer.h"
#include "testsupport/QuotedPrintable.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

// Returns the process-wide test servers from TestServers::Get; every test reaches the recorder
// through it.
const TestServers& Servers() { return TestServers::Get(); }

// A recipient no other test (of this or a parallel run) uses. The local part stays as
// given: the recorder fails on purpose for "reject-rcpt" and the like.
std::string UniqueRecipient(const std::string& local = "send") {
    // The counter is static and the process ID is part of the domain, so each call differs within
    // this run and from other processes. With PID 4711 the third call gives
    // send@send-4711-3.example.com.
    static int counter = 0;
    return local + "@send-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".example.com";
}

// The unfolded value of a header of a mail text, without the blank after the colon.
std::string HeaderValue(const std::string& mail, const std::string& name) {
    const size_t start = mail.find("\r\n" + name + ": ");
    // at is 0 when the mail begins with the header, otherwise just past the CRLF found before it;
    // a header found nowhere gives "<missing>".
    const size_t at = mail.compare(0, name.size() + 2, name + ": ") == 0 ? 0 : start + 2;
    if (start == std::string::npos && at != 0) return "<missing>";
    std::string value;
    size_t i = at + name.size() + 2;
    // Joins the first line with every following line that starts with a blank, keeping that blank:
    // "Subject: a\r\n b\r\n" yields "a b". Only a space counts as folding, and names match
    // case-sensitively.
    for (;;) {
        const size_t end = mail.find("\r\n", i);
        value += mail.substr(i, end - i);
        if (mail.compare(end + 2, 1, " ") != 0) break;
        i = end + 2;
    }
    return value;
}

class SmtpSend : public ::testing::Test {
  protected:
    // Every test starts from a forgotten ini state, a fresh process state in its own temp
    // directory, day log 261214, a trusted test CA and the recorder user "send". Both timeouts are
    // 10.
    void SetUp() override {
        platform::IniForgetAll();
        InitProcessState(dir_.Path(), time(nullptr));
        SwitchDayLog("261214");
        Servers().TrustCa();
        user_ = Servers().AddUser("send");
        settings_.timeOutConnection = 10;
        settings_.timeOutTransfer = 10;
    }
    // Clears the service mail sender and publishes an empty config, so no published server reaches
    // the next test.
    void TearDown() override {
        SetServiceMailSender({});
        PublishConfig(ConfigStructTag{}, {});
    }

    // The recorder as a configured server: 0 plain, 1 TLS from the first byte.
    SMTPStructTag Recorder(int login, int ssl) const {
        SMTPStructTag server;
        server.id = 41;
        server.Active = 1;
        // Only login and SSL together go to "localhost" on the SMTPS port; SSL without login stays
        // on the plain host and port, as the "none" case below records.
        server.Server = ssl && login ? "localhost" : Servers().host;
        server.Port = ssl && login ? Servers().smtpsPort : Servers().smtpPort;
        server.Login = login;
        server.SSL = ssl;
        server.Username = user_.name;
        server.Userpassword = user_.password;
        return server;
    }

    // Holds the process state of the test, handed to InitProcessState in SetUp.
    TempDir dir_{"smtp send"};
    TrustStoreGuard trustStore_;
    TestServers::User user_;
    ConfigStructTag settings_;
};

// For each login and SSL combination SendMail must return Sent, leave error empty, stamp
// LastUseTime no earlier than the start and store the same time under the server's ID. The
// recorder must hold exactly that mail, with the expected TLS mode, AUTH user, HELO name and
// sender.
TEST_F(SmtpSend, EveryModeSendsOneMailOverTwoConnections) {
    struct Case {
        int login, ssl;
        const char* tls;  // as the recorder saw the session
        bool auth;
    };
    const Case cases[] = {
        {0, 0, "none", false},
        {0, 1, "none", false},  // TLS only together with a login
        {1, 0, "none", true},
        {1, 1, "implicit", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Login " + std::to_string(c.login) + " SSL " + std::to_string(c.ssl));
        SMTPStructTag server = Recorder(c.login, c.ssl);
        const std::string to = UniqueRecipient();
        const std::string text = "Subject: Modus\r\n\r\nInhalt\r\n";
        // Seeded with "stale" so the test sees SendMail clear it on success.
        std::string error = "stale";
        const time_t before = time(nullptr);
        EXPECT_EQ(SendMail("zorvan@example.org", to, server, text, error, 0, settings_), SendResult::Sent)
            << error;
        EXPECT_EQ(error, "");
        EXPECT_GE(server.LastUseTime, before);
        EXPECT_EQ(GetSmtpLastUseTime(server.id), server.LastUseTime);

        const auto mails = Servers().RecordedMailsTo(to);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].tls, c.tls);
        EXPECT_EQ(mails[0].authUser, c.auth ? user_.name : "");
        EXPECT_EQ(mails[0].helo, "localhost");
        EXPECT_EQ(mails[0].mailFrom, "zorvan@example.org");
        EXPECT_EQ(mails[0].content, text);
    }

    // STARTTLS is not reachable through a server record, but the connection object has it.
    MailClasses_SMTP smtp;
    const std::string to = UniqueRecipient();
    // Mode 2 in the connection parameters leads to a session the recorder sees as "starttls",
    // authenticated as the test user.
    EXPECT_EQ(smtp.SendMessageTextSingle({"localhost", Servers().smtpPort, user_.name, user_.password, 2},
                                         "zorvan@example.org", to, "Subject: STARTTLS\r\n\r\nx\r\n"),
              "");
    const auto mails = Servers().RecordedMailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].tls, "starttls");
    EXPECT_EQ(mails[0].authUser, user_.name);
}

// Failures at the connection stage, a refused AUTH among them, give NoConnection and the "Fehler
// beim verbinden zu" text naming host and port. Refusals after the connection give Retry and
// "Fehler beim senden der Email (". In every case LastUseTime stays 0 in the record and the ID
// store, and the recorder holds nothing.
TEST_F(SmtpSend, FailuresGiveTheirResultAndAText) {
    testsupport::ClosedPort closed;
    struct Case {
        std::string name;
        SMTPStructTag server;
        std::string recipient;
        std::string text;
        SendResult result;
        std::string errorStart;
        std::string errorPart;
    };
    SMTPStructTag wrongPassword = Recorder(1, 0);
    wrongPassword.Userpassword = "wrong-" + user_.password;
    SMTPStructTag down = Recorder(0, 0);
    down.Port = closed.Port();
    SMTPStructTag noHost = Recorder(0, 0);
    // Blanks only count as an empty host and give "Empty hostname".
    noHost.Server = "   ";
    SMTPStructTag noPort = Recorder(0, 0);
    noPort.Port = 0;
    const std::string mail = "Subject: x\r\n\r\ny\r\n";
    // The recorder refuses or defers by local part (reject-rcpt, defer-rcpt, reject-data,
    // defer-data), and the error text must name the command or reply code. A text of only blanks
    // and line breaks gives "(Kein Inhalt)".
    const std::vector<Case> cases = {
        {"AUTH refused", wrongPassword, UniqueRecipient(), mail, SendResult::NoConnection,
         "Fehler beim verbinden zu \"" + Servers().host + "\" auf Port " +
             std::to_string(Servers().smtpPort) + " (",
         ""},
        {"server down", down, UniqueRecipient(), mail, SendResult::NoConnection,
         "Fehler beim verbinden zu \"" + Servers().host + "\" auf Port " + std::to_string(closed.Port()) +
             " (",
         ""},
        {"empty host", noHost, UniqueRecipient(), mail, SendResult::NoConnection, "Empty hostname", ""},
        {"port 0", noPort, UniqueRecipient(), mail, SendResult::NoConnection, "Invalid port", ""},
        {"recipient refused", Recorder(0, 0), UniqueRecipient("reject-rcpt"), mail, SendResult::Retry,
         "Fehler beim senden der Email (", "RCPT TO"},
        {"recipient deferred", Recorder(0, 0), UniqueRecipient("defer-rcpt"), mail, SendResult::Retry,
         "Fehler beim senden der Email (", "451"},
        {"data refused", Recorder(0, 0), UniqueRecipient("reject-data"), mail, SendResult::Retry,
         "Fehler beim senden der Email (", "554"},
        {"data deferred", Recorder(0, 0), UniqueRecipient("defer-data"), mail, SendResult::Retry,
         "Fehler beim senden der Email (", "451"},
        {"no content", Recorder(0, 0), UniqueRecipient(), " \r\n\t\r\n", SendResult::Retry,
         "Fehler beim senden der Email (Kein Inhalt)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMTPStructTag server = c.server;
        std::string error;
        EXPECT_EQ(SendMail("zorvan@example.org", c.recipient, server, c.text, error, 0, settings_), c.result);
        // rfind with position 0 can only match at the start, so this checks that the error begins
        // with errorStart.
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        // An empty errorPart is always found, so only the cases that name one check it.
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(server.LastUseTime, 0);
        EXPECT_EQ(GetSmtpLastUseTime(server.id), 0);
        EXPECT_TRUE(Servers().RecordedMailsTo(c.recipient).empty());
    }
}

// Lines over 998 bytes are refused by servers (the service's own mails are encoded for
// that); up to the limit they pass.
TEST_F(SmtpSend, DotLinesAndLongLinesArriveIntact) {
    SMTPStructTag server = Recorder(0, 0);
    const std::string to = UniqueRecipient();
    // Lines of "." and "..", a line starting with '.', one with a '.' inside, a 998-byte line and
    // a lone "." before the end must arrive byte for byte. A lone "." line would otherwise end
    // DATA.
    const std::string text = "Subject: Punkte\r\n\r\n.\r\n..\r\n.Zeile\r\nmitte . \r\n" +
                             std::string(998, 'x') + "\r\n.\r\nEnde\r\n";
    std::string error;
    ASSERT_EQ(SendMail("zorvan@example.org", to, server, text, error, 0, settings_), SendResult::Sent)
        << error;
    const auto mails = Servers().RecordedMailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].content, text) << FirstDifference(mails[0].content, text);
}

TEST_F(SmtpSend, EnvelopeCarriesOnlyThePlainAddresses) {
    struct Case {
        std::string sender;
        std::string wantedFrom;
    };
    // Display names, quotes and surrounding blanks are stripped from the sender, and an empty
    // sender becomes the null reverse path.
    const std::vector<Case> cases = {
        {"Zorvan Dienst <dienst@example.org>", "dienst@example.org"},
        {"\"Müller, Jörg\" <mueller@example.org>", "mueller@example.org"},
        {"  blank@example.org  ", "blank@example.org"},
        {"", "<>"},  // the recorder writes the null reverse path so
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        SMTPStructTag server = Recorder(0, 0);
        const std::string to = UniqueRecipient();
        std::string error;
        // The recipient also carries a display name, yet RCPT TO must carry only the bare address.
        ASSERT_EQ(SendMail(c.sender, "Empfänger Name <" + to + ">", server, "Subject: x\r\n\r\ny\r\n", error,
                           0, settings_),
                  SendResult::Sent)
            << error;
        const auto mails = Servers().RecordedMailsTo(to);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].mailFrom, c.wantedFrom);
        EXPECT_EQ(mails[0].rcptTo, std::vector<std::string>{to});
    }
}

// The address is taken out of the text only after the text is checked: the parser would find
// the address hidden behind a line break and drop a NUL.
TEST_F(SmtpSend, HostileEnvelopeTextIsRefusedAndNothingIsSentForIt) {
    // Each case hides a second address behind CR, LF, NUL or a tab. SendMail must return Retry
    // with exactly the bad-characters text for RCPT TO or MAIL FROM, and neither address may
    // receive anything.
    const std::string nul(1, '\0');
    const std::string rcptRefused =
        "Fehler beim senden der Email (" + EscapeControls(platform::BadCharactersText("RCPT TO")) + ")";
    const std::string mailRefused =
        "Fehler beim senden der Email (" + EscapeControls(platform::BadCharactersText("MAIL FROM")) + ")";
    struct Case {
        std::string name;
        std::string sender;  // "%v" and "%o" stand for the two recipients of the case
        std::string recipient;
        // Refers to rcptRefused or mailRefused, which outlive the case list.
        const std::string& error;
    };
    const std::vector<Case> cases = {
        {"CRLF and a second RCPT", "zorvan@example.org", "%v\r\nRCPT TO:<%o>", rcptRefused},
        {"LF before an address", "zorvan@example.org", "%v\n<%o>", rcptRefused},
        {"CR before an address", "zorvan@example.org", "Name <%v>\r<%o>", rcptRefused},
        {"NUL before an address", "zorvan@example.org", "%v" + nul + "<%o>", rcptRefused},
        {"NUL inside the address", "zorvan@example.org", "<%v" + nul + ">", rcptRefused},
        {"tab inside a quoted local part", "zorvan@example.org", "<\"vic\ttim\".%v>", rcptRefused},
        {"CRLF in the sender", "zorvan@example.org\r\nRCPT TO:<%o>", "%v", mailRefused},
        {"NUL in the sender", "zorvan@example.org" + nul + "<%o>", "%v", mailRefused},
    };
    // Replaces every "%v" with the victim and then every "%o" with the other address; 2 is the
    // length of each mark.
    const auto fill = [](std::string text, const std::string& victim, const std::string& other) {
        for (const auto& [mark, address] : {std::pair{"%v", victim}, std::pair{"%o", other}}) {
            for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, address);
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh addresses for each case, so a mail recorded by an earlier case cannot match.
        const std::string victim = UniqueRecipient("victim");
        const std::string other = UniqueRecipient("other");
        SMTPStructTag server = Recorder(0, 0);
        std::string error;
        EXPECT_EQ(SendMail(fill(c.sender, victim, other), fill(c.recipient, victim, other), server,
                           "Subject: x\r\n\r\ny\r\n", error, 0, settings_),
                  SendResult::Retry);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(Servers().RecordedMailsTo(victim).empty());
        EXPECT_TRUE(Servers().RecordedMailsTo(other).empty());
        // The tab case would address this quoted local part, and it must not get a mail either.
        EXPECT_TRUE(Servers().RecordedMailsTo("\"vic\ttim\"." + victim).empty());
        // A refused send does not count as a use of the server.
        EXPECT_EQ(server.LastUseTime, 0);
    }
}

TEST_F(SmtpSend, EncloseInAngleBracketsLeavesBracketedTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a@b.de", "<a@b.de>"}, {"", "<>"}, {"Name <a@b.de>", "Name <a@b.de>"}, {"x<", "x<"}};
    for (auto [in, want] : cases) {
        EncloseInAngleBrackets(in);
        EXPECT_EQ(in, want);
    }
}

TEST_F(SmtpSend, CheckAdressOnlyTestsTheServer) {
    SMTPStructTag server = Recorder(1, 1);
    // Even an address the server would refuse: nothing of it is sent.
    const std::string address = UniqueRecipient("reject-rcpt");
    std::string error = "stale";
    // CheckAdress returns 0 and clears the error when the server can be reached. It sends nothing
    // for the address, even one the recorder would refuse.
    EXPECT_EQ(CheckAdress(address, server, error), 0);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(Servers().RecordedMailsTo(address).empty());

    testsupport::ClosedPort closed;
    SMTPStructTag down = Recorder(0, 0);
    down.Port = closed.Port();
    // With the port closed it returns 1 and the connect error text.
    EXPECT_EQ(CheckAdress(address, down, error), 1);
    EXPECT_EQ(error.rfind("Fehler beim verbinden zu ", 0), 0u) << error;
}

TEST_F(SmtpSend, SessionWritesOneNumberedTraceFilePerSend) {
    SMTPStructTag server = Recorder(1, 0);
    // Lists the DebugDir names ending in " SMTP.debug", whose 11 bytes the size checks below
    // count.
    const auto traceFiles = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(ProgramPaths.DebugDir)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 11 && name.compare(name.size() - 11, 11, " SMTP.debug") == 0)
                names.push_back(name);
        }
        return names;
    };
    std::string error;
    ASSERT_EQ(SendMail("zorvan@example.org", UniqueRecipient(), server, "Subject: a\r\n\r\nb\r\n", error, 0,
                       settings_),
              SendResult::Sent);
    // Without Session set, no trace file is written.
    EXPECT_TRUE(traceFiles().empty());

    settings_.Session = 1;
    const int before = DebugFileCounter;
    ASSERT_EQ(SendMail("zorvan@example.org", UniqueRecipient(), server, "Subject: a\r\n\r\nb\r\n", error, 0,
                       settings_),
              SendResult::Sent);
    // DebugFileCounter must rise by exactly one for the traced send.
    EXPECT_EQ(DebugFileCounter, before + 1);
    const auto names = traceFiles();
    ASSERT_EQ(names.size(), 1u);
    // The name is a 14-byte stamp prefix like "261214 080540 ", then the new counter, then the
    // suffix: counter 7 gives a 26-byte name.
    EXPECT_EQ(names[0].size(), std::string("261214 080540 ").size() + std::to_string(before + 1).size() + 11);
    EXPECT_EQ(names[0].substr(14), std::to_string(before + 1) + " SMTP.debug");
    std::ifstream in(ProgramPaths.DebugDir + names[0]);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(trace, "DATA")) << trace;  // the mail dialogue, not the test connection
    // The password must not appear anywhere in the saved trace.
    EXPECT_FALSE(Has(trace, user_.password)) << trace;
}

// Last-use times are kept by server ID: republishing without server 3 drops its time to 0, while
// server 9 keeps 2000 across the reload.
TEST_F(SmtpSend, LastUseTimesSurviveAReloadByServerId) {
    SMTPStructTag a, b;
    a.id = 3;
    b.id = 9;
    PublishConfig(ConfigStructTag{}, {a, b});
    SetSmtpLastUseTime(3, 1000);
    SetSmtpLastUseTime(9, 2000);
    PublishConfig(ConfigStructTag{}, {b});  // server 3 removed
    EXPECT_EQ(GetSmtpLastUseTime(3), 0);
    EXPECT_EQ(GetSmtpLastUseTime(9), 2000);
}

// A scripted server on one port for both connections of a send: it greets and answers
// EHLO on each, then hands the second (the mail dialogue) to `dialogue`. A connection is
// read to its end before it closes, the mail dialogue only when `dialogue` says so.
namespace {
std::thread ServeConnectionTestAndSend(testsupport::Listener& listener,
                                       std::function<bool(testsupport::Peer&)> dialogue) {
    // The thread captures listener by reference, so each test joins it before the listener goes
    // out of scope. An Accept below 0 ends the thread early.
    return std::thread([&listener, dialogue = std::move(dialogue)] {
        for (int connection = 0; connection < 2; ++connection) {
            const int fd = listener.Accept();
            if (fd < 0) return;
            testsupport::Peer peer(fd);
            peer.Send("220 fake ESMTP\r\n");
            peer.Line();  // EHLO
            peer.Send("250 fake\r\n");
            // The first connection, and a mail dialogue for which dialogue returns true, are
            // drained until Line returns an empty text before the socket is closed. When dialogue
            // returns false, the socket is closed at once.
            if (connection == 0 || dialogue(peer)) {
                while (!peer.Line().empty()) {
                }
            }
            close(fd);
        }
    });
}
}  // namespace

// The mail dialogue's data is never answered.
TEST_F(SmtpSend, NoReplyAfterTheDataIsAFailure) {
    testsupport::Listener listener;
    // The dialogue answers MAIL FROM, RCPT TO and DATA with 250, 250 and 354, then reads the text
    // to its ending dot line and closes. SendMail must return Retry with the send error and leave
    // LastUseTime at 0.
    std::thread server = ServeConnectionTestAndSend(listener, [](testsupport::Peer& peer) {
        for (const char* reply : {"250 ok\r\n", "250 ok\r\n", "354 go on\r\n"}) {
            peer.Line();
            peer.Send(reply);
        }
        peer.Until("\r\n.\r\n");
        return false;  // close without a word
    });
    SMTPStructTag fake;
    fake.Server = "127.0.0.1";
    fake.Port = listener.Port();
    std::string error;
    EXPECT_EQ(
        SendMail("a@example.org", "b@example.org", fake, "Subject: x\r\n\r\ny\r\n", error, 0, settings_),
        SendResult::Retry);
    EXPECT_EQ(error.rfind("Fehler beim senden der Email (", 0), 0u) << error;
    EXPECT_EQ(fake.LastUseTime, 0);
    server.join();
}

// Replies that do not take the mail are failures, never "sent", and the error text quotes
// the server's line as it is logged: on a character boundary, at most kMaxQuotedAnswer bytes.
TEST_F(SmtpSend, OnlyA354ToDataAndA2xxToTheTextSendTheMail) {
    const std::string longLine =
        "550 5.1.1 " + std::string(platform::kMaxQuotedAnswer - 11, 'x') + "\xc3\xa4rger";
    struct Case {
        const char* what;
        std::vector<std::string> replies;  // to MAIL, RCPT, DATA and, after a 354, the text
        SendResult result;
        bool textSent;
        std::string errorEnd;
    };
    const Case cases[] = {
        {"taken", {"250 ok", "250 ok", "354 go on", "250 2.0.0 queued"}, SendResult::Sent, true, ""},
        {"DATA answered 250",
         {"250 ok", "250 ok", "250 2.0.0 Ok"},
         SendResult::Retry,
         false,
         "Command \"DATA\" failed (354 expected, the server answered: 250 2.0.0 Ok))"},
        {"the text answered 354",
         {"250 ok", "250 ok", "354 go on", "354 more"},
         SendResult::Retry,
         true,
         "Command \"<Mailtext>\" failed (2xx expected, the server answered: 354 more))"},
        {"refused at length",
         {"250 ok", longLine},
         SendResult::Retry,
         false,
         "(" + longLine.substr(0, platform::kMaxQuotedAnswer - 1) + "))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::Listener listener;
        std::string text;
        std::vector<std::string> rest;  // what came after the scripted replies
        std::thread server = ServeConnectionTestAndSend(listener, [&](testsupport::Peer& peer) {
            bool textNext = false;
            for (const std::string& reply : c.replies) {
                // After a 354 the whole text up to the dot line is read as one piece; otherwise
                // one command line is read.
                const std::string got = textNext ? peer.Until("\r\n.\r\n") : peer.Line();
                // An empty read means the client has closed, and the dialogue stops there.
                if (got.empty()) return false;
                if (textNext) text = got;
                peer.Send(reply + "\r\n");
                textNext = reply.starts_with("354");
            }
            // Collects whatever the client sends after the scripted replies. Only QUIT is allowed,
            // after success and failure alike.
            for (std::string line; !(line = peer.Line()).empty();) rest.push_back(line);
            return false;
        });
        SMTPStructTag fake;
        fake.Server = "127.0.0.1";
        fake.Port = listener.Port();
        std::string error;
        EXPECT_EQ(
            SendMail("a@example.org", "b@example.org", fake, "Subject: x\r\n\r\ny\r\n", error, 0, settings_),
            c.result);
        server.join();
        // Without a 354 the text does not follow: the server would read it as commands.
        EXPECT_EQ(text, c.textSent ? "Subject: x\r\n\r\ny\r\n.\r\n" : "");
        EXPECT_EQ(rest, std::vector<std::string>{"QUIT\r\n"});
        // LastUseTime is set exactly when the mail was sent.
        EXPECT_EQ(fake.LastUseTime != 0, c.result == SendResult::Sent);
        if (c.errorEnd.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_TRUE(error.starts_with("Fehler beim senden der Email (")) << error;
            EXPECT_TRUE(error.ends_with(c.errorEnd)) << error;
        }
    }
}

// A server whose greeting refuses the session is not reached, and the text says what it said.
TEST_F(SmtpSend, RefusingGreetingIsReportedWithTheServersLine) {
    // A Dialogue with no replies only greets. The client must return NoConnection with the
    // server's line in the text, and must send the server nothing at all, not even EHLO or QUIT.
    testsupport::Dialogue server("554 5.3.2 Kein Dienst\r\n", {});
    SMTPStructTag fake;
    fake.Server = "127.0.0.1";
    fake.Port = server.Port();
    std::string error;
    EXPECT_EQ(
        SendMail("a@example.org", "b@example.org", fake, "Subject: x\r\n\r\ny\r\n", error, 0, settings_),
        SendResult::NoConnection);
    EXPECT_EQ(error, "Fehler beim verbinden zu \"127.0.0.1\" auf Port " + std::to_string(server.Port()) +
                         " (The server refused the connection. Server: 554 5.3.2 Kein Dienst)");
    EXPECT_EQ(server.Received(), std::vector<std::string>{});
}

TEST_F(SmtpSend, PostmasterNoticeFromALogEntryReachesTheRecorder) {
    testsupport::ClosedPort closed;
    const std::string postmaster = UniqueRecipient("postmaster");
    ConfigStructTag settings = settings_;
    settings.Postmaster = postmaster;
    SMTPStructTag down = Recorder(0, 0);  // first, but not the default
    down.id = 1;
    down.Port = closed.Port();
    SMTPStructTag recorder = Recorder(1, 1);
    recorder.id = 2;
    recorder.Default = 1;
    // The down server (ID 1) is listed first, and the recorder (ID 2) is the default. The notice
    // must go only through the default, as the last-use times at the end confirm.
    PublishConfig(settings, {down, recorder});

    // The check right after this call expects the notice to be delivered by the time AddInfoToLog
    // returns.
    AddInfoToLog(kLogError, "Prüfung fehlgeschlagen: Größe", kMsgFetchConnectFailed);

    const auto mails = Servers().RecordedMailsTo(postmaster);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, postmaster);
    const std::string& text = mails[0].content;
    const std::string host = GetComputerNameText();
    // Sender and recipient of the notice are both the postmaster, with the display name in quotes.
    // Once decoded, the subject names the host and the log text.
    EXPECT_EQ(HeaderValue(text, "From"), "\"Zorvan Postmaster\" <" + postmaster + ">");
    EXPECT_EQ(HeaderValue(text, "To"), "\"Zorvan Postmaster\" <" + postmaster + ">");
    EXPECT_EQ(DecodeEncodedWords(HeaderValue(text, "Subject")),
              "Zorvan (" + host + ") - Prüfung fehlgeschlagen: Größe");
    EXPECT_EQ(HeaderValue(text, "MIME-Version"), "1.0");
    EXPECT_EQ(HeaderValue(text, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(HeaderValue(text, "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_NE(HeaderValue(text, "Date"), "<missing>");
    EXPECT_NE(HeaderValue(text, "Message-ID"), "<missing>");
    // The body follows the first blank line and is quoted-printable; decoded, it holds
    // tab-separated Fehler and Hostname lines.
    const std::string body = DecodeQuotedPrintable(text.substr(text.find("\r\n\r\n") + 4));
    EXPECT_TRUE(Has(body, "Fehler:\tPrüfung fehlgeschlagen: Größe\r\nHostname:\t" + host)) << body;
    EXPECT_TRUE(Has(body, "Dateiname: ")) << body;  // the log tail
    EXPECT_GT(GetSmtpLastUseTime(2), 0);
    EXPECT_EQ(GetSmtpLastUseTime(1), 0);
}

// A notice from a log entry (LogEntryLock, then ServiceMailLock) and a service mail whose
// failure is logged, on two threads at once: both finish, every notice arrives.
TEST_F(SmtpSend, NoticesAndServiceMailsOnTwoThreadsDoNotDeadlock) {
    const std::string postmaster = UniqueRecipient("postmaster");
    ConfigStructTag settings = settings_;
    settings.Postmaster = postmaster;
    SMTPStructTag recorder = Recorder(0, 0);
    recorder.Default = 1;
    PublishConfig(settings, {recorder});
    constexpr int kRounds = 4;
    // This thread logs kRounds errors, each of which mails a notice to the postmaster, while the
    // main thread's sends are refused with 550.
    std::thread logger([] {
        for (int i = 0; i < kRounds; ++i)
            AddInfoToLog(kLogError, "Fehler " + std::to_string(i), kMsgFetchConnectFailed);
    });
    std::vector<std::string> results;
    for (int i = 0; i < kRounds; ++i) {
        // Refused by the server, so SendMailDirect logs a warning while the other thread sends.
        results.push_back(SendMailDirect("a@example.org", "", UniqueRecipient("reject-rcpt"), "", "s", "b"));
    }
    logger.join();
    for (const std::string& result : results) EXPECT_TRUE(Has(result, "550")) << result;
    // Exactly kRounds notices arrive, one per logged error; the warnings of the refused sends add
    // none.
    EXPECT_EQ(Servers().RecordedMailsTo(postmaster).size(), static_cast<size_t>(kRounds));
}

// A reply line may carry a bare CR or an escape sequence: the warning of the failed send
// stays one entry that shows them as codes, and keeps the reply's ':', '/' and '='.
TEST_F(SmtpSend, AServerReplyWithALineBreakIsOneLogEntry) {
    testsupport::Listener listener;
    // The RCPT TO reply carries an escape sequence, a bare CR, a forged "Warnung|" text and a tab.
    // Returning true lets the helper drain the client's remaining lines before closing.
    std::thread server = ServeConnectionTestAndSend(listener, [](testsupport::Peer& peer) {
        peer.Line();  // MAIL FROM
        peer.Send("250 ok\r\n");
        peer.Line();  // RCPT TO
        peer.Send("550 no such user: see https://x.de/a?b=c\x1b[2J\rWarnung|forged entry\t\r\n");
        return true;
    });
    SMTPStructTag fake;
    fake.Server = "127.0.0.1";
    fake.Port = listener.Port();
    fake.Default = 1;
    PublishConfig(settings_, {fake});
    const size_t before = LogRingEntries().size();

    const std::string result = SendMailDirect("a@example.org", "", "b@example.org", "", "s", "t");
    server.join();
    const auto ring = LogRingEntries();
    // The failure adds exactly one ring entry: the level "Warnung|" followed by the returned text.
    // ESC, CR and tab show as [27], [13] and [09], while ':', '/' and '=' are kept.
    ASSERT_EQ(ring.size(), before + 1);
    EXPECT_EQ(ring.back(), "Warnung|" + result);
    EXPECT_NE(result.find("(550 no such user: see https://x.de/a?b=c[27][2J[13]Warnung|forged entry[09])"),
              std::string::npos)
        << result;
}

TEST_F(SmtpSend, AFailedNoticeIsReportedNotSwallowed) {
    testsupport::ClosedPort closed;
    ConfigStructTag settings = settings_;
    settings.Postmaster = UniqueRecipient("postmaster");
    SMTPStructTag down = Recorder(0, 0);
    down.Port = closed.Port();
    PublishConfig(settings, {down});

    // With only a down server, the returned text names the recipient and wraps the connect error,
    // and the same text is logged as a warning.
    const std::string result = SendMailDirect(settings.Postmaster, "Zorvan Postmaster", settings.Postmaster,
                                              "Zorvan Postmaster", "Betreff", "Text");
    EXPECT_EQ(result.rfind("Die Email an '" + settings.Postmaster +
                               "' konnte nicht versandt werden (Fehler beim "
                               "verbinden zu ",
                           0),
              0u)
        << result;
    EXPECT_EQ(LogRingEntries().back(), "Warnung|" + result);

    PublishConfig(settings, {});
    // With no server published at all, a fixed text is returned instead.
    EXPECT_EQ(SendMailDirect("a@b.de", "", "a@b.de", "", "s", "b"),
              "Es wurde kein SMTP Server fuer den Versand gefunden. Ueberpruefen Sie Ihre Konfiguration!");
}

}  // namespace
