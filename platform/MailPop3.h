// The POP3 client (RFC 1939, with STLS) of our mail kit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MailKit.h"

namespace platform {

// What a UIDL listing may hold: what a mailbox of a million messages needs. RFC 1939 UIDs
// are 1 to 70 printable characters: a line whose UID is empty, longer (its line may go
// beyond kMaxListingLine, up to kMaxSkippedListingLine) or holds control characters
// lists its message without a UID (UidFault), so that the messages after it keep their
// numbers. A line beyond kMaxSkippedListingLine, or overlong lines of more than
// kMaxSkippedListingBytes together, are kKitLineTooLong; a listing of more than
// kMaxListedMessages lines is kKitTooLarge. The UIDs are kept one after another in blocks,
// with 12 bytes per message to find them: a million UIDs of 70 characters take about
// 82 MB, of 16 characters (Dovecot's) about 28 MB.
//
// In time (kKitTimedOut beyond): a status line must be whole within the receive time-out
// from its first wait; a multi-line response (a listing, RETR, TOP) must bring at least
// kMinTransferBytes in every receive time-out spent waiting for it, and no byte for the
// receive time-out ends it too.
constexpr size_t kMaxListingLine = 128;
constexpr size_t kMaxSkippedListingLine = 64 * 1024;
constexpr size_t kMaxSkippedListingBytes = 16 * 1024 * 1024;
constexpr size_t kMaxUidLength = 70;
constexpr long kMaxListedMessages = 1'000'000;

// Why a listed message has no UID.
enum class UidFault : uint8_t { None, Empty, TooLong, ControlCharacters };

// A reply or multi-line response that failed or was left unfinished (a time-out, a cut
// connection, a line beyond the cap, a message beyond its limit, a TOP given up) closes the
// connection at once: what is still on its way must never be read as the reply to a later
// DELE or QUIT. Every later command then fails without touching the socket. A refusal
// ("-ERR") is a whole reply and keeps the connection.
class Pop3Client : public KitClient {
  public:
    Pop3Client();

    // 0 plain, 1 TLS from the first byte, 2 STLS after the greeting. Modes 1 and 2
    // switch the secure layer on, mode 0 off.
    void SetSecurityMode(int mode);
    int GetSecurityMode() const { return securityMode_; }

    // Reads the greeting and, by the security mode, makes the connection secure:
    // mode 1 the handshake first (failure: its code), then the greeting (bad: 5); mode 2
    // the greeting (bad: 2), "STLS" (refused: 146), the handshake (failure: its code);
    // mode 0 the greeting (bad: 5).
    int SocketOnConnected() override;

    // Connect, USER, PASS: 0, or the connect code, 53 for USER, 98 when aborted after
    // USER, 55 for PASS. kKitBadCharacters (nothing sent) for CR, LF or NUL in the
    // user name or password.
    int ConnectAndLogin(const std::string& host, const std::string& user, const std::string& password);

    // One reply line within the receive time-out; kKitOk when it starts with "+", else
    // kKitCommandRefused (or the transport's code, the connection then closed). The line
    // is kept (LastReply).
    int ReadReplyOK();
    const std::string& LastReply() const { return lastReply_; }

    // "LIST n": the size the server gives for message n; asked once per session.
    int GetMessageSize(int number, long long& size);

    // "RETR n": the message, dot-unstuffed, into `text`. The reserve taken from the
    // listed size is capped by `maxBytes`, and a message beyond `maxBytes` fails with
    // kKitTooLarge; a transfer cut off before its final "." fails with
    // kKitTransferIncomplete, never gives a short mail.
    int RetrieveMessage(int number, std::string& text, long long listedSize, long long maxBytes);

    // "UIDL": the UIDs of all messages, whatever the order of the lines. GetUID(n) is
    // message n's (1-based), "" when the server gave none or a faulty one (GetUidFault);
    // numbers beyond the count of listed messages (behind a gap) are dropped, so a hostile
    // number sizes nothing. Overlong lines beyond their bounds are kKitLineTooLong, a
    // listing beyond kMaxListedMessages lines kKitTooLarge (the connection is then closed).
    int ListUIDs();
    std::string GetUID(int number) const { return std::string(UidView(number)); }
    // As GetUID, without a copy; valid until the next ListUIDs.
    std::string_view UidView(int number) const;
    // Why message n was listed without a UID; None for one with a UID and for one not listed.
    UidFault GetUidFault(int number) const;
    int GetUIDCount() const { return uidCount_; }
    // Tests only: the bound of the listing's lines (kMaxListedMessages).
    void SetMaxListedMessages(long count) { maxListed_ = count; }

    // "TOP n lines", then the response in pieces of at most `maxSize` bytes (each whole
    // line ends in "\r\n"), dot-unstuffed; `end` is set at the final ".". CloseTop before
    // the end closes the connection (kKitTransferIncomplete).
    int OpenTop(int number, int lines);
    int ReadTopLine(std::string& piece, size_t maxSize, bool& end);
    int CloseTop();

    // "DELE n".
    int DeleteMessage(int number);

    // "QUIT", waiting for its reply within the receive time-out (deletions commit only
    // then), then the socket is closed. kKitOk only when the server confirmed.
    int CloseSession();

  private:
    // One piece of a multi-line response, dot-unstuffed; `end` at the final ".".
    // The piece stays valid until the next read.
    int ReadDataPiece(std::string_view& piece, size_t maxSize, bool& end);
    int SendCommand(const std::string& command);
    // Closes the connection; returns `code`.
    int Broken(int code);
    // A multi-line response begins (its data paced) or has ended.
    void SetInResponse(bool on);

    int securityMode_ = kSecurityPlain;
    std::string lastReply_;
    // The listing: UIDs in blocks of text, and per listed number where its UID lies.
    struct ListedUid {
        uint32_t number;
        uint32_t at;  // block * kUidBlock + offset
        uint8_t length;
        UidFault fault;  // not None: no UID is kept
    };
    const ListedUid* Listed(int number) const;
    static constexpr uint32_t kUidBlock = 1 << 20;
    std::vector<std::string> uidBlocks_;
    std::vector<ListedUid> uids_;  // by number, one per number
    int uidCount_ = 0;
    long maxListed_ = kMaxListedMessages;
    std::map<int, long long> listedSizes_;
    bool atLineStart_ = true;
    bool inResponse_ = false;  // a multi-line response not yet read to its final "."
    std::string scratch_;
};

}  // namespace platform
