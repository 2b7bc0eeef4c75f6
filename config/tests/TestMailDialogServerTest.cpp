// The test mail dialog with the program's own probe against the SMTP recorder of
// tests/servers/: the mail arrives as composed, from the envelope sender given, through the
// security the service would use, and the addresses go into the history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/TestMailDialog.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/MailboxDialogTestSupport.h"
#include "foundation/ServiceMail.h"
#include "tests/servers/TestServers.h"

namespace {

// Sends one real test mail per case through TestMailDialog to the shared test servers, then reads
// back what the SMTP recorder stored and the history file the dialog wrote. Each case gets a fresh
// temporary folder, a fixed clock and scripted seams. The seams' onChild hook works the dialog's
// controls while it runs, then rejects it. The first case logs in over implicit TLS on the SMTPS
// port. The second clears login and expects a plain session with no authenticated user.
constexpr DialogUnits kUnits{6, 13};
// Above the probe's own 10-second time-outs.
constexpr int kServerWaitMs = 25000;

// Every test here uses the one TestServers instance from Get.
const TestServers& Servers() { return TestServers::Get(); }

TEST(TestMailDialogServerTest, TheMailArrivesWithItsHeadersAndEnvelopeAndTheHistoryIsWritten) {
    // The client must trust the servers' CA before the TLS case can connect.
    Servers().TrustCa();
    // A mailbox user whose name and password go into the server record. The TLS case expects this
    // name as the authenticated user.
    const TestServers::User user = Servers().AddUser("testmail");
    // login, ssl and port fill the server record. tls and authUser are what the recorder should
    // report for the session.
    const struct {
        const char* name;
        int login;
        int ssl;
        int port;
        std::string tls;
        std::string authUser;
    } cases[] = {
        {"login over TLS", 1, 1, Servers().smtpsPort, "implicit", user.name},
        // "Anmelden" cleared: no TLS and no AUTH, whatever the record holds.
        {"no login", 0, 1, Servers().smtpPort, "none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps the history check from seeing the other case's addresses.
        QTemporaryDir folder;
        const std::string file = folder.filePath("Zorvan.ini").toStdString();
        SMTPStructTag server;
        server.Description = "Recorder";
        server.Server = Servers().hostName;
        server.Port = c.port;
        server.Login = c.login;
        server.SSL = c.ssl;
        // The credentials are set in both cases. In the no-login case they must go unused.
        server.Username = user.name;
        server.Userpassword = user.password;
        const std::string sender = "absender@example.org";
        const std::string recipient =
            "testmail-" + std::to_string(getpid()) + "-" + std::to_string(c.login) + "@example.org";

        ScriptedSeams seams;
        const QDateTime now(QDate(2026, 12, 14), QTime(8, 5, 40));
        // A fixed clock makes the subject's time and the Date header predictable.
        Seams().now = [now] { return now; };
        // Fills both addresses, composes subject and text, and starts the send. It then waits for
        // the answer prompt before rejecting, so RunDialog returns.
        seams.onChild = [&](QDialog& dialog) {
            Combo(dialog, TestMailDialog::kSender)->setEditText(QString::fromStdString(sender));
            Combo(dialog, TestMailDialog::kRecipient)->setEditText(QString::fromStdString(recipient));
            Button(dialog, TestMailDialog::kCompose)->click();
            Button(dialog, TestMailDialog::kStart)->click();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !seams.prompts.empty(); }, kServerWaitMs));
            return int(QDialog::Rejected);
        };
        // RealProbeFactory gives the probe that talks to the actual server.
        TestMailDialog dialog(kUnits, RealProbeFactory());
        dialog.RunDialog({server}, file, GermanTexts());
        ASSERT_EQ(seams.PromptTexts(), QStringList{"Die Mail wurde vom Server angenommen"});

        const std::vector<TestServers::RecordedMail> mails = Servers().RecordedMailsTo(recipient);
        ASSERT_EQ(mails.size(), 1u);
        const TestServers::RecordedMail& mail = mails[0];
        EXPECT_EQ(mail.mailFrom, sender);
        EXPECT_EQ(mail.rcptTo, std::vector<std::string>{recipient});
        EXPECT_EQ(mail.tls, c.tls);
        EXPECT_EQ(mail.authUser, c.authUser);
        // The head ends at the first blank line. Keeping its CRLF lets each field be searched with
        // a line break on both sides.
        const std::string head = mail.content.substr(0, mail.content.find("\r\n\r\n") + 2);
        const std::string subject =
            "Testmail von " + sender + " an " + recipient + " mittels Recorder um 08:05:40 14.12.26 ";
        // Date is searched without a leading CRLF because it may be the first header line.
        // Message-ID is only checked for its opening bracket.
        for (const std::string& field :
             {"Date: " + FormatMailDate(now.toSecsSinceEpoch()) + "\r\n",
              FormatTextHeader("Subject", subject) + "\r\n", std::string("\r\nMessage-ID: <"),
              std::string("\r\nMIME-Version: 1.0\r\n"),
              std::string("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), "\r\nFrom: " + sender + "\r\n",
              "\r\nTo: " + recipient + "\r\n"})
            EXPECT_NE(head.find(field), std::string::npos) << field << " in\n" << head;
        // The composed body names the record by its description.
        EXPECT_NE(mail.content.find("SMTP-Server: Recorder"), std::string::npos) << mail.content;

        std::ifstream in(file, std::ios::binary);
        std::stringstream history;
        history << in.rdbuf();
        // The history file holds just the section, with one sender and one recipient at index 0
        // and CRLF line ends.
        EXPECT_EQ(history.str(), "[SMTPTest]\r\nFROM.0=" + sender + "\r\nTo.0=" + recipient + "\r\n");
    }
}

}  // namespace
