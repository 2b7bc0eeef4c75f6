/*
 * Tests for GetSystemErrorText. It gives the German message where a de_DE.UTF-8 messages locale
 * exists and English otherwise, never an empty text and none with leading whitespace. The call
 * must leave number formatting as it was, and an earlier strerror in the C locale must not spoil
 * umlauts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "foundation/SystemErrorText.h"

TEST(SystemErrorText, GermanWhereTheLocaleExistsNeverEmpty) {
    const std::string text = GetSystemErrorText(ENOENT);
    ASSERT_FALSE(text.empty());
    // The locale is opened only to test that it exists, and freed at once.
    if (locale_t l = newlocale(LC_MESSAGES_MASK, "de_DE.UTF-8", static_cast<locale_t>(0))) {
        freelocale(l);
        EXPECT_EQ(text, "Datei oder Verzeichnis nicht gefunden");
    } else {
        EXPECT_EQ(text, "No such file or directory");
    }
    EXPECT_FALSE(GetSystemErrorText(123456).empty());
    // The text equals itself with leading whitespace removed, so it has none.
    EXPECT_EQ(text, text.substr(text.find_first_not_of(" \t\r\n")));
}

TEST(SystemErrorText, LeavesNumberFormattingAlone) {
    GetSystemErrorText(EACCES);
    char buffer[32];
    // Fails if the lookup had left a German numeric locale, which prints "2,9".
    std::snprintf(buffer, sizeof buffer, "%.1f", 2.9);
    EXPECT_STREQ(buffer, "2.9");
}

TEST(SystemErrorText, UmlautsSurviveAnEnglishLookupBefore) {
    // Once the C locale's catalogue was read, glibc would hand out later German texts
    // converted to ASCII, umlauts as "?".
    std::strerror(ENOSPC);
    if (locale_t l = newlocale(LC_MESSAGES_MASK, "de_DE.UTF-8", static_cast<locale_t>(0))) {
        freelocale(l);
        EXPECT_EQ(GetSystemErrorText(ENOSPC),
                  "Auf dem Ger\xC3\xA4t ist kein Speicherplatz mehr verf\xC3\xBCgbar");
    } else {
        GTEST_SKIP() << "no German locale";
    }
}
