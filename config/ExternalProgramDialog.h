// The dialog in which the administrator edits one external program: whether it runs, its
// description, program file, parameter line and log file, and what a return value other
// than zero does. It works on the record its caller hands over; the caller decides whether
// the result goes into its list.
#pragma once

#include <QDialog>
#include <string>

#include "config/kit/DialogTemplate.h"
#include "foundation/ConfigRecords.h"

// What the service does with a return value other than zero: the texts are the messages
// kFirstActionText + action.
inline constexpr int kFirstActionText = 2010;
inline constexpr int kActionCount = 5;

class LanguageClass;
class QCheckBox;
class QComboBox;

class ExternalProgramDialog : public QDialog {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kOk = 1,
        kCancel = 2,
        kDescription = 1063,
        kProgram = 1064,
        kBrowseProgram = 1001,
        kParameter = 1065,
        kLogFile = 1069,
        kBrowseLogFile = 1003,
        kAction = 1066,
        kAddress = 1067,
        kTag = 1068,
        kActive = 1095,
        kManual = 1162,
    };

    // The manual button opens its page on `makerServer` (the setting MakerServer); it is
    // disabled while that is empty.
    ExternalProgramDialog(const DialogUnits& units, const std::string& makerServer,
                          QWidget* parent = nullptr);

    // Shows `record` with the values of `list` as history and runs the dialog through the
    // child-dialog seam; returns QDialog::Accepted after OK with valid input. OK writes the
    // fields back into `record` even when a check keeps the dialog open, so callers pass a
    // copy. The same dialog may run several times.
    int RunDialog(ExternStructTag& record, const ExternStructList& list, const LanguageClass& language);

    const DialogControls& Controls() const { return controls_; }

    // Called by the OK button.
    void OnOK();
    void UpdateControlStates();

  private:
    void InitDialog();
    void Browse(QComboBox* field, const QString& caption, const QStringList& filters);

    DialogControls controls_;
    std::string makerServer_;
    ExternStructTag* record_ = nullptr;
    const ExternStructList* list_ = nullptr;
    const LanguageClass* language_ = nullptr;
    QCheckBox* active_ = nullptr;
    QComboBox* description_ = nullptr;
    QComboBox* program_ = nullptr;
    QComboBox* parameter_ = nullptr;
    QComboBox* logFile_ = nullptr;
    QComboBox* action_ = nullptr;
    QComboBox* address_ = nullptr;
    QComboBox* tag_ = nullptr;
};
