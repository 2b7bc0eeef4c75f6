/*
 * Converts IMAP folder names between modified UTF-7 and UTF-8. Decoding copies plain characters
 * and passes each "&...-" run to DecodeRun, which turns base64 into UTF-16 units and then into
 * UTF-8 through AppendUtf8. Encoding copies printable ASCII, reads each other run into code points
 * with NextCodePoint, splits those into UTF-16 units and writes them as base64 between "&" and
 * "-".
 */
#include "foundation/ModifiedUtf7.h"

#include <cstdint>
#include <vector>

#include "platform/Text.h"

namespace {

// The base64 digits of modified UTF-7: the usual alphabet with ',' in place of '/'.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Writes one code point as one to four UTF-8 bytes; callers pass only values up to 0x10FFFF that
// are not lone surrogates.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The base64 run between "&" and "-"; false when it is no valid modified UTF-7.
bool DecodeRun(std::string_view run, std::string& out) {
    std::vector<uint16_t> units;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : run) {
        const int value = platform::Base64Value(c, ',');
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        // Every 16 bits gathered make one UTF-16 unit; the mask keeps only the leftover bits, so
        // at most 21 bits are ever held.
        if (count >= 16) {
            count -= 16;
            units.push_back(static_cast<uint16_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    // Only zero padding bits may remain, fewer than a base64 digit's worth.
    if (count >= 6 || bits != 0 || units.empty()) return false;
    // Built apart and appended only on success, so a rejected run leaves `out` untouched for the
    // caller to copy as written.
    std::string decoded;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t unit = units[i];
        // A high surrogate must be followed by a low one; D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            AppendUtf8(decoded, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        } else {
            AppendUtf8(decoded, unit);
        }
    }
    out += decoded;
    return true;
}

// The next code point of UTF-8 text; an invalid byte counts as its Latin-1 code point.
uint32_t NextCodePoint(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    }
    // Invalid lead bytes (0x80..0xC1, 0xF5 and up) and sequences cut off by the end fall back to
    // the lead byte's Latin-1 value; a lone 0xE9 at the end yields U+00E9.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return lead;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return lead;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, values past 0x10FFFF and encoded surrogates fall back the same way,
    // advancing one byte only.
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return lead;
    }
    i += static_cast<size_t>(length);
    return cp;
}

}  // namespace

std::string DecodeModifiedUtf7(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const size_t end = text.find('-', i + 1);
        if (end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        if (end == i + 1) {
            out += '&';
        } else if (!DecodeRun(text.substr(i + 1, end - i - 1), out)) {
            // A malformed run is copied with its "&" and "-" as written.
            out.append(text.substr(i, end - i + 1));
        }
        i = end + 1;
    }
    return out;
}

std::string EncodeModifiedUtf7(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Printable ASCII passes through; "&" is escaped as "&-".
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
            if (c == '&') out += '-';
            ++i;
            continue;
        }
        // A run of characters outside printable ASCII, as UTF-16BE in base64.
        std::vector<uint16_t> units;
        while (i < text.size()) {
            const unsigned char d = static_cast<unsigned char>(text[i]);
            // Stops at the next printable byte; UTF-8 lead and continuation bytes are all 0x80 or
            // above, so a multi-byte character never splits the run, while control bytes join it.
            if (d >= 0x20 && d <= 0x7E) break;
            const uint32_t cp = NextCodePoint(text, i);
            if (cp >= 0x10000) {
                units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<uint16_t>(cp));
            }
        }
        out += '&';
        uint32_t bits = 0;
        int count = 0;
        for (const uint16_t unit : units) {
            bits = (bits << 16) | unit;
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += kAlphabet[(bits >> count) & 0x3F];
            }
            bits &= (1u << count) - 1;
        }
        // Leftover bits are padded with zeros to a whole digit; U+00E9 gives digits A and O with
        // four bits left, 1001 padded to 100100 = 'k', so "&AOk-".
        if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
        out += '-';
    }
    return out;
}
