// The dialog in which the administrator edits one SMTP server, with proposals from the other
// servers, an automatic description, the input checks and a server test (connection, then
// login) through the probe.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "config/ConnectionProbe.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/RecordDialog.h"
#include "config/kit/ServerTestDialog.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// What the user reads when talking to an SMTP server failed at `failed` (the connection, the
// login, or else the sending), with the server's `error`.
QString SmtpFailureText(ConnectionProbe::Step failed, const QString& error);

class SmtpServerDialog : public RecordDialog<SMTPStructTag, ServerTestDialog> {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kOk = 1,
        kCancel = 2,
        kServerLabel = 1098,
        kServer = 1064,
        kPortLabel = 1099,
        kPort = 1065,
        kSsl = 1071,
        kLogin = 1070,
        kUserLabel = 1075,
        kUser = 1066,
        kPasswordLabel = 1076,
        kPassword = 1011,
        kDomainGroup = 1101,
        kDomainLabel = 1102,
        kDomain = 1007,
        kDomainExample = 1103,
        kFakeSender = 1176,
        kTest = 1002,
        kManual = 1160,
        kActive = 1095,
        kSmtpGroup = 1096,
        kDescriptionLabel = 1097,
        kDescription = 1063,
        kDescriptionAuto = 1079,
    };

    // The manual button opens its page on `makerServer` (disabled while that is empty); the
    // server test takes its probe from `probes`.
    SmtpServerDialog(const DialogUnits& units, const std::string& makerServer,
                     ProbeFactory probes = RealProbeFactory(), QWidget* parent = nullptr);
    ~SmtpServerDialog() override;

    bool ValidateAndStore() override;
    void UpdateControlStates() override;

  protected:
    void TestRunningChanged() override;
    void InitDialog() override;
    void StartTest() override;

  private:
    void ShowTestResult(const ConnectionProbe::Result& result);

    ProbeFactory probes_;

    QCheckBox* active_ = nullptr;
    QComboBox* description_ = nullptr;
    QCheckBox* descriptionAuto_ = nullptr;
    QComboBox* server_ = nullptr;
    QComboBox* port_ = nullptr;
    QCheckBox* ssl_ = nullptr;
    QCheckBox* login_ = nullptr;
    QComboBox* user_ = nullptr;
    QLineEdit* password_ = nullptr;
};
