// One download run of one configured mailbox: connect, list, fetch every message that
// the mailbox's history does not know yet, store it, and delete or mark what the
// policies say, once the stored mails are durable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"
#include "mail/MailClasses_IMAP.h"
#include "mail/MailClasses_POP.h"

class EmailClass;

class DownloadEmailsToDirectoryClass {
  public:
    DownloadEmailsToDirectoryClass();
    ~DownloadEmailsToDirectoryClass();
    DownloadEmailsToDirectoryClass(const DownloadEmailsToDirectoryClass&) = delete;
    DownloadEmailsToDirectoryClass& operator=(const DownloadEmailsToDirectoryClass&) = delete;

    // The whole run for `record`; the record comes back as the run left it
    // (LastCheckTime).
    void DownloadEmails(POPStructTag& record);

    // Whether the mailbox marks fetched messages as read.
    bool IsMarkAsRead(const std::string& id) const;

    // The mail name of a server ID ("<uid>" for POP3, "<uid>@<folder>" for IMAP).
    std::string CreateMailName(const std::string& id) const;

  private:
    void PrepareDownload();
    void CreateDebugFileName();
    void SetSizeLimit();
    void SetMaxNumber();
    void LogDeletePolicy();
    void ApplyTimeouts();
    int ConnectMailbox();
    void Connect_ResultFailure(const std::string& error);
    int GetMessageIDs();
    void LogIMAPFolderFilter();
    void DownloadEmailLoop();
    void LogEmailCount(int count);
    int IsMaxNumberReached();
    int IsAlreadyDownloaded(const std::string& name, std::string& day);
    int IsMailToDelete(const std::string& name, const std::string& day);
    int IsMailDownloadErrorCountExceeded(const std::string& name);
    void IncreaseMailDownloadErrorCount(const std::string& name);
    void SetMailDownloadFailure(const std::string& name);
    int DownloadEmailHeader(const std::string& name, const std::string& id, std::string& header);
    int GetEmailSize(const std::string& name, const std::string& id, int64_t& size);
    int CheckEmailSize(int64_t size);
    // 1 (logged) when the message is larger than the queue's file system: it can never be stored.
    int CheckQueueCapacity(const std::string& name, int64_t size);
    int DownloadEmail(const std::string& name, const std::string& id, std::string& text);
    void LogEmailHeader(const std::string& header, int64_t size);
    // Whether the server took the deletion (POP3: it commits only at QUIT).
    bool DeleteEmailOnServer(const std::string& name, const std::string& id);
    // Whether the server took the mark.
    bool MarkEmailAsRead(const std::string& name, const std::string& id);
    // kOneFailed (the run ends), kOneDone, kOneStored, kOneStoreFailed, kOneDoesNotFit or
    // kOneNoRoom (its attempt stands until SettleRoomFailures).
    int DownloadOneEmail(const std::string& id);
    void DisconnectAndSaveDebug();
    void IncreaseDownloadCount();

    // Deletions and marks wait for the sync point that makes the stored mails durable.
    void RunPendingServerActions();
    // POP3 commits the deletions at QUIT; true when the server took them.
    bool QuitCommitsDeletions(const std::vector<std::string>& deleted);

    bool IsImap() const;

    // A stop aborts what the run waits for: no fault of the mailbox or the message. True
    // when one was requested; the first call that finds it says so in one line.
    bool EndedByStop();
    bool stopLogged_ = false;

    // Mails that found no room on a full disk in this run, whose attempts stand for now.
    struct RoomFailure {
        std::string name;
        std::string attemptsBefore;  // the count before this run's attempt, "" for none
        int64_t size = 0;
    };
    std::vector<RoomFailure> roomFailures_;
    // A mail larger than the room left, or whose store found none: kOneDoesNotFit (its
    // attempt stands) while the disk has room for others, else kOneNoRoom.
    int NoRoomFor(const std::string& name, const std::string& attemptsBefore, int64_t size);
    // Whether the last of them is no larger than one before it: the disk is full.
    bool SmallerMailFoundNoRoom() const;
    // Their attempts stand (`mailsDoNotFit`, each logged) or are set back (the disk's fault).
    void SettleRoomFailures(bool mailsDoNotFit);
    void LogDoesNotFit(const std::string& name);

    MailClasses_IMAP imap_;
    MailClasses_POP pop_;
    std::string DebugFileName;
    int64_t MaxSize = -1;
    int64_t MaxNumber = -1;
    int64_t DownloadedCount = 0;
    ConfigStructTag settings_;
    POPStructTag* mailbox_ = nullptr;

    struct ServerAction {
        std::string name;
        std::string id;
        bool deleteIt = false;  // else mark as read
    };
    std::vector<ServerAction> pendingActions_;

    // The line for the deletions and marks a broken connection left to the next run: the
    // actions from `done` on, and the deletions that only a QUIT would have committed.
    void LogActionsLeftToNextRun(const std::vector<ServerAction>& actions, size_t done,
                                 size_t uncommittedDeletions);
};
