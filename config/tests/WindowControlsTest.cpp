// The shared list, combo and focus routines and the input checks with their messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "config/kit/DialogSeams.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/WindowControls.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/LanguageClass.h"

namespace {

// The fixture writes a German language file into a temporary folder, so the checks take their
// messages from it. The tests expect each message a check raises in seams.prompts, which they read
// through `shown`.
class WindowControlsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        QFile file(folder.filePath("zorvan.language"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The text is cut after the last hex escape because a following "er" would otherwise be
        // read as part of that escape, since "e" is a hex digit; lines end in CRLF.
        file.write(
            "[German]\r\n"
            "StringID_Config_ConfigCheckString=Bitte geben Sie einen Wert f\xC3\xBCr das Feld '%1' ein.\r\n"
            "StringID_Config_ConfigCheckNumber=Bitte geben Sie f\xC3\xBCr das Feld '%1' eine Zahl "
            "gr\xC3\xB6\xC3\x9F"
            "er als 0 ein.\r\n");
        file.close();
        language.SetLanguageSection("German");
        // The section named here must match the bracketed header written into the file above.
        language.SetLanguageFile(file.fileName().toStdString());
    }

    QTemporaryDir folder;
    LanguageClass language;
    ScriptedSeams seams;
    // `shown` is a reference, so clearing it clears the recorded prompts; it is declared after
    // `seams` so that it binds to a member that is already constructed.
    std::vector<ScriptedSeams::Prompt>& shown = seams.prompts;
};

// A dialog with two edits, shown and active, the focus in the first.
struct TwoEdits {
    TwoEdits() {
        first->setObjectName("first");
        second->setObjectName("second");
        first->setGeometry(10, 10, 100, 20);
        second->setGeometry(10, 40, 100, 20);
        // The dialog is shown and activated before focus is set, and the tests wait for activation
        // before they rely on QApplication::focusWidget.
        dialog.show();
        dialog.activateWindow();
        first->setFocus();
    }
    QDialog dialog;
    // Both edits are children of the dialog and are deleted with it; `dialog` is declared first so
    // that it exists when they are created.
    QLineEdit* first = new QLineEdit(&dialog);
    QLineEdit* second = new QLineEdit(&dialog);
};

// A text check refuses only an empty string, and a number check refuses only 0, so blanks and -1
// pass. A refusal shows one Ok box owned by the dialog with the caption "Fehler" and moves focus
// to the field passed in; an acceptance shows nothing and leaves focus on the first edit.
TEST_F(WindowControlsTest, ChecksRefuseOnlyMissingValuesAndPointAtTheField) {
    const QString askText = QString::fromUtf8("Bitte geben Sie einen Wert für das Feld 'Programm' ein.");
    const QString askNumber =
        QString::fromUtf8("Bitte geben Sie für das Feld 'Port' eine Zahl größer als 0 ein.");
    struct Case {
        const char* name;
        bool isNumber;
        QString text;
        int number;
        QString field;
        QString message;  // empty: accepted
    };
    const Case cases[] = {
        {"empty text", false, "", 0, "Programm", askText},
        {"blanks are a value", false, "   ", 0, "Programm", ""},
        {"a text", false, "notepad", 0, "Programm", ""},
        {"markup stays text", false, "", 0, "<b>Port</b>",
         QString::fromUtf8("Bitte geben Sie einen Wert für das Feld '<b>Port</b>' ein.")},
        {"zero", true, "", 0, "Port", askNumber},
        {"a number", true, "", 110, "Port", ""},
        {"negative is a value", true, "", -1, "Port", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoEdits window;
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window.dialog));
        // This drops any prompts left over from the previous case, so the size check counts only
        // this call.
        shown.clear();
        const bool missing =
            c.isNumber ? CheckNumberValue(&window.dialog, c.number, c.field, language, window.second)
                       : CheckStringValue(&window.dialog, c.text, c.field, language, window.second);
        // The checks return true when the value is missing.
        EXPECT_EQ(missing, !c.message.isEmpty());
        if (c.message.isEmpty()) {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(QApplication::focusWidget(), window.first);
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].owner, &window.dialog);
        EXPECT_EQ(shown[0].text, c.message);
        EXPECT_EQ(shown[0].caption, "Fehler");
        EXPECT_EQ(shown[0].buttons, QMessageBox::Ok);
        EXPECT_EQ(QApplication::focusWidget(), window.second);
    }
}

// The first combo is sorted, so its items come back in alphabetical order, while the second keeps
// insertion order. In both, empty texts are skipped, and "POP.B.DE" is not added after "pop.b.de",
// so a text already present in any letter case counts as known.
TEST_F(WindowControlsTest, AddComboStringUniqueSkipsEmptyAndKnownTexts) {
    QWidget parent;
    const ControlTemplate combos[] = {
        {1064, ControlKind::DropDownCombo, 0, 0, 100, 80, "", kCtlSorted},
        {1065, ControlKind::DropDownCombo, 0, 20, 100, 80, ""},
    };
    const DialogControls made = BuildControls(&parent, combos, DialogUnits{6, 13});
    struct Case {
        int id;
        QStringList added;
        QStringList items;
    };
    const Case cases[] = {
        {1064, {"pop.b.de", "", "POP.B.DE", "imap.a.de", "pop.b.de", "zz"}, {"imap.a.de", "pop.b.de", "zz"}},
        {1065, {"110", "995", "110", "", "143"}, {"110", "995", "143"}},
    };
    for (const Case& c : cases) {
        auto* combo = made.As<QComboBox>(c.id);
        for (const QString& text : c.added) AddComboStringUnique(combo, text);
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        EXPECT_EQ(items, c.items) << c.id;
    }
}

// A report list as the dialogs' templates make it.
struct ReportList {
    // The list is owned by `parent`, which lives as long as the struct, so the pointer stays valid
    // after the constructor.
    ReportList() {
        const ControlTemplate report[] = {{1000, ControlKind::ReportList, 0, 0, 300, 100, ""}};
        list = BuildControls(&parent, report, DialogUnits{6, 13}).As<QTreeWidget>(1000);
    }
    QWidget parent;
    QTreeWidget* list;
};

TEST_F(WindowControlsTest, AddListRowFillsTheGivenColumnsAndKeepsItsData) {
    ReportList report;
    QTreeWidget& list = *report.list;
    list.setColumnCount(4);
    list.setHeaderLabels({"Ein sehr langer Spaltentitel", "Server", "Port", "Leer"});
    // AddListRow returns the index of the new row. Columns it gets no text for stay empty, and the
    // integer passed is read back with ListRowData, including negative values.
    EXPECT_EQ(AddListRow(&list, false, 17, {"Postfach", "pop.example.org"}), 0);
    EXPECT_EQ(AddListRow(&list, true, -3, {"Zweites Postfach mit langem Namen", "x", "995"}), 1);
    ASSERT_EQ(list.topLevelItemCount(), 2);
    EXPECT_EQ(list.topLevelItem(0)->text(1), "pop.example.org");
    EXPECT_EQ(list.topLevelItem(0)->text(2), "");
    EXPECT_EQ(ListRowData(list.topLevelItem(0)), 17);
    EXPECT_EQ(ListRowData(list.topLevelItem(1)), -3);

    // Sized by the contents, not the titles; an empty or narrow column is widened to 60.
    const QFontMetrics metrics(list.font());
    EXPECT_GE(list.columnWidth(0), metrics.horizontalAdvance("Zweites Postfach mit langem Namen"));
    EXPECT_LT(list.columnWidth(0), metrics.horizontalAdvance("Zweites Postfach mit langem Namen") + 30);
    // Column 2 holds only "995" and column 3 holds nothing, so both are raised to the minimum
    // width of 60.
    EXPECT_EQ(list.columnWidth(2), 60);
    EXPECT_EQ(list.columnWidth(3), 60);
    EXPECT_LT(list.columnWidth(1), 30 + metrics.horizontalAdvance("pop.example.org"));
}

// Columns that start at 400 are narrowed: the empty one drops to 60, and the text column drops to
// at least its text width but below 400.
TEST_F(WindowControlsTest, AutoSizeColumnsShrinksWideColumnsToTheirContents) {
    ReportList report;
    QTreeWidget& list = *report.list;
    list.setColumnCount(2);
    for (int column = 0; column < 2; ++column) list.setColumnWidth(column, 400);
    AddListRow(&list, false, 0, {"", "ein etwas längerer Text"});
    AutoSizeColumns(&list);
    EXPECT_EQ(list.columnWidth(0), 60);
    const int text =
        QFontMetrics(list.font()).horizontalAdvance(QString::fromUtf8("ein etwas längerer Text"));
    EXPECT_GE(list.columnWidth(1), text);
    EXPECT_LT(list.columnWidth(1), 400);
}

// EnsureFocus leaves an existing focus alone; only when no widget has focus does it give focus to
// the first edit.
TEST_F(WindowControlsTest, EnsureFocusOnlyWhenNobodyHasIt) {
    TwoEdits window;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window.dialog));
    window.second->setFocus();
    EnsureFocus(&window.dialog);
    EXPECT_EQ(QApplication::focusWidget(), window.second);

    window.second->clearFocus();
    // This confirms that no widget has focus; otherwise the second call would prove nothing.
    ASSERT_EQ(QApplication::focusWidget(), nullptr);
    EnsureFocus(&window.dialog);
    EXPECT_EQ(QApplication::focusWidget(), window.first);
}

// Types `text` into `widget` one character at a time, as a keyboard does (QTest's key
// clicks take ASCII only).
void TypeText(QWidget* widget, const QString& text) {
    // Only key presses carrying the character as event text are sent, which is enough for a line
    // edit to insert it.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

// The limit counts UTF-8 bytes, not characters. Three "ü" take 6 bytes, and a fourth would make 8,
// so it is refused; "a" then fills the field to exactly 7, and "b" would make 8.
TEST(WindowControlInput, AFieldTakesNoInputBeyondItsLimitInUtf8Bytes) {
    QDialog dialog;
    auto* field = new QLineEdit(&dialog);
    LimitTextBytes(field, 7);
    dialog.show();
    field->setFocus();
    // "ü" is two bytes: three fit in seven, a fourth would not, and is refused whole.
    TypeText(field, QString::fromUtf8("üüüü"));
    EXPECT_EQ(field->text(), QString::fromUtf8("üüü"));
    TypeText(field, "a");
    EXPECT_EQ(field->text(), QString::fromUtf8("üüüa"));
    TypeText(field, "b");
    EXPECT_EQ(field->text().toUtf8().size(), 7);

    auto* combo = new QComboBox(&dialog);
    combo->setEditable(true);
    // On an editable combo the limit applies to typing into its line edit, so "abcd" stops at
    // "abc".
    LimitTextBytes(combo, 3);
    combo->setFocus();
    TypeText(combo->lineEdit(), "abcd");
    EXPECT_EQ(combo->currentText(), "abc");
}

// An in-range value selects that entry. A value out of range (4, -1 or 7 with four items) leaves
// no selection, yet ComboValue still returns the value given.
TEST(WindowControlInput, ADropDownWithoutASelectionGivesBackTheValueItWasGiven) {
    QComboBox combo;
    combo.addItems({"Nicht verwenden", "Informationen", "Warnungen", "Fehler"});
    const struct {
        int given;
        int shown;  // the selected entry
    } cases[] = {{0, 0}, {3, 3}, {4, -1}, {-1, -1}, {7, -1}};
    for (const auto& c : cases) {
        SetComboValue(&combo, c.given);
        EXPECT_EQ(combo.currentIndex(), c.shown) << c.given;
        EXPECT_EQ(ComboValue(&combo), c.given) << c.given;
    }
    // A choice the user makes counts from then on.
    SetComboValue(&combo, 9);
    // Once an entry is selected, ComboValue reports its index instead of the remembered 9.
    combo.setCurrentIndex(1);
    EXPECT_EQ(ComboValue(&combo), 1);
}

}  // namespace
