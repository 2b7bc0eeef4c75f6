/*
 * Byte-level helpers for replacing, escaping, formatting, splitting and parsing text, which use no
 * locale and keep no state. The two escape functions share one table, walked in order and applied
 * through ReplaceInString. The log variant skips the rows whose flag is false. GetErrorTextFromXml
 * finds its tags in an upper-cased copy and cuts the parts from the original, which relies on both
 * having equal byte positions.
 */
#include "foundation/TextRoutines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using platform::TrimSet;

// One row of the escape table: `from` is replaced by `to`, and a false `escapedInLogText` keeps
// the row out of EscapeLogText.
struct Replacement {
    std::string_view from;
    std::string_view to;
    bool escapedInLogText;
};

// The order matters only in that the bracket codes come before the umlauts; neither
// produces text that a later row would match.
constexpr Replacement kFileNameEscapes[] = {
    {"\\", "[92]", true},     {"/", "[47]", true},      {":", "[58]", true},      {"*", "[42]", true},
    {"?", "[63]", true},      {"\"", "[34]", false},    {"<", "[60]", false},     {">", "[62]", false},
    {"|", "[124]", true},     {"=", "[61]", true},      {" ", "[32]", false},     {"'", "[39]", true},
    {"\t", "[09]", true},     {"\r", "[13]", true},     {"\n", "[10]", true},     {"%", "[37]", true},
    {"\xC3\xBC", "ue", true}, {"\xC3\xB6", "oe", true}, {"\xC3\xA4", "ae", true}, {"\xC3\x9C", "Ue", true},
    {"\xC3\x96", "Oe", true}, {"\xC3\x84", "Ae", true}, {"\xC3\x9F", "ss", true},
};

// Each row is applied to the whole text in table order, so a row sees the output of the rows
// before it.
std::string Escape(std::string_view text, bool logText) {
    std::string result(text);
    for (const Replacement& row : kFileNameEscapes) {
        if (!logText || row.escapedInLogText) ReplaceInString(result, row.from, row.to);
    }
    return result;
}

// Tabs, CR and LF become blanks, runs of blanks one blank, blanks at the ends go.
std::string FoldWhitespace(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        // A blank is dropped when the result already ends in one, so "a \t\n b" gives "a b" before
        // the trim.
        if (c == ' ' && !result.empty() && result.back() == ' ') continue;
        result.push_back(c);
    }
    return std::string(TrimSet(result, " "));
}

// The text between the first `startTag` and the first `endTag` behind it; `upper` is
// the upper-case copy of `text` in which both tags are searched.
std::string_view TaggedPart(std::string_view text, std::string_view upper, std::string_view startTag,
                            std::string_view endTag) {
    // An empty view comes back both when a tag is missing and when nothing stands between the
    // tags; callers treat both alike.
    const size_t start = upper.find(startTag);
    if (start == std::string_view::npos) return {};
    const size_t begin = start + startTag.size();
    // The end tag is searched only behind the start tag, so an end tag before it is ignored.
    const size_t end = upper.find(endTag, begin);
    if (end == std::string_view::npos) return {};
    // The part is cut from the original text, not from the upper-case copy, so it keeps its case.
    return text.substr(begin, end - begin);
}

}  // namespace

void ReplaceInString(std::string& text, std::string_view search, std::string_view replacement) {
    // An empty search would match at every position and never advance.
    if (search.empty()) return;
    size_t pos = text.find(search);
    // Without a match the text stays as it is and no copy is built.
    if (pos == std::string::npos) return;
    std::string result;
    result.reserve(text.size());
    size_t from = 0;
    while (pos != std::string::npos) {
        result.append(text, from, pos - from);
        result.append(replacement);
        // The search continues behind the match, so inserted text is never matched again:
        // replacing "a" by "aa" in "aa" gives "aaaa".
        from = pos + search.size();
        pos = text.find(search, from);
    }
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

std::string ReplacedCopy(std::string_view text, std::string_view search, std::string_view replacement) {
    std::string result(text);
    ReplaceInString(result, search, replacement);
    return result;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // A second copy of the argument list is needed because the measuring vsnprintf consumes
    // `args`.
    va_copy(again, args);
    // The length is measured first; zero or a negative result (a format error) leaves the text
    // empty.
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // Size + 1 lets vsnprintf write all `length` characters plus its terminator into the
        // string's buffer.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string IntToString(int value) {
    // 16 bytes hold any 32-bit int with sign and terminator; "-2147483648" is 11 characters.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%i", value);
    return buffer;
}

std::string Int64ToString(int64_t value) {
    // 24 bytes hold the 20 characters of "-9223372036854775808" plus the terminator.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    return buffer;
}

std::string FormatNumber(int64_t value) {
    // The magnitude in unsigned arithmetic: -INT64_MIN does not fit in int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string result;
    result.reserve(digits.size() + digits.size() / 3 + 1);
    if (value < 0) result.push_back('-');
    // The first group takes the leftover 1 or 2 digits, or a full 3. 1234567 has 7 digits, so the
    // lead is 1 and the result is "1", then ".234", then ".567".
    const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    result.append(digits, 0, lead);
    for (size_t i = lead; i < digits.size(); i += 3) {
        result.push_back('.');
        result.append(digits, i, 3);
    }
    return result;
}

std::string FormatSize(int64_t size, int mode) {
    if (mode == 1) return FormatNumber(size) + " Bytes";
    double scaled = static_cast<double>(size);
    int divisions = 0;
    // Division goes on only while the value is above 2048, so 2048 stays "2048 Byte". 3000 becomes
    // 2.9296875 and reads "2.9 KB"; negative sizes are never divided.
    while (scaled > 2048) {
        scaled /= 1024;
        ++divisions;
    }
    // Not printf: a process locale set by a caller (the configuration program's) would make "2,9".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, scaled, std::chars_format::fixed, 1);
    std::string text(buffer, result.ptr);
    // A trailing ".0" is dropped, so 5120 reads "5 KB" rather than "5.0 KB".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    static constexpr const char* kUnits[] = {" Byte", " KB", " MB", " GB", " TB"};
    // Five units cover up to four divisions; a fifth, for sizes beyond 2048 TB, gets " ?B".
    text += divisions < 5 ? kUnits[divisions] : " ?B";
    return text;
}

int CountCharInString(std::string_view text, char character) {
    return static_cast<int>(std::count(text.begin(), text.end(), character));
}

int SplitStringToList(std::string_view text, std::string_view separator, CStringListEasy& list, bool clear) {
    if (clear) list.RemoveAll();
    // Each piece is trimmed of every byte that occurs in the separator, not of the separator as a
    // whole: with separator ", " the piece " a," becomes "a".
    auto addPiece = [&](std::string_view piece) {
        piece = TrimSet(piece, separator);
        if (!piece.empty()) list.AddTail(std::string(piece));
    };
    if (separator.empty()) {
        addPiece(text);
        return list.GetCount();
    }
    // Cutting text + separator at every separator: the last piece ends at the added one.
    size_t from = 0;
    // `<=` runs one more pass when the text ends in a separator; that pass yields an empty piece,
    // which addPiece drops. An empty text likewise adds nothing.
    while (from <= text.size()) {
        size_t found = text.find(separator, from);
        if (found == std::string_view::npos) found = text.size();
        addPiece(text.substr(from, found - from));
        from = found + separator.size();
    }
    return list.GetCount();
}

std::string EscapeFileName(std::string_view text) { return Escape(text, false); }

std::string EscapeLogText(std::string_view text) { return Escape(text, true); }

std::string EscapeLowerCase(std::string_view text) {
    std::string result;
    result.reserve(text.size() * 2);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "_" and the brackets are escaped too, so no two texts give one result.
        if (c == '_') {
            result.append("[95]");
        } else if (c == '[') {
            result.append("[91]");
        } else if (c == ']') {
            result.append("[93]");
        } else if (platform::IsAsciiControl(c)) {
            char code[8];
            // The 8-byte buffer fits the longest code, "[127]", and its terminator.
            std::snprintf(code, sizeof code, "[%02u]", static_cast<unsigned>(byte));
            result.append(code);
        } else if (c >= 'a' && c <= 'z') {
            result.push_back('_');
            result.push_back(platform::AsciiUpper(c));
        } else if (c == '-') {
            result.append("[45]");
        } else {
            result.push_back(c);
        }
    }
    return result;
}

std::string GetErrorTextFromXml(std::string_view lastErrorText) {
    // ASCII-only upper-casing keeps every byte where it was, so positions found in the
    // copy are positions in the text.
    const std::string upper = platform::AsciiUpperCopy(lastErrorText);
    const std::string error = FoldWhitespace(TaggedPart(lastErrorText, upper, "<ERROR>", "</ERROR>"));
    // After folding, the raw part also loses its leading and trailing dots: " OK.\n" gives "OK".
    const std::string raw = std::string(
        TrimSet(FoldWhitespace(TaggedPart(lastErrorText, upper, "<RAWRESPONSE>", "</RAWRESPONSE>")), "."));
    if (!error.empty() && !raw.empty()) return error + " (" + raw + ")";
    if (!error.empty()) return error;
    if (!raw.empty()) return raw;
    return "unbekannter Fehler";
}

// Each memchr starts at the last hit, which now holds "~", so the search moves on; its length is
// the number of bytes left to the end.
void MaskNulBytes(std::string& text) {
    // memchr, not a byte loop: mails are large and NUL bytes rare.
    for (char* p = text.data();
         (p = static_cast<char*>(std::memchr(p, '\0', text.data() + text.size() - p)));)
        *p = '~';
}

int StringToInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate the magnitude and stop growing it once it is beyond any int.
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once the magnitude passes INT_MAX, further digits are read but not added. It stays below
        // 10 * INT_MAX + 10, well inside int64_t, so "99999999999" clamps to INT_MAX.
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (text[i] - '0');
    }
    const int64_t value = negative ? -magnitude : magnitude;
    // Negating before the clamp lets "-2147483648" give INT_MIN exactly, because its magnitude
    // 2147483648 fits in int64_t.
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

int64_t SumIntArray(const int32_t* values, size_t sizeInBytes) {
    int64_t sum = 0;
    // A null pointer gives 0 whatever the size; the bytes of a trailing partial element are
    // ignored.
    const size_t count = values ? sizeInBytes / sizeof(int32_t) : 0;
    for (size_t i = 0; i < count; ++i) sum += values[i];
    return sum;
}

int64_t MakeInt64(uint32_t low, uint32_t high) {
    // With low 1 and high 2 the result is 0x200000001, which is 8589934593.
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

void MakeSafeFileName(std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // The test uses fixed ASCII ranges, not the locale, so each byte of a UTF-8 character is
        // written as its own pair of hex digits.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '.' || c == '-' || c == ' ';
        if (keep) {
            result.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            result.push_back(kHex[byte >> 4]);
            result.push_back(kHex[byte & 0x0F]);
        }
    }
    text = std::move(result);
}

uint32_t ComputeCrc32(const void* buffer, uint64_t length, uint32_t start) {
    // A start of 0xFFFFFFFF is turned into 0 before the platform update, which is why both values
    // begin anew; the 64-bit length is narrowed to size_t.
    return platform::Crc32Update(start == 0xFFFFFFFFu ? 0 : start, buffer, static_cast<size_t>(length));
}

std::string CutAtCharacter(std::string_view text, size_t maxBytes) {
    // The platform's Utf8CutPosition chooses the cut, so a multibyte character is never split; the
    // start up to there is copied out.
    return std::string(text.substr(0, platform::Utf8CutPosition(text, maxBytes)));
}
