// The in-memory form of the configuration file: the settings of the fixed sections and
// one record per mailbox, SMTP server and external program, with their lists.
//
// Texts are owned strings; the readers cut each to its width less one byte, as the
// fixed arrays of the file format did (kTextWidth or kListWidth below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SecurityMode.h"

constexpr size_t kTextWidth = 1024;
constexpr size_t kListWidth = 10240;
// The most UTF-8 bytes of an IMAPFolderInclude that an editor may hand over: the file stores
// it framed by two dashes, and the framed value must fit a list's width less one byte.
constexpr size_t kImapFolderListBytes = kListWidth - 1 - 2;

// The coded values of the records' fields, as the file stores them. A field may hold any
// other number; what that means is said beside each.

// ConfigStructTag::Type: what the attachment check does with a listed attachment.
enum AttachmentHandling : int32_t {
    kAttachmentsUnchecked = 0,
    kAttachmentsDeleted = 1,  // replaced by a notice
    kAttachmentsRenamed = 2,  // and any other value
};

// POPStructTag::Type.
enum MailboxType : int32_t {
    kMailboxPop3 = 0,
    kMailboxImap = 1,  // and any other value
};

// Whether the service fetches a mailbox of stored Type `type` over IMAP: any value but
// kMailboxPop3. The one rule of the service, the program's list, dialog and server tests.
constexpr bool IsImapType(int32_t type) { return type != kMailboxPop3; }

// The security mode of platform/SecurityMode.h that the service connects a mailbox of stored SSL
// `ssl` with: kSecuritySsl and kSecurityStartTls as stored, any other value plain. The one rule
// of the service, the program's list, dialog and server tests.
constexpr int MailboxSecurity(int32_t ssl) {
    return ssl == platform::kSecuritySsl || ssl == platform::kSecurityStartTls ? ssl
                                                                               : platform::kSecurityPlain;
}

// Whether that connection is encrypted (SSL or STARTTLS).
constexpr bool MailboxEncrypted(int32_t ssl) { return MailboxSecurity(ssl) != platform::kSecurityPlain; }

// POPStructTag::SentToType: to whom a fetched mail goes.
enum SendToType : int32_t {
    kSendToHeaderRecipients = 0,  // the recipients its header names
    kSendToFixedAddress = 1,      // SendToAdress; the service takes any other value as 0
};

// POPStructTag::IMAPFolderIncludeType: which folders the service searches (ImapFolderSearched).
enum ImapFolderIncludeType : int32_t {
    kSearchListedFolders = 0,
    kSearchOtherFolders = 1,  // the folders not listed; any other value: none
};

// ExternStructTag::ReturnValueAction: what a non-zero exit code of the program does to the mail.
enum ReturnValueAction : int32_t {
    kReturnNoAction = 0,       // only logged
    kReturnToBadMail = 1,      // and any other value
    kReturnSendToAddress = 2,  // sent to ReturnValueAction_Adress instead
    kReturnTagSubject = 3,     // ReturnValueAction_Tag put before the subject
    kReturnDelete = 4,
};

// POPStructTag::SSL: see MailboxSecurity. SMTPStructTag::SSL: 0 for none, any other value TLS
// from the first byte, only while Login is 1 (SmtpConnectionOf).

// Settings of the fixed sections. All zero before the first load; the reader gives
// missing keys their defaults.
struct ConfigStructTag {
    int32_t ReceiveIntervall = 0;
    int32_t ReceiveMaxTry = 0;
    int32_t SendIntervall = 0;
    int32_t SendMaxTry = 0;
    std::string Catchall;  // kListWidth
    int32_t Type = 0;
    std::string List;    // kListWidth
    std::string Header;  // kListWidth
    int32_t StatisticActive = 0;
    int32_t StatisticActiveUlmtor = 0;
    std::string Postmaster;  // kListWidth
    int32_t Archiv = 0;
    int32_t ArchivZIP = 0;
    int32_t OldMailDelete = 0;
    int32_t OldMailDeleteDays = 0;
    int32_t MaxNumberToReceive = 0;
    int32_t MaxSizeToReceive = 0;
    int32_t OldLogsDelete = 0;
    int32_t OldLogsDeleteDays = 0;
    int32_t OldLogsZIP = 0;
    int32_t NextID = 0;  // next free section number of any record kind
    int32_t ActiveUlmtor = 0;
    int32_t timeOutConnection = 0;
    int32_t timeOutTransfer = 0;
    std::string PasswordKey;  // kTextWidth; the password-cipher secret, never written to the file
    int32_t Global = 0;
    int32_t Session = 0;
    int32_t AddInfoToHeader = 0;
    int32_t StartDeleayEnabled = 0;
    int32_t StartDelayValue = 0;
    int32_t InformDelayMailbox = 0;
    int32_t InformDelaySMTP = 0;
    int32_t UseEventLog = 0;
    // The maker's web server ("https://host" or "host"; its scripts lie in "/Zorvan/") and
    // the maker's report address for crash reports; empty (the default) switches the
    // update check, the statistics upload and the reports to the maker off.
    std::string MakerServer;    // kListWidth
    std::string ReportAddress;  // kListWidth
};

// One mailbox (POP3 or IMAP), section "POP.%i".
struct POPStructTag {
    int32_t id = 0;
    int32_t Active = 0;
    std::string Description;
    int32_t DescriptionAuto = 0;
    std::string Server;
    std::string Header;  // kListWidth
    int32_t Port = 0;
    std::string Username;
    std::string Userpassword;  // plain text in memory, encrypted in the file
    // The stored form of a password that did not decrypt (a key file that holds another
    // key); empty otherwise, and Userpassword is empty then. While Userpassword stays empty
    // a save writes this form back unchanged, and the service does not log in.
    std::string UnreadablePassword;
    int32_t MarkAsRead = 0;
    int32_t Delete = 0;
    int32_t DeleteDays = 0;
    int32_t SentToType = kSendToHeaderRecipients;  // SendToType
    std::string SendToAdress;
    std::string IMAPFolderInclude;  // kImapFolderListBytes, read uncut; "'Inbox' 'Sent'"
    int32_t IMAPFolderIncludeType = kSearchListedFolders;  // ImapFolderIncludeType
    int32_t SSL = platform::kSecurityPlain;                // the security mode
    int32_t DetailLog = 0;
    int32_t Type = kMailboxPop3;  // MailboxType
    int32_t MaxNumberToReceive = 0;
    int32_t MaxSizeToReceive = 0;
    int32_t ReceiveIntervalle = 0;
    std::string Catchall;  // kListWidth
    // Kept in memory only.
    int64_t NextRuntime = 0;
    int64_t RunInterval = 0;
    int64_t LastCheckTime = 0;

    bool operator==(const POPStructTag&) const = default;
};

// One SMTP server, section "SMTP.%i".
struct SMTPStructTag {
    int32_t id = 0;
    int ListPosition = -1;  // position in SMTPList, set when the server is chosen for a send
    int32_t Active = 0;
    std::string Description;
    int32_t DescriptionAuto = 0;
    std::string Server;
    int32_t Port = 0;
    std::string Username;
    std::string Userpassword;  // plain text in memory, encrypted in the file
    // The stored form of a password that did not decrypt (a key file that holds another
    // key); empty otherwise, and Userpassword is empty then. While Userpassword stays empty
    // a save writes this form back unchanged, and the service does not log in.
    std::string UnreadablePassword;
    int32_t Login = 0;
    int32_t SSL = 0;
    std::string Domain;  // kListWidth; domains separated by single blanks
    int32_t Default = 0;
    int32_t FakeSender = 0;
    int64_t LastUseTime = 0;  // kept in memory only

    bool operator==(const SMTPStructTag&) const = default;
};

// One external program, section "Extern.%i". Every field is read, so it needs no reset.
struct ExternStructTag {
    int32_t id = 0;
    int32_t Active = 0;
    std::string Description;
    std::string Program;
    std::string Parameter;                        // "%s" stands for the mail file
    int32_t ReturnValueAction = kReturnNoAction;  // ReturnValueAction
    std::string LogFileName;
    std::string ReturnValueAction_Adress;
    std::string ReturnValueAction_Tag;

    bool operator==(const ExternStructTag&) const = default;
};

using POPStructList = std::vector<POPStructTag>;
using SMTPStructList = std::vector<SMTPStructTag>;
using ExternStructList = std::vector<ExternStructTag>;

// Every text empty, every number 0, except DeleteDays 14, NextRuntime and LastCheckTime
// `now`, RunInterval 0. Active and Port stay 0: a new record gets them from its editor.
void ResetPOPStruct(POPStructTag& record, int64_t now);
void ResetPOPStruct(POPStructTag& record);

// Every text empty, every number 0, except FakeSender 1 and LastUseTime `now`.
void ResetSMTPStruct(SMTPStructTag& record, int64_t now);
void ResetSMTPStruct(SMTPStructTag& record);

// The position of the first record with the id, or -1.
int FindPOPByID(int id, const POPStructList& list);
int FindSMTPByID(int id, const SMTPStructList& list);
int FindExternByID(int id, const ExternStructList& list);

// Whether a login to the mailbox, or to the SMTP server (with Login set), would have to use a
// stored password that did not decrypt: the service then does not log in at all.
bool UnreadableLogin(const POPStructTag& mailbox);
bool UnreadableLogin(const SMTPStructTag& server);

// The connection to make to an SMTP server, the one rule of the service's send and the
// program's server test: TLS from the first byte only while Login is 1 and SSL is not 0;
// the user name and password only while Login is 1 and a user name is given (none: no login).
struct SmtpConnection {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    int security = platform::kSecurityPlain;
};
SmtpConnection SmtpConnectionOf(const SMTPStructTag& server);

// Whether the service sends to `server` encrypted (SmtpConnectionOf).
bool SmtpEncrypted(const SMTPStructTag& server);

// Whether the folder shown as `displayName` is named in the IMAPFolderInclude `include`: when
// "'" + displayName + "'" occurs in it, case-sensitively. The one rule for the service and
// every editor of the list.
bool ImapFolderListed(const std::string& displayName, const std::string& include);

// The entry for a folder in an IMAPFolderInclude, as ImapFolderListed finds it again: the name
// as it is (an apostrophe included) between single quotes.
std::string ImapFolderEntry(const std::string& displayName);

// Whether the service searches the IMAP folder shown as `displayName` (decoded from the
// server's name) with IMAPFolderInclude `include` and IMAPFolderIncludeType `includeType`:
// kSearchListedFolders the listed ones, kSearchOtherFolders the others, any other type none
// (listed: ImapFolderListed).
bool ImapFolderSearched(const std::string& displayName, const std::string& include, int includeType);
