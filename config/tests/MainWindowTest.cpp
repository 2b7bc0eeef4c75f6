#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "config/MainWindow.h"
#include "config/tests/GuiTestSupport.h"

namespace {

constexpr DialogUnits kUnits{6, 13};

TEST(MainWindowTest, EachControlIsWhereTheTemplatePutsIt) {
    MainWindow window(kUnits);
    EXPECT_EQ(window.size(), QSize(900, 629));
    EXPECT_EQ(window.minimumSize(), QSize(900, 629));
    const struct {
        int id;
        QRect geometry;  // of a combo box: with its open list
    } places[] = {
        {1114, QRect(555, 31, 150, 16)}, {1029, QRect(710, 31, 180, 16)},  {1000, QRect(11, 55, 879, 514)},
        {1026, QRect(11, 574, 90, 22)},  {1027, QRect(104, 574, 90, 22)},  {1005, QRect(197, 574, 90, 22)},
        {1006, QRect(290, 574, 90, 22)}, {1028, QRect(383, 574, 90, 22)},  {1159, QRect(476, 574, 75, 22)},
        {1003, QRect(561, 574, 75, 22)}, {1199, QRect(639, 574, 75, 22)},  {1010, QRect(792, 577, 98, 16)},
        {1156, QRect(54, 31, 180, 383)}, {1163, QRect(240, 31, 120, 642)},
    };
    for (const auto& place : places) {
        QWidget* control = window.Controls().Get(place.id);
        ASSERT_NE(control, nullptr) << place.id;
        QRect expected = place.geometry;
        if (qobject_cast<QComboBox*>(control)) expected.setHeight(control->sizeHint().height());
        EXPECT_EQ(control->geometry(), expected) << place.id;
    }
    // The hidden buttons of the original window are not built.
    EXPECT_EQ(window.Controls().Get(1001), nullptr);
    EXPECT_EQ(window.Controls().Get(1002), nullptr);
}

TEST(MainWindowTest, StartsOnTheOverviewFollowingTheLogWithTheHiddenControlsHidden) {
    MainWindow window(kUnits);
    window.show();
    const DialogControls& controls = window.Controls();
    auto* views = controls.As<QComboBox>(1156);
    ASSERT_EQ(views->count(), 5);
    EXPECT_EQ(views->currentIndex(), 0);
    EXPECT_EQ(views->itemText(0), QString::fromUtf8("Übersicht"));
    // Unsorted: the index is the view's number.
    EXPECT_EQ(views->itemText(3), "Meldungen eines Tages");
    EXPECT_TRUE(controls.As<QCheckBox>(1010)->isChecked());
    EXPECT_FALSE(controls.Get(1163)->isVisible());
    EXPECT_FALSE(controls.Get(1114)->isVisible());
    EXPECT_FALSE(controls.Get(1027)->isEnabled());
    EXPECT_EQ(controls.As<QLabel>(1029)->text(), "Status: Aktiv");
    EXPECT_EQ(controls.As<QPushButton>(1199)->text(), "Inf&o...");
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
}

}  // namespace
