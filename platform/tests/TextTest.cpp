/*
 * Tests the platform text helpers: ASCII-only case comparison and conversion, trimming, display
 * escaping of control characters, Base64 with a choosable last digit, and an incremental CRC-32.
 * Each test calls the helpers directly and compares their results with fixed strings or numbers.
 * The case test switches the process locale and sets it back to "C" at its end, so tests that run
 * afterwards in the same process see the C locale again.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/Text.h"

namespace platform {
namespace {

TEST(PlatformText, CaseFoldingIsAsciiOnlyWhateverTheLocale) {
    // A German locale must not change how protocol words compare.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // Locale-dependent case functions could fold non-ASCII bytes under this locale, so every
    // expectation here would catch such folding.
    EXPECT_TRUE(EqualsIgnoringCase("INBOX", "inbox"));
    EXPECT_TRUE(EqualsIgnoringCase("Content-Type", "CONTENT-TYPE"));
    EXPECT_FALSE(EqualsIgnoringCase("\xc4", "\xe4"));  // Latin-1 umlauts stay distinct
    // A string that merely starts with the other is not equal: the lengths must match as well.
    EXPECT_FALSE(EqualsIgnoringCase("abc", "abcd"));
    EXPECT_TRUE(StartsWithIgnoringCase("Message/RFC822", "message/"));
    // A subject shorter than the prefix never starts with it, even though every byte it has
    // matches.
    EXPECT_FALSE(StartsWithIgnoringCase("mess", "message/"));
    // Only A-Z and a-z change; the high byte passes through either conversion unchanged.
    EXPECT_EQ(AsciiLowerCopy("I\xc4Z"), "i\xc4z");
    EXPECT_EQ(AsciiUpperCopy("i\xe4z"), "I\xe4Z");
    // EXPECT does not return on failure, so this reset is reached even when an expectation above
    // fails.
    std::setlocale(LC_ALL, "C");
}

TEST(PlatformText, TrimSetCutsOnlyTheEnds) {
    // Without a second argument the set covers at least space, tab, CR and LF; the inner space
    // survives because only the ends are cut.
    EXPECT_EQ(TrimSet(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimSet("..a.b..", "."), "a.b");
    // A string made only of set characters trims to empty rather than leaving one character.
    EXPECT_EQ(TrimSet(" \t "), "");
    EXPECT_EQ(TrimSet("", " "), "");
}

// Only what can end a line or steer a terminal is shown as its code; UTF-8 characters
// whose bytes look like C1 and bytes that are no UTF-8 at all stay.
TEST(PlatformText, EscapeControlsShowsControlsAndNothingElse) {
    struct Case {
        const char* name;
        std::string text, escaped;
    };
    // A control byte is shown as its decimal code in brackets, at least two digits wide ("[09]",
    // "[127]"). A C1 code written as a two-byte UTF-8 sequence becomes one code, while a stray
    // 0x80-0x9F byte is shown alone and any invalid or incomplete lead before it is kept. Literal
    // brackets and digits in the text pass unchanged.
    const Case cases[] = {
        {"every C0", std::string("\0\x01\t\n\x0b\x0c\r\x1b\x1f", 9), "[00][01][09][10][11][12][13][27][31]"},
        {"DEL", "a\x7fz", "a[127]z"},
        {"C1 in UTF-8, first and last", "\xc2\x80|\xc2\x9f", "[128]|[159]"},
        {"CSI in UTF-8", "\xc2\x9b[2J", "[155][2J"},
        {"C1 as lone bytes", "\x85|\x9b", "[133]|[155]"},
        {"C1 after an overlong lead", "\xc0\x9b", "\xc0[155]"},
        {"C1 after a cut sequence", "\xe2\x82", "\xe2[130]"},
        {"surrogate is no UTF-8", "\xed\xa0\x80", "\xed\xa0[128]"},
        {"no-break space and umlauts", "\xc2\xa0Müller ß", "\xc2\xa0Müller ß"},
        {"euro and emoji, continuation bytes 0x80-0x9F", "\xe2\x82\xac \xf0\x9f\x98\x80",
         "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"Latin-1 letters", "M\xfcller \xe4", "M\xfcller \xe4"},
        {"signs and brackets", "a:b/c=d \"e\" <f> | [27] % \\", "a:b/c=d \"e\" <f> | [27] % \\"},
        {"a time", "01:23:08", "01:23:08"},
        {"empty", "", ""},
    };
    // The case name goes into the failure message so a mismatch points at its row.
    for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.name;
}

TEST(PlatformText, Base64RoundTripsEveryLengthAndRefusesStrangers) {
    std::string data;
    // Lengths 0 to 299 cover every remainder modulo 3 and so every padding form. Each new byte is
    // i*37 cut to a char, which spreads the values over all 256 bytes, negative chars included.
    for (int i = 0; i < 300; ++i) {
        const std::string encoded = Base64Encode(data);
        // The encoder always pads to whole groups of four characters.
        EXPECT_EQ(encoded.size() % 4, 0u);
        std::string decoded;
        ASSERT_TRUE(Base64Decode(encoded, decoded)) << i;
        EXPECT_EQ(decoded, data) << i;
        // The byte is added after the checks, so the first pass checks the empty string.
        data.push_back(static_cast<char>(i * 37));
    }
    EXPECT_EQ(Base64Encode("Hello"), "SGVsbG8=");
    std::string out;
    EXPECT_TRUE(Base64Decode("SGVsbG8", out));  // unpadded
    EXPECT_EQ(out, "Hello");
    out.clear();
    // A character outside the alphabet makes the whole decode fail.
    EXPECT_FALSE(Base64Decode("SGV*bG8=", out));
    out.clear();
    // Padding before more data is refused, not skipped.
    EXPECT_FALSE(Base64Decode("SG=Vs", out));
}

// The last digit is the only one the two alphabets differ in.
TEST(PlatformText, Base64ValueTakesTheLastDigitOfItsAlphabet) {
    // -1 is the result for a character that is not a digit of the alphabet whose 63rd digit is
    // given.
    const struct {
        char c;
        char digit63;
        int expected;
    } cases[] = {
        {'A', '/', 0},  {'Z', '/', 25}, {'a', '/', 26}, {'z', ',', 51}, {'0', '/', 52},
        {'9', ',', 61}, {'+', '/', 62}, {'+', ',', 62}, {'/', '/', 63}, {',', ',', 63},
        {',', '/', -1}, {'/', ',', -1}, {'=', '/', -1}, {'&', ',', -1},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Value(c.c, c.digit63), c.expected) << c.c << " " << c.digit63;
}

TEST(PlatformText, Crc32MatchesTheCheckValueInAnyCut) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc32Update(0, check.data(), check.size()), 0xCBF43926u);
    // The cut runs from 0 to 9 inclusive, so an empty first or second part is covered too. Passing
    // the first result back as the start value must continue the same checksum. Crc32Update
    // therefore takes and returns the finished value, as the single call shows, and undoes that
    // step internally.
    for (size_t cut = 0; cut <= check.size(); ++cut) {
        const uint32_t first = Crc32Update(0, check.data(), cut);
        EXPECT_EQ(Crc32Update(first, check.data() + cut, check.size() - cut), 0xCBF43926u) << cut;
    }
}

}  // namespace
}  // namespace platform
