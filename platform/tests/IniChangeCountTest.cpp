#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ChangeCount.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

class IniChangeCountTest : public ::testing::Test {
  protected:
    void SetUp() override { IniForgetAll(); }
    TempDir dir_{"change count"};
};

// Writing one file of a folder leaves the count and the cached copy of another alone: a
// lookup in a 100,000-key history file must not parse it again because a log beside it was
// written.
TEST_F(IniChangeCountTest, WritingOneFileLeavesAnotherAlone) {
    const std::string history = dir_ / "history.ini";
    const std::string log = dir_ / "log.ini";
    ASSERT_TRUE(WritePrivateProfileString("H", "k", "1", history, Durability::None));
    const ChangeCount before = ReadChangeCount(history);
    ASSERT_TRUE(before.known);
    EXPECT_GT(before.count, 0u);
    const auto parses = IniParseCount();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(WritePrivateProfileString("L", std::to_string(i), "x", log, Durability::None));
        EXPECT_EQ(GetPrivateProfileInt("H", "k", 0, history), 1);
    }
    EXPECT_EQ(ReadChangeCount(history), before);
    EXPECT_EQ(IniParseCount(), parses);
    EXPECT_NE(ReadChangeCount(log), before);
}

// However crowded the table gets (names drop out of it), once a name was written no
// reader ever reads a count for it that it could have read before that write.
TEST_F(IniChangeCountTest, ANameNeverGetsAnEarlierCountAgain) {
    constexpr int kNames = 1500, kWrites = 6000, kWatched = 6;
    std::mt19937 random(7);
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back(dir_ / ("data" + std::to_string(i) + ".mailinfo"));
    std::map<int, std::set<uint64_t>> seen, stale;  // watched name -> counts read; read before its last write
    std::map<int, uint64_t> written;
    int droppedOut = 0;
    FolderWriteLock lock(dir_.Path());
    ASSERT_TRUE(lock.Locked());
    for (int w = 0; w < kWrites; ++w) {
        // The watched names now and then, so that others crowd them out of the table.
        const int name =
            w % 40 == 0 ? static_cast<int>(random() % kWatched) : static_cast<int>(random() % kNames);
        const ChangeCount bumped = BumpChangeCount(lock, names[name]);
        ASSERT_TRUE(bumped.known);
        if (name < kWatched) {
            stale[name].insert(seen[name].begin(), seen[name].end());
            written[name] = bumped.count;
            EXPECT_EQ(ReadChangeCount(lock, names[name]), bumped);
        }
        for (int watched = 0; watched < kWatched; ++watched) {
            const ChangeCount now = ReadChangeCount(names[watched]);
            ASSERT_TRUE(now.known);
            ASSERT_FALSE(stale[watched].contains(now.count)) << "write " << w << ", " << names[watched];
            if (written.contains(watched) && now.count != written[watched]) ++droppedOut;
            seen[watched].insert(now.count);
        }
    }
    EXPECT_GT(droppedOut, 0) << "no watched name dropped out of the table: the test showed nothing";
}

// A slot read while it is written, or bytes another program put into the lock file, give
// no count: the copy is read again rather than trusted, and the next write mends the slot.
TEST_F(IniChangeCountTest, ADamagedLockFileMeansReadAgain) {
    const std::string file = dir_ / "zorvan.Config";
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "1", file, Durability::None));
    const int fd = open(FolderLockFileName(dir_.Path()).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string junk(32 * 1024, 'j');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    close(fd);

    EXPECT_FALSE(ReadChangeCount(file).known);
    const auto parses = IniParseCount();
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file), 1);
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file), 1);
    EXPECT_EQ(IniParseCount(), parses + 2);

    ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", file, Durability::None));
    EXPECT_TRUE(ReadChangeCount(file).known);
    const auto written = IniParseCount();
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file), 2);
    EXPECT_EQ(IniParseCount(), written);
}

// Runs a program to its end; its exit code, or -1 when it could not be started or ran
// past the limit.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t pid = 0;
    SpawnOptions options;
    options.devNullStdio = true;
    if (StartProcess(program, arguments, &pid, options) != 0) return -1;
    int status = 0;
    if (WaitForProcess(pid, 30000, &status) != 0) {
        kill(pid, SIGKILL);
        WaitForProcess(pid, 5000, &status);
        return -1;
    }
    return ExitCodeFromStatus(status);
}

// An ext4 with 128-byte inodes, loop-mounted: whole-second times, and a freed inode is
// handed out again at once, so two versions of a file can share inode, size and times.
class CoarseTimesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IniForgetAll();
        const std::string image = dir_ / "ext4.img";
        mountPoint_ = dir_ / "mnt";
        if (geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
        WriteFile(image, "");
        if (truncate(image.c_str(), 8 << 20) != 0 || mkdir(mountPoint_.c_str(), 0700) != 0)
            GTEST_SKIP() << "no room for a file system image";
        if (RunProgram("mkfs.ext4", {"-q", "-F", "-I", "128", image}) != 0)
            GTEST_SKIP() << "mkfs.ext4 is not usable";
        if (RunProgram("mount", {"-o", "loop", image, mountPoint_}) != 0)
            GTEST_SKIP() << "this machine does not let the test loop-mount a file system";
        mounted_ = true;
        file_ = mountPoint_ + "/zorvan.Config";
    }
    void TearDown() override {
        IniForgetAll();
        if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
    }

    // Another process writes `k` twice, its second text as long as ours, and returns
    // whether the file then looks on disk exactly as the version we hold.
    bool AnotherProcessWritesAlike(const std::string& first, const std::string& second) {
        struct stat before {};
        if (stat(file_.c_str(), &before) != 0) return false;
        const pid_t child = fork();
        if (child == 0) {
            IniForgetAll();
            const bool ok = WritePrivateProfileString("S", "k", first, file_, Durability::None) &&
                            WritePrivateProfileString("S", "k", second, file_, Durability::None);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return false;
        struct stat after {};
        return stat(file_.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
               after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
               after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
               after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    }

    TempDir dir_{"coarse times"};
    std::string mountPoint_, file_;
    bool mounted_ = false;
};

TEST_F(CoarseTimesTest, AReaderSeesAWriteThatLooksAlikeOnDisk) {
    int alike = 0;
    for (int attempt = 0; attempt < 20 && alike < 3; ++attempt) {
        ASSERT_TRUE(WritePrivateProfileString("S", "k", "old", file_, Durability::None));
        ASSERT_EQ(GetPrivateProfileString("S", "k", "", 10, file_), "old");
        if (!AnotherProcessWritesAlike("between", "new")) continue;  // a second boundary fell between
        ++alike;
        EXPECT_EQ(GetPrivateProfileString("S", "k", "", 10, file_), "new") << "attempt " << attempt;
    }
    EXPECT_GT(alike, 0) << "no two versions looked alike: the test showed nothing";
}

TEST_F(CoarseTimesTest, AWriterKeepsAnotherProcessesWrite) {
    int alike = 0;
    for (int attempt = 0; attempt < 20 && alike < 3; ++attempt) {
        ASSERT_TRUE(WritePrivateProfileString("S", "k", "old", file_, Durability::None));
        ASSERT_TRUE(WritePrivateProfileString("S", "mine", "0", file_, Durability::None));
        if (!AnotherProcessWritesAlike("between", "new")) continue;
        ++alike;
        ASSERT_TRUE(WritePrivateProfileString("S", "mine", "1", file_, Durability::None));
        EXPECT_NE(ReadFile(file_).find("k=new\r\n"), std::string::npos) << "attempt " << attempt;
    }
    EXPECT_GT(alike, 0) << "no two versions looked alike: the test showed nothing";
}

}  // namespace
