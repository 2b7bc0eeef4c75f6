// The dialog that sends one test mail through a chosen SMTP server, with an automatic subject
// and text, and keeps the sender and recipient addresses used before in the configuration
// file's section "SMTPTest".
#pragma once

#include <memory>
#include <string>

#include "config/ConnectionProbe.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/ServerTestDialog.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
namespace platform {
class IniBatch;
class IniSnapshot;
}  // namespace platform

class TestMailDialog : public ServerTestDialog {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kServer = 1137,
        kSender = 1141,
        kRecipient = 1139,
        kSubject = 1143,
        kCompose = 1002,
        kText = 1012,
        kStart = 1026,
        kAutoText = 1010,
        kManual = 1158,
    };

    TestMailDialog(const DialogUnits& units, ProbeFactory probes = RealProbeFactory(),
                   QWidget* parent = nullptr);
    ~TestMailDialog() override;

    // Offers the servers of `servers` (the configuration's, with their passwords) and the
    // history of `configFile`; runs the dialog through the child-dialog seam. Without any
    // server it tells so ("Es sind keine SMTP-Server konfiguriert") and does not open.
    int RunDialog(const SMTPStructList& servers, const std::string& configFile,
                  const LanguageClass& language);

    // A version of the configuration file that a dialog open behind this one holds: each
    // write that lands on it moves it on, so that dialog does not take the history for another
    // writer's change. A write onto a newer file still lands and leaves the version as it is.
    void FollowConfigVersion(platform::IniSnapshot* version) { configVersion_ = version; }

  protected:
    // Start does nothing while a mail is on its way.
    void TestRunningChanged() override;
    // Enter ends the dialog as its missing OK button would; the text field takes it as a line break.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void InitDialog();
    void ComposeTestMail();
    void SendTestMail();
    void ShowSendResult(const ConnectionProbe::Result& result);
    void WriteHistory();
    void WriteConfig(platform::IniBatch& batch);

    DialogControls controls_;
    ProbeFactory probes_;
    const SMTPStructList* servers_ = nullptr;
    const LanguageClass* language_ = nullptr;
    std::string configFile_;
    platform::IniSnapshot* configVersion_ = nullptr;
    std::string makerServer_;

    QComboBox* server_ = nullptr;
    QComboBox* sender_ = nullptr;
    QComboBox* recipient_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QCheckBox* autoText_ = nullptr;
    QPushButton* start_ = nullptr;
    QTimer* composeTimer_ = nullptr;
};
