/*
 * Keeps one IMAP session and a compact listing of the messages in the chosen folders, addressed by
 * IDs of the form "<uid>@<server folder>". ConnectIMAPAccount logs in, and ListFolders or
 * AddFolder fill folders_. ListMails then selects each folder in turn, appends its entries to
 * mails_ and records in listed_ the slice each non-empty folder occupies. Look-ups by ID parse the
 * UID, find the slice by folder name and binary-search it, so each slice must be sorted by UID.
 * Per-message commands re-select the ID's folder through Select, and deletions wait per folder in
 * flaggedDeleted_ until Expunge removes them.
 */
#include "mail/MailClasses_IMAP.h"

#include <algorithm>

#include "foundation/ConfigRecords.h"
#include "foundation/ModifiedUtf7.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/Text.h"

namespace {

// Joins the UIDs with commas in the ascending order std::set keeps: {3, 9, 12} gives "3,9,12", and
// an empty set gives "".
std::string UidSet(const std::set<long long>& uids) {
    std::string set;
    for (const long long uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    return set;
}

}  // namespace

MailClasses_IMAP::MailClasses_IMAP() = default;

MailClasses_IMAP::~MailClasses_IMAP() { Disconnect(); }

std::string MailClasses_IMAP::CreateMessageID(const std::string& uid, const std::string& serverFolder) {
    // The inverse of the parsing in Find: uid "4711" and folder "INBOX" give "4711@INBOX".
    return FormatText("%s@%s", uid.c_str(), serverFolder.c_str());
}

std::string MailClasses_IMAP::ConnectIMAPAccount(const std::string& host, int port, const std::string& user,
                                                 const std::string& password, int securityMode) {
    std::string server;
    std::string login;
    // LoginFault checks host, port and user and yields the server and login to use; any non-empty
    // text is returned before the client is touched.
    if (const std::string fault = LoginFault(host, port, user, server, login); !fault.empty()) return fault;

    // State of an earlier session is dropped first: no folder counts as selected, no deletions
    // stay pending and the folder list starts empty.
    currentFolder_.clear();
    flaggedDeleted_.clear();
    folders_.clear();
    PrepareConnect(port, MailboxSecurity(securityMode));
    const int result = client_.ConnectAndLogin(server, login, password);
    if (result != platform::kKitOk) {
        // The reason is read from the client before Disconnect, which works on the same client.
        const std::string reason = KitFailureText(client_, result);
        Disconnect();
        return ConnectFailureText(server, port, reason);
    }
    // The client traces the password as "[Password]" as it sends it. The folders are listed
    // by the caller's own step, once: a listing that fails is no failed connect.
    return "";
}

std::string MailClasses_IMAP::ListFolders() {
    folders_.clear();
    // Reference "" with pattern "*" asks for every folder at every level of the hierarchy.
    const int result = client_.ListServerFolders("", "*");
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    for (int i = 0; i < client_.GetFolderCount(); ++i) {
        std::string name;
        const int got = client_.GetFolder(i, name);
        // One unreadable entry ends the whole listing with its error instead of being skipped.
        if (got != platform::kKitOk) return KitFailureText(client_, got);
        // The name is already unquoted; trimming it could make it unselectable.
        if (name.empty()) continue;
        // A name with a line break cannot go into a command: that folder is left out, the
        // others are fetched.
        if (platform::HasLineBreakOrNul(name)) {
            // EscapeControls keeps the warning on one log line.
            AddInfoToLog(kLogWarning,
                         FormatText("Der Ordner \"%s\" auf dem IMAP Server wird ausgelassen: sein Name "
                                    "enthaelt einen Zeilenumbruch",
                                    EscapeControls(name).c_str()));
            continue;
        }
        AddFolder(name);
    }
    return "";
}

void MailClasses_IMAP::AddFolder(const std::string& serverName) {
    // The server name is kept as sent for use in commands, and the display name is its modified
    // UTF-7 decoding; count and size stay -1 until ListMails fills them.
    folders_.push_back({serverName, DecodeModifiedUtf7(serverName), -1, -1});
}

bool MailClasses_IMAP::RemoveFolder(const std::string& name) {
    // Either spelling matches, and only the first matching folder is removed.
    const auto it = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) {
        return f.serverName == name || f.displayName == name;
    });
    if (it == folders_.end()) return false;
    folders_.erase(it);
    return true;
}

std::string MailClasses_IMAP::Select(const std::string& serverFolder) {
    // The SELECT is skipped only when the cached name and the client's own selection agree, so a
    // stale cache alone never skips it.
    if (serverFolder == currentFolder_ && client_.GetSelectedFolder() == serverFolder) return "";
    // Cleared before the attempt, so a failed SELECT leaves no folder counted as current.
    currentFolder_.clear();
    const int result = client_.SelectFolder(serverFolder);
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    currentFolder_ = serverFolder;
    return "";
}

std::string MailClasses_IMAP::ListMails(bool listAll, std::string* folderShown) {
    // Swapping with an empty deque frees the old listing's memory, which clear() alone need not
    // release.
    std::deque<platform::ImapFetchEntry>().swap(mails_);
    listed_.clear();
    // Every folder is selected even if it holds no mail, so its UIDVALIDITY is recorded even when
    // its slice stays empty.
    for (MailClasses_IMAP_FolderDataTag& folder : folders_) {
        if (folderShown) *folderShown = folder.displayName;
        currentFolder_.clear();
        int result = client_.SelectFolder(folder.serverName);
        if (result != platform::kKitOk) return KitFailureText(client_, result);
        currentFolder_ = folder.serverName;
        uidValidity_[folder.serverName] = client_.GetUidValidity();
        const size_t first = mails_.size();
        long long total = 0;
        const long long exists = client_.GetExistsCount();
        if (exists > 0) {
            // Sequence numbers 1 to EXISTS cover every message in the folder: with 250 messages
            // the set is "1:250".
            result = client_.FetchSummary(FormatText("1:%lld", exists), false);
            if (result != platform::kKitOk) return KitFailureText(client_, result);
            // Taken over from the front, block by block: the listing is never held twice.
            std::deque<platform::ImapFetchEntry> fetched = client_.TakeFetchResults();
            for (; !fetched.empty(); fetched.pop_front()) {
                const platform::ImapFetchEntry& entry = fetched.front();
                // Without listAll, messages flagged \Deleted are neither listed nor counted in the
                // folder's total.
                if ((entry.Flags() & platform::kImapFlagDeleted) && !listAll) continue;
                // The bound counts all folders together: with a limit of 3 and two folders of 2
                // messages each, the fourth message ends the listing with this text.
                if (mails_.size() >= maxListed_) {
                    return FormatText("More than %zu messages in the folders to be searched", maxListed_);
                }
                mails_.push_back(entry);
                total += std::max(0LL, entry.Size());
            }
        }
        const size_t count = mails_.size() - first;
        // By UID, for the look-ups by ID; a server lists them so (RFC 3501 2.3.1.1) unless
        // it is broken.
        const auto begin = mails_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto byUid = [](const platform::ImapFetchEntry& a, const platform::ImapFetchEntry& b) {
            return a.uid != b.uid ? a.uid < b.uid : a.sequence < b.sequence;
        };
        // Sorting is by UID, with ties broken by sequence number. It runs only when the server's
        // order differs and touches only this folder's slice, so earlier slices and their offsets
        // stay valid.
        if (!std::is_sorted(begin, mails_.end(), byUid)) std::sort(begin, mails_.end(), byUid);
        // Empty folders get no entry, which keeps listed_ strictly ascending in first, as FolderOf
        // needs.
        if (count > 0) listed_.push_back({folder.serverName, folder.displayName, first, count});
        folder.count = static_cast<long long>(count);
        folder.totalSize = total;
    }
    return "";
}

const MailClasses_IMAP::ListedFolder& MailClasses_IMAP::FolderOf(size_t position) const {
    // Finds the first slice starting after position and steps back one: with slices at 0, 5 and
    // 12, position 7 gives the slice at 5. Any position below mails_.size() has a slice, since the
    // first non-empty folder always starts at 0.
    const auto after = std::upper_bound(listed_.begin(), listed_.end(), position,
                                        [](size_t at, const ListedFolder& f) { return at < f.first; });
    return *(after - 1);
}

MailClasses_IMAP_MailDataTag MailClasses_IMAP::Spelt(size_t position) const {
    const platform::ImapFetchEntry& mail = mails_[position];
    const ListedFolder& folder = FolderOf(position);
    // Size is clamped to 0, as in the totals.
    return {std::to_string(mail.uid), folder.serverName, folder.displayName, std::max(0LL, mail.Size()),
            platform::ImapDateText(mail.date)};
}

long long MailClasses_IMAP::Find(const std::string& id) const {
    // "<uid>@<folder>": the UID as CreateMessageID writes it, the folder without case.
    const size_t at = id.find('@');
    // Rejects IDs with no '@', an empty UID, more than ten digits (UINT32_MAX has ten) or a
    // leading zero. The last keeps only the spelling std::to_string writes, so "0042@INBOX" never
    // matches UID 42.
    if (at == std::string::npos || at == 0 || at > 10 || id[0] == '0') return -1;
    unsigned long long uid = 0;
    for (size_t i = 0; i < at; ++i) {
        if (id[i] < '0' || id[i] > '9') return -1;
        // At most ten digits fit in unsigned long long, so this cannot overflow before the range
        // check.
        uid = uid * 10 + static_cast<unsigned>(id[i] - '0');
    }
    if (uid > UINT32_MAX) return -1;
    const std::string_view folder = std::string_view(id).substr(at + 1);
    for (const ListedFolder& listed : listed_) {
        // Folder names compare without case; when several listed folders match, the first that
        // holds the UID wins.
        if (!EqualsIgnoringCase(listed.serverName, folder)) continue;
        const auto begin = mails_.begin() + static_cast<std::ptrdiff_t>(listed.first);
        const auto end = begin + static_cast<std::ptrdiff_t>(listed.count);
        // The binary search relies on the UID order ListMails established in each slice.
        const auto it = std::lower_bound(begin, end, uid,
                                         [](const platform::ImapFetchEntry& mail, unsigned long long wanted) {
                                             return mail.uid < wanted;
                                         });
        if (it != end && it->uid == uid) return it - mails_.begin();
    }
    return -1;
}

void MailClasses_IMAP::GetMailIDs(CStringListEasy& ids) const {
    // IDs come out in listing order: folders in folder-list order, each sorted by UID.
    ids.RemoveAll();
    for (const ListedFolder& folder : listed_) {
        for (size_t i = folder.first; i < folder.first + folder.count; ++i)
            ids.AddTail(CreateMessageID(std::to_string(mails_[i].uid), folder.serverName));
    }
}

bool MailClasses_IMAP::FindMailByID(const std::string& id, MailClasses_IMAP_MailDataTag& entry) const {
    const long long position = Find(id);
    if (position < 0) return false;
    entry = Spelt(static_cast<size_t>(position));
    return true;
}

bool MailClasses_IMAP::GetMailByIndex(int position, MailClasses_IMAP_MailDataTag& entry) const {
    // An out-of-range position returns false and leaves entry untouched.
    if (position < 0 || position >= GetMailCount()) return false;
    entry = Spelt(static_cast<size_t>(position));
    return true;
}

std::string MailClasses_IMAP::GetMailIDByIndex(int position) const {
    if (position < 0 || position >= GetMailCount()) return "";
    const size_t at = static_cast<size_t>(position);
    return CreateMessageID(std::to_string(mails_[at].uid), FolderOf(at).serverName);
}

long long MailClasses_IMAP::GetMailSizeByID(const std::string& id) const {
    const long long position = Find(id);
    // Returns 0 both for an unknown ID and for a listed message whose size is negative.
    return position < 0 ? 0 : std::max(0LL, mails_[static_cast<size_t>(position)].Size());
}

long long MailClasses_IMAP::GetTotalMailSize() const {
    long long total = 0;
    for (const auto& mail : mails_) total += std::max(0LL, mail.Size());
    return total;
}

long long MailClasses_IMAP::GetUidValidity(const std::string& serverFolder) const {
    const auto it = uidValidity_.find(serverFolder);
    // Returns 0 for a folder that ListMails never selected.
    return it == uidValidity_.end() ? 0 : it->second;
}

std::string MailClasses_IMAP::SplitAndSelect(const std::string& id, std::string& uid) {
    // Splits at the first '@', so a folder name containing '@' stays whole.
    const size_t at = id.find('@');
    if (at == std::string::npos) return "Invalid ID format";
    uid = id.substr(0, at);
    // Selecting gives the UID its meaning, since UIDs are unique only within a folder.
    return Select(id.substr(at + 1));
}

std::string MailClasses_IMAP::GetMailByID(const std::string& id, std::string& text, bool headerOnly,
                                          long long maxBytes) {
    text.clear();
    std::string uid;
    const std::string selected = SplitAndSelect(id, uid);
    if (!selected.empty()) return selected;
    // The trace limit brackets only the fetch and is ended whatever the result.
    client_.BeginBodyTraceLimit();
    const int result = client_.FetchBody(std::atoll(uid.c_str()), headerOnly, text, maxBytes);
    client_.EndBodyTraceLimit();
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    MaskNulBytes(text);
    return "";
}

std::string MailClasses_IMAP::MarkAsReadByID(const std::string& id) {
    std::string uid;
    const std::string selected = SplitAndSelect(id, uid);
    if (!selected.empty()) return selected;
    const int result = client_.SetFlags(uid, "+FLAGS", platform::kImapFlagSeen, true);
    return result == platform::kKitOk ? "" : KitFailureText(client_, result);
}

std::string MailClasses_IMAP::DeleteMailByID(const std::string& id) {
    std::string uid;
    const std::string selected = SplitAndSelect(id, uid);
    if (!selected.empty()) return selected;
    const int result = client_.SetFlags(uid, "+FLAGS", platform::kImapFlagDeleted, true);
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    // After a successful Select, currentFolder_ is the ID's folder, so the UID is filed there
    // until an expunge clears it.
    flaggedDeleted_[currentFolder_].insert(std::atoll(uid.c_str()));
    // The expunge runs at once and covers every folder with pending flags, not only this one.
    return Expunge();
}

std::string MailClasses_IMAP::Expunge() {
    // The current folder first: no extra SELECT for the usual case.
    std::vector<std::string> order;
    if (flaggedDeleted_.count(currentFolder_)) order.push_back(currentFolder_);
    // The other folders follow in the map's name order.
    for (const auto& [folder, uids] : flaggedDeleted_)
        if (folder != currentFolder_) order.push_back(folder);
    for (const std::string& folder : order) {
        // The folder comes from the map, so operator[] finds the existing set and adds none.
        std::set<long long>& uids = flaggedDeleted_[folder];
        // Sets emptied by an earlier call cost no SELECT.
        if (uids.empty()) continue;
        const std::string selected = Select(folder);
        // A failed SELECT stops here, and this folder and the later ones keep their UIDs for the
        // next Expunge.
        if (!selected.empty()) return selected;
        // Without UIDPLUS a plain EXPUNGE also removes what others flagged; we only send
        // it where this run flagged something itself.
        const int result = client_.HasUidPlus() ? client_.UidExpunge(UidSet(uids)) : client_.ExpungeDeleted();
        if (result != platform::kKitOk) return KitFailureText(client_, result);
        // Cleared only after the server accepted the expunge, so a failure leaves the UIDs
        // pending.
        uids.clear();
    }
    // Drops the emptied entries, so the map holds only pending work.
    std::erase_if(flaggedDeleted_, [](const auto& entry) { return entry.second.empty(); });
    return "";
}

std::string MailClasses_IMAP::Disconnect() {
    // Cleared in every case, so the first Select after a reconnect sends a real SELECT.
    currentFolder_.clear();
    if (!client_.IsConnected()) {
        // Without a connection, only the keep-alive is stopped.
        client_.StopKeepAlive();
        return "";
    }
    const int result = client_.CloseSession();
    return result == platform::kKitOk ? "" : KitFailureText(client_, result);
}
