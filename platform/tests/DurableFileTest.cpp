/*
 * Exercises the durable file helpers on real folders. Content is replaced through a temporary file
 * that leaves only the target behind and has the final mode from its creation, and a failure keeps
 * the old content and the errno. Deferred syncs stay pending across SyncPendingWrites calls until
 * they succeed or their file is gone. A move to another file system copies the file before it
 * removes the source. Name helpers are checked for which files count as internal, which stale ones
 * are removed, and how a path's folder is derived.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/DurableFile.h"
#include "testsupport/OpenModeWatch.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

using namespace platform;

namespace {

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(dir);
    return names;
}

TEST(DurableFile, ReplaceLeavesOnlyTheTargetBehind) {
    TempDir dir("durable test");
    const std::string file = dir / "mail.EML";
    for (auto durability : {Durability::Now, Durability::None, Durability::Deferred}) {
        // The options are the durability, whether a read-only target is refused, and a third field
        // left unset; each mode must leave the new content readable at once.
        ASSERT_TRUE(ReplaceFileContent(file, "content", {durability, false, std::nullopt}));
        EXPECT_EQ(ReadFile(file), "content");
    }
    // The Deferred write leaves a sync pending, which this call completes.
    EXPECT_TRUE(SyncPendingWrites());
    // Only the target remains, so none of the three replaces left a temporary file behind.
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"mail.EML"}));
}

TEST(DurableFile, FailedReplaceKeepsOldContentAndErrno) {
    TempDir dir;
    errno = 0;
    // The missing folder's ENOENT stays in errno after the failure.
    EXPECT_FALSE(ReplaceFileContent(dir / "missing/folder/file", "x"));
    EXPECT_EQ(errno, ENOENT);

    const std::string file = dir / "data.info";
    WriteFile(file, "old");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    // With refusal on, the 0444 target fails with EACCES and keeps its old content.
    EXPECT_FALSE(ReplaceFileContent(file, "new", {Durability::Now, true, std::nullopt}));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadFile(file), "old");
    // Without the refusal a read-only file is replaced and stays read-only.
    EXPECT_TRUE(ReplaceFileContent(file, "new", {Durability::Now, false, std::nullopt}));
    EXPECT_EQ(ReadFile(file), "new");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The new content keeps the old file's 0444 mode.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// A sync that failed stays pending: the next call fails again for it (or syncs it once it
// can), instead of reporting success for data that never reached the disk.
TEST(DurableFile, FailedSyncStaysPendingUntilItSucceedsOrTheFileIsGone) {
    TempDir dir;
    // Drains whatever earlier tests left pending, so the cases below start from nothing.
    ASSERT_TRUE(SyncPendingWrites());
    // "blocker" is a file, so nothing under it can be opened: ENOTDIR on every sync.
    const std::string blocker = dir / "blocker";
    WriteFile(blocker, "x");
    const std::string file = blocker + "/data.info";
    struct Case {
        const char* what;
        // The cases run in order on shared pending state, so each step builds on the state the one
        // before it left.
        void (*step)(const std::string& blocker, const std::string& file);
        bool ok;
    } cases[] = {
        {"first sync fails", [](const std::string&, const std::string& file) { DeferSync(file); }, false},
        {"nothing new: fails again", [](const std::string&, const std::string&) {}, false},
        {"other files do not clear it",
         [](const std::string& blocker, const std::string&) { DeferSync(FolderOf(blocker) + "other"); },
         false},
        {"synced once it can be",
         [](const std::string& blocker, const std::string& file) {
             ASSERT_EQ(unlink(blocker.c_str()), 0);
             ASSERT_EQ(mkdir(blocker.c_str(), 0777), 0);
             WriteFile(file, "new");
             // With blocker now a folder, the pending file can be opened, so this sync succeeds.
             DeferSync(file);
         },
         true},
        {"fails once more", [](const std::string&, const std::string& file) { DeferSync(file + "/x"); },
         false},
        {"gone: forgotten",
         [](const std::string&, const std::string& file) { ASSERT_EQ(unlink(file.c_str()), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.step(blocker, file);
        // Cleared so that an ENOTDIR seen below comes from this call.
        errno = 0;
        EXPECT_EQ(SyncPendingWrites(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, ENOTDIR);
        }
    }
    // Nothing is left pending after the last case.
    EXPECT_TRUE(SyncPendingWrites());
}

// A temporary file is never more open than the file it becomes, from its first byte on,
// whatever the umask: a private file's new content is never readable by others.
TEST(DurableFile, TheTemporaryFileHasTheFinalModeFromItsCreation) {
    struct Case {
        const char* what;
        mode_t umask;
        mode_t oldMode;  // 0: a new file
        bool move;       // MoveFileAcross from another folder instead of a replace
        mode_t finalMode;
    } cases[] = {
        {"private file, the programs' umask", 007, 0600, false, 0600},
        {"umask narrower than the file", 077, 0664, false, 0664},
        {"new file", 007, 0, false, 0660},
        {"moved private file", 007, 0600, true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "watched").c_str(), 0700), 0);
        const std::string file = dir / "watched/accounts.ini";
        const std::string source = dir / "source.ini";
        if (c.oldMode != 0) {
            WriteFile(c.move ? source : file, "password=old");
            ASSERT_EQ(chmod((c.move ? source : file).c_str(), c.oldMode), 0);
        }
        // Records each open in the watched folder together with its mode, so a temporary file's
        // creation mode can be checked.
        OpenModeWatch watch(dir / "watched");
        const std::string watchError = watch.Start();
        if (!watchError.empty()) GTEST_SKIP() << "opens cannot be watched here: " << watchError;
        // The umask changes only around the call under test.
        const mode_t savedUmask = umask(c.umask);
        const bool ok = c.move ? MoveFileAcross(source, file) : ReplaceFileContent(file, "password=new");
        umask(savedUmask);
        const std::vector<mode_t> modes = TempFileModes(watch.Stop());
        ASSERT_TRUE(ok) << strerror(errno);

        // At least one temporary file must have been seen, or the checks below would prove
        // nothing.
        ASSERT_FALSE(modes.empty());
        // No bit may go beyond the final mode: a temporary created 0640 for a final 0600 leaves
        // 0040 and fails.
        for (const mode_t mode : modes) EXPECT_EQ(mode & ~c.finalMode, 0u) << std::oct << mode;
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // In the "umask narrower" case, 077 would cut 0664 down to 0600, yet the file must end at
        // 0664.
        EXPECT_EQ(st.st_mode & 07777, c.finalMode) << std::oct << st.st_mode;
    }
}

TEST(DurableFile, InternalNamesNeverLookLikeQueueFiles) {
    struct Case {
        const char* name;
        bool internal;
    } cases[] = {
        {".ini.lock", true}, {".a.info.0123456789abcdef.tmp", true},
        {"a.tmp", false},    {".tmp", false},
        {"x.EML", false},    {"x.info", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsInternalFileName(c.name), c.internal) << c.name;
}

TEST(DurableFile, StaleTempFilesAreRemoved) {
    TempDir dir;
    WriteFile(dir / ".x.info.0011223344556677.tmp", "stale");
    WriteFile(dir / "keep.tmp", "not ours");
    WriteFile(dir / "keep.EML", "mail");
    // Only the dot-prefixed name with a 16-hex-digit part and .tmp is removed; keep.tmp lacks the
    // leading dot and stays.
    EXPECT_EQ(RemoveStaleTempFiles(dir.Path()), 1);
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{".ini.lock", "keep.tmp", "keep.EML"}));
}

TEST(DurableFile, FolderOf) {
    // The folder keeps its trailing slash, and a bare name gives "./".
    EXPECT_EQ(FolderOf("/a/b c/file"), "/a/b c/");
    EXPECT_EQ(FolderOf("file"), "./");
    EXPECT_EQ(FolderOf("/file"), "/");
}

TEST(DurableFile, MoveAcrossFileSystemsKeepsTheSourceUntilTheCopyIsWhole) {
    TempDir dir;
    mkdir((dir / "other").c_str(), 0700);
    // A 64 KiB tmpfs in a subfolder puts the target on another file system; without the rights to
    // mount one, the test is skipped.
    MountGuard other(dir / "other");
    const std::string mountError = other.Mount("size=64k");
    if (!mountError.empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << mountError;
    const std::string from = dir / "mail.EML";
    WriteFile(from, std::string(20000, 'x'));
    chmod(from.c_str(), 0640);

    // A move that fits: the copy is whole, keeps its mode, and the source is gone.
    ASSERT_TRUE(platform::MoveFileAcross(from, dir / "other/mail.EML")) << strerror(errno);
    EXPECT_EQ(ReadFile(dir / "other/mail.EML"), std::string(20000, 'x'));
    struct stat st {};
    ASSERT_EQ(stat((dir / "other/mail.EML").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(access(from.c_str(), F_OK), 0);

    // An existing target is never replaced.
    WriteFile(from, "second");
    // An existing target makes the move fail with EEXIST, and the source stays.
    EXPECT_FALSE(platform::MoveFileAcross(from, dir / "other/mail.EML"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(from), "second");

    // The disk fills up while copying: nothing is left there, the source stays.
    WriteFile(from, std::string(100000, 'y'));
    EXPECT_FALSE(platform::MoveFileAcross(from, dir / "other/big.EML"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ReadFile(from), std::string(100000, 'y'));
    EXPECT_NE(access((dir / "other/big.EML").c_str(), F_OK), 0);
    DIR* folder = opendir((dir / "other").c_str());
    ASSERT_NE(folder, nullptr);
    std::set<std::string> names;
    while (dirent* entry = readdir(folder)) names.insert(entry->d_name);
    closedir(folder);
    // Only the earlier mail.EML remains, so the failed copy left no partial or temporary file.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "mail.EML"}));
}

}  // namespace
