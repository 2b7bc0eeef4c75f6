// Pages made from their templates, switched only by clicks, deleted from the tab's menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QWheelEvent>
#include <array>

#include "config/kit/DialogSeams.h"
#include "config/kit/ResizableDialog.h"
#include "config/kit/TabControl.h"
#include "config/tests/GuiTestSupport.h"

namespace {

// Checks how the tab control handles its pages. AddThreePages builds three ResizableDialog pages
// from one two-control template and shows the control as an active window. Each test then works
// the tab bar with clicks, keys, a wheel turn or context-menu events. Pages are held through
// QPointer, so a test can see a page destroyed by deletion. The ScriptedSeams member collects
// prompts, which the last test reads for the report on a page that cannot be built.
constexpr DialogUnits kUnits{6, 13};

// A label and an edit side by side in dialog units. The edit, id 2001, is the control the tests
// look up on a page.
const ControlTemplate kPageControls[] = {
    {2000, ControlKind::Static, 7, 7, 60, 8, "Name:"},
    {2001, ControlKind::Edit, 70, 5, 100, 14, ""},
};
// Only the edit is in the resize map, with RESIZE_SIZE_X, so it should widen with its page and
// keep its height.
const ResizeMapEntry kPageMap[] = {{2001, RESIZE_SIZE_X}, {-1, 0}};
// The page template is 180 by 60 dialog units, converted through kUnits.
// PageControlsFollowThePageNotTheTabControl measures growth against this size.
const PageTemplate kPage{kPageControls, kPageMap, 180, 60};

class TabControlTest : public testing::Test {
  protected:
    // Three pages in a shown, active window.
    void AddThreePages(TabControl& tabs) {
        // AddTab is expected to return the new page's index, 0, 1 and 2 in order of adding.
        for (int i = 0; i < 3; ++i) {
            pages[i] = new ResizableDialog;
            EXPECT_EQ(tabs.AddTab(pages[i], QStringLiteral("Seite %1").arg(i), kPage, kUnits), i);
        }
        // Large enough that a page ends up wider than its template, so the edit's widening can be
        // measured.
        tabs.resize(600, 300);
        tabs.show();
        tabs.activateWindow();
        // The focus check after a click needs an active window. An ASSERT here leaves only this
        // helper, so the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&tabs));
    }

    void ClickTab(TabControl& tabs, int index) {
        // Clicks the centre of the tab's own rectangle, so the switch comes through the tab bar
        // the way a click would. processEvents lets the page change and the focus move settle
        // before the checks.
        QTest::mouseClick(tabs.tabBar(), Qt::LeftButton, {}, tabs.tabBar()->tabRect(index).center());
        QApplication::processEvents();
    }

    // QPointer turns null when its page is destroyed, which the deletion test checks.
    std::array<QPointer<ResizableDialog>, 3> pages;
    ScriptedSeams seams;
};

TEST_F(TabControlTest, FirstPageShowsTheOthersHide) {
    TabControl tabs;
    AddThreePages(tabs);
    // Only the current page is visible.
    EXPECT_TRUE(pages[0]->isVisible());
    EXPECT_FALSE(pages[1]->isVisible());
    EXPECT_FALSE(pages[2]->isVisible());
    // A page is a child of the tab control, built from its template.
    EXPECT_FALSE(pages[1]->isWindow());
    // The template's edit exists on a hidden page too, not only on the shown one.
    EXPECT_NE(pages[1]->findChild<QLineEdit*>("c2001"), nullptr);
    // The template's size does not become the page's minimum size.
    EXPECT_EQ(pages[1]->minimumSize(), QSize(0, 0));
}

TEST_F(TabControlTest, ClickShowsThePageWithTheFocusAndAgainChangesNothing) {
    TabControl tabs;
    AddThreePages(tabs);
    auto* edit2 = pages[2]->findChild<QLineEdit*>("c2001");
    // The focus outside the pages: the switch alone would not carry it into the new page.
    tabs.setFocus();
    ClickTab(tabs, 2);
    EXPECT_FALSE(pages[0]->isVisible());
    EXPECT_TRUE(pages[2]->isVisible());
    // The click puts the focus into the new page's edit, although it started on the tab control
    // itself.
    EXPECT_EQ(QApplication::focusWidget(), edit2);

    // The text marks the page, so a second click on the selected tab can be seen not to rebuild or
    // reset it.
    edit2->setText("Eingabe");
    ClickTab(tabs, 2);
    EXPECT_EQ(tabs.currentIndex(), 2);
    EXPECT_TRUE(pages[2]->isVisible());
    EXPECT_EQ(edit2->text(), "Eingabe");
}

TEST_F(TabControlTest, PageControlsFollowThePageNotTheTabControl) {
    TabControl tabs;
    AddThreePages(tabs);
    auto* edit = pages[0]->findChild<QLineEdit*>("c2001");
    // Measured from the page's own template size: the page is wider than its template by
    // exactly what the edit grew.
    const int templateWidth = DialogSizeToPixels(kUnits, kPage.width, kPage.height).width();
    // Both widths go through the same dialog-unit conversion, so their difference is only what the
    // layout stretched.
    const int templateEdit = DialogRectToPixels(kUnits, 70, 5, 100, 14).width();
    EXPECT_EQ(edit->width() - templateEdit, pages[0]->width() - templateWidth);
    EXPECT_GT(pages[0]->width(), templateWidth);
}

TEST_F(TabControlTest, KeyboardAndWheelLeaveThePageAlone) {
    TabControl tabs;
    AddThreePages(tabs);
    // Ctrl+Tab, Ctrl+PageDown and a wheel notch over the first tab are the non-click ways to
    // switch. After all three, page 0 must still be current.
    QTest::keyClick(&tabs, Qt::Key_Tab, Qt::ControlModifier);
    QTest::keyClick(&tabs, Qt::Key_PageDown, Qt::ControlModifier);
    const QPoint at = tabs.tabBar()->tabRect(0).center();
    // A single downward notch of -120, sent straight to the tab bar.
    QWheelEvent wheel(at, tabs.tabBar()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(tabs.tabBar(), &wheel);
    EXPECT_EQ(tabs.currentIndex(), 0);
    EXPECT_TRUE(pages[0]->isVisible());
}

TEST_F(TabControlTest, RightClickOnTheSelectedTabDeletesIt) {
    // true turns on the delete menu. A default-built control has none, as WithoutDeleteNoMenu
    // shows.
    TabControl tabs(true);
    AddThreePages(tabs);
    ClickTab(tabs, 1);
    auto rightClick = [&tabs](int index) {
        const QPoint at = tabs.tabBar()->tabRect(index).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, tabs.tabBar()->mapToGlobal(at));
        QApplication::sendEvent(tabs.tabBar(), &event);
    };
    rightClick(2);  // not the selected tab: no menu
    ASSERT_FALSE(tabs.ContextMenu()->isVisible());
    // A right click on the selected tab opens a menu with one delete action.
    rightClick(1);
    ASSERT_TRUE(tabs.ContextMenu()->isVisible());
    ASSERT_EQ(tabs.ContextMenu()->actions().size(), 1);
    EXPECT_EQ(tabs.ContextMenu()->actions()[0]->text(), "löschen");
    // The menu is open without blocking, so its action is triggered directly and the menu is
    // hidden by hand.
    tabs.ContextMenu()->actions()[0]->trigger();
    tabs.ContextMenu()->hide();

    // Page 1 is destroyed and the later tab moves down, keeping its own title.
    EXPECT_EQ(tabs.count(), 2);
    EXPECT_TRUE(pages[1].isNull());
    EXPECT_EQ(tabs.tabText(0), "Seite 0");
    EXPECT_EQ(tabs.tabText(1), "Seite 2");
    // An index past the last tab, here 5 with two tabs left, changes nothing.
    tabs.DeleteSelectedTab(5);
    EXPECT_EQ(tabs.count(), 2);
}

TEST_F(TabControlTest, WithoutDeleteNoMenu) {
    TabControl tabs;
    AddThreePages(tabs);
    EXPECT_EQ(tabs.ContextMenu(), nullptr);
    const QPoint at = tabs.tabBar()->tabRect(0).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tabs.tabBar()->mapToGlobal(at));
    // With no menu, a right click is ignored and all three tabs remain.
    QApplication::sendEvent(tabs.tabBar(), &event);
    EXPECT_EQ(tabs.count(), 3);
}

TEST_F(TabControlTest, PageThatCannotBeMadeIsReportedAndNotAdded) {
    TabControl tabs;
    QPointer<ResizableDialog> page = new ResizableDialog;
    // An empty PageTemplate cannot be built. AddTab returns -1, destroys the page it was handed
    // and reports the failure in a prompt that names the tab title.
    EXPECT_EQ(tabs.AddTab(page, "Leer", PageTemplate{}, kUnits), -1);
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(tabs.count(), 0);
    EXPECT_EQ(seams.PromptTexts(), QStringList{"Create von \"Leer\" Fehlgeschlagen (leere Vorlage)"});
}

}  // namespace
