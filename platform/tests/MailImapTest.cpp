/*
 * Drives Imap4Client against scripted IMAP servers on 127.0.0.1. Most tests use Dialogue, which
 * sends a greeting and then answers the client's lines with the scripted replies in order;
 * server.Received() keeps those lines for checking. A few tests hand-write the server with
 * FakeServer and Peer. Commands carry rising tags: LOGIN is A0001, the CAPABILITY after login is
 * A0002, and a test's first command is A0003. The tests cover response parsing, result codes,
 * login and STARTTLS, bounds on what one command may receive, keep-alive NOOPs and the compact
 * form that fetch listings are kept in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/MailImap.h"
#include "testsupport/FakeServer.h"

using namespace platform;
using testsupport::Dialogue;
using testsupport::FakeServer;
using testsupport::Peer;

namespace {

// The untagged greeting every scripted server sends before anything else.
const std::string kGreeting = "* OK IMAP ready\r\n";
// Replies to LOGIN and CAPABILITY.
const std::vector<std::string> kLogin = {"A0001 OK logged in\r\n",
                                         "* CAPABILITY IMAP4rev1 UIDPLUS\r\nA0002 OK done\r\n"};

// Puts the two login replies in front of `tail`, so `tail` lists the replies from the test's first
// command (tag A0003) on.
std::vector<std::string> After(std::vector<std::string> tail) {
    std::vector<std::string> all = kLogin;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

// Joins `count` copies of `text` with nothing between them, unlike RepeatedLine, which adds CRLF
// to each.
std::string Repeated(const std::string& text, size_t count) {
    std::string all;
    for (size_t i = 0; i < count; ++i) all += text;
    return all;
}

// The default credentials are the ones the tests expect to see sent as `LOGIN "user" "pw"`.
int Login(Imap4Client& client, int port, const std::string& user = "user",
          const std::string& password = "pw") {
    client.SetPort(port);
    return client.ConnectAndLogin("127.0.0.1", user, password);
}

// The LIST reply mixes quoted names with escaped quotes, a NIL delimiter, names sent as literals,
// and folders flagged \Noselect or \NonExistent. Those two flagged folders, "Archiv" and "abc",
// are left out of Folders().
TEST(MailImapTest, ParsesQuotedStringsLiteralsNilAndUnsolicitedResponses) {
    // The body holds "{5}" and ")" so the check shows a literal is taken by its byte count and
    // never parsed as IMAP syntax.
    const std::string body = "Subject: (x)\r\n\r\nline {5}\r\n) end\r\n";
    Dialogue server(
        kGreeting,
        After({
            // LIST
            "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect \\HasChildren) \"/\" Archiv\r\n"
            "* LIST () \"/\" \"Entw&APw-rfe \\\"neu\\\"\"\r\n* LIST (\\NonExistent) NIL {3}\r\nabc\r\n"
            "* LIST () NIL {4}\r\nx y)\r\nA0003 OK done\r\n",
            // SELECT
            "* FLAGS (\\Seen \\Deleted)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 77] ok\r\n"
            "A0004 OK [READ-WRITE] selected\r\n",
            // FETCH 1:3
            "* 1 FETCH (UID 10 RFC822.SIZE 100 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 "
            "+0000\")\r\n"
            "* 2 FETCH (FLAGS (\\Deleted))\r\n* 4 EXISTS\r\n"
            "* 2 FETCH (FLAGS (\\Deleted \\Seen) UID 11 RFC822.SIZE 200 INTERNALDATE NIL)\r\nA0005 OK\r\n",
            // UID FETCH 10 BODY.PEEK[]
            "* 1 FETCH (UID 10 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                " FLAGS (\\Seen))\r\n* 3 EXPUNGE\r\nA0006 OK\r\n",
            // UID FETCH 11 BODY.PEEK[HEADER]: quoted
            "* 2 FETCH (UID 11 BODY[HEADER] \"Subject: \\\"q\\\"\")\r\nA0007 OK\r\n",
            // UID FETCH 12: NIL
            "* 3 FETCH (UID 12 BODY[] NIL)\r\nA0008 OK\r\n",
            // UID FETCH 13: no message at all
            "A0009 OK nothing\r\n",
        }));
    Imap4Client client;
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    // Comes from "UIDPLUS" in the CAPABILITY reply that follows login.
    EXPECT_TRUE(client.HasUidPlus());

    ASSERT_EQ(client.ListServerFolders(), kKitOk);
    std::vector<std::string> names;
    for (const ImapFolder& folder : client.Folders()) names.push_back(folder.name);
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Entw&APw-rfe \"neu\"", "x y)"}));

    ASSERT_EQ(client.SelectFolder("INBOX"), kKitOk);
    // EXISTS gives 3, and UIDVALIDITY is read from the bracketed code of an untagged OK.
    EXPECT_EQ(client.GetExistsCount(), 3);
    EXPECT_EQ(client.GetUidValidity(), 77);

    ASSERT_EQ(client.FetchSummary("1:3", false), kKitOk);
    // Three FETCH responses yield two records. The record for sequence 2 carries the flags sent
    // with UID 11, and a FETCH without a UID is no record of its own; the compact-listing test
    // below shows the same.
    ASSERT_EQ(client.GetFetchResultCount(), 2);
    ImapFetchRecord record;
    ASSERT_EQ(client.GetFetchResult(0, record), kKitOk);
    EXPECT_EQ(record.uid, 10);
    EXPECT_EQ(record.size, 100);
    EXPECT_EQ(record.flags, kImapFlagSeen);
    EXPECT_EQ(record.internalDate, "01-Jan-2024 10:00:00 +0000");
    ASSERT_EQ(client.GetFetchResult(1, record), kKitOk);
    EXPECT_EQ(record.uid, 11);
    EXPECT_EQ(record.flags, kImapFlagSeen | kImapFlagDeleted);
    EXPECT_EQ(client.GetFetchResult(2, record), kKitOutOfRange);
    // The unsolicited "* 4 EXISTS" inside the FETCH reply updated the count from 3 to 4.
    EXPECT_EQ(client.GetExistsCount(), 4);

    std::string text;
    // The body arrives as a literal of body.size() bytes, and FLAGS follow after it inside the
    // same parentheses.
    EXPECT_EQ(client.FetchBody(10, false, text), kKitOk);
    EXPECT_EQ(text, body);
    // The "* 3 EXPUNGE" sent with the body took the count from 4 back to 3.
    EXPECT_EQ(client.GetExistsCount(), 3);
    // A header sent as a quoted string comes back with its backslash escapes removed.
    EXPECT_EQ(client.FetchBody(11, true, text), kKitOk);
    EXPECT_EQ(text, "Subject: \"q\"");
    // A NIL body and a reply with no FETCH at all both give kKitMessageMissing, and the text is
    // left empty rather than holding the earlier result.
    EXPECT_EQ(client.FetchBody(12, false, text), kKitMessageMissing);
    EXPECT_EQ(client.FetchBody(13, false, text), kKitMessageMissing);
    EXPECT_EQ(text, "");
    client.StopKeepAlive();
    client.CloseSocket();

    const auto& lines = server.Received();
    // lines[1] is the CAPABILITY command after login, which is not checked here.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "A0001 LOGIN \"user\" \"pw\"\r\n");
    EXPECT_EQ(lines[2], "A0003 LIST \"\" \"*\"\r\n");
    EXPECT_EQ(lines[3], "A0004 SELECT \"INBOX\"\r\n");
    EXPECT_EQ(lines[4], "A0005 FETCH 1:3 (RFC822.SIZE FLAGS UID INTERNALDATE)\r\n");
    EXPECT_EQ(lines[5], "A0006 UID FETCH 10 (BODY.PEEK[])\r\n");
    EXPECT_EQ(lines[6], "A0007 UID FETCH 11 (BODY.PEEK[HEADER])\r\n");
}

// NO maps to kKitFailed, BAD to kKitImapBad, an unknown word to kKitImapOther, and BYE to a closed
// connection. The selected folder is recorded only when the reply is OK.
TEST(MailImapTest, ResultCodesOfTaggedResponses) {
    struct Case {
        const char* reply;
        int expected;
    } cases[] = {
        {"A0003 OK fine\r\n", kKitOk},
        {"A0003 NO [NONEXISTENT] no such folder\r\n", kKitFailed},
        {"A0003 BAD syntax\r\n", kKitImapBad},
        {"A0003 WHAT\r\n", kKitImapOther},
        {"* BYE going\r\n\x01", kKitConnectionClosed},
    };
    for (const Case& c : cases) {
        Dialogue server(kGreeting, After({c.reply}));
        Imap4Client client;
        ASSERT_EQ(Login(client, server.Port()), kKitOk);
        EXPECT_EQ(client.SelectFolder("Box"), c.expected) << c.reply;
        EXPECT_EQ(client.GetSelectedFolder(), c.expected == kKitOk ? "Box" : "") << c.reply;
        client.StopKeepAlive();
        client.CloseSocket();
    }
}

TEST(MailImapTest, LoginRefusedAndBadCharacters) {
    {
        // A NO to LOGIN is reported as kKitLoginFailed, not as the general kKitFailed.
        Dialogue server(kGreeting, {"A0001 NO [AUTHENTICATIONFAILED] wrong\r\n"});
        Imap4Client client;
        EXPECT_EQ(Login(client, server.Port()), kKitLoginFailed);
    }
    // Port 1 would fail to connect, so getting kKitBadCharacters shows the CR or LF check runs
    // before any connection is tried.
    for (const char* password : {"a\rb", "a\nb"}) {
        Imap4Client client;
        client.SetPort(1);
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "u", password), kKitBadCharacters);
        EXPECT_FALSE(client.IsConnected());
    }
    Imap4Client client;
    // The std::string is built with length 3 so the NUL stays in the user name.
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", std::string("u\0x", 3), "pw"), kKitBadCharacters);
}

TEST(MailImapTest, EightBitCredentialsGoAsLiterals) {
    // "Jörg" and "pässwort" in UTF-8; each literal waits for the server's "+".
    Dialogue server(kGreeting, {"+ go on\r\n", "+ go on\r\n", "A0001 OK in\r\n", "A0002 OK\r\n"});
    Imap4Client client;
    // Credentials with 8-bit bytes go as literals; the counts 5 and 9 are byte lengths in UTF-8,
    // not character counts.
    ASSERT_EQ(Login(client, server.Port(), "J\xC3\xB6rg", "p\xC3\xA4sswort"), kKitOk);
    client.StopKeepAlive();
    client.CloseSocket();
    const auto& lines = server.Received();
    ASSERT_GE(lines.size(), 3u);
    // LOGIN sends only the first literal's size. The user line then ends with the password
    // literal's size, and the password line ends the command.
    EXPECT_EQ(lines[0], "A0001 LOGIN {5}\r\n");
    EXPECT_EQ(lines[1], "J\xC3\xB6rg {9}\r\n");
    EXPECT_EQ(lines[2], "p\xC3\xA4sswort\r\n");
}

// The literal announces 1000 bytes but only the Subject line comes before the connection ends.
TEST(MailImapTest, ConnectionDroppedInsideALiteral) {
    Dialogue server(kGreeting, After({"* 1 EXISTS\r\nA0003 OK\r\n",
                                      "* 1 FETCH (UID 5 BODY[] {1000}\r\nSubject: cut\r\n\x01"}));
    Imap4Client client;
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    ASSERT_EQ(client.SelectFolder("INBOX"), kKitOk);
    std::string text;
    // A body cut short gives kKitTransferIncomplete and leaves the output empty, never partial.
    EXPECT_EQ(client.FetchBody(5, false, text), kKitTransferIncomplete);
    EXPECT_EQ(text, "");
}

// A FETCH left unfinished leaves the rest of its literal in the stream, where any line, a
// later command's tagged "OK" too, may follow: the connection is closed, and a later STORE
// fails without a byte sent.
TEST(MailImapTest, AnUnfinishedFetchClosesTheConnection) {
    // Lines shaped like the tagged answers to the next two commands (STORE and EXPUNGE). Because
    // the connection is closed after the failure, they can never be read as those answers.
    const std::string rest = "A0005 OK stored\r\nA0006 OK expunged\r\n";
    struct Case {
        const char* what;
        std::string reply;
        long long maxBytes;
        int expected;
    };
    // In the second case `rest` sits inside the oversized literal, padded to exactly 1000 bytes. A
    // client that simply read on past the limit would find those lines in the stream.
    const Case cases[] = {
        {"stalls inside the literal", "* 1 FETCH (UID 5 BODY[] {1000}\r\nSubject: x\r\n\x04", 0,
         kKitResponseTimeout},
        {"a literal beyond the limit",
         "* 1 FETCH (UID 5 BODY[] {1000}\r\n" + rest + std::string(1000 - rest.size(), 'x') +
             ")\r\nA0004 OK\r\n",
         100, kKitTooLarge},
        {"a line beyond the cap", "* 1 FETCH (UID 5 " + std::string(70000, 'x') + "\r\n" + rest, 0,
         kKitLineTooLong},
        // Each literal below the limit, together beyond it.
        {"literals beyond the limit together",
         "* 1 FETCH (UID 5 X {60}\r\n" + std::string(60, 'x') + " BODY[] {60}\r\n" + std::string(60, 'x') +
             ")\r\nA0004 OK\r\n",
         100, kKitTooLarge},
        // Each line below the cap, together beyond what a response may hold.
        {"lines beyond the response's bound",
         "* 1 FETCH (UID 5 X " + Repeated(std::string(60000, 'x') + " {0}\r\n", 20) + ")\r\nA0004 OK\r\n", 0,
         kKitLineTooLong},
    };
    for (const Case& c : cases) {
        Dialogue server(kGreeting, After({"* 1 EXISTS\r\nA0003 OK\r\n", c.reply}));
        Imap4Client client;
        client.SetReceiveTimeout(1);
        ASSERT_EQ(Login(client, server.Port()), kKitOk) << c.what;
        ASSERT_EQ(client.SelectFolder("INBOX"), kKitOk) << c.what;
        std::string text;
        // maxBytes is the last argument. The two cases that set 100 end in kKitTooLarge, one with
        // a single 1000-byte literal and one with two literals of 60 bytes (120 in all).
        EXPECT_EQ(client.FetchBody(5, false, text, c.maxBytes), c.expected) << c.what;
        EXPECT_TRUE(client.IsBroken()) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        // Once the connection is broken, SetFlags returns kKitConnectionClosed without sending
        // anything.
        EXPECT_EQ(client.SetFlags("5", "+FLAGS", kImapFlagDeleted, true), kKitConnectionClosed) << c.what;
        client.StopKeepAlive();
        // Exactly four lines reached the server: LOGIN, CAPABILITY, SELECT and UID FETCH. No STORE
        // line follows them.
        EXPECT_EQ(server.Received().size(), 4u) << c.what << ": " << server.Received().back();
    }
}

// What follows "SELECT" from a server that never ends its answer, or sends it too slowly:
// the command fails in seconds, by the bounds of a command's responses (set small here) or
// of the time its lines and its data may take, and the connection is closed.
TEST(MailImapTest, AnEndlessOrTrickledResponseEndsTheCommand) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // The server sends `text` (or, `bytewise`, its next byte), waits `pause`, and again,
    // for at most 4 s.
    struct Case {
        const char* what;
        std::string text;
        bool bytewise;
        std::chrono::milliseconds pause;
        int expected;
    };
    const Case cases[] = {
        {"short untagged responses at full speed", Repeated("* OK still here\r\n", 1000), false, 0ms,
         kKitTooLarge},
        {"long untagged responses at full speed", "* OK " + std::string(60000, 'x') + "\r\n", false, 0ms,
         kKitTooLarge},
        {"untagged responses, each in time, too slow together", "* 1 RECENT\r\n", false, 300ms,
         kKitResponseTimeout},
        {"an untagged line trickled", "* 1 EXISTS\r\n", true, 300ms, kKitResponseTimeout},
        {"the tagged line trickled", "A0003 OK [READ-WRITE] SELECT completed\r\n", true, 300ms,
         kKitResponseTimeout},
    };
    testsupport::TestCa ca;
    const auto ctx = ca.ServerContext();
    for (const Case& c : cases) {
        // Answers LOGIN and CAPABILITY, then reads the SELECT line and trickles the case's text.
        // An empty Line() means the client closed, and the server stops.
        FakeServer server([&](int fd) {
            Peer peer(fd);
            peer.Send(kGreeting);
            for (const std::string& reply : kLogin) {
                if (peer.Line().empty()) return;
                peer.Send(reply);
            }
            if (peer.Line().empty()) return;  // SELECT
            // Pieces of one byte when `bytewise`, otherwise the whole text at once, with `pause`
            // between sends.
            testsupport::Trickle(peer, c.text, c.bytewise ? 1 : c.text.size(), c.pause);
        });
        Imap4Client client;
        client.SetReceiveTimeout(1);
        client.SetCommandLimits(10000, 1 << 20);
        ASSERT_EQ(Login(client, server.Port()), kKitOk) << c.what;
        const auto start = Clock::now();
        EXPECT_EQ(client.SelectFolder("INBOX"), c.expected) << c.what;
        // Under 2 s, even though the server would keep sending for up to 4 s.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0) << c.what;
        EXPECT_TRUE(client.IsBroken()) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        // Nothing of the failed command counts against the next connection's greeting,
        // which a TLS connection checks.
        Dialogue again(testsupport::kTls + kGreeting, {"A0004 OK in\r\n", "A0005 OK\r\n"}, ctx.get());
        // The same client reconnects over TLS. Its tag counter continues, so after the failed
        // SELECT (A0003) the new LOGIN is A0004 and CAPABILITY is A0005.
        client.SetSecurityMode(kSecuritySsl);
        EXPECT_EQ(Login(client, again.Port()), kKitOk) << c.what;
        client.StopKeepAlive();
        client.CloseSocket();
    }
}

TEST(MailImapTest, SilentServerTimesOut) {
    // The server sends one untagged line after SELECT and never the tagged reply, so the 1 s
    // receive time-out ends the command.
    Dialogue server(kGreeting, After({"* 1 EXISTS\r\n\x04"}));
    Imap4Client client;
    client.SetReceiveTimeout(1);
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    EXPECT_EQ(client.SelectFolder("INBOX"), kKitResponseTimeout);
    client.StopKeepAlive();
    client.CloseSocket();
}

// Before login each command gives kKitNotConnected. After login, commands that need a selected
// folder give kKitNoMailbox.
TEST(MailImapTest, CommandsNeedLoginAndSelectedFolder) {
    Imap4Client client;
    std::string text;
    EXPECT_EQ(client.SelectFolder("INBOX"), kKitNotConnected);
    EXPECT_EQ(client.FetchSummary("1:2", false), kKitNotConnected);
    EXPECT_EQ(client.CloseSession(), kKitNotConnected);
    Dialogue server(kGreeting, kLogin);
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    EXPECT_EQ(client.FetchSummary("1:2", false), kKitNoMailbox);
    EXPECT_EQ(client.FetchBody(1, false, text), kKitNoMailbox);
    // A folder name containing CRLF is refused, so the text after it is never sent as a command of
    // its own.
    EXPECT_EQ(client.SelectFolder("a\r\nA9 LOGOUT"), kKitBadCharacters);
    client.StopKeepAlive();
    client.CloseSocket();
}

// STARTTLS answered BAD gives kKitImapBad and a closed connection. NO gives kKitFailed. OK starts
// TLS after the first received line, and LOGIN then goes as A0002 over the secure layer.
TEST(MailImapTest, StartTlsRefusedOrDone) {
    testsupport::TestCa ca;
    const auto ctx = ca.ServerContext();
    {
        Dialogue server(kGreeting, {"A0001 BAD no TLS here\r\n"});
        Imap4Client client;
        client.SetSecurityMode(kSecurityStartTls);
        EXPECT_EQ(Login(client, server.Port()), kKitImapBad);
        EXPECT_FALSE(client.IsConnected());
    }
    {
        Dialogue server(kGreeting, {"A0001 NO not now\r\n"});
        Imap4Client client;
        client.SetSecurityMode(kSecurityStartTls);
        EXPECT_EQ(Login(client, server.Port()), kKitFailed);
    }
    {
        std::vector<std::string> replies = {"A0001 OK begin\r\n\x03", "A0002 OK in\r\n", "A0003 OK\r\n"};
        Dialogue server(kGreeting, replies, ctx.get());
        Imap4Client client;
        client.SetSecurityMode(kSecurityStartTls);
        ASSERT_EQ(Login(client, server.Port()), kKitOk);
        client.StopKeepAlive();
        client.CloseSocket();
        // The server switched to TLS after the first line it received, the STARTTLS command.
        EXPECT_EQ(server.TlsFromLine(), 1);
        EXPECT_EQ(server.Received().at(0), "A0001 STARTTLS\r\n");
        EXPECT_EQ(server.Received().at(1), "A0002 LOGIN \"user\" \"pw\"\r\n");
    }
    {
        // Plain mode with the secure layer switched on by hand: refused before any byte.
        Dialogue server(kGreeting, {});
        Imap4Client client;
        client.SetSecurityEnabled(true);
        EXPECT_EQ(Login(client, server.Port()), kKitFailed);
    }
}

// The hand-written server answers every line with its own tag and "OK done". It adds EXISTS to
// SELECT and BYE to LOGOUT, counts NOOPs, and records any line that arrives after LOGOUT.
TEST(MailImapTest, KeepAliveSendsNoopWhileSelectedAndStopsAtDisconnect) {
    std::atomic<int> noops{0};
    std::vector<std::string> afterLogout;
    FakeServer server([&](int fd) {
        Peer peer(fd);
        peer.Send(kGreeting);
        bool loggedOut = false;
        for (std::string line; !(line = peer.Line()).empty();) {
            if (loggedOut) afterLogout.push_back(line);
            // The tag keeps its trailing space, because find(' ') + 1 includes it.
            const std::string tag = line.substr(0, line.find(' ') + 1);
            if (line.find(" NOOP") != std::string::npos) ++noops;
            if (line.find(" SELECT ") != std::string::npos) peer.Send("* 2 EXISTS\r\n");
            if (line.find(" LOGOUT") != std::string::npos) {
                loggedOut = true;
                peer.Send("* BYE\r\n");
            }
            peer.Send(tag + "OK done\r\n");
        }
    });
    Imap4Client client;
    // A 20 ms interval makes NOOPs frequent enough to count within the test's time.
    client.SetKeepAliveInterval(std::chrono::milliseconds(20));
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    // Nothing selected: no NOOP.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(noops, 0);
    ASSERT_EQ(client.SelectFolder("INBOX"), kKitOk);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs FetchSummary from this thread until three NOOPs have been seen or 5 s have passed.
    while (noops < 3 && std::chrono::steady_clock::now() < until) {
        // Commands of this thread interleave with the NOOPs, never inside them.
        EXPECT_EQ(client.FetchSummary("1:2", false), kKitOk);
    }
    EXPECT_GE(noops, 3);
    EXPECT_FALSE(client.IsBroken());
    // After CloseSession the NOOP count must stay unchanged for 100 ms, so the keep-alive has
    // stopped.
    EXPECT_EQ(client.CloseSession(), kKitOk);
    const int seen = noops;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(noops, seen);
    server.Join();
    // Neither a NOOP nor any other line followed LOGOUT.
    EXPECT_TRUE(afterLogout.empty());
}

// The script ends after the SELECT reply, so the keep-alive NOOP sent from the background fails.
// The test polls IsBroken for up to 5 s, and the next command then reports kKitConnectionClosed.
TEST(MailImapTest, KeepAliveFailureMarksTheConnectionBroken) {
    Dialogue server(kGreeting, After({"* 1 EXISTS\r\nA0003 OK\r\n", "\x01"}));
    Imap4Client client;
    client.SetKeepAliveInterval(std::chrono::milliseconds(20));
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    ASSERT_EQ(client.SelectFolder("INBOX"), kKitOk);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!client.IsBroken() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(client.IsBroken());
    EXPECT_EQ(client.SelectFolder("INBOX"), kKitConnectionClosed);
}

}  // namespace

namespace {

// What one command keeps is bounded by what a mailbox needs: a folder list beyond
// kMaxImapFolders ends the command, a listing keeps no bodies and no oversized dates.
TEST(MailImapTest, ResponsesKeepOnlyWhatAMailboxNeeds) {
    std::string folders;
    // The loop runs from 0 to kMaxImapFolders inclusive, which is one folder beyond the bound.
    for (size_t i = 0; i <= kMaxImapFolders; ++i) folders += "* LIST () \"/\" f" + std::to_string(i) + "\r\n";
    Dialogue server(kGreeting, After({folders + "A0003 OK done\r\n"}));
    Imap4Client client;
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    EXPECT_EQ(client.ListServerFolders(), kKitTooLarge);
    EXPECT_TRUE(client.IsBroken());
    client.StopKeepAlive();
    client.CloseSocket();

    // A 100000-byte body inside a summary fetch, next to a 1000-character INTERNALDATE.
    const std::string body(100000, 'b');
    Dialogue fetch(
        kGreeting,
        After({"* 1 EXISTS\r\nA0003 OK done\r\n",
               "* 1 FETCH (UID 5 RFC822.SIZE 9 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                   " INTERNALDATE \"" + std::string(1000, 'd') +
                   "\")\r\n"
                   "* 2 FETCH (UID 6 BODY[] {5}\r\nhello INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
                   "A0004 OK done\r\n"}));
    Imap4Client lister;
    ASSERT_EQ(Login(lister, fetch.Port()), kKitOk);
    ASSERT_EQ(lister.SelectFolder("INBOX"), kKitOk);
    ASSERT_EQ(lister.FetchSummary("1:2", false), kKitOk);
    ASSERT_EQ(lister.GetFetchResultCount(), 2);
    ImapFetchRecord record;
    ASSERT_EQ(lister.GetFetchResult(0, record), kKitOk);
    EXPECT_EQ(record.uid, 5);
    EXPECT_EQ(record.size, 9);
    // The oversized date is dropped and kept as empty, while the record keeps its UID and size.
    EXPECT_EQ(record.internalDate, "");
    ASSERT_EQ(lister.GetFetchResult(1, record), kKitOk);
    EXPECT_EQ(record.uid, 6);
    // A missing RFC822.SIZE is stored as -1.
    EXPECT_EQ(record.size, -1);
    EXPECT_EQ(record.internalDate, "01-Jan-2024 10:00:00 +0000");
    lister.StopKeepAlive();
    lister.CloseSocket();
}

}  // namespace

namespace {

// A listing is kept in a compact form: what the server sent comes back from it as it was,
// sizes beyond 4 GiB too; a UID beyond 32 bits is none, a date of another form is none.
TEST(MailImapTest, ACompactListingGivesBackWhatTheServerSent) {
    // Each case is one FETCH response. Cases with uid 0 yield no record, so records are checked by
    // a separate running index.
    struct Case {
        std::string items;
        long long uid;  // 0: not part of the listing
        long long size;
        int flags;
        std::string date;
    };
    // Worked cases: the lowercase "feb" comes back as "Feb", and second 60 is accepted. A size of
    // 99999999999999 is stored as (1 << 40) - 1. A date sent as a literal is kept. A date missing
    // its zone, with day 32, an unknown month, hour 24 or a trailing space becomes "". In the
    // flags case only the \Deleted and \Seen bits are expected. UID 4294967296, UID 0 and no UID
    // at all give no record.
    const std::vector<Case> cases = {
        {"UID 1 RFC822.SIZE 0 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\"", 1, 0, 0,
         "01-Jan-2024 10:00:00 +0000"},
        {"INTERNALDATE \" 7-feb-1999 23:59:60 -1130\" UID 4294967295 RFC822.SIZE 5000000000", 4294967295LL,
         5000000000LL, 0, " 7-Feb-1999 23:59:60 -1130"},
        {"UID 3 INTERNALDATE \"9-Dec-2030 00:00:00 +1400\" FLAGS (\\Deleted \\Seen \\Answered)", 3, -1,
         kImapFlagDeleted | kImapFlagSeen, "9-Dec-2030 00:00:00 +1400"},
        {"UID 4 RFC822.SIZE 99999999999999 INTERNALDATE {26}\r\n31-Aug-0001 12:30:45 +0000", 4,
         (1LL << 40) - 1, 0, "31-Aug-0001 12:30:45 +0000"},
        {"UID 5 INTERNALDATE NIL", 5, -1, 0, ""},
        {"UID 6 INTERNALDATE \"01-Jan-2024 10:00:00\"", 6, -1, 0, ""},
        {"UID 7 INTERNALDATE \"32-Jan-2024 10:00:00 +0000\"", 7, -1, 0, ""},
        {"UID 8 INTERNALDATE \"01-Foo-2024 10:00:00 +0000\"", 8, -1, 0, ""},
        {"UID 9 INTERNALDATE \"01-Jan-2024 24:00:00 +0000\"", 9, -1, 0, ""},
        {"UID 10 INTERNALDATE \"01-Jan-2024 10:00:00 +0000 \"", 10, -1, 0, ""},
        {"UID 4294967296 RFC822.SIZE 5", 0, 0, 0, ""},
        {"UID 0 RFC822.SIZE 5", 0, 0, 0, ""},
        {"FLAGS (\\Seen)", 0, 0, 0, ""},
    };
    std::string responses;
    for (size_t i = 0; i < cases.size(); ++i)
        responses += "* " + std::to_string(i + 1) + " FETCH (" + cases[i].items + ")\r\n";
    // Message numbers run from 1 to 13, one per case, and EXISTS announces 13.
    Dialogue server(kGreeting, After({"* 13 EXISTS\r\nA0003 OK done\r\n", responses + "A0004 OK done\r\n"}));
    Imap4Client client;
    ASSERT_EQ(Login(client, server.Port()), kKitOk);
    ASSERT_EQ(client.SelectFolder("INBOX"), kKitOk);
    ASSERT_EQ(client.FetchSummary("1:13", false), kKitOk);
    int index = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& want = cases[i];
        if (want.uid == 0) continue;
        SCOPED_TRACE(want.items);
        ImapFetchRecord record;
        ASSERT_EQ(client.GetFetchResult(index++, record), kKitOk);
        // sequence is the message number of the FETCH response, so skipped cases leave gaps in it.
        EXPECT_EQ(record.sequence, static_cast<long>(i + 1));
        EXPECT_EQ(record.uid, want.uid);
        EXPECT_EQ(record.size, want.size);
        EXPECT_EQ(record.flags, want.flags);
        EXPECT_EQ(record.internalDate, want.date);
    }
    EXPECT_EQ(client.GetFetchResultCount(), index);
    // Handed over, the client keeps none of it.
    EXPECT_EQ(client.TakeFetchResults().size(), static_cast<size_t>(index));
    EXPECT_EQ(client.GetFetchResultCount(), 0);
    client.StopKeepAlive();
    client.CloseSocket();
}

}  // namespace
