// Each window's main path driven by real input only: clicks at the controls' centres through
// their windows, keys into the field a click focused, drop-down entries and message box buttons
// clicked. A control that a click cannot reach (covered, disabled, hidden) breaks its path, so
// the result the user wants (a file written, a record filled, a row added) does not come.
//
// With ZORVAN_DIALOG_SHOTS set to a folder, every window is saved there as a PNG on its way.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/AboutBox.h"
#include "config/ConfigDialog.h"
#include "config/ExternalPage.h"
#include "config/ExternalProgramDialog.h"
#include "config/GeneralPage.h"
#include "config/ImapFolderDialog.h"
#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/ServerListPage.h"
#include "config/SmtpServerDialog.h"
#include "config/TestMailDialog.h"
#include "config/kit/TabControl.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/ScriptedProbe.h"
#include "foundation/ConfigFile.h"
#include "foundation/MessageTexts.h"
#include "foundation/Paths.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

namespace {

// Upper bound, in milliseconds, for each QTest::qWaitFor poll on work that finishes after the
// click that starts it: a folder listing, a message box that the chooser or the test mail raises.
constexpr int kWaitMs = 5000;

// Narrows whatever ShownControl finds for `id` inside `scope` with qobject_cast, so the result is
// null both when nothing is found and when the control is not a T; callers assert non-null before
// they use it, or dereference it directly where the control must exist.
template <class T>
T* Shown(const QWidget& scope, int id) {
    return qobject_cast<T*>(ShownControl(scope, id));
}

// The row of `list` that shows `text` in any column.
QTreeWidgetItem* RowShowing(const QTreeWidget* list, const QString& text) {
    // Only top-level rows are searched, row by row and then column by column, so with duplicate
    // texts the earliest row wins, and child items are never looked at.
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list->topLevelItem(row);
        for (int column = 0; column < item->columnCount(); ++column)
            if (item->text(column) == text) return item;
    }
    // Null when no row shows the text; tests use this both to find a row to click and to prove
    // that a deleted row is gone.
    return nullptr;
}

// ASSERT_NE in a void helper leaves only this helper, so the calling test goes on and fails later
// at its own checks; the expectation after the click requires the clicked row to be the single
// selected one, so any earlier selection must have been replaced.
void ClickRow(QTreeWidget* list, QTreeWidgetItem* row) {
    ASSERT_NE(row, nullptr);
    // visualItemRect is in viewport coordinates, which is why the click goes to the viewport and
    // not to the tree widget itself.
    ClickControl(list->viewport(), Qt::NoModifier, list->visualItemRect(row).center());
    EXPECT_EQ(list->selectedItems(), QList<QTreeWidgetItem*>{row});
}

// A program folder and the seams of one test. Child dialogs run modally, each driven by the
// next of `drivers`; message boxes are answered OK and recorded unless a test clicks them.
class MainPathClicks : public testing::Test {
  protected:
    // Runs before any test body, so the language file is in place before a window reads its texts,
    // and every probe built through Seams() answers from the same `script` that the test fills
    // afterwards.
    MainPathClicks() {
        // The program's own texts beside it, as installed.
        std::filesystem::copy_file(ZORVAN_LANGUAGE_FILE, paths.LanguageFileName);
        Seams().probes = ScriptedProbes(script);
        // Every modal child takes the driver at the front of the queue, so tests must push drivers
        // in the order in which their dialogs open; with the queue empty the dialog is rejected
        // without being shown, and the failure names its title.
        seams.onChild = [this](QDialog& dialog) {
            if (drivers.empty()) {
                ADD_FAILURE() << "unexpected dialog " << dialog.windowTitle().toStdString();
                return int(QDialog::Rejected);
            }
            // The driver is taken out before it runs, so a dialog that this driver opens (the
            // folder chooser opened from the mailbox dialog, a mailbox dialog opened from the
            // configuration) finds its own driver at the front.
            std::function<void(QDialog&)> drive = std::move(drivers.front());
            drivers.pop_front();
            return ExecDriven(dialog, std::move(drive));
        };
    }
    // Checked after each test: every pushed driver must have met its dialog, and no message box
    // may be left recorded by the seams; the leftover texts are joined into the failure message.
    ~MainPathClicks() override {
        EXPECT_TRUE(drivers.empty()) << drivers.size() << " dialogs never opened";
        EXPECT_TRUE(seams.prompts.empty()) << seams.PromptTexts().join(" / ").toStdString();
    }

    std::string Setting(const char* section, const char* key) const {
        return platform::IniSnapshot(file).GetString(section, key, "<none>", 20000);
    }

    // The temporary folder stands for the program folder; the members below are initialised from
    // it in declaration order, so `paths` and `file` must stay after `dir`.
    TempDir dir{"zorvan main paths"};
    Paths paths = Paths::FromProgramDir(dir.Path());
    std::string file = paths.ConfigFileName;
    // The expected texts in these tests are German, so the dialogs are run with the German texts.
    LanguageClass language = GermanTexts();
    ScriptedSeams seams;
    // Shared between the fixture and every probe built from it; tests set its answer before they
    // construct the dialog that uses it and read its recorded calls afterwards.
    std::shared_ptr<ProbeScript> script = std::make_shared<ProbeScript>();
    // First in, first out: the front entry drives the next dialog that opens.
    std::deque<std::function<void(QDialog&)>> drivers;
};

// Waits until the window is really active, so that clicks and keys reach it; the ASSERT leaves
// only this helper.
void ShowActive(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// The main window is run directly rather than through a driver; only the configuration dialog it
// opens goes through `drivers`.
TEST_F(MainPathClicks, MainWindowSwitchesViewsFollowsTheLogAndOpensTheConfiguration) {
    WriteFile(file, kQuietConfiguration);
    MainWindow window(MainWindowUnits());
    window.Start(paths);
    ShowActive(window);
    DialogShot(window, "main-window");

    // At least two views are needed so that switching can be seen both ways: to entry 1 and back
    // to entry 0, with CurrentView following each choice.
    auto* views = window.Controls().As<QComboBox>(kMainView);
    ASSERT_GE(views->count(), 2);
    ChooseEntry(views, views->itemText(1));
    EXPECT_EQ(window.CurrentView(), 1);
    ChooseEntry(views, views->itemText(0));
    EXPECT_EQ(window.CurrentView(), 0);

    auto* follow = window.Controls().As<QCheckBox>(kMainFollowLog);
    // With the quiet configuration the follow-log box starts checked, so two clicks must toggle it
    // off and then on again.
    ASSERT_TRUE(follow->isChecked());
    ClickId(window, kMainFollowLog);
    EXPECT_FALSE(follow->isChecked());
    ClickId(window, kMainFollowLog);
    EXPECT_TRUE(follow->isChecked());

    bool configuration = false;
    // Records whether the child that opened was the configuration dialog, and cancels it so that
    // nothing is written.
    drivers.push_back([&](QDialog& dialog) {
        configuration = qobject_cast<ConfigDialog*>(&dialog) != nullptr;
        ClickId(dialog, ConfigDialog::kCancel);
        EXPECT_FALSE(dialog.isVisible());
    });
    ClickId(window, kMainConfiguration);
    EXPECT_TRUE(configuration);
    // Exactly one child dialog opened through the seams for the one click.
    EXPECT_EQ(seams.children, 1);
}

TEST_F(MainPathClicks, AboutBoxFromTheMainWindowClosesWithItsOKButton) {
    MainWindow window(MainWindowUnits());
    window.Start(paths);
    ShowActive(window);
    // Stays -1 if the driver never runs, so the final check also fails when the about box did not
    // open.
    int result = -1;
    drivers.push_back([&](QDialog& dialog) {
        EXPECT_NE(qobject_cast<AboutBox*>(&dialog), nullptr);
        DialogShot(dialog, "about-box");
        ClickId(dialog, AboutBox::kOk);
        EXPECT_FALSE(dialog.isVisible());
        result = dialog.result();
    });
    ClickId(window, kMainAbout);
    EXPECT_EQ(result, QDialog::Accepted);
}

TEST_F(MainPathClicks, ConfigurationDialogWritesWhatWasClickedAndTyped) {
    WriteFile(file, kQuietConfiguration);
    ConfigDialog dialog(ConfigDialogUnits());
    // The driver ignores its argument and works on the captured `dialog`, which is the one
    // RunDialog shows.
    drivers.push_back([&](QDialog&) {
        TabControl* tabs = dialog.Tabs();
        // The tour ends on page 1, the general page, so its controls are shown and reachable for
        // the clicks below.
        for (const int page : {2, 0, 1}) {
            ClickTab(tabs, page);
            DialogShot(dialog, QStringLiteral("configuration-page-%1").arg(page));
        }
        GeneralPage& general = *dialog.SettingsPage();
        auto* debug = Shown<QCheckBox>(general, GeneralPage::kGlobalDebug);
        ASSERT_NE(debug, nullptr);
        // The quiet configuration leaves global debugging off, so one click must turn it on, which
        // is then written as "1".
        ASSERT_FALSE(debug->isChecked());
        ClickId(general, GeneralPage::kGlobalDebug);
        EXPECT_TRUE(debug->isChecked());
        ClickAndTypeId(general, GeneralPage::kCatchall, "sammel@firma.local");
        ClickId(dialog, ConfigDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Accepted);
    EXPECT_EQ(Setting("CouldNotDeliver", "Catchall"), "sammel@firma.local");
    EXPECT_EQ(Setting("Debug", "Global"), "1");
}

// Another program saves while the dialog is open; the user changes a field, clicks OK and
// presses Enter at every box. Enter goes on past a warning, but does not overwrite the other
// program's save: the dialog stays open with the user's change, and the file keeps the other's.
TEST_F(MainPathClicks, EnterAtEveryBoxKeepsWhatAnotherProgramSaved) {
    // The question that the configuration dialog asks when the file changed on disk since it was
    // opened; Enter answers it with No.
    const QString overwrite = QString::fromUtf8(
        "Die Konfiguration wurde seit dem Öffnen dieses Dialogs von einem anderen Programm geändert. "
        "Trotzdem speichern und diese Änderungen überschreiben?");
    // Each case gives the file to start from, the texts of the boxes expected in order, and the
    // button Enter pressed at each of them.
    const struct {
        const char* name;
        std::string configuration;
        QStringList boxes;
        std::vector<QMessageBox::StandardButton> pressed;
    } cases[] = {
        {"without a warning", kQuietConfiguration, {overwrite}, {QMessageBox::No}},
        {"after the warning about no catch-all address",
         "[Handling]\r\nPostmaster=postmaster@firma.local\r\n"
         "[POP.0]\r\nServer=pop.firma.local\r\nDescription=Vertrieb\r\nActive=1\r\n"
         "[SMTP.0]\r\nServer=mail.firma.local\r\nDescription=Exchange\r\nActive=1\r\nDefault=1\r\n",
         {Text(kTextWarningNoCatchAll) + "\n" + Text(kTextAskToContinue), overwrite},
         {QMessageBox::Yes, QMessageBox::No}},
    };
    // Each case starts from its own file, its own Enter recorder named by the case index (0 or 1
    // through the pointer difference) and a new dialog.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(file, c.configuration);
        EnterAtEveryBox enter(QStringLiteral("enter-at-every-box-%1").arg(&c - cases));
        ConfigDialog dialog(ConfigDialogUnits());
        // Captures by reference the loop's `dialog` and `file`, which stay valid because RunDialog
        // runs the driver inside the same iteration.
        drivers.push_back([&](QDialog&) {
            ClickTab(dialog.Tabs(), 1);
            ClickAndTypeId(*dialog.SettingsPage(), GeneralPage::kHeader, "X-Original-To");
            // The other program: a plain edit of the file.
            ASSERT_EQ(QProcess::execute("sed", {"-i", "s/^Postmaster=.*/Postmaster=andere@firma.local/",
                                                QString::fromStdString(file)}),
                      0);
            // OK with a changed file asks the overwrite question; Enter answers No, so the dialog
            // must stay open with the typed header still in its field.
            ClickId(dialog, ConfigDialog::kOk);
            ASSERT_TRUE(dialog.isVisible());
            EXPECT_EQ(Shown<QLineEdit>(*dialog.SettingsPage(), GeneralPage::kHeader)->text(),
                      "X-Original-To");
            // Cancel ends the run, so RunDialog returns Rejected and nothing of the user's change
            // reaches the file.
            ClickId(dialog, ConfigDialog::kCancel);
        });
        EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Rejected);
        EXPECT_EQ(enter.Texts(), c.boxes);
        std::vector<QMessageBox::StandardButton> pressed;
        for (const auto& answer : enter.answers) pressed.push_back(answer.pressed);
        EXPECT_EQ(pressed, c.pressed);
        // The line the other program rewrote survives, and the header typed in the dialog was
        // never written, so the key is absent.
        EXPECT_EQ(Setting("Handling", "Postmaster"), "andere@firma.local");
        EXPECT_EQ(Setting("Handling", "Header"), "<none>");
    }
}

// Enter at a delete question keeps the record, in each of the configuration dialog's lists.
TEST_F(MainPathClicks, EnterAtADeleteQuestionKeepsTheRecord) {
    WriteFile(file, kQuietConfiguration);
    EnterAtEveryBox enter("enter-at-delete");
    ConfigDialog dialog(ConfigDialogUnits());
    // Each case names the tab, the list, its delete button, the row text to select and the
    // question that the delete must ask.
    const struct {
        int tab;
        int list;
        int remove;
        const char* row;
        int question;
    } cases[] = {
        {0, ServerListPage::kPOPList, ServerListPage::kDeletePOP, "Vertrieb", kTextServerListAskDelete},
        {0, ServerListPage::kSMTPList, ServerListPage::kDeleteSMTP, "Exchange", kTextServerListAskDelete},
        {2, ExternalPage::kList, ExternalPage::kDeleteExtern, "Scanner", kTextExternalAskDelete},
    };
    // One dialog run goes through all three lists in turn, then saves with OK.
    drivers.push_back([&](QDialog&) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.row);
            ClickTab(dialog.Tabs(), c.tab);
            // Controls are looked up within the page now shown, so the ids resolve on the right
            // tab.
            QWidget& page = *dialog.Tabs()->currentWidget();
            auto* list = Shown<QTreeWidget>(page, c.list);
            ASSERT_NE(list, nullptr);
            ClickRow(list, RowShowing(list, c.row));
            // Exactly one box must come per delete click; counting from `before` keeps earlier
            // cases' answers out of the check.
            const size_t before = enter.answers.size();
            ClickId(page, c.remove);
            ASSERT_EQ(enter.answers.size(), before + 1);
            EXPECT_EQ(enter.answers.back().text, Text(c.question));
            // Enter at the question yields No, and the row must still be listed.
            EXPECT_EQ(enter.answers.back().pressed, QMessageBox::No);
            EXPECT_NE(RowShowing(list, c.row), nullptr);
        }
        ClickId(dialog, ConfigDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    // After OK each of the three records is still in the file under index 0 with its description.
    EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Accepted);
    EXPECT_EQ(Setting("POP.0", "Description"), "Vertrieb");
    EXPECT_EQ(Setting("SMTP.0", "Description"), "Exchange");
    EXPECT_EQ(Setting("Extern.0", "Description"), "Scanner");
}

// The general page names the log this program writes to here, whole within its field.
TEST_F(MainPathClicks, TheGeneralPageNamesTheSystemLog) {
    WriteFile(file, kQuietConfiguration);
    ConfigDialog dialog(ConfigDialogUnits());
    drivers.push_back([&](QDialog&) {
        ClickTab(dialog.Tabs(), 1);
        GeneralPage& page = *dialog.SettingsPage();
        const QWidget* levels = ShownControl(page, GeneralPage::kEventLogLevel);
        ASSERT_NE(levels, nullptr);
        // The label is the text just above the drop-down list.
        const QLabel* label = nullptr;
        // The label sought is visible, starts at the same x as the drop-down, ends above the
        // drop-down's top and has its top within 20 pixels of it; if several match, the last one
        // in findChildren order is kept.
        for (const QLabel* candidate : page.findChildren<QLabel*>())
            if (candidate->isVisible() && candidate->x() == levels->x() &&
                candidate->geometry().bottom() < levels->y() && levels->y() - candidate->y() < 20)
                label = candidate;
        ASSERT_NE(label, nullptr);
        DialogShot(dialog, "general-page-system-log");
        // The label must name syslog and not Windows, be exactly as wide as the drop-down, and its
        // text must fit into that width without being cut.
        EXPECT_TRUE(label->text().contains("syslog")) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("Windows")) << label->text().toStdString();
        EXPECT_EQ(label->width(), levels->width());
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
        ClickId(dialog, ConfigDialog::kCancel);
    });
    EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Rejected);
}

TEST_F(MainPathClicks, ServerListPageAddsEditsAndDeletesMailboxesByClicks) {
    WriteFile(file, kQuietConfiguration);
    // Answers the delete question with Yes by clicking it, and records its text.
    ClickedPrompts answers(QMessageBox::Yes, "server-list-question");
    ConfigDialog dialog(ConfigDialogUnits());
    // Drivers below run in this order: this one for the configuration dialog, then the mailbox
    // dialog that Add opens, then the one that Edit opens.
    drivers.push_back([&](QDialog&) {
        ClickTab(dialog.Tabs(), 0);
        ServerListPage& page = *dialog.ListPage();
        auto* list = Shown<QTreeWidget>(page, ServerListPage::kPOPList);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        // Add opens the mailbox dialog (the second driver); only after it is accepted does the
        // list hold two rows.
        ClickId(page, ServerListPage::kAddPOP);
        ASSERT_EQ(list->topLevelItemCount(), 2);
        DialogShot(dialog, "server-list-added");
        ClickRow(list, RowShowing(list, "Neues Postfach"));
        // Edit opens the same kind of dialog again for the row just added; the third driver
        // changes its user.
        ClickId(page, ServerListPage::kEditPOP);
        ClickRow(list, RowShowing(list, "Vertrieb"));
        // Delete asks one question, which the clicked prompt answers Yes, so the original row goes
        // away.
        ClickId(page, ServerListPage::kDeletePOP);
        EXPECT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(RowShowing(list, "Vertrieb"), nullptr);
        ClickId(dialog, ConfigDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    drivers.push_back([&](QDialog& mailbox) {
        auto* description = Shown<QComboBox>(mailbox, MailboxDialog::kDescription);
        ASSERT_NE(description, nullptr);
        // The description drop-down is disabled while the automatic description is on; clicking
        // that box enables it for typing.
        EXPECT_FALSE(description->isEnabled());
        ClickId(mailbox, MailboxDialog::kDescriptionAuto);  // the automatic description off
        ClickAndTypeId(mailbox, MailboxDialog::kDescription, "Neues Postfach");
        ClickAndTypeId(mailbox, MailboxDialog::kServer, "pop.neu.example");
        // Choosing SSL sets the port to 995 by itself, which the typed 1995 then replaces.
        ChooseEntry(Shown<QComboBox>(mailbox, MailboxDialog::kSecurity), "SSL");
        EXPECT_EQ(Shown<QComboBox>(mailbox, MailboxDialog::kPort)->currentText(), "995");
        ClickAndTypeId(mailbox, MailboxDialog::kPort, "1995");
        ClickAndTypeId(mailbox, MailboxDialog::kUser, "bea");
        ClickAndTypeId(mailbox, MailboxDialog::kPassword, "geheim1");
        ClickId(mailbox, MailboxDialog::kDelete);  // Löschen nach dem Abruf
        DialogShot(mailbox, "mailbox-dialog-new");
        ClickId(mailbox, MailboxDialog::kOk);
        EXPECT_FALSE(mailbox.isVisible());
    });
    drivers.push_back([&](QDialog& mailbox) {
        // The edit dialog is filled from the record that the add dialog produced.
        EXPECT_EQ(Shown<QComboBox>(mailbox, MailboxDialog::kServer)->currentText(), "pop.neu.example");
        ClickAndTypeId(mailbox, MailboxDialog::kUser, "berta");
        ClickId(mailbox, MailboxDialog::kOk);
        EXPECT_FALSE(mailbox.isVisible());
    });
    // OK on the configuration dialog writes everything, and the delete question must have been
    // asked exactly once.
    EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Accepted);
    EXPECT_EQ(answers.texts, QStringList{Text(kTextServerListAskDelete)});

    ConfigStructTag config;
    // An empty string from ReadGlobalConfig means that the file was read without error.
    ASSERT_EQ(ReadGlobalConfig(config, file), "");
    POPStructList mailboxes;
    ReadAllPOPStructs(config, mailboxes, file, 0);
    // Only the added mailbox remains, carrying the port, SSL and delete settings from the add, the
    // user from the edit and the password typed once at the add.
    ASSERT_EQ(mailboxes.size(), 1u);
    const POPStructTag& stored = mailboxes[0];
    EXPECT_EQ(stored.Description, "Neues Postfach");
    EXPECT_EQ(stored.Server, "pop.neu.example");
    EXPECT_EQ(stored.Port, 1995);
    EXPECT_EQ(stored.SSL, 1);
    EXPECT_EQ(stored.Username, "berta");
    EXPECT_EQ(stored.Userpassword, "geheim1");
    EXPECT_EQ(stored.Delete, 1);
    EXPECT_EQ(stored.Active, 1);
}

// A hand-edited configuration: the lists and the edit dialogs show what the service does with
// it (a 7 connects in plain text, a Type 5 fetches over IMAP, an SMTP server without its login
// sends in plain text), and an edit writes that back.
TEST_F(MainPathClicks, HandEditedSecurityShowsWhatTheServiceDoes) {
    // POP.0 has SSL=7 and Type=5, SMTP.0 has Login=2 with SSL=1 and no user, SMTP.1 has Login=1
    // with SSL=7; what the lists and the dialogs show for these values is checked below.
    WriteFile(file,
              "[CouldNotDeliver]\r\nCatchall=catchall@firma.local\r\n"
              "[Handling]\r\nPostmaster=postmaster@firma.local\r\n"
              "[POP.0]\r\nServer=imap.firma.local\r\nPort=143\r\nDescription=Handarbeit\r\nActive=1\r\n"
              "Username=hans\r\nUserpasswordNotEncryptet=geheim\r\nSSL=7\r\nType=5\r\n"
              "IMAPFolderIncludeType=1\r\n"
              "[SMTP.0]\r\nServer=mail.firma.local\r\nDescription=Exchange\r\nActive=1\r\nDefault=1\r\n"
              "Login=2\r\nSSL=1\r\nDomain=firma.local\r\n"
              "[SMTP.1]\r\nServer=relay.firma.local\r\nDescription=Relay\r\nActive=1\r\nLogin=1\r\n"
              "Username=relay\r\nUserpasswordNotEncryptet=geheim\r\nSSL=7\r\nDomain=firma.com\r\n"
              "[Extern.0]\r\nDescription=Scanner\r\nProgram=/usr/bin/true\r\nActive=1\r\n");
    ConfigDialog dialog(ConfigDialogUnits());
    drivers.push_back([&](QDialog&) {
        ClickTab(dialog.Tabs(), 0);
        ServerListPage& page = *dialog.ListPage();
        auto* mailboxes = Shown<QTreeWidget>(page, ServerListPage::kPOPList);
        auto* servers = Shown<QTreeWidget>(page, ServerListPage::kSMTPList);
        ASSERT_NE(mailboxes, nullptr);
        ASSERT_NE(servers, nullptr);
        DialogShot(dialog, "server-list-hand-edited");
        ASSERT_EQ(mailboxes->topLevelItemCount(), 1);
        // The hand-edited mailbox is listed as IMAP, and "Nein" in its column 7.
        EXPECT_EQ(mailboxes->topLevelItem(0)->text(2), "IMAP");
        EXPECT_EQ(mailboxes->topLevelItem(0)->text(7), "Nein");
        ASSERT_EQ(servers->topLevelItemCount(), 2);
        // In column 4, SMTP.0 shows "Nein" and SMTP.1 shows "Ja".
        EXPECT_EQ(servers->topLevelItem(0)->text(4), "Nein");
        EXPECT_EQ(servers->topLevelItem(1)->text(4), "Ja");
        ClickRow(mailboxes, mailboxes->topLevelItem(0));
        ClickId(page, ServerListPage::kEditPOP);
        ClickRow(servers, servers->topLevelItem(0));
        ClickId(page, ServerListPage::kEditSMTP);
        // Accepting both edit dialogs unchanged leaves the same column values, so the lists agree
        // with what the dialogs took.
        EXPECT_EQ(mailboxes->topLevelItem(0)->text(7), "Nein");
        EXPECT_EQ(servers->topLevelItem(0)->text(4), "Nein");
        ClickId(dialog, ConfigDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    drivers.push_back([&](QDialog& mailbox) {
        // The mailbox dialog shows the Type=5 mailbox as IMAP and its SSL=7 as "Kein"; OK takes
        // those values unchanged.
        EXPECT_EQ(Shown<QComboBox>(mailbox, MailboxDialog::kType)->currentText(), "IMAP");
        EXPECT_EQ(Shown<QComboBox>(mailbox, MailboxDialog::kSecurity)->currentText(), "Kein");
        DialogShot(mailbox, "mailbox-dialog-hand-edited");
        ClickId(mailbox, MailboxDialog::kOk);
        EXPECT_FALSE(mailbox.isVisible());
    });
    drivers.push_back([&](QDialog& server) {
        // Both the login box and the SSL box of SMTP.0 start unticked.
        EXPECT_FALSE(Shown<QCheckBox>(server, SmtpServerDialog::kLogin)->isChecked());
        EXPECT_FALSE(Shown<QCheckBox>(server, SmtpServerDialog::kSsl)->isChecked());
        ClickId(server, SmtpServerDialog::kOk);
        EXPECT_FALSE(server.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Accepted);
    // The edited records are written back as the dialogs showed them: POP.0 with SSL 0 and Type 1,
    // SMTP.0 with Login 0 and SSL 0.
    EXPECT_EQ(Setting("POP.0", "SSL"), "0");
    EXPECT_EQ(Setting("POP.0", "Type"), "1");
    EXPECT_EQ(Setting("SMTP.0", "Login"), "0");
    EXPECT_EQ(Setting("SMTP.0", "SSL"), "0");
    EXPECT_EQ(Setting("SMTP.1", "SSL"), "7");  // not edited: kept as it was, TLS all the same
}

// A new record as the server list page hands it over.
POPStructTag NewMailbox() {
    // After the reset, the fields the new record needs are set: active, port 110, and the
    // automatic description on, which the dialog uses to build the description.
    POPStructTag record;
    ResetPOPStruct(record);
    record.Active = 1;
    record.Port = 110;
    record.DescriptionAuto = 1;
    return record;
}

TEST_F(MainPathClicks, MailboxDialogTakesTheTypedMailbox) {
    // The dialog is run directly, so the first driver drives it and any dialog it opens takes the
    // next one.
    MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    POPStructTag record = NewMailbox();
    drivers.push_back([&](QDialog&) {
        ClickAndTypeId(dialog, MailboxDialog::kServer, "pop.firma.example");
        ClickAndTypeId(dialog, MailboxDialog::kUser, "carla");
        ClickAndTypeId(dialog, MailboxDialog::kPassword, "kennwort");
        // The days field stays disabled until the delete-after-fetch box is ticked.
        EXPECT_FALSE(Shown<QLineEdit>(dialog, MailboxDialog::kDeleteDays)->isEnabled());
        ClickId(dialog, MailboxDialog::kDelete);  // Löschen nach dem Abruf: the days follow
        ClickAndTypeId(dialog, MailboxDialog::kDeleteDays, "3");
        // Fixed recipients enable the recipient field typed next; the record then holds SentToType
        // 1 and that address.
        ClickId(dialog, MailboxDialog::kRecipientsFixed);
        ClickAndTypeId(dialog, MailboxDialog::kRecipient, "carla@firma.example");
        DialogShot(dialog, "mailbox-dialog-pop");
        ClickId(dialog, MailboxDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Accepted);
    EXPECT_EQ(record.Server, "pop.firma.example");
    EXPECT_EQ(record.Username, "carla");
    EXPECT_EQ(record.Userpassword, "kennwort");
    EXPECT_EQ(record.Delete, 1);
    EXPECT_EQ(record.DeleteDays, 3);
    EXPECT_EQ(record.SentToType, 1);
    EXPECT_EQ(record.SendToAdress, "carla@firma.example");
    // With the automatic description on, the description is built from user, server and the
    // unchanged port 110, followed by "(POP)".
    EXPECT_EQ(record.Description, "carla @ pop.firma.example:110 (POP)");
}

TEST_F(MainPathClicks, FolderChooserPutsTheClickedFoldersIntoTheMailbox) {
    // The listing the scripted probe returns for this test, in this order.
    script->answer.folders = {"INBOX", "Sent", "Archiv"};
    MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    POPStructTag record = NewMailbox();
    record.Server = "imap.firma.example";
    record.Username = "dora";
    record.Userpassword = "kennwort";
    drivers.push_back([&](QDialog&) {
        // Choosing IMAP switches the port from 110 to 143.
        ChooseEntry(Shown<QComboBox>(dialog, MailboxDialog::kType), "IMAP");
        EXPECT_EQ(Shown<QComboBox>(dialog, MailboxDialog::kPort)->currentText(), "143");
        // The field starts with INBOX alone, so the check after browsing shows that the chooser's
        // selection replaced it.
        ClickAndTypeId(dialog, MailboxDialog::kFolders, "'INBOX'");
        DialogShot(dialog, "mailbox-dialog-imap");
        ClickId(dialog, MailboxDialog::kBrowseFolders);
        const QString folders = Shown<QPlainTextEdit>(dialog, MailboxDialog::kFolders)->toPlainText();
        EXPECT_TRUE(folders.contains("'Archiv'")) << folders.toStdString();
        EXPECT_TRUE(folders.contains("'Sent'")) << folders.toStdString();
        EXPECT_FALSE(folders.contains("INBOX")) << folders.toStdString();
        ClickId(dialog, MailboxDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    drivers.push_back([&](QDialog& chooser) {
        // Listing() turns false once the asynchronous folder listing has ended; only then does the
        // list hold all three folders.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !static_cast<ImapFolderDialog&>(chooser).Listing(); }, kWaitMs));
        auto* list = Shown<QListWidget>(chooser, ImapFolderDialog::kFolders);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 3);
        DialogShot(chooser, "imap-folder-chooser");
        // Each folder must occur exactly once; a plain click makes it the only selection, a Ctrl
        // click adds to it, so Archiv and Sent end up selected without INBOX.
        const auto click = [list](const QString& folder, Qt::KeyboardModifiers modifiers) {
            const QList<QListWidgetItem*> items = list->findItems(folder, Qt::MatchExactly);
            ASSERT_EQ(items.size(), 1) << folder.toStdString();
            ClickControl(list->viewport(), modifiers, list->visualItemRect(items[0]).center());
        };
        click("Archiv", Qt::NoModifier);
        click("Sent", Qt::ControlModifier);
        ClickId(chooser, ImapFolderDialog::kOk);
        EXPECT_FALSE(chooser.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Accepted);
    EXPECT_EQ(record.Type, 1);
    EXPECT_EQ(record.Port, 143);
    const QString stored = QString::fromStdString(record.IMAPFolderInclude);
    EXPECT_TRUE(stored.contains("'Archiv'") && stored.contains("'Sent'") && !stored.contains("INBOX"))
        << record.IMAPFolderInclude;
    // The probe was asked exactly once, for the mailbox's server.
    ASSERT_EQ(script->Calls().size(), 1u);
    EXPECT_EQ(script->Calls()[0].account.server, "imap.firma.example");
}

// An IMAP mailbox that the scripted probe serves.
POPStructTag ScriptedImapMailbox() {
    POPStructTag record = NewMailbox();
    // Type 1 is the IMAP type that choosing "IMAP" sets in the folder chooser test, with its port
    // 143.
    record.Type = 1;
    record.Port = 143;
    record.Server = "imap.firma.example";
    record.Username = "dora";
    record.Userpassword = "kennwort";
    return record;
}

// A listing that broke off after two folders: the chooser says so, its folders take no clicks,
// and OK leaves the mailbox's folder list as it was.
TEST_F(MainPathClicks, FolderChooserAfterAFailedListingSaysSoAndTakesNoTicks) {
    // The listing fails at the folder step after returning two folders, with this error text in
    // its message.
    script->answer.failed = ConnectionProbe::Step::ListFolders;
    script->answer.error = "Verbindung abgebrochen";
    script->answer.folders = {"INBOX", "Sent"};
    ClickedPrompts answers(QMessageBox::Ok, "folder-chooser-failed");
    MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    POPStructTag record = ScriptedImapMailbox();
    // The kept list names Sent, which the listing has, and Spam, which it lacks.
    record.IMAPFolderIncludeType = kSearchOtherFolders;
    record.IMAPFolderInclude = "'Sent' 'Spam'";
    drivers.push_back([&](QDialog&) {
        ClickId(dialog, MailboxDialog::kBrowseFolders);
        // After the chooser closes, the folder field still holds the kept list unchanged.
        EXPECT_EQ(Shown<QPlainTextEdit>(dialog, MailboxDialog::kFolders)->toPlainText(), "'Sent' 'Spam'");
        ClickId(dialog, MailboxDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    int chooserResult = -1;
    drivers.push_back([&](QDialog& chooser) {
        // Waits for the single error box, so the list is inspected only after the listing has
        // ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.texts.size() == 1; }, kWaitMs));
        auto* list = Shown<QListWidget>(chooser, ImapFolderDialog::kFolders);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 2);
        DialogShot(chooser, "imap-folder-chooser-failed");
        // The list is disabled, so it takes no clicks; Spam, absent from the listing, is not shown
        // at all.
        EXPECT_FALSE(list->isEnabled());
        const QListWidgetItem* inbox = list->findItems("INBOX", Qt::MatchExactly).value(0);
        const QListWidgetItem* sent = list->findItems("Sent", Qt::MatchExactly).value(0);
        ASSERT_TRUE(inbox && sent);
        // The folders of the kept list are shown ticked; a click ticks nothing.
        EXPECT_TRUE(sent->isSelected());
        ClickControl(list->viewport(), Qt::NoModifier, list->visualItemRect(inbox).center());
        // The click at INBOX selects nothing and leaves Sent selected.
        EXPECT_FALSE(inbox->isSelected());
        EXPECT_TRUE(sent->isSelected());
        ClickId(chooser, ImapFolderDialog::kOk);
        EXPECT_FALSE(chooser.isVisible());
        chooserResult = chooser.result();
    });
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Accepted);
    // The chooser's OK still accepts, yet the mailbox's list stays as it was.
    EXPECT_EQ(chooserResult, QDialog::Accepted);
    EXPECT_EQ(answers.texts.join(" / ").toStdString(),
              QString::fromUtf8("Fehler beim Auflisten der Ordner auf dem IMAP Server (Verbindung "
                                "abgebrochen)\n\nDie Auswahl kann nicht geändert werden; die "
                                "Ordnerliste bleibt, wie sie war.")
                  .toStdString());
    EXPECT_EQ(record.IMAPFolderInclude, "'Sent' 'Spam'");
}

// Folder names with umlauts whose quoted, blank-separated list is `characters` characters long.
std::vector<std::string> UmlautFolders(int characters) {
    // Lengths are counted in QString units; every character used here is a single unit, so the
    // count equals the number of characters.
    std::vector<std::string> names;
    int length = 0;
    // Each name is 22 characters long ("Größenüberprüfung " plus four digits), adding 24 for the
    // first name (its two quotes) and 25 for each later one (a blank before it); for 9583 the loop
    // stops after 381 names, at a length of 9524.
    while (length < characters - 60) {
        const std::string name = "Größenüberprüfung " + std::to_string(1000 + names.size());
        names.push_back(name);
        length += (length == 0 ? 0 : 1) + 2 + int(QString::fromStdString(name).size());
    }
    // The last one fills up to the length, with more umlauts.
    const int rest = characters - length - 1 - 2 - 1;
    names.push_back("Z" + [rest] {
        std::string fill;
        for (int i = 0; i < rest; ++i) fill += "ä";
        return fill;
    }());
    return names;
}

// The folder field's form of `folders`: each quoted, separated by blanks.
std::string QuotedFolderList(const std::vector<std::string>& folders) {
    // Joins the names in the given order, the first without a leading blank; an empty vector gives
    // an empty string.
    std::string list;
    for (const std::string& folder : folders) list += (list.empty() ? "'" : " '") + folder + "'";
    return list;
}

// A selection of 9,583 characters takes more of the file's field than it holds: the chooser says
// so in bytes, which the field counts, and says what a letter takes.
TEST_F(MainPathClicks, FolderChooserSaysInBytesWhyASelectionIsTooLong) {
    // Each of the 381 names has four two-byte letters (ö, ß, ü, ü) and the last adds 55 ä's, so
    // the 9583 characters take 9583 + 1524 + 55 = 11162 bytes of UTF-8.
    script->answer.folders = UmlautFolders(9583);
    // The list is sorted before joining, as the chooser puts it together; the character count does
    // not depend on the order.
    const std::string joined = QuotedFolderList(SortFolderNames(script->answer.folders));
    ASSERT_EQ(QString::fromStdString(joined).size(), 9583);
    // Confirms that the data really exceeds the field in bytes while the character count alone
    // would fit under 10237.
    ASSERT_GT(joined.size(), kImapFolderListBytes);
    ClickedPrompts answers(QMessageBox::Ok, "folder-chooser-too-long");
    // The chooser is run on its own, for an empty record and the list "'INBOX'".
    ImapFolderDialog chooser(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    drivers.push_back([&](QDialog&) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser.Listing(); }, kWaitMs));
        auto* list = Shown<QListWidget>(chooser, ImapFolderDialog::kFolders);
        ASSERT_NE(list, nullptr);
        // A click at the first item gives the list focus, so that Ctrl+A reaches it and selects
        // every folder.
        ClickControl(list->viewport(), Qt::NoModifier, list->visualItemRect(list->item(0)).center());
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(list->selectedItems().size(), list->count());
        ClickId(chooser, ImapFolderDialog::kOk);
        // OK refuses the overlong selection and the chooser stays open; Cancel then ends it
        // Rejected.
        EXPECT_TRUE(chooser.isVisible());
        ClickId(chooser, ImapFolderDialog::kCancel);
    });
    std::string folders = "'INBOX'";
    EXPECT_EQ(chooser.RunDialog(POPStructTag{}, folders), QDialog::Rejected);
    // A refused selection leaves the caller's list untouched.
    EXPECT_EQ(folders, "'INBOX'");
    // The byte count in the message is std::string::size, the UTF-8 length, not the character
    // count.
    EXPECT_EQ(answers.texts.join(" / ").toStdString(),
              QString::fromUtf8("Die Auswahl ist zu lang für das Feld 'Ordner': sie belegt %1 Bytes, "
                                "das Feld fasst 10237 Bytes. Ein Buchstabe ohne Umlaut, eine Ziffer "
                                "oder ein Leerzeichen belegt ein Byte, ä, ö, ü und ß belegen je zwei, "
                                "manche anderen Zeichen drei oder vier. Bitte wählen Sie weniger "
                                "Ordner aus.")
                  .arg(joined.size())
                  .toStdString());
}

// The same list pasted into the folder field: refused whole, and told in bytes.
TEST_F(MainPathClicks, MailboxDialogSaysInBytesWhyAPastedFolderListDoesNotFit) {
    // The same 9583-character list, joined in the order generated, is what gets pasted.
    const std::string list = QuotedFolderList(UmlautFolders(9583));
    ASSERT_EQ(QString::fromStdString(list).size(), 9583);
    ClickedPrompts answers(QMessageBox::Ok, "mailbox-folders-pasted");
    MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    POPStructTag record = ScriptedImapMailbox();
    record.IMAPFolderInclude = "'INBOX'";
    drivers.push_back([&](QDialog&) {
        QApplication::clipboard()->setText(QString::fromStdString(list));
        auto* folders = Shown<QPlainTextEdit>(dialog, MailboxDialog::kFolders);
        ASSERT_NE(folders, nullptr);
        // The click focuses the field, so that the keys below reach it through
        // QApplication::focusWidget.
        ClickControl(folders);
        // Ctrl+A selects the whole field, so the paste would replace all of it and the resulting
        // size is the pasted list's own.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        // The paste is refused as a whole: the field still reads 'INBOX'.
        EXPECT_EQ(folders->toPlainText(), "'INBOX'");
        ClickId(dialog, MailboxDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    // The dialog still accepts afterwards, and the record keeps its former list.
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Accepted);
    EXPECT_EQ(record.IMAPFolderInclude, "'INBOX'");
    EXPECT_EQ(answers.texts.join(" / ").toStdString(),
              QString::fromUtf8("Der eingefügte Text passt nicht in das Feld 'Ordner': die Ordnerliste "
                                "belegte damit %1 Bytes, das Feld fasst 10237 Bytes. Ein Buchstabe "
                                "ohne Umlaut, eine Ziffer oder ein Leerzeichen belegt ein Byte, ä, ö, "
                                "ü und ß belegen je zwei, manche anderen Zeichen drei oder vier. Es "
                                "wurde nichts eingefügt.")
                  .arg(list.size())
                  .toStdString());
}

// The same list written into the file by hand: the mailbox dialog's OK says it in bytes too.
TEST_F(MainPathClicks, MailboxDialogSaysInBytesWhyAHandWrittenFolderListIsTooLong) {
    const std::string list = QuotedFolderList(UmlautFolders(9583));
    ASSERT_EQ(QString::fromStdString(list).size(), 9583);
    ClickedPrompts answers(QMessageBox::Ok, "mailbox-folders-too-long");
    MailboxDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    POPStructTag record = ScriptedImapMailbox();
    // The overlong list arrives in the record, as if read from a hand-edited file.
    record.IMAPFolderInclude = list;
    drivers.push_back([&](QDialog&) {
        // OK is refused with one message and the dialog stays open; Cancel then ends it Rejected.
        ClickId(dialog, MailboxDialog::kOk);
        EXPECT_TRUE(dialog.isVisible());
        ClickId(dialog, MailboxDialog::kCancel);
    });
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Rejected);
    ASSERT_EQ(answers.texts.size(), 1);
    // Only the opening sentence, with the UTF-8 byte count, is compared.
    EXPECT_TRUE(
        answers.texts[0].startsWith(QString::fromUtf8("Die Ordnerliste ist zu lang für das Feld 'Ordner': "
                                                      "sie belegt %1 Bytes, das Feld fasst 10237 Bytes.")
                                        .arg(list.size())))
        << answers.texts[0].toStdString();
}

TEST_F(MainPathClicks, SmtpServerDialogTakesTheTypedServerWithLogin) {
    SmtpServerDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    SMTPStructTag record;
    ResetSMTPStruct(record);
    // Port 25 is the preset that the typed 465 replaces.
    record.Port = 25;
    record.Active = 1;
    record.DescriptionAuto = 1;
    drivers.push_back([&](QDialog&) {
        ClickAndTypeId(dialog, SmtpServerDialog::kServer, "smtp.firma.example");
        ClickAndTypeId(dialog, SmtpServerDialog::kPort, "465");
        // User and password stay disabled until the login box is ticked.
        EXPECT_FALSE(Shown<QComboBox>(dialog, SmtpServerDialog::kUser)->isEnabled());
        EXPECT_FALSE(Shown<QLineEdit>(dialog, SmtpServerDialog::kPassword)->isEnabled());
        ClickId(dialog, SmtpServerDialog::kLogin);  // Anmelden: user name and password follow
        ClickAndTypeId(dialog, SmtpServerDialog::kUser, "emil");
        ClickAndTypeId(dialog, SmtpServerDialog::kPassword, "kennwort");
        ClickId(dialog, SmtpServerDialog::kSsl);
        ClickAndTypeId(dialog, SmtpServerDialog::kDomain, "firma.example");
        DialogShot(dialog, "smtp-server-dialog");
        ClickId(dialog, SmtpServerDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Accepted);
    EXPECT_EQ(record.Server, "smtp.firma.example");
    EXPECT_EQ(record.Port, 465);
    EXPECT_EQ(record.SSL, 1);
    EXPECT_EQ(record.Login, 1);
    EXPECT_EQ(record.Username, "emil");
    EXPECT_EQ(record.Userpassword, "kennwort");
    EXPECT_EQ(record.Domain, "firma.example");
    // The automatic description adds "(SSL)" after "(SMTP)" because SSL was ticked.
    EXPECT_EQ(record.Description, "emil @ smtp.firma.example:465 (SMTP) (SSL)");
}

// OK with the domain field left empty: the question says what belongs there, and Enter
// goes on (an empty list loses nothing).
TEST_F(MainPathClicks, TheEmptyDomainQuestionSaysWhatBelongsThere) {
    SmtpServerDialog dialog(ConfigDialogUnits(), "hilfe.example.org", ScriptedProbes(script));
    SMTPStructTag record;
    ResetSMTPStruct(record);
    record.Port = 25;
    record.Active = 1;
    record.DescriptionAuto = 1;
    // A domain is preset so that the test has to empty the field.
    record.Domain = "firma.example";
    EnterAtEveryBox enter("smtp-empty-domain");
    drivers.push_back([&](QDialog&) {
        ClickAndTypeId(dialog, SmtpServerDialog::kServer, "smtp.firma.example");
        ClickAndTypeId(dialog, SmtpServerDialog::kDomain, "");
        // The Delete key goes to the field that the click focused and removes the preset domain,
        // so OK meets an empty field.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        ClickId(dialog, SmtpServerDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(record, {}, language), QDialog::Accepted);
    // Exactly one question must come, answered Yes by Enter, so the dialog accepts with an empty
    // domain.
    ASSERT_EQ(enter.answers.size(), 1u);
    const QString told = enter.answers[0].text;
    EXPECT_TRUE(told.startsWith(QString::fromUtf8("Sie haben das Feld 'Domänen' leer gelassen.")))
        << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromUtf8("Maildomänen hin, für die dieser Server Mails annimmt")))
        << told.toStdString();
    EXPECT_TRUE(told.contains("example.com")) << told.toStdString();
    EXPECT_TRUE(told.endsWith("Wollen Sie fortfahren?")) << told.toStdString();
    EXPECT_EQ(enter.answers[0].pressed, QMessageBox::Yes);
    EXPECT_EQ(record.Domain, "");
}

TEST_F(MainPathClicks, ExternalProgramsPageAddsAProgramByClicks) {
    WriteFile(file, kQuietConfiguration);
    ConfigDialog dialog(ConfigDialogUnits());
    // The action text is looked up in the message texts at kFirstActionText plus the action's
    // value, the same text that the action drop-down offers.
    const QString tagAction = QString::fromStdString(GetMessageText(kFirstActionText + kReturnTagSubject));
    drivers.push_back([&](QDialog&) {
        ClickTab(dialog.Tabs(), 2);
        ExternalPage& page = *dialog.ProgramsPage();
        auto* list = Shown<QTreeWidget>(page, ExternalPage::kList);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        // Add opens the program dialog (the second driver); after it is accepted the list has two
        // rows and shows the new description.
        ClickId(page, ExternalPage::kAddExtern);
        EXPECT_EQ(list->topLevelItemCount(), 2);
        EXPECT_NE(RowShowing(list, "Virenscan"), nullptr);
        ClickId(dialog, ConfigDialog::kOk);
        EXPECT_FALSE(dialog.isVisible());
    });
    drivers.push_back([&](QDialog& program) {
        ClickAndTypeId(program, ExternalProgramDialog::kDescription, "Virenscan");
        ClickAndTypeId(program, ExternalProgramDialog::kProgram, "/usr/bin/clamdscan");
        ClickAndTypeId(program, ExternalProgramDialog::kParameter, "--no-summary %s");
        ChooseEntry(Shown<QComboBox>(program, ExternalProgramDialog::kAction), tagAction);
        ClickAndTypeId(program, ExternalProgramDialog::kTag, "[VIRUS]");
        DialogShot(program, "external-program-dialog");
        ClickId(program, ExternalProgramDialog::kOk);
        EXPECT_FALSE(program.isVisible());
    });
    EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Accepted);

    ConfigStructTag config;
    ExternStructList programs;
    ReadAllExternStructs(config, programs, file, 0);
    // The existing program stays at index 0, so the added one is read back at index 1.
    ASSERT_EQ(programs.size(), 2u);
    const ExternStructTag& added = programs[1];
    EXPECT_EQ(added.Description, "Virenscan");
    EXPECT_EQ(added.Program, "/usr/bin/clamdscan");
    EXPECT_EQ(added.Parameter, "--no-summary %s");
    EXPECT_EQ(added.ReturnValueAction, kReturnTagSubject);
    EXPECT_EQ(added.ReturnValueAction_Tag, "[VIRUS]");
    EXPECT_EQ(added.Active, 1);
}

TEST_F(MainPathClicks, TestMailGoesOutWithTheTypedAddresses) {
    // Clicks OK at the server's answer box and records its text.
    ClickedPrompts answers(QMessageBox::Ok, "test-mail-answer");
    TestMailDialog dialog(ConfigDialogUnits(), ScriptedProbes(script));
    SMTPStructTag server;
    ResetSMTPStruct(server);
    server.Active = 1;
    server.Description = "Versand";
    server.Server = "smtp.firma.example";
    server.Port = 25;
    drivers.push_back([&](QDialog&) {
        ClickAndTypeId(dialog, TestMailDialog::kSender, "absender@firma.example");
        ClickAndTypeId(dialog, TestMailDialog::kRecipient, "empfaenger@firma.example");
        DialogShot(dialog, "test-mail-dialog");
        ClickId(dialog, TestMailDialog::kStart);
        // The sending happens asynchronously, so the test waits for the answer box before closing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.texts.isEmpty(); }, kWaitMs));
        // Escape closes it, as the window's close button does.
        QTest::keyClick(dialog.windowHandle(), Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
    });
    // The run's return value is not checked; what counts is what was sent and saved.
    dialog.RunDialog({server}, file, language);
    EXPECT_EQ(answers.texts, QStringList{"Die Mail wurde vom Server angenommen"});
    const std::vector<ProbeScript::Call> calls = script->Calls();
    // Exactly one send through the probe, with the typed sender and recipient and the given
    // server.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sender, "absender@firma.example");
    EXPECT_EQ(calls[0].recipient, "empfaenger@firma.example");
    EXPECT_EQ(calls[0].account.server, "smtp.firma.example");
    // The typed addresses are stored in the file under SMTPTest as FROM.0 and To.0.
    EXPECT_EQ(Setting("SMTPTest", "FROM.0"), "absender@firma.example");
    EXPECT_EQ(Setting("SMTPTest", "To.0"), "empfaenger@firma.example");
}

}  // namespace
