/*
 * Tests the function trace. Each FunctionTrace call makes one time-stamped, indented line, and the
 * last 500 lines stay in memory. While the published config has Global set, each line also goes
 * whole to the trace file, and WriteTraceLinesTo copies the memory lines to a descriptor for a
 * crash. SetUp gives every test its own folder and an empty line store. TearDown publishes a
 * default-constructed config so no test's setting reaches the next. The helpers read back the
 * crash text and the trace file, and ExpectCrashMemoryAndFileAgree checks that all three views
 * hold the same lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <regex>
#include <thread>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/TextRoutines.h"
#include "testsupport/TempDir.h"

namespace {

class FunctionTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts in its own temporary folder with no lines kept, so counts such as 500
        // or 4 below start from zero and the trace file is absent at first.
        InitProcessState(dir_.Path(), time(nullptr));
        ResetFunctionTrace();
    }
    void TearDown() override { PublishConfig(ConfigStructTag{}, {}); }

    // Only Global is set. The tests use 1 to start writing the trace file and 0 to stop it again.
    static void TraceToFile(int global) {
        ConfigStructTag settings;
        settings.Global = global;
        PublishConfig(settings, {});
    }

    // What a crash writes now.
    std::string CrashText() {
        const std::string crashFile = dir_ / "crash";
        // O_TRUNC matters because the helper may run more than once on the same path, and a
        // shorter dump must not keep bytes of an earlier one.
        const int fd = open(crashFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        WriteTraceLinesTo(fd);
        close(fd);
        return ReadFile(crashFile);
    }

    // The trace file's lines, whole.
    static std::vector<std::string> TraceFileLines() {
        const std::string file = ReadFile(DebugTraceFileName);
        std::vector<std::string> lines;
        // Splits on CRLF. A last piece without CRLF is not a finished line and is dropped.
        for (size_t position = 0; position < file.size();) {
            const size_t end = file.find("\r\n", position);
            if (end == std::string::npos) break;
            lines.push_back(file.substr(position, end - position));
            position = end + 2;
        }
        return lines;
    }

    // Lines kept for later are composed as the trace file got them at once: the crash
    // file, the lines in memory and the trace file's last lines (cut) agree.
    void ExpectCrashMemoryAndFileAgree() {
        const auto memory = GetTraceLines();
        std::string joined;
        for (const auto& line : memory) joined += line + "\r\n";
        EXPECT_EQ(CrashText(), joined);
        const auto file = TraceFileLines();
        // The memory lines must be the trace file's last lines. Each file line is cut to
        // kTraceLineWidth first, because the file keeps lines whole and memory keeps them cut.
        ASSERT_GE(file.size(), memory.size());
        for (size_t i = 0; i < memory.size(); ++i) {
            EXPECT_EQ(memory[i], file[file.size() - memory.size() + i].substr(0, kTraceLineWidth)) << i;
        }
    }

    TempDir dir_;
};

// The time stamp at the start of each line is not what these tests are about.
std::string WithoutTime(const std::string& line) {
    // Replaces the leading "dd.mm.yy hh:mm:ss" stamp with "T", so expected texts are "T" followed
    // by the indentation and the message.
    return std::regex_replace(line, std::regex("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d"), "T");
}

// Indentation shows depth. Outer's enter and leave lines have two blanks after "T", Inner's four,
// and a line inside Inner six. A leave prints at its enter's depth. The stray leave at depth zero
// keeps the two blanks, the crash line has one, and the unknown mode 9 gives a bare "?" with no
// stamp. A "%" in a parameter is shown as "[Procent]".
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
    // 501 lines push out the first, so F2 through F501 remain.
    for (int i = 1; i <= 501; ++i) FunctionTrace("F" + std::to_string(i), kTraceInside);
    const auto lines = GetTraceLines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_NE(lines.front().find("'F2'"), std::string::npos);
    EXPECT_NE(lines.back().find("'F501'"), std::string::npos);

    const std::string crashFile = dir_ / "crash";
    // The file is new in this test's folder, so no O_TRUNC is needed here.
    const int fd = open(crashFile.c_str(), O_WRONLY | O_CREAT, 0600);
    WriteTraceLinesTo(fd);
    close(fd);
    std::string expected;
    for (const auto& line : lines) expected += line + "\r\n";
    EXPECT_EQ(ReadFile(crashFile), expected);
}

TEST_F(FunctionTraceTest, TraceFileOnlyWithGlobalOn) {
    // With Global off this line reaches memory only, and the trace file does not exist yet.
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
    // The four lines are Quiet, Loud's enter and leave, and Quiet again.
    EXPECT_EQ(GetTraceLines().size(), 4u);  // memory keeps every line
}

TEST_F(FunctionTraceTest, LinesKeptForLaterReadAsTheTraceFileGotThem) {
    const std::string longText(3000, 'x');
    std::string procents;
    // 250 times the nine-character "[Procent]" gives 2250 characters.
    for (int i = 0; i < 250; ++i) procents += "[Procent]";
    struct Case {
        std::string name;
        int mode;
        std::string parameters;
        std::string expected;  // whole, as the trace file has it
    };
    // The trace file keeps lines of any length, such as a 3000-character parameter or a
    // 2100-character name. A NUL ends a name or parameter at that point, and a leave ignores its
    // parameters. Depth grows by two blanks per enter: Outer 2, "50% Name" 4, Long 6, Percents 8,
    // lines inside Percents 10, and lines inside AfterNul 12.
    const std::vector<Case> cases = {
        {"Outer", kTraceEnter, "_A = 1", "T  Aufruf der Funktion 'Outer' mit dem Parameter '_A = 1'"},
        {"50% Name", kTraceEnter, "_Rate = 50%",
         "T    Aufruf der Funktion '50% Name' mit dem Parameter '_Rate = 50[Procent]'"},
        {"Long", kTraceEnter, longText,
         "T      Aufruf der Funktion 'Long' mit dem Parameter '" + longText + "'"},
        // Each "%" grows ninefold: the cut falls inside a "[Procent]".
        {"Percents", kTraceEnter, std::string(250, '%'),
         "T        Aufruf der Funktion 'Percents' mit dem Parameter '" + procents + "'"},
        {std::string("Nul\0Name", 8), kTraceInside, "", "T          Innerhalb der Funktion 'Nul'"},
        {"AfterNul", kTraceEnter, std::string("_A = 1\0hidden", 13),
         "T          Aufruf der Funktion 'AfterNul' mit dem Parameter '_A = 1'"},
        {std::string(2100, 'n'), kTraceInside, "",
         "T            Innerhalb der Funktion '" + std::string(2100, 'n') + "'"},
        {"AfterNul", kTraceLeave, "ignored", "T          Verlassen der Funktion 'AfterNul'"},
        {"", kTraceCrash, "", "T --> Crash <--"},
        {"x", 9, "", "?"},
    };
    TraceToFile(1);
    // The calls are bracketed by two clock readings, so each stamp must equal one of the two
    // formatted seconds even if a second boundary falls between them.
    const time_t before = time(nullptr);
    for (const Case& c : cases) FunctionTrace(c.name, c.mode, c.parameters);
    const time_t after = time(nullptr);
    TraceToFile(0);

    const auto file = TraceFileLines();
    ASSERT_EQ(file.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(WithoutTime(file[i]), cases[i].expected) << i;
    ExpectCrashMemoryAndFileAgree();
    for (const std::string& line : GetTraceLines()) {
        if (line == "?") continue;
        // The stamp is the first 17 characters, "dd.mm.yy hh:mm:ss".
        const std::string stamp = line.substr(0, 17);
        EXPECT_TRUE(stamp == FormatLocalTime(before, "%d.%m.%y %H:%M:%S") ||
                    stamp == FormatLocalTime(after, "%d.%m.%y %H:%M:%S"))
            << line.substr(0, 40);
    }
}

TEST_F(FunctionTraceTest, IndentationDeeperThanTheLineIsCut) {
    TraceToFile(1);
    // After kTraceLineWidth/2 enters the indentation alone is kTraceLineWidth blanks. The memory
    // copy is then only stamp and blanks, while the file line keeps the text.
    for (size_t i = 0; i < kTraceLineWidth / 2; ++i) FunctionTrace("Deep", kTraceEnter, "_I = 1");
    FunctionTrace("Deepest", kTraceInside);
    for (size_t i = 0; i < kTraceLineWidth / 2; ++i) FunctionTrace("Deep", kTraceLeave);
    FunctionTrace("Top", kTraceInside);
    TraceToFile(0);

    ExpectCrashMemoryAndFileAgree();
    const auto lines = TraceFileLines();
    EXPECT_EQ(WithoutTime(lines[kTraceLineWidth / 2]),
              "T " + std::string(kTraceLineWidth, ' ') + " Innerhalb der Funktion 'Deepest'");
    // The same number of leaves brings the depth back to zero.
    EXPECT_EQ(WithoutTime(lines.back()), "T  Innerhalb der Funktion 'Top'");
}

// The pieces trace as the text FormatText makes of them.
TEST_F(FunctionTraceTest, ParameterPiecesTraceAsTheirFormattedText) {
    struct Case {
        int number;
        std::string text;
    };
    // The cases reach the int extremes, an empty text, one longer than the memory line, and one
    // with a NUL. c_str() stops at the NUL, so the piece form must stop there too.
    const std::vector<Case> cases = {
        {1, "plain"},
        {-7, "50% done"},
        {INT_MIN, std::string("cut\0here", 8)},
        {INT_MAX, ""},
        {0, std::string(3000, 'y')},
    };
    TraceToFile(1);
    for (const Case& c : cases) {
        // A braced list of strings and ints is traced as one parameter text.
        FunctionTrace("F", kTraceEnter, {"_N = ", c.number, ", _Text = ", c.text, ", _Z = ", 0});
        FunctionTrace("F", kTraceLeave);
        FunctionTrace("F", kTraceEnter,
                      FormatText("_N = %i, _Text = %s, _Z = %i", c.number, c.text.c_str(), 0));
        FunctionTrace("F", kTraceLeave);
    }
    TraceToFile(0);

    ExpectCrashMemoryAndFileAgree();
    const auto file = TraceFileLines();
    const auto memory = GetTraceLines();
    // Each case writes four lines: piece enter, leave, formatted enter, leave. So lines i and i+2
    // are the two enters to compare.
    ASSERT_EQ(file.size(), 4 * cases.size());
    ASSERT_EQ(memory.size(), file.size());
    for (size_t i = 0; i < file.size(); i += 4) {
        EXPECT_EQ(WithoutTime(file[i]), WithoutTime(file[i + 2])) << i;
        EXPECT_EQ(WithoutTime(memory[i]), WithoutTime(memory[i + 2])) << i;
    }
}

// The crash handler must not wait for a thread that holds the trace lock: here one blocked
// in opening the trace file, a FIFO nobody reads.
TEST_F(FunctionTraceTest, CrashWriterTakesNoLock) {
    // This line is in memory before the trace file becomes a FIFO, and the crash text must still
    // show it.
    FunctionTrace("Before", kTraceInside);
    ASSERT_EQ(mkfifo(DebugTraceFileName.c_str(), 0600), 0);
    TraceToFile(1);
    // Opening a FIFO for writing blocks until a reader opens it. With Global on, this thread waits
    // inside FunctionTrace while holding the lock.
    std::thread holder([] { FunctionTrace("Holder", kTraceInside); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // holder now waits in open()

    auto crash = std::async(std::launch::async, [this] { return CrashText(); });
    // The crash dump gets two seconds on its own task. done records whether it finished while the
    // holder was still blocked.
    const bool done = crash.wait_for(std::chrono::seconds(2)) == std::future_status::ready;

    // Opening the read end without blocking lets the holder's open() return, so join does not
    // hang.
    const int reader = open(DebugTraceFileName.c_str(), O_RDONLY | O_NONBLOCK);  // lets the holder go
    holder.join();
    close(reader);
    // The holder's open left the FIFO descriptor in DebugTraceHandle. It is closed and reset to -1
    // so later tests do not write into it.
    close(DebugTraceHandle);
    DebugTraceHandle = -1;
    EXPECT_TRUE(done);
    // get() waits if the dump had not finished, so this check runs in either case.
    EXPECT_NE(crash.get().find("Innerhalb der Funktion 'Before'\r\n"), std::string::npos);
}

}  // namespace
