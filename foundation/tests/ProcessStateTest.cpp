#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ProcessState.h"
#include "foundation/ConfigSnapshot.h"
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
    ASSERT_EQ(mkdir((dir / "MailInfo").c_str(), 0770), 0);
    WriteFile(dir / "MailInfo/.Box.mailinfo.0123456789abcdef.tmp", "left by a crash");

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
    EXPECT_NE(access((dir / "MailInfo/.Box.mailinfo.0123456789abcdef.tmp").c_str(), F_OK), 0);

    // A second start over existing folders is no error.
    EXPECT_EQ(InitProcessState(dir.Path(), time(nullptr)), "");
}

TEST(ProcessState, ReportsAFolderThatCannotBeCreated) {
    TempDir dir;
    WriteFile(dir / "Queue", "a file where a folder belongs");
    const std::string error = InitProcessState(dir.Path(), time(nullptr));
    EXPECT_NE(error.find("Failed to create directory \"" + dir / "Queue/\""), std::string::npos) << error;
    EXPECT_TRUE(IsFolder(dir / "Log"));  // the others are still made
}

}  // namespace
