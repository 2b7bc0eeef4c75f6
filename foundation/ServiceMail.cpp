/*
 * Builds the service's outgoing mails as text. Each header value first has its invalid UTF-8
 * replaced and its control bytes blanked. It is then either folded at blanks as plain ASCII or
 * turned into base64 encoded words. The body is repaired and encoded quoted-printable.
 * ComposeServiceMail calls these pieces in a fixed header order and ends the header block with an
 * empty line. Message-IDs combine the time, the process id, a per-process counter and a random
 * salt drawn once, with the host name as the domain when it is a plain host name.
 */
#include "foundation/ServiceMail.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/Text.h"

namespace {

// The bytes written in place of each byte that starts no valid UTF-8 sequence.
constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr size_t kFoldWidth = 78;  // lines under this where possible
// The SMTP limit for one line in characters, not counting its CRLF.
constexpr size_t kMaxLine = 998;

// Only blank through tilde pass, so any byte of a multibyte character fails the test.
bool IsPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// Line breaks and other controls have no place in a header value.
std::string HeaderText(std::string_view value) {
    // Repair comes first, so the control pass sees whole characters; every control byte becomes a
    // blank, so CR and LF can no longer start a new header line.
    std::string text = RepairUtf8(value);
    for (char& c : text) {
        if (platform::IsAsciiControl(c)) c = ' ';
    }
    return text;
}

// Encoded words of at most 39 bytes of text each (64 characters with the frame), never
// splitting a character.
std::vector<std::string> EncodedWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size()) {
            const size_t n = std::max<size_t>(platform::Utf8SequenceLength(text, end), 1);
            // 39 bytes give 52 base64 characters, and the 12-character frame brings the word to
            // 64; a character that would cross the limit starts the next word.
            if (end + n - i > 39) break;
            end += n;
        }
        words.push_back("=?UTF-8?B?" + platform::Base64Encode(text.substr(i, end - i)) + "?=");
        i = end;
    }
    return words;
}

// "Name:" and `tokens` joined by blanks, folded (CRLF and a blank) before a token that
// would make the line reach kFoldWidth; never before the first token.
std::string Fold(std::string line, const std::vector<std::string>& tokens) {
    size_t lineStart = 0;
    bool any = false;
    for (const std::string& token : tokens) {
        // The line is measured from its last fold; the blank plus the token must stay below
        // kFoldWidth, so a 70-byte line folds before a 7-byte token (70 + 1 + 7 = 78).
        if (any && line.size() - lineStart + 1 + token.size() >= kFoldWidth) {
            // The blank added below follows the CRLF and marks the next line as a continuation.
            line += "\r\n";
            lineStart = line.size();
        }
        line += ' ';
        line += token;
        any = true;
    }
    return line;
}

std::vector<std::string> SplitAtBlanks(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        // When no blank is left, find returns npos and min turns it into the text end; runs of
        // blanks give no empty words.
        const size_t end = std::min(text.find(' ', i), text.size());
        if (end > i) words.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

std::string MessageIdDomain() {
    char name[256] = {};
    // One byte is held back so the name stays terminated even if gethostname fills the buffer; on
    // failure a reserved .invalid domain is used.
    if (gethostname(name, sizeof name - 1) != 0) return "zorvan.invalid";
    std::string host = name;
    // Names that are empty or longer than 200 bytes fall back to the same domain, and so do names
    // with anything but ASCII letters, digits, "-" and ".".
    if (host.empty() || host.size() > 200) return "zorvan.invalid";
    for (const char c : host) {
        // ASCII only: the locale's isalnum takes a Latin-1 letter in a Latin-1 locale.
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '.') return "zorvan.invalid";
    }
    return host;
}

std::string NewMessageId(time_t now) {
    static std::atomic<unsigned> counter{0};
    // Two 32-bit draws form one 64-bit salt, drawn once per process, so ids of separate runs with
    // the same time, pid and counter are unlikely to repeat.
    static const unsigned long long salt = std::random_device{}() * 4294967296ULL + std::random_device{}();
    char id[128];
    // The counter is atomic, so concurrent calls in one process get distinct numbers.
    std::snprintf(id, sizeof id, "%lld.%d.%u.%llx", static_cast<long long>(now), static_cast<int>(getpid()),
                  ++counter, salt);
    return "<" + std::string(id) + "@" + MessageIdDomain() + ">";
}

// An address goes into the header as it is, minus what could break the header.
std::string CleanAddress(std::string_view address) {
    // Control bytes become blanks first, then blanks at both ends are trimmed; inner blanks stay.
    return std::string(platform::TrimSet(HeaderText(address), " "));
}

}  // namespace

std::string RepairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = platform::Utf8SequenceLength(text, i);
        // A length of 0 marks a byte that starts no well-formed sequence; only that byte is
        // replaced and the scan resumes at the next, so a valid character right after it is kept.
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view CutToWholeCharacter(std::string_view tail) {
    size_t skip = 0;
    while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
    return tail.substr(skip);
}

std::string FormatMailDate(time_t time) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm local{};
    localtime_r(&time, &local);
    // tm_gmtoff is in seconds east of UTC. It is taken in minutes and split into hours and
    // minutes: 3600 gives 60 and "+0100"; -16200 gives -270 and "-0430".
    const long offset = local.tm_gmtoff / 60;
    const long absolute = offset < 0 ? -offset : offset;
    char text[64];
    // The modulo keeps both indexes inside the name tables.
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7],
                  local.tm_mday, months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, offset < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return text;
}

std::string FormatTextHeader(std::string_view name, std::string_view value) {
    const std::string text = HeaderText(value);
    const std::string head = std::string(name) + ":";
    if (IsPrintableAscii(text)) {
        // Folding only at blanks; a word too long for any line is encoded instead.
        std::vector<std::string> words = SplitAtBlanks(text);
        // A value that already holds "=?" is encoded, so it cannot be read as an encoded word.
        bool fits = text.find("=?") == std::string::npos;
        // Each word, its leading blank and a CRLF must stay under 998 minus "Name:"; one oversized
        // word sends the whole value to encoding.
        for (const std::string& word : words) fits = fits && word.size() + 2 < kMaxLine - head.size();
        // Double blanks and blanks at either end would be lost by splitting and rejoining, so such
        // values are encoded instead. An empty value passes here and gives just "Name:".
        if (fits && text.find("  ") == std::string::npos &&
            (text.empty() || (text.front() != ' ' && text.back() != ' ')))
            return Fold(head, words);
    }
    // Decoders drop the blanks between adjacent encoded words, so folding here adds no blanks to
    // the value.
    return Fold(head, EncodedWords(text));
}

std::string FormatMailbox(std::string_view name, std::string_view address) {
    const std::string cleanName = CleanAddress(name);
    const std::string cleanAddress = CleanAddress(address);
    // Without a name only the cleaned address is written, without angle brackets.
    if (cleanName.empty()) return cleanAddress;
    std::string display;
    if (IsPrintableAscii(cleanName)) {
        display = "\"";
        for (const char c : cleanName) {
            // Inside the quoted string the quote and the backslash get a backslash before them;
            // other printable ASCII goes in unchanged.
            if (c == '"' || c == '\\') display += '\\';
            display += c;
        }
        display += "\"";
    } else {
        // A non-ASCII name becomes encoded words separated by single blanks, without quotes.
        for (const std::string& word : EncodedWords(cleanName))
            display += (display.empty() ? "" : " ") + word;
    }
    return display + " <" + cleanAddress + ">";
}

std::string EncodeQuotedPrintable(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t i = 0;
    // `<=` gives an empty text one pass, which writes a single CRLF.
    while (i <= text.size()) {
        size_t end = text.find_first_of("\r\n", i);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        const std::string_view line = text.substr(i, end - i);
        if (last && line.empty() && i > 0) break;  // a text ending in a line break

        std::string encoded;
        size_t width = 0;
        for (size_t k = 0; k < line.size(); ++k) {
            const auto c = static_cast<unsigned char>(line[k]);
            const bool atEnd = k + 1 == line.size();
            std::string piece;
            // Printable ASCII other than "=" passes unchanged, and so do blank and tab unless they
            // end the line. A "." opening a line is encoded, so no SMTP line starts with a dot,
            // and so is every byte above 126.
            if ((c >= 33 && c <= 126 && c != '=' && !(k == 0 && c == '.')) ||
                ((c == ' ' || c == '\t') && !atEnd)) {
                piece = static_cast<char>(c);
            } else {
                // Written as "=" and two upper-case hex digits: the byte 0xC3 gives "=C3".
                piece = {'=', hex[c >> 4], hex[c & 15]};
            }
            // Room for the soft break "=" unless this is the line's last piece.
            const size_t limit = atEnd ? 76 : 75;
            // A piece is never split, so an encoded triple moves whole to the next line.
            if (width + piece.size() > limit) {
                encoded += "=\r\n";
                width = 0;
                // After a soft break the dot opens a new line, so it is encoded there too.
                if (piece == ".") piece = "=2E";
            }
            encoded += piece;
            width += piece.size();
        }
        out += encoded;
        out += "\r\n";
        if (last) break;
        // CRLF counts as one break, and so does a lone CR or LF, so "a\r\n", "a\n" and "a\r"
        // encode alike.
        i = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        // A break that ends the text adds no empty line: "a\n" gives "a\r\n", not "a\r\n\r\n".
        if (i == text.size()) break;
    }
    return out;
}

std::string ComposeServiceMail(const std::string& fromAddress, const std::string& fromName,
                               const std::string& toAddress, const std::string& toName,
                               const std::string& subject, const std::string& body, time_t now) {
    std::string mail;
    // The header fields go in this order, then the MIME fields that declare UTF-8 and
    // quoted-printable, then the empty line that ends the header.
    mail += "Date: " + FormatMailDate(now) + "\r\n";
    mail += "Message-ID: " + NewMessageId(now) + "\r\n";
    mail += "From: " + FormatMailbox(fromName, fromAddress) + "\r\n";
    mail += "To: " + FormatMailbox(toName, toAddress) + "\r\n";
    mail += FormatTextHeader("Subject", subject) + "\r\n";
    mail += "MIME-Version: 1.0\r\n";
    mail += "Content-Type: text/plain; charset=UTF-8\r\n";
    mail += "Content-Transfer-Encoding: quoted-printable\r\n";
    mail += "\r\n";
    // The body is repaired before encoding, so its bytes are valid UTF-8 as the header declares.
    mail += EncodeQuotedPrintable(RepairUtf8(body));
    return mail;
}
