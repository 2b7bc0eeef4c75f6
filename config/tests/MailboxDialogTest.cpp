// The mailbox dialog and the IMAP folder chooser, driven through their controls with the seams
// scripted and a scripted server probe that answers on the worker's thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QValidator>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/ImapFolderDialog.h"
#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/kit/UpDownControl.h"
#include "config/kit/WindowControls.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/MailboxDialogTestSupport.h"
#include "config/tests/ScriptedProbe.h"
#include "foundation/ConfigFile.h"
#include "foundation/LanguageClass.h"
#include "platform/Ini.h"
#include "testsupport/DialogTyping.h"
#include "testsupport/Records.h"
#include "testsupport/TempDir.h"

namespace {

constexpr DialogUnits kUnits{6, 13};
constexpr int kWaitMs = 5000;
using Step = ConnectionProbe::Step;

// Builds a scripted probe result. `failed` names the step that failed, or Step::None on success.
// `error` is the text put into the message, `folder` is the folder whose select failed, `selected`
// is how many folders were selected, and `folders` is the server's listing.
ConnectionProbe::Result Answer(Step failed, const std::string& error = "", const std::string& folder = "",
                               int selected = 0, const std::vector<std::string>& folders = {}) {
    ConnectionProbe::Result result;
    result.failed = failed;
    result.error = error;
    result.folder = folder;
    result.selectedFolders = selected;
    result.folders = folders;
    return result;
}

// Every dialog's probes record their calls in, and take their answer from, the same shared script,
// so a test can set `answer` before the run and read Calls() after it.
ProbeFactory Probes(const std::shared_ptr<ProbeScript>& script) { return ScriptedProbes(script); }

// What the folder field holds, in words a user understands: it counts bytes.
QString FolderFieldSize(size_t bytes) {
    // The size sentence that both folder refusals embed. The capacity 10237 matches
    // kImapFolderListBytes: a list of limit - 2 letters plus a pasted "abc" is 10238 bytes, the
    // figure the folder-field test expects.
    return QString::fromUtf8(
               "sie belegt %1 Bytes, das Feld fasst 10237 Bytes. Ein Buchstabe ohne Umlaut, eine "
               "Ziffer oder ein Leerzeichen belegt ein Byte, ä, ö, ü und ß belegen je zwei, "
               "manche anderen Zeichen drei oder vier.")
        .arg(bytes);
}

// A key typed with its text, also one that has no key code of its own.
void TypeText(QWidget* widget, const QString& text) {
    // Key_unknown with a text makes the widget insert the text as typed input, so the byte limit
    // is checked on the key path and not by setPlainText. This also works for "ü", which has no
    // key code of its own.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
}

// Shared fixture: German texts, `list` as the other mailboxes that supply proposals, seams that
// capture prompts and child dialogs, and a script that answers POP3, IMAP and folder-list probes.
class MailboxDialogTest : public testing::Test {
  protected:
    // Runs the mailbox dialog on `record`; `act` works the open dialog and returns its result.
    // A folder chooser opened meanwhile is answered by `chooserAct` (Cancel without it).
    int Run(POPStructTag& record, const std::function<int(MailboxDialog&)>& act,
            const std::string& makerServer = "") {
        // The seams hand each child dialog to this callback, and its return value becomes the
        // dialog's result, so `act` decides how the dialog ends. The folder chooser is recognised
        // by qobject_cast because it opens from inside the mailbox dialog.
        seams.onChild = [&](QDialog& dialog) {
            if (auto* chooser = qobject_cast<ImapFolderDialog*>(&dialog))
                return chooserAct ? chooserAct(*chooser) : int(QDialog::Rejected);
            return act(static_cast<MailboxDialog&>(dialog));
        };
        // An empty makerServer leaves the manual button disabled. The record is passed by
        // reference and is read back by the tests after RunDialog.
        MailboxDialog dialog(kUnits, makerServer, Probes(script));
        return dialog.RunDialog(record, list, language);
    }

    // Presses Test and waits for the answer; the message shown, or "" when none came.
    QString Test(MailboxDialog& dialog) {
        // Counts prompts before the click, so an answer is recognised even when earlier prompts
        // are still stored. If nothing new came, the result is an empty QString.
        const size_t before = seams.prompts.size();
        Button(dialog, MailboxDialog::kTest)->click();
        // qWaitFor keeps processing events, so the worker's queued answer can arrive. "still
        // running" matches no expected message, so a test that hangs fails with a readable value.
        if (!QTest::qWaitFor([&] { return !dialog.TestRunning(); }, kWaitMs)) return "still running";
        return seams.prompts.size() > before ? seams.prompts.back().text : QString();
    }

    LanguageClass language = GermanTexts();
    POPStructList list;
    ScriptedSeams seams;
    // Every scripted probe kind is enabled. The checks use ProbeScript::Kind::List for the
    // chooser's listing, and Imap and Pop3 for Test.
    std::shared_ptr<ProbeScript> script = std::make_shared<ProbeScript>(std::set<ProbeScript::Kind>{
        ProbeScript::Kind::Pop3, ProbeScript::Kind::Imap, ProbeScript::Kind::List});
    std::function<int(ImapFolderDialog&)> chooserAct;
};

// Each record goes through the dialog unchanged except for the description. Type and security come
// back as they were shown: Type 5 returns as kMailboxImap and SSL 9 as MailboxSecurity(9).
// IMAPFolderIncludeType 7 returns as 7.
TEST_F(MailboxDialogTest, EveryFieldComesBackAsItWasShown) {
    POPStructTag imap = SampleMailbox();
    imap.Type = 1;
    imap.Port = 143;
    imap.SSL = 2;  // STARTTLS stays STARTTLS
    imap.IMAPFolderIncludeType = 1;
    imap.IMAPFolderInclude = "";
    imap.SentToType = 0;
    imap.Delete = 0;
    imap.MarkAsRead = 1;
    POPStructTag unknown = SampleMailbox();
    // Protocol and security are shown as the service connects (IMAP, plain) and come back so;
    // a folder mode without an entry comes back as it was, never -1.
    unknown.Type = 5;
    unknown.IMAPFolderIncludeType = 7;
    unknown.SSL = 9;
    unknown.Active = 0;
    for (const POPStructTag& original : {SampleMailbox(), imap, unknown}) {
        POPStructTag record = original;
        const int result = Run(record, [&](MailboxDialog& dialog) {
            EXPECT_EQ(Combo(dialog, MailboxDialog::kDescription)->currentText().toStdString(),
                      original.Description);
            EXPECT_EQ(Combo(dialog, MailboxDialog::kServer)->currentText().toStdString(), original.Server);
            EXPECT_EQ(Combo(dialog, MailboxDialog::kPort)->currentText(), QString::number(original.Port));
            EXPECT_EQ(Field(dialog, MailboxDialog::kPassword)->text().toStdString(), original.Userpassword);
            EXPECT_EQ(Field(dialog, MailboxDialog::kPassword)->echoMode(), QLineEdit::Password);
            EXPECT_EQ(Folders(dialog)->toPlainText().toStdString(), original.IMAPFolderInclude);
            EXPECT_EQ(Field(dialog, MailboxDialog::kDeleteDays)->text(),
                      QString::number(original.DeleteDays));
            // MailboxSecurity and IsImapType give the index the combos show for any stored value,
            // including values the combos have no entry for.
            EXPECT_EQ(Combo(dialog, MailboxDialog::kSecurity)->currentIndex(), MailboxSecurity(original.SSL));
            EXPECT_EQ(Combo(dialog, MailboxDialog::kType)->currentIndex(), IsImapType(original.Type) ? 1 : 0);
            // An edit elsewhere writes the security mode back as it was shown.
            Combo(dialog, MailboxDialog::kDescription)->setEditText("Neu");
            return PressOK(dialog);
        });
        EXPECT_EQ(result, QDialog::Accepted) << ::testing::PrintToString(original);
        POPStructTag expected = original;
        expected.Description = "Neu";
        // The expected record is built with the same mapping functions, so this test checks the
        // round trip and not the mapping itself.
        expected.Type = IsImapType(original.Type) ? kMailboxImap : kMailboxPop3;
        expected.SSL = MailboxSecurity(original.SSL);
        EXPECT_EQ(record, expected);
    }
}

// Typed numbers are read from a leading integer: "12abc" gives 12, " 7" gives 7, and "" or "x"
// give 0. "-3" is kept as -3 in the interval, size and count fields, but DeleteDays turns it into
// 0.
TEST_F(MailboxDialogTest, NumbersAreReadAsTheServiceReadsThem) {
    const struct {
        const char* typed;
        int days;  // stored DeleteDays; a negative number becomes 0
        int number;
    } cases[] = {{"12abc", 12, 12}, {"-3", 0, -3}, {"", 0, 0}, {"x", 0, 0}, {" 7", 7, 7}};
    for (const auto& c : cases) {
        POPStructTag record = SampleMailbox();
        Run(record, [&](MailboxDialog& dialog) {
            // The same text goes into all four number fields, so one row checks all of them.
            for (int id : {MailboxDialog::kDeleteDays, MailboxDialog::kInterval, MailboxDialog::kMaxSize,
                           MailboxDialog::kMaxNumber})
                Field(dialog, id)->setText(c.typed);
            return PressOK(dialog);
        });
        EXPECT_EQ(record.DeleteDays, c.days) << c.typed;
        EXPECT_EQ(record.ReceiveIntervalle, c.number) << c.typed;
        EXPECT_EQ(record.MaxSizeToReceive, c.number) << c.typed;
        EXPECT_EQ(record.MaxNumberToReceive, c.number) << c.typed;
    }
}

// Each arrow control's buddy must be its own field. Size starts at 2147483646, and two steps up
// end at 2147483647 instead of wrapping. Interval starts at 0, and one step down gives -1.
TEST_F(MailboxDialogTest, ArrowsStepByOneOverTheWholeRange) {
    POPStructTag record = SampleMailbox();
    record.MaxSizeToReceive = 2147483646;
    record.ReceiveIntervalle = 0;
    Run(record, [&](MailboxDialog& dialog) {
        for (const auto& [arrows, field] :
             {std::pair{MailboxDialog::kDeleteDaysArrows, MailboxDialog::kDeleteDays},
              {MailboxDialog::kIntervalArrows, MailboxDialog::kInterval},
              {MailboxDialog::kMaxSizeArrows, MailboxDialog::kMaxSize},
              {MailboxDialog::kMaxNumberArrows, MailboxDialog::kMaxNumber}})
            EXPECT_EQ(dialog.Controls().As<UpDownControl>(arrows)->Buddy(), Field(dialog, field)) << arrows;
        auto* size = ChildControl<UpDownControl>(dialog, MailboxDialog::kMaxSizeArrows);
        size->StepBy(1);
        size->StepBy(1);  // saturates
        auto* interval = ChildControl<UpDownControl>(dialog, MailboxDialog::kIntervalArrows);
        interval->StepBy(-1);  // no lower bound at 0
        return PressOK(dialog);
    });
    EXPECT_EQ(record.MaxSizeToReceive, 2147483647);
    EXPECT_EQ(record.ReceiveIntervalle, -1);
}

// A new, empty record is opened against three mailboxes. Ports 110, 143 and 995 each appear once,
// in sorted order. "Anna" is folded into "anna". The empty server of the third mailbox adds no
// proposal, and a shared server or description appears once.
TEST_F(MailboxDialogTest, ProposalsComeFromEveryMailboxOnceInTextOrder) {
    POPStructTag first = SampleMailbox();
    first.Port = 143;
    first.Username = "bert";
    POPStructTag second = SampleMailbox();
    second.Port = 995;
    second.Username = "Anna";  // the same as "anna" in another case
    second.Server = "";
    list = {SampleMailbox(), first, second};
    POPStructTag record;
    Run(record, [&](MailboxDialog& dialog) {
        auto items = [&](int id) {
            QStringList texts;
            for (int i = 0; i < Combo(dialog, id)->count(); ++i)
                texts.push_back(Combo(dialog, id)->itemText(i));
            return texts;
        };
        EXPECT_EQ(items(MailboxDialog::kPort), (QStringList{"110", "143", "995"}));
        EXPECT_EQ(items(MailboxDialog::kUser), (QStringList{"anna", "bert"}));
        EXPECT_EQ(items(MailboxDialog::kServer), QStringList{"pop.example.org"});
        EXPECT_EQ(items(MailboxDialog::kRecipient), QStringList{"anna@example.org"});
        EXPECT_EQ(items(MailboxDialog::kDescription), QStringList{QString::fromUtf8("Büro")});
        EXPECT_EQ(items(MailboxDialog::kType), (QStringList{"POP", "IMAP"}));
        EXPECT_EQ(items(MailboxDialog::kSecurity), (QStringList{"Kein", "SSL", "STARTTLS"}));
        EXPECT_EQ(items(MailboxDialog::kIncludeType),
                  (QStringList{"Nur folgende Ordner durchsuchen", "Folgende Ordner nicht durchsuchen"}));
        return int(QDialog::Rejected);
    });
}

// In the cases table, Type 5 counts as IMAP because only type 0 disables the IMAP controls. An
// inactive mailbox disables the field controls but keeps Active, Test, OK and Cancel usable.
TEST_F(MailboxDialogTest, ControlsFollowActiveProtocolDeleteAndRecipients) {
    const std::vector<int> imapControls = {MailboxDialog::kBrowseFolders,    MailboxDialog::kFolders,
                                           MailboxDialog::kIncludeType,      MailboxDialog::kFoldersExample,
                                           MailboxDialog::kIncludeTypeLabel, MailboxDialog::kFoldersLabel,
                                           MailboxDialog::kImapGroup};
    const struct {
        int active;
        int type;
        int del;
        int sentTo;
    } cases[] = {{1, 0, 0, 0}, {1, 1, 1, 1}, {1, 5, 0, 1}, {0, 1, 1, 1}};
    for (const auto& c : cases) {
        POPStructTag record = SampleMailbox();
        record.Active = c.active;
        record.Type = c.type;
        record.Delete = c.del;
        record.SentToType = c.sentTo;
        Run(record, [&](MailboxDialog& dialog) {
            const bool active = c.active == 1;
            const std::string where = "case " + std::to_string(c.active) + std::to_string(c.type) +
                                      std::to_string(c.del) + std::to_string(c.sentTo);
            // Every IMAP control follows active && type != 0, the delete days follow the Delete
            // checkbox, and the recipient follows SentToType.
            for (int id : imapControls)
                EXPECT_EQ(dialog.Controls().Get(id)->isEnabled(), active && c.type != 0)
                    << where << " " << id;
            for (int id : {MailboxDialog::kDeleteDays, MailboxDialog::kDeleteDaysArrows})
                EXPECT_EQ(dialog.Controls().Get(id)->isEnabled(), active && c.del == 1) << where << " " << id;
            for (int id : {MailboxDialog::kRecipient, MailboxDialog::kRecipientLabel})
                EXPECT_EQ(dialog.Controls().Get(id)->isEnabled(), active && c.sentTo != 0)
                    << where << " " << id;
            for (int id : {MailboxDialog::kDescription, MailboxDialog::kServer, MailboxDialog::kPort,
                           MailboxDialog::kSecurity, MailboxDialog::kUser, MailboxDialog::kPassword,
                           MailboxDialog::kDelete, MailboxDialog::kMarkAsRead, MailboxDialog::kInterval,
                           MailboxDialog::kIntervalArrows, MailboxDialog::kCatchall,
                           MailboxDialog::kRecipientsAuto, MailboxDialog::kType})
                EXPECT_EQ(dialog.Controls().Get(id)->isEnabled(), active) << where << " " << id;
            // Postmaster is disabled in every case, and the manual is disabled because Run passes
            // no maker server.
            EXPECT_FALSE(dialog.Controls().Get(MailboxDialog::kPostmaster)->isEnabled()) << where;
            EXPECT_FALSE(dialog.Controls().Get(MailboxDialog::kManual)->isEnabled())
                << where;  // no maker server
            // An inactive mailbox can be tested all the same.
            for (int id :
                 {MailboxDialog::kActive, MailboxDialog::kTest, MailboxDialog::kOk, MailboxDialog::kCancel})
                EXPECT_TRUE(dialog.Controls().Get(id)->isEnabled()) << where << " " << id;
            return int(QDialog::Rejected);
        });
    }
}

// Clicking Delete clears Mark as read and enables the delete days, and clicking Mark as read
// clears Delete again. Choosing IMAP again keeps the tick, while choosing POP clears it, so OK
// writes MarkAsRead 0, Delete 0 and Type 0.
TEST_F(MailboxDialogTest, DeleteAndMarkAsReadExcludeEachOtherAndPopClearsMarkAsRead) {
    POPStructTag record = SampleMailbox();
    record.Type = 1;
    record.Delete = 0;
    Run(record, [&](MailboxDialog& dialog) {
        auto* del = Button(dialog, MailboxDialog::kDelete);
        auto* read = Button(dialog, MailboxDialog::kMarkAsRead);
        read->click();
        EXPECT_TRUE(read->isChecked());
        del->click();
        EXPECT_TRUE(del->isChecked());
        EXPECT_FALSE(read->isChecked());
        EXPECT_TRUE(dialog.Controls().Get(MailboxDialog::kDeleteDays)->isEnabled());
        read->click();
        EXPECT_FALSE(del->isChecked());
        EXPECT_FALSE(dialog.Controls().Get(MailboxDialog::kDeleteDays)->isEnabled());
        Choose(Combo(dialog, MailboxDialog::kType), 1);  // still IMAP: kept
        EXPECT_TRUE(read->isChecked());
        Choose(Combo(dialog, MailboxDialog::kType), 0);
        EXPECT_FALSE(read->isChecked());
        return PressOK(dialog);
    });
    EXPECT_EQ(record.MarkAsRead, 0);
    EXPECT_EQ(record.Delete, 0);
    EXPECT_EQ(record.Type, 0);
}

// POP uses 110, or 995 with SSL. IMAP uses 143, or 993 with SSL. STARTTLS keeps the plain port.
// Choosing either combo replaces a hand-typed 4711, even when the same protocol is chosen again.
TEST_F(MailboxDialogTest, ChoosingProtocolOrSecurityPutsTheStandardPort) {
    const struct {
        int type;
        int security;
        int port;
    } cases[] = {{0, 0, 110}, {0, 1, 995}, {0, 2, 110}, {1, 0, 143}, {1, 1, 993}, {1, 2, 143}};
    for (const auto& c : cases) {
        POPStructTag record = SampleMailbox();
        Run(record, [&](MailboxDialog& dialog) {
            Choose(Combo(dialog, MailboxDialog::kType), c.type);
            TypeInto(Combo(dialog, MailboxDialog::kPort), "4711");  // a port typed by hand is replaced
            Choose(Combo(dialog, MailboxDialog::kSecurity), c.security);
            EXPECT_EQ(Combo(dialog, MailboxDialog::kPort)->currentText(), QString::number(c.port));
            TypeInto(Combo(dialog, MailboxDialog::kPort), "4711");
            Choose(Combo(dialog, MailboxDialog::kType), c.type);
            EXPECT_EQ(Combo(dialog, MailboxDialog::kPort)->currentText(), QString::number(c.port));
            return PressOK(dialog);
        });
        EXPECT_EQ(record.Port, c.port) << c.type << c.security;
        EXPECT_EQ(record.SSL, c.security);
        EXPECT_EQ(record.Type, c.type);
    }
}

// While the description is automatic, the combo is disabled and shows "user @ server:port
// (PROTO)", followed by " (SSL)" or " (STARTTLS)" for those modes.
TEST_F(MailboxDialogTest, TheAutomaticDescriptionFollowsWhatIsTyped) {
    list = {SampleMailbox()};
    POPStructTag record = SampleMailbox();
    record.DescriptionAuto = 1;
    Run(record, [&](MailboxDialog& dialog) {
        auto* description = Combo(dialog, MailboxDialog::kDescription);
        EXPECT_FALSE(description->isEnabled());
        EXPECT_EQ(description->currentText(), "anna @ pop.example.org:110 (POP)");
        TypeInto(Combo(dialog, MailboxDialog::kUser), "bea");
        TypeInto(Combo(dialog, MailboxDialog::kServer), "mail.example.org");
        EXPECT_EQ(description->currentText(), "bea @ mail.example.org:110 (POP)");
        const struct {
            int type;
            int security;
            const char* description;
        } cases[] = {{0, 1, "bea @ mail.example.org:995 (POP) (SSL)"},
                     {1, 2, "bea @ mail.example.org:143 (IMAP) (STARTTLS)"},
                     {1, 1, "bea @ mail.example.org:993 (IMAP) (SSL)"},
                     {1, 0, "bea @ mail.example.org:143 (IMAP)"}};
        for (const auto& c : cases) {
            Choose(Combo(dialog, MailboxDialog::kType), c.type);
            Choose(Combo(dialog, MailboxDialog::kSecurity), c.security);
            EXPECT_EQ(description->currentText(), c.description);
        }
        // A proposal picked from the list is not typing; a picked port is.
        Choose(Combo(dialog, MailboxDialog::kServer), 0);
        // Picking server proposal 0 leaves the description at mail.example.org. The description
        // only takes pop.example.org once the port 995 is picked from its list.
        EXPECT_EQ(description->currentText(), "bea @ mail.example.org:143 (IMAP)");
        Choose(Combo(dialog, MailboxDialog::kPort), Combo(dialog, MailboxDialog::kPort)->findText("995"));
        EXPECT_EQ(description->currentText(), "bea @ pop.example.org:995 (IMAP)");
        // Inactive: left alone until active again.
        Button(dialog, MailboxDialog::kActive)->click();
        Combo(dialog, MailboxDialog::kUser)->setEditText("carl");
        EXPECT_EQ(description->currentText(), "bea @ pop.example.org:995 (IMAP)");
        Button(dialog, MailboxDialog::kActive)->click();
        EXPECT_EQ(description->currentText(), "carl @ pop.example.org:995 (IMAP)");
        // Turning the automatic description off enables the combo. Turning it on again before OK
        // keeps the last built text.
        Button(dialog, MailboxDialog::kDescriptionAuto)->click();
        EXPECT_TRUE(description->isEnabled());
        Button(dialog, MailboxDialog::kDescriptionAuto)->click();
        return PressOK(dialog);
    });
    EXPECT_EQ(record.Description, "carl @ pop.example.org:995 (IMAP)");
}

// The rows show the order of the checks: folders first (IMAP, mode 0, empty list), then password,
// user, server, description, fixed recipient and port. Each row empties two fields to show that
// the earlier one is reported. The port row is inactive, so the checks also run for inactive
// mailboxes.
TEST_F(MailboxDialogTest, ChecksStopAtTheFirstMissingValue) {
    const QString check = QStringLiteral("Bitte geben Sie einen Wert für das Feld '%1' ein.");
    const struct {
        const char* name;
        std::function<void(POPStructTag&)> change;
        QString message;  // "" when OK passes
        bool written;
    } cases[] = {
        {"valid", [](POPStructTag&) {}, "", true},
        {"imap without folders", [](POPStructTag& r) { r.Type = 1, r.IMAPFolderInclude = ""; },
         Text(kTextAskSelectFolder), false},
        {"imap excluding none",
         [](POPStructTag& r) { r.Type = 1, r.IMAPFolderInclude = "", r.IMAPFolderIncludeType = 1; }, "",
         true},
        {"password and server", [](POPStructTag& r) { r.Userpassword = "", r.Server = ""; },
         check.arg("Kennwort"), true},
        {"user and server", [](POPStructTag& r) { r.Username = "", r.Server = ""; },
         check.arg("Benutzername"), true},
        {"server", [](POPStructTag& r) { r.Server = ""; }, check.arg("Server"), true},
        {"description", [](POPStructTag& r) { r.Description = "", r.Port = 0; }, check.arg("Beschreibung"),
         true},
        {"fixed recipient", [](POPStructTag& r) { r.SendToAdress = "", r.Port = 0; },
         check.arg(QString::fromUtf8("Empfänger")), true},
        {"automatic recipient", [](POPStructTag& r) { r.SendToAdress = "", r.SentToType = 0; }, "", true},
        {"port", [](POPStructTag& r) { r.Port = 0, r.Active = 0; },
         QString::fromUtf8("Bitte geben Sie für das Feld 'Port' eine Zahl größer als 0 ein."), true},
    };
    for (const auto& c : cases) {
        POPStructTag record = SampleMailbox();
        c.change(record);
        // The Header is set to "vorher" and edited to "nachher". `written` says whether the record
        // holds the edited text after OK.
        record.Header = "vorher";
        seams.prompts.clear();
        const int result = Run(record, [&](MailboxDialog& dialog) {
            Field(dialog, MailboxDialog::kHeader)->setText("nachher");
            return PressOK(dialog);
        });
        EXPECT_EQ(result, c.message.isEmpty() ? QDialog::Accepted : QDialog::Rejected) << c.name;
        // A failed check shows exactly one prompt, the message of the first missing field.
        EXPECT_EQ(seams.PromptTexts(), c.message.isEmpty() ? QStringList{} : QStringList{c.message})
            << c.name;
        EXPECT_EQ(record.Header, c.written ? "nachher" : "vorher") << c.name;
    }
}

TEST_F(MailboxDialogTest, OkAndTestTakeOnlyPortsFrom1To65535) {
    // Each refused port gives its message twice, once from Test and once from OK. A refused port
    // starts no probe, so the script has no calls at the end.
    for (const PortCase& c : kPortCases) {
        SCOPED_TRACE(c.typed);
        const QString message = QString::fromUtf8(c.message);
        seams.prompts.clear();
        POPStructTag record = SampleMailbox();
        const int result = Run(record, [&](MailboxDialog& dialog) {
            TypeInto(Combo(dialog, MailboxDialog::kPort), c.typed);
            // A refused port asks no server either.
            if (!message.isEmpty()) {
                EXPECT_EQ(Test(dialog), message);
            }
            return ClickOK(dialog);
        });
        EXPECT_EQ(result, message.isEmpty() ? QDialog::Accepted : QDialog::Rejected);
        const QStringList expected = message.isEmpty() ? QStringList() : QStringList{message, message};
        EXPECT_EQ(seams.PromptTexts(), expected);
        if (message.isEmpty()) {
            // An accepted port is stored as the typed number.
            EXPECT_EQ(record.Port, QString(c.typed).toInt());
        }
    }
    EXPECT_TRUE(script->Calls().empty());
}

// An empty password makes Test show the check message instead of starting a probe.
TEST_F(MailboxDialogTest, TheTestOfAnInvalidFormShowsTheCheckAndAsksNoServer) {
    POPStructTag record = SampleMailbox();
    record.Userpassword = "";
    Run(record, [&](MailboxDialog& dialog) {
        EXPECT_EQ(Test(dialog), QString::fromUtf8("Bitte geben Sie einen Wert für das Feld 'Kennwort' ein."));
        return int(QDialog::Rejected);
    });
    EXPECT_TRUE(script->Calls().empty());
}

// The single-line fields take 1023 bytes and the catchall and header fields 10239. The byte count,
// not the character count, decides.
TEST_F(MailboxDialogTest, TextFieldsTakeNoMoreBytesThanTheFileHolds) {
    POPStructTag record = SampleMailbox();
    Run(record, [&](MailboxDialog& dialog) {
        const struct {
            int id;
            int bytes;
        } cases[] = {{MailboxDialog::kDescription, 1023}, {MailboxDialog::kServer, 1023},
                     {MailboxDialog::kPort, 1023},        {MailboxDialog::kUser, 1023},
                     {MailboxDialog::kRecipient, 1023},   {MailboxDialog::kPassword, 1023},
                     {MailboxDialog::kCatchall, 10239},   {MailboxDialog::kHeader, 10239}};
        for (const auto& c : cases) {
            // The field is either a plain line edit or the editor inside a combo, depending on the
            // id.
            QLineEdit* field = Field(dialog, c.id) ? Field(dialog, c.id) : Combo(dialog, c.id)->lineEdit();
            EXPECT_NE(field->validator(), nullptr) << c.id;
            if (!field->validator()) continue;
            int position = 0;
            // "ü" takes two bytes: one too many is refused whole.
            QString fits = QString(c.bytes - 2, 'a') + QString::fromUtf8("ü");
            QString over = QString(c.bytes - 1, 'a') + QString::fromUtf8("ü");
            EXPECT_EQ(field->validator()->validate(fits, position), QValidator::Acceptable) << c.id;
            EXPECT_EQ(field->validator()->validate(over, position), QValidator::Invalid) << c.id;
        }
        return int(QDialog::Rejected);
    });
}

TEST_F(MailboxDialogTest, TheFolderFieldTakesNoLineBreaksAndNoMoreBytesThanTheFileHolds) {
    POPStructTag record = SampleMailbox();
    record.Type = 1;
    record.IMAPFolderInclude = "'INBOX'";
    const int result = Run(record, [&](MailboxDialog& dialog) {
        QPlainTextEdit* folders = Folders(dialog);
        folders->moveCursor(QTextCursor::End);
        // Tab moves focus and inserts nothing.
        QTest::keyClick(folders, Qt::Key_Tab);  // moves on
        // Enter goes to the default button (OK), it inserts nothing.
        dialog.show();
        dialog.setResult(QDialog::Rejected);
        QTest::keyClick(folders, Qt::Key_Return);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(folders->toPlainText(), "'INBOX'");
        // Each line break on paste becomes one space, with CRLF counted as one, so the pasted text
        // adds " 'Sent' 'Spam' " and the document keeps a single block.
        QApplication::clipboard()->setText(QStringLiteral("\r\n'Sent'\n'Spam'\r"));
        folders->paste();
        EXPECT_EQ(folders->toPlainText(), "'INBOX' 'Sent' 'Spam' ");
        EXPECT_EQ(folders->document()->blockCount(), 1);

        // Framed by two dashes in the file, the list still fits what its reader takes.
        const QString full = QString(int(kImapFolderListBytes) - 2, 'a');
        folders->setPlainText(full);
        folders->moveCursor(QTextCursor::End);
        TypeText(folders, QString::fromUtf8("ü"));  // the limit, in bytes
        TypeText(folders, QStringLiteral("b"));
        EXPECT_EQ(folders->toPlainText(), full + QString::fromUtf8("ü"));
        folders->setPlainText(full);
        folders->moveCursor(QTextCursor::End);
        QApplication::clipboard()->setText(QStringLiteral("abc"));
        // Pasting "abc" after the 10235 letters would make 10238 bytes, so the whole paste is
        // refused and one prompt gives the size.
        folders->paste();  // refused whole, and told
        EXPECT_EQ(folders->toPlainText(), full);
        EXPECT_EQ(seams.prompts.size(), 1u);
        EXPECT_TRUE(seams.PromptTexts().value(0).contains(" 10238 Bytes, das Feld fasst 10237 Bytes."))
            << seams.PromptTexts().join("/").toStdString();
        seams.prompts.clear();
        // A paste that replaces the whole text only counts what remains, so three bytes fit.
        folders->selectAll();
        folders->paste();  // replaces the selection
        EXPECT_EQ(folders->toPlainText(), "abc");
        folders->setPlainText("'INBOX' 'Sent'");
        return PressOK(dialog);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(record.IMAPFolderInclude, "'INBOX' 'Sent'");
}

// Each failing step has its own message carrying the error text, and a success shows the OK text.
// The dialog is enabled again after every answer.
TEST_F(MailboxDialogTest, EachPop3StepHasItsMessage) {
    const struct {
        Step failed;
        QString message;
    } cases[] = {
        {Step::Connect, Text(kTextPop3Connect, "Verbindung abgelehnt")},
        {Step::Login, Text(kTextPop3Login, "Verbindung abgelehnt")},
        {Step::ListIds, Text(kTextPop3Uidl, "Verbindung abgelehnt")},
        {Step::None, Text(kTextPop3Ok)},
    };
    for (const auto& c : cases) {
        script->answer = Answer(c.failed, "Verbindung abgelehnt");
        POPStructTag record = SampleMailbox();
        // STARTTLS on port 1110 shows that the probe gets the record's values and not a standard
        // port.
        record.SSL = 2;
        record.Port = 1110;
        Run(record, [&](MailboxDialog& dialog) {
            EXPECT_EQ(Test(dialog), c.message);
            EXPECT_TRUE(dialog.isEnabled());
            return int(QDialog::Rejected);
        });
    }
    const std::vector<ProbeScript::Call> calls = script->Calls();
    // One probe call for each of the four cases; the first call carries the record's account
    // exactly.
    ASSERT_EQ(calls.size(), 4u);
    const ProbeScript::Call& call = calls[0];
    EXPECT_EQ(call.kind, ProbeScript::Kind::Pop3);
    EXPECT_EQ(call.account.server, "pop.example.org");
    EXPECT_EQ(call.account.port, 1110);
    EXPECT_EQ(call.account.security, 2);
    EXPECT_EQ(call.account.user, "anna");
    EXPECT_EQ(call.account.password, "geheim");
    EXPECT_EQ(seams.prompts.back().caption, QApplication::applicationName());
}

// A failed select names the folder. With no failure, 0 selected folders gives the no-folder
// message and 2 gives the OK message.
TEST_F(MailboxDialogTest, EachImapStepHasItsMessage) {
    const struct {
        Step failed;
        int selected;
        QString message;
    } cases[] = {
        {Step::Connect, 0, Text(kTextImapConnect, "kaputt")},
        {Step::Login, 0, Text(kTextImapLogin, "kaputt")},
        {Step::ListFolders, 0, Text(kTextImapList, "kaputt")},
        {Step::SelectFolder, 1, Text(kTextImapSelect, "Archiv/2024", "kaputt")},
        {Step::None, 0, Text(kTextImapNoFolder)},
        {Step::None, 2, Text(kTextImapOk)},
    };
    for (const auto& c : cases) {
        script->answer =
            Answer(c.failed, "kaputt", c.failed == Step::SelectFolder ? "Archiv/2024" : "", c.selected);
        POPStructTag record = SampleMailbox();
        record.Type = 1;
        record.SSL = 1;
        record.IMAPFolderIncludeType = 1;
        record.IMAPFolderInclude = "'Spam'";
        Run(record, [&](MailboxDialog& dialog) {
            EXPECT_EQ(Test(dialog), c.message);
            return int(QDialog::Rejected);
        });
    }
    const std::vector<ProbeScript::Call> calls = script->Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].kind, ProbeScript::Kind::Imap);
    EXPECT_EQ(calls[0].account.security, 1);
    // The probe gets the folder text and mode as they stand in the field, not the parsed list.
    EXPECT_EQ(calls[0].include, "'Spam'");
    EXPECT_EQ(calls[0].includeType, 1);
}

// Hold keeps the probe's answer back until Release. The result is set to -1 so that only Cancel
// can change it while the test runs.
TEST_F(MailboxDialogTest, WhileATestRunsCancelEndsTheDialogAndTheAnswerIsDropped) {
    script->Hold();
    script->answer = Answer(Step::None);
    POPStructTag record = SampleMailbox();
    record.Type = 1;
    const int result = Run(
        record,
        [&](MailboxDialog& dialog) {
            dialog.setResult(-1);
            EXPECT_TRUE(Button(dialog, MailboxDialog::kBrowseFolders)->isEnabled());
            Button(dialog, MailboxDialog::kTest)->click();
            EXPECT_TRUE(dialog.TestRunning());
            EXPECT_TRUE(QTest::qWaitFor([&] { return script->Calls().size() == 1; }, kWaitMs));
            // While the test runs, the wait cursor shows and Test, OK and Browse are disabled;
            // Cancel and the manual stay enabled.
            EXPECT_EQ(dialog.cursor().shape(), Qt::WaitCursor);
            // What would wait for the answer is shown disabled; Cancel and the manual are not.
            for (int id : {MailboxDialog::kTest, MailboxDialog::kOk, MailboxDialog::kBrowseFolders})
                EXPECT_FALSE(Button(dialog, id)->isEnabled()) << id;
            for (int id : {MailboxDialog::kCancel, MailboxDialog::kManual})
                EXPECT_TRUE(Button(dialog, id)->isEnabled()) << id;
            // A checkbox's change keeps them so.
            Button(dialog, MailboxDialog::kDescriptionAuto)->click();
            for (int id : {MailboxDialog::kTest, MailboxDialog::kOk, MailboxDialog::kBrowseFolders})
                EXPECT_FALSE(Button(dialog, id)->isEnabled()) << id;
            EXPECT_EQ(dialog.result(), -1);
            Button(dialog, MailboxDialog::kCancel)->click();
            EXPECT_EQ(dialog.result(), int(QDialog::Rejected));
            EXPECT_FALSE(dialog.TestRunning());
            return dialog.result();
        },
        "hilfe.example.org");
    EXPECT_EQ(result, QDialog::Rejected);
    // After the dialog is gone, the held answer is released and the worker returns once. The 100
    // ms wait gives a queued answer the chance to arrive; no prompt may follow it.
    script->Release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return script->Returned() == 1; }, kWaitMs));
    QTest::qWait(100);  // time for an answer that should never come
    EXPECT_TRUE(seams.prompts.empty());
    EXPECT_EQ(script->Calls().size(), 1u);
}

// Test and the manual stay enabled while the inactive mailbox's server field is disabled, and the
// test reaches the probe.
TEST_F(MailboxDialogTest, AnInactiveMailboxCanBeTestedAndItsManualOpened) {
    script->answer = Answer(Step::None);
    POPStructTag record = SampleMailbox();
    record.Active = 0;
    Run(
        record,
        [&](MailboxDialog& dialog) {
            EXPECT_TRUE(Button(dialog, MailboxDialog::kTest)->isEnabled());
            EXPECT_TRUE(Button(dialog, MailboxDialog::kManual)->isEnabled());
            EXPECT_FALSE(dialog.Controls().Get(MailboxDialog::kServer)->isEnabled());
            EXPECT_EQ(Test(dialog), Text(kTextPop3Ok));
            return int(QDialog::Rejected);
        },
        "hilfe.example.org");
    EXPECT_EQ(script->Calls().size(), 1u);
}

// After an answer, Test is enabled again with its own label and a normal cursor, and a second
// click starts a second probe.
TEST_F(MailboxDialogTest, TheNextTestStartsAfterTheAnswerWasShown) {
    script->answer = Answer(Step::None);
    POPStructTag record = SampleMailbox();
    Run(record, [&](MailboxDialog& dialog) {
        EXPECT_EQ(Test(dialog), Text(kTextPop3Ok));
        EXPECT_TRUE(Button(dialog, MailboxDialog::kTest)->isEnabled());
        EXPECT_EQ(Button(dialog, MailboxDialog::kTest)->text(), "&Testen");
        EXPECT_NE(dialog.cursor().shape(), Qt::WaitCursor);
        EXPECT_EQ(Test(dialog), Text(kTextPop3Ok));
        return PressOK(dialog);
    });
    EXPECT_EQ(script->Calls().size(), 2u);
}

// With a maker server, the manual is enabled. The seams record the address the click opens, built
// from that server.
TEST_F(MailboxDialogTest, TheManualOpensItsPageOnTheMakersServer) {
    POPStructTag record = SampleMailbox();
    Run(
        record,
        [&](MailboxDialog& dialog) {
            EXPECT_TRUE(Button(dialog, MailboxDialog::kManual)->isEnabled());
            Button(dialog, MailboxDialog::kManual)->click();
            return int(QDialog::Rejected);
        },
        "hilfe.example.org");
    EXPECT_EQ(seams.opened, std::vector<QString>{"https://hilfe.example.org/konfigurationsprogramm/"
                                                 "dielistederpostfaecherundsmtpserver/postfach/index.html"});
}

// The chooser: folders listed by the server, the mailbox's folders ticked.
class ImapFolderDialogTest : public MailboxDialogTest {
  protected:
    // Runs the chooser on `folders`; `act` works it once the server answered.
    int ListAndRun(std::string& folders, const std::function<int(ImapFolderDialog&)>& act) {
        // Waits until the listing has finished before `act` runs, so the list holds the scripted
        // folders.
        seams.onChild = [&](QDialog& dialog) {
            auto& chooser = static_cast<ImapFolderDialog&>(dialog);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !chooser.Listing(); }, kWaitMs));
            return act(chooser);
        };
        ImapFolderDialog chooser(kUnits, "", Probes(script));
        // RunDialog writes `folders` back only on OK; the cancel tests check that it is left alone
        // otherwise.
        return chooser.RunDialog(SampleMailbox(), folders);
    }
    // Collects the selected items in list order, the order the chooser shows.
    static QStringList Ticked(const ImapFolderDialog& chooser) {
        QStringList ticked;
        auto* list = chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders);
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->isSelected()) ticked.push_back(list->item(row)->text());
        return ticked;
    }
};

// For each case, the service's own functions give the expected ticks: SortFolderNames orders the
// listing and ImapFolderSearched picks from the given text. After OK, ImapFolderListed must read
// the written text as exactly the ticked folders.
TEST_F(ImapFolderDialogTest, TheTickedFoldersAreTheOnesTheServiceTakesAsListedAndOKJoinsThem) {
    script->answer.folders = {"Bob's",       "INBOX",    "Sent", "Sent Items",
                              "Archiv/2024", "Entwürfe", "spam", "Zebra"};
    const struct {
        std::string given;
        QStringList ticked;
        std::string result;
    } cases[] = {
        {"'INBOX' 'Sent'", {"INBOX", "Sent"}, "'INBOX' 'Sent'"},
        // The apostrophe ends no entry: the folders after it are ticked as well.
        {"'Bob's' 'INBOX' 'Zebra'", {"Bob's", "INBOX", "Zebra"}, "'Bob's' 'INBOX' 'Zebra'"},
        {"'Sent Items' 'Entwürfe'", {"Entwürfe", "Sent Items"}, "'Entwürfe' 'Sent Items'"},
        // The service compares the whole quoted name, with its letter case and blanks.
        {"'inbox' 'SPAM'", {}, ""},
        {"' Archiv/2024 ' 'spam'", {"spam"}, "'spam'"},
        {"'Alt' 'Sent' 'Gone'", {"Sent"}, "'Sent'"},  // names the server does not have are dropped
        {"INBOX Sent", {}, ""},
        {"'INBOX' 'Sent", {"INBOX"}, "'INBOX'"},
        {"'INBOX''Zebra'", {"INBOX", "Zebra"}, "'INBOX' 'Zebra'"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        QStringList service;
        // The service's reading of the given text must equal the chooser's ticks, so the chooser
        // and the service agree on quoting.
        for (const std::string& folder : SortFolderNames(script->answer.folders))
            if (ImapFolderSearched(folder, c.given, 0)) service.push_back(QString::fromStdString(folder));
        EXPECT_EQ(service, c.ticked);
        std::string folders = c.given;
        const int result = ListAndRun(folders, [&](ImapFolderDialog& chooser) {
            EXPECT_EQ(chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders)->count(), 8);
            EXPECT_EQ(Ticked(chooser), c.ticked);
            return PressOK(chooser);
        });
        EXPECT_EQ(result, QDialog::Accepted);
        // The written text follows the list order and quotes each name, with one blank between
        // names, so "'INBOX''Zebra'" comes back as "'INBOX' 'Zebra'".
        EXPECT_EQ(folders, c.result);
        // What OK hands back, the service reads as the same folders.
        for (const std::string& folder : script->answer.folders)
            EXPECT_EQ(ImapFolderListed(folder, folders), c.ticked.contains(QString::fromStdString(folder)))
                << folder;
    }
    EXPECT_TRUE(seams.prompts.empty());
}

// Names with an apostrophe, a blank or an umlaut come back quoted as listed, in German order.
// Opening the chooser again on that text ticks all five and returns the same text.
TEST_F(ImapFolderDialogTest, NamesWithApostropheBlankOrUmlautComeBackAsTheyWereTicked) {
    script->answer.folders = {"Bob's", "Post eingang", "Entwürfe", "l'été", "Ärger"};
    std::string folders;
    ListAndRun(folders, [&](ImapFolderDialog& chooser) {
        chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders)->selectAll();
        return PressOK(chooser);
    });
    EXPECT_EQ(folders, "'Ärger' 'Bob's' 'Entwürfe' 'l'été' 'Post eingang'");
    std::string again = folders;
    ListAndRun(again, [&](ImapFolderDialog& chooser) {
        EXPECT_EQ(Ticked(chooser).size(), 5);
        return PressOK(chooser);
    });
    EXPECT_EQ(again, folders);
    EXPECT_TRUE(seams.prompts.empty());
}

TEST_F(ImapFolderDialogTest, ASelectionTheServiceWouldReadAsNamingAnUntickedFolderIsRefused) {
    // "'Bob's'" holds "'Bob'": the service would take Bob as listed too.
    script->answer.folders = {"Bob", "Bob's", "INBOX"};
    std::string folders = "'INBOX'";
    const int result = ListAndRun(folders, [&](ImapFolderDialog& chooser) {
        auto* list = chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders);
        list->item(1)->setSelected(true);  // Bob's
        // OK is refused with one prompt that names 'Bob' and leaves the chooser open. Once Bob is
        // ticked as well, OK is accepted.
        EXPECT_EQ(PressOK(chooser), QDialog::Rejected);
        EXPECT_EQ(seams.PromptTexts().size(), 1);
        EXPECT_TRUE(seams.PromptTexts().value(0).contains("'Bob'"))
            << seams.PromptTexts().value(0).toStdString();
        list->item(0)->setSelected(true);  // Bob ticked as well: the list says what is ticked
        return PressOK(chooser);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(folders, "'Bob' 'Bob's' 'INBOX'");
}

TEST_F(ImapFolderDialogTest, ASelectionLongerThanTheFieldTakesIsRefusedAndNeverCut) {
    // Two folders; the second ends in a two-byte letter at the very end of the list.
    const std::string last = "Zebr\xC3\xBC";
    // kImapFolderListBytes is the byte capacity of the folder field; the cases sit one below, at
    // and one above it.
    const size_t limit = kImapFolderListBytes;
    const QString refusal = QString::fromUtf8("Die Auswahl ist zu lang für das Feld 'Ordner': ") +
                            FolderFieldSize(limit + 1) +
                            QString::fromUtf8(" Bitte wählen Sie weniger Ordner aus.");
    for (const size_t bytes : {limit - 1, limit, limit + 1}) {
        SCOPED_TRACE(bytes);
        seams.prompts.clear();
        // first is "A" plus letters, sized so that the quotes, the blank and the 6-byte last name
        // make exactly `bytes`. At 10237 bytes, first is 10226 bytes. The capital A makes it sort
        // before the last name, so the joined text is in list order.
        const std::string first = "A" + std::string(bytes - (2 + 1 + last.size() + 2) - 1, 'a');
        script->answer.folders = {first, last};
        const std::string joined = "'" + first + "' '" + last + "'";
        ASSERT_EQ(joined.size(), bytes);
        std::string folders = "'INBOX'";
        const int result = ListAndRun(folders, [&](ImapFolderDialog& chooser) {
            chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders)->selectAll();
            const int ok = PressOK(chooser);
            if (ok == QDialog::Accepted) return ok;
            // A refused OK leaves the chooser open, so Cancel closes it and its result is
            // returned.
            chooser.Controls().As<QPushButton>(ImapFolderDialog::kCancel)->click();
            return chooser.result();
        });
        if (bytes <= limit) {
            EXPECT_EQ(result, QDialog::Accepted);
            EXPECT_EQ(folders, joined);
            EXPECT_TRUE(seams.prompts.empty());
        } else {
            EXPECT_EQ(result, QDialog::Rejected);
            EXPECT_EQ(folders, "'INBOX'");
            EXPECT_EQ(seams.PromptTexts(), QStringList{refusal});
        }
    }
}

// Umlauts sort beside their base letters, and at equal letters the capital comes first, as in
// Ärger before ärger.
TEST_F(ImapFolderDialogTest, FoldersAreInGermanOrderWithUmlautsBesideTheirBaseLetters) {
    script->answer.folders = {"Zebra", "Öl", "ärger", "Ost", "Apfel", "Ärger"};
    std::string folders;
    ListAndRun(folders, [&](ImapFolderDialog& chooser) {
        auto* list = chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders);
        QStringList shown;
        for (int row = 0; row < list->count(); ++row) shown.push_back(list->item(row)->text());
        EXPECT_EQ(shown, (QStringList{"Apfel", "Ärger", "ärger", "Öl", "Ost", "Zebra"}));
        return PressOK(chooser);
    });
}

// The list is sorted without regard to letter case ("a", "b", "INBOX"), allows extended selection,
// and adds a folder the user ticks to the result.
TEST_F(ImapFolderDialogTest, FoldersAreSortedAndATickMadeByTheUserComesBack) {
    script->answer.folders = {"b", "INBOX", "a"};
    std::string folders = "'INBOX'";
    ListAndRun(folders, [&](ImapFolderDialog& chooser) {
        auto* list = chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders);
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        EXPECT_EQ(list->item(0)->text(), "a");
        EXPECT_EQ(list->item(2)->text(), "INBOX");
        list->item(0)->setSelected(true);
        return PressOK(chooser);
    });
    EXPECT_EQ(folders, "'a' 'INBOX'");
}

// Cancel keeps even "'Alt'", which the server does not list.
TEST_F(ImapFolderDialogTest, CancelLeavesTheListAlone) {
    script->answer.folders = {"INBOX", "Sent"};
    std::string folders = "'Sent' 'Alt'";
    const int result = ListAndRun(folders, [&](ImapFolderDialog& chooser) {
        chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders)->selectAll();
        chooser.Controls().As<QPushButton>(ImapFolderDialog::kCancel)->click();
        return chooser.result();
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(folders, "'Sent' 'Alt'");
}

// A failed listing disables the list and shows its message with a note that the choice cannot
// change. OK then keeps the old text, even when a partial listing arrived.
TEST_F(ImapFolderDialogTest, AFailedListingIsToldTakesNoTicksAndOKKeepsTheList) {
    const struct {
        Step failed;
        QString message;
    } cases[] = {
        {Step::Connect, QStringLiteral("Fehler beim verbinden zum IMAP Server (weg)")},
        {Step::Login, QStringLiteral("Fehler beim anmelden an den IMAP Server (weg)")},
        {Step::ListFolders, QStringLiteral("Fehler beim Auflisten der Ordner auf dem IMAP Server (weg)")},
    };
    for (const auto& c : cases) {
        script->answer = Answer(
            c.failed, "weg", "", 0,
            c.failed == Step::ListFolders ? std::vector<std::string>{"INBOX"} : std::vector<std::string>{});
        seams.prompts.clear();
        // With "Folgende Ordner nicht durchsuchen" an emptied list would search every folder.
        std::string folders = "'Spam' 'Trash'";
        const int result = ListAndRun(folders, [&](ImapFolderDialog& chooser) {
            EXPECT_FALSE(chooser.Controls().Get(ImapFolderDialog::kFolders)->isEnabled());
            return PressOK(chooser);
        });
        EXPECT_EQ(result, QDialog::Accepted);
        EXPECT_EQ(folders, "'Spam' 'Trash'");
        EXPECT_EQ(seams.PromptTexts(),
                  QStringList{c.message + QString::fromUtf8("\n\nDie Auswahl kann nicht geändert werden; die "
                                                            "Ordnerliste bleibt, wie sie war.")});
        EXPECT_EQ(seams.prompts[0].caption, QApplication::applicationName());
    }
}

// While listing, OK is disabled and pressing it does nothing. Cancel closes the chooser.
TEST_F(ImapFolderDialogTest, CancelWhileListingClosesAndTheLateAnswerIsDropped) {
    script->Hold();
    script->answer = Answer(Step::Connect, "weg");
    std::string folders = "'Spam'";
    seams.onChild = [&](QDialog& dialog) {
        auto& chooser = static_cast<ImapFolderDialog&>(dialog);
        EXPECT_TRUE(chooser.Listing());
        EXPECT_FALSE(chooser.Controls().Get(ImapFolderDialog::kOk)->isEnabled());
        PressOK(chooser);  // nothing listed yet: no answer to take
        EXPECT_EQ(chooser.result(), QDialog::Rejected);
        chooser.Controls().As<QPushButton>(ImapFolderDialog::kCancel)->click();
        return chooser.result();
    };
    {
        ImapFolderDialog chooser(kUnits, "", Probes(script));
        EXPECT_EQ(chooser.RunDialog(SampleMailbox(), folders), QDialog::Rejected);
    }
    script->Release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return script->Returned() == 1; }, kWaitMs));
    QTest::qWait(100);
    EXPECT_TRUE(seams.prompts.empty());
    EXPECT_EQ(folders, "'Spam'");
}

// The chooser probes with the values now in the fields (server, port 1143, STARTTLS, new
// password), not the record's. The first browse is cancelled and leaves the folder field alone;
// the second fills it on OK.
TEST_F(MailboxDialogTest, TheChooserAsksWithTheFieldsAsTheyAreAndFillsTheFolderFieldOnOK) {
    script->answer.folders = {"INBOX", "Sent"};
    POPStructTag record = SampleMailbox();
    record.Type = 1;
    record.IMAPFolderInclude = "'Sent'";
    record.Port = 143;
    bool ok = false;
    chooserAct = [&](ImapFolderDialog& chooser) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !chooser.Listing(); }, kWaitMs));
        if (!ok) return int(QDialog::Rejected);
        chooser.Controls().As<QListWidget>(ImapFolderDialog::kFolders)->selectAll();
        return PressOK(chooser);
    };
    Run(record, [&](MailboxDialog& dialog) {
        Choose(Combo(dialog, MailboxDialog::kSecurity), 2);
        TypeInto(Combo(dialog, MailboxDialog::kServer), "imap.example.org");
        TypeInto(Combo(dialog, MailboxDialog::kPort), "1143");
        Field(dialog, MailboxDialog::kPassword)->setText("neu");
        Button(dialog, MailboxDialog::kBrowseFolders)->click();
        EXPECT_EQ(Folders(dialog)->toPlainText(), "'Sent'");
        ok = true;
        Button(dialog, MailboxDialog::kBrowseFolders)->click();
        EXPECT_EQ(Folders(dialog)->toPlainText(), "'INBOX' 'Sent'");
        return int(QDialog::Rejected);
    });
    // The mailbox dialog is cancelled, so the filled folder field never reaches the record.
    EXPECT_EQ(record.IMAPFolderInclude, "'Sent'");  // the record is not touched
    const std::vector<ProbeScript::Call> calls = script->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, ProbeScript::Kind::List);
    EXPECT_EQ(calls[0].account.server, "imap.example.org");
    EXPECT_EQ(calls[0].account.port, 1143);
    EXPECT_EQ(calls[0].account.security, 2);
    EXPECT_EQ(calls[0].account.password, "neu");
    // Three children: the mailbox dialog and the two choosers.
    EXPECT_EQ(seams.children, 3);
}

// With only an unreadable stored password, the field shows a placeholder. Test and Browse both
// show the same refusal, start no probe and open no chooser.
TEST_F(MailboxDialogTest, AStoredPasswordThatCannotBeReadIsNotUsedByTestOrBrowse) {
    const QString refusal = QString::fromUtf8(
        "Das gespeicherte Kennwort kann nicht gelesen werden. Bitte geben Sie das Kennwort neu ein.");
    script->answer.folders = {"INBOX"};
    POPStructTag record = SampleMailbox();
    record.Type = 1;
    record.Port = 143;
    record.Userpassword.clear();
    record.UnreadablePassword = "c3RvcmVk";
    chooserAct = [&](ImapFolderDialog& chooser) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !chooser.Listing(); }, kWaitMs));
        return int(QDialog::Rejected);
    };
    Run(record, [&](MailboxDialog& dialog) {
        EXPECT_EQ(Field(dialog, MailboxDialog::kPassword)->placeholderText(), "(nicht lesbar)");
        EXPECT_EQ(Test(dialog), refusal);
        Button(dialog, MailboxDialog::kBrowseFolders)->click();
        EXPECT_EQ(seams.PromptTexts(), (QStringList{refusal, refusal}));
        EXPECT_TRUE(script->Calls().empty());
        EXPECT_EQ(seams.children, 1);  // no chooser opened
        // A password typed anew is used by both.
        Field(dialog, MailboxDialog::kPassword)->setText("neu");
        Button(dialog, MailboxDialog::kBrowseFolders)->click();
        EXPECT_NE(Test(dialog), refusal);
        return int(QDialog::Rejected);
    });
    const std::vector<ProbeScript::Call> calls = script->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, ProbeScript::Kind::List);
    EXPECT_EQ(calls[0].account.password, "neu");
    EXPECT_EQ(calls[1].kind, ProbeScript::Kind::Imap);
    EXPECT_EQ(calls[1].account.password, "neu");
}

// Folder lists one byte below, at and above the limit go through the file, the dialog and back. A
// list over the limit that was written into the file by hand is shown whole, and OK asks for a
// shorter one.
TEST_F(MailboxDialogTest, TheFolderListComesThroughFileDialogAndFileByteForByteAndALongerOneIsNotCut) {
    const size_t limit = kImapFolderListBytes;
    TempDir dir("folder list");
    const std::string file = dir / "zorvan.Config";
    for (const size_t bytes : {limit - 1, limit, limit + 1}) {
        SCOPED_TRACE(bytes);
        seams.prompts.clear();
        // Entries up to the edge, the last one ending in a two-byte letter.
        std::string list;
        while (list.size() + 40 < bytes) list += "'Ordner Nr. " + std::to_string(list.size()) + "' ";
        list += "'" + std::string(bytes - list.size() - 4, 'x') + "\xC3\xA4'";
        ASSERT_EQ(list.size(), bytes);
        ConfigStructTag config;
        ReadGlobalConfig(config, file);  // the password's secret
        POPStructTag written = SampleMailbox();
        written.Type = 1;
        written.Port = 143;
        written.IMAPFolderInclude = list;
        // Both WritePOPStruct and ReadPOPStruct return 1 on success; the read must give the list
        // back byte for byte.
        ASSERT_EQ(WritePOPStruct(config, 0, written, file), 1);
        POPStructTag record;
        ASSERT_EQ(ReadPOPStruct(config, 0, record, file), 1);
        ASSERT_EQ(record.IMAPFolderInclude, list);
        const int result = Run(record, [&](MailboxDialog& dialog) { return PressOK(dialog); });
        if (bytes > limit) {
            // Written into the file by hand: shown whole, and OK asks for a shorter one.
            EXPECT_EQ(result, QDialog::Rejected);
            EXPECT_EQ(
                seams.PromptTexts(),
                QStringList{QString::fromUtf8("Die Ordnerliste ist zu lang für das Feld 'Ordner': ") +
                            FolderFieldSize(bytes) + QString::fromUtf8(" Bitte kürzen Sie die Liste.")});
            EXPECT_EQ(record.IMAPFolderInclude, list);
            continue;
        }
        EXPECT_EQ(result, QDialog::Accepted);
        EXPECT_TRUE(seams.prompts.empty());
        ASSERT_EQ(WritePOPStruct(config, 1, record, file), 1);
        // The file stores the list between two dashes, and kListWidth must be wide enough to read
        // it back whole.
        EXPECT_EQ(platform::GetPrivateProfileString("POP.1", "IMAPFolderInclude", "", kListWidth, file),
                  "-" + list + "-");
        POPStructTag again;
        ASSERT_EQ(ReadPOPStruct(config, 1, again, file), 1);
        EXPECT_EQ(again.IMAPFolderInclude, list);
    }
}

// In the template font's own units, as a person sees them.
TEST_F(MailboxDialogTest, Screenshots) {
    // Measured from the template font, so the saved images show the dialog as a user would see it.
    const DialogUnits units = MeasureDialogUnits(TemplateFont("Tahoma", 8));
    script->answer.folders = {"INBOX", "Sent", "Archiv/2024", QString::fromUtf8("Entwürfe").toStdString()};
    POPStructTag pop = SampleMailbox();
    pop.DescriptionAuto = 1;
    POPStructTag imap = SampleMailbox();
    imap.Type = 1;
    imap.SSL = 2;
    imap.Port = 143;
    imap.SentToType = 0;
    // Saves one screenshot of a POP3 mailbox with an automatic description and one of an IMAP
    // mailbox using STARTTLS.
    for (const auto& [record, name] :
         {std::pair{pop, "config-mailbox-dialog-pop3"}, std::pair{imap, "config-mailbox-dialog-imap"}}) {
        const QString shot = name;
        seams.onChild = [&](QDialog& dialog) {
            dialog.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            EXPECT_TRUE(SaveScreenshot(dialog, shot));
            return int(QDialog::Rejected);
        };
        MailboxDialog dialog(units, "hilfe.example.org", Probes(script));
        POPStructTag copy = record;
        dialog.RunDialog(copy, {SampleMailbox()}, language);
    }
    // The chooser's screenshot is taken only after the listing has filled it.
    seams.onChild = [&](QDialog& dialog) {
        auto& chooser = static_cast<ImapFolderDialog&>(dialog);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !chooser.Listing(); }, kWaitMs));
        chooser.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&chooser));
        EXPECT_TRUE(SaveScreenshot(chooser, "config-imap-folder-dialog"));
        return int(QDialog::Rejected);
    };
    ImapFolderDialog chooser(units, "hilfe.example.org", Probes(script));
    std::string folders = "'INBOX' 'Sent'";
    chooser.RunDialog(SampleMailbox(), folders);
}

}  // namespace
