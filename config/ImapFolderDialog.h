// The IMAP folder chooser: lists the folders of an IMAP account off the UI thread and lets the
// administrator tick the ones for a mailbox's folder list ("'Inbox' 'Sent'"). It stores nothing;
// the mailbox dialog puts the list it hands back into its folder field.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "config/ConnectionProbe.h"
#include "config/kit/DialogTemplate.h"
#include "foundation/ConfigRecords.h"

class BackgroundTask;
class QListWidget;

// "<bytes> Bytes, das Feld fasst <kImapFolderListBytes> Bytes." and what a letter takes: the
// file's folder field counts UTF-8 bytes, not letters, and says so in words.
QString FolderListSizeText(size_t bytes);

// Folder names in the order the chooser shows them: German collation, umlauts beside their
// base letters, letter case aside.
std::vector<std::string> SortFolderNames(std::vector<std::string> names);

class ImapFolderDialog : public QDialog {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kOk = 1,
        kCancel = 2,
        kFolders = 1004,
        kManual = 1161,
    };

    // The manual button opens its page on `makerServer`; disabled while that is empty.
    ImapFolderDialog(const DialogUnits& units, const std::string& makerServer, ProbeFactory probes,
                     QWidget* parent = nullptr);
    ~ImapFolderDialog() override;

    // Lists the folders of the account in `record` (Server, Port, Username, Userpassword, SSL)
    // with the folders that the service takes as named in `folders` ticked, through the
    // child-dialog seam. After OK `folders` holds the ticked folders, unless the listing failed:
    // then it says so, the folders listed so far take no ticks and `folders` stays as it was. OK refuses,
    // with a message, a selection longer than kImapFolderListBytes or one the service would read as naming an
    // unticked folder too. Cancel leaves it alone.
    int RunDialog(const POPStructTag& record, std::string& folders);

    const DialogControls& Controls() const { return controls_; }
    // True until the server's answer is shown.
    bool Listing() const { return listing_; }

    void OnOK();

  signals:
    // The server's answer (folders or a failure) was shown.
    void listed();

  private:
    void ShowFolders(const ConnectionProbe::Result& result);
    void Preselect(const QString& folders);

    DialogControls controls_;
    std::string makerServer_;
    ProbeFactory probes_;
    std::unique_ptr<BackgroundTask> task_;
    QListWidget* list_ = nullptr;
    std::string* folders_ = nullptr;
    QString given_;  // the folder list the chooser was opened with
    bool listing_ = false;
    bool failed_ = false;
};
