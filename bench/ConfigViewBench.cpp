// Time of the main window's views on a busy site's files, with the real window shown on Qt's
// offscreen platform in a temporary program folder:
// - a day's log of 500,000 lines (56 MB) chosen in the day combo as a user chooses it, until
//   the list is filled and painted (target under 1 s), and the process's peak memory growth
//   meanwhile (target under three times the file's size);
// - one refresh of an unchanged 500-entry ring (a stat of the file, no parse; target under 1 ms);
// - one overview refresh after a change of the run-time file, with a configuration of 92 MB
//   (115,000 mailbox records; target under 50 ms: the records are read only when the
//   configuration changed).
// A plain program: each figure is the best of a few runs, printed with the others.
//   config_view_bench [lines of the day log (500000)]
#include <QApplication>
#include <QComboBox>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/MainWindow.h"
#include "config/kit/WindowControls.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Lines as the service writes them: time, type, text of varying length, 112 bytes on average.
std::string DayLog(int lines) {
    const char* const types[] = {"Info", "Warnung", "Fehler"};
    std::string text;
    text.reserve(size_t(lines) * 115);
    for (int i = 0; i < lines; ++i) {
        char line[200];
        const int seconds = i * 86400 / lines;
        snprintf(line, sizeof line,
                 "23.07.10 %02d:%02d:%02d\t%s\tAbruf von Postfach %d (pop%d.example.org): %d Emails "
                 "empfangen (%d Bytes)%.*s\r\n",
                 seconds / 3600, seconds / 60 % 60, seconds % 60, types[i % 3], i % 40, i % 40, i % 7,
                 i * 37 % 100000, i % 17, "................");
        text += line;
    }
    return text;
}

// A configuration of `records` mailboxes, `active` of them active, each with the keys a
// mailbox record has; about 920 bytes a record.
std::string BigConfiguration(int records, int active) {
    std::string text;
    text.reserve(size_t(records) * 940);
    const std::string filler(600, 'x');
    for (int i = 0; i < records; ++i) {
        text += "[POP." + std::to_string(i) + "]\r\nServer=pop" + std::to_string(i) +
                ".example.org\r\nPort=110\r\nUser=benutzer" + std::to_string(i) +
                "\r\nUserpassword=\r\nDescription=Postfach " + std::to_string(i) +
                "\r\nActive=" + (i < active ? "1" : "0") +
                "\r\nProtocol=0\r\nInterval=5\r\nDeleteMails=0\r\nMaxMails=0\r\nFolder=INBOX\r\n"
                "Destination=postmaster@example.org\r\nComment=" +
                filler + "\r\n";
    }
    return text;
}

std::string RunTimes(int active, int change) {
    std::string text;
    for (int i = 0; i < active; ++i)
        text += "[Postfach " + std::to_string(i) +
                "]\r\nNextRuntime=23.07.10 14:10:00\r\nLastRuntime=23.07.10 " + "14:0" +
                std::to_string(change % 10) + ":00 OK\r\n";
    return text;
}

// A field of /proc/self/status in KiB.
long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return atol(line.c_str() + prefix.size());
    return -1;
}

// Sets the peak (VmHWM) back to the present RSS.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Report(const char* what, std::vector<double> runs, double targetMs) {
    std::sort(runs.begin(), runs.end());
    printf("%-44s best %9.3f ms  median %9.3f ms  (target < %g ms)%s\n", what, runs.front(),
           runs[runs.size() / 2], targetMs, runs.front() < targetMs ? "" : "  MISSED");
}

int RowCount(QTreeView* list) { return list->model()->rowCount(); }

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? atoi(argv[1]) : 500000;
    // The state line asks for the temporary folder's own service, never the machine's units.
    qputenv("ZORVAN_SERVICE_BACKEND", "direct");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    TempDir dir("zorvan-view-bench");
    const Paths paths = Paths::FromProgramDir(dir.Path());
    std::filesystem::create_directories(paths.LogDir);
    const std::string day = DayLog(lines);
    const double fileMb = day.size() / 1048576.0;
    WriteFile(paths.LogDir + "100723.log", day);
    WriteFile(paths.LogDir + "100722.log", "22.07.10 12:00:00\tInfo\tein kurzer Tag\r\n");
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
    auto* list = window.Controls().As<QTreeView>(1000);
    auto* days = window.Controls().As<QComboBox>(1163);

    // The day view opens the short day; the user then chooses the long one.
    Choose(window.Controls().As<QComboBox>(1156), 3);
    QApplication::processEvents();
    std::vector<double> open, openAndPaint, leave;
    long peakGrowthKib = 0;
    for (int run = 0; run < 5; ++run) {
        const Clock::time_point leaving = Clock::now();
        Choose(days, 0);
        QApplication::processEvents();
        window.grab();
        if (run > 0) leave.push_back(MillisecondsSince(leaving));
        const long before = StatusKib("VmRSS");
        ResetPeakMemory();
        const Clock::time_point start = Clock::now();
        Choose(days, 1);
        open.push_back(MillisecondsSince(start));
        QApplication::processEvents();
        window.grab();
        openAndPaint.push_back(MillisecondsSince(start));
        peakGrowthKib = std::max(peakGrowthKib, StatusKib("VmHWM") - before);
        if (RowCount(list) != lines) {
            fprintf(stderr, "the day view shows %d rows, not %d\n", RowCount(list), lines);
            return 1;
        }
    }
    printf("day log of %d lines (%.1f MB), chosen in the day combo:\n", lines, fileMb);
    Report("  filled (read, split, filled, sized)", open, 1000);
    Report("  filled and painted", openAndPaint, 1000);
    printf("  peak memory growth: %.1f MB (target < %.1f MB, 3 x the file)%s\n", peakGrowthKib / 1024.0,
           3 * fileMb, peakGrowthKib / 1024.0 < 3 * fileMb ? "" : "  MISSED");
    Report("  left for a short day, painted", leave, 1000);

    Choose(window.Controls().As<QComboBox>(1156), 2);
    QApplication::processEvents();
    if (RowCount(list) != 500) {
        fprintf(stderr, "the ring view shows %d rows, not 500\n", RowCount(list));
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

    // The overview with a large configuration: the service writes the run-time file after
    // every run, the configuration stays as it is.
    constexpr int kRecords = 115000, kActive = 100;
    const std::string config = BigConfiguration(kRecords, kActive);
    WriteFile(paths.ConfigFileName, config);
    WriteFile(paths.InfoFileName, RunTimes(kActive, 0));
    Choose(window.Controls().As<QComboBox>(1156), 0);
    QApplication::processEvents();
    if (RowCount(list) != kActive) {
        fprintf(stderr, "the overview shows %d rows, not %d\n", RowCount(list), kActive);
        return 1;
    }
    std::vector<double> change;
    for (int run = 1; run <= 5; ++run) {
        WriteFile(paths.InfoFileName, RunTimes(kActive, run));
        const Clock::time_point start = Clock::now();
        window.RefreshView(0);
        change.push_back(MillisecondsSince(start));
        const QString lastRun = list->model()->index(0, 2).data().toString();
        if (!lastRun.contains(QString("14:0%1:00").arg(run))) {
            fprintf(stderr, "the overview shows %s after a change\n", qPrintable(lastRun));
            return 1;
        }
    }
    printf("overview, configuration of %.1f MB (%d mailboxes, %d active):\n", config.size() / 1048576.0,
           kRecords, kActive);
    Report("  refresh after a run-time file change", change, 50);
    return 0;
}
