// Qt's own texts in the program's language, and every text of the dialogs readable whole:
// labels fit their controls, column titles fit their columns.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QTranslator>
#include <QTreeView>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/AboutBox.h"
#include "config/ConfigDialog.h"
#include "config/ExternalPage.h"
#include "config/ExternalProgramDialog.h"
#include "config/ImapFolderDialog.h"
#include "config/MailboxDialog.h"
#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/ServerListPage.h"
#include "config/SmtpServerDialog.h"
#include "config/TestMailDialog.h"
#include "config/kit/QtGerman.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/FileRoutines.h"
#include "foundation/Paths.h"
#include "testsupport/TempDir.h"

namespace {

// Qt's German translation for the time of one test.
class QtGermanInstalled {
  public:
    // Installs the translator only when loading succeeded, so a missing translation leaves Qt's
    // own texts in place and Loaded() reports the failure instead of the constructor.
    QtGermanInstalled() : translator_(LoadQtGermanTranslation()) {
        if (translator_) QApplication::installTranslator(translator_.get());
    }
    // Removes the translator again, so later tests in the same QApplication run without Qt's
    // German texts.
    ~QtGermanInstalled() {
        if (translator_) QApplication::removeTranslator(translator_.get());
    }
    bool Loaded() const { return translator_ != nullptr; }

  private:
    // Owns the translator for as long as it is installed; null when loading failed.
    std::unique_ptr<QTranslator> translator_;
};

TEST(QtGermanTest, TheTranslationIsFoundWhereQtKeepsIt) { EXPECT_TRUE(LoadQtGermanTranslation()); }

// The same checks run twice, first with no translator and then with Qt's German one; the expected
// texts are identical in both passes, so each button must read German either way.
TEST(QtGermanTest, AQuestionsButtonsAreGermanWithAndWithoutQtsTranslation) {
    for (const bool translated : {false, true}) {
        SCOPED_TRACE(translated ? "with Qt's translation" : "without it");
        // Declared inside the loop, so the second pass's translator is removed when that pass
        // ends.
        std::unique_ptr<QtGermanInstalled> german;
        if (translated) {
            german = std::make_unique<QtGermanInstalled>();
            ASSERT_TRUE(german->Loaded());
        }
        const auto box = MakeMessageBox(
            nullptr, "Frage?", "Zorvan_Config", QMessageBox::NoIcon,
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::No);
        // The expected texts keep the '&' mnemonic marks exactly as the buttons carry them.
        const struct {
            QMessageBox::StandardButton button;
            QString text;
        } buttons[] = {{QMessageBox::Yes, "&Ja"},
                       {QMessageBox::No, "&Nein"},
                       {QMessageBox::Ok, "OK"},
                       {QMessageBox::Cancel, "Abbrechen"}};
        for (const auto& b : buttons) {
            // Asserted first so that a missing button stops the pass instead of dereferencing null
            // on the next line.
            ASSERT_NE(box->button(b.button), nullptr);
            EXPECT_EQ(box->button(b.button)->text(), b.text);
        }
        EXPECT_EQ(box->windowTitle(), "Zorvan_Config");
    }
}

TEST(QtGermanTest, AFieldsContextMenuIsGermanWithQtsTranslation) {
    QtGermanInstalled german;
    ASSERT_TRUE(german.Loaded());
    QLineEdit field("Text");
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text().section('\t', 0, 0);
    EXPECT_EQ(texts, (QStringList{"&Rückgängig", "Wieder&herstellen", "&Ausschneiden", "&Kopieren",
                                  "Einf&ügen", "Löschen", "Alles auswählen"}));
}

// Each section of each list at least as wide as its title needs.
std::string NarrowColumns(const QTreeView* list) {
    // Collects one entry per column that is too narrow, e.g. "'Name' 40 < 52; ", so an empty
    // result means every visible title fits and a failure names each offending column.
    std::string narrow;
    const QHeaderView* header = list->header();
    for (int column = 0; column < header->count(); ++column) {
        // A hidden section would compare its size with its hint although nothing of it is shown.
        if (header->isSectionHidden(column)) continue;
        if (header->sectionSize(column) < header->sectionSizeHint(column))
            narrow += "'" + list->model()->headerData(column, Qt::Horizontal).toString().toStdString() +
                      "' " + std::to_string(header->sectionSize(column)) + " < " +
                      std::to_string(header->sectionSizeHint(column)) + "; ";
    }
    return narrow;
}

TEST(ListColumnsTest, EveryColumnShowsItsWholeTitleWithOrWithoutRows) {
    ScriptedSeams seams;
    TempDir dir;
    // Everything the window reads and writes lies under the temporary folder; the log folder and
    // the language file have to exist there before Start.
    const Paths paths = Paths::FromProgramDir(dir.Path());
    std::filesystem::create_directories(paths.LogDir);
    std::filesystem::copy_file(ZORVAN_LANGUAGE_FILE, paths.LanguageFileName);
    MainWindow window(MainWindowUnits());
    auto* list = window.Controls().As<QTreeView>(kMainList);
    auto* views = window.Controls().As<QComboBox>(kMainView);
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice, so
    // the signal is emitted by hand to make the window switch views as it would for a click.
    const auto checkViews = [&](const char* files) {
        for (int view = 0; view < 5; ++view) {
            SCOPED_TRACE(std::string(files) + ", view " + std::to_string(view));
            views->setCurrentIndex(view);
            emit views->activated(view);
            EXPECT_EQ(NarrowColumns(list), "");
        }
    };
    // Started and shown before the first check, so the columns have their real sizes without any
    // files.
    window.Start(paths);
    window.show();
    checkViews("no files");

    // Rows of short texts: the contents alone would make the columns narrower than their titles.
    WriteFile(paths.ConfigFileName, "[POP.0]\r\nServer=p\r\nDescription=A\r\n");
    // Every file the views read gets a few one-character entries, so each view has rows whose
    // contents are narrower than the titles.
    WriteFile(paths.InfoFileName, "[A]\r\nLastErrorRuntime=x\r\n");
    for (const std::string& ring : {paths.ErrorLogFileName, paths.LogRingFileName, paths.MailLogFileName})
        WriteFile(ring, "[Log]\r\ncurrent=0\r\n0=1|2|3\r\n");
    WriteFile(paths.LogDir + "100723.log", "1\t2\t3\r\n");
    checkViews("short rows");
    // Guards the second pass: had no rows been loaded, it would only have repeated the empty
    // check.
    ASSERT_GT(list->model()->rowCount(), 0);

    ConfigDialog dialog(ConfigDialogUnits());
    const LanguageClass language = GermanTexts();
    // A copy: opening makes a key file beside the configuration.
    const std::string listFile = (std::filesystem::path(dir.Path()) / "list.Config").string();
    // The copy lives in the temporary folder, so the key file that opening writes never lands
    // beside the test data.
    std::filesystem::copy_file(std::string(ZORVAN_CONFIG_TEST_DATA) + "/list-open.Config", listFile);
    ASSERT_TRUE(dialog.Open(listFile, language));
    const QList<QTreeView*> pageLists = dialog.findChildren<QTreeView*>();
    // The configuration dialog's pages are expected to hold exactly three lists; a different count
    // fails here before any column is checked.
    ASSERT_EQ(pageLists.size(), 3);
    for (QTreeView* pageList : pageLists) {
        SCOPED_TRACE(pageList->objectName().toStdString());
        EXPECT_EQ(NarrowColumns(pageList), "");
    }
}

// Every label, check box and radio button of `dialog` whose text does not fit its control.
std::string CutTexts(const QWidget& dialog) {
    // Built like NarrowColumns' result: empty when every text fits, otherwise one entry per
    // control with the size it needs and the size it has.
    std::string cut;
    const auto report = [&cut](const QWidget* widget, const QString& text, QSize needed) {
        cut += "'" + text.toStdString() + "' (" + widget->objectName().toStdString() + ") needs " +
               std::to_string(needed.width()) + "x" + std::to_string(needed.height()) + ", has " +
               std::to_string(widget->width()) + "x" + std::to_string(widget->height()) + "; ";
    };
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        // A wrapping label may grow downwards, so its width is kept and the height that width
        // needs is compared; any other label has to fit its text on one line.
        if (label->wordWrap()) {
            const int height = label->heightForWidth(label->width());
            if (height > label->height()) report(label, label->text(), {label->width(), height});
        } else if (label->sizeHint().width() > label->width()) {
            report(label, label->text(), label->sizeHint());
        }
    }
    for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        // Push buttons and other buttons are not checked here; only check boxes and radio buttons
        // are.
        if (!qobject_cast<const QCheckBox*>(button) && !qobject_cast<const QRadioButton*>(button)) continue;
        if (button->sizeHint().width() > button->width()) report(button, button->text(), button->sizeHint());
    }
    return cut;
}

TEST(DialogLabelsTest, EveryLabelReadsWholeInTheProgramsFont) {
    ScriptedSeams seams;
    const DialogUnits units = ConfigDialogUnits();
    const LanguageClass language = GermanTexts();
    TempDir dir;
    ConfigDialog configDialog(units);
    // The configuration dialog is opened with the German texts before its labels are measured.
    ASSERT_TRUE(configDialog.Open(dir / "Zorvan.Config", language));
    // Each entry makes its dialog only when called, so the dialogs are built and destroyed one at
    // a time in the loop below.
    const struct {
        const char* name;
        std::function<std::unique_ptr<QWidget>()> make;
    } dialogs[] = {
        {"main window", [] { return std::make_unique<MainWindow>(MainWindowUnits()); }},
        {"about box",
         [&] {
             return std::make_unique<AboutBox>(units,
                                               QString::fromUtf8("Zorvan_Config Version 0.6320 vom 23.07.10"),
                                               "https://example.org");
         }},
        {"external program", [&] { return std::make_unique<ExternalProgramDialog>(units, ""); }},
        {"IMAP folders", [&] { return std::make_unique<ImapFolderDialog>(units, "", RealProbeFactory()); }},
        {"mailbox", [&] { return std::make_unique<MailboxDialog>(units, ""); }},
        {"SMTP server", [&] { return std::make_unique<SmtpServerDialog>(units, ""); }},
        {"test mail", [&] { return std::make_unique<TestMailDialog>(units); }},
    };
    EXPECT_EQ(CutTexts(configDialog), "") << "configuration dialog";
    for (const auto& d : dialogs) {
        // Every dialog is checked as its constructor leaves it, and each failure names the dialog
        // it came from.
        const std::unique_ptr<QWidget> dialog = d.make();
        EXPECT_EQ(CutTexts(*dialog), "") << d.name;
    }
}

}  // namespace
