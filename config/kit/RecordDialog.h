// A fixed-size dialog built from its template in which the administrator edits one record of a
// list: OK (id 1) stores and checks the fields, Cancel (id 2) ends the dialog, and a manual
// button opens its page on the maker's server. With ServerTestDialog as its base it also tests
// its server: OK does nothing while a test runs, and each run starts on a task of its own.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/kit/DialogSeams.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/ServerTestDialog.h"
#include "config/kit/WindowControls.h"

class LanguageClass;

// The ids that every template gives its OK and Cancel buttons.
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

// Wires the template's OK button to `onOk` and its Cancel button to reject().
void ConnectOkCancel(QDialog* dialog, const DialogControls& controls, std::function<void()> onOk);
// The manual button opens the page `path` on the server that `makerServer` names when it is
// clicked; `makerServer` lives as long as the dialog.
void ConnectManualButton(QDialog* dialog, QPushButton* button, const std::string& makerServer,
                         const char* path);
// The manual button is usable only while `makerServer` gives its page an address.
void EnableManualButton(QWidget* button, const std::string& makerServer, const char* path);

// The ids of a record dialog's buttons besides OK and Cancel, and the manual's page.
struct RecordDialogButtons {
    int manual;
    const char* manualPath;
    // The Test button of a dialog that tests its server.
    int test = 0;
};

template <class Record, class Base = QDialog>
class RecordDialog : public Base {
  public:
    // Shows `record` with proposals from `list` and runs the dialog through the child-dialog
    // seam; returns QDialog::Accepted after OK with valid input. OK (and a test) write the
    // fields into `record` even when a check keeps the dialog open, so callers pass a copy.
    // The same dialog may run several times.
    int RunDialog(Record& record, const std::vector<Record>& list, const LanguageClass& language) {
        record_ = &record;
        list_ = &list;
        language_ = &language;
        if constexpr (kTestsServer) this->BeginRun();
        InitDialog();
        UpdateControlStates();
        FocusFirstControl(this);
        return RunChildDialog(*this);
    }

    const DialogControls& Controls() const { return controls_; }

    // Called by the OK button.
    void OnOK() {
        if constexpr (kTestsServer)
            if (this->TestRunning()) return;
        if (ValidateAndStore()) this->accept();
    }

    // Writes every field into the record, then checks them; false after the message of the
    // first wrong value.
    virtual bool ValidateAndStore() = 0;
    virtual void UpdateControlStates() = 0;

  protected:
    static constexpr bool kTestsServer = std::is_base_of_v<ServerTestDialog, Base>;

    RecordDialog(const DialogTemplate& dialogTemplate, const DialogUnits& units,
                 const std::string& makerServer, RecordDialogButtons buttons, QWidget* parent)
        : Base(parent), makerServer_(makerServer), testId_(buttons.test) {
        controls_ = BuildDialog(this, dialogTemplate, units);
        ConnectOkCancel(this, controls_, [this] { OnOK(); });
        auto* manual = controls_.As<QPushButton>(buttons.manual);
        EnableManualButton(manual, makerServer_, buttons.manualPath);
        ConnectManualButton(this, manual, makerServer_, buttons.manualPath);
        if constexpr (kTestsServer) {
            auto* test = controls_.As<QPushButton>(testId_);
            this->SetTestButton(test);
            QObject::connect(test, &QPushButton::clicked, this, [this] {
                if (this->TestRunning() || !ValidateAndStore()) return;
                StartTest();
            });
        }
    }

    // Fills the controls from the record and the list's proposals.
    virtual void InitDialog() = 0;
    // The Test button's work once the fields are stored and valid.
    virtual void StartTest() {}

    // What waits for the running test's answer is shown as such.
    void ShowTestWaiting() {
        const bool running = this->TestRunning();
        controls_.Get(testId_)->setEnabled(!running);
        controls_.Get(kDialogOk)->setEnabled(!running);
    }

    DialogControls controls_;
    std::string makerServer_;
    Record* record_ = nullptr;
    const std::vector<Record>* list_ = nullptr;
    const LanguageClass* language_ = nullptr;

  private:
    int testId_;
};
