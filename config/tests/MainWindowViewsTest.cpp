// The main window's five views, filled from the files of a program folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/kit/ColoredList.h"
#include "config/tests/GuiTestSupport.h"
#include "platform/Ini.h"
#include "platform/Zip.h"
#include "testsupport/FolderContents.h"
#include "testsupport/HeapUse.h"
#include "testsupport/TempDir.h"

namespace {

constexpr DialogUnits kUnits{6, 13};

const char* const kLanguage =
    "[German]\r\nStringID_Config_Main_ListTitle1=Zeit\r\nStringID_Config_Main_ListTitle2=Typ\r\n"
    "StringID_Config_Main_ListTitle3=Meldung\r\n";

// The text of ring entry number `n`; its key is n % kLogRingSize.
std::string RingEntry(int n) { return "10.07.10 12:00:00|Info|Eintrag " + std::to_string(n); }

class MainWindowViews : public ::testing::Test {
  protected:
    MainWindowViews() {
        std::filesystem::create_directories(paths.LogDir);
        WriteFile(paths.LanguageFileName, kLanguage);
    }

    ColoredList* List() const { return window.Controls().As<ColoredList>(kMainList); }
    int RowCount() const { return List()->model()->rowCount(); }
    QString Header(int column) const {
        return List()->model()->headerData(column, Qt::Horizontal).toString();
    }
    QString Cell(int row, int column) const { return List()->model()->index(row, column).data().toString(); }
    QComboBox* Views() const { return window.Controls().As<QComboBox>(kMainView); }
    QComboBox* Days() const { return window.Controls().As<QComboBox>(kMainDayLog); }

    void ChooseView(int view) {
        Views()->setCurrentIndex(view);
        emit Views()->activated(view);
    }
    void ChooseDay(int index) {
        Days()->setCurrentIndex(index);
        emit Days()->activated(index);
    }

    // Ring entries numbered `first` to `last` written as the service does: the entries and
    // "current" in one replace of the file.
    static void WriteRing(const std::string& ring, int first, int last) {
        platform::IniBatch batch(ring);
        for (int n = first; n <= last; ++n)
            batch.WriteString("Log", std::to_string(n % kLogRingSize), RingEntry(n));
        batch.WriteString("Log", "current", std::to_string(last % kLogRingSize));
        ASSERT_TRUE(batch.Commit(platform::Durability::None));
    }

    // Each row's cells joined with "|".
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int i = 0; i < RowCount(); ++i) {
            QStringList cells;
            for (int column = 0; column < List()->model()->columnCount(); ++column)
                cells.push_back(Cell(i, column));
            rows.push_back(cells.join("|").toStdString());
        }
        return rows;
    }
    std::vector<std::string> DayTexts() const {
        std::vector<std::string> texts;
        for (int i = 0; i < Days()->count(); ++i) texts.push_back(Days()->itemText(i).toStdString());
        return texts;
    }
    // Whether the row lies within the list's viewport from top to bottom.
    bool RowShown(int row) const {
        const QRect rect = List()->visualRect(List()->model()->index(row, 0));
        return rect.isValid() && rect.top() >= 0 && rect.bottom() <= List()->viewport()->rect().bottom();
    }
    void DoubleClickRow(int row) {
        List()->scrollTo(List()->model()->index(row, 0));
        const QRect rect = List()->visualRect(List()->model()->index(row, 0));
        // The double click's event follows the first click's press, as a person's does.
        const QPoint at(5, rect.center().y());
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, at);
    }
    std::vector<std::string> LogFolder() const {
        return NamesIn(paths.LogDir, [](const std::string&) { return true; });
    }

    TempDir dir;
    Paths paths = Paths::FromProgramDir(dir.Path());
    ScriptedSeams seams;
    MainWindow window{kUnits};
};

TEST_F(MainWindowViews, ARingViewShowsTheWholeRingOldestFirstThenExactlyTheNewEntries) {
    // Written round the ring once and 11 keys further: "current" is 10.
    WriteRing(paths.LogRingFileName, 0, 510);
    window.Start(paths);
    window.show();
    ChooseView(2);
    EXPECT_EQ(Header(0), "Zeit");
    EXPECT_EQ(Header(2), "Meldung");
    std::vector<std::string> expected;
    for (int n = 11; n <= 510; ++n) expected.push_back(RingEntry(n));
    EXPECT_EQ(Rows(), expected);
    EXPECT_TRUE(RowShown(499));

    // An unchanged ring costs a look at the file, not a parse, and adds nothing.
    const unsigned long parses = platform::IniParseCount();
    window.OnTimer();
    window.RefreshView(0);
    EXPECT_EQ(platform::IniParseCount(), parses);
    EXPECT_EQ(Rows(), expected);

    // The three new entries and nothing else; rows go from the top only beyond 501.
    WriteRing(paths.LogRingFileName, 511, 513);
    window.OnTimer();
    for (int n = 511; n <= 513; ++n) expected.push_back(RingEntry(n));
    expected.erase(expected.begin(), expected.end() - kRingViewMaxRows);
    EXPECT_EQ(Rows(), expected);
    EXPECT_EQ(RowCount(), kRingViewMaxRows);
    EXPECT_TRUE(RowShown(500));

    // 600 more, over three refreshes: still 501 rows, the newest last.
    for (int step = 0; step < 3; ++step) {
        WriteRing(paths.LogRingFileName, 514 + 200 * step, 713 + 200 * step);
        window.RefreshView(0);
    }
    ASSERT_EQ(RowCount(), kRingViewMaxRows);
    EXPECT_EQ(Rows().front(), RingEntry(1113 - kLogRingSize));
    EXPECT_EQ(Rows().back(), RingEntry(1113));
    EXPECT_TRUE(SaveScreenshot(window, "main-view-2-messages"));
}

TEST_F(MainWindowViews, ARingWithoutAUsableCurrentOrWithBrokenEntriesShowsOnlyWhatIsThere) {
    const struct {
        const char* ring;
        std::vector<std::string> rows;
    } cases[] = {
        {"", {}},
        {"[Log]\r\n0=a|b|c\r\n", {}},
        {"[Log]\r\ncurrent=500\r\n0=a|b|c\r\n", {}},
        // A "current" without a number reads as 0, as every reader of the ring takes it.
        {"[Log]\r\ncurrent=x\r\n0=a|b|c\r\n", {"a|b|c"}},
        // A ring not yet full: the missing keys and the entries with one '|' are left out.
        {"[Log]\r\ncurrent=2\r\n0=a|b|c|d\r\n1=kaputt|x\r\n2=e|f|g\r\n", {"a|b|c|d", "e|f|g"}},
    };
    window.Start(paths);
    for (const auto& c : cases) {
        WriteFile(paths.ErrorLogFileName, c.ring);
        platform::IniForget(paths.ErrorLogFileName);
        ChooseView(1);
        EXPECT_EQ(Rows(), c.rows) << c.ring;
    }
    EXPECT_TRUE(seams.prompts.empty());
}

TEST_F(MainWindowViews, AnUntickedFollowLogLeavesTheRingViewEmptyUntilTicked) {
    WriteRing(paths.MailLogFileName, 0, 4);
    window.Start(paths);
    window.show();
    auto* follow = window.Controls().As<QCheckBox>(kMainFollowLog);
    QTest::mouseClick(follow, Qt::LeftButton);
    ASSERT_FALSE(follow->isChecked());
    ChooseView(4);
    EXPECT_EQ(Header(1), "Message ID");
    window.OnTimer();
    EXPECT_EQ(RowCount(), 0);
    QTest::mouseClick(follow, Qt::LeftButton);
    window.OnTimer();
    EXPECT_EQ(RowCount(), 5);
    EXPECT_TRUE(SaveScreenshot(window, "main-view-4-mails"));
}

// A view without rows, whatever its columns' widths, shows no horizontal scroll bar; rows that
// need one bring it.
TEST_F(MainWindowViews, AViewWithoutRowsShowsNoHorizontalScrollBar) {
    WriteFile(paths.LogRingFileName,
              "[Log]\r\ncurrent=0\r\n0=23.07.10 14:05:09|Info|" + std::string(400, 'x') + "\r\n");
    window.Start(paths);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto barShown = [this] {
        QApplication::processEvents();
        return List()->horizontalScrollBar()->isVisible();
    };
    // No run-time file: the overview stays empty with its wide columns.
    ASSERT_EQ(RowCount(), 0);
    ASSERT_GT(List()->header()->length(), List()->viewport()->width());
    EXPECT_FALSE(barShown());
    ChooseEntry(Views(), Views()->itemText(2));
    ASSERT_EQ(RowCount(), 1);
    EXPECT_TRUE(barShown());
    // No error ring at all.
    ChooseEntry(Views(), Views()->itemText(1));
    ASSERT_EQ(RowCount(), 0);
    EXPECT_FALSE(barShown());
    EXPECT_TRUE(SaveScreenshot(window, "main-view-empty"));
}

class OverviewView : public MainWindowViews {
  protected:
    OverviewView() {
        WriteFile(paths.ConfigFileName,
                  "[POP.0]\r\nServer=pop.example\r\nDescription=Postfach A\r\nUserpassword=geheim\r\n"
                  "[POP.2]\r\nServer=pop.example\r\nDescription=Postfach C\r\n"
                  "[SMTP.0]\r\nServer=smtp.example\r\nDescription=Versand aus\r\nActive=0\r\n"
                  "[SMTP.1]\r\nServer=smtp.example\r\nDescription=Versand\r\n");
    }
    // The run-time file with Postfach A's last run `lastRun`, written in place, or into a new
    // file renamed over the old one with `replace`.
    void WriteRunTimes(const std::string& lastRun, bool replace = false) {
        const std::string file = replace ? paths.InfoFileName + ".neu" : paths.InfoFileName;
        WriteFile(file, "[Postfach A]\r\nNextRuntime=23.07.10 14:10:00\r\nLastRuntime=" + lastRun +
                            "\r\nLastErrorRuntime=23.07.10 14:05:09 Fehler\r\n");
        if (replace) std::filesystem::rename(file, paths.InfoFileName);
    }
    void SetModified(timespec when) {
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, paths.InfoFileName.c_str(), times, 0), 0);
    }
    std::string LastRun() const { return Cell(0, 2).toStdString(); }
};

TEST_F(OverviewView, ListsTheActiveRecordsWithTheirRunTimesAndWritesNothing) {
    WriteRunTimes("23.07.10 14:00:00 OK");
    const std::string config = ReadFile(paths.ConfigFileName);
    window.Start(paths);
    window.show();
    EXPECT_EQ(Header(1), QString::fromUtf8("Nächste Laufzeit"));
    const std::vector<std::string> expected = {
        "Postfach A|23.07.10 14:10:00|23.07.10 14:00:00 OK|unbekannt|23.07.10 14:05:09 Fehler",
        "Versand|-|unbekannt|unbekannt|unbekannt",
    };
    EXPECT_EQ(Rows(), expected);
    EXPECT_TRUE(SaveScreenshot(window, "main-view-0-overview"));
    window.OnTimer();
    window.RefreshView(1);
    EXPECT_EQ(Rows(), expected);
    // Looking never moves a password nor makes a key.
    EXPECT_EQ(ReadFile(paths.ConfigFileName), config);
    EXPECT_FALSE(std::filesystem::exists(paths.KeyFileName));

    // Without a run-time file the rows stay.
    std::filesystem::remove(paths.InfoFileName);
    window.RefreshView(1);
    EXPECT_EQ(Rows(), expected);
}

TEST_F(OverviewView, ReloadsOnEveryChangeOfTheRunTimeFileEvenWithinOneSecond) {
    const timespec first{1700000000, 100};
    WriteRunTimes("23.07.10 14:00:01 OK");
    SetModified(first);
    window.Start(paths);
    ASSERT_EQ(LastRun(), "23.07.10 14:00:01 OK");

    // An unchanged file is not read again: a row changed by hand stays.
    List()->model()->setData(List()->model()->index(0, 2), "von Hand");
    window.OnTimer();
    EXPECT_EQ(LastRun(), "von Hand");

    const struct {
        const char* how;
        const char* lastRun;
        timespec modified;
        bool replace;  // a new file renamed over the old: another inode
    } writes[] = {
        {"same second and size, later nanosecond", "23.07.10 14:00:02 OK", {1700000000, 200}, false},
        {"same time to the nanosecond, other size", "23.07.10 14:00:03 OK mehr", {1700000000, 200}, false},
        {"same time and size, other inode", "23.07.10 14:00:04 OK mehr", {1700000000, 200}, true},
    };
    for (const auto& write : writes) {
        WriteRunTimes(write.lastRun, write.replace);
        SetModified(write.modified);
        window.OnTimer();
        EXPECT_EQ(LastRun(), write.lastRun) << write.how;
    }
}

TEST_F(OverviewView, ReadsTheConfigurationAgainOnlyWhenItChanged) {
    // A cache that keeps only the file read last: every other read of a file is a parse, as
    // with a configuration too large for the cache.
    platform::IniSetCacheBound(1);
    struct RestoreBound {
        ~RestoreBound() { platform::IniSetCacheBound(0); }
    } restore;
    WriteRunTimes("23.07.10 14:00:01 OK");
    SetModified({1700000000, 100});
    window.Start(paths);
    ASSERT_EQ(LastRun(), "23.07.10 14:00:01 OK");

    // The service's runs change the run-time file only: it alone is read.
    for (const long nanosecond : {200, 300}) {
        WriteRunTimes("23.07.10 14:00:0" + std::to_string(nanosecond / 100) + " OK");
        SetModified({1700000000, nanosecond});
        const unsigned long parses = platform::IniParseCount();
        window.RefreshView(0);
        EXPECT_EQ(platform::IniParseCount() - parses, 1u) << nanosecond;
        EXPECT_EQ(LastRun(), "23.07.10 14:00:0" + std::to_string(nanosecond / 100) + " OK");
    }

    // A changed configuration shows at the next change of the run-time file, and at once after
    // the configuration dialog (a forced refresh).
    const std::string before = ReadFile(paths.ConfigFileName);
    WriteFile(paths.ConfigFileName, before + "[POP.1]\r\nServer=pop.example\r\nDescription=Postfach B\r\n");
    WriteRunTimes("23.07.10 14:00:04 OK");
    SetModified({1700000000, 400});
    window.RefreshView(0);
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{
                  "Postfach A|23.07.10 14:10:00|23.07.10 14:00:04 OK|unbekannt|23.07.10 14:05:09 Fehler",
                  "Postfach B|unbekannt|unbekannt|unbekannt|unbekannt",
                  "Postfach C|unbekannt|unbekannt|unbekannt|unbekannt",
                  "Versand|-|unbekannt|unbekannt|unbekannt"}));
    WriteFile(paths.ConfigFileName, before);
    window.RefreshView(1);
    // Without POP.1 the mailboxes end at POP.0 again.
    EXPECT_EQ(RowCount(), 2);
    EXPECT_EQ(Cell(1, 0), "Versand");
}

// The day logs of the log folder, written as the service writes and packs them.
class DayView : public MainWindowViews {
  protected:
    void Pack(const std::string& day, const std::string& content) {
        TempDir source;
        WriteFile(source / (day + ".log"), content);
        ASSERT_TRUE(platform::ZipAppendFiles(paths.LogDir + day + ".zip", source / (day + ".log")).ok);
    }
};

TEST_F(DayView, ListsOnlyDayFilesAndOpensTheOldestDay) {
    WriteFile(paths.LogDir + "100723.log",
              "23.07.10 09:00:00\tFehler\ta\tb\r\nnur\teinmal\r\n"
              "23.07.10 09:00:01\tInfo\tPrüfung\r\n");
    WriteFile(paths.LogDir + "100721.log", "21.07.10 08:00:00\tInfo\tfrüher\r\n");
    for (const char* stray : {"a.log", "abcdef.log", "100722.log.tmp", "x.zip", "1007.zip", "ä00725.log"})
        WriteFile(paths.LogDir + stray, "x\ty\tz\r\n");
    std::filesystem::create_directory(paths.LogDir + "100724.log");
    window.Start(paths);
    window.show();
    ChooseView(3);
    EXPECT_TRUE(Days()->isVisible());
    EXPECT_EQ(DayTexts(), (std::vector<std::string>{"100721 - 21.07.10", "100723 - 23.07.10"}));
    EXPECT_EQ(Days()->currentIndex(), 0);
    EXPECT_EQ(Rows(), std::vector<std::string>{"21.07.10 08:00:00|Info|früher"});

    ChooseDay(1);
    const std::vector<std::string> expected = {"23.07.10 09:00:00|Fehler|a\tb",
                                               "23.07.10 09:00:01|Info|Prüfung"};
    EXPECT_EQ(Rows(), expected);
    // The timer never reads a day again.
    WriteFile(paths.LogDir + "100723.log", "");
    window.OnTimer();
    EXPECT_EQ(Rows(), expected);
    EXPECT_TRUE(seams.prompts.empty());
    EXPECT_TRUE(SaveScreenshot(window, "main-view-3-day"));

    // Leaving the day view hides its combo.
    ChooseView(1);
    EXPECT_FALSE(Days()->isVisible());
}

TEST_F(DayView, APackedDayIsReadFromItsArchiveAndEachEntryOpensItsOwnFile) {
    Pack("100722", "22.07.10 10:00:00\tInfo\tgepackt\r\n");
    Pack("100723", "23.07.10 10:00:00\tInfo\taus dem Archiv\r\n");
    WriteFile(paths.LogDir + "100723.log", "23.07.10 10:00:00\tInfo\tnoch offen\r\n");
    const std::vector<std::string> before = LogFolder();
    window.Start(paths);
    ChooseView(3);
    EXPECT_EQ(DayTexts(),
              (std::vector<std::string>{"100722 - 22.07.10", "100723 - 23.07.10", "100723 - 23.07.10"}));
    EXPECT_EQ(Rows(), std::vector<std::string>{"22.07.10 10:00:00|Info|gepackt"});
    ChooseDay(1);
    EXPECT_EQ(Rows(), std::vector<std::string>{"23.07.10 10:00:00|Info|noch offen"});
    ChooseDay(2);
    EXPECT_EQ(Rows(), std::vector<std::string>{"23.07.10 10:00:00|Info|aus dem Archiv"});
    EXPECT_TRUE(seams.prompts.empty());
    // Nothing extracted into the folder the service packs.
    EXPECT_EQ(LogFolder(), before);

    // A day's log packed after the combo was filled is read from its archive.
    std::filesystem::remove(paths.LogDir + "100723.log");
    ChooseDay(1);
    EXPECT_EQ(Rows(), std::vector<std::string>{"23.07.10 10:00:00|Info|aus dem Archiv"});
    // Gone in both forms.
    std::filesystem::remove(paths.LogDir + "100723.zip");
    ChooseDay(2);
    EXPECT_EQ(seams.PromptTexts(), QStringList{"Dieses Protokoll konnte nicht gefunden werden"});
}

TEST_F(DayView, ADamagedArchiveIsReportedAndLeavesTheListEmpty) {
    WriteFile(paths.LogDir + "100722.zip", "PK\x03\x04 beschädigt");
    window.Start(paths);
    ChooseView(3);
    ASSERT_EQ(seams.prompts.size(), 1u);
    const QString text = seams.prompts[0].text;
    EXPECT_TRUE(text.startsWith("Das Protokoll '" + QString::fromStdString(paths.LogDir) +
                                "100722.zip' kann nicht aus dem Archiv gelesen werden ("))
        << text.toStdString();
    EXPECT_FALSE(text.contains("<ERROR>")) << text.toStdString();
    EXPECT_EQ(RowCount(), 0);
    EXPECT_EQ(LogFolder(), std::vector<std::string>{"100722.zip"});
}

TEST_F(DayView, ARefreshWaitingInItsMessageBoxIsNotEnteredAgain) {
    WriteFile(paths.LogDir + "100722.zip", "kein Archiv");
    window.Start(paths);
    window.show();
    ChooseView(3);
    ASSERT_EQ(seams.prompts.size(), 1u);
    ASSERT_TRUE(window.RefreshTimer().isActive());
    int boxes = 0;
    seams.onPrompt = [&] {
        // A second box inside the first is the fault itself.
        if (++boxes > 1) return;
        // While the box is open: a marker row, a refresh and two periods of the timer.
        List()->Rows()->AppendRows({QStringList{"Marke"}});
        window.RefreshView(1);
        QTest::qWait(2 * window.RefreshTimer().interval() + 100);
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(Rows(), std::vector<std::string>{"Marke||"});
    };
    // What the configuration dialog saved shows at once: the day is read again.
    QTest::mouseClick(window.Controls().Get(kMainConfiguration), Qt::LeftButton);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(seams.prompts.size(), 2u);
    // Once the box is closed the next refresh runs.
    seams.onPrompt = nullptr;
    window.RefreshView(1);
    EXPECT_EQ(RowCount(), 0);
    EXPECT_EQ(seams.prompts.size(), 3u);
}

// Each day opens at its first row, wherever the day before it was scrolled to.
TEST_F(DayView, EachDayOpensAtItsFirstRow) {
    for (const char* day : {"100721", "100722"}) {
        std::string rows;
        for (int i = 0; i < 2000; ++i)
            rows += std::string(day).substr(4) + ".07.10 13:00:00\tInfo\tZeile " + std::to_string(i) + "\r\n";
        WriteFile(paths.LogDir + day + ".log", rows);
    }
    window.Start(paths);
    window.show();
    ChooseView(3);
    for (const int day : {1, 0, 1}) {
        SCOPED_TRACE(day);
        List()->scrollToBottom();
        ASSERT_FALSE(RowShown(0));
        ChooseDay(day);
        ASSERT_EQ(RowCount(), 2000);
        EXPECT_TRUE(RowShown(0));
    }
}

// A busy day: the rows are the file's lines, shown at the top, each in its row's colours.
TEST_F(DayView, ABusyDayShowsEveryLineFromTheTopInItsRowsColours) {
    constexpr int kLines = 20000;
    const char* const types[] = {"Info", "Warnung", "Fehler"};
    std::string day;
    for (int i = 0; i < kLines; ++i)
        day += "23.07.10 13:00:00\t" + std::string(types[i % 3]) + "\tZeile " + std::to_string(i) + "\r\n";
    // Lines without their cells are not rows.
    day += "ohne Tabulator\r\nnur\teiner\r\n";
    WriteFile(paths.LogDir + "100723.log", day);
    window.Start(paths);
    window.show();
    ChooseView(3);
    ASSERT_EQ(RowCount(), kLines);
    EXPECT_TRUE(RowShown(0));
    const std::vector<std::string> rows = Rows();
    for (const int row : {0, 1, 2, 9999, kLines - 1})
        EXPECT_EQ(rows[size_t(row)],
                  "23.07.10 13:00:00|" + std::string(types[row % 3]) + "|Zeile " + std::to_string(row));

    // The type cells hold no tab-framed marker: every kind of line is black on white, painted so.
    const QImage painted = List()->viewport()->grab().toImage();
    for (const int row : {0, 1, 2}) {
        const QModelIndex index = List()->model()->index(row, 0);
        EXPECT_EQ(List()->ColoursOfRow(index), (RowColours{kBlack, kWhite})) << row;
        const QRect cell = List()->visualRect(List()->model()->index(row, 1));
        EXPECT_EQ(painted.pixelColor(cell.right() - 2, cell.center().y()), QColor(Qt::white)) << row;
    }
    // A ring entry whose type cell is the marker stands out, through the same list.
    WriteFile(
        paths.ErrorLogFileName,
        "[Log]\r\ncurrent=1\r\n0=23.07.10 14:05:09|\tFehler\t|x\r\n1=23.07.10 14:05:10|\tWarnung\t|y\r\n");
    ChooseView(1);
    ASSERT_EQ(RowCount(), 2);
    EXPECT_EQ(List()->ColoursOfRow(List()->model()->index(0, 2)), (RowColours{kWhite, kRed}));
    EXPECT_EQ(List()->ColoursOfRow(List()->model()->index(1, 0)), (RowColours{kBlack, kYellow}));
}

// A day's widest cells lie far below its first screen: every column is as wide as they are, so
// none is cut where the list draws it. A line of wide letters is measured as such, though it has
// fewer bytes than one of narrow letters.
TEST_F(DayView, EachColumnHoldsTheWidestCellsOfTheWholeDay) {
    constexpr int kLines = 30000;
    const std::map<int, std::string> far = {
        {12000,
         "23.07.10 13:20:00\tWarnung\tZustellung an postmaster@firma.local abgelehnt: Empfänger unbekannt"},
        {20000, "23.07.10 13:30:00\tInfo\t" + std::string(220, 'i')},
        {kLines - 1, "23.07.10 13:59:59\tInfo\t" + std::string(150, 'W')},
    };
    std::string day;
    for (int i = 0; i < kLines; ++i) {
        const auto line = far.find(i);
        day += (line != far.end() ? line->second : "23.07.10 13:00:00\tInfo\tZeile " + std::to_string(i)) +
               "\r\n";
    }
    WriteFile(paths.LogDir + "100723.log", day);
    window.Start(paths);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ChooseEntry(Views(), Views()->itemText(3));
    ASSERT_EQ(RowCount(), kLines);
    ASSERT_TRUE(RowShown(0));
    // The room the list's style leaves a cell's text.
    const int margin = List()->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, List()) + 1;
    const QFontMetrics metrics = List()->fontMetrics();
    for (const auto& [row, line] : far) {
        for (int column = 0; column < 3; ++column) {
            const QString cell = Cell(row, column);
            EXPECT_EQ(metrics.elidedText(cell, Qt::ElideRight, List()->columnWidth(column) - 2 * margin)
                          .toStdString(),
                      cell.toStdString())
                << "row " << row << ", column " << column;
        }
    }
}

// A field of /proc/self/status in KiB; -1 without it.
long StatusKib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The list holds a day as its file, not as a copy per row: a day of 200,000 lines (20 MB) takes
// less than three times its size while it opens, where one item per row took eight times. Under
// the address sanitizer, whose quarantine and shadow swell the process, the heap is measured:
// the text lies in a mapping of its own, and what the rows take beside it stays under twice it.
TEST_F(DayView, ABusyDayTakesLittleMoreMemoryThanItsFile) {
    constexpr int kLines = 200000;
    std::string day;
    for (int i = 0; i < kLines; ++i)
        day += "23.07.10 13:00:00\tInfo\tAbruf von Postfach " + std::to_string(i % 40) +
               ": Emails empfangen ......................................\r\n";
    const long fileKib = long(day.size() / 1024);
    WriteFile(paths.LogDir + "100723.log", day);
    day = std::string();
    window.Start(paths);
    window.show();
    const long before = StatusKib("VmRSS");
    const size_t heapBefore = testsupport::Heap::InUse();
    testsupport::Heap::Track();
    // The peak from here on (a write of 5 sets it back to the present size).
    std::ofstream("/proc/self/clear_refs") << "5";
    ChooseView(3);
    ASSERT_EQ(List()->model()->rowCount(), kLines);
    window.grab();
    const long peakKib = StatusKib("VmHWM");
    const size_t heapPeak = testsupport::Heap::Peak();
    if (testsupport::Heap::PeakKnown()) {
        EXPECT_LT(long((heapPeak - heapBefore) / 1024), 2 * fileKib);
    } else {
        EXPECT_LT(peakKib - before, 3 * fileKib);
    }
}

TEST_F(DayView, ADoubleClickOpensTheDayOfTheRowsTimeWithThatRowInView) {
    std::string day;
    for (int i = 0; i < 20000; ++i) {
        const std::string time = i == 17500 ? "23.07.10 14:05:09" : "23.07.10 13:00:00";
        day += time + "\tInfo\tZeile " + std::to_string(i) + "\r\n";
    }
    WriteFile(paths.LogDir + "100723.log", day);
    Pack("100723", "23.07.10 14:05:09\tInfo\tim Archiv\r\n");
    WriteFile(paths.LogDir + "100721.log", "21.07.10 08:00:00\tInfo\tfrüher\r\n");
    WriteFile(paths.ConfigFileName,
              "[POP.0]\r\nServer=pop.example\r\nDescription=Gefunden\r\n"
              "[POP.1]\r\nServer=pop.example\r\nDescription=Unbekannt\r\n"
              "[POP.2]\r\nServer=pop.example\r\nDescription=Kurz\r\n"
              "[POP.3]\r\nServer=pop.example\r\nDescription=Vergangen\r\n");
    WriteFile(paths.InfoFileName,
              "[Gefunden]\r\nLastErrorRuntime=23.07.10 14:05:09 Fehler\r\n"
              "[Kurz]\r\nLastErrorRuntime=2\r\n"
              "[Vergangen]\r\nLastErrorRuntime=01.01.09 00:00:00 Fehler\r\n");
    WriteFile(paths.ErrorLogFileName,
              "[Log]\r\ncurrent=1\r\n0=23.07.10 14:05:09|Fehler|x\r\n1=23.07|Fehler|kurz\r\n");
    window.Start(paths);
    window.show();
    ASSERT_EQ(RowCount(), 4);

    // No log of that day, or no time at all: the view stays.
    for (const int row : {1, 2, 3}) {
        seams.prompts.clear();
        DoubleClickRow(row);
        EXPECT_EQ(seams.PromptTexts(), QStringList{"Dieses Protokoll liegt nicht (mehr) vor"}) << row;
        EXPECT_EQ(window.CurrentView(), 0);
        EXPECT_EQ(RowCount(), 4);
    }
    seams.prompts.clear();

    for (const int view : {0, 1}) {
        SCOPED_TRACE(view);
        ChooseView(view);
        DoubleClickRow(0);
        EXPECT_EQ(window.CurrentView(), 3);
        EXPECT_EQ(Views()->currentIndex(), 3);
        EXPECT_TRUE(window.RefreshTimer().isActive());
        // The plain log, the first of the day's two entries.
        EXPECT_EQ(Days()->currentText(), "100723 - 23.07.10");
        EXPECT_EQ(Days()->currentIndex(), 1);
        ASSERT_EQ(RowCount(), 20000);
        EXPECT_TRUE(RowShown(17500));
        EXPECT_FALSE(RowShown(0));
        if (view == 0) {
            EXPECT_TRUE(SaveScreenshot(window, "main-view-3-day-from-double-click"));
        }
    }
    // The error ring's entry with a short time.
    ChooseView(1);
    ASSERT_EQ(RowCount(), 2);
    DoubleClickRow(1);
    EXPECT_EQ(seams.PromptTexts(), QStringList{"Dieses Protokoll liegt nicht (mehr) vor"});
    EXPECT_EQ(window.CurrentView(), 1);
    EXPECT_TRUE(SaveScreenshot(window, "main-view-1-errors"));

    // Other views take no double click.
    seams.prompts.clear();
    ChooseView(3);
    DoubleClickRow(0);
    EXPECT_EQ(window.CurrentView(), 3);
    EXPECT_TRUE(seams.prompts.empty());
}

}  // namespace
