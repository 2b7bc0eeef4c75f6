// The configuration program's only top-level window, laid out by its template and resize map.
// It shows the service's state, one of five views in its list and the service's progress, and
// opens the configuration dialog, the manual, the feedback page and the about box.
#pragma once

#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "config/LogViews.h"
#include "config/ServicePanel.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/ResizableDialog.h"
#include "foundation/LanguageClass.h"
#include "foundation/Paths.h"
#include "platform/FileVersion.h"

class ColoredList;
class QModelIndex;

class MainWindow : public ResizableDialog {
    Q_OBJECT
  public:
    // `units` of the template's font; tests give fixed ones.
    explicit MainWindow(const DialogUnits& units, QWidget* parent = nullptr);

    // The start-up before the window first shows: the language named by the configuration in
    // `paths`, the caption, the links to the maker's pages, the first view and the refresh
    // timer. A configuration file that exists but cannot be read is reported, not taken as empty.
    void Start(const Paths& paths);

    // One tick of the refresh timer: service state, the current view (but a day's log, which
    // is read once) and the progress bar.
    void OnTimer();

    // Shows the service's progress from the progress file: the bar at 1 to 99, hidden otherwise;
    // the bar is touched only when the value changes.
    void UpdateProgress();

    // Fills the current view; `force` reloads the overview even when its file has not changed.
    // A refresh that waits in a message box is not entered again by the timer. In the day
    // view, the first row whose time holds `searchText` is scrolled into view.
    void RefreshView(int force, const std::string& searchText = {});

    const DialogControls& Controls() const { return controls_; }
    const LanguageClass& Language() const { return language_; }
    int CurrentView() const { return currentView_; }
    const QTimer& RefreshTimer() const { return refreshTimer_; }
    // The service control; tests point it at a service of their own before Start.
    ServicePanel& Service() { return *service_; }

  protected:
    // The rows of the current view.
    virtual void FillView(int force, const std::string& searchText);

  private:
    // Language section and maker's server from the configuration; "" or the reason the file
    // could not be read.
    std::string ReadConfiguration();
    void EnableLinks();

    // Service state and control.
    void UpdateServiceStatus();
    void OnStartService();
    void OnStopService();
    void OnFetchNow();
    void OnSendNow();

    // The views.
    void OnViewChanged();
    void SetupListColumns();
    ColoredList* List() const;
    // Switches the list's redraw off until the refresh ends.
    void ListRedrawOff();
    // Appends the rows of `cells` in one batch; with `maxRows`, rows go from the top so that
    // no more remain.
    void AppendRows(const std::vector<LogCells>& cells, int maxRows);
    void FillOverview(int force);
    void FillRing();
    void FillDayLog(const std::string& searchText);
    // The day logs of the log folder into the day combo.
    void FillLogFileCombo();
    // Shows the day combo, selects entry `index` and opens it.
    void SelectLogFile(int index, const std::string& searchText = {});
    void OnLogFileChosen(const std::string& searchText = {});
    // The day of the row's time stamp, from the overview or the error ring.
    void OnListDoubleClicked(const QModelIndex& row);

    void OnConfiguration();
    void RunConfigurationDialog();
    void OnFollowLog(bool checked);
    void OnAbout();

    DialogUnits units_;
    DialogControls controls_;
    Paths paths_;
    LanguageClass language_;
    std::string makerServer_;
    QTimer refreshTimer_;
    std::unique_ptr<ServicePanel> service_;
    int currentView_ = 0;
    int lastProgress_ = -1;
    bool refreshBusy_ = false;
    bool listRedrawOff_ = false;
    // The ring or day-log file of the current view.
    std::string currentLogFile_;
    // The ring key read last; -1 while nothing of the ring has been read.
    int nextRingIndex_ = -1;
    // The run-time file at the last overview fill (a second write within the same second
    // shows in the nanoseconds); a missing one forces the next fill.
    platform::FileVersion infoFileStamp_;
    // The overview's records and the configuration file they were read from: a large
    // configuration is read again only when it changed, not at every run of the service.
    OverviewRecords overviewRecords_;
    platform::FileVersion overviewRecordsStamp_;
    bool overviewRecordsRead_ = false;
};

// The dialog units of the main window's template font.
DialogUnits MainWindowUnits();
