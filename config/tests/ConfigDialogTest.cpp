// The configuration dialog and its general page against real files: what opening reads and
// moves, what OK writes (or refuses to write) and what Cancel leaves alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <climits>
#include <filesystem>
#include <memory>
#include <tuple>

#include "config/ConfigDialog.h"
#include "config/GeneralPage.h"
#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/ServerListPage.h"
#include "config/SmtpServerDialog.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/TabControl.h"
#include "config/kit/UpDownControl.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/ConfigFile.h"
#include "foundation/LanguageClass.h"
#include "foundation/PasswordCipher.h"
#include "foundation/Paths.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"
#include "testsupport/ProgramFolder.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace {

using enum GeneralPage::Id;

// Fixed dialog units for every dialog built here. Pixel rectangles computed from the templates
// therefore do not depend on the font.
constexpr DialogUnits kUnits{6, 13};

// Every check of the save passes: an active mailbox, an active default SMTP server, the
// addresses set and the numbers at their quiet defaults.
const char* const kQuietConfig =
    "[CouldNotDeliver]\r\nCatchall=catchall@firma.local\r\n"
    "[Handling]\r\nPostmaster=postmaster@firma.local\r\n"
    "[POP.0]\r\nServer=pop.firma.local\r\nDescription=Vertrieb\r\nActive=1\r\n"
    "[SMTP.0]\r\nServer=mail.firma.local\r\nDescription=Exchange\r\nActive=1\r\nDefault=1\r\n";

// The fixed text shown when no active SMTP server exists. It replaces any other warnings and
// offers only OK.
const char* const kNoActiveSMTP =
    "Es wurde keine (aktiven) SMTP-Server konfiguriert.\n"
    "Dies bedeutet, dass die Emails nicht an den Server weitergeleitet werden können.";

// Each test gets a fresh temporary program folder, the German language section and scripted
// message boxes, so prompts can be counted and compared word for word.
class ConfigDialogTest : public testing::Test {
  protected:
    ConfigDialogTest() {
        language.SetLanguageSection("German");
        language.SetLanguageFile(ZORVAN_LANGUAGE_FILE);
        // Message boxes are answered with `answer` and recorded.
        Seams().prompt = [this](QWidget* owner, const QString& text, const QString& caption,
                                QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
            // Records each prompt's owner, text, caption, buttons and default button; the icon
            // goes to a parallel vector.
            seams.prompts.push_back({owner, text, caption, buttons, defaultButton});
            icons.push_back(icon);
            // Answers with `answer` only when the box offers that button, otherwise with Ok. For
            // example, with answer = Yes a box that offers only OK still gets Ok.
            return buttons.testFlag(answer) ? answer : QMessageBox::Ok;
        };
    }

    // Builds a new dialog and opens the fixture's file. Open's result is kept in `opened` for the
    // test to assert, and the dialog is returned even when opening failed.
    std::unique_ptr<ConfigDialog> OpenDialog() {
        auto dialog = std::make_unique<ConfigDialog>(kUnits);
        opened = dialog->Open(file, language);
        return dialog;
    }
    static QLineEdit* Field(const ConfigDialog& dialog, int id) {
        return dialog.SettingsPage()->Controls().As<QLineEdit>(id);
    }
    static QCheckBox* Box(const ConfigDialog& dialog, int id) {
        return dialog.SettingsPage()->Controls().As<QCheckBox>(id);
    }
    static void PressOK(ConfigDialog& dialog) {
        dialog.Controls().As<QPushButton>(ConfigDialog::kOk)->click();
    }
    // The expected text for a language code, taken from the same German section the dialog uses.
    std::string Text(int code) const { return language.GetLanguageStringWithParams(code); }
    std::string Setting(const char* section, const char* key) const {
        return platform::IniSnapshot(file).GetString(section, key, "<none>", 20000);
    }

    // Declared first because members are initialised in declaration order: `paths` and `file` are
    // derived from this folder.
    TempDir dir{"zorvan config dialog"};
    Paths paths = Paths::FromProgramDir(dir.Path());
    std::string file = paths.ConfigFileName;
    LanguageClass language;
    ScriptedSeams seams;
    std::vector<QMessageBox::Icon> icons;
    // With the default Ok, a Yes/No question gets Ok, which is neither of its buttons.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    bool opened = false;
};

TEST_F(ConfigDialogTest, TheDialogIsItsTemplateWithThreePagesAndFollowsItsSize) {
    WriteFile(file, kQuietConfig);
    auto dialog = OpenDialog();
    // If opening is refused, the recorded prompt texts say why.
    ASSERT_TRUE(opened) << seams.PromptTexts().join("/").toStdString();
    EXPECT_EQ(dialog->windowTitle(), "Zorvan - Konfiguration");
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
    const DialogTemplate& shape = ConfigDialog::Template();
    // Size and minimum size both come from the template converted with kUnits, so the dialog
    // cannot be made smaller than its template.
    EXPECT_EQ(dialog->size(), DialogSizeToPixels(kUnits, shape.width, shape.height));
    EXPECT_EQ(dialog->minimumSize(), dialog->size());
    struct Place {
        int id;
        QRect place;
    };
    std::vector<Place> places;
    for (const ControlTemplate& row : shape.controls)
        places.push_back({row.id, DialogRectToPixels(kUnits, row.x, row.y, row.width, row.height)});
    // As many controls as template rows, so the dialog made no control beyond its template.
    ASSERT_EQ(places.size(), dialog->Controls().byId.size());
    for (const auto& place : places)
        EXPECT_EQ(dialog->Controls().Get(place.id)->geometry(), place.place) << place.id;
    EXPECT_TRUE(dialog->Controls().As<QPushButton>(ConfigDialog::kOk)->isDefault());

    TabControl* tabs = dialog->Tabs();
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->currentIndex(), 0);
    for (int tab = 0; tab < 3; ++tab)
        EXPECT_EQ(tabs->tabText(tab).toStdString(), Text(kTextListTab + tab)) << tab;
    EXPECT_EQ(tabs->widget(0), dialog->ListPage());
    EXPECT_EQ(tabs->widget(1), dialog->SettingsPage());

    // The tab control grows; the whole bottom row moves down, none of it under the tab control.
    dialog->show();
    dialog->resize(dialog->size() + QSize(100, 100));
    for (const auto& place : places) {
        QRect expected = place.place;
        // Worked case for the 100 by 100 growth: the tab area's rectangle gains 100 to the right
        // and 100 down, while a button at y = 200 moves to y = 300 with its size unchanged.
        if (place.id == ConfigDialog::kTabArea)
            expected.adjust(0, 0, 100, 100);
        else
            expected.translate(0, 100);
        EXPECT_EQ(dialog->Controls().Get(place.id)->geometry(), expected) << place.id;
        if (place.id != ConfigDialog::kTabArea) {
            // childAt at the moved centre returns the control itself, so the grown tab area is not
            // painted over it.
            EXPECT_EQ(dialog->childAt(expected.center()), dialog->Controls().Get(place.id)) << place.id;
        }
    }
    EXPECT_TRUE(seams.prompts.empty());

    // A person looks at every page, in the real font's units.
    ConfigDialog shown(ConfigDialogUnits());
    ASSERT_TRUE(shown.Open(file, language));
    shown.show();
    for (int tab = 0; tab < 3; ++tab) {
        shown.Tabs()->setCurrentIndex(tab);
        // One screenshot per tab, named ConfigDialogPage0 to ConfigDialogPage2.
        EXPECT_TRUE(SaveScreenshot(shown, QStringLiteral("ConfigDialogPage%1").arg(tab)));
    }
}

TEST_F(ConfigDialogTest, TheGeneralPageEnablesTheDependentFieldsByTheirBoxes) {
    WriteFile(file,
              "[Handling]\r\nOldLogsDelete=0\r\nOldMailDelete=1\r\n[System]\r\nStartDeleayEnabled=0\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    dialog->show();
    // The general page is tab 1. It is shown so that real mouse clicks reach its boxes.
    dialog->Tabs()->setCurrentIndex(1);
    const struct {
        int box;
        std::vector<int> fields;
        bool ticked;  // as read
    } rules[] = {
        {kOldLogsDelete, {kOldLogsDeleteDays}, false},
        {kOldMailDelete, {kOldMailDeleteDays}, true},
        {kStartDelayEnabled, {kStartDelay, kStartDelaySpin}, false},
    };
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.box);
        QCheckBox* box = Box(*dialog, rule.box);
        ASSERT_EQ(box->isChecked(), rule.ticked);
        for (const int id : rule.fields)
            EXPECT_EQ(dialog->SettingsPage()->Controls().Get(id)->isEnabled(), rule.ticked);
        // A real mouse click near the box's left edge, so the dependent fields follow through the
        // click's path and not through a plain setChecked.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        ASSERT_NE(box->isChecked(), rule.ticked);
        for (const int id : rule.fields)
            EXPECT_NE(dialog->SettingsPage()->Controls().Get(id)->isEnabled(), rule.ticked);
    }
    // A box changed without a click is followed when the page is shown again.
    Box(*dialog, kOldLogsDelete)->setChecked(false);
    // The click above enabled this field. setChecked(false) alone does not disable it until the
    // page is shown again.
    ASSERT_TRUE(dialog->SettingsPage()->Controls().Get(kOldLogsDeleteDays)->isEnabled());
    dialog->Tabs()->setCurrentIndex(0);
    dialog->Tabs()->setCurrentIndex(1);
    EXPECT_FALSE(dialog->SettingsPage()->Controls().Get(kOldLogsDeleteDays)->isEnabled());

    // The day fields' arrows stay usable, and a disabled field keeps its number.
    EXPECT_TRUE(dialog->SettingsPage()->Controls().Get(kOldLogsDeleteDaysSpin)->isEnabled());
    EXPECT_TRUE(dialog->SettingsPage()->Controls().Get(kOldMailDeleteDaysSpin)->isEnabled());
    // OldMailDelete was read as 1 and then cleared by the click, so its field is disabled. It
    // still shows 30, the value it holds when the file sets no days.
    EXPECT_EQ(Field(*dialog, kOldMailDeleteDays)->text(), "30");
}

TEST_F(ConfigDialogTest, TheGeneralPageIsItsTemplate) {
    WriteFile(file, kQuietConfig);
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    const DialogControls& controls = dialog->SettingsPage()->Controls();
    const PageTemplate page = GeneralPage::Template();
    EXPECT_EQ(dialog->SettingsPage()->size(), DialogSizeToPixels(kUnits, page.width, page.height));
    // Every named control at its rectangle in the units. A field with arrows (the up-down
    // control after it in the table) gives their width up at its right edge; a combo box keeps
    // its closed height.
    size_t placed = 0, arrowsPlaced = 0;
    for (size_t i = 0; i < page.controls.size(); ++i) {
        const ControlTemplate& row = page.controls[i];
        // Rows with id -1 make no named control. Up-down rows are checked together with the field
        // before them, so neither kind is counted here.
        if (row.id == -1 || row.kind == ControlKind::UpDown) continue;
        SCOPED_TRACE(row.id);
        const QRect expected = DialogRectToPixels(kUnits, row.x, row.y, row.width, row.height);
        QWidget* control = controls.Get(row.id);
        ASSERT_NE(control, nullptr);
        ++placed;
        // A field followed by an UpDown row keeps only its top-left corner. The arrows end at the
        // template field's right edge; for example, a field rectangle ending at x = 200 has arrows
        // ending at 200.
        if (i + 1 < page.controls.size() && page.controls[i + 1].kind == ControlKind::UpDown) {
            auto* arrows = controls.As<UpDownControl>(page.controls[i + 1].id);
            ASSERT_NE(arrows, nullptr);
            ++arrowsPlaced;
            EXPECT_EQ(arrows->Buddy(), control);
            EXPECT_EQ(control->geometry().topLeft(), expected.topLeft());
            EXPECT_EQ(arrows->geometry().right(), expected.right());
        } else if (row.kind == ControlKind::DropDownList || row.kind == ControlKind::DropDownCombo) {
            EXPECT_EQ(control->pos(), expected.topLeft());
        } else {
            EXPECT_EQ(control->geometry(), expected);
        }
    }
    // Nothing made that the loop missed: every up-down control has its field.
    EXPECT_EQ(placed + arrowsPlaced, controls.byId.size());

    // The arrows step by one from any number, never into a range of their own.
    auto* interval = Field(*dialog, kReceiveInterval);
    // Up adds one and Down subtracts one with no lower bound, so -5 becomes -6. At 2147483647,
    // which is INT_MAX, Up leaves the text as it is rather than wrapping.
    for (const auto& [text, key, stepped] : {std::tuple{"300", Qt::Key_Up, "301"},
                                             {"300", Qt::Key_Down, "299"},
                                             {"-5", Qt::Key_Down, "-6"},
                                             {"2147483647", Qt::Key_Up, "2147483647"}}) {
        interval->setText(text);
        QTest::keyClick(interval, key);
        EXPECT_EQ(interval->text(), stepped) << text;
    }
}

TEST_F(ConfigDialogTest, TheGeneralPageShowsAndReadsBackEverySetting) {
    // UseEventLog=7 is outside the four levels the combo box offers.
    WriteFile(file, std::string(kQuietConfig) + "[System]\r\nUseEventLog=7\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    GeneralPage* page = dialog->SettingsPage();
    auto* levels = page->Controls().As<QComboBox>(kEventLogLevel);
    ASSERT_EQ(levels->count(), 4);
    EXPECT_EQ(levels->itemText(1), "Informationen, Warnungen und Fehler");
    EXPECT_EQ(levels->itemText(3), "Fehler");
    // A level outside the list shows none and comes back as it was, never as -1.
    EXPECT_EQ(levels->currentIndex(), -1);
    ConfigStructTag settings = dialog->Settings();
    // ReadSettings copies the page back into a ConfigStructTag taken from the dialog. The 7
    // survives because no item was picked.
    page->ReadSettings(settings);
    EXPECT_EQ(settings.UseEventLog, 7);

    // A field's leading decimal number, as the service reads it.
    const struct {
        const char* text;
        int value;
    } numbers[] = {
        {"45s", 45},
        {"abc", 0},
        {"-3", -3},
        {" 12", 12},
        {"", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    // Only the leading decimal number counts: " 12" gives 12 after the blank, "45s" stops at the
    // s, text with no digits gives 0, and values past int range clamp to INT_MAX or INT_MIN.
    for (const auto& number : numbers) {
        Field(*dialog, kMaxNumber)->setText(number.text);
        page->ReadSettings(settings);
        EXPECT_EQ(settings.MaxNumberToReceive, number.value) << number.text;
    }
    // Lists take 10,239 bytes, numbers 1,023, counted in UTF-8: the 600 "ü" fit a list only.
    const QString umlauts(600, QChar(0xFC));
    for (const auto& [id, fits] :
         {std::pair{kPostmaster, true}, {kCatchall, true}, {kHeader, true}, {kReceiveInterval, false}}) {
        QLineEdit* field = Field(*dialog, id);
        field->clear();
        // Each ü is two UTF-8 bytes, so the 600 of them are 1,200 bytes: under a list's 10,239 but
        // over a number's 1,023.
        field->insert(umlauts);
        EXPECT_EQ(field->text() == umlauts, fits) << id;
    }
}

TEST_F(ConfigDialogTest, TheCrashCaptionNamesTheReportAddressOrItsAbsence) {
    const struct {
        const char* address;
        QString crash;
        bool enabled;
    } cases[] = {
        {"", QString::fromUtf8("V&ersand einer Email bei einem Absturz an (keine Adresse eingestellt)"),
         false},
        {"crash@maker.example", "V&ersand einer Email bei einem Absturz an crash@maker.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        WriteFile(file, std::string(kQuietConfig) +
                            "[Crash]\r\nActiveUlmtor=1\r\n[System]\r\nReportAddress=" + c.address + "\r\n");
        auto dialog = OpenDialog();
        ASSERT_TRUE(opened);
        QCheckBox* crash = Box(*dialog, kCrashToMaker);
        // With no address the box is disabled, yet it stays ticked as read.
        EXPECT_EQ(crash->isEnabled(), c.enabled);
        EXPECT_TRUE(crash->isChecked());
        // Too long for the box, the caption loses its middle, not its end, and shows whole as
        // the tool tip.
        const QString whole =
            crash->toolTip().isEmpty() ? QString(crash->text()).remove('&') : crash->toolTip();
        EXPECT_EQ(whole, QString(c.crash).remove('&'));
        // The last 10 characters survive any shortening, so the shortening cuts the middle.
        EXPECT_TRUE(crash->text().endsWith(c.crash.right(10))) << crash->text().toStdString();
        QCheckBox* statistic = Box(*dialog, kStatisticToMaker);
        // The statistic box stays hidden and disabled. Its caption is still filled with the same
        // address, even an empty one.
        EXPECT_TRUE(statistic->isHidden());
        EXPECT_FALSE(statistic->isEnabled());
        const QString statisticCaption =
            statistic->toolTip().isEmpty() ? QString(statistic->text()).remove('&') : statistic->toolTip();
        EXPECT_EQ(statisticCaption,
                  QString("Versand einer Email alle 24h an %1 (ohne Protokoll)").arg(c.address));
    }
}

// The whole round trip against a file written by hand: sections the dialog does not know
// stay, every record is rewritten by its place, stale sections and plain passwords go.
// Enlarged, the feedback button is still there to click: a real click at its centre opens
// the feedback page.
TEST_F(ConfigDialogTest, TheEnlargedDialogKeepsTheFeedbackButtonWithinReach) {
    WriteFile(file, std::string(kQuietConfig) + "[System]\r\nMakerServer=www.zorvan.example\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // Grown by 160 by 240, the feedback button must still share the manual button's bottom edge.
    dialog->resize(dialog->size() + QSize(160, 240));
    QWidget* feedback = dialog->Controls().Get(ConfigDialog::kFeedback);
    EXPECT_EQ(feedback->geometry().bottom(),
              dialog->Controls().Get(ConfigDialog::kManual)->geometry().bottom());
    const QPoint at = feedback->geometry().center();
    // Clicks through the window handle at the button's centre. The click therefore lands on
    // whatever widget is on top there, not directly on the button.
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(seams.opened.size(), 1u);
    // Opening a page goes through the seams, which record the URL instead of launching it.
    EXPECT_TRUE(seams.opened[0].endsWith("/technischersupport/feedback")) << seams.opened[0].toStdString();
}

// OK writes only onto the version of the file the dialog read: a save by another writer meanwhile
// (another instance of the program, say) is not undone without asking. No keeps the dialog open
// with nothing written, Yes overwrites. The program's own writes while the dialog is open (the
// password moved on opening, the test mail's history) do not ask.
TEST_F(ConfigDialogTest, OKAsksBeforeOverwritingAnotherWritersSave) {
    const QString question = QString::fromUtf8(
        "Die Konfiguration wurde seit dem Öffnen dieses Dialogs von einem anderen Programm geändert. "
        "Trotzdem speichern und diese Änderungen überschreiben?");
    struct Case {
        const char* meanwhile;
        std::string extra;  // beside the quiet configuration
        std::function<void(ConfigDialog&)> change;
        QMessageBox::StandardButton answer;
        bool asks;
        bool writes;
    };
    // Writes directly into the file behind the dialog's back, changing the postmaster.
    const auto otherWriter = [this](ConfigDialog&) {
        ASSERT_TRUE(
            platform::WritePrivateProfileString("Handling", "Postmaster", "andere@firma.local", file));
    };
    // A second dialog on the same file saves a changed interval, the way another running instance
    // would.
    const auto otherInstance = [this](ConfigDialog&) {
        ConfigDialog second(kUnits);
        ASSERT_TRUE(second.Open(file, language));
        second.SettingsPage()->Controls().As<QLineEdit>(kReceiveInterval)->setText("900");
        ASSERT_TRUE(second.SaveConfiguration());
    };
    // The child dialog's first check box is clicked and the dialog is cancelled. This still writes
    // AutoText=0 under [SMTPTest], which is one of the program's own writes.
    const auto testMailHistory = [this](ConfigDialog& dialog) {
        seams.onChild = [](QDialog& child) {
            child.findChild<QCheckBox*>()->click();
            return int(QDialog::Rejected);
        };
        dialog.ListPage()->OnTestMail();
        seams.onChild = nullptr;
        ASSERT_EQ(Setting("SMTPTest", "AutoText"), "0");
    };
    // `asks` says whether OK must prompt; `writes` says whether the file is saved and the dialog
    // closes.
    const Case cases[] = {
        {"nothing", "", [](ConfigDialog&) {}, QMessageBox::No, false, true},
        {"nothing after the password moved on opening",
         "[POP.1]\r\nServer=imap\r\nUserpasswordNotEncryptet=geheim\r\n", [](ConfigDialog&) {},
         QMessageBox::No, false, true},
        {"the test mail's history", "", testMailHistory, QMessageBox::No, false, true},
        {"another writer, No", "", otherWriter, QMessageBox::No, true, false},
        {"another writer, Yes", "", otherWriter, QMessageBox::Yes, true, true},
        {"another instance's save, No", "", otherInstance, QMessageBox::No, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        seams.prompts.clear();
        WriteFile(file, std::string(kQuietConfig) + c.extra);
        auto dialog = OpenDialog();
        ASSERT_TRUE(opened);
        ASSERT_TRUE(seams.prompts.empty()) << seams.PromptTexts().join("/").toStdString();
        dialog->show();
        // Each case edits a field so a save has something to write. The 42 shows that a write
        // happened, and that a refused save keeps the edit.
        Field(*dialog, kOldLogsDeleteDays)->setText("42");
        c.change(*dialog);
        // Taken after the change, so a refused save is compared with the other writer's version,
        // not the one that was opened.
        const std::string before = ReadFile(file);
        answer = c.answer;
        PressOK(*dialog);
        if (c.asks) {
            ASSERT_EQ(seams.prompts.size(), 1u) << seams.PromptTexts().join("/").toStdString();
            EXPECT_EQ(seams.prompts[0].text, question);
            // Yes or No, with No as the default, so a hasty Enter does not overwrite the other
            // save.
            EXPECT_EQ(seams.prompts[0].buttons, QMessageBox::Yes | QMessageBox::No);
            EXPECT_EQ(seams.prompts[0].defaultButton, QMessageBox::No);
            EXPECT_EQ(seams.prompts[0].caption, QApplication::applicationName());
            EXPECT_EQ(seams.prompts[0].owner, dialog.get());
        } else {
            EXPECT_TRUE(seams.prompts.empty()) << seams.PromptTexts().join("/").toStdString();
        }
        // A save accepts and hides the dialog; a refusal leaves it visible.
        EXPECT_EQ(dialog->isVisible(), !c.writes);
        if (c.writes) {
            EXPECT_EQ(dialog->result(), QDialog::Accepted);
            EXPECT_EQ(Setting("Handling", "OldLogsDeleteDays"), "42");
        } else {
            EXPECT_EQ(ReadFile(file), before);
            EXPECT_EQ(Field(*dialog, kOldLogsDeleteDays)->text(), "42");
        }
    }
}

TEST_F(ConfigDialogTest, OpenChangeAndSaveGiveTheGoldenFile) {
    const std::string data = ZORVAN_CONFIG_TEST_DATA;
    // The input comes from the test data and the save is compared byte for byte with the expected
    // file beside it.
    std::filesystem::copy_file(data + "/dialog-open.Config", file);
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened) << seams.PromptTexts().join("/").toStdString();
    EXPECT_EQ(dialog->ListPage()->Mailboxes().size(), 2u);
    EXPECT_EQ(dialog->ListPage()->Servers().size(), 1u);
    // Opening moves no password of a section beyond the lists.
    EXPECT_NE(ReadFile(file).find("UserpasswordNotEncryptet=altgeheim"), std::string::npos);

    Field(*dialog, kReceiveInterval)->setText("600");
    Field(*dialog, kOldLogsDeleteDays)->setText("14");
    // click() toggles each box from the value the file held.
    Box(*dialog, kOldLogsDelete)->click();
    Box(*dialog, kGlobalDebug)->click();
    Field(*dialog, kHeader)->setText("X-Original-To Delivered-To");
    PressOK(*dialog);
    EXPECT_TRUE(seams.prompts.empty()) << seams.PromptTexts().join("/").toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const std::string saved = ReadFile(file);
    EXPECT_EQ(saved, ReadFile(data + "/dialog-saved.Config"));
    // Beyond byte equality, the checks that follow pin what must hold: the plain password is gone,
    // [POP.3] and [Extern.2] are dropped, and [SMTPTest] and [Language] are kept.
    EXPECT_EQ(saved.find("altgeheim"), std::string::npos);
    EXPECT_EQ(saved.find("[POP.3]"), std::string::npos);
    EXPECT_EQ(saved.find("[Extern.2]"), std::string::npos);
    EXPECT_NE(saved.find("[SMTPTest]"), std::string::npos);
    EXPECT_NE(saved.find("[Language]"), std::string::npos);
}

// One setting at a time beside a quiet configuration: a warning asks, No keeps the dialog
// open with nothing written, Yes writes; a quiet value writes without asking.
TEST_F(ConfigDialogTest, EachWarningAsksAtItsThreshold) {
    const struct {
        int id;
        const char* section;
        const char* key;
        const char* value;
        int warning;  // 0: none
    } cases[] = {
        {kReceiveInterval, "Receive", "Intervall", "299", kTextWarningIntervalLow},
        {kReceiveInterval, "Receive", "Intervall", "300", 0},
        {kMaxSize, "Handling", "MaxSizeToReceive", "0", 0},
        {kMaxSize, "Handling", "MaxSizeToReceive", "1", kTextWarningSizeLow},
        {kMaxSize, "Handling", "MaxSizeToReceive", "255", kTextWarningSizeLow},
        {kMaxSize, "Handling", "MaxSizeToReceive", "256", 0},
        {kConnectTimeOut, "Handling", "timeOutConnection", "5", kTextWarningConnectTimeOutLow},
        {kConnectTimeOut, "Handling", "timeOutConnection", "6", 0},
        {kConnectTimeOut, "Handling", "timeOutConnection", "-1", kTextWarningConnectTimeOutLow},
        {kTransferTimeOut, "Handling", "timeOutTransfer", "5", kTextWarningTransferTimeOutLow},
        {kTransferTimeOut, "Handling", "timeOutTransfer", "6", 0},
        {kTransferTimeOut, "Handling", "timeOutTransfer", "-1", kTextWarningTransferTimeOutLow},
    };
    // Each case starts from the quiet file, so only this one setting can warn. The thresholds
    // shown: an interval below 300, a size from 1 to 255 (0 is quiet), and timeouts of 5 or less,
    // including -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        WriteFile(file, kQuietConfig);
        const std::string before = ReadFile(file);
        seams.prompts.clear();
        auto dialog = OpenDialog();
        ASSERT_TRUE(opened);
        Field(*dialog, c.id)->setText(c.value);
        if (c.warning != 0) {
            answer = QMessageBox::No;
            PressOK(*dialog);
            ASSERT_EQ(seams.prompts.size(), 1u);
            // The warning text and the question whether to continue, joined by a newline.
            EXPECT_EQ(seams.prompts[0].text.toStdString(), Text(c.warning) + "\n" + Text(kTextAskToContinue));
            EXPECT_EQ(seams.prompts[0].buttons, QMessageBox::Yes | QMessageBox::No);
            EXPECT_EQ(seams.prompts[0].caption, QApplication::applicationName());
            EXPECT_EQ(icons.back(), QMessageBox::NoIcon);
            // No leaves the dialog rejected and open, with the file untouched and the edit still
            // in the field.
            EXPECT_EQ(dialog->result(), QDialog::Rejected);
            EXPECT_EQ(ReadFile(file), before);
            EXPECT_EQ(Field(*dialog, c.id)->text(), c.value);
            // The second OK gets Yes. The same warning is asked again, so there are two prompts in
            // all.
            answer = QMessageBox::Yes;
        }
        PressOK(*dialog);
        EXPECT_EQ(seams.prompts.size(), c.warning != 0 ? 2u : 0u);
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(Setting(c.section, c.key), c.value);
    }
}

TEST_F(ConfigDialogTest, TheWarningsComeTogetherInTheirOrder) {
    // Every check fails at once: an inactive mailbox, a default SMTP server that is inactive
    // beside an active non-default one, a 10-second interval, no addresses, size 1 and zero
    // timeouts.
    WriteFile(file,
              "[Receive]\r\nIntervall=10\r\n[Handling]\r\nMaxSizeToReceive=1\r\ntimeOutConnection=0\r\n"
              "timeOutTransfer=0\r\n[POP.0]\r\nServer=pop\r\nActive=0\r\n"
              "[SMTP.0]\r\nServer=smtp\r\nActive=1\r\nDefault=0\r\n[SMTP.1]\r\nServer=smtp2\r\nActive=0\r\n"
              "Default=1\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    answer = QMessageBox::No;
    PressOK(*dialog);
    ASSERT_EQ(seams.prompts.size(), 1u);
    std::string expected;
    // The expected order: mailboxes, default SMTP server, interval, catch-all, postmaster, size,
    // connect timeout, transfer timeout, then the question.
    for (const int code : {kTextWarningNoMailboxes, kTextWarningNoStandardSMTP, kTextWarningIntervalLow,
                           kTextWarningNoCatchAll, kTextWarningNoPostmaster, kTextWarningSizeLow,
                           kTextWarningConnectTimeOutLow, kTextWarningTransferTimeOutLow, kTextAskToContinue})
        expected += (expected.empty() ? "" : "\n") + Text(code);
    EXPECT_EQ(seams.prompts[0].text.toStdString(), expected);
}

TEST_F(ConfigDialogTest, WithoutAnActiveSMTPServerNothingIsWritten) {
    // No SMTP section at all, and a single server that is the default but inactive.
    for (const char* servers : {"", "[SMTP.0]\r\nServer=smtp\r\nActive=0\r\nDefault=1\r\n"}) {
        SCOPED_TRACE(servers);
        // Other warnings too: the fixed text takes their place.
        WriteFile(file, std::string("[Receive]\r\nIntervall=10\r\n[POP.0]\r\nServer=pop\r\n") + servers);
        const std::string before = ReadFile(file);
        seams.prompts.clear();
        auto dialog = OpenDialog();
        ASSERT_TRUE(opened);
        // Yes would accept a warning, but the box offers only OK, so the scripted answer becomes
        // Ok and nothing is saved.
        answer = QMessageBox::Yes;
        PressOK(*dialog);
        ASSERT_EQ(seams.prompts.size(), 1u);
        EXPECT_EQ(seams.prompts[0].text, QString::fromUtf8(kNoActiveSMTP));
        EXPECT_EQ(seams.prompts[0].buttons, QMessageBox::Ok);
        EXPECT_EQ(seams.prompts[0].caption, QApplication::applicationName());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_EQ(ReadFile(file), before);
    }
}

TEST_F(ConfigDialogTest, CancelAndEnterInAFieldWriteNothing) {
    // Written the way a person might: odd case, blanks, a comment, an encrypted password.
    WriteFile(file, std::string("; von Hand\r\n[receive]\r\n intervall = 400 \r\n") + kQuietConfig);
    ConfigStructTag settings;
    // Reads the file as written, then adds a second SMTP server as record 1 with an encrypted
    // password. Both the file and the key file are then kept to show that Cancel leaves them
    // alone.
    ASSERT_EQ(ReadGlobalConfig(settings, file), "");
    SMTPStructTag server;
    ResetSMTPStruct(server);
    server.Server = "second.firma.local";
    server.Active = 1;
    server.Userpassword = "geheim";
    ASSERT_EQ(WriteSMTPStruct(settings, 1, server, file), 1);
    const std::string before = ReadFile(file);
    const std::string key = ReadFile(paths.KeyFileName);

    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    EXPECT_EQ(dialog->ListPage()->Servers().at(1).Userpassword, "geheim");
    // " intervall = 400 " in the lower-case section with blanks around it is still read as 400.
    EXPECT_EQ(Field(*dialog, kReceiveInterval)->text(), "400");
    dialog->show();
    // Activating the window makes the key clicks below go to the focused field, as a user's keys
    // would.
    QApplication::setActiveWindow(dialog.get());
    dialog->Tabs()->setCurrentIndex(1);
    QLineEdit* interval = Field(*dialog, kReceiveInterval);
    interval->setFocus();
    interval->setText("10");
    // Enter and Escape in a page's field neither save nor close.
    QTest::keyClick(interval, Qt::Key_Return);
    QTest::keyClick(interval, Qt::Key_Enter);
    QTest::keyClick(interval, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(seams.prompts.empty());
    EXPECT_EQ(ReadFile(file), before);

    dialog->Controls().As<QPushButton>(ConfigDialog::kCancel)->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(ReadFile(file), before);
    // Cancel leaves the key file as it was, as well as the configuration.
    EXPECT_EQ(ReadFile(paths.KeyFileName), key);
}

TEST_F(ConfigDialogTest, APlainPasswordIsMovedOnOpeningAndEncryptedBySaving) {
    WriteFile(file,
              std::string(kQuietConfig) + "[POP.1]\r\nServer=imap\r\nUserpasswordNotEncryptet=geheim\r\n");
    const std::string before = ReadFile(file);
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    EXPECT_EQ(dialog->ListPage()->Mailboxes().at(1).Userpassword, "geheim");
    // Only the readers' move: the plain key gone, the encrypted one in its section.
    const std::string moved = ReadFile(file);
    EXPECT_EQ(moved.find("geheim"), std::string::npos);
    const std::string stored = Setting("POP.1", "Userpassword");
    EXPECT_FALSE(stored.empty());
    std::string withoutMove = moved;
    // Removes "Userpassword=<stored>\r\n": 13 characters for the key and "=", the stored form, and
    // 2 for CR LF, hence stored.size() + 15.
    withoutMove.erase(withoutMove.find("Userpassword=" + stored + "\r\n"), stored.size() + 15);
    std::string withoutPlain = before;
    // "UserpasswordNotEncryptet=geheim\r\n" is 33 characters: 25 for the key and "=", 6 for the
    // password and 2 for CR LF.
    withoutPlain.erase(withoutPlain.find("UserpasswordNotEncryptet=geheim\r\n"), 33);
    // Once the new encrypted line and the old plain line are removed, the two files are equal, so
    // opening changed nothing else.
    EXPECT_EQ(withoutMove, withoutPlain);
    // Cancelling does not undo the move made on opening.
    dialog->reject();
    EXPECT_EQ(ReadFile(file), moved);

    dialog = OpenDialog();
    ASSERT_TRUE(opened);
    PressOK(*dialog);
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();
    EXPECT_EQ(ReadFile(file).find("geheim"), std::string::npos);
    ConfigStructTag settings;
    POPStructList mailboxes;
    ASSERT_EQ(ReadGlobalConfig(settings, file), "");
    // Reading back with the default key gives the plain password again, in the second of the 2
    // records.
    ASSERT_EQ(ReadAllPOPStructs(settings, mailboxes, file, 0), 2);
    EXPECT_EQ(mailboxes[1].Userpassword, "geheim");
}

// A key file that holds another key (a restored or copied folder): opening tells once which
// records' passwords cannot be read, their editors show it, and OK in the editors and in the
// dialog with nothing typed keeps every stored form, so the right key reads them again.
TEST_F(ConfigDialogTest, PasswordsThatDoNotDecryptAreToldOnceAndKeptBySaving) {
    const std::string otherKey = "ein anderer Schluessel";
    // Encrypts with an explicit key, expects no error text and returns the stored form.
    const auto stored = [](const std::string& password, const std::string& key) {
        std::string form;
        EXPECT_EQ(CryptPassword(password, form, 1, key), "");
        return form;
    };
    const std::string popForm = stored("pop secret", otherKey), smtpForm = stored("smtp secret", otherKey);
    WriteFile(file,
              "[CouldNotDeliver]\r\nCatchall=catchall@firma.local\r\n"
              "[Handling]\r\nPostmaster=postmaster@firma.local\r\n"
              "[POP.0]\r\nServer=pop.firma.local\r\nDescription=Vertrieb\r\nUsername=v\r\nUserpassword=" +
                  popForm +
                  "\r\n[POP.1]\r\nServer=imap.firma.local\r\nDescription=Einkauf\r\nUsername=e\r\n"
                  "Userpassword=" +
                  stored("lesbar", DefaultPasswordKey()) +
                  "\r\n[SMTP.0]\r\nServer=mail.firma.local\r\nDescription=Exchange\r\nDefault=1\r\n"
                  "Login=1\r\nUsername=x\r\nDomain=firma.local\r\nUserpassword=" +
                  smtpForm + "\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    // Opening tells once, naming both unreadable records and the key file's path, but not the
    // readable Einkauf mailbox.
    ASSERT_EQ(seams.prompts.size(), 1u) << seams.PromptTexts().join("/").toStdString();
    const QString told = seams.prompts[0].text;
    EXPECT_TRUE(told.contains("Postfach \"Vertrieb\"")) << told.toStdString();
    EXPECT_TRUE(told.contains("SMTP-Server \"Exchange\"")) << told.toStdString();
    EXPECT_FALSE(told.contains("Einkauf")) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromStdString(paths.KeyFileName))) << told.toStdString();
    EXPECT_EQ(seams.prompts[0].owner, dialog.get());

    // Each editor shows the unreadable password and takes OK with nothing typed.
    QStringList shown;
    seams.onChild = [&](QDialog& child) {
        const auto* password = child.findChild<QLineEdit*>("c1011");
        // An empty field with a placeholder of "(nicht lesbar)" shows the unreadable state without
        // holding a password.
        shown.push_back(password->text() + "|" + password->placeholderText());
        child.findChild<QPushButton*>("c1")->click();
        return child.result();
    };
    POPStructTag mailbox = dialog->ListPage()->Mailboxes().at(0);
    MailboxDialog mailboxEditor(kUnits, "");
    EXPECT_EQ(mailboxEditor.RunDialog(mailbox, dialog->ListPage()->Mailboxes(), language), QDialog::Accepted)
        << seams.PromptTexts().join("/").toStdString();
    // The edited record goes back into the list page, so the dialog's save sees what the editor
    // returned.
    dialog->ListPage()->Mailboxes()[0] = mailbox;
    SMTPStructTag server = dialog->ListPage()->Servers().at(0);
    SmtpServerDialog serverEditor(kUnits, "");
    EXPECT_EQ(serverEditor.RunDialog(server, dialog->ListPage()->Servers(), language), QDialog::Accepted)
        << seams.PromptTexts().join("/").toStdString();
    dialog->ListPage()->Servers()[0] = server;
    EXPECT_EQ(shown, (QStringList{"|(nicht lesbar)", "|(nicht lesbar)"}));
    // The editors added no prompt of their own.
    EXPECT_EQ(seams.prompts.size(), 1u) << seams.PromptTexts().join("/").toStdString();

    PressOK(*dialog);
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();
    // With nothing typed, each foreign stored form is written back exactly as it was read.
    EXPECT_EQ(Setting("POP.0", "Userpassword"), popForm);
    EXPECT_EQ(Setting("SMTP.0", "Userpassword"), smtpForm);

    // With the other key in the key file, both stored forms decrypt to their original passwords.
    WriteFile(paths.KeyFileName, otherKey + "\n");
    ConfigStructTag settings;
    POPStructList mailboxes;
    SMTPStructList servers;
    ASSERT_EQ(ReadGlobalConfig(settings, file), "");
    ASSERT_EQ(ReadAllPOPStructs(settings, mailboxes, file, 0), 2);
    ASSERT_EQ(ReadAllSMTPStructs(settings, servers, file, 0), 1);
    EXPECT_EQ(mailboxes[0].Userpassword, "pop secret");
    EXPECT_EQ(servers[0].Userpassword, "smtp secret");
}

TEST_F(ConfigDialogTest, AFileThatCannotBeReadKeepsTheDialogClosed) {
    const struct {
        const char* name;
        std::string folder;  // made in the place of a file
        const char* told;
    } cases[] = {
        {"configuration", file, "kann nicht gelesen werden"},
        {"key file", paths.KeyFileName, "konnte nicht gelesen werden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts clean, removing the files and lock that an earlier case could have
        // left.
        std::filesystem::remove_all(file);
        std::filesystem::remove_all(paths.KeyFileName);
        std::filesystem::remove_all(dir / ".ini.lock");
        if (c.folder != file) WriteFile(file, kQuietConfig);
        // A directory in place of the file makes reading fail whatever the process's rights.
        std::filesystem::create_directory(c.folder);
        seams.prompts.clear();
        seams.children = 0;
        ConfigDialog dialog(kUnits);
        // RunDialog returns Rejected without running any child dialog.
        EXPECT_EQ(dialog.RunDialog(file, language), QDialog::Rejected);
        EXPECT_EQ(seams.children, 0);
        ASSERT_EQ(seams.prompts.size(), 1u);
        EXPECT_TRUE(seams.prompts[0].text.contains(c.told)) << seams.prompts[0].text.toStdString();
        // No tabs were built.
        EXPECT_EQ(dialog.Tabs()->count(), 0);
        // A refused opening makes nothing: no key file, no lock file.
        EXPECT_FALSE(std::filesystem::is_regular_file(paths.KeyFileName));
        EXPECT_FALSE(std::filesystem::exists(dir / ".ini.lock"));
    }
}

TEST_F(ConfigDialogTest, AFailedSaveIsToldAndKeepsTheDialogOpenWithItsEdits) {
    // Refused even for root, who could write the file: its mode says no.
    WriteFile(file, kQuietConfig);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    const std::string before = ReadFile(file);
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    Field(*dialog, kReceiveInterval)->setText("900");
    PressOK(*dialog);
    ASSERT_EQ(seams.prompts.size(), 1u);
    // The prompt carries the system's text for EACCES together with the failed-save sentence.
    EXPECT_TRUE(seams.prompts[0].text.contains(QString::fromStdString(GetSystemErrorText(EACCES))))
        << seams.prompts[0].text.toStdString();
    EXPECT_TRUE(seams.prompts[0].text.contains("konnte nicht gespeichert werden"))
        << seams.prompts[0].text.toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(Field(*dialog, kReceiveInterval)->text(), "900");
    // Once the file may be written, OK again saves the edits.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    PressOK(*dialog);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(Setting("Receive", "Intervall"), "900");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The save kept the file's mode at 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConfigDialogTest, AFullDiskIsToldAndLeavesTheFileAsItWas) {
    const std::string disk = dir / "disk";
    std::filesystem::create_directory(disk);
    MountGuard mount(disk);
    // A 256 KiB tmpfs. If mounting fails, for example without the needed privileges, the test is
    // skipped.
    const std::string why = mount.Mount("size=256k,mode=0700");
    if (!why.empty()) GTEST_SKIP() << "no tmpfs: " << why;
    const Paths small = Paths::FromProgramDir(disk + "/");
    file = small.ConfigFileName;
    WriteFile(file, kQuietConfig);
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    const std::string before = ReadFile(file);
    // Fills the small disk so that the next write runs out of space.
    ASSERT_EQ(FillFileSystem(disk + "/filler", 0), "");
    // A 5000-character catch-all makes the new file larger than the old one.
    Field(*dialog, kCatchall)->setText(QString(5000, 'a'));
    PressOK(*dialog);
    ASSERT_EQ(seams.prompts.size(), 1u);
    EXPECT_TRUE(seams.prompts[0].text.contains(QString::fromStdString(GetSystemErrorText(ENOSPC))))
        << seams.prompts[0].text.toStdString();
    EXPECT_TRUE(seams.prompts[0].text.contains("konnte nicht gespeichert werden"))
        << seams.prompts[0].text.toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    // The file is exactly as before: the failed save left no partial content.
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(Field(*dialog, kCatchall)->text(), QString(5000, 'a'));
}

TEST_F(ConfigDialogTest, LongTextsAndUnknownLevelsAreWrittenBackWhole) {
    WriteFile(file, std::string(kQuietConfig) +
                        "[System]\r\nUseEventLog=7\r\n[Handling]\r\nStatisticActiveUlmtor=0\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    const QString umlauts(600, QChar(0xFC));
    Field(*dialog, kPostmaster)->setText(umlauts);
    PressOK(*dialog);
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();
    // 600 umlauts are 1,200 bytes in UTF-8, read back whole.
    EXPECT_EQ(Setting("Handling", "Postmaster"), umlauts.toStdString());
    EXPECT_EQ(Setting("System", "UseEventLog"), "7");
    EXPECT_EQ(Setting("Handling", "StatisticActiveUlmtor"), "1");
}

// A flag the file holds as neither 0 nor 1 shows as a clear box; OK writes it back as it was
// unless the user changed the box.
TEST_F(ConfigDialogTest, AFlagTheBoxCannotShowIsKeptUntilTheBoxIsChanged) {
    const struct {
        const char* section;
        const char* key;
        int box;
    } flags[] = {
        {"Handling", "ArchivZIP", kArchiveZip},
        {"Handling", "StatisticActive", kStatistic},
        {"Crash", "ActiveUlmtor", kCrashToMaker},
        {"Debug", "Global", kGlobalDebug},
        {"Debug", "Session", kSessionDebug},
        {"Handling", "AddInfoToHeader", kAddInfoToHeader},
        {"System", "StartDeleayEnabled", kStartDelayEnabled},
        {"Handling", "OldMailDelete", kOldMailDelete},
        {"Handling", "OldLogsZIP", kOldLogsZip},
        {"Handling", "OldLogsDelete", kOldLogsDelete},
    };
    const struct {
        const char* stored;
        int clicks;
        const char* saved;
    } cases[] = {
        {"2", 0, "2"},
        {"-1", 0, "-1"},
        {"2", 1, "1"},
        // Ticked and cleared again, the box is as it was shown: the value stays.
        {"2", 2, "2"},
        {"1", 1, "0"},
        {"0", 1, "1"},
        {"1", 0, "1"},
        {"0", 0, "0"},
    };
    // Each of the 10 flags is tried with each of the 8 cases, 80 dialogs in all.
    for (const auto& flag : flags) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(flag.key) + "=" + c.stored + " clicks " + std::to_string(c.clicks));
            seams.prompts.clear();
            WriteFile(file, kQuietConfig);
            {
                // The report address is set so the crash box is enabled and can be clicked. Both
                // writes are committed together before the dialog opens.
                platform::IniBatch batch(file);
                batch.WriteString("System", "ReportAddress", "crash@maker.example");
                batch.WriteString(flag.section, flag.key, c.stored);
                batch.Commit();
            }
            auto dialog = OpenDialog();
            ASSERT_TRUE(opened);
            dialog->show();
            dialog->Tabs()->setCurrentIndex(1);
            QCheckBox* box = Box(*dialog, flag.box);
            // Only exactly "1" shows ticked; "2" and "-1" show a clear box.
            EXPECT_EQ(box->isChecked(), std::string(c.stored) == "1");
            // For example, a stored 2 with one click becomes ticked and saves 1, while two clicks
            // bring the box back to how it was shown, so 2 is kept.
            for (int i = 0; i < c.clicks; ++i)
                QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
            QPushButton* ok = dialog->Controls().As<QPushButton>(ConfigDialog::kOk);
            // OK is pressed with the mouse at its centre, in the same way as the boxes.
            QTest::mouseClick(ok, Qt::LeftButton, {}, ok->rect().center());
            ASSERT_EQ(dialog->result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();
            EXPECT_EQ(Setting(flag.section, flag.key), c.saved);
        }
    }
}

TEST_F(ConfigDialogTest, TheManualAndFeedbackOpenTheMakersPagesOnlyWhenItIsSet) {
    WriteFile(file, std::string(kQuietConfig) + "[System]\r\nMakerServer=maker.example\r\n");
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    // One manual page per tab, in tab order, then the feedback page.
    for (int tab = 0; tab < 3; ++tab) {
        dialog->Tabs()->setCurrentIndex(tab);
        dialog->Controls().As<QPushButton>(ConfigDialog::kManual)->click();
    }
    dialog->Controls().As<QPushButton>(ConfigDialog::kFeedback)->click();
    EXPECT_EQ(
        seams.opened,
        (std::vector<QString>{
            "https://maker.example/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/index.html",
            "https://maker.example/konfigurationsprogramm/allgemeineeinstellungen/index.html",
            "https://maker.example/konfigurationsprogramm/externeprogrammeundanhaenge/index.html",
            "https://maker.example/technischersupport/feedback"}));

    WriteFile(file, kQuietConfig);
    dialog = OpenDialog();
    ASSERT_TRUE(opened);
    // Without MakerServer, both buttons are disabled.
    EXPECT_FALSE(dialog->Controls().Get(ConfigDialog::kManual)->isEnabled());
    EXPECT_FALSE(dialog->Controls().Get(ConfigDialog::kFeedback)->isEnabled());
}

TEST_F(ConfigDialogTest, TheMainWindowRunsTheDialogOnItsConfiguration) {
    WriteFile(file, std::string(kQuietConfig) + "[Receive]\r\nIntervall=1234\r\n");
    MainWindow window(kUnits);
    window.Start(paths);
    // The dialog runs through the seams as a child: it must have no parent and show the file's
    // 1234, then it is edited and accepted.
    seams.onChild = [&](QDialog& shown) {
        auto* dialog = qobject_cast<ConfigDialog*>(&shown);
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return int(QDialog::Rejected);
        EXPECT_EQ(dialog->parent(), nullptr);
        EXPECT_EQ(Field(*dialog, kReceiveInterval)->text(), "1234");
        Field(*dialog, kReceiveInterval)->setText("1235");
        PressOK(*dialog);
        return dialog->result();
    };
    window.Controls().As<QPushButton>(kMainConfiguration)->click();
    // Exactly one child dialog ran, and its save reached the file.
    EXPECT_EQ(seams.children, 1);
    EXPECT_EQ(Setting("Receive", "Intervall"), "1235");
}

// The running service notices the saved file once and runs with what the dialog changed.
TEST_F(ConfigDialogTest, TheRunningServiceRunsWithTheSavedConfiguration) {
    ProgramFolder folder("zorvan config dialog service");
    ASSERT_NO_FATAL_FAILURE(WriteIdleConfiguration(folder.Dir(), "Postfach", "Versand", 1, nullptr));
    const Paths service = Paths::FromProgramDir(folder.Dir());
    // The mailbox takes the general interval.
    ASSERT_TRUE(
        platform::WritePrivateProfileString("POP.0", "ReceiveIntervalle", "0", service.ConfigFileName));
    const auto nextRun = [&] {
        return platform::GetPrivateProfileString("Postfach", "NextRuntime", "", 64, service.InfoFileName);
    };
    ConsoleRun run(folder, "");
    ASSERT_TRUE(run.Started()) << run.StartError();
    // The first NextRuntime shows that the service has loaded the file before the dialog changes
    // it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !nextRun().empty(); }, 15000))
        << run.Output() << folder.LogRing();

    file = service.ConfigFileName;
    // The idle configuration has no addresses: saved all the same.
    answer = QMessageBox::Yes;
    auto dialog = OpenDialog();
    ASSERT_TRUE(opened);
    Field(*dialog, kReceiveInterval)->setText("7200");
    // Taken just before OK. The reloaded next run should be 7200 seconds on from about this
    // moment.
    const time_t saved = time(nullptr);
    PressOK(*dialog);
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << seams.PromptTexts().join("/").toStdString();
    const auto expected = [](time_t when) {
        tm local{};
        localtime_r(&when, &local);
        char text[16];
        strftime(text, sizeof text, "%H:%M:%S", &local);
        return std::string(text);
    };
    // Two hours from the save, give or take the seconds the reload takes.
    const auto reloaded = [&] {
        const std::string shown = nextRun();
        // Accepts any of the 11 seconds from saved + 7200 to saved + 7210, shown as local time in
        // HH:MM:S form.
        for (time_t at = saved + 7200; at <= saved + 7200 + 10; ++at)
            if (shown == expected(at)) return true;
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(reloaded, 15000)) << nextRun() << run.Output() << folder.LogRing();
    // Once: the loop looks at the file every few milliseconds, a second load would show at once.
    const std::string reloadLine = "Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen";
    ASSERT_TRUE(QTest::qWaitFor([&] { return folder.LogRing().find(reloadLine) != std::string::npos; }, 5000))
        << folder.LogRing();
    // Half a second more, so that a second reload would have time to show.
    QTest::qWait(500);
    EXPECT_EQ(CountOccurrences(folder.LogRing(), reloadLine), 1u);
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

}  // namespace
