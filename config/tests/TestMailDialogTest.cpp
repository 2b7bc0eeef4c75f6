// The test mail dialog driven through its controls with the seams scripted, the clock fixed
// and a scripted server probe that answers on the worker's thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/TestMailDialog.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/MailboxDialogTestSupport.h"
#include "config/tests/ScriptedProbe.h"
#include "foundation/ServiceMail.h"

namespace {

// Drives TestMailDialog through its child controls while RunDialog runs. Run installs an onChild
// hook that hands the open dialog to a test's act function and then rejects it, so RunDialog
// returns. Sends go through ScriptedProbes, which record each call (account, sender, recipient,
// message) in the shared ProbeScript and answer with script->answer. Hold and Release let a test
// keep a send in flight. SetUp fixes the clock, and each test owns a temporary history file,
// pre-written with WriteFile and checked byte for byte with ReadFile or by inode with Inode.
constexpr DialogUnits kUnits{6, 13};
// The upper bound for one scripted answer to come back through the event loop.
constexpr int kWaitMs = 5000;
using Step = ConnectionProbe::Step;

// Builds a record on port 25. A password is set only when a user name is given.
SMTPStructTag Server(const std::string& description, const std::string& host, int login, int ssl,
                     const std::string& user) {
    SMTPStructTag server;
    server.Description = description;
    server.Server = host;
    server.Port = 25;
    server.Login = login;
    server.SSL = ssl;
    server.Username = user;
    server.Userpassword = user.empty() ? "" : "geheim";
    return server;
}

// Reads the whole file in binary, so CRLF line ends compare exactly. A missing file gives an empty
// string.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& name, const std::string& text) {
    // Binary mode keeps the CRLFs of the test text unchanged in the file.
    std::ofstream(name, std::ios::binary) << text;
}

// Gives 0 when stat fails. An inode that stays the same shows that no new file was put in the old
// one's place.
ino_t Inode(const std::string& name) {
    struct stat info {};
    return stat(name.c_str(), &info) == 0 ? info.st_ino : 0;
}

class TestMailDialogTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // 14 Dec 2026 08:05:40 local time.
        const QDateTime fixed(QDate(2026, 12, 14), QTime(8, 5, 40));
        // Every composed subject and Date header reads this moment. fixedTime keeps it in seconds
        // for FormatMailDate.
        Seams().now = [fixed] { return fixed; };
        fixedTime = fixed.toSecsSinceEpoch();
    }

    // Runs the dialog on `servers` with the scripted probe; `act` works it.
    int Run(const SMTPStructList& servers, const std::function<void(TestMailDialog&)>& act) {
        // act is captured by reference. The hook only runs inside RunDialog, within this call.
        seams.onChild = [&](QDialog& dialog) {
            act(static_cast<TestMailDialog&>(dialog));
            return int(QDialog::Rejected);
        };
        // A new dialog per Run over the same script, so recorded calls add up across runs.
        TestMailDialog dialog(units, ScriptedProbes(script));
        // With an empty server list this is Rejected without the hook ever running.
        return dialog.RunDialog(servers, file, language);
    }

    // Presses Start and waits for the answer; the message shown.
    QString Start(TestMailDialog& dialog) {
        // Counting prompts from before the press keeps an earlier answer from passing for this
        // one.
        const size_t before = seams.prompts.size();
        Button(dialog, TestMailDialog::kStart)->click();
        // On a timeout, gives a text that no expected message matches, so the test fails on the
        // comparison.
        if (!QTest::qWaitFor([&] { return seams.prompts.size() > before; }, kWaitMs)) return "no answer";
        return seams.prompts.back().text;
    }

    static void Enter(TestMailDialog& dialog, int id, const QString& text) {
        // Sets the combo's edit text directly, with no typing and no focus change.
        Combo(dialog, id)->setEditText(text);
    }

    QTemporaryDir folder;
    // Built from folder, which is declared first and so constructed first.
    std::string file = folder.filePath("Zorvan.ini").toStdString();
    // Shared with the probes of every dialog this fixture creates, so its recorded calls outlive
    // each Run.
    std::shared_ptr<ProbeScript> script =
        std::make_shared<ProbeScript>(std::set<ProbeScript::Kind>{ProbeScript::Kind::Send});
    LanguageClass language = GermanTexts();
    ScriptedSeams seams;
    time_t fixedTime = 0;
    // Tests may replace the units before Run, as the screenshot test does.
    DialogUnits units = kUnits;
};

TEST_F(TestMailDialogTest, WithoutAnyServerItSaysSoAndDoesNotOpen) {
    // With no servers the dialog never opens: onChild is not called and only a prompt is shown.
    EXPECT_EQ(Run({}, [](TestMailDialog&) {}), QDialog::Rejected);
    EXPECT_EQ(seams.children, 0);
    EXPECT_EQ(seams.PromptTexts(), QStringList{"Es sind keine SMTP-Server konfiguriert"});
}

TEST_F(TestMailDialogTest, TheMailGoesThroughTheChosenRecordWithTheServicesRule) {
    // Host names tell the records apart; the first two share their description.
    const SMTPStructList servers = {
        Server("Gleich", "first.example", 1, 1, "anna"),
        Server("Gleich", "second.example", 0, 1, "bert"),
        Server("Login ohne Namen", "noname.example", 1, 2, ""),
        Server("Nur SSL", "sslonly.example", 0, 2, ""),
    };
    // Security follows the login flag whatever ssl holds: ssl 1 and ssl 2 both give 1 with login
    // set, and 0 without it. User and password pass only when login is set and a user name exists.
    const struct {
        std::string host;
        int security;
        std::string user;
        std::string password;
    } expected[] = {
        {"first.example", 1, "anna", "geheim"},
        // "Anmelden" cleared: neither TLS nor the user name nor the password.
        {"second.example", 0, "", ""},
        {"noname.example", 1, "", ""},
        {"sslonly.example", 0, "", ""},
    };
    Run(servers, [&](TestMailDialog& dialog) {
        QComboBox* server = Combo(dialog, TestMailDialog::kServer);
        ASSERT_EQ(server->count(), 4);
        Enter(dialog, TestMailDialog::kSender, "anna@example.org");
        Enter(dialog, TestMailDialog::kRecipient, "bob@example.org");
        for (int row = 0; row < server->count(); ++row) {
            // Each row is chosen in turn, and its press must use that row's record, even where two
            // rows share a description.
            Choose(server, row);
            EXPECT_EQ(Start(dialog), "Die Mail wurde vom Server angenommen");
        }
    });
    const std::vector<ProbeScript::Call> calls = script->Calls();
    ASSERT_EQ(calls.size(), 4u);
    // Four distinct hosts mean no two rows resolved to the same record.
    std::set<std::string> used;
    for (const ProbeScript::Call& call : calls) {
        used.insert(call.account.server);
        // Matching by host keeps the check independent of call order.
        for (const auto& want : expected) {
            if (want.host != call.account.server) continue;
            SCOPED_TRACE(want.host);
            EXPECT_EQ(call.account.security, want.security);
            EXPECT_EQ(call.account.user, want.user);
            EXPECT_EQ(call.account.password, want.password);
            EXPECT_EQ(call.account.port, 25);
        }
        EXPECT_EQ(call.sender, "anna@example.org");
        EXPECT_EQ(call.recipient, "bob@example.org");
    }
    EXPECT_EQ(used.size(), 4u) << "each entry sends through its own record";
}

TEST_F(TestMailDialogTest, TheMailIsComposedWithDateIdMimeAndAnEncodedSubject) {
    // Login and ssl off, so no credentials take part. This test is about the message.
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        Enter(dialog, TestMailDialog::kSender, "anna@example.org");
        Enter(dialog, TestMailDialog::kRecipient, "bob@example.org");
        Field(dialog, TestMailDialog::kSubject)->setText(QString::fromUtf8("Grüße vom Test"));
        ChildControl<QPlainTextEdit>(dialog, TestMailDialog::kText)
            ->setPlainText(QString::fromUtf8("Zeile eins\nZeile zwei äö"));
        EXPECT_EQ(Start(dialog), "Die Mail wurde vom Server angenommen");
    });
    const std::vector<ProbeScript::Call> calls = script->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string& message = calls[0].message;
    // The header block, up to and including the CRLF of its last line.
    const std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("Date: " + FormatMailDate(fixedTime) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nMessage-ID: <"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nFrom: anna@example.org\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nTo: bob@example.org\r\n"), std::string::npos) << head;
    // A non-ASCII subject is written as a UTF-8 encoded word, never as raw bytes.
    EXPECT_NE(head.find("\r\nSubject: =?UTF-8?"), std::string::npos) << head;
    EXPECT_EQ(head.find("Grüße"), std::string::npos) << "no raw 8-bit header";
    // The body turns LF into CRLF and each non-ASCII byte into =XX. Each umlaut is two UTF-8
    // bytes, hence two escapes apiece.
    EXPECT_NE(message.find("Zeile eins\r\nZeile zwei =C3=A4=C3=B6"), std::string::npos) << message;
}

TEST_F(TestMailDialogTest, EachStepsFailureNamesItWithWhatTheServerAnswered) {
    // Step::None means success. Every failed step has its own message, with the server's text in
    // parentheses.
    const struct {
        Step failed;
        QString shown;
    } cases[] = {
        {Step::None, "Die Mail wurde vom Server angenommen"},
        {Step::Connect, "Fehler beim verbinden zum SMTP Server (550 nein)"},
        {Step::Login, "Fehler beim anmelden an den SMTP Server (550 nein)"},
        {Step::Send, "Fehler beim senden der Mail (550 nein)"},
    };
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        Enter(dialog, TestMailDialog::kSender, "anna@example.org");
        Enter(dialog, TestMailDialog::kRecipient, "bob@example.org");
        for (const auto& c : cases) {
            // The answer changes between presses on one open dialog. The next probe call reads it.
            script->answer.failed = c.failed;
            script->answer.error = c.failed == Step::None ? "" : "550 nein";
            EXPECT_EQ(Start(dialog), c.shown);
            // The prompt is owned by the dialog.
            EXPECT_EQ(seams.prompts.back().owner, &dialog);
            // The dialog stays open for the next mail.
            EXPECT_TRUE(Button(dialog, TestMailDialog::kStart)->isEnabled());
        }
    });
}

TEST_F(TestMailDialogTest, TheHistoryIsReadAndWrittenInListOrderAndNothingUnchangedIsRewritten) {
    // Entries 0 and 1 are stored in the other order, entry 2 is empty and entry 3 comes after the
    // gap.
    const std::string before =
        "[System]\r\nMakerServer=\r\n; a "
        "comment\r\n[SMTPTest]\r\nFROM.0=b@example.org\r\nFROM.1=a@example.org\r\n"
        "FROM.2=\r\nFROM.3=c@example.org\r\n[SMTP.0]\r\nDescription=Relay\r\n";
    WriteFile(file, before);
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        QComboBox* sender = Combo(dialog, TestMailDialog::kSender);
        // Reading stops at the empty entry, so entry 3 never appears. The two loaded entries come
        // in the other order.
        ASSERT_EQ(sender->count(), 2);
        EXPECT_EQ(sender->itemText(0), "a@example.org");
        EXPECT_EQ(sender->itemText(1), "b@example.org");
        // The sender starts empty even though the history has entries.
        EXPECT_EQ(sender->currentText(), "");
        EXPECT_EQ(Combo(dialog, TestMailDialog::kRecipient)->count(), 0);
        // With no AutoText key the switch is on.
        EXPECT_TRUE(ChildControl<QCheckBox>(dialog, TestMailDialog::kAutoText)->isChecked());

        Choose(sender, 0);
        Enter(dialog, TestMailDialog::kRecipient, "neu@example.org");
        Start(dialog);
        // Only the known keys change, in place: FROM.0 and FROM.1 follow the combo's order, the
        // empty entry and the one after it stay, and To.0 is added at the section's end. The other
        // sections and the comment keep their places.
        EXPECT_EQ(ReadFile(file),
                  "[System]\r\nMakerServer=\r\n; a comment\r\n[SMTPTest]\r\nFROM.0=a@example.org\r\n"
                  "FROM.1=b@example.org\r\nFROM.2=\r\nFROM.3=c@example.org\r\nTo.0=neu@example.org\r\n"
                  "[SMTP.0]\r\nDescription=Relay\r\n");
        EXPECT_EQ(Combo(dialog, TestMailDialog::kRecipient)->count(), 1);

        // The same addresses again, one in other letters, and an empty recipient (refused):
        // nothing new, and the file is not replaced.
        const ino_t inode = Inode(file);
        // Differs from a known sender only in letter case, so it counts as already known.
        Enter(dialog, TestMailDialog::kSender, "B@EXAMPLE.ORG");
        Enter(dialog, TestMailDialog::kRecipient, "neu@example.org");
        Start(dialog);
        // Refused before sending, so only the first two presses in this test reach the probe.
        Enter(dialog, TestMailDialog::kRecipient, "");
        EXPECT_EQ(Start(dialog),
                  QString::fromUtf8("Bitte geben Sie einen Wert für das Feld 'Empfänger Adresse' ein."));
        EXPECT_EQ(sender->count(), 2);
        EXPECT_EQ(Combo(dialog, TestMailDialog::kRecipient)->count(), 1);
        // The same inode: nothing made a new file.
        EXPECT_EQ(Inode(file), inode);
    });
    EXPECT_EQ(script->Calls().size(), 2u);
}

// Typed letter by letter over a history that holds the addresses in other letter case, and
// sent by a mouse click on Start: what was typed is what the server gets.
TEST_F(TestMailDialogTest, TheTypedAddressesAreSentAsTyped) {
    // Each case's addresses match a history entry when letter case is ignored, and one stored
    // recipient starts with the other. Any completion from the history would change what gets
    // sent.
    WriteFile(file,
              "[SMTPTest]\r\nFROM.0=anna@example.org\r\nTo.0=bob@example.org\r\n"
              "To.1=bob@example.org.invalid\r\n");
    const struct {
        const char* sender;
        const char* recipient;
    } cases[] = {
        {"Anna@Example.org", "Bob@Example.org"},
        {"ANNA@EXAMPLE.ORG", "BOB@EXAMPLE.ORG"},
        {"anna@example.org", "bob@example.org"},
        {"anna@example.org", "Bob@Example.org.invalid"},
    };
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        // Active, so that the focus moves as it does for a person: leaving a field ends its edit.
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        QAbstractButton* start = Button(dialog, TestMailDialog::kStart);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.sender) + " " + c.recipient);
            for (const auto& [id, typed] : {std::pair{TestMailDialog::kSender, c.sender},
                                            std::pair{TestMailDialog::kRecipient, c.recipient}}) {
                QLineEdit* line = Combo(dialog, id)->lineEdit();
                // A mouse focus reason, as a click into the field gives, then clearing and typing
                // letter by letter.
                line->setFocus(Qt::MouseFocusReason);
                ASSERT_TRUE(line->hasFocus());
                line->clear();
                QTest::keyClicks(line, typed);
            }
            const size_t before = seams.prompts.size();
            // A real mouse click rather than click(), so the press reaches the button the way it
            // would for a person.
            QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
            ASSERT_TRUE(QTest::qWaitFor([&] { return seams.prompts.size() > before; }, kWaitMs));
            EXPECT_EQ(seams.prompts.back().text, "Die Mail wurde vom Server angenommen");
            ASSERT_FALSE(script->Calls().empty());
            // Both the sent addresses and the fields keep the typed letter case.
            EXPECT_EQ(script->Calls().back().sender, c.sender);
            EXPECT_EQ(script->Calls().back().recipient, c.recipient);
            EXPECT_EQ(Combo(dialog, TestMailDialog::kSender)->currentText(), QString(c.sender));
            EXPECT_EQ(Combo(dialog, TestMailDialog::kRecipient)->currentText(), QString(c.recipient));
        }
    });
    EXPECT_EQ(script->Calls().size(), 4u);
}

// An address left empty is refused with a message before anything is sent or remembered.
TEST_F(TestMailDialogTest, AnEmptySenderOrRecipientIsRefusedBeforeAnythingIsSent) {
    const QString check = QString::fromUtf8("Bitte geben Sie einen Wert für das Feld '%1' ein.");
    const QString sender = QStringLiteral("Absender Adresse");
    const QString recipient = QString::fromUtf8("Empfänger Adresse");
    // A blank entry counts as empty. With both empty only the sender is named, so it is checked
    // first.
    const struct {
        const char* sender;
        const char* recipient;
        QString message;
    } cases[] = {
        {"", "bob@example.org", check.arg(sender)},
        {"anna@example.org", "", check.arg(recipient)},
        {"", "", check.arg(sender)},
        {"   ", "bob@example.org", check.arg(sender)},
        {"anna@example.org", " ", check.arg(recipient)},
    };
    const std::string history = "[SMTPTest]\r\nFROM.0=old@example.org\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.sender + "' '" + c.recipient + "'");
        // Each case starts from the same history and no prompts, so the checks see only this run.
        WriteFile(file, history);
        seams.prompts.clear();
        Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
            dialog.show();
            Enter(dialog, TestMailDialog::kSender, c.sender);
            Enter(dialog, TestMailDialog::kRecipient, c.recipient);
            QAbstractButton* start = Button(dialog, TestMailDialog::kStart);
            QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
            // The refusal is shown during the click itself, so no wait comes before this check.
            EXPECT_EQ(seams.PromptTexts(), QStringList{c.message});
            EXPECT_EQ(seams.prompts.back().owner, &dialog);
            EXPECT_TRUE(start->isEnabled());
            // The entries stay for a correction.
            EXPECT_EQ(Combo(dialog, TestMailDialog::kSender)->currentText(), c.sender);
            EXPECT_EQ(Combo(dialog, TestMailDialog::kRecipient)->currentText(), c.recipient);
        });
        // Gives a wrongly started send time to reach the script before it is checked for no calls.
        QTest::qWait(50);
        EXPECT_TRUE(script->Calls().empty());
        EXPECT_EQ(ReadFile(file), history);
    }
}

TEST_F(TestMailDialogTest, AServerWhosePasswordCannotBeReadIsNotLoggedInTo) {
    SMTPStructTag server = Server("Relay", "relay.example", 1, 0, "");
    server.Username = "anna";
    server.Userpassword.clear();
    // The stored password cannot be read and the plain one is empty. With login set, the send is
    // refused with a prompt naming the record's description.
    server.UnreadablePassword = "c3RvcmVk";
    const std::string history = "[SMTPTest]\r\nFROM.0=old@example.org\r\n";
    WriteFile(file, history);
    Run({server}, [&](TestMailDialog& dialog) {
        dialog.show();
        Enter(dialog, TestMailDialog::kSender, "anna@example.org");
        Enter(dialog, TestMailDialog::kRecipient, "bob@example.org");
        QAbstractButton* start = Button(dialog, TestMailDialog::kStart);
        QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
        EXPECT_EQ(seams.PromptTexts(), QStringList{QString::fromUtf8(
                                           "Das gespeicherte Kennwort des SMTP-Servers 'Relay' kann nicht "
                                           "gelesen werden. Bitte geben Sie das Kennwort in den "
                                           "Einstellungen des Servers neu ein.")});
        EXPECT_TRUE(start->isEnabled());
    });
    QTest::qWait(50);
    EXPECT_TRUE(script->Calls().empty());
    EXPECT_EQ(ReadFile(file), history);
}

// The configuration holds passwords: the dialog's writes that make it new make it for its
// owner only, also under a umask that would let the group in.
TEST_F(TestMailDialogTest, ItsWritesMakeANewConfigurationForItsOwnerOnly) {
    // Sets a umask that leaves the group bits open for the test and puts the old one back on
    // leaving.
    struct Umask {
        mode_t old = umask(007);
        ~Umask() { umask(old); }
    } umaskForTheTest;
    file = folder.filePath("zorvan.Config").toStdString();
    const struct {
        const char* name;
        std::function<void(TestMailDialog&)> act;
    } writes[] = {
        {"history",
         [&](TestMailDialog& dialog) {
             Enter(dialog, TestMailDialog::kSender, "a@example.org");
             Enter(dialog, TestMailDialog::kRecipient, "r@example.org");
             Start(dialog);
         }},
        {"automatic text switch",
         [](TestMailDialog& dialog) { ChildControl<QCheckBox>(dialog, TestMailDialog::kAutoText)->click(); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        // Removed before each write, so each case creates the file anew.
        std::remove(file.c_str());
        Run({Server("Relay", "relay.example", 0, 0, "")}, w.act);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Owner read and write only, although a plain create under umask 007 would give 0666 &
        // ~007 = 0660.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(TestMailDialogTest, AutomaticTextFollowsTheAddressesUntilItIsSwitchedOff) {
    WriteFile(file, "[SMTPTest]\r\nFROM.0=a@example.org\r\nTo.0=r@example.org\r\n");
    // The fixed moment as subject and text show it, with a trailing space.
    const QString time = "08:05:40 14.12.26 ";
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        QLineEdit* subject = Field(dialog, TestMailDialog::kSubject);
        auto* text = ChildControl<QPlainTextEdit>(dialog, TestMailDialog::kText);
        auto* autoText = ChildControl<QCheckBox>(dialog, TestMailDialog::kAutoText);
        EXPECT_EQ(subject->text(), "");
        // Typing composes at once.
        QTest::keyClicks(Combo(dialog, TestMailDialog::kSender)->lineEdit(), "x@example.org");
        // The recipient is still empty, so the subject has two spaces where its address would be.
        EXPECT_EQ(subject->text(), "Testmail von x@example.org an  mittels Relay um " + time);
        // An address picked from the list is composed a moment later.
        Choose(Combo(dialog, TestMailDialog::kRecipient), 0);
        // Checked at once, before the delayed compose. The wait then catches the update.
        EXPECT_EQ(subject->text(), "Testmail von x@example.org an  mittels Relay um " + time);
        EXPECT_TRUE(QTest::qWaitFor([&] { return subject->text().contains("an r@example.org"); }, kWaitMs));
        EXPECT_EQ(text->toPlainText(),
                  "Dies ist eine Testmail\nvon: x@example.org\nan: r@example.org\n"
                  "SMTP-Server: Relay\nZeitpunkt: " +
                      time);

        // Switching off is written to the history at once, as AutoText=0 at the section's end.
        autoText->click();
        EXPECT_EQ(ReadFile(file),
                  "[SMTPTest]\r\nFROM.0=a@example.org\r\nTo.0=r@example.org\r\nAutoText=0\r\n");
        subject->setText("eigener Betreff");
        QTest::keyClicks(Combo(dialog, TestMailDialog::kSender)->lineEdit(), "y");
        Choose(Combo(dialog, TestMailDialog::kSender), 0);
        QTest::qWait(300);
        // With the switch off, neither typing nor a list choice replaces a hand-written subject,
        // even after 300 ms.
        EXPECT_EQ(subject->text(), "eigener Betreff");
        Button(dialog, TestMailDialog::kCompose)->click();
        // Compose still works by hand and uses the current fields: the list choice has replaced
        // the typed sender.
        EXPECT_EQ(subject->text(), "Testmail von a@example.org an r@example.org mittels Relay um " + time);
        EXPECT_EQ(subject->cursorPosition(), 0) << "the subject shows its start";
    });
    // The next opening keeps the switch off.
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        EXPECT_FALSE(ChildControl<QCheckBox>(dialog, TestMailDialog::kAutoText)->isChecked());
    });
}

TEST_F(TestMailDialogTest, EnterEndsTheDialogExceptInTheTextWhereItMakesANewLine) {
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        auto* text = ChildControl<QPlainTextEdit>(dialog, TestMailDialog::kText);
        // Preset to Rejected so that an accept by Enter shows.
        dialog.setResult(QDialog::Rejected);
        text->setPlainText("eins");
        text->moveCursor(QTextCursor::End);
        QTest::keyClick(text, Qt::Key_Return);
        // In the text, Return adds a line break and leaves the dialog open.
        EXPECT_EQ(text->toPlainText(), "eins\n");
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        for (QLineEdit* field :
             {Field(dialog, TestMailDialog::kSubject), Combo(dialog, TestMailDialog::kSender)->lineEdit()}) {
            dialog.setResult(QDialog::Rejected);
            QTest::keyClick(field, Qt::Key_Return);
            // In the subject and in the sender's line edit, Return accepts the dialog.
            EXPECT_EQ(dialog.result(), QDialog::Accepted) << field->objectName().toStdString();
        }
        EXPECT_TRUE(script->Calls().empty()) << "Enter sends nothing";
    });
}

// In the template font's own units, as a person sees them.
TEST_F(TestMailDialogTest, Screenshot) {
    // Units measured from the template font, in place of the fixed kUnits.
    units = MeasureDialogUnits(TemplateFont("MS Shell Dlg", 8));
    WriteFile(file,
              "[System]\r\nMakerServer=hilfe.example.org\r\n[SMTPTest]\r\nFROM.0=anna@example.org\r\n"
              "To.0=bob@example.org\r\n");
    // Two records, so the server combo offers a choice.
    Run({Server("Relay", "relay.example", 0, 0, ""), Server("Backup", "backup.example", 1, 1, "anna")},
        [&](TestMailDialog& dialog) {
            Choose(Combo(dialog, TestMailDialog::kSender), 0);
            Choose(Combo(dialog, TestMailDialog::kRecipient), 0);
            Button(dialog, TestMailDialog::kCompose)->click();
            dialog.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            EXPECT_TRUE(Button(dialog, TestMailDialog::kManual)->isEnabled());
            EXPECT_TRUE(SaveScreenshot(dialog, "config-test-mail-dialog"));
        });
}

// A second press while the mail is on its way does not send it twice; Escape ends the dialog
// at once and the answer that comes later is dropped.
TEST_F(TestMailDialogTest, WhileTheMailIsOnItsWayStartWaitsAndEscapeEndsTheDialog) {
    Run({Server("Relay", "relay.example", 0, 0, "")}, [&](TestMailDialog& dialog) {
        Enter(dialog, TestMailDialog::kSender, "anna@example.org");
        Enter(dialog, TestMailDialog::kRecipient, "bob@example.org");
        // Hold keeps the scripted answer back, so the send stays in flight until Release.
        script->Hold();
        Button(dialog, TestMailDialog::kStart)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return script->Calls().size() == 1; }, kWaitMs));
        // While sending, Start is disabled but Compose still works.
        EXPECT_FALSE(Button(dialog, TestMailDialog::kStart)->isEnabled());
        EXPECT_TRUE(Button(dialog, TestMailDialog::kCompose)->isEnabled());
        // A press on the disabled Start. The single recorded call at the end shows it sent
        // nothing.
        Button(dialog, TestMailDialog::kStart)->click();
        // A result value that neither accept nor reject gives, to show that Enter leaves it alone.
        dialog.setResult(7);
        QTest::keyClick(Field(dialog, TestMailDialog::kSubject), Qt::Key_Return);
        EXPECT_EQ(dialog.result(), 7) << "Enter does not end a sending dialog";
        QTest::keyClick(&dialog, Qt::Key_Escape);
        // Escape rejects at once, even while sending, and Start is enabled again.
        EXPECT_EQ(dialog.result(), int(QDialog::Rejected));
        EXPECT_TRUE(Button(dialog, TestMailDialog::kStart)->isEnabled());
        script->Release();
        // Returned counts finished probe calls. This answer only arrives after the dialog has
        // ended.
        EXPECT_TRUE(QTest::qWaitFor([&] { return script->Returned() == 1; }, kWaitMs));
        QTest::qWait(100);  // time for an answer that should never come
        EXPECT_TRUE(seams.prompts.empty());
    });
    // One call in all: neither the second press nor Escape started another send.
    EXPECT_EQ(script->Calls().size(), 1u);
}

}  // namespace
