#include "config/kit/ServerTestDialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "config/kit/BackgroundTask.h"
#include "config/kit/DialogSeams.h"

const QString kUnreadablePasswordText = QStringLiteral("(nicht lesbar)");
const QString kUnreadablePasswordRefused = QString::fromUtf8(
    "Das gespeicherte Kennwort kann nicht gelesen werden. Bitte geben Sie das Kennwort neu ein.");

ServerTestDialog::ServerTestDialog(QWidget* parent) : QDialog(parent) {}

ServerTestDialog::~ServerTestDialog() = default;

void ServerTestDialog::reject() {
    // The user gives up on a test that may never end: it is aborted and its answer dropped.
    if (testing_) BeginRun();
    QDialog::reject();
}

void ServerTestDialog::ShowUnreadablePassword(QLineEdit* password, bool unreadable) {
    password->setPlaceholderText(unreadable ? kUnreadablePasswordText : QString());
}

void ServerTestDialog::RefuseUnreadablePassword(QWidget* password) {
    Prompt(this, kUnreadablePasswordRefused, QApplication::applicationName());
    password->setFocus();
}

void ServerTestDialog::BeginRun() {
    // The old task, if any, aborts its work; an answer still on its way dies with it.
    task_ = std::make_unique<BackgroundTask>();
    // A test whose work failed without an answer must not keep the dialog busy.
    connect(task_.get(), &BackgroundTask::finished, this, [this] {
        if (testing_) ShowTestRunning(false);
    });
    ShowTestRunning(false);
}

void ServerTestDialog::RunTest(const ProbeFactory& probes, Test test,
                               std::function<void(const ConnectionProbe::Result&)> show) {
    if (testing_ || !task_) return;
    // The work holds no pointer into the dialog: only the answer, which runs on the UI thread
    // while the task (owned by the dialog) is alive, uses it.
    const bool started = task_->Start(
        [this, probes, test = std::move(test), show = std::move(show)](const std::atomic<int>& abort) {
            const ConnectionProbe::Result result = test(*probes(&abort));
            return std::function<void()>([this, show, result] {
                ShowTestRunning(false);
                show(result);
            });
        });
    if (started) ShowTestRunning(true);
}

void ServerTestDialog::ShowTestRunning(bool running) {
    testing_ = running;
    if (testButton_) {
        testButton_->setText(running ? QString::fromUtf8("Test läuft...") : QStringLiteral("&Testen"));
        testButton_->setEnabled(!running && TestEnabled());
    }
    if (running)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
    TestRunningChanged();
}
