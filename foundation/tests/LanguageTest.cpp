/*
 * Tests LanguageClass text lookup. The fixture writes its own file with one [German] section,
 * makes the INI layer forget that path, and sets section and file. GetString cuts a value to 1023
 * bytes, turns \r, \n and \t escapes in either case into control characters, and fills %1..%4 in
 * one pass. Text that a parameter brings in is never read again as a mark or escape. A missing or
 * empty key gives a bracketed notice naming key, section, file and system error.
 * GetLanguageStringWithParams finds the key for a numeric code through GetStringIDName. The last
 * three tests check the shipped file against that table.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/LanguageClass.h"
#include "foundation/MessageTexts.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"

namespace {

const std::string kShippedFile = std::string(ZORVAN_SOURCE_DIR) + "/foundation/zorvan.language";

// A language file of our own in a temporary folder, section "German".
class LanguageFile : public ::testing::Test {
  protected:
    void Write(const std::string& lines) {
        WriteFile(file_, "[German]\r\n" + lines);
        // Every case rewrites the same path, so what the INI layer holds for it is dropped before
        // the next lookup.
        platform::IniForget(file_);
        language_.SetLanguageSection("German");
        language_.SetLanguageFile(file_);
    }

    // Builds the expected notice, including its leading and trailing blank. The error defaults to
    // ENOENT, the file-not-found case.
    std::string Missing(const std::string& key, const std::string& section, const std::string& file,
                        int error = ENOENT) {
        return " [Cannot find languagestring '" + key + "' for '" + section + "' in '" + file + "' (" +
               GetSystemErrorText(error) + ")] ";
    }

    TempDir dir_{"zorvan language"};
    const std::string file_ = dir_ / "zorvan.language";
    LanguageClass language_;
};

}  // namespace

TEST_F(LanguageFile, EscapesOfTheTextThenParametersInOnePass) {
    struct Case {
        std::string value;
        std::vector<std::string> params;  // p1..p4
        std::string expected;
    };
    // Only %1..%4 are marks; %0, %5 and a lone % stay. In "%%1%" the first % is not followed by a
    // mark digit and stays, and then %1 becomes x. A value that fills to nothing gives an empty
    // result, not the notice.
    const std::vector<Case> cases = {
        {R"(%1\n%2)", {"erster", "zweiter", "", ""}, "erster\nzweiter"},
        {"%2 %1 %2 %4 %3", {"a", "b", "c", "d"}, "b a b d c"},
        {"100% von %1%", {"5", "", "", ""}, "100% von 5%"},
        {"%5 %0 %", {"a", "b", "c", "d"}, "%5 %0 %"},
        {"%%1%", {"x", "", "", ""}, "%x%"},
        {"%1", {"", "", "", ""}, ""},  // a value that fills to nothing stays empty
        // What a parameter brings in is neither a mark nor an escape:
        {"Ordner %1 fehlt", {"100%2", "B", "", ""}, "Ordner 100%2 fehlt"},
        {"%1", {"x%2y", "B", "", ""}, "x%2y"},
        {"%1", {"%2%3%4", "b", "c", "d"}, "%2%3%4"},
        {"%1", {R"(Zeile\nZwei)", "", "", ""}, R"(Zeile\nZwei)"},
        {R"(Antwort:\t%2)", {"", R"(-ERR C:\temp\n)", "", ""}, "Antwort:\t-ERR C:\\temp\\n"},
        {"%2", {"A", "%1", "", ""}, "%1"},
        {"%1", {"%1%1", "", "", ""}, "%1%1"},
        {"%1%2", {"%", "2", "", ""}, "%2"},  // a mark made of two parameters stays too
    };
    for (const Case& c : cases) {
        Write("StringID_Test=" + c.value + "\r\n");
        EXPECT_EQ(language_.GetString("StringID_Test", c.params[0], c.params[1], c.params[2], c.params[3]),
                  c.expected)
            << "value " << c.value;
    }
}

// In "\\n" the first backslash stays and the following \n pair turns into a newline. "C:\temp"
// gets a tab, and \a or a lone backslash is kept as written.
TEST_F(LanguageFile, EscapesInEitherCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a\rb\Rc)", "a\rb\rc"},
        {R"(a\nb\Nc)", "a\nb\nc"},
        {R"(a\tb\Tc)", "a\tb\tc"},
        {R"(Zeile 1\r\nZeile 2\R\N)", "Zeile 1\r\nZeile 2\r\n"},
        {R"(\\n)", "\\\n"},              // the backslash before an escape stays
        {R"(C:\temp\x)", "C:\temp\\x"},  // any backslash-t turns, even in a path
        {R"(\a \ \)", R"(\a \ \)"},
    };
    for (const auto& [value, expected] : cases) {
        Write("StringID_Test=" + value + "\r\n");
        EXPECT_EQ(language_.GetString("StringID_Test"), expected) << value;
    }
}

TEST_F(LanguageFile, MissingTextGivesTheBracketedNotice) {
    Write("StringID_Here=da\r\nStringID_Empty=\r\n");
    EXPECT_EQ(language_.GetString("StringID_Nowhere", "p"), Missing("StringID_Nowhere", "German", file_));
    // An empty value counts as missing, just like an absent key.
    EXPECT_EQ(language_.GetString("StringID_Empty"), Missing("StringID_Empty", "German", file_));

    language_.SetLanguageSection("English");
    // The file has no English section, so the same key is missing there.
    EXPECT_EQ(language_.GetString("StringID_Here"), Missing("StringID_Here", "English", file_));

    LanguageClass fresh;  // nothing set: empty section and file
    EXPECT_EQ(fresh.GetString("StringID_Here"), Missing("StringID_Here", "", ""));

    const std::string absent = dir_ / "missing.language";
    // The section is still English from above, and the absent file is reported with ENOENT.
    language_.SetLanguageFile(absent);
    EXPECT_EQ(language_.GetLanguageStringWithParams(kTextServiceVersionString, "0.6320", "23.07.10"),
              Missing("StringID_Service_VersionString", "English", absent));
}

TEST_F(LanguageFile, UnreadableFileNamesItsSystemError) {
    // A folder in place of the file cannot be read: its own error, not "not found".
    language_.SetLanguageSection("German");
    // A folder given as the file gives EISDIR, not ENOENT.
    language_.SetLanguageFile(dir_.Path());
    EXPECT_EQ(language_.GetString("StringID_Test"), Missing("StringID_Test", "German", dir_.Path(), EISDIR));
}

TEST_F(LanguageFile, CodeWithoutKeyLooksUpUnkown) {
    Write("StringID_Test=x\r\n");
    // A code with no key in the table is looked up under the name "unkown", which the file does
    // not hold.
    EXPECT_EQ(language_.GetLanguageStringWithParams(17314), Missing("unkown", "German", file_));
}

TEST_F(LanguageFile, TextIsCutTo1023BytesBeforeParametersAreFilled) {
    // 1021 x's, "%1" and "z" make 1024 bytes. The cut to 1023 drops only the z, so %1 still fills
    // with P.
    const std::string fits = std::string(1021, 'x') + "%1";
    Write("StringID_Test=" + fits + "z\r\n");
    EXPECT_EQ(language_.GetString("StringID_Test", "P"), std::string(1021, 'x') + "P");

    // 1022 x's and "%1" make 1024 bytes. The cut drops the 1, and the lone % left over stays
    // literal.
    Write("StringID_Test=" + std::string(1022, 'x') + "%1\r\n");  // the mark is cut in half
    EXPECT_EQ(language_.GetString("StringID_Test", "P"), std::string(1022, 'x') + "%");
}

TEST_F(LanguageFile, KeysEndingInABlankAreFoundByCode) {
    // These keys end in a blank before "=". Looking them up by code must still find the text and
    // fill %1.
    Write("StringID_Config_Service_Stop =Stopp (%1)\r\nStringID_Config_Service_Control =Befehl (%1)\r\n");
    EXPECT_EQ(language_.GetLanguageStringWithParams(17006, "E1"), "Stopp (E1)");
    EXPECT_EQ(language_.GetLanguageStringWithParams(17007, "E2"), "Befehl (E2)");
}

TEST_F(LanguageFile, StringFromSectionFillsParametersButKeepsEscapes) {
    Write(R"(StringID_Test=%2\n%1)"
          "\r\n");
    // This function fills parameters but leaves \n as written. Its notice for a missing key has no
    // brackets and no section.
    EXPECT_EQ(GetStringFromSection("German", "StringID_Test", file_, "a", "b"), R"(b\na)");
    EXPECT_EQ(GetStringFromSection("German", "StringID_Test", file_, "100%2", "b"), R"(b\n100%2)");
    EXPECT_EQ(
        GetStringFromSection("German", "StringID_None", file_),
        "Cannot find languagestring 'StringID_None' in '" + file_ + "' (" + GetSystemErrorText(ENOENT) + ")");
}

// The language file that ships beside the programs.

TEST(LanguageShippedFile, HoldsANonEmptyTextForEveryCode) {
    LanguageClass language;
    language.SetLanguageSection("German");
    language.SetLanguageFile(kShippedFile);
    std::set<std::string> keys;
    // Scans codes 0..20000. Several codes may share a key, so the set counts distinct keys, which
    // must number 121.
    for (int code = 0; code <= 20000; ++code) {
        const std::string key = GetStringIDName(code);
        if (key == "unkown") continue;
        keys.insert(key);
        // The raw value is read directly, because a filled value can be empty even when the raw
        // one is not.
        const std::string value = platform::GetPrivateProfileString("German", key, "", 1024, kShippedFile);
        EXPECT_FALSE(value.empty()) << code << " " << key;
        EXPECT_EQ(language.GetLanguageStringWithParams(code).find("Cannot find languagestring"),
                  std::string::npos)
            << code;
    }
    EXPECT_EQ(keys.size(), 121u);
}

TEST(LanguageShippedFile, OneGermanSectionOfExactlyTheTableKeysWithCrlf) {
    const std::string text = ReadFile(kShippedFile);
    ASSERT_FALSE(text.empty());
    std::set<std::string> tableKeys;
    for (int code = 0; code <= 20000; ++code) {
        if (GetStringIDName(code) != "unkown") tableKeys.insert(GetStringIDName(code));
    }
    std::vector<std::string> lines;
    // Every line must end in CRLF, including the last. A final piece without it fails the test.
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "last line without CRLF";
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[German]");
    std::set<std::string> fileKeys;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in line " << i;
        EXPECT_EQ(line.find('\r'), std::string::npos) << "bare CR in line " << i;
        const size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        // A value may hold at most 1023 bytes, the size GetString cuts to.
        EXPECT_LE(line.size() - eq - 1, 1023u) << line;
        // insert returns false for a key already seen, which catches duplicate keys.
        EXPECT_TRUE(fileKeys.insert(line.substr(0, eq)).second) << "twice: " << line;
    }
    EXPECT_EQ(fileKeys, tableKeys);
}

TEST(LanguageShippedFile, TextsTakeTheParametersTheirCallersPass) {
    LanguageClass language;
    language.SetLanguageSection("German");
    language.SetLanguageFile(kShippedFile);
    struct Case {
        int code;
        int params;  // the marks %1..%n that must be there; none above
    };
    const std::vector<Case> cases = {
        {5003, 2},  {15000, 2}, {16000, 0}, {17000, 1}, {17001, 1}, {17002, 0}, {17003, 1},
        {17004, 0}, {17005, 1}, {17006, 1}, {17007, 1}, {17008, 0}, {17012, 0}, {17048, 0},
        {17106, 1}, {17109, 0}, {17300, 0}, {17304, 0}, {17313, 0}, {17505, 0}, {17512, 1},
        {17513, 1}, {17514, 1}, {17515, 0}, {17516, 0}, {17518, 1}, {17519, 1}, {17520, 1},
        {17521, 2}, {17522, 2}, {17523, 0}, {17524, 0}, {17525, 1}, {17526, 1},
    };
    for (const Case& c : cases) {
        const std::string raw =
            platform::GetPrivateProfileString("German", GetStringIDName(c.code), "", 1024, kShippedFile);
        // Marks %1..%n must be present and none above n, up to %4, the highest mark GetString
        // fills.
        for (int n = 1; n <= 4; ++n) {
            const bool has = raw.find("%" + std::to_string(n)) != std::string::npos;
            EXPECT_EQ(has, n <= c.params) << c.code << " %" << n << ": " << raw;
        }
    }
    // The service's start line reads as the compiled-in version line.
    EXPECT_EQ(language.GetLanguageStringWithParams(kTextServiceVersionString, "0.6320", "23.07.10"),
              GetMessageText(kMessageServiceVersionLine));
    EXPECT_EQ(language.GetLanguageStringWithParams(kTextConfigVersionString, "0.6320", "23.07.10"),
              GetMessageText(kMessageConfigVersionLine));
}
