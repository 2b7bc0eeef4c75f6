/*
 * Resets mailbox and SMTP records to defaults at a given or current time, finds records in the
 * three lists by id, derives an SMTP connection from a server record, and tests IMAP folder names
 * against an include string of quoted names.
 */
#include "foundation/ConfigRecords.h"

#include <ctime>

// The whole record is cleared first, so only DeleteDays (14) and the two times differ from a
// default-built record.
void ResetPOPStruct(POPStructTag& record, int64_t now) {
    record = POPStructTag{};
    record.DeleteDays = 14;
    record.NextRuntime = now;
    record.LastCheckTime = now;
}

void ResetPOPStruct(POPStructTag& record) { ResetPOPStruct(record, time(nullptr)); }

void ResetSMTPStruct(SMTPStructTag& record, int64_t now) {
    record = SMTPStructTag{};
    record.FakeSender = 1;
    record.LastUseTime = now;
}

void ResetSMTPStruct(SMTPStructTag& record) { ResetSMTPStruct(record, time(nullptr)); }

namespace {

// Linear search: the first position whose id matches, or -1 when none does, including for an empty
// list.
template <typename List>
int FindByID(int id, const List& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int FindPOPByID(int id, const POPStructList& list) { return FindByID(id, list); }
int FindSMTPByID(int id, const SMTPStructList& list) { return FindByID(id, list); }
int FindExternByID(int id, const ExternStructList& list) { return FindByID(id, list); }

// True when a password was stored but could not be read, leaving the usable password empty.
bool UnreadableLogin(const POPStructTag& mailbox) {
    return mailbox.Userpassword.empty() && !mailbox.UnreadablePassword.empty();
}

// As for mailboxes, but only when the server logs in (Login 1).
bool UnreadableLogin(const SMTPStructTag& server) {
    return server.Login == 1 && server.Userpassword.empty() && !server.UnreadablePassword.empty();
}

SmtpConnection SmtpConnectionOf(const SMTPStructTag& server) {
    SmtpConnection connection;
    connection.host = server.Server;
    connection.port = server.Port;
    // Without Login 1 the connection keeps its default security and no credentials; a login with
    // an empty user name also sends none.
    if (server.Login == 1) {
        connection.security = server.SSL != 0 ? platform::kSecuritySsl : platform::kSecurityPlain;
        if (!server.Username.empty()) {
            connection.user = server.Username;
            connection.password = server.Userpassword;
        }
    }
    return connection;
}

bool SmtpEncrypted(const SMTPStructTag& server) {
    return SmtpConnectionOf(server).security != platform::kSecurityPlain;
}

// The quoted name must appear, so "Inbox" matches "'Inbox','Sent'" while "box" does not.
bool ImapFolderListed(const std::string& displayName, const std::string& include) {
    return include.find(ImapFolderEntry(displayName)) != std::string::npos;
}

std::string ImapFolderEntry(const std::string& displayName) { return "'" + displayName + "'"; }

// Any other includeType searches no folder.
bool ImapFolderSearched(const std::string& displayName, const std::string& include, int includeType) {
    const bool listed = ImapFolderListed(displayName, include);
    return (includeType == kSearchListedFolders && listed) || (includeType == kSearchOtherFolders && !listed);
}
