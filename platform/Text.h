#pragma once
// Small text routines every layer uses. ASCII only and independent of the process
// locale: the configuration program sets a German one, and protocol words, header
// names and file names must compare the same under it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Blanks and tabs; with CR and LF the whole white space of a line.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kWhiteSpace = " \t\r\n";

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLowerCopy(std::string_view text);
std::string AsciiUpperCopy(std::string_view text);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// A C0 control (NUL to 0x1F, TAB, CR and LF among them) or DEL: a byte no header value,
// address, log line or shown reply keeps as it is. A character from U+0080 on is none.
constexpr bool IsAsciiControl(char32_t code) { return code < 0x20 || code == 0x7F; }
constexpr bool IsAsciiControl(char c) { return IsAsciiControl(char32_t{static_cast<unsigned char>(c)}); }

// Whether a text holds CR, LF or NUL: such a text would end a command or request line
// early or be cut by the peer, so it is never put into one.
bool HasLineBreakOrNul(std::string_view text);

// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII), 0 where there is none.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// Where to cut `text` to at most `maxBytes`: before the UTF-8 character the cut would split
// (a character has at most three continuation bytes; a longer run is no UTF-8 and is cut
// where it stands); the whole size when it fits.
size_t Utf8CutPosition(std::string_view text, size_t maxBytes);

// `text` with every control character shown as its decimal code in brackets, at least two
// digits, the form the log uses for its own escapes: a C0 byte (NUL to 0x1F, TAB, CR and LF
// among them) and DEL ("[00]", "[27]", "[127]"), a C1 character in UTF-8 (C2 80 .. C2 9F)
// by its code point ("[155]"), and a byte 0x80 .. 0x9F outside a valid UTF-8 sequence by
// its value, since an 8-bit terminal reads it as C1. Everything else stays, invalid UTF-8
// too: it can neither end a line nor steer a terminal.
std::string EscapeControls(std::string_view text);

// `text` without the characters of `set` at both ends.
std::string_view TrimSet(std::string_view text, std::string_view set = kWhiteSpace);

// The value 0 .. 63 of a base64 digit, -1 for any other character; `digit63` is the
// alphabet's last digit ('/' standard, ',' in IMAP's modified UTF-7).
int Base64Value(char c, char digit63 = '/');

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Accepts padded and unpadded input; false on any character outside the alphabet or
// anything but '=' after the first '='. `out` gets the decoded bytes appended.
bool Base64Decode(std::string_view text, std::string& out);

// CRC-32 as ZIP uses it; start with 0 and pass the last result to go on.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t size);

}  // namespace platform
