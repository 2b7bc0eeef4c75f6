#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/ProcessState.h"
#include "platform/Ini.h"
#include "testsupport/LocalTime.h"
#include "testsupport/TempDir.h"

namespace {

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ProcessState, RingIndexFollowsTheStoredCurrent) {
    TempDir dir;
    const std::string ring = dir / "zorvan.log";
    struct Case {
        const char* content;  // nullptr: no file
        int expected;
    } cases[] = {
        {nullptr, 0},
        {"[Log]\r\ncurrent=0\r\n", 1},
        {"[Log]\r\ncurrent=17\r\n", 18},
        {"[Log]\r\ncurrent=498\r\n", 499},
        {"[Log]\r\ncurrent=499\r\n", 0},
        {"[Log]\r\ncurrent=500\r\n", 0},  // hand-edited: counts as missing
        {"[Log]\r\ncurrent=73000\r\n", 0},
        {"[Log]\r\ncurrent=-7\r\n", 0},
        {"[Log]\r\ncurrent=\r\n", 0},
    };
    for (const auto& c : cases) {
        unlink(ring.c_str());
        if (c.content) WriteFile(ring, c.content);
        platform::IniForget(ring);
        EXPECT_EQ(ReadRingIndex(ring), c.expected) << (c.content ? c.content : "(no file)");
    }
}

TEST(ProcessState, StartUpFormsPathsCreatesFoldersReadsRings) {
    TempDir dir("program folder");
    WriteFile(dir / "zorvan.ErrorLog", "[Log]\r\ncurrent=41\r\n");
    WriteFile(dir / "zorvan.MailLog", "[Log]\r\ncurrent=499\r\n");

    EXPECT_EQ(InitProcessState(dir.Path(), LocalTime(2026, 3, 5, 14, 7, 9)), "");

    EXPECT_EQ(ProgramPaths.ProgramDir, dir.Path());
    for (const auto& folder : ProgramPaths.Folders()) EXPECT_TRUE(IsFolder(folder)) << folder;
    EXPECT_EQ(LogRingIndex, 0);
    EXPECT_EQ(ErrorLogRingIndex, 42);
    EXPECT_EQ(MailLogRingIndex, 0);
    EXPECT_EQ(LogFileHandle, -1);
    EXPECT_EQ(DebugTraceHandle, -1);
    EXPECT_EQ(CurrentConfig()->Settings.UseEventLog, 2);
    EXPECT_EQ(Language.LanguageSection(), "German");
    EXPECT_EQ(Language.LanguageFile(), dir / "zorvan.language");
    EXPECT_EQ(DebugTraceFileName, dir / "Debug/260305 140709.debug");

    // A second start over existing folders is no error.
    EXPECT_EQ(InitProcessState(dir.Path(), time(nullptr)), "");
}

// Temporary files in the program folder and each of its folders, as a write leaves them
// while under way (`age` 0) or after a crash long ago.
std::vector<std::string> PutTempFiles(int ageSeconds) {
    std::vector<std::string> files;
    std::vector<std::string> folders = ProgramPaths.Folders();
    folders.push_back(ProgramPaths.ProgramDir);
    const time_t then = time(nullptr) - ageSeconds;
    for (const auto& folder : folders) {
        const std::string file = folder + ".mail.EML." + std::to_string(ageSeconds) + "0123456789ab.tmp";
        WriteFile(file, "a write");
        const timespec times[2] = {{then, 0}, {then, 0}};
        utimensat(AT_FDCWD, file.c_str(), times, 0);
        files.push_back(file);
    }
    return files;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Any program of the folder starts with InitProcessState, also beside a running service:
// it must never take a file of a write under way. The clean-up is the lock holder's, and
// spares what another program may be writing still.
TEST(ProcessState, StartUpRemovesNothingAndTheCleanUpOnlyOldTemporaryFiles) {
    TempDir dir("program folder");
    ASSERT_EQ(InitProcessState(dir.Path(), time(nullptr)), "");
    const std::vector<std::string> young = PutTempFiles(0);
    const std::vector<std::string> old = PutTempFiles(3600);
    const std::vector<std::string> recent = PutTempFiles(300);

    ASSERT_EQ(InitProcessState(dir.Path(), time(nullptr)), "");
    for (const auto& files : {young, old, recent})
        for (const auto& file : files) EXPECT_TRUE(Exists(file)) << file;

    RemoveStaleTempFilesAtStart();
    for (const auto& file : old) EXPECT_FALSE(Exists(file)) << file;
    for (const auto& files : {young, recent})
        for (const auto& file : files) EXPECT_TRUE(Exists(file)) << file;
}

TEST(ProcessState, ReportsAFolderThatCannotBeCreated) {
    TempDir dir;
    WriteFile(dir / "Queue", "a file where a folder belongs");
    const std::string error = InitProcessState(dir.Path(), time(nullptr));
    EXPECT_NE(error.find("Failed to create directory \"" + dir / "Queue/\""), std::string::npos) << error;
    EXPECT_TRUE(IsFolder(dir / "Log"));  // the others are still made
}

}  // namespace
