// Text and number routines shared by both programs. Texts are UTF-8 byte strings; the
// routines work on bytes, never depend on the process locale and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/StringListEasy.h"
#include "platform/Text.h"

// Replaces every occurrence of `search` in `text`, left to right, never re-scanning
// inserted text. An empty `search` changes nothing.
void ReplaceInString(std::string& text, std::string_view search, std::string_view replacement);

// A changed copy of `text`, as ReplaceInString.
std::string ReplacedCopy(std::string_view text, std::string_view search, std::string_view replacement);

// Equal but for the letter case of ASCII letters (never the locale's idea of case).
using platform::EqualsIgnoringCase;

std::string IntToString(int value);        // "%i"
std::string Int64ToString(int64_t value);  // "%lld"

// Decimal digits in groups of three joined by "." ("1.234.567"); a negative number gets a
// leading "-".
std::string FormatNumber(int64_t value);

// printf-style formatting into a text of any length ("%s" takes a C string: pass
// `.c_str()`). The compiler checks the arguments against the format.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Mode 1: the exact size as "1.234.567 Bytes". Any other mode: the size divided by 1024
// while above 2048, as "%.1f" without a trailing ".0", then " Byte", " KB", " MB", " GB",
// " TB" or " ?B" by the number of divisions ("2.9 KB").
std::string FormatSize(int64_t size, int mode);

// Every NUL byte of `text` becomes "~", so that the text survives C-string handling whole.
void MaskNulBytes(std::string& text);

// How often `character` occurs in `text`.
int CountCharInString(std::string_view text, char character);

// Cuts `text` at every occurrence of `separator`, trims each piece at both ends of every
// byte that occurs in the separator, and appends the non-empty pieces to `list` (emptied
// first when `clear`). Returns the list's element count afterwards. An empty separator
// cuts nothing: the whole text is one piece.
int SplitStringToList(std::string_view text, std::string_view separator, CStringListEasy& list, bool clear);

// A text made fit for a file name: "\" "/" ":" "*" "?" the double quote "<" ">" "|" "="
// blank "'" tab CR LF "%" become their decimal code in brackets ("[92]", "[09]"), then
// the UTF-8 umlauts ü ö ä Ü Ö Ä ß become "ue" "oe" "ae" "Ue" "Oe" "Ae" "ss". Everything
// else (the brackets too) stays.
std::string EscapeFileName(std::string_view text);

// As EscapeFileName, but the double quote, "<", ">" and the blank stay.
std::string EscapeLogText(std::string_view text);

// Only the control characters shown as their codes ("[27]"), for a foreign text in a log
// line that must neither end the line nor steer a terminal; see platform/Text.h.
using platform::EscapeControls;

// "_", "[" and "]" become "[95]", "[91]" and "[93]", a control byte (below 0x20, and
// 0x7F) its decimal code in brackets with at least two digits ("[09]", "[127]"); then
// every a-z becomes "_" and the upper-case letter, and every "-" becomes "[45]"
// ("Ab-c" gives "A_B[45]_C"). The result holds neither lower case nor the "-" that
// separates the parts of a queue file name, and two texts never give one result.
std::string EscapeLowerCase(std::string_view text);

// The Chilkat-style last-error text reduced to one line: the <ERROR> part and the
// <RAWRESPONSE> part (tags found without regard to case), whitespace folded to single
// blanks, the raw response also trimmed of "." at its ends; "error (raw)", whichever of
// the two is non-empty, or "unbekannter Fehler".
std::string GetErrorTextFromXml(std::string_view lastErrorText);

// The longest start of `text` of at most `maxBytes` bytes that ends at a character boundary
// (UTF-8): a width in the file is never met by cutting a character in two.
std::string CutAtCharacter(std::string_view text, size_t maxBytes);

// The leading decimal number of `text` after leading white space, with an optional sign,
// as atoi reads it; 0 without one; clamped to the 32-bit range instead of overflowing.
int StringToInt(std::string_view text);

// The sum of the first sizeInBytes / 4 elements of `values`, in 64 bits so that it
// cannot overflow for any array that fits in memory.
int64_t SumIntArray(const int32_t* values, size_t sizeInBytes);

// Joins two 32-bit halves into one 64-bit number.
int64_t MakeInt64(uint32_t low, uint32_t high);

// Keeps ASCII letters, digits, "_", ".", "-" and blank; every other byte becomes two
// upper-case hexadecimal digits ("a/b" gives "a2Fb", "ü" gives "C3BC").
void MakeSafeFileName(std::string& text);

// CRC-32 of ISO 3309 / ITU-T V.42 (reflected polynomial 0xEDB88320, final complement).
// A start value of 0 or 0xFFFFFFFF begins a new checksum; a former result continues it
// (so a running checksum that happens to be 0xFFFFFFFF cannot be continued).
uint32_t ComputeCrc32(const void* buffer, uint64_t length, uint32_t start = 0);
