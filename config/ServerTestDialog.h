// A dialog whose server test runs off the UI thread: while the test runs, nothing closes the
// dialog (its answer must have somewhere to go) and its Test button shows that it runs.
#pragma once

#include <QDialog>

class QPushButton;

class ServerTestDialog : public QDialog {
    Q_OBJECT
  public:
    using QDialog::QDialog;

    bool TestRunning() const { return testing_; }
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

    // The test starts or ended: `button` reads so and is disabled while it runs (afterwards
    // enabled as `enabledAfter` says), with a wait cursor over the dialog.
    void ShowTestRunning(bool running, QPushButton* button, bool enabledAfter = true);

  private:
    bool testing_ = false;
};
