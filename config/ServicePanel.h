// The main window's service control: the state line, the start and stop buttons, and the
// codes that make the service fetch or send at once. Every call into the service control
// layer runs off the UI thread, so the window never waits for the service.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "config/kit/BackgroundTask.h"
#include "foundation/ProgramRoutines.h"
#include "platform/ServiceControl.h"

class LanguageClass;
class QLabel;
class QPushButton;
class QWidget;

class ServicePanel : public QObject {
    Q_OBJECT
  public:
    // Texts from `language`; message boxes owned by `window`.
    ServicePanel(QWidget* window, QLabel* stateLine, QPushButton* startButton, QPushButton* stopButton,
                 const LanguageClass& language);
    // Returns at once: a call still running on the worker finishes there and its result is
    // dropped.
    ~ServicePanel() override;

    // The service of the program folder `programDir` (ending with "/"), with the options
    // both programs use (tests change them first with SetOptions).
    void SetProgramDir(const std::string& programDir);
    void SetOptions(const platform::ServiceManagerOptions& options);

    // How often and how far apart the installer's end is looked for before it counts as
    // too slow (16 times 1000 ms; tests shorten it).
    void SetInstallPolls(int count, int intervalMs);

    // Starts a state query unless one is still outstanding; its answer updates the line.
    void UpdateServiceStatus();
    void OnStartService();
    void OnStopService();
    // One request of each kind at a time: while one waits for the service or its error
    // shows, another of the same kind does nothing.
    void OnFetchNow();
    void OnSendNow();

    // What the layer said about one request.
    struct Outcome {
        std::string openError;  // opening the service failed; nothing else was done
        std::string error;      // the request itself failed
        platform::ServiceState state = platform::ServiceState::Unknown;
    };

  signals:
    // The state line was set to `line`.
    void stateShown(const QString& line);

  private:
    using Work = std::function<Outcome(platform::ServiceManager& manager)>;

    // Runs `work` on the worker after the requests before it; `done` gets its outcome on
    // this thread, unless the panel is gone by then.
    void Run(Work work, std::function<void(const Outcome&)> done);
    // Starts the next waiting request unless one runs.
    void RunNext();
    void ShowState(const Outcome& outcome);
    void ShowError(int code, const std::string& text = {});
    void AskInstall();
    void OnInstallPoll();
    void OpenAfterInstall();
    void StartOpened();
    void SendControl(uint32_t code);

    QWidget* window_;
    QLabel* stateLine_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
    const LanguageClass& language_;

    // The requests run one after the other, in order, off the UI thread.
    BackgroundTask task_;
    std::deque<BackgroundTask::Work> waiting_;
    std::string programDir_;
    platform::ServiceManagerOptions options_;
    bool configured_ = false;
    bool optionsSet_ = false;
    bool queryOutstanding_ = false;
    // The fetch and send codes whose request waits for the service or whose error shows.
    std::set<uint32_t> controlsOutstanding_;
    QString lastState_;

    // The start with its installation: one at a time, and the installer's record is kept
    // until the child ends (it is never killed).
    bool starting_ = false;
    ProgramStartRecord installer_;
    QTimer installTimer_;
    int installPolls_ = 0;
    int installPollLimit_ = 16;
    bool installTimedOut_ = false;
};
