// Every window the program shows, built for real: each control a user can reach takes the
// mouse at the centre of its rectangle, and a real click there focuses or toggles it. A control
// that another one covers (a frame made after the fields it frames) does nothing when clicked.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "config/AboutBox.h"
#include "config/ConfigDialog.h"
#include "config/ExternalProgramDialog.h"
#include "config/ImapFolderDialog.h"
#include "config/MailboxDialog.h"
#include "config/MainWindow.h"
#include "config/SmtpServerDialog.h"
#include "config/TestMailDialog.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/TabControl.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/ScriptedProbe.h"
#include "foundation/ConfigRecords.h"
#include "foundation/LanguageClass.h"
#include "testsupport/Records.h"

namespace {

// Longest wait, in milliseconds, for the folder chooser's listing to end before its window is
// checked.
constexpr int kWaitMs = 5000;

// Checks every control of `window` that is visible and enabled now. Frames and texts are left
// out: they take no input.
void CheckControlsTakeTheMouse(QWidget& window, const QString& where) {
    // Only widgets named "c" followed by digits count, the names the template builder gives
    // controls that have an id (for example c1010); the static pattern is compiled once for all
    // windows.
    static const QRegularExpression kControlName(QStringLiteral("^c\\d+$"));
    const QList<QWidget*> controls = window.findChildren<QWidget*>(kControlName);
    // A window with no such named control fails here rather than passing with nothing checked.
    ASSERT_FALSE(controls.isEmpty()) << where.toStdString();
    for (QWidget* control : controls) {
        // Visibility is read afresh for each window state, so after CheckWindow switches a tab,
        // only that page's controls are checked.
        if (!control->isVisible() || !control->isEnabled()) continue;
        if (qobject_cast<QGroupBox*>(control) || qobject_cast<QLabel*>(control)) continue;
        // Controls inside another top-level window are skipped, because mapTo and childAt only
        // work within this one.
        if (control->window() != &window) continue;
        const QString name = where + ": " + Describe(control);
        // The centre is in the control's own coordinates, mapped into the window's; a 90x22
        // control at (11,574) has its centre at (44,10), so the click lands at (55,584).
        const QPoint at = control->mapTo(&window, control->rect().center());
        // childAt gives the topmost child at the point, the one a real click would reach, so a
        // frame stacked above the control is reported here instead of it.
        QWidget* hit = window.childAt(at);
        EXPECT_TRUE(IsOrHolds(control, hit))
            << name.toStdString() << " is covered by " << Describe(hit).toStdString();

        if (auto* box = qobject_cast<QCheckBox*>(control)) {
            const bool before = box->isChecked();
            ClickAt(window, at);
            EXPECT_NE(box->isChecked(), before) << name.toStdString() << " was not toggled";
            // The second click happens only if the first one toggled the box, so the box is back
            // in its first state before the controls after it are checked.
            if (box->isChecked() != before) ClickAt(window, at);  // as it was, with what follows it
        } else if (auto* radio = qobject_cast<QRadioButton*>(control)) {
            // Clicking an already chosen radio shows no change, so it is skipped. A radio chosen
            // here stays chosen, which changes its group for the radios checked after it.
            if (radio->isChecked()) continue;
            ClickAt(window, at);
            EXPECT_TRUE(radio->isChecked()) << name.toStdString() << " was not chosen";
        } else if (!qobject_cast<QAbstractButton*>(control) && (control->focusPolicy() & Qt::ClickFocus)) {
            // Focus is cleared first, so the check below can pass only if the click itself moved
            // the focus.
            if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
            ClickAt(window, at);
            if (auto* combo = qobject_cast<QComboBox*>(control)) {
                // The list it opened takes the window's activation with it; back as a user's Escape leaves
                // it.
                combo->hidePopup();
                // After the popup is hidden, the window is activated again and awaited, so the
                // focus widget read below belongs to this window.
                window.activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(&window)) << name.toStdString();
            }
            EXPECT_TRUE(IsOrHolds(control, QApplication::focusWidget()))
                << name.toStdString() << " did not take the focus; it went to "
                << Describe(QApplication::focusWidget()).toStdString();
        }
    }
}

// Shows `window` as the active window, then checks it; a window with tabs is checked on each tab.
void CheckWindow(QWidget& window, const QString& where) {
    // Clicks and focus checks need the window on screen and active, so a window that never becomes
    // active ends the check at once.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << where.toStdString();
    // findChildren searches recursively, so nested tab widgets are found too; each page is made
    // current in turn and checked with its name added to the label.
    const QList<QTabWidget*> tabs = window.findChildren<QTabWidget*>();
    if (tabs.isEmpty()) {
        CheckControlsTakeTheMouse(window, where);
        return;
    }
    for (QTabWidget* tab : tabs) {
        for (int page = 0; page < tab->count(); ++page) {
            tab->setCurrentIndex(page);
            CheckControlsTakeTheMouse(window, where + " / " + tab->tabText(page));
        }
    }
}

// The shared mailbox and server with the values these clicks were written for.
POPStructTag Mailbox(int type, int deleteMail, int markAsRead) {
    // Starts from SampleMailbox and fixes the fields that would vary; type, deleteMail and
    // markAsRead pick the case, e.g. Mailbox(0, 1, 0) for the POP3 mailbox that deletes mail.
    POPStructTag record = SampleMailbox();
    record.Server = "mail.example.org";
    record.Header.clear();
    record.IMAPFolderInclude = "'INBOX'";
    record.Catchall.clear();
    // The chained assignment sets all three times to zero.
    record.NextRuntime = record.RunInterval = record.LastCheckTime = 0;
    record.Type = type;
    record.Delete = deleteMail;
    record.MarkAsRead = markAsRead;
    return record;
}

// Starts from SampleServer; login picks between the "with login" and "without login" cases.
SMTPStructTag SmtpServer(int login) {
    SMTPStructTag record = SampleServer();
    record.ListPosition = -1;
    record.Domain = "example.org";
    record.FakeSender = 0;
    record.LastUseTime = 0;
    record.Login = login;
    return record;
}

// One Context per test case. file is built from folder and is declared after it, so folder already
// exists when the path is formed; the temporary folder goes away with the Context.
struct Context {
    LanguageClass language = GermanTexts();
    ScriptedSeams seams;
    QTemporaryDir folder;
    std::string file = folder.filePath("Zorvan.ini").toStdString();
    // Shared with every probe made by ScriptedProbes, so an answer set on it before a dialog is
    // built is what that dialog's probes return.
    std::shared_ptr<ProbeScript> script = std::make_shared<ProbeScript>();
};

// Runs a dialog through the child-dialog seam and checks it while it is open.
template <class Dialog, class Run>
void CheckChild(Context& context, Dialog& dialog, const QString& where, Run run) {
    // Each child run through the seam is handed here; only the expected dialog is checked, and
    // returning Rejected ends it as a cancel would.
    context.seams.onChild = [&](QDialog& child) {
        if (&child == &dialog) CheckWindow(child, where);
        return int(QDialog::Rejected);
    };
    // dialog and where are captured by reference and stay alive until run returns.
    run();
    // Exactly one child must have gone through the seam, so a dialog that never opened fails.
    EXPECT_EQ(context.seams.children, 1) << where.toStdString() << " was not opened";
}

struct WindowCase {
    const char* name;
    std::function<void(Context&)> check;
};
// gtest prints a failing parameter by its name instead of its raw bytes.
void PrintTo(const WindowCase& window, std::ostream* out) { *out << window.name; }

// Each case builds its window inside its lambda, so the window is destroyed when that case ends.
const WindowCase kWindows[] = {
    {"main window",
     [](Context&) {
         MainWindow window(MainWindowUnits());
         CheckWindow(window, "main window");
     }},
    {"configuration dialog",
     [](Context& context) {
         // The temporary stream is closed at the end of this statement, so the file is complete
         // before Open reads it.
         std::ofstream(context.file, std::ios::binary) << kQuietConfiguration;
         ConfigDialog dialog(ConfigDialogUnits());
         ASSERT_TRUE(dialog.Open(context.file, context.language));
         CheckWindow(dialog, "configuration dialog");
     }},
    {"POP3 mailbox deleting after days",
     [](Context& context) {
         MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(context.script));
         POPStructTag record = Mailbox(0, 1, 0);
         CheckChild(context, dialog, "POP3 mailbox", [&] { dialog.RunDialog(record, {}, context.language); });
     }},
    {"IMAP mailbox marking as read",
     [](Context& context) {
         MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(context.script));
         POPStructTag record = Mailbox(1, 0, 1);
         CheckChild(context, dialog, "IMAP mailbox", [&] { dialog.RunDialog(record, {}, context.language); });
     }},
    {"SMTP server with login",
     [](Context& context) {
         SmtpServerDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(context.script));
         SMTPStructTag record = SmtpServer(1);
         CheckChild(context, dialog, "SMTP server", [&] { dialog.RunDialog(record, {}, context.language); });
     }},
    {"SMTP server without login",
     [](Context& context) {
         SmtpServerDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(context.script));
         SMTPStructTag record = SmtpServer(0);
         CheckChild(context, dialog, "SMTP server", [&] { dialog.RunDialog(record, {}, context.language); });
     }},
    {"external program",
     [](Context& context) {
         ExternalProgramDialog dialog(ConfigDialogUnits(), "hilfe.example.org");
         ExternStructTag record;
         record.id = 1;
         record.Active = 1;
         record.Description = "Scanner";
         record.Program = "/usr/bin/true";
         record.Parameter = "%s";
         // The record is also the whole list the dialog is given.
         CheckChild(context, dialog, "external program",
                    [&] { dialog.RunDialog(record, {record}, context.language); });
     }},
    {"IMAP folder chooser",
     [](Context& context) {
         // Set before the dialog is built, so the listing returns these three folders.
         context.script->answer.folders = {"INBOX", "Sent", "Archiv"};
         ImapFolderDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(context.script));
         std::string folders = "'INBOX'";
         // Before the checks, this handler waits up to kWaitMs for Listing() to turn false, so
         // they run after the listing has finished.
         context.seams.onChild = [&](QDialog& child) {
             EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.Listing(); }, kWaitMs));
             CheckWindow(child, "IMAP folder chooser");
             return int(QDialog::Rejected);
         };
         dialog.RunDialog(Mailbox(1, 0, 0), folders);
         EXPECT_EQ(context.seams.children, 1);
     }},
    {"test mail",
     [](Context& context) {
         TestMailDialog dialog(ConfigDialogUnits(), ScriptedProbes(context.script));
         CheckChild(context, dialog, "test mail",
                    [&] { dialog.RunDialog({SmtpServer(1)}, context.file, context.language); });
     }},
    {"about box",
     [](Context&) {
         // The about box is shown directly, not through the child-dialog seam.
         AboutBox box(ConfigDialogUnits(), "Zorvan 1.0", "https://hilfe.example.org");
         CheckWindow(box, "about box");
     }},
};

class DialogClicksTest : public testing::TestWithParam<WindowCase> {};

TEST_P(DialogClicksTest, EachControlTakesTheMouseAtItsCentre) {
    Context context;
    // The cases write into this folder, so it must exist before any runs.
    ASSERT_TRUE(context.folder.isValid());
    GetParam().check(context);
}

// Test names keep only letters and digits, because gtest names allow only those and underscores;
// "POP3 mailbox deleting after days" becomes "POP3mailboxdeletingafterdays".
INSTANTIATE_TEST_SUITE_P(EveryWindow, DialogClicksTest, testing::ValuesIn(kWindows),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace
