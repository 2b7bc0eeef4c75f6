// The dialog in which the administrator edits one mailbox, POP3 or IMAP: server, security,
// login, what happens to fetched mail, the recipients, the IMAP folders to search, and a test
// against the real server that runs off the UI thread. It works on the record its caller hands
// over; the caller decides whether the result goes into its list.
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
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

class MailboxDialog : public RecordDialog<POPStructTag, ServerTestDialog> {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kOk = 1,
        kCancel = 2,
        kServer = 1064,
        kPort = 1065,
        kSecurityLabel = 1072,
        kSecurity = 1071,
        kUser = 1066,
        kPassword = 1011,
        kDelete = 1010,
        kDeleteDays = 1165,
        kDetailLog = 1131,
        kMarkAsRead = 1182,
        kInterval = 1008,
        kMaxSize = 1049,
        kMaxNumber = 1050,
        kCatchall = 1012,
        kPostmaster = 1013,
        kRecipientsAuto = 1067,
        kRecipientsFixed = 1068,
        kRecipientLabel = 1086,
        kRecipient = 1069,
        kHeader = 1132,
        kImapGroup = 1087,
        kIncludeTypeLabel = 1091,
        kIncludeType = 1092,
        kFoldersLabel = 1088,
        kFolders = 1007,
        kFoldersExample = 1090,
        kBrowseFolders = 1001,
        kTest = 1002,
        kDescription = 1063,
        kDescriptionAuto = 1079,
        kType = 1070,
        kActive = 1095,
        kManual = 1003,
        // The number fields' up-down arrows.
        kDeleteDaysArrows = 1020,
        kIntervalArrows = 1009,
        kMaxSizeArrows = 1024,
        kMaxNumberArrows = 1025,
    };

    // The manual button opens its page on `makerServer` (the setting MakerServer); it is
    // disabled while that is empty. The test and the folder chooser ask the server through
    // probes made by `probes`.
    MailboxDialog(const DialogUnits& units, const std::string& makerServer,
                  ProbeFactory probes = RealProbeFactory(), QWidget* parent = nullptr);
    ~MailboxDialog() override;

    // The IMAP folder check comes first and writes nothing.
    bool ValidateAndStore() override;
    void UpdateControlStates() override;
    // The standard port of the chosen protocol and security, replacing the port shown.
    void SetDefaultPort();

  signals:
    // A test's answer was shown.
    void testFinished();

  protected:
    void TestRunningChanged() override;
    void InitDialog() override;
    void StartTest() override;

  private:
    // The constructor's steps, after the template is built.
    void PlaceFolderField();
    void FindControls();
    void ConnectControls();
    bool IsImap() const;
    void ShowTestResult(bool imap, const ConnectionProbe::Result& result);
    void BrowseFolders();

    DialogUnits units_;
    ProbeFactory probes_;

    QCheckBox* active_ = nullptr;
    QComboBox* description_ = nullptr;
    QCheckBox* descriptionAuto_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* server_ = nullptr;
    QComboBox* port_ = nullptr;
    QComboBox* security_ = nullptr;
    QComboBox* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* delete_ = nullptr;
    QLineEdit* deleteDays_ = nullptr;
    QCheckBox* markAsRead_ = nullptr;
    QRadioButton* recipientsAuto_ = nullptr;
    QRadioButton* recipientsFixed_ = nullptr;
    QComboBox* recipient_ = nullptr;
    QComboBox* includeType_ = nullptr;
    QPlainTextEdit* folders_ = nullptr;
};
