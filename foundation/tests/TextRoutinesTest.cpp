/*
 * Table tests for the text routines: replacing, integer and size formatting, splitting, the
 * escapes for file names, log text and lower case, reading error XML, integer parsing, CRC-32,
 * unbounded formatting and cutting UTF-8 at a character. Each case lists input and expected
 * output, and the failure message names the input. One test switches the process locale to German
 * and restores it before it compares.
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/TextRoutines.h"

namespace {

// Input and expected output for the escaping and parsing tables.
struct TextCase {
    std::string input;
    std::string expected;
};

}  // namespace

TEST(TextRoutines, ReplaceInStringNeverRescansItsOwnOutput) {
    struct Case {
        std::string text, search, replacement, expected;
    };
    // "aaa" with "aa" gives "ba": the scan resumes after each replacement, so the overlapping
    // match at index 1 is never taken.
    const std::vector<Case> cases = {
        {"a-b-c", "-", "--", "a--b--c"},  // replacement holds the search text
        {"aaa", "aa", "b", "ba"},         // left to right, no overlap
        {"abc", "", "x", "abc"},          // empty search changes nothing
        {"abc", "abc", "", ""},           //
        {"x\r\ny\r\n", "\r\n", "\n", "x\ny\n"},
        {"no match", "zz", "y", "no match"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        ReplaceInString(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << "text '" << c.text << "' search '" << c.search << "'";
        EXPECT_EQ(ReplacedCopy(c.text, c.search, c.replacement), c.expected);
    }
}

TEST(TextRoutines, IntegersAsDecimalText) {
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(IntToString(-42), "-42");
    EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
    EXPECT_EQ(Int64ToString(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Int64ToString(3000000000LL), "3000000000");
}

TEST(TextRoutines, FormatNumberGroupsOfThreeWithInnerZeros) {
    // Inner groups keep three digits (1001 gives "1.001"), and INT64_MIN comes out in full.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0"},
        {999, "999"},
        {1000, "1.000"},
        {1001, "1.001"},
        {1234567, "1.234.567"},
        {100200300, "100.200.300"},
        {-1234, "-1.234"},
        {INT64_MIN, "-9.223.372.036.854.775.808"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(FormatNumber(value), expected) << value;
}

TEST(TextRoutines, FormatSizeExactAndScaled) {
    struct Case {
        int64_t size;
        int mode;
        std::string expected;
    };
    // Mode 1 gives exact grouped bytes. Mode 0 keeps a unit until the value passes 2048 of it:
    // 2048 stays "Byte", 1048576 is "1024 KB". 3000000000 / 1024^3 = 2.79 shows as "2.8", so it
    // rounds. A unit past the known ones shows as "?B".
    const std::vector<Case> cases = {
        {1234567, 1, "1.234.567 Bytes"},
        {999, 1, "999 Bytes"},
        {0, 1, "0 Bytes"},
        {3000000000LL, 1, "3.000.000.000 Bytes"},
        {3000000000LL, 0, "2.8 GB"},
        {0, 0, "0 Byte"},
        {2048, 0, "2048 Byte"},
        {2049, 0, "2 KB"},
        {3000, 0, "2.9 KB"},
        {1048576, 0, "1024 KB"},
        {5242880, 2, "5 MB"},
        {5LL << 40, 0, "5 TB"},
        {INT64_MAX, 0, "8 ?B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSize(c.size, c.mode), c.expected) << c.size << " mode " << c.mode;
}

// The configuration program sets a German process locale (through Qt); a size must read the
// same there, not "2,9 KB".
TEST(TextRoutines, FormatSizeIgnoresTheProcessLocale) {
    // Each size in modes 0 and 1, so index 4 is 3000 in mode 0.
    const int64_t sizes[] = {0, 2049, 3000, 1234567, 3000000000LL, INT64_MAX};
    auto formatAll = [&] {
        std::vector<std::string> texts;
        for (const int64_t size : sizes) {
            texts.push_back(FormatSize(size, 0));
            texts.push_back(FormatSize(size, 1));
        }
        return texts;
    };
    const std::vector<std::string> inC = formatAll();
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no de_DE.UTF-8 locale (scripts/setup.sh makes it)";
    const std::vector<std::string> inGerman = formatAll();
    // The saved locale is restored before any EXPECT, so a failure does not leave the German
    // locale to later tests; if setlocale fails, the skip returns with the locale unchanged.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(inGerman, inC);
    EXPECT_EQ(inGerman[4], "2.9 KB");
}

TEST(TextRoutines, CountCharInString) {
    EXPECT_EQ(CountCharInString("a,b,,c", ','), 3);
    EXPECT_EQ(CountCharInString("", ','), 0);
    // Built with an explicit length of 4, so both NUL bytes count.
    EXPECT_EQ(CountCharInString(std::string("a\0b\0", 4), '\0'), 2);
}

TEST(TextRoutines, SplitStringToListTrimsEverySeparatorCharacterAndDropsEmptyPieces) {
    struct Case {
        std::string text, separator;
        std::vector<std::string> expected;
    };
    // The whole separator string cuts, then each of its characters is trimmed from the pieces'
    // ends and empty pieces vanish. ", " cuts "a, b,c , d" into "a", "b,c " and "d"; an empty
    // separator returns the text untouched.
    const std::vector<Case> cases = {
        {"  one   two ", " ", {"one", "two"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"a;;b;", ";", {"a", "b"}},
        {"single", ";", {"single"}},
        // Cut only at ", "; the pieces then lose "," and " " at their ends.
        {"a, b,c , d", ", ", {"a", "b,c", "d"}},
        {",x, ,y,", ", ", {"x", "y"}},
        {"a@x.de\r\nb@y.de\r\n", "\r\n", {"a@x.de", "b@y.de"}},
        {" whole text ", "", {" whole text "}},
    };
    for (const Case& c : cases) {
        CStringListEasy list;
        const int count = SplitStringToList(c.text, c.separator, list, true);
        EXPECT_EQ(list.Items(), c.expected) << "text '" << c.text << "' separator '" << c.separator << "'";
        EXPECT_EQ(count, static_cast<int>(c.expected.size()));
    }
}

TEST(TextRoutines, SplitStringToListAppendsUnlessCleared) {
    CStringListEasy list{"old"};
    // The count is the list's size afterwards (old + 2 = 3), not the number of pieces added.
    EXPECT_EQ(SplitStringToList("a b", " ", list, false), 3);
    EXPECT_EQ(list, (CStringListEasy{"old", "a", "b"}));
    EXPECT_EQ(SplitStringToList("c", " ", list, true), 1);
    EXPECT_EQ(list, (CStringListEasy{"c"}));
}

TEST(TextRoutines, EscapeFileNameAndLogText) {
    // Every byte that file-name escaping replaces; each becomes its decimal code in brackets, at
    // least two digits ("[09]"). Log text keeps '"', '<', '>' and blanks, so addresses stay
    // readable.
    const std::string every = "\\/:*?\"<>|= '\t\r\n%";
    const std::vector<TextCase> fileName = {
        {"M\xC3\xBCller: a/b", "Mueller[58][32]a[47]b"},
        {every, "[92][47][58][42][63][34][60][62][124][61][32][39][09][13][10][37]"},
        {"\xC3\xBC\xC3\xB6\xC3\xA4\xC3\x9C\xC3\x96\xC3\x84\xC3\x9F", "ueoeaeUeOeAess"},
        {"[92]", "[92]"},                // brackets stay, so an escaped text is stable
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // other UTF-8 letters stay whole
        {"\xFC", "\xFC"},                // a Latin-1 byte is no umlaut in UTF-8
    };
    for (const TextCase& c : fileName) EXPECT_EQ(EscapeFileName(c.input), c.expected) << c.input;

    const std::vector<TextCase> logText = {
        {"M\xC3\xBCller: a/b", "Mueller[58] a[47]b"},
        {every, "[92][47][58][42][63]\"<>[124][61] [39][09][13][10][37]"},
        {"\"Stra\xC3\x9F"
         "e\" <x@y>",
         "\"Strasse\" <x@y>"},
    };
    for (const TextCase& c : logText) EXPECT_EQ(EscapeLogText(c.input), c.expected) << c.input;
}

TEST(TextRoutines, EscapeLowerCaseLeavesNoLowerCaseAndNoDash) {
    // A lower-case letter becomes '_' plus its capital; '_', '-', brackets and controls become
    // bracketed decimal codes ("[127]", NUL as "[00]"), so the mapping is one to one; bytes above
    // 127 stay.
    const std::vector<TextCase> cases = {
        {"Ab-c", "A_B[45]_C"},
        {"xyz", "_X_Y_Z"},
        {"ABC-123", "ABC[45]123"},
        {"a[45]", "_A[91]45[93]"},
        {"\xC3\xBC", "\xC3\xBC"},
        {"", ""},
        {"_A", "[95]A"},
        {"[]", "[91][93]"},
        {std::string("a\tb\r\n\x01\x7F\0", 8), "_A[09]_B[13][10][01][127][00]"},
        {"~ !", "~ !"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(EscapeLowerCase(c.input), c.expected) << c.input;

    // Names that differ only in case stay apart (the file system compares bytes).
    EXPECT_NE(EscapeLowerCase("ab"), EscapeLowerCase("AB"));
    // Texts that gave one name before "_" and the brackets were escaped.
    const std::pair<const char*, const char*> formerTwins[] = {
        {"a", "_A"}, {"-", "[45]"}, {"\t", "[09]"}, {"a-b", "_A[45]_B"}};
    for (const auto& [one, other] : formerTwins)
        EXPECT_NE(EscapeLowerCase(one), EscapeLowerCase(other)) << one << " / " << other;
}

TEST(TextRoutines, GetErrorTextFromXmlMakesOneLine) {
    // The first ERROR element, matched in any case, with whitespace runs made one blank; a
    // RAWRESPONSE follows in parentheses, without dots and blanks at its ends. A closing tag
    // before the opening one, or nothing left, gives "unbekannter Fehler".
    const std::vector<TextCase> cases = {
        {"", "unbekannter Fehler"},
        {"Connect failed without any tags", "unbekannter Fehler"},
        {"<ERROR>Login failed\r\n\tbad   password</ERROR>", "Login failed bad password"},
        {"<error> Connect failed </error>\r\n<RawResponse>-ERR denied.\r\n</rawresponse>",
         "Connect failed (-ERR denied)"},
        {"<RAWRESPONSE>..-ERR [AUTH] Nope...</RAWRESPONSE>", "-ERR [AUTH] Nope"},
        {"<Error>Zugriff f\xC3\xBCr M\xC3\xBCller verweigert</Error>",
         "Zugriff f\xC3\xBCr M\xC3\xBCller verweigert"},
        {"</ERROR>early end<ERROR>no end", "unbekannter Fehler"},
        {"<ERROR></ERROR><RAWRESPONSE> . </RAWRESPONSE>", "unbekannter Fehler"},
        {"<ERROR>first</ERROR><ERROR>second</ERROR>", "first"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(GetErrorTextFromXml(c.input), c.expected) << c.input;
}

TEST(TextRoutines, StringToIntReadsTheLeadingNumberWithoutOverflow) {
    // Skips leading whitespace, takes one sign and stops at the first non-digit; values beyond the
    // int range clamp to INT_MAX or INT_MIN, and no digits give 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"42", 42},
        {"  -7x", -7},
        {"+5", 5},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"\t\n12", 12},
        {"2147483647", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"-2147483648", INT_MIN},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(StringToInt(text), expected) << "'" << text << "'";
}

TEST(TextRoutines, SumIntArrayCountsWholeElementsAndDoesNotOverflow) {
    const int32_t values[] = {1, 2, 3, INT32_MAX, INT32_MAX};
    // The size is in bytes: 12 bytes are three elements, 10 bytes only two whole ones (1 + 2 = 3);
    // the sum is 64-bit, so two INT32_MAX values do not overflow.
    EXPECT_EQ(SumIntArray(values, 12), 6);
    EXPECT_EQ(SumIntArray(values, 10), 3);  // a partial element is not read
    EXPECT_EQ(SumIntArray(values, sizeof values), 6 + 2LL * INT32_MAX);
    EXPECT_EQ(SumIntArray(nullptr, 8), 0);
}

TEST(TextRoutines, MakeInt64JoinsHalves) {
    // First the low half, then the high half: a high half of 0xFFFFFFFF makes the result negative,
    // -2^32 + 5.
    EXPECT_EQ(MakeInt64(0xFFFFFFFFu, 0), 4294967295LL);
    EXPECT_EQ(MakeInt64(0, 1), 4294967296LL);
    EXPECT_EQ(MakeInt64(5, 0xFFFFFFFFu), -4294967296LL + 5);
}

TEST(TextRoutines, MakeSafeFileNameHexForEveryOtherByte) {
    // Letters, digits, blanks, '_', '.' and '-' stay; any other byte becomes two upper-case hex
    // digits with no marker ("a/b" gives "a2Fb").
    const std::vector<TextCase> cases = {
        {"Report 2024_01.txt-v2", "Report 2024_01.txt-v2"},
        {"a/b", "a2Fb"},
        {"C:\\x", "C3A5Cx"},
        {"\xC3\xBC", "C3BC"},
        {std::string("\x01\0", 2), "0100"},
        {"\xFF", "FF"},
    };
    for (const TextCase& c : cases) {
        std::string text = c.input;
        MakeSafeFileName(text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(TextRoutines, Crc32StandardValuesAndContinuation) {
    const std::string check = "123456789";
    // The standard CRC-32 check value; a start of 0 or 0xFFFFFFFF gives the same result, and the
    // two-argument call also gives the standard value.
    EXPECT_EQ(ComputeCrc32(check.data(), check.size(), 0), 0xCBF43926u);
    EXPECT_EQ(ComputeCrc32(check.data(), check.size(), 0xFFFFFFFFu), 0xCBF43926u);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(ComputeCrc32(fox.data(), fox.size()), 0x414FA339u);
    EXPECT_EQ(ComputeCrc32("", 0, 0), 0u);

    // A former result continues the checksum, at every cut point.
    for (size_t cut = 0; cut <= check.size(); ++cut) {
        const uint32_t first = ComputeCrc32(check.data(), cut, 0);
        EXPECT_EQ(ComputeCrc32(check.data() + cut, check.size() - cut, first), 0xCBF43926u) << "cut " << cut;
    }
}

TEST(TextRoutines, FormatTextHasNoLengthLimit) {
    EXPECT_EQ(
        FormatText("Fehler beim verbinden zu \"%s\" auf Port %i (%s)", "mail.example.org", 995, "Timeout"),
        "Fehler beim verbinden zu \"mail.example.org\" auf Port 995 (Timeout)");
    const std::string big(100000, 'x');
    // A 100000-byte argument comes out whole.
    EXPECT_EQ(FormatText("[%s]", big.c_str()).size(), big.size() + 2);
    EXPECT_EQ(FormatText("%s", ""), "");
}

TEST(TextRoutines, CutAtCharacterNeverSplitsOne) {
    // At most maxBytes bytes, backing up so no multi-byte character is cut: the three-byte euro
    // sign with 2 gives "".
    const struct {
        const char* text;
        size_t maxBytes;
        const char* expected;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a\xC3\xBC", 2, "a"},
        {"a\xC3\xBC", 3, "a\xC3\xBC"},
        {"\xE2\x82\xAC", 2, ""},
        {"\xE2\x82\xACx", 3, "\xE2\x82\xAC"},
        {"", 0, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CutAtCharacter(c.text, c.maxBytes), c.expected) << c.text << " " << c.maxBytes;
}
