// The mailbox and SMTP server page inside the configuration dialog: its rows, its buttons on
// a fixture configuration, and what the dialog's OK then writes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigDialog.h"
#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/ServerListPage.h"
#include "config/SmtpServerDialog.h"
#include "config/TestMailDialog.h"
#include "config/kit/WindowControls.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/LanguageClass.h"
#include "foundation/Paths.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace {

// Passed to ConfigDialog. The expected texts and rows here do not depend on it.
constexpr DialogUnits kUnits{6, 13};

using enum ServerListPage::Id;

// The configuration dialog on a copy of the fixture file, its message boxes answered with
// `answer` and recorded.
class ServerListPageTest : public testing::Test {
  protected:
    void SetUp() override {
        // The dialog works on its own copy of the fixture, so saving can change the file without
        // touching the test data.
        std::filesystem::copy_file(std::string(ZORVAN_CONFIG_TEST_DATA) + "/list-open.Config", file);
        // Every message box is recorded with its owner, text, caption and buttons. onPrompt runs
        // while the box would be open, so a test can inspect the page at exactly that moment.
        Seams().prompt = [this](QWidget* owner, const QString& text, const QString& caption,
                                QMessageBox::Icon, QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
            seams.prompts.push_back({owner, text, caption, buttons, defaultButton});
            if (seams.onPrompt) seams.onPrompt();
            // The box gets `answer` only if it offers that button. For example, No on a Yes/No box
            // returns No, but on an OK-only box it returns Ok.
            return buttons.testFlag(answer) ? answer : QMessageBox::Ok;
        };
        dialog = std::make_unique<ConfigDialog>(kUnits);
        // If Open fails, the failure message lists every prompt it raised.
        ASSERT_TRUE(dialog->Open(file, language)) << seams.PromptTexts().join("/").toStdString();
        // The page belongs to the dialog and stays valid only while `dialog` lives.
        page = dialog->ListPage();
    }

    QTreeWidget* List(int id) const { return page->Controls().As<QTreeWidget>(id); }
    QWidget* Control(int id) const { return page->Controls().Get(id); }
    void Click(int id) const { page->Controls().As<QPushButton>(id)->click(); }
    void Select(int listId, std::initializer_list<int> rows) const {
        // Clearing first makes the selection exactly `rows`, with nothing left over from earlier
        // steps.
        List(listId)->clearSelection();
        for (int row : rows) List(listId)->topLevelItem(row)->setSelected(true);
    }
    // The row's cells joined by "|", readable in a failure.
    std::string Row(int listId, int row) const {
        QStringList texts;
        const QTreeWidgetItem* item = List(listId)->topLevelItem(row);
        for (int column = 0; column < List(listId)->columnCount(); ++column)
            texts.push_back(item->text(column));
        return texts.join('|').toStdString();
    }
    std::string Cell(int listId, int row, int column) const {
        return List(listId)->topLevelItem(row)->text(column).toStdString();
    }
    std::vector<std::string> POPDescriptions() const {
        std::vector<std::string> descriptions;
        // Reads the page's records, not the list rows, so it shows what a save would write.
        for (const POPStructTag& record : page->Mailboxes()) descriptions.push_back(record.Description);
        return descriptions;
    }

    TempDir dir{"zorvan list page"};
    std::string file = Paths::FromProgramDir(dir.Path()).ConfigFileName;
    LanguageClass language = GermanTexts();
    ScriptedSeams seams;
    // Yes confirms deletes by default. A test sets No to decline a delete.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    std::unique_ptr<ConfigDialog> dialog;
    ServerListPage* page = nullptr;
};

// The fixture holds three mailboxes and two servers. The counters say "unbegrenzt" because no
// limit applies.
TEST_F(ServerListPageTest, RowsShowEachRecordWithItsIdAndTheCounters) {
    ASSERT_EQ(List(kPOPList)->topLevelItemCount(), 3);
    // A STARTTLS mailbox or server is encrypted too.
    EXPECT_EQ(Row(kPOPList, 0),
              "Vertrieb|Aktiv|POP3|pop.firma.local:995|vertrieb|Automatisch|Ja, nach 14 Tagen|Ja");
    EXPECT_EQ(Row(kPOPList, 1), "Archiv|Aktiv|IMAP|imap.firma.local:143||archiv@firma.local|Nein|Ja");
    EXPECT_EQ(Cell(kPOPList, 2, 7), "Nein");
    ASSERT_EQ(List(kSMTPList)->topLevelItemCount(), 2);
    EXPECT_EQ(Row(kSMTPList, 0), "Exchange|Aktiv|mail.firma.local:25|-|Nein|Ja|firma.local firma.de");
    EXPECT_EQ(Row(kSMTPList, 1), "Relay|Aktiv|relay.firma.local:587|relay|Ja||firma.com");
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(ListRowData(List(kPOPList)->topLevelItem(row)), page->Mailboxes()[row].id);
    EXPECT_EQ(page->Controls().As<QLabel>(kPOPCounter)->text(),
              QString::fromUtf8("3 von unbegrenzt Einträgen"));
    EXPECT_EQ(page->Controls().As<QLabel>(kSMTPCounter)->text(),
              QString::fromUtf8("2 von unbegrenzt Einträgen, 3 von unbegrenzt Domänen"));
}

// Worked row {1, 14, 7, 1}: Delete with 14 days gives "Ja, nach 14 Tagen"; SSL 7 gives "Nein" for
// the mailbox, but the server shows "Ja" because its login is 1. Days 0 and −3 both give "Ja,
// sofort".
TEST_F(ServerListPageTest, DeleteAndSecurityCellsFollowTheirValues) {
    // The security cells say what the service does (MailboxEncrypted, SmtpEncrypted): a
    // hand-edited 7 connects in plain text; an SMTP server uses TLS only with its login.
    struct Case {
        int remove, days, ssl, login;
        const char* deleteText;
        const char* mailboxSsl;
        const char* serverSsl;
    };
    const Case cases[] = {
        {0, 5, 0, 1, "Nein", "Nein", "Nein"},
        {1, 0, 1, 1, "Ja, sofort", "Ja", "Ja"},
        {1, -3, 2, 1, "Ja, sofort", "Ja", "Ja"},
        {1, 1, 0, 0, "Ja, am nächsten Tag", "Nein", "Nein"},
        {1, 14, 7, 1, "Ja, nach 14 Tagen", "Nein", "Ja"},
        {0, 0, 1, 0, "Nein", "Ja", "Nein"},
        {0, 0, 1, 2, "Nein", "Ja", "Nein"},
        {0, 0, -1, 1, "Nein", "Nein", "Ja"},
    };
    // Both lists are emptied, so row i of each list is case i.
    page->Mailboxes().clear();
    page->Servers().clear();
    for (const Case& c : cases) {
        POPStructTag mailbox;
        mailbox.Delete = c.remove;
        mailbox.DeleteDays = c.days;
        mailbox.SSL = c.ssl;
        page->Mailboxes().push_back(mailbox);
        SMTPStructTag server;
        server.SSL = c.ssl;
        server.Login = c.login;
        page->Servers().push_back(server);
    }
    // Changing Mailboxes() and Servers() directly does not refresh the lists, so they are filled
    // explicitly.
    page->FillPOPList();
    page->FillSMTPList();
    for (int row = 0; row < int(std::size(cases)); ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Cell(kPOPList, row, 6), cases[row].deleteText);
        EXPECT_EQ(Cell(kPOPList, row, 7), cases[row].mailboxSsl);
        EXPECT_EQ(Cell(kSMTPList, row, 4), cases[row].serverSsl);
    }
}

TEST_F(ServerListPageTest, ButtonsFollowTheNumberOfSelectedRows) {
    // With nothing selected, every button that acts on rows is disabled, but the test mail needs
    // only a server to exist.
    for (int id : {kCopyPOP, kDeletePOP, kEditPOP, kActivatePOP, kDeactivatePOP, kCopySMTP, kDeleteSMTP,
                   kEditSMTP, kDefaultSMTP, kActivateSMTP, kDeactivateSMTP})
        EXPECT_FALSE(Control(id)->isEnabled()) << id;
    EXPECT_TRUE(Control(kTestMail)->isEnabled());
    Select(kPOPList, {0, 2});
    Select(kSMTPList, {0, 1});
    for (int id : {kCopyPOP, kDeletePOP, kEditPOP, kCopySMTP, kDeleteSMTP, kEditSMTP})
        EXPECT_TRUE(Control(id)->isEnabled()) << id;
    // With two rows selected, copy, delete and edit work, but activate, deactivate and default
    // need exactly one row.
    for (int id : {kActivatePOP, kDeactivatePOP, kDefaultSMTP, kActivateSMTP, kDeactivateSMTP})
        EXPECT_FALSE(Control(id)->isEnabled()) << id;
    Select(kSMTPList, {1});
    for (int id : {kDefaultSMTP, kActivateSMTP, kDeactivateSMTP}) EXPECT_TRUE(Control(id)->isEnabled()) << id;

    // Every server deleted: no message, and nothing left to send a test mail through.
    Select(kSMTPList, {0, 1});
    // Deleting every server asks only the confirmation. There is no message about the default,
    // because no server is left to become it.
    Click(kDeleteSMTP);
    EXPECT_TRUE(page->Servers().empty());
    EXPECT_EQ(seams.PromptTexts(), QStringList{Text(kTextServerListAskDelete)});
    EXPECT_FALSE(Control(kTestMail)->isEnabled());
}

// Each button on the fixture, then the dialog's OK: the file written is the golden one.
TEST_F(ServerListPageTest, OperationsSavedThroughTheDialogGiveTheGoldenFile) {
    // Ids are checked relative to the configuration's NextID, so the test does not depend on the
    // fixture's value.
    const int nextId = dialog->Settings().NextID;
    Select(kPOPList, {0, 2});
    // Copying rows 0 and 2 opens no dialog and appends two records with consecutive ids. The copy
    // of row 2 has DescriptionAuto 0.
    Click(kCopyPOP);
    EXPECT_EQ(seams.children, 0);
    ASSERT_EQ(page->Mailboxes().size(), 5u);
    EXPECT_EQ(page->Mailboxes()[3].id, nextId);
    EXPECT_EQ(page->Mailboxes()[4].id, nextId + 1);
    EXPECT_EQ(page->Mailboxes()[4].DescriptionAuto, 0);

    Select(kPOPList, {1});
    Click(kDeactivatePOP);
    Select(kPOPList, {2});
    // With No, the delete is declined and all five records remain. The retry with Yes removes row
    // 2.
    answer = QMessageBox::No;
    Click(kDeletePOP);
    EXPECT_EQ(page->Mailboxes().size(), 5u);
    Select(kPOPList, {2});
    answer = QMessageBox::Yes;
    Click(kDeletePOP);
    EXPECT_EQ(POPDescriptions(),
              (std::vector<std::string>{"Vertrieb", "Archiv", "Vertrieb Kopie", "Einkauf Kopie"}));

    // A cancelled add leaves its id used.
    Click(kAddPOP);
    EXPECT_EQ(seams.children, 1);
    EXPECT_EQ(page->Mailboxes().size(), 4u);
    EXPECT_EQ(dialog->Settings().NextID, nextId + 3);

    Select(kSMTPList, {1});
    // The default flag moves to row 1, so column 5 is empty in row 0 and reads "Ja" in row 1.
    Click(kDefaultSMTP);
    EXPECT_EQ(Cell(kSMTPList, 0, 5), "");
    EXPECT_EQ(Cell(kSMTPList, 1, 5), "Ja");
    Select(kSMTPList, {0});
    Click(kCopySMTP);
    ASSERT_EQ(page->Servers().size(), 3u);
    EXPECT_EQ(page->Servers()[2].Description, "Exchange Kopie");
    // The copied server gets the next id, nextId + 3.
    EXPECT_EQ(page->Servers()[2].id, nextId + 3);
    // The default deleted: the first server left becomes it, and the user is told.
    const size_t promptsBefore = seams.prompts.size();
    Select(kSMTPList, {1});
    // Row 1 is the default set above. Deleting it raises two prompts in order, the confirmation
    // and then the notice, and the first server left becomes the default.
    Click(kDeleteSMTP);
    EXPECT_EQ(seams.PromptTexts().mid(promptsBefore),
              (QStringList{Text(kTextServerListAskDelete), Text(kTextInfoDefaultSMTP)}));
    EXPECT_EQ(page->Servers()[0].Default, 1);
    Select(kSMTPList, {1});
    Click(kDeactivateSMTP);

    seams.prompts.clear();
    // OK writes the configuration, which must match the golden file byte for byte.
    dialog->Controls().As<QPushButton>(ConfigDialog::kOk)->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();
    EXPECT_EQ(ReadFile(file), ReadFile(std::string(ZORVAN_CONFIG_TEST_DATA) + "/list-saved.Config"));
}

TEST_F(ServerListPageTest, EditingSeveralRowsGoesOnUntilTheFirstCancel) {
    QStringList shown;
    // The first edit accepts a new description that ValidateAndStore has copied into the record.
    // The second edit is rejected, so the third selected row is never opened.
    seams.onChild = [&](QDialog& child) {
        auto& mailbox = static_cast<MailboxDialog&>(child);
        auto* description = mailbox.Controls().As<QComboBox>(MailboxDialog::kDescription);
        shown.push_back(description->currentText());
        if (shown.size() > 1) return int(QDialog::Rejected);
        description->setEditText("Vertrieb neu");
        mailbox.ValidateAndStore();
        return int(QDialog::Accepted);
    };
    Select(kPOPList, {0, 1, 2});
    Click(kEditPOP);
    EXPECT_EQ(shown.join('|').toStdString(), "Vertrieb|Archiv");
    EXPECT_EQ(POPDescriptions(), (std::vector<std::string>{"Vertrieb neu", "Archiv", "Einkauf"}));
    // The selection is cleared after editing, even though the edits stopped at a cancel.
    EXPECT_TRUE(List(kPOPList)->selectedItems().isEmpty());

    // A double click edits the selected row as the button does.
    shown.clear();
    Select(kPOPList, {2});
    // The signal is emitted directly, with no real mouse, to take the same path as the edit
    // button.
    emit List(kPOPList)->itemDoubleClicked(List(kPOPList)->topLevelItem(2), 0);
    EXPECT_EQ(shown.join('|').toStdString(), "Einkauf");
}

TEST_F(ServerListPageTest, TheFirstServerAddedBecomesTheDefaultWithoutAMessage) {
    Select(kSMTPList, {0, 1});
    Click(kDeleteSMTP);
    ASSERT_TRUE(page->Servers().empty());
    seams.prompts.clear();
    // Each add is accepted unchanged, so the records keep the defaults a new server gets.
    seams.onChild = [&](QDialog& child) {
        EXPECT_NE(qobject_cast<SmtpServerDialog*>(&child), nullptr);
        return int(QDialog::Accepted);
    };
    Click(kAddSMTP);
    Click(kAddSMTP);
    ASSERT_EQ(page->Servers().size(), 2u);
    EXPECT_EQ(page->Servers()[0].Default, 1);
    EXPECT_EQ(page->Servers()[1].Default, 0);
    // The first server added becomes the default with no message. The second is not the default
    // and takes the next id. Port 25 and Active 1 come from the new record.
    EXPECT_EQ(page->Servers()[1].id, page->Servers()[0].id + 1);
    EXPECT_EQ(page->Servers()[0].Port, 25);
    EXPECT_EQ(page->Servers()[0].Active, 1);
    EXPECT_TRUE(seams.prompts.empty()) << seams.PromptTexts().join("/").toStdString();
    EXPECT_TRUE(Control(kTestMail)->isEnabled());
}

// The test mail gets the servers as they stand on the page, saved or not.
TEST_F(ServerListPageTest, TheTestMailOffersThePagesServers) {
    // The copy exists only on the page, which makes three servers there while the file still has
    // two.
    Select(kSMTPList, {0});
    Click(kCopySMTP);
    int offered = -1;
    seams.onChild = [&](QDialog& child) {
        EXPECT_NE(qobject_cast<TestMailDialog*>(&child), nullptr);
        // The combo box is found by its object name, and its entry count is the number of servers
        // offered.
        if (auto* servers = child.findChild<QComboBox*>(QStringLiteral("c1137"))) offered = servers->count();
        return int(QDialog::Rejected);
    };
    Click(kTestMail);
    EXPECT_EQ(seams.children, 1);
    EXPECT_EQ(offered, 3);
}

// A row whose record has gone: the list is rebuilt first, then the message of its kind.
TEST_F(ServerListPageTest, ARowWithoutItsRecordRebuildsTheListThenTellsTheUser) {
    const struct {
        int list, button, code;
    } cases[] = {
        {kPOPList, kCopyPOP, kTextErrorEditPOP},
        {kPOPList, kDeletePOP, kTextErrorDeletePOP},
        {kPOPList, kEditPOP, kTextErrorEditPOP},
        {kPOPList, kActivatePOP, kTextErrorActivatePOP},
        {kPOPList, kDeactivatePOP, kTextErrorDeactivatePOP},
        {kSMTPList, kCopySMTP, kTextErrorEditSMTP},
        {kSMTPList, kDeleteSMTP, kTextErrorDeleteSMTP},
        {kSMTPList, kEditSMTP, kTextErrorEditSMTP},
        {kSMTPList, kDefaultSMTP, kTextErrorDefaultSMTP},
        {kSMTPList, kActivateSMTP, kTextErrorActivateSMTP},
        {kSMTPList, kDeactivateSMTP, kTextErrorDeactivateSMTP},
    };
    // Six copies of each record are added. After the five mailbox cases and the six server cases
    // each erase a first record, the lists still have rows: 9 − 5 mailboxes and 8 − 6 servers.
    for (int n = 0; n < 6; ++n) {
        page->Mailboxes().push_back(page->Mailboxes()[0]);
        page->Mailboxes().back().id = 200 + n;
        page->Servers().push_back(page->Servers()[1]);
        page->Servers().back().id = 300 + n;
    }
    page->FillPOPList();
    page->FillSMTPList();
    int rowsWhenTold = -1;
    seams.onChild = [](QDialog&) { return int(QDialog::Accepted); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        const bool mailbox = c.list == kPOPList;
        Select(c.list, {0});
        // Row 0 stays selected while its record is erased underneath it, so the row points at a
        // record that no longer exists.
        if (mailbox)
            page->Mailboxes().erase(page->Mailboxes().begin());
        else
            page->Servers().erase(page->Servers().begin());
        const int records = int(mailbox ? page->Mailboxes().size() : page->Servers().size());
        seams.prompts.clear();
        // Records the list's row count at the moment the message appears. This proves the list was
        // rebuilt before the user was told.
        seams.onPrompt = [&] { rowsWhenTold = List(c.list)->topLevelItemCount(); };
        Click(c.button);
        ASSERT_FALSE(seams.prompts.empty());
        EXPECT_EQ(seams.prompts.back().text.toStdString(), Text(c.code).toStdString());
        // No child dialog opens for a row whose record has gone.
        EXPECT_EQ(seams.children, 0);
        EXPECT_EQ(rowsWhenTold, records);
    }
}

// After a change the list shows no selection and the same first row, though rebuilt.
TEST_F(ServerListPageTest, ARefillKeepsTheFirstVisibleRowAndSelectsNothing) {
    // Forty more mailboxes make the list long enough to scroll. Showing the dialog at 900 × 600
    // gives the viewport real geometry for itemAt.
    for (int n = 0; n < 40; ++n) {
        POPStructTag mailbox = page->Mailboxes()[2];
        mailbox.id = 100 + n;
        mailbox.Description = "Postfach " + std::to_string(n);
        page->Mailboxes().push_back(mailbox);
    }
    page->FillPOPList();
    dialog->resize(900, 600);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QTreeWidget* list = List(kPOPList);
    list->scrollToItem(list->topLevelItem(15), QAbstractItemView::PositionAtTop);
    // The item at the viewport's (0, 0) is the first visible row.
    ASSERT_EQ(list->indexOfTopLevelItem(list->itemAt(0, 0)), 15);
    Select(kPOPList, {18});
    Click(kDeactivatePOP);
    EXPECT_EQ(page->Mailboxes()[18].Active, 0);
    // Deactivating row 18 rebuilds the list, yet row 15 is still at the top. Nothing is selected
    // afterwards, so deactivate is disabled again.
    EXPECT_EQ(list->indexOfTopLevelItem(list->itemAt(0, 0)), 15);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_FALSE(Control(kDeactivatePOP)->isEnabled());
    SaveScreenshot(*dialog, "config-list-page");
}

}  // namespace
