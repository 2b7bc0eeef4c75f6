// The service's SMTP client against the recording SMTP server of tests/servers/: the three
// security modes, AUTH, the mail text as the server receives it (dots, bare line ends),
// refused recipients and data, certificate checks, and the masked AUTH exchange in the trace.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mail/MailClasses_POP.h"  // KitResultText
#include "mail/TracedClients.h"
#include "mail/tests/MailServerTestSupport.h"
#include "tests/servers/TestServers.h"

namespace {

const TestServers& Servers() { return TestServers::Get(); }

// A recipient no other test (of this or a parallel run) uses.
std::string UniqueRecipient(const std::string& local = "rcpt") {
    static int counter = 0;
    return local + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "@example.com";
}

std::string Base64(const std::string& data) {
    // Base64 takes 4 characters per started group of 3 bytes, plus one for the terminating NUL
    // that EVP_EncodeBlock writes: 5 bytes give 4 * (7 / 3) + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // EVP_EncodeBlock returns the length without the NUL, so the resize leaves only the encoded
    // text.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Trace(const CUT_SMTPClient_UL& smtp) {
    // With no debug log the trace is empty, so the Has checks fail instead of dereferencing null.
    return smtp.GetDebugLog() ? smtp.GetDebugLog()->Text() : "";
}

class SmtpServer : public ::testing::Test {
  protected:
    // Every test trusts the servers' CA and gets a user of its own, so recorded logins can be told
    // apart.
    void SetUp() override {
        Servers().TrustCa();
        user_ = Servers().AddUser("smtp");
    }

    // Mode 1 is implicit TLS on the SMTPS listener; modes 0 and 2 share the plain port, and mode 2
    // upgrades there with STARTTLS.
    static int PortFor(int mode) { return mode == 1 ? Servers().smtpsPort : Servers().smtpPort; }

    // A client for a mode, with the trace on; AUTH with `password` when given.
    void Prepare(CUT_SMTPClient_UL& smtp, int mode, const std::string* password = nullptr) {
        // The trace is on before the connection, so the greeting, EHLO and AUTH exchange are all
        // in it.
        smtp.EnableDebugLog();
        smtp.SetPort(PortFor(mode));
        if (mode == 1) {
            smtp.SetSecurityModeSSL();
        } else if (mode == 2) {
            smtp.SetSecurityModeTLS();
        } else {
            smtp.SetSecurityModeNone();
        }
        if (password) {
            smtp.SetAuthEnabled(true);
            smtp.SetUserName(user_.name);
            smtp.SetPassword(*password);
        }
    }

    // Envelope and data of one mail on a logged-in client; the first error text or "".
    static std::string Send(CUT_SMTPClient_UL& smtp, const std::string& from,
                            const std::vector<std::string>& to, const std::string& text) {
        // Each step runs only while no earlier step failed, so the result is the first error. DATA
        // goes through SendCommand before the text is passed to SendMailData.
        std::string error = smtp.SendMailFrom(from);
        for (const std::string& rcpt : to) {
            if (error.empty()) error = smtp.SendRcptTo(rcpt);
        }
        if (error.empty()) error = smtp.SendCommand("DATA\r\n");
        if (error.empty()) error = smtp.SendMailData(text);
        return error;
    }

    TrustStoreGuard trustStore_;
    TestServers::User user_;
};

// Each case logs in with AUTH, sends one mail, and then checks both the server's record of the
// session and the client's trace.
TEST_F(SmtpServer, EveryModeSendsWithAuthAndMasksTheSecrets) {
    struct Case {
        int mode;
        std::string host;
        const char* tls;  // as the recorder saw the session
        const char* listener;
    };
    // Mode 1 is tried by name and by address, so the certificate is checked against both a host
    // name and an IP address.
    const Case cases[] = {
        {0, "127.0.0.1", "none", "smtp"},
        {1, "localhost", "implicit", "smtps"},
        {1, "127.0.0.1", "implicit", "smtps"},
        {2, "localhost", "starttls", "smtp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " to " + c.host);
        CUT_SMTPClient_UL smtp;
        Prepare(smtp, c.mode, &user_.password);
        ASSERT_EQ(smtp.ConnectAndLogin(c.host, "localhost"), platform::kKitOk)
            << KitResultText(smtp, smtp.LastError()) << "\n"
            << Trace(smtp);
        // The recorder offers both; without CRAM-MD5 the client takes LOGIN.
        const auto& mechanisms = smtp.AuthMechanisms();
        // These are the mechanisms the client read from the server's EHLO reply.
        EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), "PLAIN"), mechanisms.end());
        EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), "LOGIN"), mechanisms.end());

        const std::string to = UniqueRecipient();
        EXPECT_EQ(Send(smtp, "sender@example.org", {to}, "Subject: mode\r\n\r\nbody\r\n"), "");
        smtp.CloseSession();

        // The recipient is unique, so the single record found belongs to this case alone.
        const auto mails = Servers().RecordedMailsTo(to);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].tls, c.tls);
        EXPECT_EQ(mails[0].listener, c.listener);
        EXPECT_EQ(mails[0].authUser, user_.name);
        EXPECT_EQ(mails[0].helo, "localhost");
        EXPECT_EQ(mails[0].mailFrom, "sender@example.org");
        EXPECT_EQ(mails[0].rcptTo, std::vector<std::string>{to});
        EXPECT_EQ(mails[0].content, "Subject: mode\r\n\r\nbody\r\n");

        // The AUTH command in clear, what follows it up to the end of the exchange as "*".
        const std::string trace = Trace(smtp);
        EXPECT_TRUE(Has(trace, "Send: AUTH LOGIN \r\n")) << trace;
        // Each AUTH LOGIN reply is masked with two stars more than its Base64 length; a 6-byte
        // name encodes to 8 characters, so its line holds 10 stars.
        EXPECT_TRUE(Has(trace, "Send: " + std::string(Base64(user_.name).size() + 2, '*') + " \r\n"))
            << trace;
        EXPECT_TRUE(Has(trace, "Send: " + std::string(Base64(user_.password).size() + 2, '*') + " \r\n"))
            << trace;
        // No form of either secret, raw or encoded, may appear anywhere in the trace.
        for (const std::string& secret : {user_.password, Base64(user_.password), Base64(user_.name)}) {
            EXPECT_FALSE(Has(trace, secret)) << secret << "\n" << trace;
        }
        EXPECT_TRUE(Has(trace, "Send: MAIL FROM:<sender@example.org>")) << trace;
        // STARTTLS is sent in mode 2 and in no other mode.
        EXPECT_EQ(Has(trace, "Send: STARTTLS"), c.mode == 2) << trace;
    }
}

TEST_F(SmtpServer, WrongPasswordFailsTheLoginAndIsNotTraced) {
    // Prefixing the real password guarantees a password that differs from it.
    const std::string wrong = "wrong-" + user_.password;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        CUT_SMTPClient_UL smtp;
        Prepare(smtp, mode, &wrong);
        // In every mode, including both TLS modes, the session gets as far as AUTH and is refused
        // there with the login result rather than a connection error.
        EXPECT_EQ(smtp.ConnectAndLogin("localhost", "localhost"), platform::kKitLoginFailed);
        const std::string trace = Trace(smtp);
        for (const std::string& secret : {wrong, Base64(wrong)}) {
            EXPECT_FALSE(Has(trace, secret)) << secret << "\n" << trace;
        }
        // The refusal is traced; after the exchange sent lines are clear again.
        EXPECT_TRUE(Has(trace, "Recv: 535")) << trace;
        smtp.CloseSession();
        // Even after a refused login, closing the session still sends QUIT, and it shows in clear.
        EXPECT_TRUE(Has(Trace(smtp), "Send: QUIT")) << Trace(smtp);
    }
}

TEST_F(SmtpServer, MailTextArrivesWithCrlfAndEveryDot) {
    struct Case {
        const char* what;
        int mode;
        std::string text;      // given to SendMailData
        std::string received;  // what the server must record
    };
    std::string large = "Subject: large\r\n\r\n";
    // The text grows to at least 3 MiB in lines of 70 equal letters cycling through a to z. Every
    // fifth line starts with a dot, so dot handling is exercised all through a long TLS stream.
    for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) {
        large += (i % 5 == 0 ? "." : "") + std::string(70, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    // LF and lone CR arrive as CRLF, a missing final line end is added, and every dot line arrives
    // as given, including a lone dot or a line that reads like a command.
    const Case cases[] = {
        {"dot lines", 0, "Subject: dots\r\n\r\nbefore\r\n.\r\nafter\r\n.leading\r\n..two\r\n...\r\nend\r\n",
         "Subject: dots\r\n\r\nbefore\r\n.\r\nafter\r\n.leading\r\n..two\r\n...\r\nend\r\n"},
        {"bare line ends", 0, "Subject: lf\n\nline one\n.\n.dot\nmixed\r\ncr only\rlast\n",
         "Subject: lf\r\n\r\nline one\r\n.\r\n.dot\r\nmixed\r\ncr only\r\nlast\r\n"},
        {"no final line end", 2, "Subject: open\r\n\r\n.\r\nlast", "Subject: open\r\n\r\n.\r\nlast\r\n"},
        {"a dot as the last line", 1, "Subject: end\n\ntext\n.\n", "Subject: end\r\n\r\ntext\r\n.\r\n"},
        {"a dot as the first line", 0, ".\r\n.\nRSET\r\n", ".\r\n.\r\nRSET\r\n"},
        {"3 MB over TLS", 1, large, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUT_SMTPClient_UL smtp;
        Prepare(smtp, c.mode);
        ASSERT_EQ(smtp.ConnectAndLogin("localhost", "localhost"), platform::kKitOk) << Trace(smtp);
        const std::string to = UniqueRecipient();
        EXPECT_EQ(Send(smtp, "sender@example.org", {to}, c.text), "");
        smtp.CloseSession();
        const auto mails = Servers().RecordedMailsTo(to);
        ASSERT_EQ(mails.size(), 1u);
        // FirstDifference reports only where the texts part, so a 3 MB mismatch does not flood the
        // output.
        EXPECT_TRUE(mails[0].content == c.received) << FirstDifference(mails[0].content, c.received);
    }
}

TEST_F(SmtpServer, RefusedRecipientsAndDataNameTheCommandAndTheReply) {
    CUT_SMTPClient_UL smtp;
    Prepare(smtp, 0);
    ASSERT_EQ(smtp.ConnectAndLogin("127.0.0.1", "localhost"), platform::kKitOk) << Trace(smtp);

    // Refused recipients leave the session usable: the mail goes to the accepted one.
    const std::string to = UniqueRecipient();
    EXPECT_EQ(smtp.SendMailFrom("sender@example.org"), "");
    // The recorder refuses recipients by their local part: reject- gets 550 and defer- gets 451.
    // The error quotes the command without its CRLF, followed by the reply.
    EXPECT_EQ(smtp.SendRcptTo("reject-rcpt@example.com"),
              "Command \"RCPT TO:<reject-rcpt@example.com>\" failed (550 5.1.1 Recipient address rejected)");
    EXPECT_EQ(
        smtp.SendRcptTo("defer-rcpt@example.com"),
        "Command \"RCPT TO:<defer-rcpt@example.com>\" failed (451 4.3.0 Recipient temporarily unavailable)");
    EXPECT_EQ(smtp.SendRcptTo(to), "");
    EXPECT_EQ(smtp.SendCommand("DATA\r\n"), "");
    EXPECT_EQ(smtp.SendMailData("Subject: partly\r\n\r\nx\r\n"), "");
    // The record lists only the recipient that was accepted.
    auto mails = Servers().RecordedMailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcptTo, std::vector<std::string>{to});

    // Refused after the data: nothing is recorded.
    const std::string marker = UniqueRecipient();
    // A new transaction runs on the same session. The reject-data recipient passes RCPT, but the
    // data is then refused, and the error names "<Mailtext>" in place of a command.
    EXPECT_EQ(
        Send(smtp, "sender@example.org", {marker, "reject-data@example.com"}, "Subject: no\r\n\r\nx\r\n"),
        "Command \"<Mailtext>\" failed (554 5.6.0 Message rejected)");
    EXPECT_EQ(
        Send(smtp, "sender@example.org", {marker, "defer-data@example.com"}, "Subject: later\r\n\r\nx\r\n"),
        "Command \"<Mailtext>\" failed (451 4.3.0 Try again later)");
    // Both refused transactions used the marker recipient, so an empty record shows that neither
    // mail was kept.
    EXPECT_TRUE(Servers().RecordedMailsTo(marker).empty());

    // A command the server does not know.
    const std::string unknown = smtp.SendCommand("XZORVAN\r\n");
    // rfind from position 0 is a prefix test, so only the reply code is fixed.
    EXPECT_TRUE(unknown.rfind("Command \"XZORVAN\" failed (500 ", 0) == 0) << unknown;
    // NOOP succeeding shows the session is still usable after the 500.
    EXPECT_EQ(smtp.SendCommand("NOOP\r\n"), "");
    smtp.CloseSession();
}

TEST_F(SmtpServer, CertificateChecksFailWithTheirReason) {
    const TestServers& s = Servers();
    struct Case {
        const char* what;
        int mode;
        int port;
        std::string host;
        bool trustCa;
        std::string reason;
    };
    const Case cases[] = {
        {"wrong-name listener by name", 1, s.smtpsWrongNamePort, "localhost", true,
         "hostname mismatch (the certificate is not for \"localhost\")"},
        {"wrong-name listener by address", 1, s.smtpsWrongNamePort, "127.0.0.1", true,
         "IP address mismatch (the certificate is not for \"127.0.0.1\")"},
        {"SMTPS without the CA", 1, s.smtpsPort, "localhost", false,
         "unable to get local issuer certificate"},
        {"STARTTLS without the CA", 2, s.smtpPort, "localhost", false,
         "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own guard, and cases without the CA trust only the system store.
        TrustStoreGuard guard;
        if (!c.trustCa) TrustStoreGuard::TrustSystemOnly();
        CUT_SMTPClient_UL smtp;
        Prepare(smtp, c.mode, &user_.password);
        // This overrides the port that Prepare chose for the mode, so that a case can reach the
        // wrong-name listener.
        smtp.SetPort(c.port);
        const int result = smtp.ConnectAndLogin(c.host, "localhost");
        const std::string reason = "certificate verify failed: " + c.reason;
        EXPECT_EQ(result, platform::kKitCertificateInvalid);
        EXPECT_EQ(KitResultText(smtp, result), "The server's certificate was not accepted. (" + reason + ")");
        // A failed certificate check leaves the client unconnected.
        EXPECT_FALSE(smtp.IsConnected());
        const std::string trace = Trace(smtp);
        EXPECT_TRUE(Has(trace, "Err : " + reason)) << trace;
        // AUTH is never sent, so the password does not leave before the certificate is accepted.
        EXPECT_FALSE(Has(trace, "Send: AUTH")) << trace;
    }
}

}  // namespace
