// The dialog in which the administrator edits one external program: whether it runs, its
// description, program file, parameter line and log file, and what a return value other
// than zero does. It works on the record its caller hands over; the caller decides whether
// the result goes into its list.
#pragma once

#include <QDialog>
#include <string>

#include "config/kit/DialogTemplate.h"
#include "config/kit/RecordDialog.h"
#include "foundation/ConfigRecords.h"

// What the service does with a return value other than zero: the texts are the messages
// kFirstActionText + action.
inline constexpr int kFirstActionText = 2010;
inline constexpr int kActionCount = 5;

class LanguageClass;
class QCheckBox;
class QComboBox;

class ExternalProgramDialog : public RecordDialog<ExternStructTag> {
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

    bool ValidateAndStore() override;
    void UpdateControlStates() override;

  protected:
    // The list's values are the fields' history.
    void InitDialog() override;

  private:
    void Browse(QComboBox* field, const QString& caption, const QStringList& filters);

    QCheckBox* active_ = nullptr;
    QComboBox* description_ = nullptr;
    QComboBox* program_ = nullptr;
    QComboBox* parameter_ = nullptr;
    QComboBox* logFile_ = nullptr;
    QComboBox* action_ = nullptr;
    QComboBox* address_ = nullptr;
    QComboBox* tag_ = nullptr;
};
