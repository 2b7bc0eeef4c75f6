/*
 * Checks that IniText applies an IniBatch of edits to an INI text held in memory and touches only
 * the lines each edit names. Every case builds a fresh IniText from the same deliberately uneven
 * text, records its edits into a batch, applies the batch and compares the whole result byte for
 * byte. The closing part shows that a copied IniText changes on its own. It also shows that a
 * batch holding one refused entry leaves the text as it was and sets errno to EINVAL.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Ini.h"

using namespace platform;

namespace {

// A text changed in memory: each change touches its own lines only, and every other line
// keeps its bytes and its line end (administrators and other programs write these files).
TEST(IniTextTest, ChangesKeepEveryOtherLineAsWritten) {
    const std::string odd =
        "\xEF\xBB\xBF; written by hand\r\n"
        "[Status]\n"
        "Download = 1\r\n"
        "Stage=stored\n"
        "  stage = again\r\n"
        "just a note\n"
        "\r\n"
        "[Send]\r\n"
        "To=old@example.test\n"
        "; keep me\r\n"
        "\n"
        "[status]\r\n"
        "Stage=second\r\n"
        "[typo\n"
        "Last=1";
    // Builds an expected text by erasing each given piece from the first place it occurs in `odd`,
    // in the order given. A piece that is not found fails the test instead of silently leaving the
    // text whole.
    const auto without = [&](std::initializer_list<std::string_view> lines) {
        std::string text = odd;
        for (std::string_view line : lines) {
            const size_t at = text.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            if (at != std::string::npos) text.erase(at, line.size());
        }
        return text;
    };
    // Each case names itself, records its edits into the batch and gives the full expected text.
    // In the new-section case the CR and the LF inside the value each become a space, so a value
    // cannot start a line of its own. The unterminated "Last=1" also gets a CRLF before "[New]"
    // follows.
    struct Case {
        const char* name;
        std::function<void(IniBatch&)> change;
        std::string expected;
    } cases[] = {
        {"no change", [](IniBatch&) {}, odd},
        {"a key deleted everywhere, the sections of its name alike and past a \"[\" line",
         [](IniBatch& b) {
             // Section and key names match regardless of case, so this removes the Stage lines
             // under both "[Status]" and "[status]", the indented "  stage = again" included.
             b.DeleteKeyEverywhere("STATUS", "stage");
             // "Last=1" follows the unclosed "[typo" line and is still found under Status. It has
             // no line end of its own, so erasing "\nLast=1" and appending "\n" leaves "[typo"
             // ending with its LF.
             b.DeleteKeyEverywhere("Status", "last");
         },
         without({"Stage=stored\n", "  stage = again\r\n", "Stage=second\r\n", "\nLast=1"}) + "\n"},
        {"a key deleted: its first line only", [](IniBatch& b) { b.WriteString("Status", "Stage", {}); },
         without({"Stage=stored\n"})},
        {"keys replaced in place keep their line ends",
         [](IniBatch& b) {
             // A replaced line is written as key=value without the original spaces, but keeps the
             // LF or CRLF that ended it. Only the first matching line changes, so "  stage =
             // again" stays.
             b.WriteString("Status", "Download", "2");
             b.WriteString("status", "STAGE", "sorted");
         },
         "\xEF\xBB\xBF; written by hand\r\n[Status]\nDownload=2\r\nSTAGE=sorted\n" +
             odd.substr(odd.find("  stage"))},
        {"a new key after the section's last line that is not blank",
         [](IniBatch& b) { b.WriteString("Send", "DefaultUseable", "1"); },
         odd.substr(0, odd.find("\n[status]")) + "DefaultUseable=1\r\n" + odd.substr(odd.find("\n[status]"))},
        {"a new section ends the last line first",
         [](IniBatch& b) { b.WriteString("New", "k", "v\r\nInjected=1"); },
         odd + "\r\n[New]\r\nk=v  Injected=1\r\n"},
        {"a whole section deleted", [](IniBatch& b) { b.WriteString("send", {}, {}); },
         without({"[Send]\r\nTo=old@example.test\n; keep me\r\n\n"})},
    };
    for (const Case& c : cases) {
        // A fresh IniText and batch per case, so no case sees another's edits.
        IniText text(odd);
        IniBatch batch;
        c.change(batch);
        ASSERT_TRUE(text.Apply(batch)) << c.name;
        EXPECT_EQ(text.Text(), c.expected) << c.name;
    }

    // A copy changes alone; a refused batch changes nothing.
    const IniText original(odd);
    IniText copy = original;
    IniBatch change;
    change.DeleteKeyEverywhere("Status", "Stage");
    ASSERT_TRUE(copy.Apply(change));
    EXPECT_EQ(original.Text(), odd);
    IniBatch refused;
    refused.WriteString("Status", "Stage", {});
    // A key containing "=" is refused. The whole batch then fails, including the valid deletion
    // recorded before it.
    refused.WriteString("Status", "bad=key", "x");
    IniText kept(odd);
    errno = 0;
    EXPECT_FALSE(kept.Apply(refused));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kept.Text(), odd);
}

}  // namespace
