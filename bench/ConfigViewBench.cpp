// Time of the main window's views on a busy site's files: a day's log of 200,000 lines opened
// (read, split, filled, columns sized; target under 1 s) and one refresh of an unchanged
// 500-entry ring (a stat of the file, no parse; target under 1 ms). Runs the real window on
// Qt's offscreen platform in a temporary program folder. A plain program: each figure is the
// best of a few runs, printed with the others.
//   config_view_bench [lines of the day log (200000)]
#include <QApplication>
#include <QComboBox>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/MainWindow.h"
#include "config/WindowControls.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void ChooseView(MainWindow& window, int view) {
    auto* views = window.Controls().As<QComboBox>(1156);
    views->setCurrentIndex(view);
    emit views->activated(view);
}

// Lines as the service writes them: time, type, text of varying length.
std::string DayLog(int lines) {
    const char* const types[] = {"Info", "Warnung", "Fehler"};
    std::string text;
    text.reserve(size_t(lines) * 90);
    for (int i = 0; i < lines; ++i) {
        char line[160];
        const int seconds = i * 86400 / lines;
        snprintf(line, sizeof line,
                 "23.07.10 %02d:%02d:%02d\t%s\tAbruf von Postfach %d: %d Emails empfangen (%d Bytes)\r\n",
                 seconds / 3600, seconds / 60 % 60, seconds % 60, types[i % 3], i % 40, i % 7,
                 i * 37 % 100000);
        text += line;
    }
    return text;
}

void Report(const char* what, std::vector<double> runs, double targetMs) {
    std::sort(runs.begin(), runs.end());
    printf("%-44s best %9.3f ms  median %9.3f ms  (target < %g ms)%s\n", what, runs.front(),
           runs[runs.size() / 2], targetMs, runs.front() < targetMs ? "" : "  MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? atoi(argv[1]) : 200000;
    // The state line asks for the temporary folder's own service, never the machine's units.
    qputenv("ZORVAN_SERVICE_BACKEND", "direct");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    TempDir dir("zorvan-view-bench");
    const Paths paths = Paths::FromProgramDir(dir.Path());
    std::filesystem::create_directories(paths.LogDir);
    WriteFile(paths.LogDir + "100723.log", DayLog(lines));
    platform::IniBatch ring(paths.LogRingFileName);
    for (int n = 0; n < 510; ++n)
        ring.WriteString("Log", std::to_string(n % 500),
                         "23.07.10 12:00:00|Info|Eintrag " + std::to_string(n));
    ring.WriteString("Log", "current", "9");
    if (!ring.Commit()) {
        fprintf(stderr, "cannot write the ring\n");
        return 1;
    }

    MainWindow window(MainWindowUnits());
    window.Start(paths);
    window.show();
    QApplication::processEvents();
    auto* list = window.Controls().As<QTreeWidget>(1000);

    std::vector<double> open, openAndPaint;
    for (int run = 0; run < 5; ++run) {
        ChooseView(window, 0);
        QApplication::processEvents();
        const Clock::time_point start = Clock::now();
        ChooseView(window, 3);
        open.push_back(MillisecondsSince(start));
        QApplication::processEvents();
        openAndPaint.push_back(MillisecondsSince(start));
        if (list->topLevelItemCount() != lines) {
            fprintf(stderr, "the day view shows %d rows, not %d\n", list->topLevelItemCount(), lines);
            return 1;
        }
    }
    printf("day log of %d lines:\n", lines);
    Report("  opened (read, split, filled, sized)", open, 1000);
    Report("  opened and painted", openAndPaint, 1000);

    ChooseView(window, 2);
    QApplication::processEvents();
    if (list->topLevelItemCount() != 500) {
        fprintf(stderr, "the ring view shows %d rows, not 500\n", list->topLevelItemCount());
        return 1;
    }
    const unsigned long parses = platform::IniParseCount();
    std::vector<double> refresh;
    for (int run = 0; run < 2000; ++run) {
        const Clock::time_point start = Clock::now();
        window.RefreshView(0);
        refresh.push_back(MillisecondsSince(start));
    }
    printf("ring of 500 entries, unchanged:\n");
    Report("  one refresh", refresh, 1);
    printf("  parses of the ring during %zu refreshes: %lu\n", refresh.size(),
           platform::IniParseCount() - parses);
    return 0;
}
