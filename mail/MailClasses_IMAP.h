// One IMAP mailbox connection of a download run: connect and log in, list the folders,
// list the messages of the chosen folders, then address every message by its
// ID "<UID>@<folder>". Every operation returns an error text, "" on success.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/StringListEasy.h"
#include "mail/TracedClients.h"

struct MailClasses_IMAP_FolderDataTag {
    std::string serverName;   // as the server sends it (modified UTF-7)
    std::string displayName;  // decoded, UTF-8
    long long totalSize = -1;
    long long count = -1;
};

// One listed message, spelt out.
struct MailClasses_IMAP_MailDataTag {
    std::string uid;
    std::string serverFolder;
    std::string displayFolder;
    long long size = 0;
    std::string internalDate;
};

class MailClasses_IMAP : public MailConnection<CUT_IMAP4Client_UL> {
  public:
    MailClasses_IMAP();
    ~MailClasses_IMAP();

    // "Empty hostname", "Invalid port", "Empty Username", or
    // "Fehler beim verbinden zu \"<host>\" auf Port <port> (<reason>)". The folder list
    // stays empty until ListFolders. `securityMode` is a mailbox's stored SSL
    // (MailboxSecurity: SSL, STARTTLS, any other plain).
    std::string ConnectIMAPAccount(const std::string& host, int port, const std::string& user,
                                   const std::string& password, int securityMode);
    std::string ListFolders();
    void AddFolder(const std::string& serverName);
    void ClearFolderList() { folders_.clear(); }
    std::vector<MailClasses_IMAP_FolderDataTag>& Folders() { return folders_; }
    // Removes a folder by its server name or its shown name.
    bool RemoveFolder(const std::string& name);

    // Lists the messages of every folder in the folder list; `listAll` lists those
    // flagged \Deleted too. `folderShown` is set to each folder's shown name in turn.
    // Those of a folder in the order of their UIDs; at most kMaxListedMails in all.
    std::string ListMails(bool listAll, std::string* folderShown = nullptr);
    // Tests only: the bound of a listing.
    void SetListingLimit(size_t mails) { maxListed_ = mails; }
    void GetMailIDs(CStringListEasy& ids) const;
    int GetMailCount() const { return static_cast<int>(mails_.size()); }
    // IDs compare without case.
    bool FindMailByID(const std::string& id, MailClasses_IMAP_MailDataTag& entry) const;
    bool GetMailByIndex(int position, MailClasses_IMAP_MailDataTag& entry) const;
    long long GetMailSizeByID(const std::string& id) const;  // 0 when not listed
    // The ID of entry `position`, "" past the end.
    std::string GetMailIDByIndex(int position) const;
    long long GetTotalMailSize() const;
    // The UIDVALIDITY of a listed folder (server name), 0 when unknown: IDs of a folder
    // whose value changed name other messages.
    long long GetUidValidity(const std::string& serverFolder) const;

    static std::string CreateMessageID(const std::string& uid, const std::string& serverFolder);

    // `maxBytes` bounds the message (0: no limit of our own).
    std::string GetMailByID(const std::string& id, std::string& text, bool headerOnly,
                            long long maxBytes = 0);
    std::string GetMailHeaderByID(const std::string& id, std::string& header) {
        return GetMailByID(id, header, true);
    }
    std::string MarkAsReadByID(const std::string& id);
    // Flags the message \Deleted, then Expunge.
    std::string DeleteMailByID(const std::string& id);
    // Removes only what this run flagged \Deleted: with UIDPLUS by "UID EXPUNGE" of those
    // UIDs, without it by "EXPUNGE" in the folders where this run flagged something.
    std::string Expunge();

    // LOGOUT and close; "" without a connection.
    std::string Disconnect();

    // What a mailbox of a million messages lists.
    static constexpr size_t kMaxListedMails = platform::kMaxImapFetchRecords;

  private:
    // The messages of one listed folder: mails_[first, first + count), by UID.
    struct ListedFolder {
        std::string serverName;
        std::string displayName;
        size_t first = 0;
        size_t count = 0;
    };
    std::string SplitAndSelect(const std::string& id, std::string& uid);
    std::string Select(const std::string& serverFolder);
    // The position of an ID in mails_, -1 when not listed.
    long long Find(const std::string& id) const;
    // The listed folder of the message at `position` (which exists).
    const ListedFolder& FolderOf(size_t position) const;
    MailClasses_IMAP_MailDataTag Spelt(size_t position) const;

    // The listing in 24 bytes a message, so that a million take tens of MB.
    std::deque<platform::ImapFetchEntry> mails_;
    std::vector<ListedFolder> listed_;  // those with messages, in the order of mails_
    size_t maxListed_ = kMaxListedMails;
    std::vector<MailClasses_IMAP_FolderDataTag> folders_;
    std::string currentFolder_;
    std::map<std::string, long long> uidValidity_;
    std::map<std::string, std::set<long long>> flaggedDeleted_;  // by server folder, not yet expunged
};
