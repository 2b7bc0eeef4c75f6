/*
 * Tests the main window in two stages: the state a freshly built window has, and what it does once
 * Start(paths) has read the config, language and status files of a program folder. The
 * MainWindowStart fixture gives each test its own temporary folder and scripted seams. The seams
 * record prompts, opened pages and child dialogs instead of showing them. CountingWindow replaces
 * FillView so that tests see the force flag of every view refresh. The tests drive the window
 * through UpdateProgress, OnTimer, RefreshView and simulated clicks, then read the results back
 * through Controls().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <functional>

#include "config/AboutBox.h"
#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/kit/ColoredList.h"
#include "config/kit/DialogSeams.h"
#include "config/tests/GuiTestSupport.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

namespace {

// The dialog-unit scale used by most windows here. The fixed pixel rectangles in the first test
// hold only for this scale, while the about-box test converts its expected sizes from it.
constexpr DialogUnits kUnits{6, 13};

TEST(MainWindowTest, EachControlIsWhereTheTemplatePutsIt) {
    MainWindow window(kUnits);
    EXPECT_EQ(window.size(), QSize(900, 629));
    EXPECT_EQ(window.minimumSize(), QSize(900, 629));
    const struct {
        int id;
        QRect geometry;  // of a combo box: with its open list
    } places[] = {
        {kMainProgress, QRect(555, 31, 150, 16)},    {kMainServiceStatus, QRect(710, 31, 180, 16)},
        {kMainList, QRect(11, 55, 879, 514)},        {kMainStartService, QRect(11, 574, 90, 22)},
        {kMainStopService, QRect(104, 574, 90, 22)}, {kMainFetchNow, QRect(197, 574, 90, 22)},
        {kMainSendNow, QRect(290, 574, 90, 22)},     {kMainConfiguration, QRect(383, 574, 90, 22)},
        {kMainManual, QRect(476, 574, 75, 22)},      {kMainFeedback, QRect(561, 574, 75, 22)},
        {kMainAbout, QRect(639, 574, 75, 22)},       {kMainFollowLog, QRect(792, 577, 98, 16)},
        {kMainView, QRect(54, 31, 180, 383)},        {kMainDayLog, QRect(240, 31, 144, 642)},
    };
    for (const auto& place : places) {
        QWidget* control = window.Controls().Get(place.id);
        // ASSERT rather than EXPECT, so that a missing control ends the test before it is
        // dereferenced.
        ASSERT_NE(control, nullptr) << place.id;
        QRect expected = place.geometry;
        // A combo box's widget geometry has only the closed box's hint height. For example,
        // kMainView's expected rect becomes 54,31,180 wide, with the size hint's height in place
        // of 383.
        if (qobject_cast<QComboBox*>(control)) expected.setHeight(control->sizeHint().height());
        EXPECT_EQ(control->geometry(), expected) << place.id;
    }
    // The hidden buttons of the original window are not built.
    EXPECT_EQ(window.Controls().Get(1001), nullptr);
    // Get answers nullptr for an id without a built control, rather than any placeholder widget.
    EXPECT_EQ(window.Controls().Get(1002), nullptr);
}

// Start is not called here, so no file is read and this is the state built by the constructor
// alone.
TEST(MainWindowTest, StartsOnTheOverviewFollowingTheLogWithTheHiddenControlsHidden) {
    MainWindow window(kUnits);
    window.show();
    const DialogControls& controls = window.Controls();
    auto* views = controls.As<QComboBox>(kMainView);
    // ASSERT on the count guards the itemText calls on fixed indices below.
    ASSERT_EQ(views->count(), 5);
    EXPECT_EQ(views->currentIndex(), 0);
    EXPECT_EQ(views->itemText(0), QString::fromUtf8("Übersicht"));
    // Unsorted: the index is the view's number.
    EXPECT_EQ(views->itemText(3), "Meldungen eines Tages");
    EXPECT_TRUE(controls.As<QCheckBox>(kMainFollowLog)->isChecked());
    // The day-log control and the progress bar start hidden, and the stop button starts disabled.
    EXPECT_FALSE(controls.Get(kMainDayLog)->isVisible());
    EXPECT_FALSE(controls.Get(kMainProgress)->isVisible());
    EXPECT_FALSE(controls.Get(kMainStopService)->isEnabled());
    // The template's sample state is not shown: the service has not answered yet.
    EXPECT_EQ(controls.As<QLabel>(kMainServiceStatus)->text(), "");
    EXPECT_EQ(controls.As<QPushButton>(kMainAbout)->text(), "Inf&o...");
    // The flags are tested bit by bit, so other window flags may be set as well.
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
}

// A program folder of its own with scripted seams: message boxes are answered OK and
// recorded, web pages and child dialogs are recorded instead of shown.
class MainWindowStart : public ::testing::Test {
  protected:
    // Each test gets a fresh fixture and so an empty folder; a file exists only once a test writes
    // it.
    void WriteLanguage(const std::string& text) { WriteFile(paths.LanguageFileName, text); }
    void WriteConfig(const std::string& text) { WriteFile(paths.ConfigFileName, text); }
    QProgressBar* Bar(const MainWindow& window) const {
        return window.Controls().As<QProgressBar>(kMainProgress);
    }

    // Declared before paths, because members are initialised in declaration order and paths is
    // built from dir.Path().
    TempDir dir;
    Paths paths = Paths::FromProgramDir(dir.Path());
    ScriptedSeams seams;
    // These references alias the seams' members so tests can write prompts or onChild directly.
    // They bind to seams, which is declared above them.
    std::vector<ScriptedSeams::Prompt>& prompts = seams.prompts;
    std::vector<QString>& opened = seams.opened;
    int& children = seams.children;
    std::function<void()>& onPrompt = seams.onPrompt;
    std::function<int(QDialog&)>& onChild = seams.onChild;
};

// An INI text with CRLF line ends. The cases below show %1 filled with the version and %2 with the
// date.
const char* const kLanguage =
    "[German]\r\nStringID_Config_VersionString=Zorvan Konfigurationsprogramm - Version %1 vom %2\r\n"
    "[English]\r\nStringID_Config_VersionString=Configuration %1 of %2\r\n";

// A missing config or one without a language setting falls back to German. The third case shows
// that section and key names are matched regardless of case, and that the value is trimmed and
// case-folded. An unknown language, or no language file at all, gives the missing-text form, which
// names the section that was looked up.
TEST_F(MainWindowStart, TheCaptionComesFromTheLanguageTheConfigurationNames) {
    const char* const german = "Zorvan Konfigurationsprogramm - Version 0.6320 vom 23.07.10";
    const char* const english = "Configuration 0.6320 of 23.07.10";
    const char* const notFound = " [Cannot find languagestring 'StringID_Config_VersionString' for '";
    const struct {
        const char* config;  // nullptr: no file
        const char* language;
        const char* caption;
        const char* section;  // of the missing-text form; nullptr: the caption is found
    } cases[] = {
        {nullptr, kLanguage, german, nullptr},
        {"[Language]\r\nLanguage=English\r\n", kLanguage, english, nullptr},
        {"[language]\r\n language = ENGLISH \r\n", kLanguage, english, nullptr},
        {"[System]\r\nMakerServer=\r\n", kLanguage, german, nullptr},
        {"[Language]\r\nLanguage=Klingonisch\r\n", kLanguage, notFound, "Klingonisch"},
        {nullptr, nullptr, notFound, "German"},
    };
    for (const auto& c : cases) {
        // Both files are removed each round, so no case sees files left by the one before.
        std::filesystem::remove(paths.ConfigFileName);
        std::filesystem::remove(paths.LanguageFileName);
        if (c.config) WriteConfig(c.config);
        if (c.language) WriteLanguage(c.language);
        MainWindow window(kUnits);
        window.Start(paths);
        const QString caption = window.windowTitle();
        const std::string config = c.config ? c.config : "no configuration";
        if (!c.section) {
            EXPECT_EQ(caption, c.caption) << config;
        } else {
            // Only the beginning of the missing-text form is fixed; what follows "(" is not
            // checked.
            const QString begin = QString(c.caption) + c.section + "' in '" +
                                  QString::fromStdString(paths.LanguageFileName) + "' (";
            EXPECT_TRUE(caption.startsWith(begin)) << caption.toStdString() << " for " << config;
        }
    }
    // Neither a missing configuration nor a missing language file is an error to report.
    EXPECT_TRUE(prompts.empty());
}

TEST_F(MainWindowStart, MarkupInALanguageTextShowsAsWritten) {
    // Only %1 appears and the markup is literal. The expected text shows %1 filled and the tags
    // kept exactly as written.
    WriteLanguage("[German]\r\nStringID_Config_VersionString=<b>x</b> %1 <img src=\"y\">\r\n");
    MainWindow window(kUnits);
    window.Start(paths);
    const QString expected = "<b>x</b> 0.6320 <img src=\"y\">";
    EXPECT_EQ(window.windowTitle(), expected);
    // The about box's line tells the program and its version, in the language's words.
    onChild = [&](QDialog& dialog) {
        auto* line = static_cast<AboutBox&>(dialog).Controls().As<QLabel>(AboutBox::kInformationLine);
        EXPECT_EQ(line->textFormat(), Qt::PlainText);
        EXPECT_EQ(line->text(), expected);
        return int(QDialog::Accepted);
    };
    QTest::mouseClick(window.Controls().Get(kMainAbout), Qt::LeftButton);
    // children counts the child dialogs run through the seam.
    EXPECT_EQ(children, 1);
}

// Each step rewrites the status file and calls UpdateProgress directly rather than waiting for the
// timer. The steps show which values are shown: "42%" reads as 42 and " 60 " as 60. By contrast,
// 0, 100, 150, -3 and "abc" hide the bar, as does a missing file.
TEST_F(MainWindowStart, TheProgressBarShowsOnlyAValueBetweenOneAndNinetyNine) {
    MainWindow window(kUnits);
    window.Start(paths);
    QProgressBar* bar = Bar(window);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    const struct {
        const char* progress;  // nullptr: no progress file
        bool shown;
        int value;  // while shown
    } steps[] = {
        {nullptr, false, 0}, {"50", true, 50},   {"0", false, 0},     {"1", true, 1},    {"99", true, 99},
        {"100", false, 0},   {"7", true, 7},     {"-3", false, 0},    {"42%", true, 42}, {"abc", false, 0},
        {"150", false, 0},   {" 60 ", true, 60}, {nullptr, false, 0},
    };
    for (const auto& step : steps) {
        if (step.progress)
            ASSERT_TRUE(platform::WritePrivateProfileString("Status", "progress", step.progress,
                                                            paths.StatusFileName));
        else
            std::filesystem::remove(paths.StatusFileName);
        window.UpdateProgress();
        // isHidden, not isVisible, because the window is never shown and so isVisible would be
        // false for every step.
        EXPECT_EQ(!bar->isHidden(), step.shown) << (step.progress ? step.progress : "no file");
        if (step.shown) {
            EXPECT_EQ(bar->value(), step.value) << step.progress;
        }
    }
}

TEST_F(MainWindowStart, TheProgressBarIsTouchedOnlyWhenTheValueChanges) {
    MainWindow window(kUnits);
    window.Start(paths);
    QProgressBar* bar = Bar(window);
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "progress", "30", paths.StatusFileName));
    window.UpdateProgress();
    ASSERT_FALSE(bar->isHidden());
    // Whatever else changed the bar, the same value read again leaves it alone.
    bar->setValue(5);
    bar->hide();
    window.UpdateProgress();
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(bar->value(), 5);
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "progress", "31", paths.StatusFileName));
    // Only a value that differs from the last one read (31 after 30) is set and shown again.
    window.UpdateProgress();
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(bar->value(), 31);
}

// Counts the fills of the view and what each was asked.
class CountingWindow : public MainWindow {
  public:
    using MainWindow::MainWindow;
    // The force argument of each FillView call, in order. The base fill is not run, so the list
    // gets no rows.
    std::vector<int> forces;
    // Lets a test act while a fill is in progress, such as raising a prompt.
    std::function<void()> duringFill;

  protected:
    void FillView(int force, const std::string&) override {
        forces.push_back(force);
        if (duringFill) duringFill();
    }
};

TEST_F(MainWindowStart, TheTimerRefreshesEveryHalfSecondButNeverADaysLog) {
    CountingWindow window(kUnits);
    window.Start(paths);
    // 500 ms between ticks.
    EXPECT_TRUE(window.RefreshTimer().isActive());
    EXPECT_EQ(window.RefreshTimer().interval(), 500);
    // The first view is filled at once, whatever its file says.
    EXPECT_EQ(window.forces, std::vector<int>{1});
    // A timer tick refreshes with force 0, after the force-1 fill from Start.
    window.OnTimer();
    EXPECT_EQ(window.forces, (std::vector<int>{1, 0}));

    // The real timer drives the progress bar.
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "progress", "40", paths.StatusFileName));
    // qWaitFor processes events for up to 2000 ms, until a real tick has read the status file and
    // shown the bar.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Bar(window)->isHidden(); }, 2000));

    auto* views = window.Controls().As<QComboBox>(kMainView);
    // setCurrentIndex alone does not emit activated, so the test emits it to run the window's
    // handler as a user's choice would.
    views->setCurrentIndex(3);
    emit views->activated(3);
    EXPECT_EQ(window.CurrentView(), 3);
    EXPECT_TRUE(window.RefreshTimer().isActive());
    window.forces.clear();
    // On view 3 the timer still runs, but its ticks fill nothing.
    window.OnTimer();
    EXPECT_TRUE(window.forces.empty());

    views->setCurrentIndex(2);
    emit views->activated(2);
    window.OnTimer();
    // Choosing view 2 fills once with force 1, and the following tick fills with force 0.
    EXPECT_EQ(window.forces, (std::vector<int>{1, 0}));
}

TEST_F(MainWindowStart, ARefreshWaitingInAMessageBoxIsNotEnteredAgain) {
    CountingWindow window(kUnits);
    window.Start(paths);
    window.forces.clear();
    // The timer fires once while the refresh's message box waits.
    window.duringFill = [&] { Prompt(&window, "Die Protokolldatei konnte nicht gelesen werden", QString()); };
    onPrompt = [&] {
        // Only the first prompt fires the tick, so the tick cannot recurse through further
        // prompts.
        if (prompts.size() == 1) window.OnTimer();
    };
    window.RefreshView(1);
    // Only the outer fill ran: the tick that arrived during the prompt did not start a second
    // fill.
    EXPECT_EQ(window.forces, std::vector<int>{1});
    EXPECT_EQ(prompts.size(), 1u);
    // Once it has returned, the next one runs.
    window.duringFill = nullptr;
    window.OnTimer();
    EXPECT_EQ(window.forces, (std::vector<int>{1, 0}));
}

// A blank or whitespace-only setting disables both links. A bare host name gets https, while a
// setting with scheme and port is used as given, without doubling its trailing slash. Pages are
// recorded in click order: manual, feedback, then the home page from the about box's line.
TEST_F(MainWindowStart, TheMakersPagesOpenOnlyWithTheMakersServerSet) {
    const struct {
        const char* setting;
        const char* manual;  // "" while nothing may open
        const char* feedback;
        const char* homePage;
    } cases[] = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"maker.example", "https://maker.example/konfigurationsprogramm/index.html",
         "https://maker.example/technischersupport/feedback", "https://maker.example/"},
        {"http://intern.example:8080/", "http://intern.example:8080/konfigurationsprogramm/index.html",
         "http://intern.example:8080/technischersupport/feedback", "http://intern.example:8080/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        WriteConfig(std::string("[System]\r\nMakerServer=") + c.setting + "\r\n");
        WriteLanguage(kLanguage);
        // Built with MainWindowUnits() rather than kUnits.
        MainWindow window(MainWindowUnits());
        window.Start(paths);
        window.show();
        // The table marks the unlinked cases with an empty manual address.
        const bool linked = *c.manual != '\0';
        opened.clear();
        for (const int id : {kMainManual, kMainFeedback}) {
            EXPECT_EQ(window.Controls().Get(id)->isEnabled(), linked) << id;
            // A click on a disabled button does not trigger it, so nothing is recorded in the
            // unlinked cases.
            QTest::mouseClick(window.Controls().Get(id), Qt::LeftButton);
        }
        onChild = [&](QDialog& dialog) {
            auto& about = static_cast<AboutBox&>(dialog);
            dialog.show();
            QLabel* line = about.Controls().As<QLabel>(AboutBox::kInformationLine);
            EXPECT_EQ(line->isEnabled(), linked);
            // The information line opens the home page only while it is enabled.
            QTest::mouseClick(line, Qt::LeftButton);
            if (linked) {
                // The screenshot is saved only in the linked cases.
                EXPECT_TRUE(SaveScreenshot(dialog, "about-box"));
            }
            return int(QDialog::Accepted);
        };
        QTest::mouseClick(window.Controls().Get(kMainAbout), Qt::LeftButton);
        EXPECT_EQ(opened,
                  linked ? (std::vector<QString>{c.manual, c.feedback, c.homePage}) : std::vector<QString>{});
    }
    EXPECT_TRUE(prompts.empty());
    // Looking at the service creates no password key.
    EXPECT_FALSE(std::filesystem::exists(paths.KeyFileName));
}

TEST_F(MainWindowStart, TheAboutBoxIsTheProgramsInfoClosedByItsDefaultButton) {
    MainWindow window(kUnits);
    window.Start(paths);
    onChild = [&](QDialog& dialog) {
        auto& about = static_cast<AboutBox&>(dialog);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Info über Zorvan_Config"));
        // The size comes from 235 by 55 dialog units, through the same conversion the window uses
        // for kUnits.
        EXPECT_EQ(dialog.size(), DialogSizeToPixels(kUnits, 235, 55));
        auto* ok = about.Controls().As<QPushButton>(AboutBox::kOk);
        EXPECT_TRUE(ok->isDefault());
        EXPECT_EQ(ok->geometry(), DialogRectToPixels(kUnits, 178, 7, 50, 14));
        dialog.show();
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible());
        // Returning result() passes on whatever the OK click set, rather than a fixed value.
        return dialog.result();
    };
    QTest::mouseClick(window.Controls().Get(kMainAbout), Qt::LeftButton);
    EXPECT_EQ(children, 1);
}

TEST_F(MainWindowStart, TheConfigurationButtonShowsTheNewConfigurationAtOnce) {
    CountingWindow window(kUnits);
    window.Start(paths);
    // No MakerServer has been read yet, so the manual button starts disabled.
    EXPECT_FALSE(window.Controls().Get(kMainManual)->isEnabled());
    window.forces.clear();
    // As the configuration dialog would have saved it.
    WriteConfig("[System]\r\nMakerServer=maker.example\r\n");
    // After the click the configuration is read again, the view is refreshed once with force 1,
    // and the manual button becomes enabled.
    QTest::mouseClick(window.Controls().Get(kMainConfiguration), Qt::LeftButton);
    EXPECT_EQ(window.forces, std::vector<int>{1});
    EXPECT_TRUE(window.Controls().Get(kMainManual)->isEnabled());
}

TEST_F(MainWindowStart, TickingFollowLogShowsTheLastRow) {
    MainWindow window(kUnits);
    window.Start(paths);
    window.show();
    auto* list = window.Controls().As<ColoredList>(kMainList);
    std::vector<QStringList> rows;
    // 300 rows, so that the list cannot show them all at once.
    for (int row = 0; row < 300; ++row) rows.push_back({QString::number(row)});
    list->Rows()->AppendRows(rows);
    auto* follow = window.Controls().As<QCheckBox>(kMainFollowLog);
    const QModelIndex last = list->model()->index(299, 0);
    // Vertically: the overview's columns are wider than the list.
    const auto lastShown = [&] {
        const QRect row = list->visualRect(last);
        // Only rows that lie inside the viewport from top to bottom count as shown.
        return row.top() >= 0 && row.bottom() <= list->viewport()->rect().bottom();
    };
    list->scrollToTop();
    ASSERT_FALSE(lastShown());
    // Unticking only stops the following.
    QTest::mouseClick(follow, Qt::LeftButton);
    ASSERT_FALSE(follow->isChecked());
    EXPECT_FALSE(lastShown());
    QTest::mouseClick(follow, Qt::LeftButton);
    ASSERT_TRUE(follow->isChecked());
    EXPECT_TRUE(lastShown());
    // An empty list has nothing to show.
    list->Rows()->Clear();
    // Ticking and unticking on an empty list still leaves the box ticked, with no row to scroll
    // to.
    QTest::mouseClick(follow, Qt::LeftButton);
    QTest::mouseClick(follow, Qt::LeftButton);
    EXPECT_TRUE(follow->isChecked());
}

TEST_F(MainWindowStart, AConfigurationThatCannotBeReadIsReportedNotTakenAsEmpty) {
    WriteLanguage(kLanguage);
    // A folder in the file's place.
    std::filesystem::create_directory(paths.ConfigFileName);
    {
        MainWindow window(kUnits);
        window.Start(paths);
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_TRUE(prompts[0].text.contains(QString::fromStdString(paths.ConfigFileName)))
            << prompts[0].text.toStdString();
        EXPECT_TRUE(prompts[0].text.contains("kann nicht gelesen werden")) << prompts[0].text.toStdString();
        EXPECT_EQ(window.windowTitle(), "Zorvan Konfigurationsprogramm - Version 0.6320 vom 23.07.10");
    }
    std::filesystem::remove(paths.ConfigFileName);
    prompts.clear();

    // A file without read permission. Root reads every file: the window starts as another
    // user then.
    WriteConfig("[System]\r\nMakerServer=maker.example\r\n");
    // The folder and the language file stay readable, so that only the config is unreadable.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(paths.LanguageFileName.c_str(), 0644), 0);
    ASSERT_EQ(chmod(paths.ConfigFileName.c_str(), 0), 0);
    // EXPECT_EXIT runs the body in a child process, so dropping the user id does not affect this
    // process. Exit 2 means the drop failed and 1 means the report or the disabled manual was
    // missing. The manual stays disabled because no MakerServer could be read.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            MainWindow window(kUnits);
            window.Start(paths);
            const bool told = prompts.size() == 1 && prompts[0].text.contains("kann nicht gelesen werden");
            _exit(told && !window.Controls().Get(kMainManual)->isEnabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
