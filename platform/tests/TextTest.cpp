#include "platform/Text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace platform {
namespace {

TEST(PlatformText, CaseFoldingIsAsciiOnlyWhateverTheLocale) {
    // A German locale must not change how protocol words compare.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_TRUE(EqualsIgnoringCase("INBOX", "inbox"));
    EXPECT_TRUE(EqualsIgnoringCase("Content-Type", "CONTENT-TYPE"));
    EXPECT_FALSE(EqualsIgnoringCase("\xc4", "\xe4"));  // Latin-1 umlauts stay distinct
    EXPECT_FALSE(EqualsIgnoringCase("abc", "abcd"));
    EXPECT_TRUE(StartsWithIgnoringCase("Message/RFC822", "message/"));
    EXPECT_FALSE(StartsWithIgnoringCase("mess", "message/"));
    EXPECT_EQ(AsciiLowerCopy("I\xc4Z"), "i\xc4z");
    EXPECT_EQ(AsciiUpperCopy("i\xe4z"), "I\xe4Z");
    std::setlocale(LC_ALL, "C");
}

TEST(PlatformText, TrimSetCutsOnlyTheEnds) {
    EXPECT_EQ(TrimSet(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimSet("..a.b..", "."), "a.b");
    EXPECT_EQ(TrimSet(" \t "), "");
    EXPECT_EQ(TrimSet("", " "), "");
}

TEST(PlatformText, Base64RoundTripsEveryLengthAndRefusesStrangers) {
    std::string data;
    for (int i = 0; i < 300; ++i) {
        const std::string encoded = Base64Encode(data);
        EXPECT_EQ(encoded.size() % 4, 0u);
        std::string decoded;
        ASSERT_TRUE(Base64Decode(encoded, decoded)) << i;
        EXPECT_EQ(decoded, data) << i;
        data.push_back(static_cast<char>(i * 37));
    }
    EXPECT_EQ(Base64Encode("Hello"), "SGVsbG8=");
    std::string out;
    EXPECT_TRUE(Base64Decode("SGVsbG8", out));  // unpadded
    EXPECT_EQ(out, "Hello");
    out.clear();
    EXPECT_FALSE(Base64Decode("SGV*bG8=", out));
    out.clear();
    EXPECT_FALSE(Base64Decode("SG=Vs", out));
}

TEST(PlatformText, Crc32MatchesTheCheckValueInAnyCut) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc32Update(0, check.data(), check.size()), 0xCBF43926u);
    for (size_t cut = 0; cut <= check.size(); ++cut) {
        const uint32_t first = Crc32Update(0, check.data(), cut);
        EXPECT_EQ(Crc32Update(first, check.data() + cut, check.size() - cut), 0xCBF43926u) << cut;
    }
}

}  // namespace
}  // namespace platform
