/*
 * Checks the hex encryption pair end to end. EncryptToHex turns a secret and a text into
 * upper-case hex, DecryptFromHex turns it back, and every call gives a different result. A wrong
 * secret, altered or malformed hex, or an empty secret is refused without touching the output.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/Cipher.h"

using namespace platform;

TEST(Cipher, RoundTripGivesHexAndTheTextAgain) {
    for (const std::string& plain :
         std::vector<std::string>{"geheim", "", "mit Ümlaut und = ; \"quotes\"", std::string(300, 'x')}) {
        std::string hex, error, back;
        ASSERT_TRUE(EncryptToHex("k7v9xTHn8", plain, hex, error)) << error;
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        // Two hex digits per byte of 12 + text + 16 bytes: "geheim" (6 bytes) gives 2 * 34 = 68
        // digits, and the empty text still gives 56.
        EXPECT_EQ(hex.size(), 2 * (12 + plain.size() + 16));
        ASSERT_TRUE(DecryptFromHex("k7v9xTHn8", hex, back, error)) << error;
        EXPECT_EQ(back, plain);
    }
}

TEST(Cipher, EveryEncryptionDiffers) {
    std::string a, b, error;
    ASSERT_TRUE(EncryptToHex("s", "same", a, error));
    ASSERT_TRUE(EncryptToHex("s", "same", b, error));
    EXPECT_NE(a, b);
}

TEST(Cipher, RefusesWhatItCannotTrust) {
    std::string hex, error;
    ASSERT_TRUE(EncryptToHex("right", "password", hex, error));
    std::string flipped = hex;
    // Hex digit 30 lies in byte 15, past the first 12 bytes, so the flip alters the encrypted
    // part.
    flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string secret;
        std::string text;
    } cases[] = {
        {"wrong key", "wrong", hex},
        {"changed text", "right", flipped},
        {"no hex", "right", "not hex at all!"},
        {"odd length", "right", hex.substr(1)},
        {"too short", "right", "00112233"},
        {"no secret", "", hex},
    };
    for (auto& c : cases) {
        // Pre-filled so the check below proves that a refusal writes nothing to the output.
        std::string out = "untouched";
        error.clear();
        EXPECT_FALSE(DecryptFromHex(c.secret, c.text, out, error)) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
        EXPECT_NE(error.find("<ERROR>"), std::string::npos) << c.what;
    }
    std::string lower = hex, out;
    // Lower-case hex is accepted too, though encryption emits only upper case.
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    EXPECT_TRUE(DecryptFromHex("right", lower, out, error));
    EXPECT_EQ(out, "password");
    EXPECT_FALSE(EncryptToHex("", "x", hex, error));
}
