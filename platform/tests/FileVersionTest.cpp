/*
 * Checks FileVersion::Of against real files. It tests which changes alter the whole version, which
 * alter it as SameContent sees it, that a missing file gives the default version, and the exact
 * text form written to files. The helpers set only a file's modification time and wait for its
 * status-change time to move.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/FileVersion.h"
#include "testsupport/TempDir.h"

namespace {

using platform::FileVersion;

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void SetModified(const std::string& path, timespec modified) {
    // UTIME_OMIT leaves the access time as it is; only the modification time is set.
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

timespec Modified(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(0, stat(path.c_str(), &info));
    return info.st_mtim;
}

// The status-change time moves on the clock's tick; wait until a change shows in it.
void PassTick() { usleep(50000); }

}  // namespace

// What each change of a file does to its version: whether the whole version and the
// version without the status-change time still equal the one before.
TEST(FileVersion, TellsEachKindOfChange) {
    const struct {
        const char* change;
        void (*make)(const std::string& path);
        bool same;
        bool sameContent;
    } cases[] = {
        {"nothing", [](const std::string&) {}, true, true},
        {"rewritten, same size, old time put back",
         [](const std::string& path) {
             // Same size and the old modification time restored: only the status-change time
             // differs, and SameContent ignores it.
             const timespec before = Modified(path);
             Write(path, "other");
             SetModified(path, before);
         },
         false, true},
        {"time touched by a nanosecond",
         [](const std::string& path) {
             timespec t = Modified(path);
             // The modulo keeps tv_nsec valid: 999999999 becomes 0 in the same second, which is
             // still a change.
             t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
             SetModified(path, t);
         },
         false, false},
        {"replaced by rename, same size and time",
         [](const std::string& path) {
             const timespec before = Modified(path);
             Write(path + ".new", "first");
             SetModified(path + ".new", before);
             // The rename brings a new inode, so equal size and time still differ for SameContent.
             ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
         },
         false, false},
        {"mode changed", [](const std::string& path) { ASSERT_EQ(0, chmod(path.c_str(), 0600)); }, false,
         true},
        {"removed", [](const std::string& path) { ASSERT_EQ(0, unlink(path.c_str())); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TempDir dir("file version");
        const std::string path = dir.Path() + "/file";
        Write(path, "first");
        // A fixed 0644 makes the change to 0600 a real change, whatever the umask.
        ASSERT_EQ(0, chmod(path.c_str(), 0644));
        const FileVersion before = FileVersion::Of(path);
        ASSERT_TRUE(before.exists);
        // Without the wait, a change could land in the same status-change tick and go unseen.
        PassTick();
        c.make(path);
        const FileVersion after = FileVersion::Of(path);
        EXPECT_EQ(after == before, c.same);
        EXPECT_EQ(platform::SameContent(after, before), c.sameContent);
    }
}

TEST(FileVersion, AMissingFileIsTheEmptyVersion) {
    TempDir dir("file version");
    EXPECT_EQ(FileVersion::Of(dir.Path() + "/none"), FileVersion{});
    // A path below a missing folder also gives the default version.
    EXPECT_EQ(FileVersion::Of(dir.Path() + "/none/below"), FileVersion{});
    EXPECT_EQ(FileVersion{}.Text(), "missing");
}

// The text form is kept in files; its readers compare it byte for byte.
TEST(FileVersion, TextGivesTheModificationTimeInSecondsAndNanoseconds) {
    const struct {
        FileVersion version;
        const char* text;
    } cases[] = {
        {{true, 2049, 131074, 5, 1278763200123456789, 99}, "2049 131074 5 1278763200 123456789"},
        {{true, 1, 2, 0, 1278763200000000007, 0}, "1 2 0 1278763200 7"},
        {{true, 1, 2, 3, -1500000000, 0}, "1 2 3 -2 500000000"},
        {{true, 18446744073709551615ull, 2, 3, 0, 0}, "18446744073709551615 2 3 0 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.version.Text(), c.text);

    TempDir dir("file version");
    const std::string path = dir.Path() + "/file";
    Write(path, "12345");
    SetModified(path, {1278763200, 123456789});
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    // The real text uses stat's device and inode, with the size and the time just set.
    EXPECT_EQ(FileVersion::Of(path).Text(),
              std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " 5 1278763200 123456789");
}
