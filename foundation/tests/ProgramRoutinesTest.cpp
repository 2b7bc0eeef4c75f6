/*
 * Tests how external programs are started and waited for. BuildProgramArguments splits the
 * parameter text first and only then puts the mail path in place of each %s, so a path with blanks
 * or shell signs stays one argument; ReplacePlaceholders does the same on the unsplit text.
 * RunProgram fills a ProgramStartRecord, and WaitForProgram polls it for an exit code until a time
 * limit or a stop flag. A child left running after its record is gone is reaped later by
 * platform::SweepAbandonedProcesses.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/ProgramRoutines.h"
#include "foundation/SystemErrorText.h"
#include "platform/Process.h"
#include "testsupport/ProcessGroup.h"
#include "testsupport/TempDir.h"

namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// These are the texts WaitForProgram returns when the stop flag ends the wait and when the time
// limit passes.
const char* const kCancelled = "Die Aktion wurde vom Benutzer abgebrochen";
const char* const kTimedOut = "Das Programm hat sich nicht innerhalb der definierten Zeitspanne beendet.";

// A process counts as gone only once its /proc entry is gone, so a zombie that has not been reaped
// still counts as present.
bool ProcessGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Sweeps as the service loop does at every cycle.
bool GoneWithin(pid_t pid, int ms) {
    // Polls every 10 ms until ms has passed, sweeping each time, so any reaping is done by the
    // sweep and not by the test.
    for (int waited = 0; waited < ms && !ProcessGone(pid); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        platform::SweepAbandonedProcesses();
    }
    return ProcessGone(pid);
}

}  // namespace

// Quotes group words and are removed, and %s is replaced only after splitting, so the blank in the
// mail path never splits it. A lone % or %d stays as written, and an empty parameter gives no
// arguments.
TEST(BuildProgramArguments, SplitsFirstThenReplaces) {
    const std::string mail = "/var/zorvan/Queue/Temp/a b %s.EML";
    const struct {
        const char* parameter;
        Args expected;
    } cases[] = {
        {"%s", {mail}},
        {"\"%s\"", {mail}},
        {"-f %s -g %s", {"-f", mail, "-g", mail}},
        {"--in=%s%s", {"--in=" + mail + mail}},
        {"-q", {"-q"}},
        {"", {}},
        {"100% %d", {"100%", "%d"}},
        {"\"-m %s\" x", {"-m " + mail, "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildProgramArguments(c.parameter, mail), c.expected) << "parameter: " << c.parameter;
    }
}

// The log's form of the parameter: nothing split, quotes and blanks kept.
TEST(ReplacePlaceholders, ReplacesEveryPlaceholderInTheWholeText) {
    const std::string mail = "/q/a %s.EML";
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"\"-m %s\"  x", "\"-m " + mail + "\"  x"},
        {"%s%s", mail + mail},
        {"100% %d %", "100% %d %"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplacePlaceholders(c.text, mail), c.expected) << "text: " << c.text;
}

TEST(RunProgram, MailPathWithBlanksStaysOneArgumentAndIsGivenTwice) {
    TempDir folder;
    const std::string out = folder / "args";
    // The name holds a blank, a semicolon and a command substitution. Were any of it run by a
    // shell, a file named x would appear, and the last check rules that out.
    const std::string mail = folder / "mail with blanks; $(touch x).EML";
    // $0 is the output file; each further argument is written as one line.
    const std::string parameter = "-c \"for a; do echo \\\"[$a]\\\"; done > \\\"$0\\\"\" " + out + " %s x %s";

    ProgramStartRecord record;
    ASSERT_EQ(RunProgram(record, "/bin/sh", BuildProgramArguments(parameter, mail)), "");
    int exitCode = -7;
    EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "");
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ReadFile(out), "[" + mail + "]\n[x]\n[" + mail + "]\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

TEST(RunProgram, TextParametersAreSplit) {
    TempDir folder;
    const std::string out = folder / "count";
    ProgramStartRecord record;
    // A plain text parameter is split too. The quoted "two three" stays one word, so sh counts two
    // arguments after $0.
    ASSERT_EQ(RunProgram(record, "/bin/sh", "-c \"echo $# > " + out + "\" sh one \"two three\""), "");
    int exitCode = -7;
    EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "");
    EXPECT_EQ(ReadFile(out), "2\n");
}

TEST(RunProgram, MissingProgramFailsAtStartWithGermanText) {
    ProgramStartRecord record;
    // A missing program fails in RunProgram itself with the ENOENT system text. The German wording
    // is checked only when that locale is installed.
    const std::string error = RunProgram(record, "/nonexistent/zorvan-extern", "%s");
    EXPECT_EQ(error, GetSystemErrorText(ENOENT));
    if (locale_t german = newlocale(LC_MESSAGES_MASK, "de_DE.UTF-8", static_cast<locale_t>(0))) {
        freelocale(german);
        EXPECT_EQ(error, "Datei oder Verzeichnis nicht gefunden");
    }
    EXPECT_FALSE(record.Started());
    int exitCode = -7;
    // Waiting on a record that never started gives the ECHILD text and leaves exitCode untouched.
    EXPECT_EQ(WaitForProgram(record, 0, nullptr, exitCode), GetSystemErrorText(ECHILD));
    EXPECT_EQ(exitCode, -7);
}

// A child killed by a signal reports 128 plus the signal number, and TermSignal tells it apart
// from a plain exit with the same code, as exit 137 shows.
TEST(WaitForProgram, ExitCodes) {
    const struct {
        const char* script;
        int code;
        int signal;  // a code of 128 + n by itself is no signal
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 1", 1, 0},
        {"exit 255", 255, 0},
        {"exit 137", 137, 0},
        {"kill -9 $$", 128 + SIGKILL, SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
    };
    for (const auto& c : cases) {
        ProgramStartRecord record;
        ASSERT_EQ(RunProgram(record, "/bin/sh", Args{"-c", c.script}), "");
        int exitCode = -7;
        EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "") << c.script;
        EXPECT_EQ(exitCode, c.code) << c.script;
        EXPECT_EQ(record.TermSignal(), c.signal) << c.script;
        // Asking again gives the same answer; the child is not waited for twice.
        exitCode = -7;
        EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "") << c.script;
        EXPECT_EQ(exitCode, c.code) << c.script;
    }
}

// The 900 ms bound shows the wait notices an early end instead of sleeping a whole second per
// check.
TEST(WaitForProgram, EndIsSeenWithoutWaitingTheWholeSecond) {
    ProgramStartRecord record;
    ASSERT_EQ(RunProgram(record, "/bin/sh", Args{"-c", "sleep 0.2; exit 4"}), "");
    const auto start = Clock::now();
    int exitCode = -7;
    EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "");
    EXPECT_EQ(exitCode, 4);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
}

// The time bounds show the behaviour: with the stop flag set, the wait returns after its first
// one-second wait; a limit of 0 waits once; a negative limit returns at once. Each time, the
// program keeps running and exitCode is not written.
TEST(WaitForProgram, StopFlagEndsAfterFirstSecondAndTimeLimitAfterLimitPlusOne) {
    const struct {
        int limit;
        int stop;
        const char* expected;
        int minMs;
        int maxMs;
    } cases[] = {
        {60, 1, kCancelled, 950, 1900},  // stop set: one wait, not sixty-one
        {0, 0, kTimedOut, 950, 1900},    // limit 0: exactly one wait
        {-1, 1, kTimedOut, 0, 200},      // negative: no wait at all
    };
    for (const auto& c : cases) {
        ProgramStartRecord record;
        ASSERT_EQ(RunProgram(record, "/bin/sleep", "10"), "");
        const std::atomic<int> stop{c.stop};
        int exitCode = -7;
        const auto start = Clock::now();
        EXPECT_EQ(WaitForProgram(record, c.limit, &stop, exitCode), c.expected) << c.limit;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, c.minMs) << c.limit;
        EXPECT_LE(ms, c.maxMs) << c.limit;
        EXPECT_EQ(exitCode, -7);
        EXPECT_FALSE(record.Ended());
        // The wait never ends the program; end it here so the test leaves nothing behind.
        EXPECT_FALSE(ProcessGone(record.Pid()));
        kill(record.Pid(), SIGKILL);
    }
}

// Comparing ThreadCount before and after shows that the record leaves no waiting thread behind.
// The still-sleeping child must then vanish from /proc under the sweep, and ECHILD from waitpid
// shows it was reaped before the test asked.
TEST(ProgramStartRecord, ChildLeftRunningIsReapedAfterTheRecordIsGone) {
    pid_t pid = -1;
    const size_t threads = ThreadCount();
    {
        ProgramStartRecord record;
        ASSERT_EQ(RunProgram(record, "/bin/sleep", "0.3"), "");
        int exitCode = 0;
        EXPECT_EQ(WaitForProgram(record, -1, nullptr, exitCode), kTimedOut);
        // Moving hands the child over: only one owner lets it go.
        ProgramStartRecord owner(std::move(record));
        EXPECT_FALSE(record.Started());
        pid = owner.Pid();
        ASSERT_GT(pid, 0);
    }
    EXPECT_FALSE(ProcessGone(pid)) << "left running, never killed";
    EXPECT_EQ(ThreadCount(), threads) << "a program that hangs for good must not keep a thread";
    EXPECT_TRUE(GoneWithin(pid, 3000)) << "still in /proc: a zombie";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Starting again on a used record hands the first child to the sweep, which GoneWithin confirms.
TEST(ProgramStartRecord, ReuseLetsTheOldChildGo) {
    ProgramStartRecord record;
    ASSERT_EQ(RunProgram(record, "/bin/sleep", "0.2"), "");
    const pid_t first = record.Pid();
    ASSERT_EQ(RunProgram(record, "/bin/true", ""), "");
    EXPECT_NE(record.Pid(), first);
    int exitCode = -7;
    EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "");
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(GoneWithin(first, 3000));
    // A failed start leaves the record empty, not holding the previous child.
    EXPECT_NE(RunProgram(record, "/nonexistent/zorvan-extern", ""), "");
    EXPECT_FALSE(record.Started());
}

TEST(ProgramStartRecord, ChildHasItsOwnGroupAndNoInput) {
    // A child reading its input must see the end at once, never the service's terminal,
    // and Ctrl-C on a console run must not reach it through our process group.
    TempDir folder;
    const std::string out = folder / "seen";
    ProgramStartRecord record;
    // Writes the status of a read, what its input is and its process group.
    const std::string script =
        "read -r line; echo \"$? $(readlink /proc/$$/fd/0) $(cut -d' ' -f5 /proc/$$/stat)\" > \"$0\"";
    ASSERT_EQ(RunProgram(record, "/bin/sh", Args{"-c", script, out}), "");
    int exitCode = -7;
    EXPECT_EQ(WaitForProgram(record, 5, nullptr, exitCode), "");
    // Read status 1 means the input ended at once, and fd 0 is /dev/null. The fifth field of /proc
    // stat, the process group, equals the child's pid, so the child leads its own group.
    EXPECT_EQ(ReadFile(out), "1 /dev/null " + std::to_string(record.Pid()) + "\n");
    EXPECT_NE(record.Pid(), getpgrp());
}
