// A mailbox added on the list page through the mailbox dialog, tested there against the real
// Dovecot, saved by the configuration dialog, and the running service fetching its mail and
// delivering it to the recording SMTP server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "config/ConfigDialog.h"
#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/ServerListPage.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/MailboxDialogTestSupport.h"
#include "foundation/Paths.h"
#include "tests/servers/TestServers.h"
#include "testsupport/ProgramFolder.h"

namespace {

constexpr DialogUnits kUnits{6, 13};
// Above the probes' own 10-second time-outs.
constexpr int kServerWaitMs = 25000;
constexpr int kDeliveryWaitMs = 30000;

const TestServers& Servers() { return TestServers::Get(); }

TEST(ServerListPageServerTest, AMailboxAddedAndTestedInTheDialogsIsFetchedAndDeliveredByTheService) {
    Servers().TrustCa();
    const TestServers::User user = Servers().AddUser("listpage");
    const std::string recipient = user.name + "@example.org";
    ProgramFolder folder("zorvan list page service");
    // Fetches and sends every second; the fixture's own mailbox is on a closed port and keeps
    // its interval of an hour.
    ASSERT_NO_FATAL_FAILURE(WriteIdleConfiguration(folder.Dir(), "Alt", "Versand", Servers().smtpPort,
                                                   [](ConfigStructTag& config) {
                                                       config.ReceiveIntervall = 1;
                                                       config.SendIntervall = 1;
                                                   }));
    const std::string subject = "Listenseite " + user.name;
    Servers().PutMessage(user.name, "From: Absender <sender@origin.example>\r\nTo: " + recipient +
                                        "\r\nSubject: " + subject +
                                        "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\nEin Text.\r\n");

    ScriptedSeams seams;
    // The fixture has no addresses for undeliverable mail: saved all the same.
    Seams().prompt = [&](QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon,
                         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
        seams.prompts.push_back({owner, text, caption, buttons, defaultButton});
        return buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    };
    Seams().probes = RealProbeFactory();
    QString testAnswer;
    seams.onChild = [&](QDialog& child) {
        auto& dialog = static_cast<MailboxDialog&>(child);
        Choose(Combo(dialog, MailboxDialog::kSecurity), 2);  // STARTTLS
        Combo(dialog, MailboxDialog::kServer)->setEditText(QString::fromStdString(Servers().hostName));
        Combo(dialog, MailboxDialog::kPort)->setEditText(QString::number(Servers().pop3Port));
        Combo(dialog, MailboxDialog::kUser)->setEditText(QString::fromStdString(user.name));
        Field(dialog, MailboxDialog::kPassword)->setText(QString::fromStdString(user.password));
        Button(dialog, MailboxDialog::kRecipientsFixed)->click();
        Combo(dialog, MailboxDialog::kRecipient)->setEditText(QString::fromStdString(recipient));
        seams.prompts.clear();
        Button(dialog, MailboxDialog::kTest)->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.TestRunning(); }, kServerWaitMs));
        testAnswer = seams.prompts.empty() ? QString() : seams.prompts.back().text;
        return PressOK(dialog);
    };

    const LanguageClass language = GermanTexts();
    ConfigDialog dialog(kUnits);
    ASSERT_TRUE(dialog.Open(Paths::FromProgramDir(folder.Dir()).ConfigFileName, language));
    ServerListPage* page = dialog.ListPage();
    page->Controls().As<QPushButton>(ServerListPage::kAddPOP)->click();
    EXPECT_EQ(testAnswer, Text(kTextPop3Ok));
    ASSERT_EQ(page->Mailboxes().size(), 2u);
    EXPECT_EQ(page->Mailboxes()[1].SSL, 2);
    seams.prompts.clear();
    dialog.Controls().As<QPushButton>(ConfigDialog::kOk)->click();
    ASSERT_EQ(dialog.result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();

    // The new mailbox takes the general interval of a second.
    ConsoleRun run(folder, "");
    ASSERT_TRUE(run.Started()) << run.StartError();
    const auto delivered = [&] {
        for (const auto& mail : Servers().RecordedMails())
            if (mail.rcptTo.size() == 1 && mail.rcptTo[0] == recipient) return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil(delivered, kDeliveryWaitMs)) << run.Output() << folder.LogRing();
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

}  // namespace
