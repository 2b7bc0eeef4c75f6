// A dialog whose server test runs off the UI thread: its Test button shows that it runs, and
// Cancel, Escape and the close box end the dialog at once, the test aborted and its answer
// dropped.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "config/ConnectionProbe.h"

class BackgroundTask;
class QLineEdit;
class QPushButton;

// What an empty password field shows while its record holds a password that did not decrypt,
// and what a test that would have to log in with that password says instead.
extern const QString kUnreadablePasswordText;
extern const QString kUnreadablePasswordRefused;

class ServerTestDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ServerTestDialog(QWidget* parent = nullptr);
    ~ServerTestDialog() override;

    bool TestRunning() const { return testing_; }
    void reject() override;

  protected:
    // The dialog's Test button, which shows while a test runs.
    void SetTestButton(QPushButton* button) { testButton_ = button; }
    // Whether the Test button may be used when no test runs.
    virtual bool TestEnabled() const { return true; }
    // A test started or ended: buttons that do nothing meanwhile follow TestRunning().
    virtual void TestRunningChanged() {}

    // An empty password field whose record holds a password that did not decrypt says so.
    static void ShowUnreadablePassword(QLineEdit* password, bool unreadable);
    // A test or a listing that would log in with a password that did not decrypt is refused:
    // the user is told so and types the password anew.
    void RefuseUnreadablePassword(QWidget* password);

    // A new run of the dialog gets a task of its own: an answer to an earlier run never
    // reaches this one, and a test still running is aborted.
    void BeginRun();

    // Runs `test` on a probe of `probes` off the UI thread; `show` gets its result on the UI
    // thread once the dialog is no longer busy. Nothing starts while a test runs.
    using Test = std::function<ConnectionProbe::Result(ConnectionProbe& probe)>;
    void RunTest(const ProbeFactory& probes, Test test,
                 std::function<void(const ConnectionProbe::Result&)> show);

  private:
    void ShowTestRunning(bool running);

    std::unique_ptr<BackgroundTask> task_;
    QPushButton* testButton_ = nullptr;
    bool testing_ = false;
};
