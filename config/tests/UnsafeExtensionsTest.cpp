// The unsafe extension list: what the file stores, what the page shows, and what a typed
// addition adds, so that the list shown is the list saved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/UnsafeExtensions.h"

namespace {

using Entries = std::vector<std::string>;

TEST(UnsafeExtensionsTest, StoredListSplitsAtDotsTrimmedWithoutEmptyPieces) {
    const struct {
        const char* stored;
        Entries entries;
    } cases[] = {
        {"exe.com.scr.bat", {"exe", "com", "scr", "bat"}},
        {".bat.com.", {"bat", "com"}},
        {".", {}},
        {"", {}},
        {"  exe . com\t.. ", {"exe", "com"}},
        {"e xe", {"e xe"}},  // a blank inside a piece is part of it
        {"tar.gz", {"tar", "gz"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitExtensions(c.stored), c.entries) << c.stored;
}

TEST(UnsafeExtensionsTest, JoinedFormHasADotAroundEachEntry) {
    EXPECT_EQ(JoinExtensions({"bat", "com", "exe", "scr"}), ".bat.com.exe.scr.");
    EXPECT_EQ(JoinExtensions({}), ".");
    EXPECT_EQ(SplitExtensions(JoinExtensions({"bat", "com"})), (Entries{"bat", "com"}));
}

TEST(UnsafeExtensionsTest, TypedTextAddsEachNewPieceOnce) {
    const Entries listed{"bat", "exe"};
    const struct {
        const char* typed;
        Entries added;
        bool alreadyListed;
    } cases[] = {
        {"tar.gz", {"tar", "gz"}, false},
        {".exe", {}, true},
        {"EXE", {}, true},  // the service compares without regard to letter case
        {" Com ", {"Com"}, false},
        {"exe.js", {"js"}, true},
        {"js.JS", {"js"}, true},
        {"...", {}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        const ExtensionAddition result = AddExtensions(c.typed, listed);
        EXPECT_EQ(result.added, c.added) << c.typed;
        EXPECT_EQ(result.alreadyListed, c.alreadyListed) << c.typed;
        EXPECT_FALSE(result.tooLong) << c.typed;
    }
}

TEST(UnsafeExtensionsTest, AnAdditionPastTheWidthAddsNothing) {
    // ".aaa…a." of 10,236 bytes: three bytes left for one more entry with its dot.
    const Entries listed{std::string(kMaxExtensionListBytes - 5, 'a')};
    ASSERT_EQ(JoinExtensions(listed).size(), kMaxExtensionListBytes - 3);

    EXPECT_EQ(AddExtensions("gz", listed).added, Entries{"gz"});  // exactly full

    const ExtensionAddition tooLong = AddExtensions("tgz", listed);
    EXPECT_TRUE(tooLong.tooLong);
    EXPECT_TRUE(tooLong.added.empty());

    // Never a part of the addition: both pieces fit alone, not together.
    const ExtensionAddition both = AddExtensions("a.b", listed);
    EXPECT_TRUE(both.tooLong);
    EXPECT_TRUE(both.added.empty());
}

}  // namespace
