// The external programs page (program list, unsafe attachments) and the external program
// dialog, driven through their buttons with the seams scripted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/ExternalPage.h"
#include "config/ExternalProgramDialog.h"
#include "config/LanguageTexts.h"
#include "config/kit/QtGerman.h"
#include "config/kit/TabControl.h"
#include "config/kit/WindowControls.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/LanguageClass.h"
#include "testsupport/TempDir.h"

namespace {

// Fixed dialog units shared by the page, its tab and every dialog here, so that layouts do not
// depend on the installed fonts; the Screenshot test measures real units instead.
constexpr DialogUnits kUnits{6, 13};

// Derives the program path and log file from the description: Program(0, "virenscan") gives
// "/usr/local/bin/virenscan" and "/var/log/virenscan.log". Every record gets the same address and
// tag, so the dialog's address history holds just one entry.
ExternStructTag Program(int id, const std::string& description, int active = 1, int action = 0) {
    ExternStructTag record;
    record.id = id;
    record.Active = active;
    record.Description = description;
    record.Program = "/usr/local/bin/" + description;
    record.Parameter = "%s";
    record.ReturnValueAction = action;
    record.ReturnValueAction_Adress = "admin@example.org";
    record.ReturnValueAction_Tag = "[Fehler]";
    record.LogFileName = "/var/log/" + description + ".log";
    return record;
}

// Keeps list order, so a single comparison checks both the contents and the order of the records.
std::vector<std::string> Descriptions(const ExternStructList& list) {
    std::vector<std::string> descriptions;
    for (const ExternStructTag& record : list) descriptions.push_back(record.Description);
    return descriptions;
}

// The page inside a tab control, as the configuration dialog holds it, with three programs
// read from a file (ids 0 to 2) and NextID 3.
class ExternalPageTest : public testing::Test {
  protected:
    // The settings are filled before the page is built from them. The page is placed in the tab
    // control before TakeControls. The programs are set before FillExternList builds the rows from
    // them.
    void SetUp() override {
        // Ids 0 to 2 are taken, so the first record added or copied gets 3.
        settings.NextID = 3;
        settings.Type = 1;
        // Given unsorted and without outer dots; the page lists them sorted as bat, com, exe, scr.
        settings.List = "exe.com.scr.bat";
        page = new ExternalPage(language, settings, kUnits);
        ASSERT_EQ(tabs.AddTab(page, QStringLiteral("Externe Programme"), ExternalPage::Template(), kUnits),
                  0);
        page->TakeControls();
        // Actions 2, 3 and 4 make the three rows show the address form, the tag form and the plain
        // delete text of the action column.
        page->Programs() = {Program(0, "virenscan", 1, 2), Program(1, "archiv", 0, 3),
                            Program(2, "zaehler", 1, 4)};
        page->FillExternList();
        page->ShowAttachments(settings);
        tabs.resize(900, 600);
        // Every child dialog the page opens is routed to Answer; the cast assumes it is an
        // ExternalProgramDialog.
        seams.onChild = [this](QDialog& dialog) {
            return Answer(static_cast<ExternalProgramDialog&>(dialog));
        };
    }

    // Each dialog in turn: the description gets `edits` text, then OK, or Cancel once the
    // answers run out.
    int Answer(ExternalProgramDialog& dialog) {
        // Records the text the dialog opened with, before any edit; the size of `shown` also
        // numbers the dialogs so far.
        shown.push_back(dialog.Controls().As<QComboBox>(ExternalProgramDialog::kDescription)->currentText());
        // With edits {"geprüft"}, the second dialog makes shown.size() 2, which is greater than 1,
        // so that dialog is cancelled.
        if (shown.size() > edits.size()) return QDialog::Rejected;
        dialog.Controls()
            .As<QComboBox>(ExternalProgramDialog::kDescription)
            ->setEditText(edits[shown.size() - 1]);
        // The result starts as Rejected, so it reads Accepted only if the OK handler really
        // accepts. A refused OK, such as one with an empty field, leaves it Rejected.
        dialog.setResult(QDialog::Rejected);
        dialog.Controls().As<QPushButton>(ExternalProgramDialog::kOk)->click();
        // This value is what the page receives as the outcome of running the dialog.
        return dialog.result();
    }

    QTreeWidget* List() const { return page->Controls().As<QTreeWidget>(ExternalPage::kList); }
    QListWidget* Extensions() const { return page->Controls().As<QListWidget>(ExternalPage::kExtensions); }
    QPushButton* Button(int id) const { return page->Controls().As<QPushButton>(id); }
    // Clears the selection first, so only the given rows end up selected; the order of `rows` does
    // not matter, which lets the tests show that the page works in row order.
    void Select(std::initializer_list<int> rows) {
        List()->clearSelection();
        for (int row : rows) List()->topLevelItem(row)->setSelected(true);
    }
    // Reads the extension list from top to bottom, so the comparisons also check the sorting.
    QStringList Entries() const {
        QStringList entries;
        for (int row = 0; row < Extensions()->count(); ++row)
            entries.push_back(Extensions()->item(row)->text());
        return entries;
    }
    // Fills the field and clicks Add, the same path a user takes.
    void AddExtension(const QString& text) {
        page->Controls().As<QLineEdit>(ExternalPage::kExtension)->setText(text);
        Button(ExternalPage::kAddExtension)->click();
    }
    // Reads into a fresh ConfigStructTag so that only what ReadAttachments writes is seen.
    std::string SavedList() {
        ConfigStructTag saved;
        page->ReadAttachments(saved);
        return saved.List;
    }

    LanguageClass language = GermanTexts();
    ConfigStructTag settings;
    TabControl tabs;
    ExternalPage* page = nullptr;
    ScriptedSeams seams;
    QStringList edits;  // the descriptions the dialogs are given, one per dialog
    QStringList shown;  // the descriptions the dialogs opened with
};

// Row 0 has action 2 and shows its address in parentheses. Row 1 has action 3 and shows its tag.
// Row 2 has action 4, which shows no target.
TEST_F(ExternalPageTest, RowsShowEachProgramWithItsIdAndTheActionWithItsTarget) {
    ASSERT_EQ(List()->columnCount(), 6);
    EXPECT_EQ(List()->headerItem()->text(0), Text(kTextExternalColumn0));
    EXPECT_EQ(List()->headerItem()->text(5), Text(kTextExternalColumn0 + 5));
    ASSERT_EQ(List()->topLevelItemCount(), 3);
    const QTreeWidgetItem* first = List()->topLevelItem(0);
    EXPECT_EQ(first->text(0), "virenscan");
    EXPECT_EQ(first->text(1), Text(kTextExternalActive));
    EXPECT_EQ(first->text(2),
              QString::fromUtf8("Ungleich Null an andere Adresse schicken (admin@example.org)"));
    EXPECT_EQ(first->text(3), "/usr/local/bin/virenscan");
    EXPECT_EQ(first->text(4), "%s");
    EXPECT_EQ(first->text(5), "/var/log/virenscan.log");
    EXPECT_EQ(List()->topLevelItem(1)->text(1), Text(kTextExternalInactive));
    EXPECT_EQ(List()->topLevelItem(1)->text(2),
              QString::fromUtf8("Ungleich Null Betreff Text vostellen ([Fehler])"));
    EXPECT_EQ(List()->topLevelItem(2)->text(2), QString::fromUtf8("Ungleich Null Löschen"));
    // The status line counts the records and names no limit.
    EXPECT_EQ(page->Controls().As<QLabel>(ExternalPage::kStatus)->text(),
              QStringLiteral("3 von unbegrenzt Einträgen"));

    // The item data is the id, not the position.
    page->Programs()[0].id = 17;
    // Refilling after the id changes shows that the row's data follows the record's id, not its
    // index.
    page->FillExternList();
    EXPECT_EQ(ListRowData(List()->topLevelItem(0)), 17);
    // A refill leaves no row selected.
    EXPECT_TRUE(List()->selectedItems().isEmpty());
}

// The cases are no row, one row and two rows. Delete, edit and copy need any selection, while
// activate and deactivate need exactly one row; Add is always enabled.
TEST_F(ExternalPageTest, ButtonsFollowTheNumberOfSelectedRows) {
    const struct {
        std::initializer_list<int> rows;
        bool anySelected;
        bool oneSelected;
    } cases[] = {{{}, false, false}, {{1}, true, true}, {{0, 2}, true, false}};
    for (const auto& c : cases) {
        Select(c.rows);
        for (int id : {ExternalPage::kDeleteExtern, ExternalPage::kEditExtern, ExternalPage::kCopyExtern})
            EXPECT_EQ(Button(id)->isEnabled(), c.anySelected) << id;
        for (int id : {ExternalPage::kActivate, ExternalPage::kDeactivate})
            EXPECT_EQ(Button(id)->isEnabled(), c.oneSelected) << id;
        EXPECT_TRUE(Button(ExternalPage::kAddExtern)->isEnabled());
    }
}

// Rows 2 and 0 are selected, but the dialogs open in row order. With no edits, the first dialog is
// cancelled and nothing changes. With one edit, row 0 takes it and the dialog for row 2 is
// cancelled, so two dialogs opened. With two edits, both rows change.
TEST_F(ExternalPageTest, EditingSeveralRowsGoesOnUntilTheFirstCancel) {
    const struct {
        QStringList edits;
        std::vector<std::string> descriptions;
        int dialogs;
    } cases[] = {
        {{}, {"virenscan", "archiv", "zaehler"}, 1},  // Cancel on the first leaves both
        {{"geprüft"}, {"geprüft", "archiv", "zaehler"}, 2},
        {{"geprüft", "gepackt"}, {"geprüft", "archiv", "gepackt"}, 2},
    };
    // Each case starts again from the same three records.
    const ExternStructList original = page->Programs();
    for (const auto& c : cases) {
        page->Programs() = original;
        page->FillExternList();
        edits = c.edits;
        shown.clear();
        Select({2, 0});
        Button(ExternalPage::kEditExtern)->click();
        EXPECT_EQ(Descriptions(page->Programs()), c.descriptions) << c.edits.join(",").toStdString();
        ASSERT_EQ(shown.size(), c.dialogs);
        EXPECT_EQ(shown[0], "virenscan");  // in row order
        EXPECT_EQ(List()->topLevelItem(0)->text(0), QString::fromStdString(c.descriptions[0]));
    }
    // Editing takes no new ids.
    EXPECT_EQ(settings.NextID, 3);
}

TEST_F(ExternalPageTest, DoubleClickEditsTheSelectedRow) {
    edits = {"neu"};
    // Mouse events need a window that is shown and exposed.
    tabs.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tabs));
    Select({1});
    const QTreeWidgetItem* row = List()->topLevelItem(1);
    // A double click is a press, then the double click on the same row.
    const QPoint centre = List()->visualItemRect(row).center();
    QTest::mousePress(List()->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, centre);
    // Exactly one dialog opens, and it opens on the double-clicked row.
    EXPECT_EQ(shown, QStringList{"archiv"});
    EXPECT_EQ(page->Programs()[1].Description, "neu");
}

TEST_F(ExternalPageTest, AddingGivesANewActiveRecordTheNextIdAlsoWhenCancelled) {
    // No edits are scripted, so the dialog opens with an empty description and is cancelled. The
    // list stays at three records, but NextID has still moved from 3 to 4.
    Button(ExternalPage::kAddExtern)->click();
    EXPECT_EQ(shown, QStringList{""});
    EXPECT_EQ(page->Programs().size(), 3u);
    EXPECT_EQ(settings.NextID, 4);

    // Program and description are both filled, since an empty one keeps the dialog open (see the
    // test of empty fields below).
    seams.onChild = [](QDialog& dialog) {
        auto& program = static_cast<ExternalProgramDialog&>(dialog);
        EXPECT_TRUE(program.Controls().As<QCheckBox>(ExternalProgramDialog::kActive)->isChecked());
        EXPECT_EQ(program.Controls().As<QComboBox>(ExternalProgramDialog::kAction)->currentIndex(), 0);
        program.Controls().As<QComboBox>(ExternalProgramDialog::kProgram)->setEditText("/usr/bin/true");
        program.Controls().As<QComboBox>(ExternalProgramDialog::kDescription)->setEditText("immer gut");
        program.Controls().As<QPushButton>(ExternalProgramDialog::kOk)->click();
        return dialog.result();
    };
    // This second addition gets id 4, the id left after the cancelled one, and moves NextID to 5.
    Button(ExternalPage::kAddExtern)->click();
    ASSERT_EQ(page->Programs().size(), 4u);
    const ExternStructTag& added = page->Programs().back();
    EXPECT_EQ(added.id, 4);
    EXPECT_EQ(added.Active, 1);
    EXPECT_EQ(added.ReturnValueAction, 0);
    EXPECT_EQ(added.Description, "immer gut");
    EXPECT_EQ(settings.NextID, 5);
    EXPECT_EQ(List()->topLevelItemCount(), 4);
}

// Rows 2, 0 and 1 are selected, yet the copies are appended in row order with ids 3, 4 and 5. No
// dialog opens. The copy of "archiv" keeps Active 0 and its program.
TEST_F(ExternalPageTest, CopiesAppendInRowOrderWithNewIdsAndNoDialog) {
    Select({2, 0, 1});
    Button(ExternalPage::kCopyExtern)->click();
    EXPECT_EQ(seams.children, 0);
    const ExternStructList& list = page->Programs();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(Descriptions(list),
              (std::vector<std::string>{"virenscan", "archiv", "zaehler", "virenscan Kopie", "archiv Kopie",
                                        "zaehler Kopie"}));
    EXPECT_EQ(list[3].id, 3);
    EXPECT_EQ(list[5].id, 5);
    EXPECT_EQ(list[4].Active, 0);
    EXPECT_EQ(list[4].Program, list[1].Program);
    EXPECT_EQ(settings.NextID, 6);
    EXPECT_EQ(List()->topLevelItemCount(), 6);
}

// A copy's description is capped at 1,023 bytes. With 1,018 bytes of "ü", the suffix " Kopie" (6
// bytes) would make 1,024, so it is cut to " Kopi". With 1,023 bytes, nothing can be added. At
// 1,024 bytes, cutting to 1,023 would split a "ü", so the cut is made at 1,022.
TEST_F(ExternalPageTest, ACopysDescriptionStaysWithinTheFieldAndWholeCharacters) {
    std::string u;
    // 512 two-byte characters, so u is 1,024 bytes long.
    for (int i = 0; i < 512; ++i) u += "ü";  // two bytes each
    const struct {
        std::string description;
        std::string copy;
    } cases[] = {
        {u.substr(0, 1018), u.substr(0, 1018) + " Kopi"},
        {"x" + u.substr(0, 1022), "x" + u.substr(0, 1022)},  // 1,023 bytes: no room left
        {u, u.substr(0, 1022)},  // longer than the field: cut before the "ü" it would split
    };
    for (const auto& c : cases) {
        page->Programs() = {Program(0, c.description)};
        page->FillExternList();
        Select({0});
        Button(ExternalPage::kCopyExtern)->click();
        ASSERT_EQ(page->Programs().size(), 2u);
        EXPECT_EQ(page->Programs()[1].Description, c.copy) << c.description.size();
        EXPECT_LE(page->Programs()[1].Description.size(), 1023u);
    }
}

TEST_F(ExternalPageTest, DeleteAsksAndRemovesTheSelectedRowsOnYesOnly) {
    // The prompt reads `answer` by reference, so changing it later changes the answer the second
    // click gets.
    QMessageBox::StandardButton answer = QMessageBox::No;
    QStringList asked;
    Seams().prompt = [&](QWidget*, const QString& text, const QString&, QMessageBox::Icon,
                         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton) {
        EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
        asked.push_back(text);
        return answer;
    };
    Select({0, 2});
    // The first click is answered No: the question is asked once, and all three records stay.
    Button(ExternalPage::kDeleteExtern)->click();
    EXPECT_EQ(asked, QStringList{Text(kTextExternalAskDelete)});
    EXPECT_EQ(page->Programs().size(), 3u);

    answer = QMessageBox::Yes;
    Button(ExternalPage::kDeleteExtern)->click();
    // The second click is answered Yes: rows 0 and 2 go, and the status line follows the new
    // count.
    EXPECT_EQ(Descriptions(page->Programs()), std::vector<std::string>{"archiv"});
    EXPECT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(page->Controls().As<QLabel>(ExternalPage::kStatus)->text(),
              QStringLiteral("1 von unbegrenzt Einträgen"));
}

TEST_F(ExternalPageTest, ActivateAndDeactivateSetTheSelectedRecord) {
    Select({1});
    Button(ExternalPage::kActivate)->click();
    EXPECT_EQ(page->Programs()[1].Active, 1);
    EXPECT_EQ(List()->topLevelItem(1)->text(1), Text(kTextExternalActive));
    Select({0});
    Button(ExternalPage::kDeactivate)->click();
    EXPECT_EQ(page->Programs()[0].Active, 0);
    // Only the selected record changes; row 2 stays active.
    EXPECT_EQ(page->Programs()[2].Active, 1);
}

// For each button, row 1 is selected and then its record is removed. The page must rebuild the
// list before it shows its error, which is why the row count is taken at the moment of the prompt.
TEST_F(ExternalPageTest, ARowWithoutItsRecordRebuildsTheListThenTellsTheUser) {
    const struct {
        int button;
        int code;
    } cases[] = {{ExternalPage::kEditExtern, kTextErrorEditExternal},
                 {ExternalPage::kCopyExtern, kTextErrorEditExternal},
                 {ExternalPage::kActivate, kTextErrorActivateExternal},
                 {ExternalPage::kDeactivate, kTextErrorDeactivateExternal},
                 {ExternalPage::kDeleteExtern, kTextErrorDeleteExternal}};
    for (const auto& c : cases) {
        page->Programs() = {Program(0, "eins"), Program(1, "zwei")};
        page->FillExternList();
        Select({1});
        // Removing the record leaves the row on screen with no record behind it.
        page->Programs().pop_back();  // gone meanwhile
        int rowsWhenTold = -1;
        // The hook records how many rows the list has when a prompt appears; the expected count is
        // 1, after the rebuild.
        seams.onPrompt = [&] { rowsWhenTold = List()->topLevelItemCount(); };
        seams.prompts.clear();
        // The delete question is answered Yes.
        if (c.button == ExternalPage::kDeleteExtern)
            Seams().prompt = [&](QWidget*, const QString& text, const QString&, QMessageBox::Icon,
                                 QMessageBox::StandardButtons, QMessageBox::StandardButton) {
                seams.prompts.push_back({nullptr, text, {}, {}, {}});
                if (text != Text(kTextExternalAskDelete)) rowsWhenTold = List()->topLevelItemCount();
                return QMessageBox::Yes;
            };
        Button(c.button)->click();
        ASSERT_FALSE(seams.prompts.empty()) << c.button;
        EXPECT_EQ(seams.prompts.back().text, Text(c.code)) << c.button;
        EXPECT_EQ(rowsWhenTold, 1) << c.button;
        // No program dialog opens for the missing record.
        EXPECT_EQ(seams.children, 0) << c.button;
        EXPECT_EQ(page->Programs().size(), 1u) << c.button;
    }
}

TEST_F(ExternalPageTest, StoredExtensionsRoundTripInTheSortedJoinedForm) {
    // The stored "exe.com.scr.bat" is listed sorted and saved with a dot before and after every
    // entry.
    EXPECT_EQ(Entries(), (QStringList{"bat", "com", "exe", "scr"}));
    EXPECT_EQ(SavedList(), ".bat.com.exe.scr.");

    // Blanks and empty pieces between the dots are dropped, so " .bat. com.." yields bat and com.
    settings.List = " .bat. com..";
    page->ShowAttachments(settings);
    EXPECT_EQ(Entries(), (QStringList{"bat", "com"}));

    // Typed with dots: listed as it will come back from the file.
    AddExtension("tar.gz");
    // An entry typed with a dot is split into its parts, which are sorted into the list.
    EXPECT_EQ(Entries(), (QStringList{"bat", "com", "gz", "tar"}));
    AddExtension(" .JS ");
    // The sort ignores case: JS falls between gz and tar. A case-sensitive sort would put it
    // before bat.
    EXPECT_EQ(SavedList(), ".bat.com.gz.JS.tar.");
    EXPECT_TRUE(seams.prompts.empty());
    EXPECT_EQ(page->Controls().As<QLineEdit>(ExternalPage::kExtension)->text(),
              " .JS ");  // the field keeps its text

    Extensions()->selectAll();
    Button(ExternalPage::kDeleteExtension)->click();
    EXPECT_TRUE(Entries().isEmpty());
    // An empty list is saved as a single dot.
    EXPECT_EQ(SavedList(), ".");
}

// "EXE" and ".exe" both match the existing exe. "js.Exe" adds js and reports exe. Each case gets
// the duplicate message exactly once.
TEST_F(ExternalPageTest, AnExtensionListedInAnyCaseIsToldAndNotAddedTwice) {
    const struct {
        const char* typed;
        QStringList entries;
    } cases[] = {
        {"EXE", {"bat", "com", "exe", "scr"}},
        {".exe", {"bat", "com", "exe", "scr"}},
        {"js.Exe", {"bat", "com", "exe", "js", "scr"}},
    };
    for (const auto& c : cases) {
        // The list is reset from the settings first, so every case starts from the four stored
        // entries.
        page->ShowAttachments(settings);
        seams.prompts.clear();
        AddExtension(c.typed);
        EXPECT_EQ(Entries(), c.entries) << c.typed;
        EXPECT_EQ(seams.PromptTexts(), QStringList{Text(kTextUnsafeDouble)}) << c.typed;
    }
}

TEST_F(ExternalPageTest, AnAdditionPastTheFieldWidthIsRefusedWhole) {
    // Joined ".aaa….exe." takes 10,236 of the 10,239 bytes: 3 left.
    settings.List = std::string(10230, 'a') + ".exe";
    page->ShowAttachments(settings);
    ASSERT_EQ(SavedList().size(), 10236u);

    // gz and tar would need 3 + 4 = 7 more bytes, but only 3 are left, so neither is added. A
    // message other than the duplicate one is shown.
    AddExtension("tar.gz");  // never a part of it
    EXPECT_EQ(Entries().size(), 2);
    ASSERT_EQ(seams.prompts.size(), 1u);
    EXPECT_NE(seams.prompts[0].text, Text(kTextUnsafeDouble));
    // "gz." needs exactly the 3 bytes that are left, which brings the total to 10,239.
    AddExtension("gz");  // exactly full
    EXPECT_EQ(SavedList().size(), 10239u);
    // With no room left, "b." is refused with a second message.
    AddExtension("b");
    EXPECT_EQ(seams.prompts.size(), 2u);
    EXPECT_EQ(SavedList().size(), 10239u);
}

// Type 0 disables the extension controls; 1, 2 and the unlisted 7 leave them enabled. In every
// case, saving returns the same type and the same list.
TEST_F(ExternalPageTest, HandlingNotExaminedDisablesTheExtensionsButKeepsThem) {
    const struct {
        int type;
        bool enabled;
    } cases[] = {{0, false}, {1, true}, {2, true}, {7, true}};
    for (const auto& c : cases) {
        settings.Type = c.type;
        page->ShowAttachments(settings);
        for (int id : {ExternalPage::kAddExtension, ExternalPage::kDeleteExtension, ExternalPage::kExtension,
                       ExternalPage::kExtensions})
            EXPECT_EQ(page->Controls().Get(id)->isEnabled(), c.enabled) << id;
        ConfigStructTag saved;
        page->ReadAttachments(saved);
        EXPECT_EQ(saved.Type, c.type);  // a value without an entry is written back as it came
        EXPECT_EQ(saved.List, ".bat.com.exe.scr.");
    }
    // The user's choice switches at once.
    auto* handling = page->Controls().As<QComboBox>(ExternalPage::kHandling);
    // setCurrentIndex does not emit activated, so the signal is sent by hand, as a user's choice
    // would send it.
    handling->setCurrentIndex(0);
    emit handling->activated(0);
    EXPECT_FALSE(page->Controls().Get(ExternalPage::kExtensions)->isEnabled());
}

TEST_F(ExternalPageTest, TheEntryTheUserMovesToGoesIntoTheField) {
    auto* field = page->Controls().As<QLineEdit>(ExternalPage::kExtension);
    // Moving to the third entry puts "exe" into the field.
    Extensions()->setCurrentRow(2);
    EXPECT_EQ(field->text(), "exe");
    // Deleting in code leaves the field alone.
    field->setText("getippt");
    Extensions()->clearSelection();
    Extensions()->item(2)->setSelected(true);
    // The field keeps the text typed into it; the selected "exe" is removed.
    Button(ExternalPage::kDeleteExtension)->click();
    EXPECT_EQ(field->text(), "getippt");
    EXPECT_EQ(Entries(), (QStringList{"bat", "com", "scr"}));
}

// In the template font's own units, as a person sees the page.
TEST_F(ExternalPageTest, Screenshot) {
    // Units measured from the template font give the page its real proportions, unlike the fixed
    // kUnits. The local `shown` hides the fixture's list of the same name.
    const DialogUnits units = MeasureDialogUnits(TemplateFont("Tahoma", 8));
    TabControl shown;
    auto* measured = new ExternalPage(language, settings, units);
    ASSERT_EQ(shown.AddTab(measured, QStringLiteral("Externe Programme"), ExternalPage::Template(), units),
              0);
    measured->TakeControls();
    measured->Programs() = page->Programs();
    measured->FillExternList();
    measured->ShowAttachments(settings);
    measured->Controls().As<QTreeWidget>(ExternalPage::kList)->topLevelItem(1)->setSelected(true);
    // The page's size in dialog units, converted to pixels, plus room for the tab frame.
    shown.resize(DialogSizeToPixels(units, 583, 354) + QSize(8, 40));
    shown.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
    EXPECT_TRUE(SaveScreenshot(shown, "config-external-page"));

    ExternalProgramDialog dialog(units, "hilfe.example.org");
    // The program dialog is shown, exposed and captured, then cancelled, so no record changes.
    seams.onChild = [](QDialog& child) {
        child.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&child));
        EXPECT_TRUE(SaveScreenshot(child, "config-external-program-dialog"));
        return int(QDialog::Rejected);
    };
    // A copy, so the page's own record is left untouched.
    ExternStructTag record = page->Programs()[0];
    dialog.RunDialog(record, page->Programs(), language);
}

// The dialog alone, run through the child-dialog seam.
class ExternalProgramDialogTest : public testing::Test {
  protected:
    // Runs the dialog on `record`; `act` works the open dialog and returns its result.
    int Run(ExternStructTag& record, const std::function<int(ExternalProgramDialog&)>& act,
            const std::string& makerServer = "") {
        // `act` is captured by reference and is only valid while Run is running.
        seams.onChild = [&](QDialog& dialog) { return act(static_cast<ExternalProgramDialog&>(dialog)); };
        ExternalProgramDialog dialog(kUnits, makerServer);
        // Returns whatever onChild returns for the dialog.
        return dialog.RunDialog(record, list, language);
    }
    static QComboBox* Combo(ExternalProgramDialog& dialog, int id) {
        return dialog.Controls().As<QComboBox>(id);
    }
    static int PressOK(ExternalProgramDialog& dialog) {
        dialog.setResult(QDialog::Rejected);
        dialog.Controls().As<QPushButton>(ExternalProgramDialog::kOk)->click();
        return dialog.result();
    }

    LanguageClass language = GermanTexts();
    // "Archiv" and "archiv" differ only in case; the history test expects them to appear as one
    // entry.
    ExternStructList list = {Program(0, "virenscan"), Program(1, "Archiv"), Program(2, "archiv")};
    ScriptedSeams seams;
};

// Of the five actions, only action 2 enables the address and only action 3 enables the tag.
TEST_F(ExternalProgramDialogTest, FieldsFollowTheBoxAndTheChosenAction) {
    ExternStructTag record = Program(5, "neu");
    Run(record, [](ExternalProgramDialog& dialog) {
        auto* active = dialog.Controls().As<QCheckBox>(ExternalProgramDialog::kActive);
        auto* action = Combo(dialog, ExternalProgramDialog::kAction);
        EXPECT_EQ(action->count(), 5);
        EXPECT_EQ(action->itemText(3), QString::fromUtf8("Ungleich Null Betreff Text vostellen"));
        for (int entry = 0; entry < 5; ++entry) {
            action->setCurrentIndex(entry);
            // As on the page, activated must be emitted by hand after setCurrentIndex.
            emit action->activated(entry);
            for (int id : {ExternalProgramDialog::kDescription, ExternalProgramDialog::kProgram,
                           ExternalProgramDialog::kParameter, ExternalProgramDialog::kLogFile,
                           ExternalProgramDialog::kAction})
                EXPECT_TRUE(Combo(dialog, id)->isEnabled()) << id;
            EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kAddress)->isEnabled(), entry == 2) << entry;
            EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kTag)->isEnabled(), entry == 3) << entry;
        }
        // Unchecking the box, which Program sets to active, disables every field. The box and both
        // browse buttons stay enabled.
        active->click();
        for (int id :
             {ExternalProgramDialog::kDescription, ExternalProgramDialog::kProgram,
              ExternalProgramDialog::kParameter, ExternalProgramDialog::kAction,
              ExternalProgramDialog::kAddress, ExternalProgramDialog::kTag, ExternalProgramDialog::kLogFile})
            EXPECT_FALSE(Combo(dialog, id)->isEnabled()) << id;
        for (int id : {ExternalProgramDialog::kActive, ExternalProgramDialog::kBrowseProgram,
                       ExternalProgramDialog::kBrowseLogFile})
            EXPECT_TRUE(dialog.Controls().Get(id)->isEnabled()) << id;
        return PressOK(dialog);
    });
    // Disabled fields are saved as shown.
    EXPECT_EQ(record.Active, 0);
    EXPECT_EQ(record.ReturnValueAction, 4);
    EXPECT_EQ(record.ReturnValueAction_Tag, "[Fehler]");
}

// The program is checked before the description, and the message names the field that is missing.
// A description of blanks counts as filled, so the dialog is accepted.
TEST_F(ExternalProgramDialogTest, EmptyProgramThenEmptyDescriptionKeepTheDialogOpen) {
    const struct {
        const char* program;
        const char* description;
        const char* field;  // the field named in the message; "" for none
    } cases[] = {
        {"", "", "Programm"},
        {"/usr/bin/true", "", "Beschreibung"},
        {"/usr/bin/true", "   ", ""},  // blanks are a value
    };
    for (const auto& c : cases) {
        ExternStructTag record = Program(5, "alt");
        seams.prompts.clear();
        const int result = Run(record, [&](ExternalProgramDialog& dialog) {
            Combo(dialog, ExternalProgramDialog::kProgram)->setEditText(c.program);
            Combo(dialog, ExternalProgramDialog::kDescription)->setEditText(c.description);
            return PressOK(dialog);
        });
        // A case is accepted exactly when no field is named.
        const bool accepted = std::string(c.field).empty();
        EXPECT_EQ(result, accepted ? QDialog::Accepted : QDialog::Rejected) << c.field;
        ASSERT_EQ(seams.prompts.size(), accepted ? 0u : 1u) << c.field;
        if (!accepted) {
            EXPECT_TRUE(seams.prompts[0].text.contains(c.field)) << c.field;
        }
        // The record takes the fields even when the dialog stays open.
        EXPECT_EQ(record.Description, c.description);
        EXPECT_EQ(record.Program, c.program);
    }
}

// Action 7 has no entry, so the combo shows no selection and the address stays disabled; OK writes
// 7 back unchanged.
TEST_F(ExternalProgramDialogTest, AnActionWithoutAnEntryIsKept) {
    ExternStructTag record = Program(5, "neu", 1, 7);
    Run(record, [](ExternalProgramDialog& dialog) {
        EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kAction)->currentIndex(), -1);
        EXPECT_FALSE(Combo(dialog, ExternalProgramDialog::kAddress)->isEnabled());
        return PressOK(dialog);
    });
    EXPECT_EQ(record.ReturnValueAction, 7);
}

TEST_F(ExternalProgramDialogTest, HistoryOffersEachDistinctValueSortedAndRunsStartFresh) {
    ExternStructTag record = Program(5, "eigen");
    record.Description = "";
    const auto items = [](QComboBox* combo) {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i));
        return texts;
    };
    // Each run builds a new dialog. Both runs must show the same history lists, one entry per
    // value, with "Archiv" and "archiv" as one. The empty description stays empty.
    for (int run = 0; run < 2; ++run) {
        Run(record, [&](ExternalProgramDialog& dialog) {
            EXPECT_EQ(items(Combo(dialog, ExternalProgramDialog::kDescription)),
                      (QStringList{"Archiv", "virenscan"}));
            EXPECT_EQ(items(Combo(dialog, ExternalProgramDialog::kAddress)),
                      QStringList{"admin@example.org"});
            EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kDescription)->currentText(), "");
            EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kAction)->count(), 5);
            return int(QDialog::Rejected);
        });
    }
}

TEST_F(ExternalProgramDialogTest, BrowseOffersEveryFileFirstAndTakesTheChosenPath) {
    ExternStructTag record = Program(5, "neu");
    // The scripted file chooser returns this path.
    seams.chosenFile = "/opt/pruefer/bin/scan";
    Run(record, [&](ExternalProgramDialog& dialog) {
        dialog.Controls().As<QPushButton>(ExternalProgramDialog::kBrowseProgram)->click();
        EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kProgram)->currentText(), "/opt/pruefer/bin/scan");
        // An empty choice leaves the log file field as it was.
        seams.chosenFile = "";  // cancelled: the field keeps its text
        dialog.Controls().As<QPushButton>(ExternalProgramDialog::kBrowseLogFile)->click();
        EXPECT_EQ(Combo(dialog, ExternalProgramDialog::kLogFile)->currentText(), "/var/log/neu.log");
        return int(QDialog::Rejected);
    });
    // Each browse click starts at the field's current text and offers the all-files filter first.
    ASSERT_EQ(seams.choices.size(), 2u);
    EXPECT_EQ(seams.choices[0].initialPath, "/usr/local/bin/neu");
    EXPECT_EQ(seams.choices[0].filters.value(0), "Alle Dateien (*)");
    EXPECT_EQ(seams.choices[1].initialPath, "/var/log/neu.log");
    EXPECT_EQ(seams.choices[1].filters.value(0), "Alle Dateien (*)");
}

// Qt's own file dialog, in German as the program shows it: every column of its list shows its
// title whole, and the size, type and date of each file too.
TEST_F(ExternalProgramDialogTest, TheFileChoosersColumnsShowTheirTitlesAndCellsWhole) {
    // The test is skipped where the German translation of Qt is not installed.
    const std::unique_ptr<QTranslator> german = LoadQtGermanTranslation();
    if (!german) GTEST_SKIP() << "Qt's German translation is not installed";
    QApplication::installTranslator(german.get());
    TempDir folder("zorvan-chooser");
    // A folder and two files give the chooser three rows, one of them a file with a size of six
    // digits.
    std::filesystem::create_directory(folder / "Verzeichnis");
    WriteFile(folder / "scan", std::string(123456, 'x'));
    WriteFile(folder / "liesmich.txt", "Text");
    // The real file chooser replaces the scripted one for this test.
    Seams().chooseFile = RealSeams().chooseFile;
    // The dialog keeps its column widths in the user's settings: none from before, none kept.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(folder / "settings"));

    struct Column {
        QString title;
        int width = 0, titleWidth = 0;
        QStringList cutCells;
    };
    std::vector<Column> columns;
    // The chooser is modal, so it blocks the test until it closes. The timer checks for it every
    // 10 ms from inside its event loop.
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* list = chooser ? chooser->findChild<QTreeView*>(QStringLiteral("treeView")) : nullptr;
        // The check waits until the chooser is exposed and all three entries are in its model.
        if (!list || !QTest::qWaitForWindowExposed(chooser) || list->model()->rowCount(list->rootIndex()) < 3)
            return;
        // Stopped first, so the measuring runs only once.
        look.stop();
        QTest::qWait(200);  // the model's delayed sort
        // A cell counts as cut when eliding it to the column width, minus this margin on each
        // side, changes its text.
        const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
        QHeaderView* header = list->header();
        for (int column = 0; column < header->count(); ++column) {
            if (header->isSectionHidden(column)) continue;
            Column shown{list->model()->headerData(column, Qt::Horizontal).toString(),
                         header->sectionSize(column),
                         header->sectionSizeHint(column),
                         {}};
            // Column 0, the names, is not checked cell by cell; only its title width is compared.
            for (int row = 0; column > 0 && row < list->model()->rowCount(list->rootIndex()); ++row) {
                const QString cell = list->model()->index(row, column, list->rootIndex()).data().toString();
                if (list->fontMetrics().elidedText(cell, Qt::ElideRight, shown.width - 2 * margin) != cell)
                    shown.cutCells.push_back(cell);
            }
            columns.push_back(shown);
        }
        DialogShot(*chooser, QStringLiteral("file-chooser"));
        // Rejecting the chooser lets the browse click return, so Run can finish.
        chooser->reject();
    });
    ExternStructTag record = Program(5, "neu");
    record.Program = folder / "scan";
    Run(record, [&](ExternalProgramDialog& dialog) {
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        look.start();
        ClickId(dialog, ExternalProgramDialog::kBrowseProgram);
        return int(QDialog::Rejected);
    });
    // The translator and the settings path are reset, so later tests see Qt as before.
    QApplication::removeTranslator(german.get());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));

    QStringList titles;
    for (const Column& column : columns) {
        titles.push_back(column.title);
        // A column narrower than its size hint cuts its title.
        EXPECT_GE(column.width, column.titleWidth) << column.title.toStdString() << " is cut";
        EXPECT_EQ(column.cutCells.join(", ").toStdString(), "") << column.title.toStdString();
    }
    EXPECT_EQ(titles,
              (QStringList{"Name", QString::fromUtf8("Größe"), "Typ", QString::fromUtf8("Änderungsdatum")}));
}

TEST_F(ExternalProgramDialogTest, ManualOpensTheMakersPageOnlyWithAServer) {
    ExternStructTag record = Program(5, "neu");
    // An empty server disables the manual button, and clicking a disabled button does nothing.
    // Only the second run opens a page.
    for (const std::string server : {"", "hilfe.example.org/"}) {
        Run(
            record,
            [&](ExternalProgramDialog& dialog) {
                auto* manual = dialog.Controls().As<QPushButton>(ExternalProgramDialog::kManual);
                EXPECT_EQ(manual->isEnabled(), !server.empty());
                manual->click();
                return int(QDialog::Rejected);
            },
            server);
    }
    // The server's own trailing slash joins it to the fixed path, with https in front.
    EXPECT_EQ(seams.opened, std::vector<QString>{"https://hilfe.example.org/konfigurationsprogramm/"
                                                 "externeprogrammeundanhaenge/externesprogramm/index.html"});
}

TEST_F(ExternalProgramDialogTest, FieldsRefuseInputPastTheirWidthInBytes) {
    ExternStructTag record = Program(5, "neu");
    // 1,021 bytes leave 2 of the field's 1,023 bytes.
    record.Description = std::string(1021, 'a');
    Run(record, [](ExternalProgramDialog& dialog) {
        dialog.show();
        auto* field = Combo(dialog, ExternalProgramDialog::kDescription);
        field->lineEdit()->setFocus();
        // Moves the cursor to the end without selecting, so typed text is appended.
        field->lineEdit()->end(false);
        for (const QString& typed : {QString::fromUtf8("ü"), QStringLiteral("x")}) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, typed);
            QApplication::sendEvent(field->lineEdit(), &press);
        }  // "ü" fits, then the field is full
        // The two-byte "ü" fills the field exactly, so the "x" after it is refused.
        EXPECT_EQ(field->currentText().toUtf8().size(), 1023);
        EXPECT_TRUE(field->currentText().endsWith(QString::fromUtf8("ü")));
        return int(QDialog::Rejected);
    });
}

}  // namespace
