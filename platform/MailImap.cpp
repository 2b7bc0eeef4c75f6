/*
 * An IMAP4 client built on the socket client base: it sends tagged commands and reads their
 * responses into the state that its getters and Take functions hand out. Execute guards each
 * command and passes it to Exchange, which sends the pieces (quoted strings, literals after a "+"
 * continuation, secrets alone) and then calls ReadResponse. ReadResponse pulls whole responses,
 * literals included, through ReadRawResponse, counting them against bounds, and sends each
 * untagged one through HandleUntagged to capabilities, folders, counts, fetch entries or a mail
 * body. A command selects what is kept by setting collectingFolders_, collectingFetch_ or bodyUid_
 * before Execute and clearing it after. ConnectAndLogin must come first and SelectFolder before
 * fetching, storing or expunging. A keep-alive thread sends NOOP under commandLock_, the same lock
 * every command holds.
 */
#include "platform/MailImap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Text.h"

namespace platform {
namespace {

// Literals are read in pieces of this size.
constexpr size_t kLiteralPiece = 256 * 1024;

// Argument uses this to send a value holding any byte of 0x80 or above as a literal instead of a
// quoted string.
bool Has8Bit(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The size of a literal announced at the end of a line ("... {123}\r\n"), -1 when none.
long long LiteralAtEnd(const std::string& line) {
    // A line without a line end gives -1. Example: "* 3 FETCH (BODY[] {123}\r\n" drops the CRLF,
    // finds '}' last and '{' before it, and reads 123.
    size_t end = line.size();
    if (end >= 2 && line[end - 2] == '\r' && line[end - 1] == '\n') {
        end -= 2;
    } else if (end >= 1 && line[end - 1] == '\n') {
        end -= 1;
    } else {
        return -1;
    }
    // At least "{n}" is needed; "{}" and any non-digit inside give -1.
    if (end < 3 || line[end - 1] != '}') return -1;
    const size_t open = line.rfind('{', end - 1);
    if (open == std::string::npos || open + 1 >= end - 1) return -1;
    long long value = 0;
    for (size_t i = open + 1; i < end - 1; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        // The number stops growing once it passes 16 times kMaxImapLiteral. ReadRawResponse's
        // limit is never above kMaxImapLiteral, so a capped size is still refused as too large.
        if (value > kMaxImapLiteral * 16) return kMaxImapLiteral * 16;
        value = value * 10 + (line[i] - '0');
    }
    return value;
}

// One value of a response: an atom, a string (quoted or literal), NIL or a list.
struct Value {
    // A list fills `items`; an atom, a quoted or small literal string, and NIL fill `text`, and
    // NIL keeps the word as received.
    enum Kind { Atom, String, Nil, List } kind = Atom;
    std::string text;
    std::vector<Value> items;
    // A large literal is not copied into `text`: where it lies in the parsed response.
    size_t literalStart = 0, literalSize = 0;
    // When set, literalStart and literalSize are offsets into the text the Parser read, and they
    // mean something only while that text exists.
    bool literalInPlace = false;
};

// Literals from this size on stay in the response (a mail body is taken out of it).
constexpr size_t kLiteralInPlaceSize = 64 * 1024;

// Reads values from a whole response; literals are in place as "{n}\r\n" and n bytes.
class Parser {
  public:
    // Reads from `position` on; `s_` is a view, so the text must outlive the parser and any
    // in-place literal taken from it.
    explicit Parser(std::string_view text, size_t position = 0) : s_(text), p_(position) {}

    bool Next(Value& value, int depth = 0) {
        SkipSpaces();
        // Nesting beyond 64 lists fails, which bounds the recursion for a hostile response.
        if (p_ >= s_.size() || depth > 64) return false;
        const char c = s_[p_];
        if (c == '(') {
            ++p_;
            value.kind = Value::List;
            for (;;) {
                SkipSpaces();
                if (p_ >= s_.size()) return false;
                if (s_[p_] == ')') {
                    ++p_;
                    return true;
                }
                Value item;
                if (!Next(item, depth + 1)) return false;
                value.items.push_back(std::move(item));
            }
        }
        if (c == '"') {
            ++p_;
            value.kind = Value::String;
            while (p_ < s_.size() && s_[p_] != '"') {
                // A backslash makes the next byte literal, so "a\"b" reads as a"b.
                if (s_[p_] == '\\' && p_ + 1 < s_.size()) ++p_;
                value.text += s_[p_++];
            }
            if (p_ >= s_.size()) return false;
            ++p_;
            return true;
        }
        if (c == '{') {
            const size_t close = s_.find('}', p_);
            if (close == std::string_view::npos) return false;
            const long long n =
                std::strtoll(std::string(s_.substr(p_ + 1, close - p_ - 1)).c_str(), nullptr, 10);
            size_t start = close + 1;
            if (start < s_.size() && s_[start] == '\r') ++start;
            if (start < s_.size() && s_[start] == '\n') ++start;
            if (n < 0 || start + static_cast<size_t>(n) > s_.size()) return false;
            value.kind = Value::String;
            // At 64 KiB and above only the position is recorded, so a large body is never copied
            // while parsing.
            if (static_cast<size_t>(n) >= kLiteralInPlaceSize) {
                value.literalInPlace = true;
                value.literalStart = start;
                value.literalSize = static_cast<size_t>(n);
            } else {
                value.text.assign(s_.substr(start, static_cast<size_t>(n)));
            }
            p_ = start + static_cast<size_t>(n);
            return true;
        }
        if (c == ')') return false;
        const size_t start = p_;
        while (p_ < s_.size()) {
            const char d = s_[p_];
            // An empty atom at CR or LF fails, so a run of Next calls stops at the end of the
            // line.
            if (d == ' ' || d == '(' || d == ')' || d == '\r' || d == '\n') break;
            // A bracketed part is taken whole, so "BODY[HEADER.FIELDS (FROM)]" stays one atom
            // despite its spaces and parentheses.
            if (d == '[') {
                const size_t close = s_.find(']', p_);
                if (close == std::string_view::npos) return false;
                p_ = close + 1;
                continue;
            }
            ++p_;
        }
        if (p_ == start) return false;
        value.text.assign(s_.substr(start, p_ - start));
        value.kind = EqualsIgnoringCase(value.text, "NIL") ? Value::Nil : Value::Atom;
        return true;
    }

  private:
    void SkipSpaces() {
        while (p_ < s_.size() && s_[p_] == ' ') ++p_;
    }
    std::string_view s_;
    size_t p_;
};

// Only \Deleted and \Seen are mapped, without regard to case; other flags add no bits.
int FlagBits(const Value& list) {
    int bits = 0;
    for (const Value& flag : list.items) {
        if (EqualsIgnoringCase(flag.text, "\\Deleted")) bits |= kImapFlagDeleted;
        if (EqualsIgnoringCase(flag.text, "\\Seen")) bits |= kImapFlagSeen;
    }
    return bits;
}

// Both bits give "\Seen \Deleted" and no known bit gives "", which SetFlags refuses.
std::string FlagsText(int bits) {
    std::string text;
    if (bits & kImapFlagSeen) text += "\\Seen";
    if (bits & kImapFlagDeleted) text += std::string(text.empty() ? "" : " ") + "\\Deleted";
    return text;
}

// A set of message numbers or UIDs: digits, ':', ',' and '*' only.
bool ValidSet(const std::string& set) {
    // Only the characters and the length (1 to 1000) are checked, which keeps spaces, quotes and
    // line breaks out of the command the set is pasted into.
    return !set.empty() && set.size() <= 1000 && set.find_first_not_of("0123456789:,*") == std::string::npos;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The fields of a packed INTERNALDATE: (shift, width) from the low end; bit 63 marks one.
struct DateField {
    // Each field sits at bit `shift` and is `width` bits wide: 2 for the day style, 5 for day, 4
    // for month, 14 each for year and zone. The last field ends at bit 57.
    int shift, width;
};
constexpr DateField kDayStyle{0, 2}, kDay{2, 5}, kMonth{7, 4}, kYear{11, 14}, kHour{25, 5}, kMinute{30, 6},
    kSecond{36, 6}, kZoneWest{42, 1}, kZone{43, 14};
// The marker makes every packed date non-zero, so 0 means no date.
constexpr uint64_t kDatePresent = 1ULL << 63;

uint64_t Put(DateField field, unsigned value) { return static_cast<uint64_t>(value) << field.shift; }
unsigned Get(uint64_t packed, DateField field) {
    return static_cast<unsigned>(packed >> field.shift) & ((1U << field.width) - 1);
}

// `count` digits at `at` of `text` as a number, -1 when they are not all digits.
int Digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

// Returns 0 for anything not in the exact form. Example: "17-Jul-1996 02:44:25 -0700" gives style
// 0, day 17, month 7, year 1996, 2:44:25 and zone west 700.
uint64_t PackImapDate(std::string_view text) {
    // The day: "dd", " d" or "d"; the rest is "-Mon-yyyy hh:mm:ss +zzzz".
    unsigned style = 0;
    // The style records how the day was written (two digits, a leading space, or one digit), so
    // ImapDateText can write it back the same way.
    size_t at = 2;
    int day = Digits(text, 0, 2);
    if (day < 0 && !text.empty() && text[0] == ' ') {
        style = 1;
        day = Digits(text, 1, 1);
    } else if (day < 0) {
        style = 2;
        day = Digits(text, 0, 1);
        at = 1;
    }
    // Each form leaves exactly 24 characters after the day, which also keeps every index into
    // `rest` below in range.
    if (day < 1 || day > 31 || text.size() != at + 24) return 0;
    const std::string_view rest = text.substr(at);
    if (rest[0] != '-' || rest[4] != '-' || rest[9] != ' ' || rest[12] != ':' || rest[15] != ':' ||
        rest[18] != ' ' || (rest[19] != '+' && rest[19] != '-'))
        return 0;
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        // The month name is matched without regard to case and stored as 1 to 12, so 0 means no
        // match.
        if (EqualsIgnoringCase(rest.substr(1, 3), kMonths[m])) month = m + 1;
    }
    const int year = Digits(rest, 5, 4), hour = Digits(rest, 10, 2), minute = Digits(rest, 13, 2),
              second = Digits(rest, 16, 2), zone = Digits(rest, 20, 4);
    // The zone is only checked to be four digits, which fit its 14 bits; second 60 is allowed as a
    // leap second.
    if (month == 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60 || zone < 0)
        return 0;
    return kDatePresent | Put(kDayStyle, style) | Put(kDay, static_cast<unsigned>(day)) | Put(kMonth, month) |
           Put(kYear, static_cast<unsigned>(year)) | Put(kHour, static_cast<unsigned>(hour)) |
           Put(kMinute, static_cast<unsigned>(minute)) | Put(kSecond, static_cast<unsigned>(second)) |
           Put(kZoneWest, rest[19] == '-') | Put(kZone, static_cast<unsigned>(zone));
}

std::string ImapDateText(uint64_t packed) {
    // A value that PackImapDate did not produce, 0 included, gives "" rather than a made-up date.
    if (!(packed & kDatePresent)) return "";
    const unsigned month = Get(packed, kMonth);
    if (month < 1 || month > 12) return "";
    // The fourth format covers style 3, which PackImapDate never writes, so every 2-bit style
    // indexes in range.
    static constexpr const char* kDayFormats[] = {"%02u", " %u", "%u", "%u"};
    char text[48];
    const int day = std::snprintf(text, sizeof text, kDayFormats[Get(packed, kDayStyle)], Get(packed, kDay));
    // The day's text is written first and the rest goes after it, at the count snprintf returned;
    // 48 bytes hold the 26-character longest form.
    std::snprintf(text + day, sizeof text - static_cast<size_t>(day), "-%s-%04u %02u:%02u:%02u %c%04u",
                  kMonths[month - 1], Get(packed, kYear), Get(packed, kHour), Get(packed, kMinute),
                  Get(packed, kSecond), Get(packed, kZoneWest) ? '-' : '+', Get(packed, kZone));
    return text;
}

// A size is kept in 40 bits: the low 32 in sizeLow and the next 8 in sizeHigh. Example:
// 5,000,000,000 is stored as sizeHigh 1 and sizeLow 705,032,704.
void ImapFetchEntry::SetSize(long long size) {
    // A negative size, which TakeFetch passes for a non-atom value, clears the has-size bit so
    // that no size is reported.
    if (size < 0) {
        bits &= static_cast<uint8_t>(~kHasSize);
        sizeLow = 0;
        sizeHigh = 0;
        return;
    }
    constexpr long long kMost = (1LL << 40) - 1;
    // Sizes at or above 2^40 are clamped to the largest that fits.
    size = std::min(size, kMost);
    sizeLow = static_cast<uint32_t>(size);
    sizeHigh = static_cast<uint8_t>(size >> 32);
    bits |= kHasSize;
}

Imap4Client::Imap4Client() {
    // Port 143 is plain IMAP; SetSecurityMode only turns security on or off and leaves the port as
    // set.
    SetPort(143);
    SetConnectTimeout(15);
    SetReceiveTimeout(15);
}

Imap4Client::~Imap4Client() {
    // The keep-alive thread uses this object, so it is joined before any member goes away.
    StopKeepAlive();
    // The socket is closed by the base; a LOGOUT here could call hooks of a subclass that
    // is already gone.
}

void Imap4Client::SetSecurityMode(int mode) {
    securityMode_ = mode;
    // Both SSL and STARTTLS turn security on; SocketOnConnected tells them apart by securityMode_.
    SetSecurityEnabled(mode == kSecuritySsl || mode == kSecurityStartTls);
}

std::string Imap4Client::NextTag() {
    char tag[24];
    // The trailing space belongs to the tag, so ReadResponse's prefix match on "A0001 " cannot
    // take a line tagged "A00012" for it.
    std::snprintf(tag, sizeof tag, "A%04d ", ++tagCounter_);
    return tag;
}

std::string Imap4Client::GetSelectedFolder() const {
    // Getters take the command lock, so they never read a value while a response is half taken in.
    std::lock_guard lock(commandLock_);
    return selectedFolder_;
}

long long Imap4Client::GetExistsCount() const {
    std::lock_guard lock(commandLock_);
    return existsCount_;
}

long long Imap4Client::GetUidValidity() const {
    std::lock_guard lock(commandLock_);
    return uidValidity_;
}

bool Imap4Client::HasCapability(const std::string& name) const {
    std::lock_guard lock(commandLock_);
    // Names are stored in upper case, so the query ignores case.
    return capabilities_.count(AsciiUpperCopy(name)) > 0;
}

int Imap4Client::GetFolder(int index, std::string& name) const {
    if (index < 0 || index >= GetFolderCount()) return kKitOutOfRange;
    name = folders_[static_cast<size_t>(index)].name;
    return kKitOk;
}

int Imap4Client::GetFetchResult(int index, ImapFetchRecord& record) const {
    if (index < 0 || index >= GetFetchResultCount()) return kKitOutOfRange;
    const ImapFetchEntry& entry = fetchResults_[static_cast<size_t>(index)];
    record.sequence = static_cast<long>(entry.sequence);
    record.uid = entry.uid;
    record.size = entry.Size();
    record.flags = entry.Flags();
    // The packed date is turned back into its text form, or "" when none came.
    record.internalDate = ImapDateText(entry.date);
    return kKitOk;
}

std::deque<ImapFetchEntry> Imap4Client::TakeFetchResults() {
    std::deque<ImapFetchEntry> taken;
    // The swap hands the entries over without copying and leaves the member empty.
    taken.swap(fetchResults_);
    return taken;
}

int Imap4Client::Connected() const {
    // After a broken exchange this reports the closed connection rather than "not connected" until
    // ConnectAndLogin or CloseSession clears broken_.
    if (broken_) return kKitConnectionClosed;
    return IsConnected() ? kKitOk : kKitNotConnected;
}

// Runs once the socket connects. It reads the greeting and, for STARTTLS, upgrades the connection,
// closing the socket on any failure it returns.
int Imap4Client::SocketOnConnected() {
    std::lock_guard lock(commandLock_);
    const auto fail = [&](int code) {
        SocketClose();
        return OnResult(code);
    };
    // A new connection starts with no known capabilities and fresh response counters for the
    // greeting.
    capabilities_.clear();
    responses_ = 0;
    responseBytes_ = 0;
    if (securityMode_ == kSecuritySsl) {
        // With SSL the handshake comes before the greeting, which is then read over TLS.
        const int handshake = KitClient::SocketOnConnected();
        if (handshake != kKitOk) return handshake;
        const int greeting = ReadResponse("");
        return greeting == kKitOk ? kKitOk : fail(greeting);
    }
    // A "* BYE" greeting refuses the session: said so with its line, not as a failed login.
    if (securityMode_ == kSecurityStartTls) {
        // Only a refusal stops the session here; the STARTTLS command follows over the plain
        // connection, and TLS starts only after its tagged OK.
        if (ReadResponse("") == kKitGreetingRefused) return fail(kKitGreetingRefused);
        const std::string tag = NextTag();
        if (SendString(tag) != kKitOk || SendString("STARTTLS\r\n") != kKitOk) return fail(kKitSendFailed);
        const int reply = ReadResponse(tag);
        if (reply != kKitOk) return fail(reply);
        // What the server said before TLS counts for nothing after it.
        capabilities_.clear();
        const int handshake = StartTls();
        if (handshake != kKitOk) SocketClose();
        return handshake;
    }
    // Security on with any other mode is refused before the greeting is read.
    if (GetSecurityEnabled()) return fail(kKitFailed);
    if (ReadResponse("") == kKitGreetingRefused) return fail(kKitGreetingRefused);
    return kKitOk;
}

int Imap4Client::ReadRawResponse(std::string& raw) {
    raw.clear();
    // A timeout while reading is reported as the response timing out.
    const auto mapped = [&](int code) -> int {
        if (code == kKitTimedOut) return kKitResponseTimeout;
        return code;
    };
    std::string line;
    // Literals of a response count together against the limit, its lines against theirs.
    const long long limit = maxLiteral_ > 0 ? std::min(maxLiteral_, kMaxImapLiteral) : kMaxImapLiteral;
    long long literals = 0;
    size_t lines = 0;
    for (;;) {
        if (IsAborted()) return kKitAborted;
        if (lines >= kMaxImapResponseText) return kKitTooLarge;
        // Each line may take at most what is left of the response's line-byte allowance, so long
        // lines cannot add up past kMaxImapResponseText.
        const int result = ReceiveLine(line, std::min(kMaxReplyLine, kMaxImapResponseText - lines));
        if (result != kKitOk) return mapped(result);
        // Whatever follows a first line until the tagged response is paced data.
        BeginPacedTransfer();
        lines += line.size();
        raw += line;
        const long long size = LiteralAtEnd(line);
        // A line that announces no literal ends the response; after a literal, the loop reads the
        // line that continues it.
        if (size < 0) return kKitOk;
        if (size > limit - literals) return kKitTooLarge;
        literals += size;
        size_t left = static_cast<size_t>(size);
        while (left > 0) {
            const size_t at = raw.size();
            // The buffer grows by at most 256 KiB per read and is shrunk back to the bytes
            // actually received.
            const size_t piece = std::min(left, kLiteralPiece);
            raw.resize(at + piece);
            const long n = SocketRecv(raw.data() + at, piece, kRecvChunk);
            if (n <= 0) {
                raw.resize(at);
                // An end of stream or a closed connection inside a literal is an incomplete
                // transfer; other errors keep their own code.
                if (n == 0 || LastError() == kKitConnectionClosed) return kKitTransferIncomplete;
                return mapped(LastError() != kKitOk ? LastError() : kKitReceiveFailed);
            }
            raw.resize(at + static_cast<size_t>(n));
            left -= static_cast<size_t>(n);
        }
    }
}

int Imap4Client::StatusCode(const std::string& status) const {
    // The text after the tag is matched by its first word: OK, NO, BAD, or anything else.
    if (StartsWithIgnoringCase(status, "OK")) return kKitOk;
    if (StartsWithIgnoringCase(status, "NO")) return kKitFailed;
    if (StartsWithIgnoringCase(status, "BAD")) return kKitImapBad;
    return kKitImapOther;
}

// `raw` is passed by reference because TakeFetch may move it into the body.
void Imap4Client::HandleUntagged(std::string& raw) {
    // "* " already checked by the caller.
    std::string_view rest(raw);
    rest.remove_prefix(2);
    // Status responses carry only their bracketed response code to TakeResponseCode; the text
    // after it is not kept.
    for (const char* status : {"OK ", "NO ", "BAD ", "PREAUTH ", "BYE "}) {
        if (StartsWithIgnoringCase(rest, status)) {
            TakeResponseCode(rest.substr(std::strlen(status)));
            return;
        }
    }
    if (StartsWithIgnoringCase(rest, "CAPABILITY ")) {
        TakeCapabilities(rest.substr(11));
    } else if (StartsWithIgnoringCase(rest, "LIST ")) {
        // LIST responses are kept only while ListServerFolders collects them.
        if (collectingFolders_) TakeFolder(rest.substr(5));
    } else {
        TakeNumbered(raw, rest);
    }
}

void Imap4Client::TakeResponseCode(std::string_view text) {
    // "[CAPABILITY ...]", "[UIDVALIDITY n]"; other codes are of no use to us.
    if (text.empty() || text[0] != '[') return;
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return;
    // The code is the text between '[' and the first ']'. Example: "[UIDVALIDITY 3857529045] ok"
    // gives uidValidity_ 3857529045.
    const std::string code(text.substr(1, close - 1));
    if (StartsWithIgnoringCase(code, "UIDVALIDITY ")) {
        uidValidity_ = std::strtoll(code.c_str() + 12, nullptr, 10);
    } else if (StartsWithIgnoringCase(code, "CAPABILITY ")) {
        TakeCapabilities(std::string_view(code).substr(11));
    }
}

void Imap4Client::TakeCapabilities(std::string_view list) {
    // Each announcement replaces the whole set, so names from before login or before TLS do not
    // remain.
    capabilities_.clear();
    Parser parser(list);
    for (Value v; parser.Next(v); v = Value()) capabilities_.insert(AsciiUpperCopy(v.text));
}

// Expects "(flags) delimiter name", e.g. "(\HasNoChildren) "/" INBOX". The name may be quoted, a
// literal or an atom, but not NIL or a list.
void Imap4Client::TakeFolder(std::string_view response) {
    Parser parser(response);
    Value flags, delimiter, name;
    if (!parser.Next(flags) || !parser.Next(delimiter) || !parser.Next(name)) return;
    if (flags.kind != Value::List || name.kind == Value::List || name.kind == Value::Nil) return;
    ImapFolder folder;
    folder.name = name.text;
    folder.delimiter = delimiter.kind == Value::Nil ? "" : delimiter.text;
    bool selectable = true;
    for (const Value& flag : flags.items) {
        if (EqualsIgnoringCase(flag.text, "\\Noselect") || EqualsIgnoringCase(flag.text, "\\NonExistent"))
            selectable = false;
        folder.flags += (folder.flags.empty() ? "" : " ") + flag.text;
    }
    // \Noselect and \NonExistent folders are skipped and do not count toward the bounds.
    if (!selectable) return;
    // folderNameBytes_ only grows while the sum stays within kMaxImapFolderNameBytes, so the
    // subtraction cannot wrap. overBound_ makes ReadResponse fail the command as too large.
    if (folders_.size() >= kMaxImapFolders ||
        folder.name.size() > kMaxImapFolderNameBytes - folderNameBytes_) {
        overBound_ = true;
        return;
    }
    folderNameBytes_ += folder.name.size();
    folders_.push_back(std::move(folder));
}

void Imap4Client::TakeNumbered(std::string& raw, std::string_view rest) {
    // "* n EXISTS", "* n EXPUNGE", "* n FETCH (...)", "* n RECENT".
    char* after = nullptr;
    // Only the first 32 characters are copied for the number, since `rest` may hold a whole mail
    // body.
    const std::string head(rest.substr(0, std::min<size_t>(rest.size(), 32)));
    const long long number = std::strtoll(head.c_str(), &after, 10);
    if (after == head.c_str() || *after != ' ') return;
    const size_t word = static_cast<size_t>(after - head.c_str()) + 1;
    const std::string_view what = rest.substr(word);
    if (StartsWithIgnoringCase(what, "EXISTS")) {
        existsCount_ = number;
        OnExists(number);
    } else if (StartsWithIgnoringCase(what, "EXPUNGE")) {
        // The count never goes below 0, even when more EXPUNGE responses come than it knows of.
        if (existsCount_ > 0) --existsCount_;
    } else if (StartsWithIgnoringCase(what, "FETCH ")) {
        // Unsolicited FETCH responses (flag changes) come between; only ours are kept.
        if (collectingFetch_) {
            // The items start after "FETCH ", which is 6 characters. Example: "* 12 FETCH (UID 5)"
            // gives word 3, so the '(' is at 2 + 3 + 6 = 11 in raw.
            TakeFetch(raw, static_cast<size_t>(rest.data() - raw.data()) + word + 6, number);
        }
    }
}

void Imap4Client::TakeFetch(std::string& raw, size_t itemsAt, long long number) {
    Parser parser(raw, itemsAt);
    Value items;
    if (!parser.Next(items) || items.kind != Value::List) return;
    ImapFetchEntry entry;
    long long uid = 0;
    Value* body = nullptr;
    // Items come as name and value pairs; an odd item left at the end is ignored.
    for (size_t i = 0; i + 1 < items.items.size(); i += 2) {
        const std::string name = AsciiUpperCopy(items.items[i].text);
        Value& value = items.items[i + 1];
        if (name == "UID") {
            uid = value.kind == Value::Atom ? std::strtoll(value.text.c_str(), nullptr, 10) : 0;
        } else if (name == "RFC822.SIZE") {
            entry.SetSize(value.kind == Value::Atom ? std::strtoll(value.text.c_str(), nullptr, 10) : -1);
        } else if (name == "FLAGS") {
            // FLAGS replaces only the \Deleted and \Seen bits, leaving the entry's other bits.
            entry.bits =
                static_cast<uint8_t>((entry.bits & ~(kImapFlagDeleted | kImapFlagSeen)) | FlagBits(value));
        } else if (name == "INTERNALDATE") {
            entry.date = value.kind == Value::String ? PackImapDate(value.text) : 0;
        } else if (name.rfind("BODY[", 0) == 0) {
            body = &value;
        }
    }
    if (bodyUid_ > 0) {
        // FetchBody keeps the first body of its UID and nothing else.
        if (uid != bodyUid_ || !body || bodyCame_) return;
        bodyCame_ = true;
        bodyNil_ = body->kind == Value::Nil;
        if (body->literalInPlace) {
            // The response itself becomes the body: a copy of a large mail would double the
            // memory it takes. Nothing reads the response after this.
            body_ = std::move(raw);
            // The response is cut to the literal's own bytes: first everything after its end, then
            // everything before its start.
            body_.resize(body->literalStart + body->literalSize);
            body_.erase(0, body->literalStart);
        } else {
            // A NIL body leaves text empty; FetchBody reports it as missing through bodyNil_.
            body_ = std::move(body->text);
        }
        return;
    }
    // A UID is a 32-bit number above 0; a response without one is a flag change of
    // another client, not part of the listing.
    if (uid <= 0 || uid > UINT32_MAX) return;
    if (fetchResults_.size() >= kMaxImapFetchRecords) {
        overBound_ = true;
        return;
    }
    entry.uid = static_cast<uint32_t>(uid);
    // A sequence number outside 32 bits is kept as 0, while the entry itself is still listed.
    entry.sequence = number > 0 && number <= UINT32_MAX ? static_cast<uint32_t>(number) : 0;
    fetchResults_.push_back(entry);
}

int Imap4Client::ReadResponse(const std::string& tag, bool wantContinuation) {
    // The paced transfer that ReadRawResponse begins is ended on every return from here.
    struct EndPace {
        KitClient& client;
        ~EndPace() { client.EndPacedTransfer(); }
    } endPace{*this};
    std::string raw;
    for (;;) {
        const int read = ReadRawResponse(raw);
        if (read != kKitOk) return read;
        // Every response counts, so that no endless stream of any kind holds the command.
        ++responses_;
        responseBytes_ += raw.size();
        // The counters run over every response of one command and are reset only by Exchange and
        // SocketOnConnected.
        if (responses_ > maxResponses_ || responseBytes_ > maxResponseBytes_) return kKitTooLarge;
        if (raw.rfind("* ", 0) == 0) {
            HandleUntagged(raw);
            if (overBound_) return kKitTooLarge;
            // An empty tag means the greeting: its first untagged line decides the result.
            if (tag.empty()) {
                // The greeting.
                std::string_view rest(raw);
                rest.remove_prefix(2);
                if (StartsWithIgnoringCase(rest, "OK") || StartsWithIgnoringCase(rest, "PREAUTH"))
                    return kKitOk;
                if (!keepAliveRunning_) NoteServerAnswer(rest);
                if (StartsWithIgnoringCase(rest, "BYE")) return kKitGreetingRefused;
                return kKitImapOther;
            }
            continue;
        }
        if (raw.rfind("+", 0) == 0) {
            // A "+" answers only a literal that Exchange is waiting to send; at any other time it
            // is skipped.
            if (wantContinuation) return kKitOk;
            continue;  // no literal of ours waits for it
        }
        if (!tag.empty() && raw.rfind(tag, 0) == 0) {
            // The status is the tagged line without its tag and without its line end, e.g. "OK
            // [CAPABILITY IMAP4rev1] Logged in".
            std::string status = raw.substr(tag.size());
            while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.pop_back();
            const size_t space = status.find(' ');
            // A response code after the status word is passed on as if it came untagged, so
            // TakeResponseCode keeps it.
            if (space != std::string::npos && status[space + 1] == '[') {
                // "OK [CAPABILITY ...] Logged in"
                std::string untagged = "* " + status;
                HandleUntagged(untagged);
            }
            const int code = StatusCode(status);
            if (!keepAliveRunning_) {
                // Kept short for FetchBody, which quotes it when a message is missing.
                lastStatus_ = status.substr(0, kMaxQuotedAnswer + 8);
                if (code != kKitOk) NoteServerAnswer(status);
            }
            // Ended instead of asking for the literal: the command is over, and never OK.
            if (wantContinuation && code == kKitOk) return kKitImapOther;
            return code;
        }
        // During the greeting any line that is neither untagged nor "+" is an unexpected answer.
        if (tag.empty()) return kKitImapOther;
        // A tagged response of another command: nothing of ours, keep reading.
    }
}

// Example: the value a"b becomes "a\"b". A value with 8-bit bytes is sent unchanged as a literal,
// since a quoted string cannot carry it.
Imap4Client::Piece Imap4Client::Argument(const std::string& value, bool secret) const {
    if (Has8Bit(value)) return Piece{value, true, secret};
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return Piece{quoted, false, secret};
}

// The command lock is taken again here while callers already hold it.
int Imap4Client::Execute(const std::vector<Piece>& pieces) {
    std::lock_guard lock(commandLock_);
    // Refused before anything is sent: the connection stays usable.
    for (const Piece& piece : pieces) {
        // A CR, LF or NUL inside a piece would end or cut the command early, so it is refused
        // before any byte is sent.
        if (HasLineBreakOrNul(piece.text)) return kKitBadCharacters;
    }
    const int state = Connected();
    if (state != kKitOk) return state;
    const int result = Exchange(pieces);
    // Anything but a tagged status leaves the exchange unfinished: the rest of a literal or
    // a late response could hold any line, a later command's tag too.
    if (result != kKitOk && result != kKitFailed && result != kKitImapBad && result != kKitImapOther) {
        broken_ = true;
        SocketClose();
    }
    return result;
}

int Imap4Client::Exchange(const std::vector<Piece>& pieces) {
    overBound_ = false;
    // The keep-alive's NOOP runs between the commands of the caller, who may still read
    // the answer of its last one.
    if (!keepAliveRunning_) {
        ForgetServerAnswer();
        lastStatus_.clear();
    }
    responses_ = 0;
    responseBytes_ = 0;
    const std::string tag = NextTag();
    std::string pending = tag;
    const auto flush = [&]() -> int {
        if (pending.empty()) return kKitOk;
        const int result = SendString(pending);
        pending.clear();
        return result;
    };
    for (const Piece& piece : pieces) {
        // A literal goes out as "{n}\r\n" with everything pending before it, and its bytes are
        // sent only after the server's "+".
        if (piece.literal) {
            pending += "{" + std::to_string(piece.text.size()) + "}\r\n";
            int result = flush();
            if (result == kKitOk) result = ReadResponse(tag, true);
            if (result != kKitOk) return result;
        }
        // A secret is sent alone, between OnSecret(true) and OnSecret(false), after everything
        // before it has gone out. For LOGIN that is the tag, LOGIN, the user and a space, then the
        // password, then the CRLF.
        if (piece.secret) {
            int result = flush();
            if (result != kKitOk) return result;
            OnSecret(true);
            result = SendString(piece.text);
            OnSecret(false);
            if (result != kKitOk) return result;
        } else {
            pending += piece.text;
        }
    }
    pending += "\r\n";
    const int sent = flush();
    if (sent != kKitOk) return sent;
    return ReadResponse(tag);
}

int Imap4Client::ConnectAndLogin(const std::string& host, const std::string& user,
                                 const std::string& password) {
    // Characters are checked before any open session is closed, so a bad argument leaves it
    // untouched.
    if (HasLineBreakOrNul(user) || HasLineBreakOrNul(password)) return OnResult(kKitBadCharacters);
    if (IsConnected()) CloseSession();
    // The keep-alive thread takes the command lock, so it is stopped before the lock is taken
    // here; joining it while holding the lock could wait forever.
    StopKeepAlive();
    std::lock_guard lock(commandLock_);
    broken_ = false;
    loggedIn_ = false;
    selectedFolder_.clear();
    const int connected = Connect(GetPort(), host, GetConnectTimeout());
    if (connected != kKitOk) return OnResult(connected);
    if (IsAborted()) return OnResult(kKitAborted);
    // The password is marked secret, so it is sent on its own.
    const int login = Execute({{"LOGIN "}, Argument(user), {" "}, Argument(password, true)});
    if (login != kKitOk) {
        // A refusal is the server's answer; a transport failure keeps its own code.
        return OnResult(
            login == kKitFailed || login == kKitImapBad || login == kKitImapOther ? kKitLoginFailed : login);
    }
    loggedIn_ = true;
    // Capabilities are asked for again after login, since they can change once the user is logged
    // in.
    const int capability = Capability();
    if (capability != kKitOk) return OnResult(capability);
    // The keep-alive starts only after a full login and capability exchange.
    StartKeepAlive();
    return OnResult(kKitOk);
}

int Imap4Client::Capability() {
    std::lock_guard lock(commandLock_);
    return OnResult(Execute("CAPABILITY"));
}

int Imap4Client::ListServerFolders(const std::string& reference, const std::string& pattern) {
    if (HasLineBreakOrNul(reference) || HasLineBreakOrNul(pattern)) return OnResult(kKitBadCharacters);
    std::lock_guard lock(commandLock_);
    // The list and its byte count are emptied first, so a failed LIST leaves no folders from the
    // previous call.
    folders_.clear();
    folderNameBytes_ = 0;
    collectingFolders_ = true;
    const int result = Execute({{"LIST "}, Argument(reference), {" "}, Argument(pattern)});
    collectingFolders_ = false;
    return OnResult(result);
}

int Imap4Client::SelectFolder(const std::string& name) {
    if (HasLineBreakOrNul(name)) return OnResult(kKitBadCharacters);
    std::lock_guard lock(commandLock_);
    if (!loggedIn_) return OnResult(kKitNotConnected);
    // Both are reset and then filled in by the untagged responses of SELECT, so values from the
    // previous folder never remain.
    existsCount_ = 0;
    uidValidity_ = 0;
    // A failed SELECT leaves no folder selected (RFC 3501 6.3.1).
    selectedFolder_.clear();
    const int result = Execute({{"SELECT "}, Argument(name)});
    if (result == kKitOk) selectedFolder_ = name;
    return OnResult(result);
}

int Imap4Client::FetchSummary(const std::string& set, bool byUid) {
    std::lock_guard lock(commandLock_);
    // Results are cleared even when the command is refused below.
    fetchResults_.clear();
    if (!loggedIn_) return OnResult(kKitNotConnected);
    if (selectedFolder_.empty()) return OnResult(kKitNoMailbox);
    if (!ValidSet(set)) return OnResult(kKitInvalidParameter);
    collectingFetch_ = true;
    const int result =
        Execute(std::string(byUid ? "UID " : "") + "FETCH " + set + " (RFC822.SIZE FLAGS UID INTERNALDATE)");
    collectingFetch_ = false;
    return OnResult(result);
}

int Imap4Client::FetchBody(long long uid, bool headerOnly, std::string& body, long long maxBytes) {
    body.clear();
    std::lock_guard lock(commandLock_);
    fetchResults_.clear();
    if (!loggedIn_) return OnResult(kKitNotConnected);
    if (selectedFolder_.empty()) return OnResult(kKitNoMailbox);
    if (uid <= 0) return OnResult(kKitInvalidParameter);
    collectingFetch_ = true;
    // A non-zero bodyUid_ switches TakeFetch to keeping the body of this UID instead of listing
    // entries.
    bodyUid_ = uid;
    bodyCame_ = false;
    bodyNil_ = false;
    body_.clear();
    maxLiteral_ = maxBytes;
    int result = Execute("UID FETCH " + std::to_string(uid) +
                         (headerOnly ? " (BODY.PEEK[HEADER])" : " (BODY.PEEK[])"));
    // All the body-fetch state is reset whatever the result, so later commands collect as usual.
    maxLiteral_ = 0;
    bodyUid_ = 0;
    collectingFetch_ = false;
    if (result == kKitOk) {
        // Flag updates of other messages may come between; ours carries the UID and the body.
        if (!bodyCame_ || bodyNil_) {
            // Deleted by another client, say: the server's word on it is its tagged line.
            NoteServerAnswer(lastStatus_);
            result = kKitMessageMissing;
        } else {
            body = std::move(body_);
        }
    }
    // Leaves no body in the member after the call, whether or not one was handed out.
    body_ = std::string();
    return OnResult(result);
}

int Imap4Client::SetFlags(const std::string& set, const std::string& how, int flagBits, bool byUid) {
    std::lock_guard lock(commandLock_);
    if (!loggedIn_) return OnResult(kKitNotConnected);
    if (selectedFolder_.empty()) return OnResult(kKitNoMailbox);
    // Example: SetFlags("1:3", "+FLAGS", kImapFlagSeen | kImapFlagDeleted, true) sends "UID STORE
    // 1:3 +FLAGS (\Seen \Deleted)".
    if (!ValidSet(set) || (how != "+FLAGS" && how != "-FLAGS" && how != "FLAGS") ||
        FlagsText(flagBits).empty())
        return OnResult(kKitInvalidParameter);
    return OnResult(Execute(std::string(byUid ? "UID " : "") + "STORE " + set + " " + how + " (" +
                            FlagsText(flagBits) + ")"));
}

int Imap4Client::ExpungeDeleted() {
    std::lock_guard lock(commandLock_);
    if (!loggedIn_) return OnResult(kKitNotConnected);
    if (selectedFolder_.empty()) return OnResult(kKitNoMailbox);
    return OnResult(Execute("EXPUNGE"));
}

int Imap4Client::UidExpunge(const std::string& uidSet) {
    std::lock_guard lock(commandLock_);
    if (!loggedIn_) return OnResult(kKitNotConnected);
    if (selectedFolder_.empty()) return OnResult(kKitNoMailbox);
    if (!ValidSet(uidSet)) return OnResult(kKitInvalidParameter);
    return OnResult(Execute("UID EXPUNGE " + uidSet));
}

int Imap4Client::CloseSession() {
    // The keep-alive is stopped before the lock is taken, as in ConnectAndLogin.
    StopKeepAlive();
    std::lock_guard lock(commandLock_);
    loggedIn_ = false;
    selectedFolder_.clear();
    // The session state is reset even when no connection is left to log out of.
    if (!IsConnected()) return kKitNotConnected;
    const int result = Execute("LOGOUT");
    // The socket is closed whatever LOGOUT returned, and broken_ is cleared so Connected reports
    // not connected.
    CloseSocket();
    broken_ = false;
    return OnResult(result);
}

void Imap4Client::StartKeepAlive() {
    // Any previous thread is stopped first, so only one keep-alive runs.
    StopKeepAlive();
    stopKeepAlive_ = false;
    keepAlive_ = std::thread([this] { KeepAliveLoop(); });
}

void Imap4Client::StopKeepAlive() {
    {
        std::lock_guard wait(keepAliveMutex_);
        // The flag is set under the keep-alive mutex, so the loop cannot miss the wake-up between
        // checking its predicate and waiting.
        stopKeepAlive_ = true;
    }
    keepAliveWake_.notify_all();
    // A thread cannot join itself, so a stop called from the keep-alive thread only sets the flag.
    if (keepAlive_.joinable() && keepAlive_.get_id() != std::this_thread::get_id()) keepAlive_.join();
}

void Imap4Client::KeepAliveLoop() {
    std::unique_lock wait(keepAliveMutex_);
    while (!stopKeepAlive_) {
        // Waits one interval, or less when woken by StopKeepAlive.
        keepAliveWake_.wait_for(wait, keepAliveInterval_, [&] { return stopKeepAlive_.load(); });
        if (stopKeepAlive_) break;
        // The wait mutex is released during the NOOP, so StopKeepAlive can set the flag while the
        // command lock is held.
        wait.unlock();
        try {
            std::lock_guard lock(commandLock_);
            // A NOOP is sent only on a usable, logged-in connection with a folder selected, and
            // never between the commands of a caller that holds the command lock.
            if (!stopKeepAlive_ && !broken_ && loggedIn_ && IsConnected() && !selectedFolder_.empty()) {
                keepAliveRunning_ = true;
                const int result = Execute("NOOP");
                keepAliveRunning_ = false;
                // A refusal is an answer; anything else leaves the connection in an unknown state.
                if (result != kKitOk && result != kKitFailed && result != kKitImapBad) broken_ = true;
            }
        } catch (...) {
            // An exception leaves the connection state unknown, so it is marked broken rather than
            // let out of the thread.
            keepAliveRunning_ = false;
            broken_ = true;
        }
        wait.lock();
    }
}

}  // namespace platform
