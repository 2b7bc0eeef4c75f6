// The SMTP client against scripted servers on 127.0.0.1: logins and security modes, the AUTH
// mechanisms, replies in pieces, servers that stop answering and the DATA block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MailSmtp.h"
#include "platform/tests/MailClientTestSupport.h"
#include "testsupport/FakeServer.h"

using namespace platform;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// ---- SMTP DATA block ----------------------------------------------------------------

TEST(SmtpData, DotStuffedCrLfAndOneEndMarker) {
    // Each case pairs an input text with the exact block the stuffer must produce. Every line that
    // starts with a dot gains a second dot, so "a\r\n.\r\nMAIL FROM:..." keeps its lone dot as
    // ".." and the MAIL line stays message text. Bare "\n" and bare "\r" both become "\r\n". The
    // block ends with exactly one "\r\n.\r\n"; an empty text gives just "\r\n.\r\n".
    struct Case {
        std::string text, block;
    } cases[] = {
        {"Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n.\r\n"},
        {"Subject: x\r\n\r\nno final line end", "Subject: x\r\n\r\nno final line end\r\n.\r\n"},
        {"a\r\n.\r\nMAIL FROM:<evil>\r\n", "a\r\n..\r\nMAIL FROM:<evil>\r\n.\r\n"},
        {".starts with a dot\n..two\rbare cr\n", "..starts with a dot\r\n...two\r\nbare cr\r\n.\r\n"},
        {"", "\r\n.\r\n"},
    };
    // The split runs from 0 to size inclusive, so the first and the last pass each give one Append
    // an empty view. A split between "\r" and "\n" only yields the expected block if the stuffer
    // carries a pending "\r" and its line-start state from one Append call to the next.
    for (const auto& c : cases) {
        // In one piece, or split anywhere (also inside "\r\n"): the same block.
        for (size_t split = 0; split <= c.text.size(); ++split) {
            // A new stuffer for each split, so no state from the previous pass leaks into this
            // one.
            SmtpDataStuffer stuffer;
            std::string block;
            stuffer.Append(std::string_view(c.text).substr(0, split), block);
            stuffer.Append(std::string_view(c.text).substr(split), block);
            // Finish closes the block. For "no final line end" it adds the missing "\r\n" before
            // ".\r\n"; for a text already ending in "\r\n" it adds only ".\r\n".
            stuffer.Finish(block);
            EXPECT_EQ(block, c.block) << c.text << " split at " << split;
        }
    }
}

// ---- SMTP login -----------------------------------------------------------------------

TEST(SmtpLogin, GreetingAndEhloReplies) {
    // replies are the scripted answers the server gives, in order, to each command it reads. sent
    // is what the server must have received. startTls and auth are only checked when the login
    // succeeds.
    struct Case {
        const char* what;
        std::string greeting;
        Lines replies;  // to EHLO (and HELO)
        int expected;
        Lines sent;
        bool startTls;
        Lines auth;
    };
    const Lines ehlo = {"EHLO localhost\r\n"};
    // Expected when EHLO gets a non-2xx reply: the client retries with HELO, and a refused HELO
    // ends in kKitHelloFailed.
    const Lines ehloHelo = {"EHLO localhost\r\n", "HELO localhost\r\n"};
    const Case cases[] = {
        {"extensions",
         "220 mx\r\n",
         {"250-mx hello\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN\r\n"},
         kKitOk,
         ehlo,
         true,
         {"LOGIN", "PLAIN"}},
        {"keywords in lower case",
         "220 mx\r\n",
         {"250-mx\r\n250-starttls\r\n250 auth login cram-md5\r\n"},
         kKitOk,
         ehlo,
         true,
         {"LOGIN", "CRAM-MD5"}},
        {"the old AUTH= form",
         "220 mx\r\n",
         {"250-mx\r\n250-AUTH=LOGIN\r\n250 SIZE 1000\r\n"},
         kKitOk,
         ehlo,
         false,
         {"LOGIN"}},
        {"in pieces",
         std::string("22") + kCut + "0 mx\r\n",
         {std::string("250-mx\r") + kCut + "\n250-STA" + kCut + "RTTLS\r\n2" + kCut + "50 AUTH PLAIN\r\n"},
         kKitOk,
         ehlo,
         true,
         {"PLAIN"}},
        {"multi-line greeting",
         "220-mx\r\n220-still\r\n220 ready\r\n",
         {"250 mx\r\n"},
         kKitOk,
         ehlo,
         false,
         {}},
        {"single-line EHLO reply", "220 mx\r\n", {"250 mx\r\n"}, kKitOk, ehlo, false, {}},
        {"EHLO refused, HELO accepted",
         "220 mx\r\n",
         {"502 unknown\r\n", "250 mx\r\n"},
         kKitOk,
         ehloHelo,
         false,
         {}},
        {"EHLO and HELO refused",
         "220 mx\r\n",
         {"500 what\r\n", "501 no\r\n"},
         kKitHelloFailed,
         ehloHelo,
         false,
         {}},
        {"no reply to EHLO", "220 mx\r\n", {std::string(1, kClose)}, kKitHelloFailed, ehlo, false, {}},
        {"EHLO reply cut off",
         "220 mx\r\n",
         {std::string("250-mx\r\n250-STARTTLS\r\n") + kClose},
         kKitHelloFailed,
         ehlo,
         false,
         {}},
        {"greeting refused", "554 go away\r\n", {}, kKitGreetingRefused, {}, false, {}},
        {"greeting busy", "421 4.3.2 too busy\r\n", {}, kKitGreetingRefused, {}, false, {}},
        {"no greeting", std::string(1, kClose), {}, kKitTimedOut, {}, false, {}},
        {"greeting not a reply", "hello there\r\n", {}, kKitTimedOut, {}, false, {}},
        {"greeting beyond the line limit",
         "220 " + std::string(kMaxSmtpReplyBytes, 'x') + "\r\n",
         {},
         kKitLineTooLong,
         {},
         false,
         {}},
    };
    // Each case gets its own Dialogue server and client, so no socket or parsed extension list
    // carries over between cases.
    for (const Case& c : cases) {
        Dialogue server(c.greeting, c.replies);
        SmtpClient client;
        Prepare(client, server.Port());
        // The first argument is the address connected to; the second is the name that appears in
        // "EHLO localhost" and "HELO localhost".
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), c.expected) << c.what;
        // The extension state (STARTTLS offered, AUTH mechanisms) is only compared on success. The
        // expected lists are upper case even for "auth login cram-md5", and "AUTH=LOGIN" yields
        // "LOGIN".
        if (c.expected == kKitOk) {
            EXPECT_EQ(client.StartTlsOffered(), c.startTls) << c.what;
            EXPECT_EQ(client.AuthMechanisms(), c.auth) << c.what;
        }
        // A refusing greeting is the server's answer, for the error text to quote.
        if (c.expected == kKitGreetingRefused) {
            // The quoted answer is the greeting without its CRLF: "421 4.3.2 too busy\r\n" must
            // read back as "421 4.3.2 too busy".
            EXPECT_EQ(client.ServerAnswer(), c.greeting.substr(0, c.greeting.size() - 2)) << c.what;
        }
        // CloseSocket drops the connection without a QUIT, so the sent lists in this test never
        // end in "QUIT\r\n".
        client.CloseSocket();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
    }
}

// Fixture that provides ca_, the test CA whose server context the TLS dialogues use.
class SmtpSecurity : public WithTestCa {};

TEST_F(SmtpSecurity, StartTlsIsCheckedAndForgetsWhatCameBefore) {
    // ctx is declared before the case loop and owns the context, so the raw pointer passed to
    // every Dialogue stays valid for the whole test.
    SslCtxPtr ctx = ca_->ServerContext();
    struct Case {
        const char* what;
        int mode;
        std::string greeting;
        Lines replies;
        int expected;
        Lines sent;  // QUIT comes from CloseSession after the login
        // Index into the received lines from which the server was talking TLS. In "upgraded" it is
        // 2, the second EHLO; in "mode 1" it is 0, everything. -1 means the check is skipped.
        int tlsFromLine;
    };
    // This first EHLO offers CRAM-MD5 and a lower-case starttls, while the post-TLS reply offers
    // only LOGIN. Finding only LOGIN and no STARTTLS afterwards proves that the pre-TLS extension
    // list was discarded.
    const std::string firstEhlo = "250-mx\r\n250-AUTH PLAIN CRAM-MD5\r\n250 starttls\r\n";
    const Case cases[] = {
        {"upgraded",
         kSecurityStartTls,
         "220 mx\r\n",
         {firstEhlo, std::string("220 go ahead\r\n") + kTls, "250-mx\r\n250 AUTH LOGIN\r\n"},
         kKitOk,
         {"EHLO localhost\r\n", "STARTTLS\r\n", "EHLO localhost\r\n", "QUIT\r\n"},
         2},
        {"refused",
         kSecurityStartTls,
         "220 mx\r\n",
         {firstEhlo, "454 TLS not available\r\n"},
         kKitNoStartTls,
         {"EHLO localhost\r\n", "STARTTLS\r\n", "QUIT\r\n"},
         -1},
        {"not offered",
         kSecurityStartTls,
         "220 mx\r\n",
         {"250-mx\r\n250 AUTH PLAIN\r\n"},
         kKitHelloFailed,
         {"EHLO localhost\r\n", "QUIT\r\n"},
         -1},
        {"no handshake after 220",
         kSecurityStartTls,
         "220 mx\r\n",
         {firstEhlo, std::string("220 go\r\n") + kClose},
         kKitTlsHandshakeFailed,
         {"EHLO localhost\r\n", "STARTTLS\r\n"},
         -1},
        {"mode 1",
         kSecuritySsl,
         std::string(1, kTls) + "220 mx\r\n",
         {"250-mx\r\n250 AUTH LOGIN\r\n"},
         kKitOk,
         {"EHLO localhost\r\n", "QUIT\r\n"},
         0},
        {"mode 1 against a plain server",
         kSecuritySsl,
         std::string("220 mx\r\n") + kClose,
         {},
         kKitTlsHandshakeFailed,
         {},
         -1},
    };
    for (const Case& c : cases) {
        // The server gets the TLS context so it can run a handshake where its script holds kTls,
        // either after a reply or before the greeting.
        Dialogue server(c.greeting, c.replies, ctx.get());
        SmtpClient client;
        Prepare(client, server.Port());
        client.SetSecurityMode(c.mode);
        const int result = client.ConnectAndLogin("localhost", "localhost");
        // For handshake failures the exact code is not compared; any code IsTlsFailure accepts
        // passes, checked further down.
        if (c.expected != kKitTlsHandshakeFailed) {
            EXPECT_EQ(result, c.expected) << c.what << ": " << Text(result) << " " << client.LastTlsError();
        }
        if (result == kKitOk) {
            // Only what the server said under TLS counts.
            EXPECT_EQ(client.AuthMechanisms(), Lines{"LOGIN"}) << c.what;
            EXPECT_FALSE(client.StartTlsOffered()) << c.what;
        }
        if (c.expected == kKitTlsHandshakeFailed) {
            // A failed handshake must leave a TLS error text and a closed connection.
            EXPECT_TRUE(IsTlsFailure(result)) << c.what << ": " << Text(result);
            EXPECT_FALSE(client.LastTlsError().empty()) << c.what;
            EXPECT_FALSE(client.IsConnected()) << c.what;
        }
        // CloseSession sends QUIT only while still connected. "refused" and "upgraded" therefore
        // end in QUIT, and both handshake failures do not.
        client.CloseSession();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
        if (c.tlsFromLine >= 0) {
            EXPECT_EQ(server.TlsFromLine(), c.tlsFromLine) << c.what;
        }
    }
}

// authLine finishes the EHLO reply after "250-mx\r\n". replies and sent both start at the AUTH
// command, so the EHLO exchange is left out of each case.
TEST(SmtpLogin, AuthMechanismsAndTheirExchanges) {
    struct Case {
        const char* what;
        std::string authLine;
        Lines replies;  // from the AUTH command on
        std::string user, password;
        // kKitNoLoginOffered comes when the EHLO reply lists no mechanism. kKitLoginAfterStartTls
        // comes when only STARTTLS is offered. In both, nothing is sent after EHLO.
        int expected;
        Lines sent;  // from the AUTH command on
    };
    const Case cases[] = {
        // RFC 2195's example: the client must answer with exactly this.
        {"CRAM-MD5 preferred over LOGIN",
         "250 AUTH LOGIN CRAM-MD5\r\n",
         {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n", "235 ok\r\n"},
         "tim",
         "tanstaaftanstaaf",
         kKitOk,
         {"AUTH CRAM-MD5\r\n", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"}},
        {"CRAM-MD5 challenge with blanks behind it",
         "250 AUTH CRAM-MD5\r\n",
         {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+  \r\n", "235 ok\r\n"},
         "tim",
         "tanstaaftanstaaf",
         kKitOk,
         {"AUTH CRAM-MD5\r\n", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"}},
        {"LOGIN",
         "250 AUTH PLAIN LOGIN\r\n",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
         "anna",
         "geheim",
         kKitOk,
         {"AUTH LOGIN\r\n", "YW5uYQ==\r\n", "Z2VoZWlt\r\n"}},
        {"PLAIN, the secret on a line of its own",
         "250 AUTH PLAIN\r\n",
         {"334 \r\n", "235 ok\r\n"},
         "anna",
         "geheim",
         kKitOk,
         {"AUTH PLAIN\r\n", "AGFubmEAZ2VoZWlt\r\n"}},
        {"LOGIN refused",
         "250 AUTH LOGIN\r\n",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 no\r\n"},
         "anna",
         "falsch",
         kKitLoginFailed,
         {"AUTH LOGIN\r\n", "YW5uYQ==\r\n", "ZmFsc2No\r\n"}},
        {"PLAIN, closed after the secret",
         "250 AUTH PLAIN\r\n",
         {"334 \r\n", std::string(1, kClose)},
         "anna",
         "geheim",
         kKitLoginFailed,
         {"AUTH PLAIN\r\n", "AGFubmEAZ2VoZWlt\r\n"}},
        {"CRAM-MD5 with a broken challenge",
         "250 AUTH CRAM-MD5\r\n",
         {"334 !!!\r\n", "501 cancelled\r\n"},
         "anna",
         "geheim",
         kKitLoginFailed,
         {"AUTH CRAM-MD5\r\n", "*\r\n"}},
        {"no mechanism offered", "250 SIZE 1000\r\n", {}, "anna", "geheim", kKitNoLoginOffered, {}},
        {"a login only after STARTTLS",
         "250-STARTTLS\r\n250 SIZE 1000\r\n",
         {},
         "anna",
         "geheim",
         kKitLoginAfterStartTls,
         {}},
    };
    for (const Case& c : cases) {
        // The full EHLO reply, for example "250-mx\r\n250 AUTH PLAIN\r\n", is followed by the AUTH
        // exchange replies in order.
        Lines replies = {"250-mx\r\n" + c.authLine};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        Dialogue server("220 mx\r\n", replies);
        SmtpClient client;
        Prepare(client, server.Port());
        client.SetAuthEnabled(true);
        client.SetUserName(c.user);
        client.SetPassword(c.password);
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), c.expected) << c.what;
        client.CloseSocket();
        Lines sent = server.Received();
        // An ASSERT, so the erase below never runs on an empty list; a failed ASSERT leaves the
        // test.
        ASSERT_FALSE(sent.empty()) << c.what;
        // Drops the EHLO line so the comparison starts at AUTH. An empty c.sent then means no AUTH
        // command went out.
        sent.erase(sent.begin());  // EHLO
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

// The Listener never accepts on its own, so a pending connection after the call shows that the
// client connected before it checked the credentials.
TEST(SmtpLogin, LineBreaksAndNulAreRefusedBeforeAnythingIsSent) {
    Listener listener;
    // Built with an explicit length of 3; the literal alone would end at the NUL.
    const std::string nul("a\0b", 3);
    const struct {
        std::string user, password;
    } credentials[] = {{"anna\r\nRSET", "x"}, {"anna", "x\ny"}, {"anna", nul}};
    for (const auto& c : credentials) {
        SmtpClient client;
        Prepare(client, listener.Port());
        client.SetAuthEnabled(true);
        client.SetUserName(c.user);
        client.SetPassword(c.password);
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), kKitBadCharacters) << c.user;
        // Accept with no wait returns a negative value when no connection is pending. Any
        // descriptor it does return is closed so it does not stay open.
        const int accepted = listener.Accept(0ms);
        EXPECT_LT(accepted, 0) << "a connection was made for " << c.user;
        if (accepted >= 0) close(accepted);
    }

    // Envelope addresses: an error, and nothing of them reaches the server.
    Dialogue server("220 mx\r\n", {"250 mx\r\n", "250 ok\r\n"});
    // One server for the rest of the test. Its script answers only EHLO and the single NOOP that
    // is meant to get through.
    SmtpClient client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), kKitOk);
    // Every refusal below has the form "Command \"VERB\" failed (text)", where text is the
    // kKitBadCharacters string.
    const std::string bad = std::string(KitErrorString(kKitBadCharacters));
    // The address would carry a second command on its own line; the error names only MAIL FROM,
    // never the address.
    EXPECT_EQ(client.SendMailFrom("a@b>\r\nRCPT TO:<victim@c"), "Command \"MAIL FROM\" failed (" + bad + ")");
    EXPECT_EQ(client.SendRcptTo("x@y\r"), "Command \"RCPT TO\" failed (" + bad + ")");
    EXPECT_EQ(client.SendRcptTo("x@y\n"), "Command \"RCPT TO\" failed (" + bad + ")");
    EXPECT_EQ(client.SendRcptTo(nul), "Command \"RCPT TO\" failed (" + bad + ")");
    // No control character is part of a path (RFC 5321 4.1.2), a tab neither.
    for (const char* address : {"x\t@y", "x@y\x01", "x@y\x7f", "\"a\x1b[2J\"@y"}) {
        // Each of these addresses is refused by both envelope commands, including the quoted local
        // part holding an escape byte.
        EXPECT_EQ(client.SendMailFrom(address), "Command \"MAIL FROM\" failed (" + bad + ")") << address;
        EXPECT_EQ(client.SendRcptTo(address), "Command \"RCPT TO\" failed (" + bad + ")") << address;
    }
    // Any command: one line, its CRLF at the end; the error names the verb only.
    for (const std::string& command : {std::string("NOOP\r\nRSET\r\n"), std::string("VRFY a\rb\r\n"),
                                       std::string("VRFY a\0b\r\n", 10), std::string("NOOP")}) {
        // The verb is the first four characters: "NOOP" or "VRFY". A command that lacks a trailing
        // CRLF, like "NOOP", is refused the same way as one with an inner line break or a NUL. The
        // NUL command is built with length 10 to keep the bytes after the NUL.
        const std::string verb = command.substr(0, 4);
        EXPECT_EQ(client.SendCommand(command), "Command \"" + verb + "\" failed (" + bad + ")") << command;
    }
    // SendEhlo reports a code rather than an error text, and refuses a host name that holds a line
    // break.
    EXPECT_EQ(client.SendEhlo("host\r\nRSET"), kKitBadCharacters);
    // A well-formed NOOP still gets the scripted "250 ok", so none of the refusals above closed
    // the connection.
    EXPECT_EQ(client.SendCommand("NOOP\r\n"), "");
    client.CloseSocket();
    // Only EHLO and this NOOP reached the server, so no refused line was partly written.
    EXPECT_EQ(server.Received(), (Lines{"EHLO localhost\r\n", "NOOP\r\n"}));
}

TEST(SmtpLogin, ConnectFailuresKeepTheirCodes) {
    // No name: no connection attempt, and quickly.
    SmtpClient client;
    // A 1-second receive time-out. A name under .invalid must fail in the lookup within 2 seconds,
    // before any connection exists.
    client.SetReceiveTimeout(1);
    const auto start = Clock::now();
    EXPECT_EQ(client.ConnectAndLogin("no-such-host.invalid", "localhost"), kKitBadAddress);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_LT(SecondsSince(start), 2.0);

    // In mode 2 a server that is not there is a connect failure, not a failed EHLO.
    ClosedPort closed;
    SmtpClient secure;
    // ClosedPort offers a port nobody listens on.
    Prepare(secure, closed.Port());
    secure.SetSecurityMode(kSecurityStartTls);
    // With STARTTLS required, the refused connection must still be reported as kKitConnectFailed
    // rather than as a failed EHLO.
    EXPECT_EQ(secure.ConnectAndLogin("127.0.0.1", "localhost"), kKitConnectFailed);
}

// ---- SMTP commands and DATA -------------------------------------------------------------

TEST(SmtpCommand, ReplyOrWhyNoneCameNamesTheFirstLine) {
    const std::string rcpt = "RCPT TO:<b@example.org>\r\n";
    // The error quotes the whole first command line without its CRLF, not just the verb.
    const std::string failed = "Command \"RCPT TO:<b@example.org>\" failed (";
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
        // The text LastReplyText must return: the reply lines without CRLF, joined by single
        // spaces. Empty means no whole reply arrived, and then the text is not checked.
        std::string replyText;
    };
    // The quoted part of an error is cut to kMaxQuotedAnswer bytes: "550 " plus kMaxQuotedAnswer -
    // 4 x's fills it exactly. In the UTF-8 case, "550 " plus kMaxQuotedAnswer - 5 x's is one byte
    // short of the limit, and the two-byte "ä" would pass it, so the "ä" is dropped whole. Control
    // bytes are quoted as numbers in brackets, for example [27].
    const Case cases[] = {
        {"accepted", "250 ok\r\n", "", "250 ok"},
        {"accepted, code only", "250\r\n", "", "250"},
        {"accepted, several lines in pieces",
         std::string("250-one\r") + kCut + "\n250-tw" + kCut + "o\r\n250 three\r\n", "",
         "250-one 250-two 250 three"},
        {"refused", "550 5.1.1 unknown user\r\n", failed + "550 5.1.1 unknown user)",
         "550 5.1.1 unknown user"},
        // An error text keeps the first line only, cut: a server's reply must not make it megabytes.
        {"refused, several lines", "550-first\r\n550 second\r\n", failed + "550-first)",
         "550-first 550 second"},
        {"refused at length", "550 " + std::string(5000, 'x') + "\r\n",
         failed + "550 " + std::string(kMaxQuotedAnswer - 4, 'x') + ")", "550 " + std::string(5000, 'x')},
        // The cut falls inside the "ä": the character goes whole, the text stays UTF-8.
        {"refused at length in UTF-8",
         "550 " + std::string(kMaxQuotedAnswer - 5, 'x') + "\xc3\xa4 und mehr\r\n",
         failed + "550 " + std::string(kMaxQuotedAnswer - 5, 'x') + ")",
         "550 " + std::string(kMaxQuotedAnswer - 5, 'x') + "\xc3\xa4 und mehr"},
        {"refused with control characters", "550 no\x1b[2J\x07 way\r\n", failed + "550 no[27][2J[07] way)",
         "550 no\x1b[2J\x07 way"},
        {"temporary", "451 later\r\n", failed + "451 later)", "451 later"},
        {"closed", std::string(1, kClose), failed + KitErrorString(kKitConnectionClosed) + ")", ""},
        {"cut off inside the reply", std::string("250-one\r\n") + kClose,
         failed + KitErrorString(kKitConnectionClosed) + ")", ""},
        {"no reply", std::string(1, kSilent), failed + KitErrorString(kKitTimedOut) + ")", ""},
        {"an endless line", std::string(70000, '2') + "\r\n", failed + KitErrorString(kKitLineTooLong) + ")",
         ""},
        // Lines each below the line cap, together beyond what a reply may hold.
        {"an endless reply", RepeatedLine("550-" + std::string(60000, 'x'), 100) + "550 end\r\n",
         failed + KitErrorString(kKitLineTooLong) + ")", ""},
    };
    for (const Case& c : cases) {
        Dialogue server("220 mx\r\n", {c.reply});
        SmtpClient client;
        Prepare(client, server.Port());
        // Connect and ReadReplyCode stand in for the login here, so the only command the server
        // sees is the RCPT line.
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        EXPECT_EQ(client.SendCommand(rcpt), c.expected) << c.what;
        if (!c.replyText.empty()) {
            EXPECT_EQ(client.LastReplyText(), c.replyText) << c.what;
        }
        // Without a whole reply the rest may still come: nothing more goes out, not even QUIT.
        EXPECT_EQ(client.IsConnected(), !c.replyText.empty()) << c.what;
        // CloseSession on a dropped connection must send nothing, not even QUIT, as the received
        // check below requires.
        if (c.replyText.empty()) client.CloseSession();
        client.CloseSocket();
        EXPECT_EQ(server.Received(), Lines{rcpt}) << c.what;
    }
}

// DATA asks the server to take the text now: only 354 says it will. A 250 (or any other
// reply) is a failure with the server's line, and the text does not follow.
TEST(SmtpCommand, DataNeeds354) {
    // The verb in the error comes from the command as given, so a lower-case "data" is quoted as
    // "data".
    const std::string failed = "Command \"DATA\" failed (";
    struct Case {
        const char* what;
        std::string command, reply, expected;
    };
    const Case cases[] = {
        {"go ahead", "DATA\r\n", "354 End data with <CR><LF>.<CR><LF>\r\n", ""},
        {"go ahead, code only", "DATA\r\n", "354\r\n", ""},
        {"taken as done", "DATA\r\n", "250 2.0.0 Ok\r\n",
         failed + "354 expected, the server answered: 250 2.0.0 Ok)"},
        {"in lower case, taken as done", "data\r\n", "250 ok\r\n",
         "Command \"data\" failed (354 expected, the server answered: 250 ok)"},
        {"another code", "DATA\r\n", "334 what\r\n", failed + "354 expected, the server answered: 334 what)"},
        {"several lines", "DATA\r\n", "250-one\r\n250 two\r\n",
         failed + "354 expected, the server answered: 250-one)"},
        {"refused", "DATA\r\n", "554 5.5.1 no valid recipients\r\n",
         failed + "554 5.5.1 no valid recipients)"},
    };
    for (const Case& c : cases) {
        Dialogue server("220 mx\r\n", {c.reply});
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        EXPECT_EQ(client.SendCommand(c.command), c.expected) << c.what;
        // The refusing line is the answer an error text quotes.
        const std::string line = c.reply.substr(0, c.reply.find("\r\n"));
        // ServerAnswer is empty after the 354 go-ahead; after a refusal it holds the first reply
        // line.
        EXPECT_EQ(client.ServerAnswer(), c.expected.empty() ? "" : line) << c.what;
        client.CloseSocket();
    }
}

TEST(SmtpCommand, ReplyThatIsNoReplyIsAFailureThatShowsIt) {
    // Each reply lacks a valid three-digit code: letters, a letter in the middle, only two digits,
    // or non-ASCII bytes in place of digits.
    for (const char* reply : {"hello\r\n", "2x0 ok\r\n", "25\r\n", "\xfc\xfc\xfc bad\r\n"}) {
        Dialogue server("220 mx\r\n", {reply});
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        const std::string error = client.SendCommand("NOOP\r\n");
        // The reply minus its CRLF, which the error must quote as it stands.
        const std::string line = std::string(reply).substr(0, std::string(reply).size() - 2);
        EXPECT_EQ(error, "Command \"NOOP\" failed (" + line + ")") << reply;
        // A reply that cannot be parsed also drops the connection.
        EXPECT_FALSE(client.IsConnected()) << reply;
        client.CloseSocket();
    }
}

// A client that counts its sends.
class CountingSmtpClient : public SmtpClient {
  public:
    // Counts every SocketSend call, then forwards the call unchanged.
    long SocketSend(const char* data, size_t size) override {
        ++sends;
        return SmtpClient::SocketSend(data, size);
    }
    int sends = 0;
};

TEST(SmtpDataExchange, ReplyAfterTheReceiveTimeOutStillCounts) {
    // A line starting with a dot and no final line end: on the wire this becomes "..hidden" and
    // "last line\r\n.\r\n".
    const std::string mail = "Subject: slow filter\r\n\r\n.hidden\r\nlast line";
    std::string block;
    FakeServer server([&](int fd) {
        Peer peer(fd);
        peer.Send("220 mx\r\n");
        // The block is written in the server thread; it is read only after Join, once that thread
        // has ended.
        block = peer.Until("\r\n.\r\n");
        std::this_thread::sleep_for(1500ms);  // longer than the receive time-out
        peer.Send("250 2.0.0 queued\r\n");
        WaitForClose(fd);
    });
    CountingSmtpClient client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.ReadReplyCode(), 220);
    const auto start = Clock::now();
    // SendMailData sends no DATA command; the server reads the body at once. The final reply comes
    // 1.5 s after the body, past the 1-second receive time-out, and still counts.
    EXPECT_EQ(client.SendMailData(mail), "");
    EXPECT_GT(SecondsSince(start), 1.4);
    // The stuffed text and its end marker went out in a single SocketSend call.
    EXPECT_EQ(client.sends, 1);  // one block
    client.CloseSocket();
    server.Join();
    EXPECT_EQ(block, "Subject: slow filter\r\n\r\n..hidden\r\nlast line\r\n.\r\n");
}

// A reply's line must be whole within the receive time-out (1 s here); the lines of a
// multi-line reply must bring 1 KB per second of waiting.
TEST(SmtpCommand, TrickledRepliesAreGivenUp) {
    // Trickle sends the text step bytes at a time, one piece every 300 ms.
    struct Case {
        const char* what;
        std::string trickled;
        size_t step;
    };
    // The greeting is 28 bytes; at 1 byte per 300 ms its line is far from whole after 1 s. With a
    // step of 16, each 16-byte line arrives in one piece, yet about 53 bytes per second is below
    // the 1 KB per second a multi-line reply must bring.
    const Case cases[] = {
        {"a greeting trickled", "220 mx.example ESMTP ready\r\n", 1},
        {"reply lines, each in time, too slow together", "220-mx.example\r\n", 16},
    };
    for (const Case& c : cases) {
        FakeServer server([&](int fd) {
            Peer peer(fd);
            Trickle(peer, c.trickled, c.step, 300ms);
        });
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        const auto start = Clock::now();
        // ReadReplyCode returns 0 on failure, and LastError holds the cause. The 0.9 to 2.0 s
        // bounds show it gave up at the 1-second limit.
        EXPECT_EQ(client.ReadReplyCode(), 0) << c.what;
        EXPECT_EQ(client.LastError(), kKitTimedOut) << c.what;
        EXPECT_GT(SecondsSince(start), 0.9) << c.what;
        EXPECT_LT(SecondsSince(start), 2.0) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
    }
}

TEST(SmtpDataExchange, NoReplyAfterTheFinalDotIsAFailure) {
    // The subject must never appear in an error text.
    const std::string mail = "Subject: secret plans\r\n\r\nnever in an error text\r\n";
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
    };
    // The mail is taken only on a 2xx reply. A 354 after the end marker is quoted as an unexpected
    // answer, and a close or cut-off reply gives the connection-closed text.
    const Case cases[] = {
        {"refused", "554 5.7.1 spam\r\n", "Command \"<Mailtext>\" failed (554 5.7.1 spam)"},
        // Only 2xx takes the mail.
        {"not taken", "354 go on\r\n",
         "Command \"<Mailtext>\" failed (2xx expected, the server answered: 354 go on)"},
        {"closed", std::string(1, kClose),
         std::string("Command \"<Mailtext>\" failed (") + KitErrorString(kKitConnectionClosed) + ")"},
        {"reply cut off", std::string("250 2.0") + kClose,
         std::string("Command \"<Mailtext>\" failed (") + KitErrorString(kKitConnectionClosed) + ")"},
    };
    for (const Case& c : cases) {
        FakeServer server([&](int fd) {
            Peer peer(fd);
            peer.Send("220 mx\r\n");
            // Until returns empty when the client closed before the end marker; the server thread
            // then stops.
            if (peer.Until("\r\n.\r\n").empty()) return;
            std::string reply = c.reply;
            // A trailing kClose in the script means: send the rest, then close at once instead of
            // waiting for the client to close.
            const bool close = reply.back() == kClose;
            if (close) reply.pop_back();
            peer.Send(reply);
            if (!close) WaitForClose(fd);
        });
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        const std::string error = client.SendMailData(mail);
        EXPECT_EQ(error, c.expected) << c.what;
        EXPECT_EQ(error.find("secret plans"), std::string::npos) << c.what;
        client.CloseSocket();
    }

    // The wait goes on beyond the receive time-out, and the abort flag ends it at once.
    std::atomic<int> stop{0};
    FakeServer silent([](int fd) {
        Peer peer(fd);
        peer.Send("220 mx\r\n");
        WaitForClose(fd);
    });
    SmtpClient client;
    Prepare(client, silent.Port());
    client.SetAbortFlag(&stop);
    ASSERT_EQ(client.Connect(silent.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.ReadReplyCode(), 220);
    // Sets the flag after 1.5 s. Ending between 1.4 and 2.5 s shows the wait outlasted the
    // 1-second receive time-out and stopped soon after the flag.
    std::thread stopper([&] {
        std::this_thread::sleep_for(1500ms);
        stop = 1;
    });
    const auto start = Clock::now();
    EXPECT_EQ(client.SendMailData(mail),
              std::string("Command \"<Mailtext>\" failed (") + KitErrorString(kKitAborted) + ")");
    // Joined before stop and the client go out of scope, since the thread still refers to stop.
    stopper.join();
    EXPECT_GT(SecondsSince(start), 1.4);
    EXPECT_LT(SecondsSince(start), 2.5);
    client.CloseSocket();
}

}  // namespace
