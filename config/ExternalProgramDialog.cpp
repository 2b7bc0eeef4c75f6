/*
 * Builds the dialog for editing one external-program record and moves that record's fields in and
 * out of the dialog's controls. The constructor fetches the controls, caps the text fields and
 * wires the check box, the action list and the two browse buttons. InitDialog clears every list,
 * fills the drop-downs with the values of all records in list_ as a history and then loads
 * record_. UpdateControlStates enables fields from the active box and the chosen action.
 * ValidateAndStore copies every control into record_ first and only then runs its checks,
 * returning false on the first one that fails.
 */
#include "config/ExternalProgramDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/WindowControls.h"
#include "foundation/LanguageClass.h"
#include "foundation/MessageTexts.h"

namespace {

constexpr const char* kManualPath =
    "/konfigurationsprogramm/externeprogrammeundanhaenge/externesprogramm/index.html";

using enum ExternalProgramDialog::Id;

// Each history drop-down keeps its entries sorted.
constexpr uint32_t kHistory = kCtlSorted;

// Coordinates and sizes are in dialog units; the entry with id -1 is the hint under the log file
// field that %s stands for the file name.
const ControlTemplate kExternalProgramTemplate[] = {
    {1098, ControlKind::Static, 7, 21, 46, 8, "Beschreibung:"},
    {kDescription, ControlKind::DropDownCombo, 74, 19, 205, 300, "", kHistory},
    {1099, ControlKind::Static, 7, 35, 40, 8, "Programm:"},
    {kProgram, ControlKind::DropDownCombo, 74, 33, 205, 300, "", kHistory},
    {kBrowseProgram, ControlKind::PushButton, 281, 33, 60, 14, "&Durchsuchen..."},
    {1100, ControlKind::Static, 7, 51, 35, 8, "Parameter:"},
    {kParameter, ControlKind::DropDownCombo, 74, 49, 205, 300, "", kHistory},
    {1104, ControlKind::Static, 7, 75, 46, 8, "Protokolldatei:"},
    {kLogFile, ControlKind::DropDownCombo, 74, 73, 205, 300, "", kHistory},
    {kBrowseLogFile, ControlKind::PushButton, 281, 73, 60, 14, "&Durchsuchen..."},
    {1101, ControlKind::Static, 7, 91, 50, 8, "Rückgabewert:"},
    {kAction, ControlKind::DropDownList, 74, 89, 205, 300, "", kCtlSorted},
    {1102, ControlKind::Static, 7, 105, 28, 8, "Adresse:"},
    {kAddress, ControlKind::DropDownCombo, 74, 102, 205, 300, "", kHistory},
    {1103, ControlKind::Static, 7, 119, 34, 8, "Markieren:"},
    {kTag, ControlKind::DropDownCombo, 74, 118, 205, 300, "", kHistory},
    {kOk, ControlKind::PushButton, 96, 138, 50, 14, "OK", kCtlDefault},
    {kCancel, ControlKind::PushButton, 148, 138, 50, 14, "Abbrechen"},
    {kActive, ControlKind::CheckBox, 7, 7, 103, 10, "Dieses Programm aktivieren"},
    {-1, ControlKind::Static, 74, 64, 206, 8, "%s ist der Dateiname"},
    {kManual, ControlKind::PushButton, 200, 138, 50, 14, "&Handbuch"},
};

const DialogTemplate kExternalProgramDialog = {
    "Aufruf eines externen Programmes", "Tahoma", 8, 348, 159, kExternalProgramTemplate};

}  // namespace

// The manual button's id and page path go to RecordDialog together with makerServer.
ExternalProgramDialog::ExternalProgramDialog(const DialogUnits& units, const std::string& makerServer,
                                             QWidget* parent)
    : RecordDialog(kExternalProgramDialog, units, makerServer, {kManual, kManualPath}, parent) {
    active_ = controls_.As<QCheckBox>(kActive);
    description_ = controls_.As<QComboBox>(kDescription);
    program_ = controls_.As<QComboBox>(kProgram);
    parameter_ = controls_.As<QComboBox>(kParameter);
    logFile_ = controls_.As<QComboBox>(kLogFile);
    action_ = controls_.As<QComboBox>(kAction);
    address_ = controls_.As<QComboBox>(kAddress);
    tag_ = controls_.As<QComboBox>(kTag);
    // The action list is left out because it is a fixed drop-down list with no typed text.
    for (QComboBox* field : {description_, program_, parameter_, logFile_, address_, tag_})
        LimitTextBytes(field, kTextFieldBytes);

    // clicked fires only for a user's click, not for the setChecked in InitDialog.
    connect(active_, &QCheckBox::clicked, this, &ExternalProgramDialog::UpdateControlStates);
    // activated fires only when the user picks an entry, not when SetComboValue sets one.
    connect(action_, &QComboBox::activated, this, &ExternalProgramDialog::UpdateControlStates);
    // A Linux program has no ".exe": every file is offered first, and no suffix is added.
    connect(controls_.As<QPushButton>(kBrowseProgram), &QPushButton::clicked, this, [this] {
        Browse(program_, QStringLiteral("Programm auswählen"), {QStringLiteral("Alle Dateien (*)")});
    });
    connect(controls_.As<QPushButton>(kBrowseLogFile), &QPushButton::clicked, this, [this] {
        Browse(logFile_, QStringLiteral("Protokolldatei auswählen"),
               {QStringLiteral("Alle Dateien (*)"), QStringLiteral("Protokolldateien (*.log *.txt)")});
    });
}

void ExternalProgramDialog::InitDialog() {
    // The same dialog runs once per record: nothing of the previous run stays.
    for (QComboBox* combo : {description_, program_, parameter_, logFile_, action_, address_, tag_})
        combo->clear();
    // Entry n reads message kFirstActionText + n; for example, action 2 shows message 2012, and
    // kActionCount 5 gives five entries.
    for (int action = 0; action < kActionCount; ++action)
        action_->addItem(FromStd(GetMessageText(kFirstActionText + action)));

    // Every record of the caller's list offers its values as history.
    for (const ExternStructTag& other : *list_) {
        AddComboStringUnique(tag_, FromStd(other.ReturnValueAction_Tag));
        AddComboStringUnique(program_, FromStd(other.Program));
        AddComboStringUnique(parameter_, FromStd(other.Parameter));
        AddComboStringUnique(logFile_, FromStd(other.LogFileName));
        AddComboStringUnique(description_, FromStd(other.Description));
        AddComboStringUnique(address_, FromStd(other.ReturnValueAction_Adress));
    }
    // The edit text is set after the history is filled, so a value that is not in the history
    // still shows.
    tag_->setEditText(FromStd(record_->ReturnValueAction_Tag));
    program_->setEditText(FromStd(record_->Program));
    parameter_->setEditText(FromStd(record_->Parameter));
    logFile_->setEditText(FromStd(record_->LogFileName));
    description_->setEditText(FromStd(record_->Description));
    address_->setEditText(FromStd(record_->ReturnValueAction_Adress));
    SetComboValue(action_, record_->ReturnValueAction);
    // Only the value 1 ticks the box; a stored 2 shows unticked and ValidateAndStore writes it
    // back as 0.
    active_->setChecked(record_->Active == 1);
}

void ExternalProgramDialog::UpdateControlStates() {
    const bool active = active_->isChecked();
    for (QComboBox* combo : {description_, program_, parameter_, logFile_, action_})
        combo->setEnabled(active);
    // Address and tag are greyed out unless the chosen action is the one that uses them; their
    // texts stay in place.
    address_->setEnabled(active && action_->currentIndex() == kReturnSendToAddress);
    tag_->setEnabled(active && action_->currentIndex() == kReturnTagSubject);
}

void ExternalProgramDialog::Browse(QComboBox* field, const QString& caption, const QStringList& filters) {
    const QString chosen = ChooseFile(this, caption, field->currentText(), filters);
    // An empty result is a cancelled chooser, and the field keeps its text.
    if (!chosen.isEmpty()) field->setEditText(chosen);
}

bool ExternalProgramDialog::ValidateAndStore() {
    // With no record nothing is written and the dialog does not close with success.
    if (!record_) return false;
    // Disabled fields are written too: their texts stay in the record for later.
    record_->ReturnValueAction_Tag = ToStd(tag_);
    record_->Program = ToStd(program_);
    record_->Parameter = ToStd(parameter_);
    record_->LogFileName = ToStd(logFile_);
    record_->Description = ToStd(description_);
    record_->ReturnValueAction_Adress = ToStd(address_);
    record_->ReturnValueAction = ComboValue(action_);
    record_->Active = active_->isChecked() ? 1 : 0;
    // A true result from CheckStringValue is a refusal. The program is checked first, so if both
    // fields are empty only the program's complaint appears.
    if (CheckStringValue(this, program_->currentText(), QStringLiteral("Programm"), *language_, program_))
        return false;
    if (CheckStringValue(this, description_->currentText(), QStringLiteral("Beschreibung"), *language_,
                         description_))
        return false;
    return true;
}
