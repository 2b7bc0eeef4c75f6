/*
 * Tests the platform process layer: splitting a command line, starting programs without a shell,
 * waiting with a time limit, abandoning children so they are reaped later, and ending a whole
 * process group. The helpers start /bin/sh scripts and read /proc/<pid>/stat to tell whether a
 * child is running, a zombie or already reaped. Tests that change process-wide state change it
 * only around their calls and set it back afterwards. This covers PATH, the signal mask, the
 * SIGPIPE disposition and standard input. Closing descriptors 0-2 happens only in a forked copy.
 * Several checks rest on timing bounds around poll steps and grace periods.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Process.h"
#include "testsupport/ProcessGroup.h"
#include "testsupport/TempDir.h"

namespace {

using Args = std::vector<std::string>;

// Starts /bin/sh -c `script` with `args` as $1..., waits up to 5 s, returns the exit code.
int RunScript(const std::string& script, const Args& args = {}) {
    // With sh -c, the word after the script becomes $0, so "sh" fills $0 and `args` start at $1.
    // For example, args {"x"} give the argv {"-c", script, "sh", "x"}, and the script sees $1 =
    // "x".
    Args argv{"-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void, and this one returns an int.
    EXPECT_EQ(platform::StartProcess("/bin/sh", argv, &pid), 0);
    int status = 0;
    EXPECT_EQ(platform::WaitForProcess(pid, 5000, &status), 0);
    // The ExitCodes test shows that a child killed by a signal comes back as 128 plus the signal
    // number, as a shell reports it.
    return platform::ExitCodeFromStatus(status);
}

// The process state letter from /proc/<pid>/stat, or 0 when the process is gone.
char ProcessState(pid_t pid) {
    // An unreadable stat file means the process has left /proc, which is the 0 returned below.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name in field 2 sits in parentheses and may itself hold ')' or blanks, so the
    // last ')' is searched. The state letter is two characters past it. For example, "123 (sh) S 1
    // ..." gives 'S'. A line without ')' or one that ends too early gives '?', which callers treat
    // as still present.
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

// Waits up to `ms` for the process to disappear from /proc (reaped, not a zombie).
bool GoneWithin(pid_t pid, int ms) {
    // Checks every 10 ms, so ms = 3000 allows up to 300 checks.
    for (int waited = 0; waited < ms; waited += 10) {
        if (ProcessState(pid) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the loop, so a process that went away during the final sleep still
    // counts as gone.
    return ProcessState(pid) == 0;
}

}  // namespace

// Blanks and tabs separate words, and double quotes group words even in the middle of one. A
// backslash escapes only a double quote; other backslashes stay as they are. Single quotes have no
// meaning, and an unclosed quote runs to the end of the text. Shell syntax stays plain text, and
// an empty pair of quotes yields an empty argument.
TEST(SplitCommandLine, Table) {
    const struct {
        const char* text;
        Args expected;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a", {"a"}},
        {"  a  b\tc  ", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"--file=\"a b\"", {"--file=a b"}},
        {"x\"a b\"y z", {"xa by", "z"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"\"a \\\" b\"", {"a \" b"}},
        {"C:\\dir\\file \\\\server", {"C:\\dir\\file", "\\\\server"}},
        {"'a b'", {"'a", "b'"}},
        {"\"open to the end", {"open to the end"}},
        {"$(rm -rf /) `x` ; | &", {"$(rm", "-rf", "/)", "`x`", ";", "|", "&"}},
    };
    // The input text is streamed into the failure message, so a failing row can be told apart from
    // the others.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::SplitCommandLine(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(StartProcess, ArgumentsArriveUnchangedWithoutShell) {
    TempDir folder;
    const std::string out = folder / "args";
    // Blanks, an empty argument, shell syntax and a glob must all arrive as they are.
    const Args args{out, "a b", "", "$(echo no)", "*", "x;y", "\"q\""};
    // The first argument names the output file. The rest are printed one per line in brackets, so
    // blanks stay visible and an empty argument shows as "[]". The quoted "$a" keeps the script
    // itself from splitting or globbing again, so any change seen in the output comes from
    // StartProcess.
    EXPECT_EQ(RunScript("f=$1; shift; for a; do printf '[%s]\\n' \"$a\"; done > \"$f\"", args), 0);
    EXPECT_EQ(ReadFile(out), "[a b]\n[]\n[$(echo no)]\n[*]\n[x;y]\n[\"q\"]\n");
}

// 255 is the top of the exit range. kill -9 $$ makes the shell kill itself, and 128 + 9 = 137 is
// how that death is reported.
TEST(StartProcess, ExitCodes) {
    const struct {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -9 $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) EXPECT_EQ(RunScript(c.script), c.code) << c.script;
}

// Every case must fail inside StartProcess itself, returning the errno and leaving pid at -1,
// rather than starting a child that then ends with some code.
TEST(StartProcess, ProgramThatCannotRunFailsAtStart) {
    TempDir folder;
    const std::string noExec = folder / "no-exec";
    std::ofstream(noExec) << "#!/bin/sh\nexit 0\n";
    // 0644 drops every execute bit, so exec refuses with EACCES even though the script text could
    // run.
    chmod(noExec.c_str(), 0644);
    const std::string notExecutable = folder / "garbage";
    std::ofstream(notExecutable) << "\x01\x02garbage without an interpreter line";
    // 0755 lets the permission check pass, so the failure comes from the content. The file has no
    // "#!" line and no known binary format, which gives ENOEXEC, and the expected result shows
    // that StartProcess does not retry the file with a shell.
    chmod(notExecutable.c_str(), 0755);

    const struct {
        std::string program;
        int error;
    } cases[] = {
        {folder / "missing", ENOENT},
        {"zorvan-no-such-program-on-path", ENOENT},
        {noExec, EACCES},
        {folder.Path(), EACCES},
        {notExecutable, ENOEXEC},
        {"", EINVAL},
    };
    // A PATH entry that cannot be searched would turn the bare name's ENOENT into EACCES.
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // Only system directories are searched, so the bare name's lookup ends with ENOENT.
    setenv("PATH", "/usr/bin:/bin", 1);
    for (const auto& c : cases) {
        pid_t pid = -1;
        // The table's last two cases show that a directory fails with EACCES and an empty program
        // name with EINVAL.
        EXPECT_EQ(platform::StartProcess(c.program, {}, &pid), c.error) << c.program;
        // A failed start reports no child, so a caller never has a half-started process to wait
        // for.
        EXPECT_EQ(pid, -1) << c.program;
    }
    // PATH is set back only after every case has run.
    setenv("PATH", oldPath.c_str(), 1);
}

TEST(StartProcess, NulInArgumentIsRefused) {
    pid_t pid = -1;
    // std::string("a\0b", 3) keeps all three bytes. The embedded NUL would cut the argument short
    // in the C string given to exec, so EINVAL is expected instead of a silently truncated
    // argument.
    EXPECT_EQ(platform::StartProcess("/bin/true", {std::string("a\0b", 3)}, &pid), EINVAL);
}

TEST(StartProcess, BareNameIsSearchedInPath) {
    pid_t pid = -1;
    // A name without a slash goes through the PATH search. Exit code 3 proves that the found
    // program ran with the given arguments.
    ASSERT_EQ(platform::StartProcess("sh", {"-c", "exit 3"}, &pid), 0);
    int status = 0;
    ASSERT_EQ(platform::WaitForProcess(pid, 5000, &status), 0);
    EXPECT_EQ(platform::ExitCodeFromStatus(status), 3);
}

TEST(StartProcess, InheritsNoExtraDescriptor) {
    TempDir folder;
    // Without O_CLOEXEC this descriptor would normally survive exec. A number of at least 3 shows
    // that it is a new descriptor, not one of the standard ones.
    const int fd = open((folder / "open").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(fd, 3);
    // The child looks in its own /proc fd directory and ends with 1 if the descriptor was passed
    // on, so a result of 0 means StartProcess closed it.
    EXPECT_EQ(RunScript("test -e /proc/$$/fd/" + std::to_string(fd) + " && exit 1; exit 0"), 0);
    // 0, 1 and 2 are still there.
    EXPECT_EQ(RunScript("test -e /proc/$$/fd/0 && test -e /proc/$$/fd/1 && test -e /proc/$$/fd/2"), 0);
    close(fd);
}

TEST(StartProcess, ChildGetsDefaultSignalsAndEmptyMask) {
    // The service blocks its control signals for its sigwait thread and ignores SIGPIPE;
    // a child that inherited either could not be stopped or would not see a broken pipe.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // The signal mask survives fork and exec, so unless StartProcess clears it, the child would
    // start with SIGTERM blocked.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore = {};
    struct sigaction oldPipe = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored disposition also survives exec. Only handlers that were caught are reset by the
    // kernel.
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

    // The shell sends the signal to itself. If the signal were blocked or ignored, the shell would
    // carry on to "exit 0" and the result would be 0 instead of 128 plus the signal.
    EXPECT_EQ(RunScript("kill -TERM $$; exit 0"), 128 + SIGTERM);
    EXPECT_EQ(RunScript("kill -PIPE $$; exit 0"), 128 + SIGPIPE);

    // The old disposition and mask are restored in reverse order of setting.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(StartProcess, ClosedStandardDescriptorsBecomeDevNull) {
    // Runs in a forked copy, because closing 0-2 here would take the test's output.
    const pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // With 0-2 closed, any descriptor opened next takes the lowest free number. The check
        // therefore proves that the child's fd 1 is /dev/null, not some other file that landed
        // there.
        close(0);
        close(1);
        close(2);
        pid_t pid = -1;
        // The script ends with 0 when fd 1 reads as /dev/null and with 1 otherwise.
        if (platform::StartProcess("/bin/sh", {"-c", "test \"$(readlink /proc/$$/fd/1)\" = /dev/null"},
                                   &pid) != 0) {
            // Codes 10 and 11 mark a failed start and a failed wait, so they cannot be mistaken
            // for the script's own 0 or 1.
            _exit(10);
        }
        int status = 0;
        if (platform::WaitForProcess(pid, 5000, &status) != 0) _exit(11);
        // _exit skips atexit handlers and stdio flushing, so the forked copy does not flush
        // buffers it inherited from the test process.
        _exit(platform::ExitCodeFromStatus(status));
    }
    int status = 0;
    // The raw waitpid status goes through the same decoder as the children's statuses.
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    EXPECT_EQ(platform::ExitCodeFromStatus(status), 0);
}

TEST(StartProcess, GroupAndInputOptions) {
    TempDir folder;
    // The script takes fields 5 and 6 of /proc/$$/stat, the process group and the session, into $1
    // and $2. It compares each with its own pid and writes the three flags to $0, which is `out`,
    // because `out` follows the script in the argv.
    const std::string out = folder / "seen";
    // Each child writes "<stdin is /dev/null> <own group> <own session>".
    const std::string script =
        "set -- $(cut -d' ' -f5,6 /proc/$$/stat); "
        "n=0; test \"$(readlink /proc/$$/fd/0)\" = /dev/null && n=1; "
        "g=0; test \"$1\" = $$ && g=1; s=0; test \"$2\" = $$ && s=1; "
        "echo $n $g $s > \"$0\"";
    const struct {
        bool stdinNull, group, session;
        const char* expected;
    } cases[] = {
        {false, false, false, "0 0 0\n"},
        {true, false, false, "1 0 0\n"},
        {false, true, false, "0 1 0\n"},
        {true, true, true, "1 1 1\n"},  // a new session is a new group: no conflict
    };
    // Our own standard input becomes a pipe for the test, or the first case proves nothing.
    int ends[2];
    // A pipe's read end replaces fd 0, so a child that inherits standard input sees a pipe there.
    // If the test itself ran with /dev/null as input, case 1 would otherwise pass without the
    // option doing anything.
    ASSERT_EQ(pipe(ends), 0);
    // The original standard input is kept so that it can be put back after the loop.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(ends[0], 0), 0);
    for (const auto& c : cases) {
        platform::SpawnOptions options;
        options.devNullStdin = c.stdinNull;
        options.newProcessGroup = c.group;
        options.newSession = c.session;
        pid_t pid = -1;
        int status = -1;
        // No ASSERT here: our standard input must be restored below.
        EXPECT_EQ(platform::StartProcess("/bin/sh", {"-c", script, out}, &pid, options), 0);
        // After a failed start pid stays -1. ECHILD then fails the expectation without passing -1
        // to WaitForProcess.
        EXPECT_EQ(pid > 0 ? platform::WaitForProcess(pid, 5000, &status) : ECHILD, 0);
        EXPECT_EQ(platform::ExitCodeFromStatus(status), 0);
        EXPECT_EQ(ReadFile(out), c.expected) << c.stdinNull << c.group << c.session;
    }
    // Standard input is restored before the pipe ends are closed.
    dup2(savedStdin, 0);
    close(savedStdin);
    close(ends[0]);
    close(ends[1]);
}

// sleep 0.4 against a 100 ms limit: the first wait must time out after at least 100 ms, and well
// before the child ends.
TEST(WaitForProcess, TimesOutThenSeesTheEnd) {
    pid_t pid = -1;
    // The child must outlive the first wait's 100 ms limit.
    ASSERT_EQ(platform::StartProcess("/bin/sleep", {"0.4"}, &pid), 0);
    int status = -5;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitForProcess(pid, 100, &status), ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::milliseconds(600));
    // -5 is a marker value: a timeout must leave the status untouched.
    EXPECT_EQ(status, -5);
    // Seen within one poll step of its end, not at the end of the whole limit.
    EXPECT_EQ(platform::WaitForProcess(pid, 5000, &status), 0);
    // The child ends near 400 ms, so finishing well under 1500 ms shows the wait returns soon
    // after the end instead of using up its 5000 ms limit. A last wait with limit 0 then finds no
    // child, because this wait reaped it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(platform::ExitCodeFromStatus(status), 0);
    // Reaped: a second wait finds no child.
    EXPECT_EQ(platform::WaitForProcess(pid, 0, &status), ECHILD);
}

// AbandonProcess must neither kill the child nor leave a zombie. Something other than the test
// must reap it once it ends, so that waitpid no longer knows the pid.
TEST(AbandonProcess, RunningChildIsReapedWhenItEnds) {
    pid_t pid = -1;
    ASSERT_EQ(platform::StartProcess("/bin/sleep", {"0.3"}, &pid), 0);
    platform::AbandonProcess(pid);
    EXPECT_NE(ProcessState(pid), 0) << "left running, never killed";
    EXPECT_NE(ProcessState(pid), 'Z');
    EXPECT_TRUE(GoneWithin(pid, 3000)) << "state " << ProcessState(pid);
    // -1 with ECHILD means the pid is no longer a child of this process, so it was reaped
    // elsewhere.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The child must already be a zombie when it is abandoned, so this checks the reaping that happens
// inside the call itself.
TEST(AbandonProcess, EndedChildIsReapedAtOnce) {
    pid_t pid = -1;
    ASSERT_EQ(platform::StartProcess("/bin/true", {}, &pid), 0);
    // /bin/true ends at once; the loop waits up to 3 s for the 'Z' state.
    for (int i = 0; i < 300 && ProcessState(pid) != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ProcessState(pid), 'Z');
    // No wait follows this call: the entry must be gone as soon as it returns.
    platform::AbandonProcess(pid);
    EXPECT_EQ(ProcessState(pid), 0);
}

// All 20 children are abandoned at once to check that none is missed when several end close
// together.
TEST(AbandonProcess, ManyChildrenAllReaped) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) {
        pid_t pid = -1;
        ASSERT_EQ(platform::StartProcess("/bin/sleep", {"0.2"}, &pid), 0);
        platform::AbandonProcess(pid);
        pids.push_back(pid);
    }
    // One shared deadline, so a fault costs seconds, not seconds per child.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Every child must vanish before the one shared deadline.
    for (pid_t pid : pids) {
        while (ProcessState(pid) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(ProcessState(pid), 0) << pid;
    }
}

// Unlike AbandonProcess, the sweep variant starts no thread. The ended child stays a zombie until
// SweepAbandonedProcesses runs.
TEST(AbandonProcessToSweep, AHangingChildCostsNoThreadAndTheSweepReapsItOnceEnded) {
    pid_t pid = -1;
    ASSERT_EQ(platform::StartProcess("/bin/sleep", {"0.3"}, &pid), 0);
    // The count taken before the call must be the same after it, so abandoning started no thread.
    const size_t threads = ThreadCount();
    platform::AbandonProcessToSweep(pid);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_NE(ProcessState(pid), 0) << "left running, never killed";
    for (int i = 0; i < 300 && ProcessState(pid) != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ProcessState(pid), 'Z') << "nobody but the sweep reaps it";
    // Only this explicit call may remove the zombie.
    platform::SweepAbandonedProcesses();
    EXPECT_EQ(ProcessState(pid), 0);
}

// A child that leads its own group with a helper of its own: SIGTERM to the whole group,
// SIGKILL after the grace to whatever ignored it.
TEST(EndProcessGroup, TermAtOnceAndKillAfterTheGraceForWhatIgnoresIt) {
    // The grace sets both the lower bound for the case that ignores TERM and the upper bound of
    // grace + 1 s.
    constexpr int kGraceMs = 300;
    // trap '' TERM makes the shell ignore TERM. A background sleep started after it inherits the
    // ignored disposition, so both members of the group need SIGKILL.
    const struct {
        const char* name;
        const char* prefix;
        int signal;
    } cases[] = {
        {"ends on TERM", "", SIGTERM},
        {"ignores TERM", "trap '' TERM; ", SIGKILL},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string helperFile = folder / "helper";
        // The file from the previous case is removed, so the wait below sees only this case's
        // file.
        std::filesystem::remove(helperFile);
        platform::SpawnOptions options;
        options.newProcessGroup = true;
        pid_t pid = -1;
        // The shell starts sleep in the background and writes its pid to "$1.new", then renames
        // that file into place so it never appears half written, and waits. newProcessGroup makes
        // the shell lead a group whose id is its pid.
        ASSERT_EQ(
            platform::StartProcess(
                "/bin/sh",
                {"-c", std::string(c.prefix) + "sleep 30 & echo $! > \"$1.new\"; mv \"$1.new\" \"$1\"; wait",
                 "sh", helperFile},
                &pid, options),
            0);
        for (int i = 0; i < 300 && !std::filesystem::exists(helperFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(helperFile));
        // Two live members: the shell and its background sleep.
        ASSERT_EQ(LiveGroupMembers(pid).size(), 2u);

        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        // EndProcessGroup returns the leader's wait status.
        EXPECT_EQ(platform::EndProcessGroup(pid, kGraceMs, &status), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
        // Only a group that ignores TERM should hold on until the grace has run out.
        if (c.signal == SIGKILL) {
            EXPECT_GE(took, std::chrono::milliseconds(kGraceMs));
        }
        EXPECT_LT(took, std::chrono::milliseconds(kGraceMs + 1000));
        EXPECT_EQ(ProcessState(pid), 0) << "reaped";
        // The sleep is not the test's child, so it is checked through its group rather than by
        // wait.
        EXPECT_TRUE(GroupGoneWithin(pid, 1000)) << "the helper too";
    }
}
