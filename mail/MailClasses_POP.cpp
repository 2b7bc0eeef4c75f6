/*
 * Wraps one POP3 session and an index over the UID list the client holds. ListMails asks the
 * client for the UIDs, counts messages in listed_ up to the first gap, and gathers in byId_ the
 * 1-based numbers of those with a usable UID, sorted by UID text. Each ByID operation turns the ID
 * into a message number through a binary search of byId_ and calls the matching ByNumber method,
 * so IDs resolve only after ListMails. Header and message reads bracket the transfer with the
 * client's body trace limit.
 */
#include "mail/MailClasses_POP.h"

#include <algorithm>

#include "foundation/ConfigRecords.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"

namespace {

// Header pieces: at most this many characters each, as the header reader always took.
constexpr size_t kHeaderPiece = 10238;
// No real header comes near this; a server that sends one without end must not take all
// our memory.
constexpr size_t kMaxHeaderBytes = 8 * 1024 * 1024;

}  // namespace

MailClasses_POP::MailClasses_POP() = default;

MailClasses_POP::~MailClasses_POP() { Disconnect(); }

std::string MailClasses_POP::ConnectPOP3Account(const std::string& host, int port, const std::string& user,
                                                const std::string& password, int securityMode) {
    // Closing first means a second connect never leaves the earlier session open.
    Disconnect();
    std::string server;
    std::string login;
    if (const std::string fault = LoginFault(host, port, user, server, login); !fault.empty()) return fault;

    PrepareConnect(port, MailboxSecurity(securityMode));

    const int result = client_.ConnectAndLogin(server, login, password);
    if (result != platform::kKitOk) {
        // Read before Disconnect, which works on the same client.
        const std::string reason = KitFailureText(client_, result);
        Disconnect();
        return ConnectFailureText(server, port, reason);
    }
    // The trace masks the PASS argument as it is sent, whatever the outcome; replacing
    // "PASS " + password afterwards would only mangle that line (an empty password).
    return "";
}

std::string MailClasses_POP::ListMails() {
    // Reset before the request, so a failed listing leaves no ID resolvable.
    listed_ = 0;
    byId_.clear();
    const int result = client_.ListUIDs();
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    // A message listed with a faulty UID has no name to be known by: it is left out, and
    // the messages after it are fetched.
    while (listed_ < client_.GetUIDCount()) {
        // Message numbers are 1-based while listed_ counts from 0, hence listed_ + 1.
        const platform::UidFault fault = client_.GetUidFault(listed_ + 1);
        // A message with no fault but an empty UID ends the count, and nothing after it is
        // counted.
        if (fault == platform::UidFault::None && client_.UidView(listed_ + 1).empty()) break;
        // Faulty messages are counted too, so numbers stay aligned with the server's, but only
        // valid ones enter byId_: with UIDs "a", one reported Empty, then "c", listed_ ends at 3
        // and byId_ holds 1 and 3.
        ++listed_;
        if (fault == platform::UidFault::None) {
            byId_.push_back(static_cast<uint32_t>(listed_));
            continue;
        }
        const char* why = fault == platform::UidFault::Empty     ? "ihre UID ist leer"
                          : fault == platform::UidFault::TooLong ? "ihre UID ist laenger als 70 Zeichen"
                                                                 : "ihre UID enthaelt Steuerzeichen";
        AddInfoToLog(kLogWarning,
                     FormatText("Die Email Nr. %d auf dem POP Server wird ausgelassen: %s", listed_, why));
    }
    // Stable: of equal IDs the first counts, as a scan would find it.
    std::stable_sort(byId_.begin(), byId_.end(), [&](uint32_t a, uint32_t b) {
        // Compares the UID text byte by byte, the same order GetMessageNumber searches in.
        return client_.UidView(static_cast<int>(a)) < client_.UidView(static_cast<int>(b));
    });
    return "";
}

void MailClasses_POP::GetMailIDs(CStringListEasy& ids) const {
    ids.RemoveAll();
    for (int number = 1; number <= listed_; ++number) {
        if (client_.GetUidFault(number) == platform::UidFault::None) ids.AddTail(client_.GetUID(number));
    }
}

std::string MailClasses_POP::GetUIDByIndex(int position) const {
    // Position 0 is message number 1.
    return position >= 0 && position < listed_ ? client_.GetUID(position + 1) : std::string();
}

int MailClasses_POP::GetMessageNumber(const std::string& id) const {
    const auto it = std::lower_bound(byId_.begin(), byId_.end(), std::string_view(id),
                                     [&](uint32_t number, std::string_view wanted) {
                                         return client_.UidView(static_cast<int>(number)) < wanted;
                                     });
    // The match is exact and case-sensitive; with duplicate UIDs lower_bound lands on the first,
    // which the stable sort kept as the lowest number.
    if (it == byId_.end() || client_.UidView(static_cast<int>(*it)) != id) return -1;
    return static_cast<int>(*it);
}

std::string MailClasses_POP::GetMailHeaderByID(const std::string& id, std::string& header) {
    return GetMailHeaderByNumber(GetMessageNumber(id), header);
}

std::string MailClasses_POP::GetMailByID(const std::string& id, std::string& text, long long maxBytes) {
    return GetMailByNumber(GetMessageNumber(id), text, maxBytes);
}

std::string MailClasses_POP::DeleteMailByID(const std::string& id) {
    return DeleteMailByNumber(GetMessageNumber(id));
}

std::string MailClasses_POP::GetMailSizeByID(const std::string& id, long long& size) {
    // Preset to -1, which stays when the lookup or the size request fails.
    size = -1;
    return GetMailSizeByNumber(GetMessageNumber(id), size);
}

std::string MailClasses_POP::GetMailHeaderByNumber(int number, std::string& header) {
    header.clear();
    // TOP with 0 body lines asks for the header only.
    int result = client_.OpenTop(number, 0);
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    client_.BeginBodyTraceLimit();
    std::string piece;
    bool end = false;
    while (true) {
        result = client_.ReadTopLine(piece, kHeaderPiece, end);
        if (result != platform::kKitOk || end) break;
        header += piece;
        // A piece without CRLF gets one, so each piece ends a line in header.
        if (!std::string_view(piece).ends_with("\r\n")) header += "\r\n";
        if (header.size() > kMaxHeaderBytes) {
            result = platform::kKitTooLarge;
            break;
        }
    }
    client_.CloseTop();  // a header given up before its end closes the connection
    client_.EndBodyTraceLimit();
    // On any failure the partial header is discarded, so callers get a full header or none.
    if (result != platform::kKitOk) {
        header.clear();
        return KitFailureText(client_, result);
    }
    return "";
}

std::string MailClasses_POP::GetMailByNumber(int number, std::string& text, long long maxBytes) {
    text.clear();
    long long listed = 0;
    // The listed size is read first and passed to RetrieveMessage together with the caller's
    // maxBytes.
    int result = client_.GetMessageSize(number, listed);
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    client_.BeginBodyTraceLimit();
    result = client_.RetrieveMessage(number, text, listed, maxBytes);
    client_.EndBodyTraceLimit();
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    MaskNulBytes(text);
    return "";
}

std::string MailClasses_POP::DeleteMailByNumber(int number) {
    const int result = client_.DeleteMessage(number);
    return result == platform::kKitOk ? "" : KitFailureText(client_, result);
}

std::string MailClasses_POP::GetMailSizeByNumber(int number, long long& size) {
    long long listed = 0;
    const int result = client_.GetMessageSize(number, listed);
    if (result != platform::kKitOk) return KitFailureText(client_, result);
    size = listed;
    return "";
}

std::string MailClasses_POP::Disconnect() {
    // Without a connection, nothing is sent and "" is returned.
    if (!client_.IsConnected()) return "";
    const int result = client_.CloseSession();
    return result == platform::kKitOk ? "" : KitFailureText(client_, result);
}
