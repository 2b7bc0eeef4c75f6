#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "foundation/ConfigSnapshot.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "testsupport/TempDir.h"

namespace {

class FunctionTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitProcessState(dir_.Path(), time(nullptr));
        ResetFunctionTrace();
    }
    void TearDown() override { PublishConfig(ConfigStructTag{}, {}); }

    static void TraceToFile(int global) {
        ConfigStructTag settings;
        settings.Global = global;
        PublishConfig(settings, {});
    }

    TempDir dir_;
};

// The time stamp at the start of each line is not what these tests are about.
std::string WithoutTime(const std::string& line) {
    return std::regex_replace(line, std::regex("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d"), "T");
}

TEST_F(FunctionTraceTest, LinesOfEveryModeWithIndentation) {
    FunctionTrace("Outer", kTraceEnter, "_A = 1");
    FunctionTrace("Inner", kTraceEnter, "_Rate = 50%");
    FunctionTrace("Inner", kTraceInside);
    FunctionTrace("Inner", kTraceLeave);
    FunctionTrace("Outer", kTraceLeave);
    FunctionTrace("Stray", kTraceLeave);  // no matching entry: indentation stays empty
    FunctionTrace("", kTraceCrash);
    FunctionTrace("x", 9);
    const std::vector<std::string> expected = {
        "T  Aufruf der Funktion 'Outer' mit dem Parameter '_A = 1'",
        "T    Aufruf der Funktion 'Inner' mit dem Parameter '_Rate = 50[Procent]'",
        "T      Innerhalb der Funktion 'Inner'",
        "T    Verlassen der Funktion 'Inner'",
        "T  Verlassen der Funktion 'Outer'",
        "T  Verlassen der Funktion 'Stray'",
        "T --> Crash <--",
        "?",
    };
    const auto lines = GetTraceLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(WithoutTime(lines[i]), expected[i]) << i;
}

TEST_F(FunctionTraceTest, KeepsTheLast500LinesAndWritesThemForACrash) {
    for (int i = 1; i <= 501; ++i) FunctionTrace("F" + std::to_string(i), kTraceInside);
    const auto lines = GetTraceLines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_NE(lines.front().find("'F2'"), std::string::npos);
    EXPECT_NE(lines.back().find("'F501'"), std::string::npos);

    const std::string crashFile = dir_ / "crash";
    const int fd = open(crashFile.c_str(), O_WRONLY | O_CREAT, 0600);
    WriteTraceLinesTo(fd);
    close(fd);
    std::string expected;
    for (const auto& line : lines) expected += line + "\r\n";
    EXPECT_EQ(ReadFile(crashFile), expected);
}

TEST_F(FunctionTraceTest, TraceFileOnlyWithGlobalOn) {
    FunctionTrace("Quiet", kTraceInside);
    EXPECT_NE(access(DebugTraceFileName.c_str(), F_OK), 0);
    TraceToFile(1);
    { TraceScope scope("Loud", "_X = 1"); }
    TraceToFile(0);
    FunctionTrace("Quiet again", kTraceInside);
    const std::string file = ReadFile(DebugTraceFileName);
    EXPECT_NE(file.find("Aufruf der Funktion 'Loud' mit dem Parameter '_X = 1'\r\n"), std::string::npos);
    EXPECT_NE(file.find("Verlassen der Funktion 'Loud'\r\n"), std::string::npos);
    EXPECT_EQ(file.find("Quiet"), std::string::npos);
    EXPECT_EQ(GetTraceLines().size(), 4u);  // memory keeps every line
}

}  // namespace
