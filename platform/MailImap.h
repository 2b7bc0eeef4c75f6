// The IMAP4 client (RFC 3501, with STARTTLS and UIDPLUS) of our mail kit.
//
// Every exchange - the command, each of its literals and the tagged response - runs under
// the command lock, so the keep-alive thread's NOOP never lands inside another command,
// and the TLS object is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/MailKit.h"

namespace platform {

// What one response may hold: lines of at most kMaxReplyLine bytes, kMaxImapResponseText
// bytes of them in all, and literals of kMaxImapLiteral bytes together (or the smaller
// limit FetchBody is given). All responses of one command together: at most
// kMaxImapCommandResponses responses and kMaxImapCommandBytes bytes of lines and literals
// (a FETCH of a million messages takes a few hundred MB of lines, a body fetch at most
// kMaxImapLiteral of it). Beyond any of these the command fails with kKitTooLarge, or
// kKitLineTooLong for a line, and the connection breaks.
//
// In time (kKitResponseTimeout beyond): every line (untagged, tagged, continuation) must be
// whole within the receive time-out from its first wait; after a command's first response
// line, what follows until its tagged response (literals and further responses) must bring
// at least kMinTransferBytes in every receive time-out spent waiting for it.
constexpr size_t kMaxImapResponseText = 1024 * 1024;
// What one command may keep, by what a real mailbox needs (beyond: kKitTooLarge, the
// connection broken): a FETCH listing of a million messages (ImapFetchEntry, 24 bytes
// each), one body (FetchBody keeps only that of its UID; bodies that come with other
// responses are dropped), and a LIST of kMaxImapFolders folders with names of
// kMaxImapFolderNameBytes bytes together.
constexpr size_t kMaxImapFetchRecords = 1'000'000;
constexpr size_t kMaxImapFolders = 100'000;
constexpr size_t kMaxImapFolderNameBytes = 16 * 1024 * 1024;
constexpr long long kMaxImapLiteral = 1LL << 30;
constexpr size_t kMaxImapCommandResponses = 4'000'000;
constexpr unsigned long long kMaxImapCommandBytes = 2ULL << 30;

// Flag bits of SetFlags and of fetched records.
constexpr int kImapFlagDeleted = 4;
constexpr int kImapFlagSeen = 8;

// An INTERNALDATE ("dd-Mon-yyyy hh:mm:ss +zzzz", the day also " d" or "d") in 64 bits, 0
// for none or a text of another form; ImapDateText gives the text back as it came.
uint64_t PackImapDate(std::string_view text);
std::string ImapDateText(uint64_t packed);

// One message of a FETCH listing as it is kept: a million of them take 24 MB.
struct ImapFetchEntry {
    uint64_t date = 0;  // PackImapDate
    uint32_t uid = 0;
    uint32_t sequence = 0;
    uint32_t sizeLow = 0;  // RFC822.SIZE up to 2^40 - 1 (beyond: that), in two parts
    uint8_t sizeHigh = 0;
    uint8_t bits = 0;  // kImapFlag* bits, kHasSize

    static constexpr uint8_t kHasSize = 1;
    long long Size() const {
        return (bits & kHasSize) ? static_cast<long long>(sizeHigh) << 32 | sizeLow : -1;
    }
    void SetSize(long long size);
    int Flags() const { return bits & (kImapFlagDeleted | kImapFlagSeen); }
};
static_assert(sizeof(ImapFetchEntry) == 24);

// One message of a FETCH listing, spelt out.
struct ImapFetchRecord {
    long sequence = 0;
    long long uid = 0;
    long long size = -1;       // RFC822.SIZE
    int flags = 0;             // kImapFlag* bits
    std::string internalDate;  // without its quotes; "" for none or one of another form
};

// One folder of a LIST response.
struct ImapFolder {
    std::string name;  // as the server sends it (modified UTF-7)
    std::string flags;
    std::string delimiter;
};

class Imap4Client : public KitClient {
  public:
    Imap4Client();
    ~Imap4Client() override;

    // 0 plain, 1 TLS from the first byte, 2 STARTTLS after the greeting. Modes 1 and 2
    // switch the secure layer on, mode 0 off.
    void SetSecurityMode(int mode);
    int GetSecurityMode() const { return securityMode_; }

    // Greeting and security by mode: 1 handshake, then the greeting; 2 the greeting,
    // "STARTTLS" (not OK: the reader's result), then the handshake; 0 with the secure
    // layer on: kKitFailed, else the greeting (its result ignored).
    int SocketOnConnected() override;

    // Closes an earlier connection, connects, LOGIN (user and password quoted, or as
    // literals when they hold 8-bit bytes), CAPABILITY, starts the keep-alive.
    // kKitBadCharacters (nothing sent) for CR, LF or NUL; kKitLoginFailed when refused.
    int ConnectAndLogin(const std::string& host, const std::string& user, const std::string& password);

    int Capability();
    bool HasCapability(const std::string& name) const;
    bool HasUidPlus() const { return HasCapability("UIDPLUS"); }

    // LIST reference pattern; folders flagged \Noselect or \NonExistent are left out.
    int ListServerFolders(const std::string& reference = "", const std::string& pattern = "*");
    int GetFolderCount() const { return static_cast<int>(folders_.size()); }
    // kKitOutOfRange past the end.
    int GetFolder(int index, std::string& name) const;
    const std::vector<ImapFolder>& Folders() const { return folders_; }

    // SELECT by the server's name. The EXISTS count starts at 0 for each SELECT.
    int SelectFolder(const std::string& name);
    // A keep-alive NOOP may bring a new EXISTS count: read under the lock.
    long long GetExistsCount() const;
    long long GetUidValidity() const;
    std::string GetSelectedFolder() const;

    // "[UID ]FETCH set (RFC822.SIZE FLAGS UID INTERNALDATE)" into the result list; a
    // response without a UID (of 32 bits) is not part of it.
    int FetchSummary(const std::string& set, bool byUid);
    int GetFetchResultCount() const { return static_cast<int>(fetchResults_.size()); }
    int GetFetchResult(int index, ImapFetchRecord& record) const;  // kKitOutOfRange past the end
    // Hands the result list over; the client keeps none of it.
    std::deque<ImapFetchEntry> TakeFetchResults();

    // "UID FETCH uid (BODY.PEEK[HEADER])" or "(BODY.PEEK[])": the \Seen flag stays.
    // A message the server does not return, or returns as NIL, is kKitMessageMissing (the
    // tagged line is then the ServerAnswer). A body
    // beyond `maxBytes` (0: no own limit) is kKitTooLarge.
    int FetchBody(long long uid, bool headerOnly, std::string& body, long long maxBytes = 0);

    // "[UID ]STORE set <how> (<flags>)" with how "+FLAGS" / "-FLAGS" / "FLAGS".
    int SetFlags(const std::string& set, const std::string& how, int flagBits, bool byUid);
    int ExpungeDeleted();                       // "EXPUNGE"
    int UidExpunge(const std::string& uidSet);  // "UID EXPUNGE set" (UIDPLUS)

    // Stops the keep-alive, "LOGOUT" and its reply, closes. kKitOk when the server
    // confirmed; kKitNotConnected without a connection.
    int CloseSession();

    // Stops and joins the keep-alive thread; never called with the command lock held.
    void StopKeepAlive();
    // Tests only: the keep-alive interval (15 s).
    void SetKeepAliveInterval(std::chrono::milliseconds interval) { keepAliveInterval_ = interval; }
    // Tests only: the bounds of one command's responses (kMaxImapCommandResponses and
    // kMaxImapCommandBytes).
    void SetCommandLimits(size_t responses, unsigned long long bytes) {
        maxResponses_ = responses;
        maxResponseBytes_ = bytes;
    }
    // Set when an exchange (a keep-alive NOOP too) ended unfinished; the connection is
    // closed then, and every later command fails (kKitConnectionClosed) without a byte sent.
    bool IsBroken() const { return broken_; }

  protected:
    // The server announced a message count ("* n EXISTS").
    virtual void OnExists(long long count) { (void)count; }
    // Around the bytes of the password, so that a trace can hide them.
    virtual void OnSecret(bool begin) { (void)begin; }
    std::recursive_mutex& CommandLock() { return commandLock_; }

  private:
    struct Piece {
        std::string text;
        bool literal = false;
        bool secret = false;
    };
    // Sends a tagged command made of pieces (literals wait for the continuation) and
    // reads through its tagged response. Under the command lock. An exchange that ends
    // without a tagged status (time-out, cut, a literal beyond the limit, a line beyond
    // the cap, a failed send) marks the connection broken and closes it.
    int Execute(const std::vector<Piece>& pieces);
    // Execute's command and response, without the check before and the close after.
    int Exchange(const std::vector<Piece>& pieces);
    int Execute(const std::string& command) { return Execute(std::vector<Piece>{{command}}); }
    // Reads responses until the tagged one of `tag` (empty: one untagged response, the
    // greeting), or a continuation when `wantContinuation`. Untagged ones are handled on the way.
    int ReadResponse(const std::string& tag, bool wantContinuation = false);
    // One whole response: its line, literals taken in, as raw text.
    int ReadRawResponse(std::string& raw);
    // May take a FETCH response's text for the body it carries (`raw` is then empty).
    void HandleUntagged(std::string& raw);
    // The parts of HandleUntagged: a status response's "[...]" code, a capability list, a
    // LIST response (after "LIST "), a numbered response, a FETCH response's items at
    // `itemsAt` of `raw` (a large body takes `raw`).
    void TakeResponseCode(std::string_view text);
    void TakeCapabilities(std::string_view list);
    void TakeFolder(std::string_view response);
    void TakeNumbered(std::string& raw, std::string_view rest);
    void TakeFetch(std::string& raw, size_t itemsAt, long long number);
    int StatusCode(const std::string& status) const;
    std::string NextTag();
    Piece Argument(const std::string& value, bool secret = false) const;
    void StartKeepAlive();
    void KeepAliveLoop();
    int Connected() const;

    int securityMode_ = kSecurityPlain;
    int tagCounter_ = 0;
    mutable std::recursive_mutex commandLock_;
    std::set<std::string> capabilities_;
    std::vector<ImapFolder> folders_;
    bool collectingFolders_ = false;
    std::deque<ImapFetchEntry> fetchResults_;  // in blocks: no copy as it grows
    bool collectingFetch_ = false;
    long long bodyUid_ = 0;  // FetchBody's UID while it runs: the one body kept
    bool bodyCame_ = false;  // ... its first body, NIL or not
    bool bodyNil_ = false;
    std::string body_;
    size_t folderNameBytes_ = 0;  // of the LIST running
    bool overBound_ = false;      // the running command's responses went beyond what is kept
    long long existsCount_ = 0;
    long long uidValidity_ = 0;
    std::string selectedFolder_;
    bool loggedIn_ = false;
    bool keepAliveRunning_ = false;  // under the command lock: the NOOP leaves the answers alone
    std::string lastStatus_;         // the last command's tagged status, without the tag
    long long maxLiteral_ = 0;
    // The responses of the running command so far, and their bounds.
    size_t responses_ = 0;
    unsigned long long responseBytes_ = 0;
    size_t maxResponses_ = kMaxImapCommandResponses;
    unsigned long long maxResponseBytes_ = kMaxImapCommandBytes;

    std::thread keepAlive_;
    std::mutex keepAliveMutex_;
    std::condition_variable keepAliveWake_;
    std::atomic<bool> stopKeepAlive_{false};
    std::atomic<bool> broken_{false};
    std::chrono::milliseconds keepAliveInterval_{15000};
};

}  // namespace platform
