// The mailbox dialog with the program's own probes against the real Dovecot of tests/servers/:
// a mailbox edited in the dialog and tested in each protocol and security mode, and IMAP
// folders chosen from the server's list and then searched by the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTest>
#include <string>
#include <vector>

#include "config/ImapFolderDialog.h"
#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/MailboxDialogTestSupport.h"
#include "tests/servers/TestServers.h"

namespace {

constexpr DialogUnits kUnits{6, 13};
// Above the probes' own 10-second time-outs.
constexpr int kServerWaitMs = 25000;

const TestServers& Servers() { return TestServers::Get(); }

class MailboxDialogServerTest : public testing::Test {
  protected:
    void SetUp() override {
        Servers().TrustCa();
        user = Servers().AddUser("dialog");
    }

    // A valid mailbox of `user` on the servers' host name, as the certificate names it.
    POPStructTag Mailbox(int type, int security) const {
        POPStructTag record;
        record.Active = 1;
        record.Description = "Test";
        record.Server = Servers().hostName;
        record.Type = type;
        record.SSL = security;
        if (type == 0)
            record.Port = security == 1 ? Servers().pop3sPort : Servers().pop3Port;
        else
            record.Port = security == 1 ? Servers().imapsPort : Servers().imapPort;
        record.Username = user.name;
        record.Userpassword = user.password;
        record.IMAPFolderIncludeType = 1;  // every folder
        return record;
    }

    // Runs the dialog on `record` with the program's probes; `act` works it.
    void Run(POPStructTag& record, const std::function<void(MailboxDialog&)>& act) {
        seams.onChild = [&](QDialog& dialog) {
            if (auto* chooser = qobject_cast<ImapFolderDialog*>(&dialog)) return chooserAct(*chooser);
            act(static_cast<MailboxDialog&>(dialog));
            return int(QDialog::Rejected);
        };
        MailboxDialog dialog(kUnits, "", RealProbeFactory());
        dialog.RunDialog(record, {}, language);
    }

    // Presses Test and waits for the answer; the message shown.
    QString Test(MailboxDialog& dialog) {
        seams.prompts.clear();
        Button(dialog, MailboxDialog::kTest)->click();
        if (!QTest::qWaitFor([&] { return !dialog.TestRunning(); }, kServerWaitMs)) return "still running";
        return seams.prompts.empty() ? QString() : seams.prompts.back().text;
    }

    LanguageClass language = GermanTexts();
    ScriptedSeams seams;
    TestServers::User user;
    std::function<int(ImapFolderDialog&)> chooserAct;
};

TEST_F(MailboxDialogServerTest, EachProtocolIsTestedInEverySecurityModeAndAWrongPasswordIsALoginFailure) {
    const struct {
        int type;
        int ok;
        QString loginFailure;  // the start of the message
    } protocols[] = {{0, kTextPop3Ok, QStringLiteral("Fehler beim anmelden an den POP3 Server (")},
                     {1, kTextImapOk, QStringLiteral("Fehler beim anmelden an den IMAP Server (")}};
    for (const auto& protocol : protocols) {
        for (int security : {0, 1, 2}) {
            SCOPED_TRACE("type " + std::to_string(protocol.type) + " security " + std::to_string(security));
            POPStructTag record = Mailbox(protocol.type, security);
            Run(record, [&](MailboxDialog& dialog) {
                EXPECT_EQ(Test(dialog), Text(protocol.ok));
                Field(dialog, MailboxDialog::kPassword)->setText("falsch-geheim");
                const QString failed = Test(dialog);
                EXPECT_TRUE(failed.startsWith(protocol.loginFailure)) << failed.toStdString();
                EXPECT_FALSE(failed.contains("falsch-geheim")) << failed.toStdString();
            });
            EXPECT_EQ(record.SSL, security);
        }
    }
}

TEST_F(MailboxDialogServerTest, FoldersChosenFromTheServersListAreTheOnesTheTestSearches) {
    const std::string umlaut = "Entw\xC3\xBCrfe";
    for (const std::string& folder : {std::string("Archiv"), std::string("Archiv.2024"), umlaut})
        Servers().Mailbox({"doveadm", "mailbox", "create", "-u", user.name, folder});
    QStringList listed;
    chooserAct = [&](ImapFolderDialog& chooser) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !chooser.Listing(); }, kServerWaitMs));
        auto* list = chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders);
        for (int row = 0; row < list->count(); ++row) {
            listed.push_back(list->item(row)->text());
            if (list->item(row)->text() != "Archiv") list->item(row)->setSelected(true);
        }
        return PressOK(chooser);
    };
    POPStructTag record = Mailbox(1, 2);
    record.IMAPFolderIncludeType = 0;
    record.IMAPFolderInclude = "'INBOX'";
    Run(record, [&](MailboxDialog& dialog) {
        Button(dialog, MailboxDialog::kBrowseFolders)->click();
        EXPECT_EQ(Folders(dialog)->toPlainText().toStdString(), "'Archiv.2024' '" + umlaut + "' 'INBOX'");
        EXPECT_EQ(Test(dialog), Text(kTextImapOk));
        // Only folders the server does not have: nothing to search.
        Folders(dialog)->setPlainText("'archiv.2024' 'Spam'");
        EXPECT_EQ(Test(dialog), Text(kTextImapNoFolder));
    });
    EXPECT_EQ(listed, (QStringList{"Archiv", "Archiv.2024", QString::fromStdString(umlaut), "INBOX"}));
}

}  // namespace
