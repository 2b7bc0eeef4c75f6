// The error texts of the mail layer end with the line with which the server refused a
// command: a refused login, a message gone from the server, a refused AUTH, bounded and
// with control characters written as the log writes them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail/MailClasses_IMAP.h"
#include "mail/MailClasses_POP.h"
#include "mail/MailClasses_SMTP.h"
#include "testsupport/FakeServer.h"

using namespace testsupport;

namespace {

// True when text ends with end; false when end is longer, and true for an empty end.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Replies to LOGIN and CAPABILITY of an IMAP connect, then to SELECT of INBOX.
const std::vector<std::string> kImapOpen = {"A0001 OK in\r\n", "* CAPABILITY IMAP4rev1\r\nA0002 OK done\r\n",
                                            "* 1 EXISTS\r\nA0003 OK [READ-WRITE] done\r\n"};

// The FETCH reply becomes the fourth scripted reply, answering the command tagged A0004 after
// login, CAPABILITY and SELECT.
std::vector<std::string> ImapThen(const std::string& fetchReply) {
    std::vector<std::string> replies = kImapOpen;
    replies.push_back(fetchReply);
    return replies;
}

// The server answers USER, PASS and the closing command in turn, with passReply as the answer to
// PASS; the returned error text is empty on success.
std::string Pop3Login(const std::string& passReply, const std::string& greeting = "+OK ready\r\n") {
    Dialogue server(greeting, {"+OK user\r\n", passReply, "+OK bye\r\n"});
    MailClasses_POP pop;
    pop.SetTimeouts(3, 2);
    return pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0);
}

// Logs in with fixed replies, so listReply answers the retrieval of message 1 and decides the
// returned error.
std::string Pop3Retrieve(const std::string& listReply) {
    Dialogue server("+OK ready\r\n", {"+OK user\r\n", "+OK pass\r\n", listReply, "+OK bye\r\n"});
    MailClasses_POP pop;
    pop.SetTimeouts(3, 2);
    EXPECT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    std::string text;
    return pop.GetMailByNumber(1, text);
}

std::string ImapFetch(const std::string& fetchReply) {
    Dialogue server("* OK ready\r\n", ImapThen(fetchReply));
    MailClasses_IMAP imap;
    imap.SetTimeouts(3, 2);
    EXPECT_EQ(imap.ConnectIMAPAccount("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    std::string text;
    const std::string error = imap.GetMailByID("7@INBOX", text, false);
    // No reply follows the FETCH answer in the script, so the client's keep-alive is stopped and
    // its socket closed before the result is returned.
    imap.Client().StopKeepAlive();
    imap.Client().CloseSocket();
    return error;
}

std::string ImapLogin(const std::string& loginReply, const std::string& greeting = "* OK ready\r\n") {
    // loginReply answers the LOGIN tagged A0001; one more tagged reply is scripted for the command
    // after it.
    Dialogue server(greeting, {loginReply, "* BYE bye\r\nA0002 OK bye\r\n"});
    MailClasses_IMAP imap;
    imap.SetTimeouts(3, 2);
    return imap.ConnectIMAPAccount("127.0.0.1", server.Port(), "anna", "geheim", 0);
}

// Runs only a connection test: the replies answer EHLO first and then the login, and with no
// replies the server sends only the greeting.
std::string SmtpLogin(const std::vector<std::string>& replies, const std::string& greeting = "220 mx\r\n") {
    Dialogue server(greeting, replies);
    MailClasses_SMTP smtp;
    smtp.SetTimeouts(3, 2);
    return smtp.TestSMTPConnection({"127.0.0.1", server.Port(), "anna", "geheim", 0});
}

// Every case must end with " Server: " and the refusing line and must still contain the kit's own
// text. The cases ending in ")" show the answer closing a parenthesis of the error text, while the
// message-gone cases end without one.
TEST(ServerAnswerInErrorTexts, EndsWithTheRefusingLine) {
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string beginning;  // the kit's own text, which the answer follows
        std::string end;
    };
    // In the last case ESC, DEL, the two-byte C1 code \xc2\x85 and the stray byte \x9b are written
    // as [27], [127], [133] and [155], while the valid two-byte \xc3\xa4 passes unchanged.
    const Case cases[] = {
        {"POP3 login delayed", [] { return Pop3Login("-ERR [LOGIN-DELAY] wait 5 minutes\r\n"); },
         "The PASS command failed.", " Server: -ERR [LOGIN-DELAY] wait 5 minutes)"},
        {"POP3 message gone", [] { return Pop3Retrieve("-ERR no such message\r\n"); },
         "The server refused the command.", " Server: -ERR no such message"},
        {"IMAP login refused",
         [] { return ImapLogin("A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"); },
         "Server login failed.", " Server: NO [AUTHENTICATIONFAILED] Authentication failed.)"},
        {"IMAP message gone, nothing returned", [] { return ImapFetch("A0004 OK Fetch completed.\r\n"); },
         "The server did not return the message.", " Server: OK Fetch completed."},
        {"IMAP message gone, returned as NIL",
         [] { return ImapFetch("* 1 FETCH (UID 7 BODY[] NIL)\r\nA0004 OK Fetch completed.\r\n"); },
         "The server did not return the message.", " Server: OK Fetch completed."},
        {"IMAP message gone, refused",
         [] { return ImapFetch("A0004 NO Some of the requested messages no longer exist.\r\n"); },
         "Operation failed.", " Server: NO Some of the requested messages no longer exist."},
        {"SMTP AUTH refused",
         [] {
             // The EHLO reply offers AUTH PLAIN, and the AUTH attempt is answered with 530, which
             // must appear in the error.
             return SmtpLogin(
                 {"250-mx\r\n250 AUTH PLAIN\r\n", "530 5.7.0 Must issue a STARTTLS command first\r\n"});
         },
         "Server login failed.", " Server: 530 5.7.0 Must issue a STARTTLS command first)"},
        // A greeting that refuses the session is no time-out and no failed login.
        {"SMTP greeting refused", [] { return SmtpLogin({}, "554 5.3.2 Kein Dienst f\xc3\xbcr Sie\r\n"); },
         "The server refused the connection.", " Server: 554 5.3.2 Kein Dienst f\xc3\xbcr Sie)"},
        {"SMTP greeting busy", [] { return SmtpLogin({}, "421 4.3.2 busy\r\n"); },
         "The server refused the connection.", " Server: 421 4.3.2 busy)"},
        {"POP3 greeting refused", [] { return Pop3Login("+OK\r\n", "-ERR [SYS/TEMP] too many\r\n"); },
         "The server refused the connection.", " Server: -ERR [SYS/TEMP] too many)"},
        {"IMAP greeting BYE", [] { return ImapLogin("A0001 OK in\r\n", "* BYE [UNAVAILABLE] too many\r\n"); },
         "The server refused the connection.", " Server: BYE [UNAVAILABLE] too many)"},
        {"control characters escaped",
         [] { return Pop3Login("-ERR no\x1b[2J\x7f\xc2\x85 \xc3\xa4\x9b!\r\n"); }, "The PASS command failed.",
         " Server: -ERR no[27][2J[127][133] \xc3\xa4[155]!)"},
    };
    for (const Case& c : cases) {
        const std::string error = c.run();
        EXPECT_TRUE(EndsWith(error, c.end)) << c.what << ": " << error;
        EXPECT_NE(error.find(c.beginning), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ServerAnswerInErrorTexts, ALongAnswerIsCutAndTheTextStaysOneLine) {
    const std::string error = Pop3Login("-ERR " + std::string(5000, 'x') + "\r\n");
    const size_t at = error.find(" Server: ");
    ASSERT_NE(at, std::string::npos) << error;
    // From " Server: " on, the text may hold at most its 9 bytes, kMaxQuotedAnswer bytes of the
    // answer and 1 closing parenthesis, however long the answer.
    EXPECT_LE(error.size() - at, 9 + platform::kMaxQuotedAnswer + 1) << error;
    // Neither CR nor LF may remain, so the error stays a single line.
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos);
}

// A server that keeps its login for STARTTLS connections: the text says why, not only
// that something failed.
TEST(ServerAnswerInErrorTexts, ALoginOnlyAfterStartTlsIsNamed) {
    // The EHLO reply offers STARTTLS but no AUTH for a login on a plain connection, and the text
    // must say so instead of giving the generic failure.
    const std::string error = SmtpLogin({"250-mx\r\n250-STARTTLS\r\n250 SIZE 1000\r\n"});
    EXPECT_NE(error.find("only after STARTTLS"), std::string::npos) << error;
    EXPECT_EQ(error.find("Operation failed."), std::string::npos) << error;
}

}  // namespace
