/*
 * Keeps the dialog open while a server test runs: closing and rejecting are ignored while testing_
 * is set. BeginRun creates a fresh task, and RunTest hands the test to it, marking the dialog busy
 * only when the task accepted it. The reply clears the busy state before showing the result.
 */
#include "config/ServerTestDialog.h"

#include <QCloseEvent>
#include <QPushButton>

#include "config/BackgroundTask.h"

ServerTestDialog::ServerTestDialog(QWidget* parent) : QDialog(parent) {}

ServerTestDialog::~ServerTestDialog() = default;

void ServerTestDialog::closeEvent(QCloseEvent* event) {
    // A close from the window frame is ignored during a test, so its answer still has a dialog to
    // reach.
    if (testing_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ServerTestDialog::reject() {
    // Escape and Cancel also come through reject, so they are ignored during a test too.
    if (testing_) return;
    QDialog::reject();
}

void ServerTestDialog::BeginRun() {
    // RunTest does nothing until this has run, because it needs task_.
    task_ = std::make_unique<BackgroundTask>();
    // A test whose work failed without an answer must not keep the dialog busy.
    connect(task_.get(), &BackgroundTask::finished, this, [this] {
        if (testing_) ShowTestRunning(false);
    });
    ShowTestRunning(false);
}

void ServerTestDialog::RunTest(const ProbeFactory& probes, Test test,
                               std::function<void(const ConnectionProbe::Result&)> show) {
    // A second test while one runs is dropped, not queued.
    if (testing_ || !task_) return;
    const bool started = task_->Start([this, probes, test = std::move(test),
                                       show = std::move(show)](const std::atomic<int>& abort) {
        const ConnectionProbe::Result result = test(*probes(&abort));
        // The busy state is cleared before `show`, so a box opened by `show` finds the button
        // usable again.
        return std::function<void()>([this, show, result] {
            ShowTestRunning(false);
            show(result);
        });
    });
    if (started) ShowTestRunning(true);
}

void ServerTestDialog::ShowTestRunning(bool running) {
    testing_ = running;
    // testing_ is set even without a button, so closing stays blocked.
    if (!testButton_) return;
    testButton_->setText(running ? QString::fromUtf8("Test läuft...") : QStringLiteral("&Testen"));
    testButton_->setEnabled(!running && TestEnabled());
    if (running)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}
