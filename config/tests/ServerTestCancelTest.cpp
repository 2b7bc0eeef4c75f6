// The three dialogs that test against a server, each running a real probe against a server
// that never finishes: Cancel (a real click), Escape and the close box end the dialog at once,
// the probe's connection is closed soon after, and the answer never shows. Meanwhile the
// buttons that would only wait are disabled.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>

#include "config/MailboxDialog.h"
#include "config/SmtpServerDialog.h"
#include "config/TestMailDialog.h"
#include "config/tests/DripServer.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/ConfigRecords.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr DialogUnits kUnits{6, 13};
constexpr int kWaitMs = 5000;

// Reads of 3 s, a deadline far beyond the test: only the user ends it.
ProbeFactory SlowProbes() {
    return [](const std::atomic<int>* abort) { return MakeConnectionProbe(3, abort, 60); };
}

QAbstractButton* Button(QWidget& dialog, int id) {
    return dialog.findChild<QAbstractButton*>(QStringLiteral("c%1").arg(id));
}

enum class Way { CancelClick, Escape, CloseBox };

void EndBy(QDialog& dialog, Way way) {
    switch (way) {
        case Way::CancelClick: {
            // Both server dialogs give their Cancel button the same id.
            static_assert(int(MailboxDialog::kCancel) == int(SmtpServerDialog::kCancel));
            QAbstractButton* cancel = Button(dialog, MailboxDialog::kCancel);
            QTest::mouseClick(dialog.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              cancel->mapTo(&dialog, cancel->rect().center()));
            break;
        }
        case Way::Escape: {
            QWidget* focused = QApplication::focusWidget();
            QTest::keyClick(focused && focused->window() == &dialog ? focused : &dialog, Qt::Key_Escape);
            break;
        }
        case Way::CloseBox:
            dialog.close();
            break;
    }
}

enum class Kind { Mailbox, SmtpServer, TestMail };

struct Case {
    Kind kind;
    Way way;
    const char* name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ServerTestCancelTest : public testing::TestWithParam<Case> {
  protected:
    // Runs the dialog for real (exec); `start` begins its test. Once the server drips, checks
    // the buttons (`idle` disabled, `live` enabled), ends the dialog the case's way and
    // returns how long the dialog took to go.
    Clock::duration RunAndEnd(DripServer& server, const std::function<int()>& run,
                              const std::function<void(QDialog&)>& start, std::initializer_list<int> idle,
                              std::initializer_list<int> live) {
        Clock::duration took = std::chrono::hours(1);
        seams.onChild = [&](QDialog& dialog) {
            QTimer::singleShot(0, &dialog, [&] {
                if (!QTest::qWaitForWindowActive(&dialog)) ADD_FAILURE() << "not active";
                start(dialog);
                if (!QTest::qWaitFor([&] { return server.Dripping(); }, kWaitMs)) ADD_FAILURE() << "no drip";
                QTest::qWait(200);
                for (int id : idle) EXPECT_FALSE(Button(dialog, id)->isEnabled()) << id;
                for (int id : live) EXPECT_TRUE(Button(dialog, id)->isEnabled()) << id;
                ended_ = Clock::now();
                EndBy(dialog, GetParam().way);
                // A dialog that stays open is closed for the test's sake after a while.
                QTimer::singleShot(3000, &dialog, [&dialog] {
                    dialog.setProperty("forced", true);
                    dialog.done(QDialog::Rejected);
                });
            });
            const int result = dialog.exec();
            took = Clock::now() - ended_;
            EXPECT_FALSE(dialog.property("forced").toBool()) << "the dialog stayed open";
            return result;
        };
        EXPECT_EQ(run(), int(QDialog::Rejected));
        return took;
    }

    // The probe's thread ends soon after: the server sees its connection closed.
    void CheckClosed(DripServer& server) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.ClosedAt().has_value(); }, kWaitMs));
        if (const auto at = server.ClosedAt()) {
            EXPECT_LT(*at - ended_, std::chrono::seconds(1));
        }
    }

    ScriptedSeams seams;
    LanguageClass language = GermanTexts();
    Clock::time_point ended_;
};

TEST_P(ServerTestCancelTest, TheDialogEndsAtOnceAndItsTestWithIt) {
    const Case& c = GetParam();
    Clock::duration took{};
    if (c.kind == Kind::Mailbox) {
        DripServer server(DripServer::Kind::Imap);
        POPStructTag record;
        record.Active = 1;
        record.Type = 1;
        record.Server = "127.0.0.1";
        record.Port = server.Port();
        record.Username = "anna";
        record.Userpassword = "geheim";
        record.Description = "Büro";
        record.IMAPFolderInclude = "'INBOX'";
        const POPStructList list;
        MailboxDialog dialog(kUnits, "hilfe.example.org", SlowProbes());
        took = RunAndEnd(
            server, [&] { return dialog.RunDialog(record, list, language); },
            [](QDialog& d) { Button(d, MailboxDialog::kTest)->click(); },
            {MailboxDialog::kTest, MailboxDialog::kOk, MailboxDialog::kBrowseFolders},
            {MailboxDialog::kCancel, MailboxDialog::kManual});
        EXPECT_FALSE(dialog.TestRunning());
        CheckClosed(server);
    } else if (c.kind == Kind::SmtpServer) {
        DripServer server(DripServer::Kind::Smtp);
        SMTPStructTag record;
        record.Active = 1;
        record.Server = "127.0.0.1";
        record.Port = server.Port();
        record.Description = "Relay";
        record.Domain = "example.org";
        const SMTPStructList list;
        SmtpServerDialog dialog(kUnits, "hilfe.example.org", SlowProbes());
        took = RunAndEnd(
            server, [&] { return dialog.RunDialog(record, list, language); },
            [](QDialog& d) { Button(d, SmtpServerDialog::kTest)->click(); },
            {SmtpServerDialog::kTest, SmtpServerDialog::kOk},
            {SmtpServerDialog::kCancel, SmtpServerDialog::kManual});
        EXPECT_FALSE(dialog.TestRunning());
        CheckClosed(server);
    } else {
        DripServer server(DripServer::Kind::Smtp);
        SMTPStructTag record;
        record.Server = "127.0.0.1";
        record.Port = server.Port();
        record.Description = "Relay";
        const SMTPStructList servers{record};
        QTemporaryDir dir;
        const std::string file = (dir.path() + "/zorvan.Config").toStdString();
        TestMailDialog dialog(kUnits, SlowProbes());
        took = RunAndEnd(
            server, [&] { return dialog.RunDialog(servers, file, language); },
            [](QDialog& d) {
                ChildControl<QComboBox>(d, TestMailDialog::kSender)->setEditText("anna@example.org");
                ChildControl<QComboBox>(d, TestMailDialog::kRecipient)->setEditText("bob@example.org");
                Button(d, TestMailDialog::kStart)->click();
            },
            {TestMailDialog::kStart}, {TestMailDialog::kCompose});
        CheckClosed(server);
    }
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
    // The answer of the aborted test, had it come, would show here.
    QTest::qWait(300);
    EXPECT_TRUE(seams.prompts.empty()) << seams.PromptTexts().join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, ServerTestCancelTest,
    testing::Values(Case{Kind::Mailbox, Way::CancelClick, "MailboxCancel"},
                    Case{Kind::Mailbox, Way::Escape, "MailboxEscape"},
                    Case{Kind::Mailbox, Way::CloseBox, "MailboxCloseBox"},
                    Case{Kind::SmtpServer, Way::CancelClick, "SmtpCancel"},
                    Case{Kind::SmtpServer, Way::Escape, "SmtpEscape"},
                    Case{Kind::SmtpServer, Way::CloseBox, "SmtpCloseBox"},
                    // The test mail has no Cancel button: Escape and the close box end it.
                    Case{Kind::TestMail, Way::Escape, "TestMailEscape"},
                    Case{Kind::TestMail, Way::CloseBox, "TestMailCloseBox"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
