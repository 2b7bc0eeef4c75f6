// The widget tests share one QApplication. They run on the offscreen platform with a fixed
// screen and a fixed font, also when started by hand or listed by CTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

int main(int argc, char** argv) {
    // A service installed by a test is a record in its folder, never a unit of this machine.
    qputenv("ZORVAN_SERVICE_BACKEND", "direct");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", ZORVAN_GUI_TEST_PLATFORM);
    QApplication application(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 8));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
