/*
 * ASCII case mapping and comparison, UTF-8 checks, control escaping, trimming, base64 and CRC-32,
 * none of them touching the process locale. Utf8CutPosition and EscapeControls build on the
 * continuation-byte test, and EscapeControls takes Utf8SequenceLength to tell a valid multi-byte
 * character from a stray byte.
 */
#include "platform/Text.h"

#include <array>
#include <cstdio>

namespace platform {

std::string AsciiLowerCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string AsciiUpperCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool HasLineBreakOrNul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; the bare literal would end at it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void AppendCode(std::string& out, unsigned code) {
    char buffer[8];
    // At least two digits: 0 gives "[00]", 127 gives "[127]"; a byte value fits the buffer.
    std::snprintf(buffer, sizeof buffer, "[%02u]", code);
    out += buffer;
}

}  // namespace

// Requires at < text.size(). Leads C0, C1, F5 to FF and bare continuation bytes give 0; the
// narrowed second-byte range rejects overlong forms, surrogates and code points above U+10FFFF,
// e.g. E0 9F 80 gives 0.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0, checked before any later byte is read.
    if (at + length > text.size()) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!IsContinuation(static_cast<unsigned char>(text[at + i]))) return 0;
    }
    return length;
}

size_t Utf8CutPosition(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t keep = maxBytes;
    // text[keep] exists because the text is longer than maxBytes. For "aé" (61 C3 A9) and maxBytes
    // 2, text[2] is a continuation byte, so keep moves to 1 and the "é" goes whole.
    for (int step = 0; step < 3 && keep > 0 && IsContinuation(static_cast<unsigned char>(text[keep])); ++step)
        --keep;
    // Still at a continuation byte after three steps (or at the start): no UTF-8 character, so the
    // cut stays at maxBytes.
    return IsContinuation(static_cast<unsigned char>(text[keep])) ? maxBytes : keep;
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (IsAsciiControl(text[i])) {
            AppendCode(out, byte);
            ++i;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
        } else if (const size_t length = Utf8SequenceLength(text, i); length != 0) {
            // In a valid C2 sequence the second byte equals the code point, so C2 9B becomes
            // "[155]".
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (byte == 0xC2 && second <= 0x9F)
                AppendCode(out, second);  // U+0080 .. U+009F
            else
                out.append(text, i, length);
            i += length;
        } else {
            // A stray byte 0x80 to 0x9F is escaped by its value; A0 to FF stays as it is.
            if (byte <= 0x9F)
                AppendCode(out, byte);
            else
                out += static_cast<char>(byte);
            ++i;
        }
    }
    return out;
}

std::string_view TrimSet(std::string_view text, std::string_view set) {
    const size_t first = text.find_first_not_of(set);
    // An empty text or one made only of set characters gives an empty view.
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int Base64Value(char c, char digit63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == digit63) return 63;
    return -1;
}

std::string Base64Encode(std::string_view data) {
    std::string out;
    out.reserve(4 * ((data.size() + 2) / 3));
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two digits and "==", two give three digits and "=": "M" (0x4D0000)
    // becomes "TQ==".
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < data.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
    uint32_t bits = 0;
    int count = 0;
    size_t i = 0;
    // Decoding stops at the first '='. Each digit adds six bits, and a byte comes out whenever
    // eight are gathered; bits left over below eight are dropped, so unpadded input decodes too:
    // in "TQ", 19 and 16 make 1232 in 12 bits, and 1232 >> 4 gives 77, 'M'.
    for (; i < text.size() && text[i] != '='; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) return false;
        // The mask keeps only the last 24 bits; at most 12 of them are ever still needed.
        bits = ((bits << 6) | static_cast<uint32_t>(value)) & 0xffffff;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    for (; i < text.size(); ++i) {
        if (text[i] != '=') return false;
    }
    return true;
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
    // The byte table for the reflected polynomial is built on first use and then shared.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Inverting on entry and on exit lets a result be passed back in to go on; null data leaves
    // the value unchanged.
    crc = ~crc;
    for (size_t i = 0; bytes && i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace platform
