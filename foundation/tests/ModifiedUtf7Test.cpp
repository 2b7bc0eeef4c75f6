#include <gtest/gtest.h>

#include "foundation/ModifiedUtf7.h"

namespace {

struct Pair {
    const char* encoded;
    const char* decoded;
};

// Both directions: the server's form and the shown name.
const Pair kPairs[] = {
    {"INBOX", "INBOX"},
    {"&-", "&"},
    {"Tom &- Jerry", "Tom & Jerry"},
    {"&AOQ-", "\xC3\xA4"},  // ä
    {"&APY-", "\xC3\xB6"},  // ö
    {"&APw-", "\xC3\xBC"},  // ü
    {"&AMQ-", "\xC3\x84"},  // Ä
    {"&ANY-", "\xC3\x96"},  // Ö
    {"&ANw-", "\xC3\x9C"},  // Ü
    {"&AN8-", "\xC3\x9F"},  // ß
    {"Gr&APw-&AN8-e",
     "Gr\xC3\xBC\xC3\x9F"
     "e"},  // adjacent runs decode
    {"&AOQA9gD8AMQA1gDcAN8-", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F"},
    // RFC 3501 5.1.3 example
    {"~peter/mail/&U,BTFw-/&ZeVnLIqe-",
     "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair (U+1F600)
    {"Entw&APw-rfe/2024", "Entw\xC3\xBCrfe/2024"},
};

TEST(ModifiedUtf7Test, DecodesServerForms) {
    for (const Pair& pair : kPairs) EXPECT_EQ(DecodeModifiedUtf7(pair.encoded), pair.decoded) << pair.encoded;
}

TEST(ModifiedUtf7Test, EncodesShownNamesBackToServerForm) {
    for (const Pair& pair : kPairs) {
        if (std::string(pair.encoded) == "Gr&APw-&AN8-e") {
            // One run for adjacent characters, as the RFC asks of an encoder.
            EXPECT_EQ(EncodeModifiedUtf7(pair.decoded), "Gr&APwA3w-e");
            continue;
        }
        EXPECT_EQ(EncodeModifiedUtf7(pair.decoded), pair.encoded) << pair.encoded;
    }
}

TEST(ModifiedUtf7Test, MalformedRunsStayAsWritten) {
    const char* cases[] = {
        "&AOQ",     // no closing "-"
        "a&AO?-b",  // not the base64 alphabet
        "&AO-",     // 12 bits: no whole UTF-16 unit
        "&AOR-",    // non-zero padding bits
        "&2D0-",    // a lone high surrogate
        "&3gA-",    // a lone low surrogate
        "&AOQ/-",   // "/" is plain base64, not modified
        "&",
    };
    for (const char* text : cases) EXPECT_EQ(DecodeModifiedUtf7(text), text) << text;
    // A malformed run does not spoil a good one after it.
    EXPECT_EQ(DecodeModifiedUtf7("&AO?-&APw-"), "&AO?-\xC3\xBC");
}

TEST(ModifiedUtf7Test, ControlCharactersAndInvalidUtf8AreEncoded) {
    EXPECT_EQ(EncodeModifiedUtf7(std::string("a\tb")), "a&AAk-b");
    // A Latin-1 "ü" that is no UTF-8 is taken as U+00FC.
    EXPECT_EQ(EncodeModifiedUtf7("\xFC"), "&APw-");
    EXPECT_EQ(DecodeModifiedUtf7(EncodeModifiedUtf7("\xE2\x82\xAC 5")), "\xE2\x82\xAC 5");
}

}  // namespace
