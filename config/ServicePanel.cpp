#include "config/ServicePanel.h"

#include <errno.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "config/LanguageTexts.h"
#include "config/kit/DialogSeams.h"
#include "foundation/LanguageClass.h"
#include "foundation/ServiceSetup.h"

namespace {

// The service program beside this one; "install" makes it install itself.
constexpr const char* kServiceProgramName = "Zorvan_Service";

// The text and the enabled start and stop buttons of a state the service reports.
struct StateRow {
    platform::ServiceState state;
    int text;
    bool start;
    bool stop;
};
constexpr StateRow kStateRows[] = {
    {platform::ServiceState::Stopped, kTextServiceStopped, true, false},
    {platform::ServiceState::StartPending, kTextServiceStartPending, false, true},
    {platform::ServiceState::StopPending, kTextServiceStopPending, true, false},
    {platform::ServiceState::Running, kTextServiceRunning, false, true},
};

using Outcome = ServicePanel::Outcome;

// Opens the service and, when that worked, makes `request`.
Outcome Opened(platform::ServiceManager& manager,
               const std::function<std::string(platform::ServiceState* state)>& request) {
    Outcome outcome;
    outcome.openError = manager.OpenService();
    if (outcome.openError.empty()) outcome.error = request(&outcome.state);
    return outcome;
}

Outcome OpenOnly(platform::ServiceManager& manager) {
    Outcome outcome;
    outcome.openError = manager.OpenService();
    return outcome;
}

void SetEnabledIfChanged(QPushButton* button, bool enabled) {
    if (button->testAttribute(Qt::WA_Disabled) == enabled) button->setEnabled(enabled);
}

}  // namespace

ServicePanel::ServicePanel(QWidget* window, QLabel* stateLine, QPushButton* startButton,
                           QPushButton* stopButton, const LanguageClass& language)
    : window_(window),
      stateLine_(stateLine),
      startButton_(startButton),
      stopButton_(stopButton),
      language_(language) {
    // The window's template holds a sample state; nothing is known before the first answer.
    stateLine_->clear();
    installTimer_.setInterval(1000);
    // A coarse timer may fire 5 % early: sixteen polls would give the installer less than
    // its sixteen seconds.
    installTimer_.setTimerType(Qt::PreciseTimer);
    connect(&installTimer_, &QTimer::timeout, this, &ServicePanel::OnInstallPoll);
    connect(&task_, &BackgroundTask::finished, this, &ServicePanel::RunNext);
}

ServicePanel::~ServicePanel() = default;

void ServicePanel::SetProgramDir(const std::string& programDir) {
    programDir_ = programDir;
    if (!optionsSet_) options_ = ServiceManagerOptionsFor(programDir);
    configured_ = true;
}

void ServicePanel::SetOptions(const platform::ServiceManagerOptions& options) {
    options_ = options;
    optionsSet_ = true;
    configured_ = true;
}

void ServicePanel::SetInstallPolls(int count, int intervalMs) {
    installPollLimit_ = count;
    installTimer_.setInterval(intervalMs);
}

void ServicePanel::Run(Work work, std::function<void(const Outcome&)> done) {
    waiting_.push_back([this, options = options_, work = std::move(work),
                        done = std::move(done)](const std::atomic<int>&) -> std::function<void()> {
        platform::ServiceManager manager(options);
        const Outcome outcome = work(manager);
        // Runs on this thread only while the panel (and its task) lives.
        return [this, done, outcome] { done(outcome); };
    });
    RunNext();
}

void ServicePanel::RunNext() {
    if (waiting_.empty() || task_.Busy()) return;
    task_.Start(std::move(waiting_.front()));
    waiting_.pop_front();
}

void ServicePanel::UpdateServiceStatus() {
    // A query waits on the service's socket for up to its timeout; the ticks meanwhile
    // must not pile up more of them.
    if (!configured_ || queryOutstanding_) return;
    queryOutstanding_ = true;
    Run(
        [](platform::ServiceManager& manager) {
            return Opened(manager,
                          [&](platform::ServiceState* state) { return manager.QueryServiceStatus(state); });
        },
        [this](const Outcome& outcome) {
            queryOutstanding_ = false;
            ShowState(outcome);
        });
}

void ServicePanel::ShowState(const Outcome& outcome) {
    std::string text;
    bool start = true;
    bool stop = true;
    if (!outcome.openError.empty()) {
        text = language_.GetLanguageStringWithParams(kTextServiceNoConnection);
    } else if (outcome.error == platform::kServiceNoAnswerText) {
        // A service that took the query and said nothing is neither running nor stopped.
        text = language_.GetLanguageStringWithParams(kTextServiceUnknown);
    } else if (!outcome.error.empty()) {
        text = language_.GetLanguageStringWithParams(kTextServiceOpenFailed, outcome.error);
    } else {
        text = language_.GetLanguageStringWithParams(kTextServiceUnknown);
        for (const StateRow& row : kStateRows) {
            if (row.state != outcome.state) continue;
            text = language_.GetLanguageStringWithParams(row.text);
            start = row.start;
            stop = row.stop;
        }
    }
    // Written only when it changes, so the line does not flicker at every tick.
    const QString shown = QString::fromStdString(text);
    if (shown != lastState_) {
        lastState_ = shown;
        const QString line = " Dienst: " + shown;
        stateLine_->setText(line);
        emit stateShown(line);
    }
    SetEnabledIfChanged(startButton_, start);
    SetEnabledIfChanged(stopButton_, stop);
}

void ServicePanel::ShowError(int code, const std::string& text) {
    Prompt(window_, QString::fromStdString(language_.GetLanguageStringWithParams(code, text)),
           QApplication::applicationName());
}

void ServicePanel::OnFetchNow() { SendControl(platform::kServiceControlPop); }
void ServicePanel::OnSendNow() { SendControl(platform::kServiceControlSmtp); }

// Over the control socket; the service acts in its next cycle, so success shows nothing.
void ServicePanel::SendControl(uint32_t code) {
    // A service that does not answer would otherwise collect every impatient click and
    // answer each with a box of its own, one after the other.
    if (!configured_ || !controlsOutstanding_.insert(code).second) return;
    Run(
        [code](platform::ServiceManager& manager) {
            return Opened(manager,
                          [&](platform::ServiceState* state) { return manager.ControlService(code, state); });
        },
        [this, code](const Outcome& outcome) {
            if (!outcome.openError.empty())
                ShowError(kTextServiceOpenFailed, outcome.openError);
            else if (!outcome.error.empty())
                ShowError(kTextServiceControlFailed, outcome.error);
            // Only once its box is closed.
            controlsOutstanding_.erase(code);
        });
}

void ServicePanel::OnStopService() {
    if (!configured_) return;
    Run(
        [](platform::ServiceManager& manager) {
            return Opened(manager, [&](platform::ServiceState* state) {
                return manager.ControlService(platform::kServiceControlStop, state);
            });
        },
        [this](const Outcome& outcome) {
            if (!outcome.openError.empty()) {
                ShowError(kTextServiceOpenFailed, outcome.openError);
                return;
            }
            if (!outcome.error.empty())
                ShowError(kTextServiceStopFailed, outcome.error);
            else
                ShowState(outcome);  // the service's own answer: stop pending
            UpdateServiceStatus();
        });
}

void ServicePanel::OnStartService() {
    // One start at a time: a second click while the first one asks, installs or starts
    // does nothing.
    if (!configured_ || starting_) return;
    starting_ = true;
    Run(OpenOnly, [this](const Outcome& outcome) {
        if (outcome.openError.empty()) {
            StartOpened();
            return;
        }
        // A service that is not installed is what the question says: one box, not two.
        if (outcome.openError != platform::kServiceNotInstalledText)
            ShowError(kTextServiceOpenFailed, outcome.openError);
        AskInstall();
    });
}

void ServicePanel::AskInstall() {
    const QString question =
        QString::fromStdString(language_.GetLanguageStringWithParams(kTextServiceAskInstall));
    if (Prompt(window_, question, QApplication::applicationName(), QMessageBox::NoIcon,
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        starting_ = false;
        return;
    }
    // No shell, and no QProcess, which would kill the installer when it goes.
    const std::string error = RunProgram(installer_, programDir_ + kServiceProgramName, "install");
    if (!error.empty()) {
        ShowError(kTextServiceInstallFailed, error);
        starting_ = false;
        return;
    }
    installPolls_ = 0;
    installTimedOut_ = false;
    installTimer_.start();
}

void ServicePanel::OnInstallPoll() {
    if (installer_.Wait(0) != ETIMEDOUT) {
        installTimer_.stop();
        installer_.Reset();
        if (installTimedOut_) {
            // Given up on before; only its record was still kept.
            starting_ = false;
            return;
        }
        OpenAfterInstall();
        return;
    }
    if (installTimedOut_ || ++installPolls_ < installPollLimit_) return;
    // The installer runs on and is looked at until it ends, so it never stays a zombie;
    // until then the start button does nothing.
    installTimedOut_ = true;
    ShowError(kTextServiceInstallFailed, kProgramTimedOutText);
}

void ServicePanel::OpenAfterInstall() {
    Run(OpenOnly, [this](const Outcome& outcome) {
        if (outcome.openError.empty()) {
            StartOpened();
            return;
        }
        ShowError(kTextServiceOpenFailed, outcome.openError);
        ShowError(kTextServiceStillNotInstalled);
        starting_ = false;
    });
}

void ServicePanel::StartOpened() {
    Run(
        [](platform::ServiceManager& manager) {
            Outcome outcome;
            outcome.error = manager.StartService();
            return outcome;
        },
        [this](const Outcome& outcome) {
            if (!outcome.error.empty()) ShowError(kTextServiceStartFailed, outcome.error);
            starting_ = false;
            UpdateServiceStatus();
        });
}
