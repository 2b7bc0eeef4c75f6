/*
 * Checks the file and folder helpers against a fresh temporary folder for each test. The fixture
 * FileRoutinesTest builds paths under that folder with P, writes files after creating their parent
 * folders, and keeps root_ without the trailing slash for listing the folder. Tests cover
 * existence checks that treat links apart from regular files, recursive deletion that never
 * follows links and can be stopped, size-bounded reads, appending and replacing writes that leave
 * the old content if a write fails, creating and removing folder chains, day file names and INI
 * lists. Helpers report success as an empty string and failure as the GetSystemErrorText text for
 * the expected errno, or as a fixed message.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/FileRoutines.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"
#include "testsupport/LocalTime.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

class FileRoutinesTest : public ::testing::Test {
  protected:
    std::string P(const std::string& relative) const { return dir_ / relative; }

    void Write(const std::string& relative, const std::string& content) const {
        // Parent folders are created first so nested names such as tree/sub/deeper/b.txt can be
        // written in one call.
        fs::create_directories(fs::path(P(relative)).parent_path());
        WriteFile(P(relative), content);
    }

    static std::string Read(const std::string& path) { return ReadFile(path); }

    // Declared before root_ so it is built first: members are initialised in declaration order and
    // root_ reads its path.
    TempDir dir_{"zorvan files"};
    // The folder without its trailing "/".
    const std::string root_ = dir_.Path().substr(0, dir_.Path().size() - 1);
};

}  // namespace

TEST_F(FileRoutinesTest, DirectoryAndPathExist) {
    Write("file", "x");
    fs::create_directory(P("dir"));
    fs::create_directory_symlink(P("dir"), P("dirlink"));
    fs::create_symlink(P("file"), P("filelink"));
    fs::create_symlink(P("missing"), P("dangling"));
    // A trailing slash after a file fails the directory check, a dangling link still exists as a
    // path, and a link to a file is not counted as a regular file.
    const struct {
        std::string path;
        bool directory;
        bool exists;
        bool regular;  // a link is none, whatever it points to
    } cases[] = {
        {P("dir"), true, true, false},       {P("dir/"), true, true, false},
        {P("dirlink"), true, true, false},   {P("file"), false, true, true},
        {P("file/"), false, true, false},    {P("filelink"), false, true, false},
        {P("dangling"), false, true, false}, {P("missing"), false, false, false},
        {"", false, false, false},           {"/", true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectoryExists(c.path), c.directory) << c.path;
        EXPECT_EQ(PathExists(c.path), c.exists) << c.path;
        EXPECT_EQ(IsRegularFile(c.path), c.regular) << c.path;
    }
}

TEST_F(FileRoutinesTest, DeleteDirectoryTreeRemovesReadOnlyEntriesAndNestedFolders) {
    Write("tree/a.txt", "a");
    Write("tree/sub/deeper/b.txt", "b");
    Write("tree/readonly.txt", "r");
    // A read-only file and a 0555 folder whose entries could not normally be unlinked; the whole
    // tree is still removed.
    chmod(P("tree/readonly.txt").c_str(), 0444);
    fs::create_directory(P("tree/empty"));
    chmod(P("tree/sub/deeper").c_str(), 0555);
    std::string error = "untouched";
    // The result 0 means success and the error text is left untouched; the last argument 1 removes
    // the named folder as well.
    EXPECT_EQ(DeleteDirectoryTree(P("tree"), nullptr, &error, 1), 0);
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(fs::exists(P("tree")));
}

TEST_F(FileRoutinesTest, DeleteDirectoryTreeWithoutSelfKeepsTheFolder) {
    fs::create_directory(P("empty"));
    // With 0 the folder is emptied and kept; a trailing slash on the name works the same.
    EXPECT_EQ(DeleteDirectoryTree(P("empty"), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(fs::is_directory(P("empty")));

    Write("full/x", "x");
    Write("full/sub/y", "y");
    EXPECT_EQ(DeleteDirectoryTree(P("full/"), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(fs::is_directory(P("full")));
    EXPECT_TRUE(fs::is_empty(P("full")));
}

TEST_F(FileRoutinesTest, DeleteDirectoryTreeNeverFollowsLinks) {
    Write("outside/keep.txt", "keep");
    Write("outside-file", "keep too");
    Write("tree/own.txt", "x");
    fs::create_directory_symlink(P("outside"), P("tree/link-to-folder"));
    fs::create_symlink(P("outside-file"), P("tree/link-to-file"));
    fs::create_directory(P("tree/sub"));
    fs::create_directory_symlink(P("outside"), P("tree/sub/deep-link"));

    // Links inside the tree are removed as links, so the folder and the file they point to keep
    // their content.
    EXPECT_EQ(DeleteDirectoryTree(P("tree"), nullptr, nullptr, 1), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree"))));
    EXPECT_EQ(Read(P("outside/keep.txt")), "keep");
    EXPECT_EQ(Read(P("outside-file")), "keep too");

    // The folder named is itself a link: removed as a link with delete-self, else left.
    fs::create_directory_symlink(P("outside"), P("top-link"));
    // The named link is left with 0; with 1 it goes even with a trailing slash, and its target
    // stays.
    EXPECT_EQ(DeleteDirectoryTree(P("top-link"), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(fs::is_symlink(P("top-link")));
    EXPECT_EQ(DeleteDirectoryTree(P("top-link/"), nullptr, nullptr, 1), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("top-link"))));
    EXPECT_EQ(Read(P("outside/keep.txt")), "keep");
}

TEST_F(FileRoutinesTest, DeleteDirectoryTreeStopsWhenAsked) {
    Write("tree/a", "a");
    Write("tree/sub/b", "b");
    // A nonzero flag stops the deletion before anything is removed, yet the result is still 0.
    const std::atomic<int> stop{1};
    EXPECT_EQ(DeleteDirectoryTree(P("tree"), &stop, nullptr, 1), 0);
    EXPECT_EQ(Read(P("tree/a")), "a");
    EXPECT_EQ(Read(P("tree/sub/b")), "b");
    const std::atomic<int> go{0};
    EXPECT_EQ(DeleteDirectoryTree(P("tree"), &go, nullptr, 1), 0);
    EXPECT_FALSE(fs::exists(P("tree")));
}

TEST_F(FileRoutinesTest, DeleteDirectoryTreeReportsAFolderThatCannotGo) {
    std::string error;
    // Result 2 when the named folder itself cannot be removed with delete-self; the message is
    // German and names the path and the errno text.
    EXPECT_EQ(DeleteDirectoryTree(P("missing"), nullptr, &error, 1), 2);
    EXPECT_EQ(error, "Das löschen von \"" + P("missing") + "\" ist mit dem Fehler (" +
                         GetSystemErrorText(ENOENT) + ") fehlgeschlagen!");
    error.clear();
    // Without delete-self a missing folder is no error.
    EXPECT_EQ(DeleteDirectoryTree(P("missing"), nullptr, &error, 0), 0);
    EXPECT_EQ(error, "");
    Write("plain", "x");
    // A regular file named as the folder is refused with 2 and left intact.
    EXPECT_EQ(DeleteDirectoryTree(P("plain"), nullptr, &error, 1), 2);
    EXPECT_EQ(Read(P("plain")), "x");
}

TEST_F(FileRoutinesTest, ReadFileToStringAndLoadTextFromFile) {
    Write("text", "line 1\r\nline 2");
    Write("nul", std::string("abc\0de\0", 7));
    Write("empty", "");
    fs::create_directory(P("dir"));
    // ReadFileToString stops at the first NUL and treats an empty file as ENODATA;
    // LoadTextFromFile replaces each NUL with '~' and accepts an empty file. On error both leave
    // the text empty.
    const struct {
        std::string path;
        std::string readText, readError;  // ReadFileToString
        std::string loadText, loadError;  // LoadTextFromFile
    } cases[] = {
        {P("text"), "line 1\r\nline 2", "", "line 1\r\nline 2", ""},
        {P("nul"), "abc", "", "abc~de~", ""},
        {P("empty"), "", GetSystemErrorText(ENODATA), "", ""},
        {P("missing"), "", GetSystemErrorText(ENOENT), "", GetSystemErrorText(ENOENT)},
        {P("dir"), "", GetSystemErrorText(EISDIR), "", GetSystemErrorText(EISDIR)},
    };
    for (const auto& c : cases) {
        std::string text = "old";
        EXPECT_EQ(ReadFileToString(c.path, text), c.readError) << c.path;
        EXPECT_EQ(text, c.readText) << c.path;
        text = "old";
        EXPECT_EQ(LoadTextFromFile(c.path, text), c.loadError) << c.path;
        EXPECT_EQ(text, c.loadText) << c.path;
    }
}

TEST_F(FileRoutinesTest, ReadsAreBounded) {
    { std::ofstream(P("huge")); }
    // One byte over kMaxFileReadSize is refused with EFBIG before reading, and the output text is
    // cleared.
    fs::resize_file(P("huge"), kMaxFileReadSize + 1);  // sparse: costs no disk
    std::string text = "old";
    EXPECT_EQ(ReadFileToString(P("huge"), text), GetSystemErrorText(EFBIG));
    EXPECT_EQ(text, "");
    EXPECT_EQ(LoadTextFromFile(P("huge"), text), GetSystemErrorText(EFBIG));

    // A FIFO without a writer must not block the reader.
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    // A FIFO is refused with EINVAL instead of being opened for reading.
    EXPECT_EQ(ReadFileToString(P("fifo"), text), GetSystemErrorText(EINVAL));
}

TEST_F(FileRoutinesTest, ReadsFilesWhoseSizeIsNotKnownAhead) {
    // /proc files report size 0 and are read to their end all the same.
    std::string text;
    EXPECT_EQ(LoadTextFromFile("/proc/self/status", text), "");
    EXPECT_NE(text.find("Pid:"), std::string::npos);
}

TEST_F(FileRoutinesTest, WriteTextToFileAppendsOrReplaces) {
    // A third argument of 1 appends, 0 replaces; /dev/full shows that write errors come back as
    // ENOSPC.
    EXPECT_EQ(WriteTextToFile(P("trace"), "one\r\n", 1), "");
    EXPECT_EQ(WriteTextToFile(P("trace"), "two\r\n", 1), "");
    EXPECT_EQ(Read(P("trace")), "one\r\ntwo\r\n");
    EXPECT_EQ(WriteTextToFile(P("trace"), "new", 0), "");
    EXPECT_EQ(Read(P("trace")), "new");
    EXPECT_EQ(WriteTextToFile(P("no/such/folder/trace"), "x", 1), GetSystemErrorText(ENOENT));
    EXPECT_EQ(WriteTextToFile("/dev/full", "x", 0), GetSystemErrorText(ENOSPC));
}

TEST_F(FileRoutinesTest, SaveTextToFileReplacesEvenReadOnlyFiles) {
    EXPECT_EQ(SaveTextToFile(P("mail.EML"), "first"), "");
    EXPECT_EQ(Read(P("mail.EML")), "first");
    chmod(P("mail.EML").c_str(), 0444);
    // A read-only target is still replaced, and afterwards it is writable by its owner.
    EXPECT_EQ(SaveTextToFile(P("mail.EML"), "second", platform::Durability::None), "");
    EXPECT_EQ(Read(P("mail.EML")), "second");
    struct stat st;
    ASSERT_EQ(stat(P("mail.EML").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(SaveTextToFile(P("missing/mail.EML"), "x"), GetSystemErrorText(ENOENT));
}

TEST_F(FileRoutinesTest, SaveTextToFileKeepsOldContentWhenTheWriteFails) {
    EXPECT_EQ(SaveTextToFile(P("data.info"), "old content"), "");
    // A file size limit makes the write of the new content fail part-way, for root too.
    // It runs in a forked copy so the limit does not reach the rest of the tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of the signal
        // ending the child.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        // Exit code 10 means the limit could not be set, 11 that the save did not fail with EFBIG;
        // _exit skips the atexit handlers and stdio flushing of the copied test process.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        const std::string error = SaveTextToFile(P("data.info"), "new content, longer than the limit");
        _exit(error == GetSystemErrorText(EFBIG) ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: the save did not fail with EFBIG";
    EXPECT_EQ(Read(P("data.info")), "old content");
    // Nothing half-written is left beside it.
    std::vector<std::string> names;
    // Only data.info remains, so no half-written file from the failed save stays beside it.
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"data.info"});
}

TEST_F(FileRoutinesTest, TestFileWriteLeavesNothing) {
    // The probe file is created and removed again; a missing folder gives ENOENT.
    EXPECT_EQ(TestFileWrite(P("probe")), "");
    EXPECT_FALSE(fs::exists(P("probe")));
    EXPECT_EQ(TestFileWrite(P("missing/probe")), GetSystemErrorText(ENOENT));
}

TEST(FileRoutines, DayFileNames) {
    const struct {
        const char* name;
        const char* extension;
        bool day;
    } cases[] = {
        {"100723.log", ".log", true}, {"100723.LOG", ".log", true},  {"abcdef.log", ".log", true},
        {"äbcdef.log", ".log", true}, {"10072.log", ".log", false},  {"1007233.log", ".log", false},
        {".log", ".log", false},      {"100723.zip", ".log", false}, {"100723.log.tmp", ".log", false},
        {"100723.zip", ".zip", true},
    };
    // The part before the extension must be six characters, digits or not; the extension is
    // compared without regard to case and must end the name.
    for (const auto& c : cases) EXPECT_EQ(IsDayFileName(c.name, c.extension), c.day) << c.name;
}

TEST(FileRoutines, GetFolderOfPath) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/opt/zorvan/zorvan.Config", "/opt/zorvan/"},
        {"/opt/zorvan/", "/opt/zorvan/"},
        {"/x", "/"},
        {"name", ""},
        {"", ""},
        {"a/b", "a/"},
    };
    // The folder keeps its trailing slash; a name without any slash has the empty folder.
    for (const auto& c : cases) EXPECT_EQ(GetFolderOfPath(c.path), c.folder) << c.path;
}

TEST_F(FileRoutinesTest, CreateDirectoryPath) {
    // Missing levels are created in one call; a trailing slash or a doubled slash is accepted.
    EXPECT_EQ(CreateDirectoryPath(P("a/b/c")), "");
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    EXPECT_EQ(CreateDirectoryPath(P("a/b/c/")), "");
    EXPECT_EQ(CreateDirectoryPath(P("a//b2")), "");
    EXPECT_TRUE(fs::is_directory(P("a/b2")));

    // Only the folders of the file's path are created, not the file.
    EXPECT_EQ(CreateDirectoryForFile(P("d/e/mail.EML")), "");
    EXPECT_TRUE(fs::is_directory(P("d/e")));
    EXPECT_FALSE(fs::exists(P("d/e/mail.EML")));

    Write("file", "x");
    // Creation stops at the first level that cannot be a folder and names that level with its
    // errno text; relative paths are refused with a message without errno text.
    EXPECT_EQ(CreateDirectoryPath(P("file/sub/deeper")),
              "Failed to create directory \"" + P("file/sub") + "\" (" + GetSystemErrorText(ENOTDIR) + ")");
    EXPECT_EQ(CreateDirectoryPath("relative"), "Failed to create directory \"relative\"");
    EXPECT_EQ(CreateDirectoryForFile("mail.EML"), "Failed to create directory for file \"mail.EML\"");
}

TEST_F(FileRoutinesTest, DeleteEmptyDirectoryPath) {
    fs::create_directories(P("base/a/b/c"));
    // Empty folders are removed upward from the deepest one until the base, which is kept.
    EXPECT_EQ(DeleteEmptyDirectoryPath(P("base/a/b/c/"), P("base/")), "");
    EXPECT_FALSE(fs::exists(P("base/a")));
    EXPECT_TRUE(fs::is_directory(P("base")));

    // The base without its trailing "/" works the same; a sibling that merely starts
    // with the base's name is not inside it.
    fs::create_directories(P("base/x/y"));
    fs::create_directories(P("basement/z"));
    EXPECT_EQ(DeleteEmptyDirectoryForFile(P("base/x/y/mail.EML"), P("base")), "");
    EXPECT_FALSE(fs::exists(P("base/x")));
    // basement only begins with the base's name and is not inside it, so nothing is removed.
    EXPECT_EQ(DeleteEmptyDirectoryPath(P("basement/z"), P("base")), "");
    EXPECT_TRUE(fs::is_directory(P("basement/z")));

    Write("base/full/keep.txt", "x");
    fs::create_directory(P("base/full/inner"));
    // The empty inner folder goes, then the climb stops at the first folder that still holds a
    // file and reports ENOTEMPTY for it.
    EXPECT_EQ(
        DeleteEmptyDirectoryPath(P("base/full/inner"), P("base/")),
        "Failed to delete directory \"" + P("base/full") + "\" (" + GetSystemErrorText(ENOTEMPTY) + ")");
    EXPECT_FALSE(fs::exists(P("base/full/inner")));
    EXPECT_EQ(Read(P("base/full/keep.txt")), "x");
}

TEST(FileRoutines, ModulePathAndFolder) {
    const std::string path = GetModulePath();
    // The module is the running test binary, given as an absolute path; its folder keeps the
    // trailing slash.
    EXPECT_EQ(fs::path(path).filename(), "foundation_tests");
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_EQ(GetModuleFolder(), path.substr(0, path.rfind('/') + 1));
}

TEST_F(FileRoutinesTest, GetFileTimeText) {
    Write("file", "x");
    const time_t stamp = LocalTime(2024, 3, 5, 7, 8, 9);
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    // The modification time is set to a known local moment so the text, day.month.two-digit-year
    // and time, can be checked exactly.
    ASSERT_EQ(utimensat(AT_FDCWD, P("file").c_str(), times, 0), 0);
    EXPECT_EQ(GetFileTimeText(P("file")), "05.03.24 07:08:09");
    EXPECT_EQ(GetFileTimeText(P("missing")), "");
}

TEST_F(FileRoutinesTest, IniListsAndValues) {
    const std::string ini = P("list.ini");
    ASSERT_EQ(SaveTextToFile(ini, "[Recent]\r\nF0=alpha\r\nF1=Beta\r\nF2=gamma\r\nF4=orphan\r\n"), "");
    // Called after the file is written directly, before it is read through the INI helpers.
    platform::IniForget(ini);

    CStringListEasy list;
    list.AddTail("kept");
    // The section name matches without regard to case; reading stops at the first missing key, so
    // F4 after the gap at F3 is not read. Entries are appended to what the list already holds.
    ReadIniStringList("recent", "F", ini, list);
    EXPECT_EQ(list, (CStringListEasy{"kept", "alpha", "Beta", "gamma"}));

    const auto readList = [&] {
        CStringListEasy l;
        ReadIniStringList("Recent", "F", ini, l);
        return l;
    };
    // A duplicate (without regard to case) moves to the end.
    EXPECT_TRUE(AddUniqueIniListEntry("Recent", "F", "BETA", 5, ini, 0));
    EXPECT_EQ(readList(), (CStringListEasy{"alpha", "gamma", "BETA"}));
    EXPECT_EQ(ReadProfileString("Recent", "F3", "none", 100, ini), "none");
    // Keeping duplicates appends; the oldest entries beyond the maximum go.
    EXPECT_TRUE(AddUniqueIniListEntry("Recent", "F", "alpha", 3, ini, 1));
    EXPECT_EQ(readList(), (CStringListEasy{"gamma", "BETA", "alpha"}));
    EXPECT_EQ(ReadProfileString("Recent", "F3", "none", 100, ini), "none");

    EXPECT_TRUE(WriteIniInt("Numbers", "Count", -42, ini));
    EXPECT_EQ(platform::GetPrivateProfileInt("Numbers", "Count", 0, ini), -42);
    EXPECT_EQ(ReadProfileString("Numbers", "Count", "", 100, ini), "-42");
    // The size counts the terminating NUL, so 3 leaves room for two characters.
    EXPECT_EQ(ReadProfileString("Numbers", "Count", "", 3, ini), "-4");
    EXPECT_EQ(ReadProfileString("Numbers", "Missing", "default", 100, ini), "default");
}
