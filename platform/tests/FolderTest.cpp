#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Folder.h"
#include "testsupport/TempDir.h"

namespace platform {
namespace {

using Names = std::vector<std::string>;

// A folder with a file, a folder, a link to each and a dangling link.
class FolderListing : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(dir_ / "file", "x");
        ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink("file", (dir_ / "linkToFile").c_str()), 0);
        ASSERT_EQ(symlink("sub", (dir_ / "linkToSub").c_str()), 0);
        ASSERT_EQ(symlink("missing", (dir_ / "dangling").c_str()), 0);
    }
    TempDir dir_{"zorvan-folder"};
};

TEST_F(FolderListing, SortsNamesAsBytes) {
    // Upper case before lower case, a UTF-8 byte after every ASCII one, a prefix first.
    for (const char* name : {"b", "\xc3\xa4", "B", "a.txt", "a", "_"}) WriteFile(dir_ / name, "");
    Names names;
    ASSERT_EQ(ListFolder(dir_.Path(), names), 0);
    EXPECT_EQ(names, (Names{"B", "_", "a", "a.txt", "b", "dangling", "file", "linkToFile", "linkToSub", "sub",
                            "\xc3\xa4"}));
}

TEST_F(FolderListing, FilterSeesEachEntryWithOrWithoutFollowingLinks) {
    const struct {
        mode_t type;
        bool followLinks;
        Names expected;
    } cases[] = {
        {S_IFREG, false, {"file"}},
        {S_IFREG, true, {"file", "linkToFile"}},
        {S_IFDIR, false, {"sub"}},
        {S_IFDIR, true, {"linkToSub", "sub"}},
        {S_IFLNK, false, {"dangling", "linkToFile", "linkToSub"}},
    };
    for (const auto& c : cases) {
        const Names names = SortedFolderNames(
            dir_.Path(), [&](const FolderEntry& entry) { return entry.Is(c.type, c.followLinks); });
        EXPECT_EQ(names, c.expected) << "type " << std::oct << c.type << " follow " << c.followLinks;
    }
    // The status a filter reads is the entry's own, not the folder's.
    const Names big = SortedFolderNames(dir_.Path(), [](const FolderEntry& entry) {
        struct stat info {};
        return entry.Status(info) && S_ISREG(info.st_mode) && info.st_size == 1;
    });
    EXPECT_EQ(big, Names{"file"});
}

TEST_F(FolderListing, ReportsAFolderItCannotOpen) {
    const struct {
        std::string folder;
        int error;
    } cases[] = {
        {dir_ / "nothing", ENOENT},
        {dir_ / "file", ENOTDIR},
        {dir_ / "dangling", ENOENT},
    };
    for (const auto& c : cases) {
        Names names{"stale"};
        EXPECT_EQ(ListFolder(c.folder, names), c.error) << c.folder;
        EXPECT_TRUE(names.empty()) << c.folder;
        EXPECT_TRUE(SortedFolderNames(c.folder).empty()) << c.folder;
    }
    // A link to a folder lists that folder.
    EXPECT_EQ(SortedFolderNames(dir_ / "linkToSub"), Names{});
}

TEST_F(FolderListing, ReportsAnUnreadableFolder) {
    WriteFile(dir_ / "sub/inside", "");
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ / "sub").c_str(), 0), 0);
    // Root reads every folder: the listing runs as another user then.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
            Names names;
            const int error = ListFolder(dir_ / "sub", names);
            _exit(error == EACCES && names.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    chmod((dir_ / "sub").c_str(), 0700);
}

}  // namespace
}  // namespace platform
