/*
 * Pins the message tables. GetStringIDName maps a numeric code to its language-file key,
 * GetStringIDNameShort knows only a smaller table, and GetMessageText gives the fixed German text
 * for a code. A code outside the key tables gives the word "unkown", and a code without a text
 * gives an empty string. The version lines combine the version and date texts, and a full scan
 * fixes how many codes carry a text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/MessageTexts.h"

TEST(MessageTexts, KeyTableRows) {
    // Every code's key is checked against the shipped language file; these rows pin the
    // table's spelling, the two keys that end in a blank among them.
    const std::vector<std::pair<int, std::string>> rows = {
        {5003, "StringID_Service_VersionString"},
        {15000, "StringID_Config_VersionString"},
        {16002, "StringID_Config_Main_ListTitle3"},
        {17006, "StringID_Config_Service_Stop "},
        {17007, "StringID_Config_Service_Control "},
        {17300, "StringID_Config_Dlg_Tab0"},
        {17521, "StringID_Config_IMAP_TestErrorSetFolder1"},
        {17526, "StringID_Config_ConfigCheckNumber"},
    };
    // Streaming the code into the failure message makes a mismatch name its row.
    for (const auto& [code, key] : rows) EXPECT_EQ(GetStringIDName(code), key) << code;
}

// Each probe sits next to a code that has a key, such as 5002 and 5004 around 5003, or 16003 just
// past 16002, so only an exact match of the code passes.
TEST(MessageTexts, CodesWithoutAKeyGiveUnkown) {
    // Gaps inside the table and its edges.
    for (int code : {0,     -1,    1,     5000,  5002,  5004,  14999, 15001, 16003, 17017, 17020,
                     17027, 17060, 17067, 17099, 17116, 17314, 17317, 17511, 17517, 17527, 100000}) {
        EXPECT_EQ(GetStringIDName(code), "unkown") << code;
    }
}

// The short table answers 16000 to 16002 but gives "unkown" for 17000 and above, even for codes
// the full table knows, such as 17006 and 17526.
TEST(MessageTexts, ShortKeyTableKnowsOnlyTheFirstFiveRows) {
    const std::vector<std::pair<int, std::string>> cases = {
        {5003, "StringID_Service_VersionString"},
        {15000, "StringID_Config_VersionString"},
        {16000, "StringID_Config_Main_ListTitle1"},
        {16001, "StringID_Config_Main_ListTitle2"},
        {16002, "StringID_Config_Main_ListTitle3"},
        {17000, "unkown"},
        {17006, "unkown"},
        {17526, "unkown"},
        {0, "unkown"},
    };
    for (const auto& [code, key] : cases) EXPECT_EQ(GetStringIDNameShort(code), key) << code;
}

// Texts are compared byte for byte exactly as they stand, so any change of spelling in the table
// fails here. The named constants cover the service name, display name, description, version and
// date.
TEST(MessageTexts, TextsAsTheyStandTyposIncluded) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "Der Dienst ist abgestuerzt"},
        {2010, "Rückgabewert nicht auswerten"},
        {2013, "Ungleich Null Betreff Text vostellen"},
        {2014, "Ungleich Null Löschen"},
        {3010, "Fehler beim abrufen von Emails - Es konnte keine Verbindung hergestellt werden"},
        {3016, "Fehler beim abrufen von Emails - Das Löschen einer Datei is fehlgeschlagen"},
        {3040,
         "Fehler beim senden von Emails - Der Grenzwert fuer den Fehlerzaehler wurde erreicht. Die Email "
         "wird in "
         "den BadMail-Ordne verschoben"},
        {3090, "Fehler beim Zugriff auf den Dienst"},
        {3171, "Fehler beim speichern einer Debuginformation - Der Zuigrff auf eine Datei war nicht möglich"},
        {3173,
         "Fehler beim speichern einer Debugsessioninformation - Der Zugrff auf eine Datei war nicht möglich"},
        {3180, "Fehler in der SMTP-Konfiguration - Es wird SSL ohne Anmeldung verwendet"},
        {3500, "Es ist eine neue Version verfügbar"},
        {kMessageServiceName, "ZorvanService"},
        {kMessageServiceDisplayName, "Zorvan - Vantrell Service"},
        {kMessageServiceDescription, "Zorvan - Vantrell Service"},
        {kMessageVersion, "0.6320"},
        {kMessageVersionDate, "23.07.10"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(GetMessageText(code), text) << code;
}

// These expected strings must agree with the version and date rows above, since both lines carry
// that same version and date.
TEST(MessageTexts, VersionLinesCarryVersionAndDate) {
    EXPECT_EQ(GetMessageText(kMessageServiceVersionLine), "Zorvan Dienst - Version 0.6320 vom 23.07.10");
    EXPECT_EQ(GetMessageText(kMessageConfigVersionLine),
              "Zorvan Konfigurationsprogramm - Version 0.6320 vom 23.07.10");
}

// The five actions take consecutive codes from kMessageReturnValueActionFirst. The rows above give
// the first and last of these texts at 2010 and 2014.
TEST(MessageTexts, ReturnValueActionsInActionOrder) {
    const std::vector<std::string> actions = {
        "Rückgabewert nicht auswerten", "Ungleich Null als Fehler werten",
        "Ungleich Null an andere Adresse schicken", "Ungleich Null Betreff Text vostellen",
        "Ungleich Null Löschen"};
    for (size_t action = 0; action < actions.size(); ++action) {
        EXPECT_EQ(GetMessageText(kMessageReturnValueActionFirst + static_cast<int>(action)), actions[action]);
    }
}

// The probes bracket filled codes, for example 2009 and 2015 around the action texts. 16000 has a
// key but no text, so the key and text tables are separate.
TEST(MessageTexts, CodesWithoutATextGiveEmpty) {
    for (int code : {0,    -1,   2,    2009, 2015, 3009, 3022,  3041,  3058,  3070,
                     3074, 3181, 3499, 3501, 4999, 5006, 14999, 15001, 16000, 17525}) {
        EXPECT_EQ(GetMessageText(code), "") << code;
    }
}

// Scans every code from -10 to 20000 and counts the non-empty texts. The count of 62 fixes the
// table's size in that range, so an added or lost row fails, and no text may still hold a %s
// placeholder.
TEST(MessageTexts, SixtyTwoCodesHaveATextAndNoneKeepsAMark) {
    int withText = 0;
    for (int code = -10; code <= 20000; ++code) {
        const std::string text = GetMessageText(code);
        if (text.empty()) continue;
        ++withText;
        EXPECT_EQ(text.find("%s"), std::string::npos) << code;
    }
    EXPECT_EQ(withText, 62);
}
