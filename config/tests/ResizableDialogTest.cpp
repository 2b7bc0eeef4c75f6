/*
 * Drives the real main window, and a page inside a tab control, through Qt resizes, maximising and
 * restoring, and checks every control's pixel rectangle against where it stood at the template
 * size. MainLayout reads the template size and then shows the window, because only a shown window
 * lays itself out on a resize. Geometries takes a snapshot of every control by id, so one
 * comparison covers the whole layout. The expectations are exact QRects, so even a one-pixel drift
 * fails.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QSizeGrip>
#include <QTabWidget>
#include <QTest>
#include <random>

#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/kit/ResizableDialog.h"
#include "config/tests/GuiTestSupport.h"

namespace {

// The dialog-unit base for each window built here and for each DialogRectToPixels call, so the
// template rectangles and the expectations are converted the same way.
constexpr DialogUnits kUnits{6, 13};

// The main window, shown at its template size.
struct MainLayout {
    // templateSize is read before show() and serves as the reference size that every test resizes
    // from and returns to.
    explicit MainLayout(const DialogUnits& units = kUnits) : dialog(units) {
        templateSize = dialog.TemplateSize();
        // A hidden window hears of a new size only when it is shown.
        dialog.show();
    }
    // Keyed by control id: the map's own ordering makes two snapshots compare equal whatever order
    // byId iterates in.
    std::map<int, QRect> Geometries() const {
        std::map<int, QRect> rects;
        for (const auto& [id, widget] : dialog.Controls().byId) rects[id] = widget->geometry();
        return rects;
    }
    QWidget* Get(int id) const { return dialog.Controls().Get(id); }
    MainWindow dialog;
    QSize templateSize;
};

// Processes events while polling for up to 2000 ms and returns false on time-out, so callers
// ASSERT on it instead of checking a size the window manager has not applied yet.
bool WaitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 2000); }

TEST(ResizableDialogTest, GrowingMovesAndStretchesTheControlsAsTheMainMapSays) {
    MainLayout main;
    const std::map<int, QRect> before = main.Geometries();
    // The window grows by the same 100 in both directions, so each expected delta below is either
    // 0 or the whole 100.
    main.dialog.resize(main.templateSize + QSize(100, 100));

    struct Change {
        int id;
        int dx, dy, dw, dh;
    };
    const Change changes[] = {
        // The list takes all the room.
        {kMainList, 0, 0, 100, 100},
        // The check box stays in the bottom right corner.
        {kMainFollowLog, 100, 100, 0, 0},
        // The buttons follow the bottom edge.
        {kMainStartService, 0, 100, 0, 0},
        {kMainStopService, 0, 100, 0, 0},
        {kMainFetchNow, 0, 100, 0, 0},
        {kMainSendNow, 0, 100, 0, 0},
        {kMainConfiguration, 0, 100, 0, 0},
        {kMainManual, 0, 100, 0, 0},
        {kMainFeedback, 0, 100, 0, 0},
        {kMainAbout, 0, 100, 0, 0},
        // Status and progress follow the right edge.
        {kMainServiceStatus, 100, 0, 0, 0},
        {kMainProgress, 100, 0, 0, 0},
        // Not in the map.
        {kMainView, 0, 0, 0, 0},
        {kMainDayLog, 0, 0, 0, 0},
    };
    // For example, the list at (x, y, w, h) must end at (x, y, w + 100, h + 100). Streaming c.id
    // names the control that failed.
    for (const Change& c : changes) {
        const QRect was = before.at(c.id);
        EXPECT_EQ(main.Get(c.id)->geometry(),
                  QRect(was.x() + c.dx, was.y() + c.dy, was.width() + c.dw, was.height() + c.dh))
            << c.id;
    }
    QSizeGrip* grip = main.dialog.SizeGrip();
    ASSERT_NE(grip, nullptr);
    // QRect::bottomRight is inclusive, so a grip that ends flush with the corner ends at width − 1
    // and height − 1.
    EXPECT_EQ(grip->geometry().bottomRight(), QPoint(main.dialog.width() - 1, main.dialog.height() - 1));
}

TEST(ResizableDialogTest, AnyWalkOfSizesEndsAtTheTemplateLayoutBitForBit) {
    MainLayout main;
    const std::map<int, QRect> before = main.Geometries();
    const QRect gripBefore = main.dialog.SizeGrip()->geometry();
    // A fixed seed makes the walk the same on every run; each step can be up to 997 pixels larger
    // than the template in each direction.
    std::mt19937 random(18);
    std::uniform_int_distribution<int> grow(0, 997);
    for (int step = 0; step < 12; ++step)
        main.dialog.resize(main.templateSize + QSize(grow(random), grow(random)));
    // After the twelve sizes, the window returns to the template size, where every control and the
    // grip must match the first snapshot exactly. Any rounding that built up across the steps
    // would show here.
    main.dialog.resize(main.templateSize);
    EXPECT_EQ(main.Geometries(), before);
    EXPECT_EQ(main.dialog.SizeGrip()->geometry(), gripBefore);
}

TEST(ResizableDialogTest, ATopLevelDialogIsNeverSmallerThanItsTemplate) {
    MainLayout main;
    const std::map<int, QRect> before = main.Geometries();
    EXPECT_EQ(main.dialog.minimumSize(), main.templateSize);
    // Qt clamps the request to minimumSize, so the window keeps the template size and no control
    // moves.
    main.dialog.resize(main.templateSize - QSize(100, 50));
    EXPECT_EQ(main.dialog.size(), main.templateSize);
    EXPECT_EQ(main.Geometries(), before);
}

TEST(ResizableDialogTest, MaximisingHidesTheSizeGripAndRestoringShowsIt) {
    // Uses the main window's own units, not kUnits, so that the list's template rectangle below
    // converts to the same pixels the window uses.
    MainLayout main(MainWindowUnits());
    QSizeGrip* grip = main.dialog.SizeGrip();
    EXPECT_TRUE(grip->isVisible());
    EXPECT_TRUE(SaveScreenshot(main.dialog, "main-window-template-size"));

    main.dialog.showMaximized();
    const QSize screen = QApplication::primaryScreen()->availableGeometry().size();
    ASSERT_TRUE(WaitFor([&] { return main.dialog.size() == screen; })) << main.dialog.width();
    EXPECT_FALSE(grip->isVisible());
    const int dx = screen.width() - main.templateSize.width();
    const int dy = screen.height() - main.templateSize.height();
    // The list's template rectangle in dialog units. When maximised, it must grow by the whole
    // difference between the screen and the template in each direction.
    const QRect list = DialogRectToPixels(MainWindowUnits(), 7, 34, 586, 316);
    EXPECT_EQ(main.Get(kMainList)->geometry(), list.adjusted(0, 0, dx, dy));
    EXPECT_TRUE(SaveScreenshot(main.dialog, "main-window-maximised"));

    // Restoring is asynchronous as well, so the test waits for the template size before it checks
    // that the grip is visible again and the list is back.
    main.dialog.showNormal();
    ASSERT_TRUE(WaitFor([&] { return main.dialog.size() == main.templateSize; })) << main.dialog.width();
    EXPECT_TRUE(grip->isVisible());
    EXPECT_EQ(main.Get(kMainList)->geometry(), list);
}

TEST(ResizableDialogTest, APageInATabControlKeepsItsTemplateAsReferenceAndHasNoMinimum) {
    const ResizeMapEntry pageMap[] = {
        {1, RESIZE_SIZE_X | RESIZE_SIZE_Y}, {2, RESIZE_MOVE_X | RESIZE_MOVE_Y}, {-1, 0}};
    const ControlTemplate pageTemplate[] = {
        {1, ControlKind::ReportList, 5, 5, 100, 50, ""},
        {2, ControlKind::PushButton, 80, 60, 25, 14, "OK"},
    };
    const QSize templateSize = DialogSizeToPixels(kUnits, 110, 80);  // 165 x 130
    QTabWidget tabs;
    tabs.resize(600, 400);
    auto* page = new ResizableDialog;
    // Qt::Widget makes the page a child inside the tab, not a top-level window. That is why it
    // ends up with no minimum size and no grip.
    page->setWindowFlags(Qt::Widget);
    BuildControls(page, pageTemplate, kUnits);
    tabs.addTab(page, "Seite");
    tabs.show();
    // The tab control has sized the page before the records are taken.
    ASSERT_TRUE(WaitFor([&] { return page->width() > templateSize.width(); }));
    // The records are taken only after the page is already larger than its template. The checks
    // below show that the offsets still use templateSize as the reference, not the page's size at
    // that moment.
    page->InitResize(pageMap, templateSize, true, true);

    const int dx = page->width() - templateSize.width();
    const int dy = page->height() - templateSize.height();
    EXPECT_EQ(page->findChild<QWidget*>("c1")->geometry(),
              DialogRectToPixels(kUnits, 5, 5, 100, 50).adjusted(0, 0, dx, dy));
    EXPECT_EQ(page->findChild<QWidget*>("c2")->geometry(),
              DialogRectToPixels(kUnits, 80, 60, 25, 14).translated(dx, dy));
    EXPECT_EQ(page->minimumSize(), QSize(0, 0));
    EXPECT_EQ(page->SizeGrip(), nullptr);
}

}  // namespace
