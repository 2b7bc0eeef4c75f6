// The POP3 mailbox connection against the real Dovecot of tests/servers/: every security
// mode, logins, the UID list, messages byte for byte (dots, NUL bytes, long lines, 25 MB),
// deletions that commit only with QUIT, refusals, certificate checks and the trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/MailClasses_POP.h"
#include "mail/tests/MailServerTestSupport.h"
#include "tests/servers/TestServers.h"
#include "testsupport/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every test and helper reaches the shared servers through this accessor; the user, ports, log
// path and mailbox contents all come from it.
const TestServers& Servers() { return TestServers::Get(); }

std::string ConnectFailure(const std::string& host, int port, const std::string& reason) {
    return "Fehler beim verbinden zu \"" + host + "\" auf Port " + std::to_string(port) + " (" + reason + ")";
}

// Dovecot's login line for a user ("Login: user=<name>, ... TLS|secured, ..."); the log is
// written by another process, so it may come a moment after the login.
std::string DovecotLoginLine(const std::string& user) {
    // The closing angle bracket keeps a user whose name merely starts with this one from matching.
    const std::string needle = "Login: user=<" + user + ">";
    // The log is polled for up to five seconds and reread from its start on each pass.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    do {
        // Opened anew on each pass, so lines written since the last pass are seen; a file that
        // does not exist yet gives no lines, and the loop waits.
        std::ifstream log(Servers().Value("dovecot_log"));
        for (std::string line; std::getline(log, line);) {
            // Each case of the mode test adds a fresh user, so the first match belongs to the
            // login just made.
            if (Has(line, needle)) return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    // When no line shows up in time, the result is empty, and Has on it is false.
    return "";
}

// The text of a message with NUL bytes as the mailbox connection returns it.
std::string WithNulsReplaced(std::string text) {
    // The string is taken by value, so the caller keeps its NUL bytes for the size check, which
    // counts them as real bytes.
    for (char& c : text) {
        if (c == '\0') c = '~';
    }
    return text;
}

// Fixture: each test gets a new mailbox user, with the test CA trusted.
class Pop3Server : public ::testing::Test {
  protected:
    // Modes 1 and 2 verify the server certificate, so the CA must be trusted before any
    // connection.
    void SetUp() override {
        Servers().TrustCa();
        // A fresh user gives an empty mailbox, so counts and IDs in each test start from nothing.
        user_ = Servers().AddUser("pop3");
    }

    // The port of the listener for a security mode.
    static int PortFor(int mode) { return mode == 1 ? Servers().pop3sPort : Servers().pop3Port; }

    // The mode picks both the listener port and the security mode that ConnectPOP3Account is
    // given.
    std::string Connect(MailClasses_POP& pop, int mode, const std::string& host = "127.0.0.1") {
        return pop.ConnectPOP3Account(host, PortFor(mode), user_.name, user_.password, mode);
    }

    // GetDebugLog can come back empty; then the trace reads as "", and the Has checks on it fail
    // instead of dereferencing it.
    static std::string Trace(MailClasses_POP& pop) {
        return pop.Client().GetDebugLog() ? pop.Client().GetDebugLog()->Text() : std::string();
    }

    // The IDs after ListMails on a new connection, which is then closed.
    std::vector<std::string> IdsOnServer() {
        // A separate session lists what the server holds after earlier sessions ended, not what an
        // open session sees.
        MailClasses_POP pop;
        EXPECT_EQ(Connect(pop, 0), "");
        EXPECT_EQ(pop.ListMails(), "");
        CStringListEasy ids;
        pop.GetMailIDs(ids);
        // This session deletes nothing, so closing it leaves the mailbox as it was.
        EXPECT_EQ(pop.Disconnect(), "");
        // ASSERT macros need a void function, so a failure here is only recorded, and the IDs read
        // so far are still returned.
        return ids.Items();
    }

    // Constructed before SetUp, so it saves the variables as they were before TrustCa; it restores
    // them after the test.
    TrustStoreGuard trustStore_;
    TestServers::User user_;
};

// ---- connect and login --------------------------------------------------------------------

TEST_F(Pop3Server, EverySecurityModeLogsInAndFetches) {
    const std::string message = "Subject: modes\r\n\r\nbody\r\n";
    struct Case {
        int mode;
        std::string host;  // as given; the connection uses it trimmed
        bool tls;
        const char* connectLine;  // in the trace
    };
    // As the checks below use them: mode 0 is plain on pop3Port, mode 1 is TLS from the start on
    // pop3sPort, and mode 2 is the plain port upgraded with STLS.
    const Case cases[] = {
        {0, "127.0.0.1", false, ""},         {1, "127.0.0.1", true, " (SSL)"},
        {1, "localhost", true, " (SSL)"},    {2, "localhost", true, " (TLS)"},
        {2, "  127.0.0.1 ", true, " (TLS)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " to \"" + c.host + "\"");
        // A user per case: Dovecot's login line tells whether this login ran over TLS.
        user_ = Servers().AddUser("pop3");
        Servers().PutMessage(user_.name, message);

        MailClasses_POP pop;
        // An ASSERT inside the loop ends the whole test at the first failing case, since the later
        // checks need a logged-in session.
        ASSERT_EQ(Connect(pop, c.mode, c.host), "");
        // Read right after the login; the polling allows for the server writing its log line late.
        const std::string login = DovecotLoginLine(user_.name);
        EXPECT_EQ(Has(login, ", TLS"), c.tls) << login;
        ASSERT_EQ(pop.ListMails(), "");
        ASSERT_EQ(pop.GetMailCount(), 1);
        std::string text;
        // Index 0 is the one message put for this case's user.
        EXPECT_EQ(pop.GetMailByID(pop.GetUIDByIndex(0), text), "");
        EXPECT_EQ(text, message);
        EXPECT_EQ(pop.Disconnect(), "");

        const std::string trace = Trace(pop);
        const std::string host = c.host.substr(
            c.host.find_first_not_of(' '), c.host.find_last_not_of(' ') - c.host.find_first_not_of(' ') + 1);
        // In mode 2 this expects "Connect localhost:<pop3Port> (TLS) \r\n". Mode 0 has no suffix,
        // just the space before the line break.
        EXPECT_TRUE(
            Has(trace, "Connect " + host + ":" + std::to_string(PortFor(c.mode)) + c.connectLine + " \r\n"))
            << trace;
        // Only mode 2 sends STLS; mode 1 is encrypted from the start.
        EXPECT_EQ(Has(trace, "Send: STLS"), c.mode == 2) << trace;
        EXPECT_TRUE(Has(trace, "Send: USER " + user_.name)) << trace;
        EXPECT_TRUE(Has(trace, "Send: PASS [Password]")) << trace;
        // The password must be absent from the whole trace, not just from the PASS line.
        EXPECT_FALSE(Has(trace, user_.password)) << trace;
    }
}

TEST_F(Pop3Server, WrongPasswordGivesTheConnectMessageAndIsNotTraced) {
    struct Case {
        int mode;
        std::string user;
        std::string password;
    };
    // The wrong password in each mode, plus an unknown user in plain mode; the server refuses both
    // with the same words, so one expected text covers all four.
    const Case cases[] = {
        {0, user_.name, "wrong-" + user_.password},
        {1, user_.name, "wrong-" + user_.password},
        {2, user_.name, "wrong-" + user_.password},
        {0, "nobody-" + user_.name, user_.password},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " user " + c.user);
        MailClasses_POP pop;
        EXPECT_EQ(pop.ConnectPOP3Account("127.0.0.1", PortFor(c.mode), c.user, c.password, c.mode),
                  ConnectFailure("127.0.0.1", PortFor(c.mode),
                                 "The PASS command failed. Server: -ERR [AUTH] Authentication failed."));
        // After a refused login, the client is no longer connected.
        EXPECT_FALSE(pop.Client().IsConnected());
        const std::string trace = Trace(pop);
        EXPECT_TRUE(Has(trace, "Send: PASS [Password]")) << trace;
        // Even the wrong password must not be written to the trace.
        EXPECT_FALSE(Has(trace, c.password)) << trace;
        EXPECT_TRUE(Has(trace, "Recv: -ERR [AUTH] Authentication failed.")) << trace;
    }
}

TEST_F(Pop3Server, CertificateChecksFailWithTheirReason) {
    const TestServers& s = Servers();
    struct Case {
        const char* what;
        int mode;
        int port;
        std::string host;
        bool trustCa;
        std::string reason;  // of the verification
    };
    // The first two cases trust the CA and reach a certificate that names neither host, so only
    // the name check fails. The last two reach the right certificate, but without the CA.
    const Case cases[] = {
        {"wrong-name listener by name", 1, s.pop3sWrongNamePort, "localhost", true,
         "hostname mismatch (the certificate is not for \"localhost\")"},
        {"wrong-name listener by address", 1, s.pop3sWrongNamePort, "127.0.0.1", true,
         "IP address mismatch (the certificate is not for \"127.0.0.1\")"},
        {"POP3S without the CA", 1, s.pop3sPort, "localhost", false,
         "unable to get local issuer certificate"},
        {"STLS without the CA", 2, s.pop3Port, "localhost", false, "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A guard for each case puts back the variables that TrustSystemOnly removes, so the next
        // case starts with the CA trusted again.
        TrustStoreGuard guard;
        if (!c.trustCa) TrustStoreGuard::TrustSystemOnly();
        MailClasses_POP pop;
        // The prefix every verification failure carries, in both the result and the trace.
        const std::string reason = "certificate verify failed: " + c.reason;
        EXPECT_EQ(
            pop.ConnectPOP3Account(c.host, c.port, user_.name, user_.password, c.mode),
            ConnectFailure(c.host, c.port, "The server's certificate was not accepted. (" + reason + ")"));
        EXPECT_FALSE(pop.Client().IsConnected());
        // The reason is in the trace too, and nothing of the login went out.
        const std::string trace = Trace(pop);
        EXPECT_TRUE(Has(trace, "Err : " + reason)) << trace;
        // No USER in the trace shows that verification failed before any login command went out.
        EXPECT_FALSE(Has(trace, "USER")) << trace;
    }
    // The CA trusted again: the same user gets in, so the failures above were the checks.
    MailClasses_POP pop;
    // Every per-case guard is gone by now, so the fixture's TrustCa setting applies again.
    EXPECT_EQ(Connect(pop, 1, "localhost"), "");
}

// ---- the mailbox --------------------------------------------------------------------------

TEST_F(Pop3Server, EmptyMailboxListsNoIds) {
    MailClasses_POP pop;
    ASSERT_EQ(Connect(pop, 0), "");
    EXPECT_EQ(pop.ListMails(), "");
    EXPECT_EQ(pop.GetMailCount(), 0);
    // An index past the end gives an empty ID, not an error.
    EXPECT_EQ(pop.GetUIDByIndex(0), "");
    EXPECT_EQ(pop.Disconnect(), "");
}

TEST_F(Pop3Server, MessagesComeByIdExactlyAsPut) {
    // The second dotted line is dots.substr(1) + "x": 199999 dots and an x, so it is the same
    // length but its dots sit one byte earlier.
    const std::string dots(200000, '.');       // every piece boundary falls on a "."
    const std::string longHeader(25000, 'h');  // beyond a header piece
    struct Case {
        const char* what;
        std::string header;  // through the empty line
        std::string body;
    };
    const std::vector<Case> cases = {
        {"plain", "From: a@example.com\r\nSubject: one\r\n\r\n", "Hallo\r\n"},
        {"dot lines", "Subject: dots\r\n\r\n", ".\r\n..\r\n.leading\r\n...\r\nend .\r\n.\r\n"},
        {"NUL bytes", "Subject: nul\r\n\r\n", std::string("a\0b\r\n\0\r\n", 8)},
        {"a long dotted line", "Subject: long\r\n\r\n", dots + "\r\n" + dots.substr(1) + "x\r\n"},
        {"a long header line", "Subject: head\r\nX-Long: " + longHeader + "\r\nX-After: 1\r\n\r\n", "b\r\n"},
        {"8-bit", "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n\r\n", "Grüße aus Köln\r\n"},
    };
    std::vector<std::string> contents;
    for (const Case& c : cases) contents.push_back(c.header + c.body);
    // All the messages go in one call, in case order, so message number i+1 holds case i, as the
    // GetMessageNumber check confirms.
    Servers().PutMessages(user_.name, contents);

    MailClasses_POP pop;
    ASSERT_EQ(Connect(pop, 0), "");
    ASSERT_EQ(pop.ListMails(), "");
    CStringListEasy ids;
    pop.GetMailIDs(ids);
    ASSERT_EQ(ids.GetCount(), static_cast<int>(cases.size()));
    // Duplicate UIDs would collapse in the set and make its size smaller than the case count.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), cases.size())
        << "the UIDs are not distinct";

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string& id = ids[i];
        EXPECT_EQ(pop.GetMessageNumber(id), static_cast<int>(i) + 1);

        // The size counts raw bytes, NULs included, and must equal what was put.
        long long size = 0;
        EXPECT_EQ(pop.GetMailSizeByID(id, size), "");
        EXPECT_EQ(size, static_cast<long long>(contents[i].size()));

        std::string text;
        EXPECT_EQ(pop.GetMailByID(id, text), "");
        const std::string want = WithNulsReplaced(contents[i]);
        // This uses == rather than EXPECT_EQ, so a mismatch prints only FirstDifference and not
        // whole texts of 200 kB.
        EXPECT_TRUE(text == want) << FirstDifference(text, want);

        // The header through its empty line; a line beyond a piece comes in pieces, each
        // ended by a line break.
        std::string wantHeader = c.header;
        // Only the "a long header line" case holds longHeader.
        if (Has(c.header, longHeader)) {
            const std::string line = "X-Long: " + longHeader + "\r\n";
            // The line is 8 + 25000 + 2 = 25010 bytes. It comes back as 10238 bytes plus "\r\n",
            // 10238 bytes plus "\r\n", and the last 4534 bytes, which keep the line's own "\r\n".
            const std::string broken =
                line.substr(0, 10238) + "\r\n" + line.substr(10238, 10238) + "\r\n" + line.substr(2 * 10238);
            wantHeader.replace(wantHeader.find(line), line.size(), broken);
        }
        std::string header;
        EXPECT_EQ(pop.GetMailHeaderByID(id, header), "");
        EXPECT_TRUE(header == wantHeader) << FirstDifference(header, wantHeader);
    }
    EXPECT_EQ(pop.Disconnect(), "");
    // Reading leaves everything on the server, under the same IDs.
    EXPECT_EQ(IdsOnServer(), ids.Items());
}

TEST_F(Pop3Server, FilledMailboxListsEveryIdInOrder) {
    // Forty messages; their subjects number them from 1.
    Servers().FillMailbox(user_.name, 40, 3000);
    MailClasses_POP pop;
    ASSERT_EQ(Connect(pop, 1), "");
    ASSERT_EQ(pop.ListMails(), "");
    ASSERT_EQ(pop.GetMailCount(), 40);
    // i takes 0, 13, 26 and 39, which samples the first, the middle and the last message; index i
    // holds "Message i+1".
    for (int i = 0; i < 40; i += 13) {
        std::string header;
        EXPECT_EQ(pop.GetMailHeaderByID(pop.GetUIDByIndex(i), header), "");
        EXPECT_TRUE(Has(header, "Subject: Message " + std::to_string(i + 1) + "\r\n")) << header;
    }
    EXPECT_EQ(pop.Disconnect(), "");
}

TEST_F(Pop3Server, IdNotInTheListGetsTheServersRefusal) {
    Servers().PutMessage(user_.name, "Subject: one\r\n\r\nx\r\n");
    MailClasses_POP pop;
    ASSERT_EQ(Connect(pop, 0), "");
    ASSERT_EQ(pop.ListMails(), "");
    // The kit's text of the refusal (it may go on with the server's own words).
    const std::string refused = platform::KitErrorString(platform::kKitCommandRefused);
    // rfind with position 0 only matches at the start, so this checks that the result begins with
    // the refusal text.
    const auto isRefusal = [&](const std::string& result) { return result.rfind(refused, 0) == 0; };
    // The outputs are prefilled, so the checks show that a refusal clears the texts and sets the
    // size to -1.
    std::string text = "old", header = "old";
    long long size = 7;
    std::string result = pop.GetMailByID("no-such-id", text);
    EXPECT_TRUE(isRefusal(result)) << result;
    EXPECT_EQ(text, "");
    result = pop.GetMailHeaderByID("no-such-id", header);
    EXPECT_TRUE(isRefusal(result)) << result;
    EXPECT_EQ(header, "");
    result = pop.GetMailSizeByID("no-such-id", size);
    EXPECT_TRUE(isRefusal(result)) << result;
    EXPECT_EQ(size, -1);
    result = pop.DeleteMailByID("no-such-id");
    EXPECT_TRUE(isRefusal(result)) << result;
    // Each went to the server as message -1 and was refused there.
    const std::string trace = Trace(pop);
    // An ID that is not in the list becomes message number -1; the trace is checked for LIST, TOP
    // and DELE with it.
    for (const char* sent : {"Send: LIST -1", "Send: TOP -1 0", "Send: DELE -1"}) {
        EXPECT_TRUE(Has(trace, sent)) << sent << "\n" << trace;
    }
    EXPECT_TRUE(Has(trace, "Recv: -ERR Invalid message number: -1")) << trace;
    // The session goes on.
    EXPECT_EQ(pop.GetMailByID(pop.GetUIDByIndex(0), text), "");
    EXPECT_EQ(text, "Subject: one\r\n\r\nx\r\n");
    EXPECT_EQ(pop.Disconnect(), "");
    // The refused DELE removed nothing.
    EXPECT_EQ(Servers().MessageCount(user_.name), 1);
}

TEST_F(Pop3Server, DeletionCommitsOnlyWithQuit) {
    Servers().PutMessages(user_.name,
                          {"Subject: 1\r\n\r\na\r\n", "Subject: 2\r\n\r\nb\r\n", "Subject: 3\r\n\r\nc\r\n"});
    const std::vector<std::string> before = IdsOnServer();
    ASSERT_EQ(before.size(), 3u);

    {
        // Deleted, but the connection ends without QUIT: nothing is gone.
        MailClasses_POP pop;
        ASSERT_EQ(Connect(pop, 0), "");
        ASSERT_EQ(pop.ListMails(), "");
        EXPECT_EQ(pop.DeleteMailByID(before[1]), "");
        // The socket is closed directly, so no QUIT is sent, and the server drops the pending
        // deletion.
        pop.Client().SocketClose();
        // Disconnect after the socket is already closed still reports success.
        EXPECT_EQ(pop.Disconnect(), "");  // nothing left to close
    }
    EXPECT_EQ(Servers().MessageCount(user_.name), 3);
    EXPECT_EQ(IdsOnServer(), before);

    MailClasses_POP pop;
    ASSERT_EQ(Connect(pop, 2), "");
    ASSERT_EQ(pop.ListMails(), "");
    EXPECT_EQ(pop.DeleteMailByID(before[1]), "");
    // Until QUIT, the server keeps the message it was told to delete.
    EXPECT_EQ(Servers().MessageCount(user_.name), 3) << "gone before QUIT";
    EXPECT_EQ(pop.Disconnect(), "");
    EXPECT_EQ(Servers().MessageCount(user_.name), 2);
    // The other two messages keep their IDs after the deletion.
    EXPECT_EQ(IdsOnServer(), (std::vector<std::string>{before[0], before[2]}));
    // The list is what the server reported at ListMails; it is not refreshed.
    EXPECT_EQ(pop.GetMailCount(), 3);
}

TEST_F(Pop3Server, LargeMessageComesWholeAndStaysOutOfTheTrace) {
    // 25 MB of 76-character lines, some of them starting with a dot.
    std::string message = "Subject: large\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // Lines of 78 bytes are added until the size reaches 25 MiB, so the message overshoots by less
    // than one line, within the 100 bytes reserved.
    const size_t target = 25 * 1024 * 1024;
    message.reserve(target + 100);
    for (size_t line = 0; message.size() < target; ++line) {
        std::string text(76, static_cast<char>('A' + line % 26));
        if (line % 97 == 0) text[0] = '.';
        message += text + "\r\n";
    }
    Servers().PutMessage(user_.name, message);

    for (int mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        MailClasses_POP pop;
        ASSERT_EQ(Connect(pop, mode), "");
        ASSERT_EQ(pop.ListMails(), "");
        long long size = 0;
        EXPECT_EQ(pop.GetMailSizeByID(pop.GetUIDByIndex(0), size), "");
        EXPECT_EQ(size, static_cast<long long>(message.size()));
        std::string text;
        // Only the fetch is timed; the seconds are recorded as a test property, not checked
        // against a limit.
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(pop.GetMailByID(pop.GetUIDByIndex(0), text), "");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(text == message) << FirstDifference(text, message);
        RecordProperty(mode == 0 ? "plain_seconds" : "tls_seconds", std::to_string(seconds));
        EXPECT_EQ(pop.Disconnect(), "");
        // The trace holds only the start of the body.
        EXPECT_LT(Trace(pop).size(), 16u * 1024) << Trace(pop).substr(0, 2000);
    }
}

// ---- the trace ----------------------------------------------------------------------------

TEST_F(Pop3Server, TraceIsSavedToAFileWithoutThePassword) {
    Servers().PutMessage(user_.name, "Subject: trace\r\n\r\nx\r\n");
    TempDir dir;
    struct Case {
        const char* what;
        std::string password;
        bool loggedIn;
    };
    const Case cases[] = {
        {"logged in", user_.password, true},
        {"refused", "not-" + user_.password, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailClasses_POP pop;
        // Plain mode, so the trace holds every command in clear text.
        const std::string result =
            pop.ConnectPOP3Account("127.0.0.1", Servers().pop3Port, user_.name, c.password, 0);
        EXPECT_EQ(result.empty(), c.loggedIn) << result;
        if (c.loggedIn) {
            ASSERT_EQ(pop.ListMails(), "");
            std::string text;
            EXPECT_EQ(pop.GetMailByID(pop.GetUIDByIndex(0), text), "");
        }
        // The result is not checked: after a refused login the client has already dropped the
        // connection.
        pop.Disconnect();

        // A file for each case, named after it, so the second case does not overwrite the first.
        const std::string file = dir / (std::string(c.what) + ".debug");
        ASSERT_EQ(pop.SaveDebugLogToFile(file), "");
        const std::string saved = ReadFile(file);
        // The file must hold exactly the trace kept in memory.
        EXPECT_EQ(saved, Trace(pop));
        EXPECT_TRUE(Has(saved, "Send: USER " + user_.name)) << saved;
        EXPECT_TRUE(Has(saved, "Send: PASS [Password]")) << saved;
        EXPECT_FALSE(Has(saved, c.password)) << saved;
        // RETR 1 appears only in the case that logged in and fetched the message.
        EXPECT_EQ(Has(saved, "Send: RETR 1"), c.loggedIn) << saved;
    }
}

}  // namespace
