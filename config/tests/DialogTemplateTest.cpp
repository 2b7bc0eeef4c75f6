/*
 * Tests the kit that turns dialog templates into Qt widgets: dialog-unit-to-pixel conversion,
 * template fonts, BuildControls and BuildDialog, the list, combo and message-box helpers, and
 * UpDownControl. Most tests build a bare QDialog with the fixed units kUnits, so every expected
 * rectangle is an exact pixel value worked out from the template numbers. kSample is one shared
 * template array, addressed through the SampleId values. Several tests read it, each building its
 * own fresh dialog from it, so no widget state carries from one test to the next.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "config/kit/ColoredList.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/UpDownControl.h"
#include "config/kit/WindowControls.h"
#include "config/tests/GuiTestSupport.h"

namespace {

// Tahoma 8 at 96 dpi: fixed, so every expected rectangle is exact.
constexpr DialogUnits kUnits{6, 13};

TEST(GuiEnvironmentTest, TheTestScreenHoldsAMaximisedMainWindow) {
    const QScreen* screen = QApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Fails when the test screen is not 1920x1200 at 96 logical dpi.
    EXPECT_EQ(screen->geometry(), QRect(0, 0, 1920, 1200));
    EXPECT_DOUBLE_EQ(screen->logicalDotsPerInch(), 96.0);
}

TEST(DialogUnitsTest, EachEdgeIsConvertedAloneAndRounded) {
    struct Case {
        int x, y, width, height;
        QRect pixels;
    };
    const Case cases[] = {
        {7, 21, 27, 8, QRect(11, 34, 40, 13)},
        {7, 34, 586, 316, QRect(11, 55, 879, 514)},
        // 4.5 rounds up at the left edge, 9 stays: the width is 4, not the 5 of 3 units alone.
        {3, 2, 3, 5, QRect(5, 3, 4, 8)},
        {0, 0, 0, 0, QRect(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DialogRectToPixels(kUnits, c.x, c.y, c.width, c.height), c.pixels)
            << c.x << "," << c.y << "," << c.width << "," << c.height;
    }
    // 600*6/4 = 900 wide; 387*13/8 = 628.875 rounds to 629 high.
    EXPECT_EQ(DialogSizeToPixels(kUnits, 600, 387), QSize(900, 629));
}

TEST(DialogUnitsTest, TheTemplateFontsAreTheApplicationsSansFontAtTheirSize) {
    // Both face names lead to the application's own font family, only the point size is kept.
    for (const char* face : {"Tahoma", "MS Shell Dlg"}) {
        const QFont font = TemplateFont(face, 8);
        EXPECT_EQ(font.family(), QApplication::font().family()) << face;
        EXPECT_EQ(font.pointSize(), 8) << face;
    }
    const DialogUnits units = MeasureDialogUnits(TemplateFont("Tahoma", 8));
    const QFontMetrics metrics(TemplateFont("Tahoma", 8));
    EXPECT_EQ(units.height, metrics.height());
    // The rounded average of the 52 letters.
    const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The product is within 26 pixels of the total advance, that is, averageWidth is within half a
    // pixel of the true average per letter.
    EXPECT_LE(std::abs(units.averageWidth * 52 - letters), 26);
}

// The sample's controls, one of each kind and flag the dialogs use.
enum SampleId : int {
    kSampleDefault = 1,
    kSampleReport = 1000,
    kSampleCheckBox = 1010,
    kSampleArrows = 1020,
    kSampleButton = 1026,
    kSampleDisabled = 1027,
    kSampleSunken = 1029,
    kSampleNumber = 1045,
    kSampleProgress = 1114,
    kSampleDropDown = 1156,
    kSampleHiddenSorted = 1163,
    kSampleMultiLine = 1180,
    kSamplePassword = 1181,
    kSampleListBox = 1182,
    kSampleCombo = 1183,
    kSampleTabs = 1184,
    kSampleMultiSelect = 1185,
};

// The static with id -1 gets no name and no id entry. The up-down with an empty rectangle follows
// the number field and takes it as its buddy, as UpDownControlTest shows.
const ControlTemplate kSample[] = {
    {-1, ControlKind::Static, 7, 21, 27, 8, "Ansicht:"},
    {kSampleDropDown, ControlKind::DropDownList, 36, 19, 120, 236, ""},
    {kSampleHiddenSorted, ControlKind::DropDownList, 160, 19, 80, 395, "", kCtlSorted | kCtlHidden},
    {kSampleProgress, ControlKind::ProgressBar, 370, 19, 100, 10, "", kCtlHidden},
    {kSampleSunken, ControlKind::Static, 473, 19, 120, 10, "Status: Aktiv", kCtlSunken},
    {kSampleReport, ControlKind::ReportList, 7, 34, 586, 316, ""},
    {kSampleButton, ControlKind::PushButton, 7, 353, 60, 14, "Dienst &Starten"},
    {kSampleDisabled, ControlKind::PushButton, 69, 353, 60, 14, "Dienst S&toppen", kCtlDisabled},
    {kSampleDefault, ControlKind::PushButton, 131, 353, 60, 14, "OK", kCtlDefault},
    {kSampleCheckBox, ControlKind::CheckBox, 528, 355, 65, 10, "&Protokoll folgen"},
    {kSampleNumber, ControlKind::Edit, 124, 14, 40, 14, "5"},
    {kSampleArrows, ControlKind::UpDown, 0, 0, 0, 0, ""},
    {kSampleMultiLine, ControlKind::Edit, 10, 60, 100, 40, "", kCtlMultiLine},
    {kSamplePassword, ControlKind::Edit, 10, 100, 100, 14, "", kCtlPassword},
    {kSampleListBox, ControlKind::ListBox, 200, 60, 100, 50, "", kCtlSorted | kCtlExtendedSel},
    {kSampleCombo, ControlKind::DropDownCombo, 200, 120, 100, 80, ""},
    {kSampleTabs, ControlKind::TabControl, 310, 60, 200, 100, ""},
    {kSampleMultiSelect, ControlKind::ReportList, 10, 120, 100, 50, "", kCtlExtendedSel},
};

TEST(BuildControlsTest, EachControlIsWhereItsTemplateSaysAndOfItsKind) {
    QDialog dialog;
    const DialogControls controls = BuildControls(&dialog, kSample, kUnits);

    struct Expected {
        int id;
        const char* className;
        QRect geometry;  // an empty height: a combo box, checked below
    };
    // The check box {528,355,65,10} gives x 792, y 355*13/8 = 576.875 rounded to 577, right
    // 593*6/4 = 889.5 rounded to 890 (width 98), and bottom 593 (height 16).
    const Expected expected[] = {
        {kSampleSunken, "QLabel", QRect(710, 31, 180, 16)},
        {kSampleReport, "QTreeWidget", QRect(11, 55, 879, 514)},
        {kSampleProgress, "QProgressBar", QRect(555, 31, 150, 16)},
        {kSampleButton, "QPushButton", QRect(11, 574, 90, 22)},
        {kSampleCheckBox, "QCheckBox", QRect(792, 577, 98, 16)},
        {kSampleMultiLine, "QPlainTextEdit", QRect(15, 98, 150, 65)},
        {kSampleListBox, "QListWidget", QRect(300, 98, 150, 81)},
        {kSampleTabs, "QTabWidget", QRect(465, 98, 300, 162)},
    };
    for (const Expected& e : expected) {
        QWidget* widget = controls.Get(e.id);
        ASSERT_NE(widget, nullptr) << e.id;
        EXPECT_STREQ(widget->metaObject()->className(), e.className) << e.id;
        EXPECT_EQ(widget->objectName(), QStringLiteral("c%1").arg(e.id));
        EXPECT_EQ(widget->geometry(), e.geometry) << e.id;
        // The object name "c" plus the id is what lets findChild and the click test find each
        // control.
        EXPECT_EQ(dialog.findChild<QWidget*>(QStringLiteral("c%1").arg(e.id)), widget);
    }
    // The static without an id is made but has no name.
    const auto labels = dialog.findChildren<QLabel*>();
    const auto unnamed = std::count_if(labels.begin(), labels.end(), [](QLabel* label) {
        return label->text() == "Ansicht:" && label->objectName().isEmpty();
    });
    EXPECT_EQ(unnamed, 1);
    EXPECT_EQ(controls.byId.count(-1), 0u);
    // kSample has 18 entries; all but the id -1 static are in byId, so 17.
    EXPECT_EQ(controls.byId.size(), std::size(kSample) - 1);
}

TEST(BuildDialogTest, TheDialogTakesItsTemplatesCaptionFontFixedSizeAndControls) {
    QDialog dialog;
    // Fields in order: caption, font face, point size, width and height in dialog units, controls.
    const DialogTemplate whole = {"Info über Zorvan", "Tahoma", 8, 600, 308, kSample};
    const DialogControls controls = BuildDialog(&dialog, whole, kUnits);

    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Info über Zorvan"));
    EXPECT_EQ(dialog.font(), TemplateFont("Tahoma", 8));
    // Equal minimum and maximum sizes fix the dialog at the converted size, 900 pixels wide for
    // 600 units.
    const QSize size = DialogSizeToPixels(kUnits, 600, 308);
    EXPECT_EQ(dialog.minimumSize(), size);
    EXPECT_EQ(dialog.maximumSize(), size);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    // Only the close button is offered, no maximise or minimise.
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(controls.byId.size(), std::size(kSample) - 1);
    // Controls are parented to the dialog itself, not to an inner widget.
    EXPECT_EQ(controls.Get(kSampleSunken)->parentWidget(), &dialog);
}

// The template height of a combo box is the height of its open list. The closed box keeps the
// template's x, y and width, and takes its own size hint as its height. For the drop-down
// {36,19,120,236}, that is x 54, y 31, width 180, with an open height of 383.
TEST(BuildControlsTest, AComboBoxTakesItsClosedHeightAtTheTemplatesPlaceAndWidth) {
    QDialog dialog;
    const DialogControls controls = BuildControls(&dialog, kSample, kUnits);
    const struct {
        int id;
        QRect openList;
    } cases[] = {{kSampleDropDown, QRect(54, 31, 180, 383)},
                 {kSampleHiddenSorted, QRect(240, 31, 120, 642)},
                 {kSampleCombo, QRect(300, 195, 150, 130)}};
    for (const auto& c : cases) {
        auto* combo = controls.As<QComboBox>(c.id);
        ASSERT_NE(combo, nullptr) << c.id;
        EXPECT_EQ(combo->geometry(),
                  QRect(c.openList.topLeft(), QSize(c.openList.width(), combo->sizeHint().height())))
            << c.id;
        EXPECT_LT(combo->height(), c.openList.height()) << c.id;
    }
    EXPECT_FALSE(controls.As<QComboBox>(kSampleDropDown)->isEditable());
    EXPECT_TRUE(controls.As<QComboBox>(kSampleCombo)->isEditable());
}

TEST(BuildControlsTest, FlagsHideDisableAndMakeTheDefaultButton) {
    QDialog dialog;
    const DialogControls controls = BuildControls(&dialog, kSample, kUnits);
    // The dialog is shown first: before that, isVisible is false for every widget, and the hidden
    // flags could not be told apart.
    dialog.show();
    EXPECT_FALSE(controls.Get(kSampleHiddenSorted)->isVisible());
    EXPECT_FALSE(controls.Get(kSampleProgress)->isVisible());
    EXPECT_TRUE(controls.Get(kSampleDropDown)->isVisible());
    EXPECT_FALSE(controls.Get(kSampleDisabled)->isEnabled());
    EXPECT_TRUE(controls.Get(kSampleButton)->isEnabled());
    EXPECT_TRUE(controls.As<QPushButton>(kSampleDefault)->isDefault());
    EXPECT_FALSE(controls.As<QPushButton>(kSampleButton)->isDefault());
    EXPECT_EQ(controls.As<QLineEdit>(kSamplePassword)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(controls.As<QLineEdit>(kSampleNumber)->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(controls.As<QListWidget>(kSampleListBox)->selectionMode(),
              QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(controls.As<QTreeWidget>(kSampleReport)->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(controls.As<QTreeWidget>(kSampleReport)->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(controls.As<QTreeWidget>(kSampleMultiSelect)->selectionMode(),
              QAbstractItemView::ExtendedSelection);
    // The sunken flag gives the label a shadow other than plain.
    EXPECT_NE(controls.As<QLabel>(kSampleSunken)->frameShadow(), QFrame::Plain);
}

TEST(BuildControlsTest, MarkupInAStaticShowsAsWritten) {
    const ControlTemplate markup[] = {{1200, ControlKind::Static, 0, 0, 200, 8, "<b>x</b>"}};
    QDialog dialog;
    // Templates are built into a dialog that is then thrown away; only the label pointer is kept
    // while the dialog lives.
    auto* label = BuildControls(&dialog, markup, kUnits).As<QLabel>(1200);
    ASSERT_NE(label, nullptr);
    // Rendered as markup, only a bold "x" would be drawn, far narrower than the tags.
    EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance("<b>x</b>"));
    // Text set later is shown as written too, not just the template's.
    label->setText(QStringLiteral("<img src=\"/etc/passwd\">"));
    EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance("<img src=\"/etc/passwd\">"));
}

TEST(DialogSeamsTest, TheRealMessageBoxShowsMarkupAsWritten) {
    const QString reply = QStringLiteral("-ERR <b>x</b>");
    auto box =
        MakeMessageBox(nullptr, reply, "Zorvan", QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok);
    // qt_msgbox_label is the object name QMessageBox gives its text label.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), reply);
    // The reply is shown as written, so the label is at least as wide as the tags themselves.
    EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(reply));
}

// Columns wider than the list: an empty list shows no horizontal scroll bar, one with rows
// does, and one emptied again drops it and starts at its first column.
TEST(BuildControlsTest, AReportListWithoutRowsShowsNoHorizontalScrollBar) {
    // Runs once for a plain report list (a QTreeWidget) and once with kCtlColoured, which builds a
    // ColoredList whose rows are reached through Rows().
    for (const uint32_t flags : {0u, uint32_t(kCtlColoured)}) {
        SCOPED_TRACE(flags);
        const ControlTemplate lists[] = {{1, ControlKind::ReportList, 0, 0, 200, 100, "", flags}};
        QDialog dialog;
        const DialogControls controls = BuildControls(&dialog, lists, kUnits);
        auto* list = controls.As<QTreeView>(1);
        const QStringList titles = {"Beschreibung", "Server", "Letzter Fehler"};
        auto* items = qobject_cast<QTreeWidget*>(list);
        auto* rows = qobject_cast<ColoredList*>(list) ? qobject_cast<ColoredList*>(list)->Rows() : nullptr;
        if (items) {
            items->setHeaderLabels(titles);
        } else {
            rows->SetHeaders(titles);
        }
        // Three columns of 300 pixels make 900, far wider than the 400-pixel dialog; the assertion
        // below makes sure the test's premise holds.
        for (int column = 0; column < titles.size(); ++column) list->setColumnWidth(column, 300);
        dialog.resize(400, 200);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_GT(list->header()->length(), list->viewport()->width());
        const auto barShown = [list] {
            // Pending events are handled first, so the scroll bar's visibility reflects the latest
            // row change.
            QApplication::processEvents();
            return list->horizontalScrollBar()->isVisible();
        };
        EXPECT_FALSE(barShown());

        if (items) {
            AddListRow(items, false, 1, {"Postfach", "pop.firma.local", "-"});
        } else {
            rows->AppendRows({{"Postfach", "pop.firma.local", "-"}});
        }
        EXPECT_TRUE(barShown());
        // Scrolled to the far right, so the offset check after clearing shows that emptying the
        // list returns it to the first column.
        list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());

        if (items) {
            items->clear();
        } else {
            rows->Clear();
        }
        EXPECT_FALSE(barShown());
        EXPECT_EQ(list->header()->offset(), 0);
    }
}

TEST(BuildControlsTest, RadioButtonsAreExclusiveWithinTheirGroupOnly) {
    // kCtlGroupStart on id 3 starts a second group, so 1 and 2 form one group and 3 and 4 another.
    const ControlTemplate radios[] = {
        {1, ControlKind::RadioButton, 0, 0, 50, 10, "a"},
        {2, ControlKind::RadioButton, 0, 10, 50, 10, "b"},
        {3, ControlKind::RadioButton, 0, 20, 50, 10, "c", kCtlGroupStart},
        {4, ControlKind::RadioButton, 0, 30, 50, 10, "d"},
    };
    QDialog dialog;
    const DialogControls controls = BuildControls(&dialog, radios, kUnits);
    controls.As<QRadioButton>(1)->click();
    controls.As<QRadioButton>(3)->click();
    EXPECT_TRUE(controls.As<QRadioButton>(1)->isChecked());
    EXPECT_TRUE(controls.As<QRadioButton>(3)->isChecked());
    // Choosing 2 clears 1 in its own group but leaves 3 in the other.
    controls.As<QRadioButton>(2)->click();
    EXPECT_FALSE(controls.As<QRadioButton>(1)->isChecked());
    EXPECT_TRUE(controls.As<QRadioButton>(3)->isChecked());
}

// Sorting ignores case: "Beta", added before "beta", stays ahead of it, and "Zulu" comes after
// "mitte". The unsorted combo keeps the order in which items were added.
TEST(BuildControlsTest, SortedControlsKeepTheirItemsInOrderWithoutRegardToCase) {
    const ControlTemplate lists[] = {
        {1, ControlKind::DropDownList, 0, 0, 50, 50, "", kCtlSorted},
        {2, ControlKind::DropDownCombo, 0, 0, 50, 50, ""},
        {3, ControlKind::ListBox, 0, 0, 50, 50, "", kCtlSorted},
    };
    QDialog dialog;
    const DialogControls controls = BuildControls(&dialog, lists, kUnits);
    const char* added[] = {"mitte", "Beta", "alpha", "Zulu", "beta"};
    const QStringList sorted{"alpha", "Beta", "beta", "mitte", "Zulu"};
    QStringList comboItems, unsortedItems, listItems;
    for (const char* text : added) {
        AddComboString(controls.As<QComboBox>(1), text);
        AddComboString(controls.As<QComboBox>(2), text);
        AddListString(controls.As<QListWidget>(3), text);
    }
    for (int i = 0; i < 5; ++i) {
        comboItems << controls.As<QComboBox>(1)->itemText(i);
        unsortedItems << controls.As<QComboBox>(2)->itemText(i);
        listItems << controls.As<QListWidget>(3)->item(i)->text();
    }
    EXPECT_EQ(comboItems, sorted);
    EXPECT_EQ(listItems, sorted);
    EXPECT_EQ(unsortedItems, (QStringList{"mitte", "Beta", "alpha", "Zulu", "beta"}));
}

TEST(UpDownControlTest, SitsAtItsBuddysRightEdgeAndStepsItsNumberWithinTheRange) {
    QDialog dialog;
    const DialogControls controls = BuildControls(&dialog, kSample, kUnits);
    auto* edit = controls.As<QLineEdit>(kSampleNumber);
    auto* upDown = controls.As<UpDownControl>(kSampleArrows);
    ASSERT_NE(upDown, nullptr);
    EXPECT_EQ(upDown->Buddy(), edit);
    // The field keeps its template rectangle, shared with the arrows at its right.
    EXPECT_EQ(edit->geometry().united(upDown->geometry()), QRect(186, 23, 60, 23));
    EXPECT_EQ(upDown->x(), edit->geometry().right() + 1);

    // With range 0 to 6, Up on "5" gives 6; a second Up stays at 6, yet stepped is still emitted
    // with 6.
    upDown->SetRange(0, 6);
    QList<int> stepped;
    QObject::connect(upDown, &UpDownControl::stepped, [&stepped](int value) { stepped << value; });
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(edit, &up);
    EXPECT_EQ(edit->text(), "6");
    QApplication::sendEvent(edit, &up);
    EXPECT_EQ(edit->text(), "6");
    // A step made in code is no user's action.
    upDown->StepBy(-10);
    EXPECT_EQ(edit->text(), "0");
    EXPECT_EQ(stepped, (QList<int>{6, 6}));
    // Text that is not a number is read as 0, so one step up gives 1.
    edit->setText("abc");
    upDown->StepBy(1);
    EXPECT_EQ(edit->text(), "1");
}

// Only leading digits are read ("45s" is 45); an empty field counts as 0. A value past the 32-bit
// range is read as the largest int, so 99999999999 stepped down gives 2147483646, and steps stop
// at both ends.
TEST(UpDownControlTest, WithoutARangeItStepsByOneAndSaturatesAtThe32BitEnds) {
    QDialog dialog;
    auto* edit = new QLineEdit(&dialog);
    auto* upDown = new UpDownControl(&dialog);
    upDown->SetBuddy(edit);
    const struct {
        const char* text;
        int steps;
        const char* expected;
    } cases[] = {
        {"300", 1, "301"},
        {"300", -1, "299"},
        {"0", -1, "-1"},
        {"45s", 1, "46"},
        {"abc", 1, "1"},
        {"", -1, "-1"},
        {"2147483647", 1, "2147483647"},
        {"-2147483648", -1, "-2147483648"},
        {"99999999999", -1, "2147483646"},
    };
    for (const auto& c : cases) {
        edit->setText(c.text);
        upDown->StepBy(c.steps);
        EXPECT_EQ(edit->text(), c.expected) << c.text << " " << c.steps;
    }
}

}  // namespace
