#include "platform/MailPop3.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/Text.h"

namespace platform {
namespace {

// A piece of message data is read through the next line end, at most this much at once.
constexpr size_t kDataPiece = 64 * 1024;

// A hostile server must not make us reserve more than the configured limit.
constexpr long long kMaxReserve = 256LL * 1024 * 1024;

}  // namespace

Pop3Client::Pop3Client() {
    SetPort(110);
    SetConnectTimeout(5);
    SetReceiveTimeout(10);
}

void Pop3Client::SetSecurityMode(int mode) {
    securityMode_ = mode;
    SetSecurityEnabled(mode == kSecuritySsl || mode == kSecurityStartTls);
}

int Pop3Client::SocketOnConnected() {
    atLineStart_ = true;
    SetInResponse(false);
    listedSizes_.clear();
    // A connection that could not be set up is closed at once: nothing more to say on it.
    const auto fail = [&](int code) {
        SocketClose();
        return OnResult(code);
    };
    // A greeting over the line limit is reported as such, a "-ERR" greeting as the
    // server's refusal (its line kept as the answer); any other failed greeting as a server
    // that did not answer in time.
    const auto greeting = [&]() -> int {
        const int read = ReadReplyOK();
        if (read == kKitOk) return kKitOk;
        if (read == kKitCommandRefused) return fail(kKitGreetingRefused);
        return fail(read == kKitLineTooLong ? kKitLineTooLong : kKitTimedOut);
    };
    if (securityMode_ == kSecuritySsl) {
        const int handshake = KitClient::SocketOnConnected();
        if (handshake != kKitOk) return handshake;
        return greeting();
    }
    if (securityMode_ == kSecurityStartTls) {
        if (const int read = ReadReplyOK(); read != kKitOk) {
            return fail(read == kKitCommandRefused ? kKitGreetingRefused : kKitConnectFailed);
        }
        if (SendCommand("STLS\r\n") != kKitOk || ReadReplyOK() != kKitOk) return fail(kKitNoStls);
        const int handshake = StartTls();
        if (handshake != kKitOk) SocketClose();
        return handshake;
    }
    return greeting();
}

int Pop3Client::SendCommand(const std::string& command) {
    ForgetServerAnswer();
    // The rest of an abandoned response would be read as this command's reply.
    if (inResponse_) return Broken(kKitTransferIncomplete);
    if (!IsOneCommandLine(command)) return kKitBadCharacters;
    return SendString(command);
}

void Pop3Client::SetInResponse(bool on) {
    inResponse_ = on;
    if (on) {
        BeginPacedTransfer();
    } else {
        EndPacedTransfer();
    }
}

int Pop3Client::Broken(int code) {
    SetInResponse(false);
    SocketClose();
    return code;
}

int Pop3Client::ReadReplyOK() {
    lastReply_.clear();
    const int result = ReceiveLine(lastReply_);
    // A reply that did not come whole may still come, or its rest: nothing read after it
    // could be told from it.
    if (result != kKitOk) return Broken(result);
    if (!lastReply_.empty() && lastReply_[0] == '+') return kKitOk;
    NoteServerAnswer(lastReply_);
    return kKitCommandRefused;
}

int Pop3Client::ConnectAndLogin(const std::string& host, const std::string& user,
                                const std::string& password) {
    if (HasLineBreakOrNul(user) || HasLineBreakOrNul(password)) return OnResult(kKitBadCharacters);
    if (IsConnected()) CloseSession();
    const int connected = Connect(GetPort(), host, GetConnectTimeout());
    if (connected != kKitOk) return OnResult(connected);
    if (SendCommand("USER " + user + "\r\n") != kKitOk || ReadReplyOK() != kKitOk)
        return OnResult(kKitUserFailed);
    if (IsAborted()) return OnResult(kKitAborted);
    if (SendCommand("PASS " + password + "\r\n") != kKitOk || ReadReplyOK() != kKitOk) {
        return OnResult(kKitPassFailed);
    }
    return OnResult(kKitOk);
}

int Pop3Client::GetMessageSize(int number, long long& size) {
    // A message's size cannot change within a session (the maildrop is locked).
    if (const auto known = listedSizes_.find(number); known != listedSizes_.end()) {
        size = known->second;
        return OnResult(kKitOk);
    }
    int result = SendCommand("LIST " + std::to_string(number) + "\r\n");
    if (result == kKitOk) result = ReadReplyOK();
    if (result != kKitOk) return OnResult(result);
    // "+OK n size"
    const char* p = lastReply_.c_str();
    char* end = nullptr;
    const auto skipWord = [&] {
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
    };
    skipWord();
    skipWord();
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || value < 0) return OnResult(kKitFailed);
    size = value;
    listedSizes_[number] = value;
    return OnResult(kKitOk);
}

int Pop3Client::ReadDataPiece(std::string_view& piece, size_t maxSize, bool& end) {
    end = false;
    piece = {};
    // The scratch buffer only grows: filling it anew for every line would cost more than
    // the line itself.
    maxSize = std::max<size_t>(maxSize, 3);
    if (scratch_.size() < maxSize) scratch_.resize(maxSize);
    const long n = SocketRecv(scratch_.data(), maxSize, kRecvLine);
    if (n <= 0) {
        // Closed or failed before the final ".": never a short message.
        return Broken(n == 0 ? kKitTransferIncomplete : LastError());
    }
    piece = std::string_view(scratch_.data(), static_cast<size_t>(n));
    if (atLineStart_) {
        if (piece == ".\r\n" || piece == ".\n") {
            piece = {};
            end = true;
            SetInResponse(false);
            return kKitOk;
        }
        if (piece[0] == '.') piece.remove_prefix(1);
    }
    atLineStart_ = piece.empty() || piece.back() == '\n';
    return kKitOk;
}

int Pop3Client::RetrieveMessage(int number, std::string& text, long long listedSize, long long maxBytes) {
    text.clear();
    int result = SendCommand("RETR " + std::to_string(number) + "\r\n");
    if (result == kKitOk) result = ReadReplyOK();
    if (result != kKitOk) return OnResult(result);
    SetInResponse(true);
    if (maxBytes <= 0) maxBytes = kMaxReserve * 8;
    const long long reserve = std::min({listedSize > 0 ? listedSize : 0LL, maxBytes, kMaxReserve});
    text.reserve(static_cast<size_t>(reserve) + 10240);

    atLineStart_ = true;
    std::string_view piece;
    bool end = false;
    while (true) {
        result = ReadDataPiece(piece, kDataPiece, end);
        if (result != kKitOk) break;
        if (end) return OnResult(kKitOk);
        if (static_cast<long long>(text.size() + piece.size()) > maxBytes) {
            result = Broken(kKitTooLarge);  // the rest of it is still on its way
            break;
        }
        text.append(piece);
    }
    text.clear();
    return OnResult(result);
}

int Pop3Client::ListUIDs() {
    uids_.clear();
    uidBlocks_.clear();
    uidCount_ = 0;
    int result = SendCommand("UIDL\r\n");
    if (result == kKitOk) result = ReadReplyOK();
    if (result != kKitOk) return OnResult(result);
    SetInResponse(true);
    atLineStart_ = true;
    // The lines may come in any order, and a number is the server's claim: it sizes nothing
    // before the listing is complete.
    std::string_view piece;
    bool end = false;
    size_t skippedInAll = 0;  // of overlong lines: a stream of them must end too
    for (long lines = 0;; ++lines) {
        result = ReadDataPiece(piece, kMaxListingLine, end);
        if (result != kKitOk || end) break;
        if (lines >= maxListed_) {
            result = Broken(kKitTooLarge);
            break;
        }
        const std::string line(piece);
        // An overlong line names its message at its start; the rest is read and dropped.
        const bool whole = atLineStart_;
        for (size_t skipped = line.size(); result == kKitOk && !atLineStart_;) {
            result = ReadDataPiece(piece, kMaxListingLine, end);
            skipped += piece.size();
            skippedInAll += piece.size();
            if (result == kKitOk &&
                (skipped > kMaxSkippedListingLine || skippedInAll > kMaxSkippedListingBytes))
                result = Broken(kKitLineTooLong);
        }
        if (result != kKitOk) break;
        // "n uid"
        char* after = nullptr;
        const long number = std::strtol(line.c_str(), &after, 10);
        if (after == line.c_str() || number < 1 || number > 10'000'000) continue;
        // A NUL counts as a control character, not as the end.
        const std::string_view uid =
            TrimSet(std::string_view(line).substr(static_cast<size_t>(after - line.c_str())));
        UidFault fault = UidFault::None;
        if (!whole || uid.size() > kMaxUidLength) {
            fault = UidFault::TooLong;
        } else if (uid.empty()) {
            fault = UidFault::Empty;
        } else if (std::any_of(uid.begin(), uid.end(), [](char c) { return IsAsciiControl(c); })) {
            fault = UidFault::ControlCharacters;
        }
        if (fault != UidFault::None) {
            uids_.push_back({static_cast<uint32_t>(number), 0, 0, fault});
            continue;
        }
        if (uidBlocks_.empty() || uidBlocks_.back().size() + uid.size() > kUidBlock) {
            uidBlocks_.emplace_back().reserve(kUidBlock);
        }
        std::string& block = uidBlocks_.back();
        const auto at = static_cast<uint32_t>((uidBlocks_.size() - 1) * kUidBlock + block.size());
        block.append(uid);
        uids_.push_back(
            {static_cast<uint32_t>(number), at, static_cast<uint8_t>(uid.size()), UidFault::None});
    }
    if (result != kKitOk) {
        uids_.clear();
        uidBlocks_.clear();
        return OnResult(result);
    }
    // The last line of a number counts.
    std::stable_sort(uids_.begin(), uids_.end(),
                     [](const ListedUid& a, const ListedUid& b) { return a.number < b.number; });
    size_t kept = 0;
    for (size_t i = 0; i < uids_.size(); ++i) {
        if (i + 1 < uids_.size() && uids_[i + 1].number == uids_[i].number) continue;
        uids_[kept++] = uids_[i];
    }
    uids_.resize(kept);
    // A number beyond the count of listed messages lies behind a gap: no caller can
    // reach it, since message numbers are taken in order up to the first missing one.
    uidCount_ = static_cast<int>(kept);
    std::erase_if(uids_, [&](const ListedUid& u) { return u.number > static_cast<uint32_t>(uidCount_); });
    uids_.shrink_to_fit();
    return OnResult(kKitOk);
}

const Pop3Client::ListedUid* Pop3Client::Listed(int number) const {
    if (number < 1 || number > uidCount_) return nullptr;
    const auto it = std::lower_bound(uids_.begin(), uids_.end(), static_cast<uint32_t>(number),
                                     [](const ListedUid& u, uint32_t n) { return u.number < n; });
    if (it == uids_.end() || it->number != static_cast<uint32_t>(number)) return nullptr;
    return &*it;
}

std::string_view Pop3Client::UidView(int number) const {
    const ListedUid* listed = Listed(number);
    if (!listed || listed->fault != UidFault::None) return {};
    return std::string_view(uidBlocks_[listed->at / kUidBlock])
        .substr(listed->at % kUidBlock, listed->length);
}

UidFault Pop3Client::GetUidFault(int number) const {
    const ListedUid* listed = Listed(number);
    return listed ? listed->fault : UidFault::None;
}

int Pop3Client::OpenTop(int number, int lines) {
    int result = SendCommand("TOP " + std::to_string(number) + " " + std::to_string(lines) + "\r\n");
    if (result == kKitOk) result = ReadReplyOK();
    SetInResponse(result == kKitOk);
    atLineStart_ = true;
    return OnResult(result);
}

int Pop3Client::ReadTopLine(std::string& piece, size_t maxSize, bool& end) {
    std::string_view read;
    const int result = ReadDataPiece(read, maxSize, end);
    piece.assign(read);
    return OnResult(result);
}

int Pop3Client::CloseTop() {
    // Given up before its final ".": the rest must never be read as another reply.
    return OnResult(inResponse_ ? Broken(kKitTransferIncomplete) : kKitOk);
}

int Pop3Client::DeleteMessage(int number) {
    listedSizes_.erase(number);  // the server lists a deleted message no more
    int result = SendCommand("DELE " + std::to_string(number) + "\r\n");
    if (result == kKitOk) result = ReadReplyOK();
    return OnResult(result);
}

int Pop3Client::CloseSession() {
    if (!IsConnected()) return kKitNotConnected;
    int result = SendCommand("QUIT\r\n");
    if (result == kKitOk) result = ReadReplyOK();
    CloseSocket();
    return OnResult(result);
}

}  // namespace platform
