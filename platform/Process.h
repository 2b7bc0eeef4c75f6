// Starting child programs and waiting for them, without a shell.
//
// A program is started with posix_spawn: its arguments reach it exactly as given, so a
// configured parameter text can never run shell syntax, and a program that cannot be
// executed (missing, no execute permission, not an executable format) is reported by
// the start itself with its errno, not later as exit code 127.
//
// The child gets: the caller's environment and working folder; descriptors 0, 1 and 2
// as the caller has them (each one the caller has closed is opened on /dev/null); no
// other descriptor; an empty signal mask and every signal at its default action. The
// last point matters because the service blocks its control signals for its sigwait
// thread and ignores SIGPIPE: a child must not inherit either.
//
// Every started child must end up in WaitForProcess (until it reports the end) or in
// AbandonProcess / AbandonProcessToSweep; otherwise it stays a zombie. The process must not set SIGCHLD to
// SIG_IGN, or the exit statuses are lost (WaitForProcess then reports ECHILD).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a parameter text into arguments:
//   - blanks and tabs separate arguments; runs of them count as one;
//   - a double quote starts or ends a quoted stretch, in which blanks and tabs are kept;
//     the quotes themselves are removed, and a stretch may sit inside an argument
//     (--file="a b" gives --file=a b); "" alone gives an empty argument;
//   - a backslash directly before a double quote gives a literal double quote; every
//     other backslash is kept as it is (no further escapes, so paths need no doubling);
//   - a quote left open runs to the end of the text.
// Single quotes have no meaning.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Starts `program` with `arguments` (argv[1] onwards; argv[0] is `program`). A program
// name with a "/" is used as it stands (relative to the working folder); a bare name is
// searched in PATH. Returns 0 and sets *pid, or returns the errno of the failure (ENOENT,
// EACCES, ENOEXEC, EINVAL for an empty program or a NUL byte in an argument, ...); no
// child exists then.
int StartProcess(const std::string& program, const std::vector<std::string>& arguments, pid_t* pid);

// How a child is set up beyond that.
struct SpawnOptions {
    // Descriptors of ours that become the child's standard input, output and error;
    // -1 leaves the caller's (opened on /dev/null when the caller has none).
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    bool devNullStdio = false;  // all three on /dev/null (the ones above win)
    bool devNullStdin = false;  // standard input alone on /dev/null (stdinFd wins)
    bool newSession = false;    // setsid: no terminal, outlives the caller's session
    // A process group of its own (newSession makes one anyway), so that a signal sent to
    // our group (Ctrl-C in a console run) does not reach the child.
    bool newProcessGroup = false;
    const char* workingFolder = nullptr;
    char* const* environment = nullptr;  // null: the caller's
};
int StartProcess(const std::string& program, const std::vector<std::string>& arguments, pid_t* pid,
                 const SpawnOptions& options);

// Waits up to `timeoutMs` (0: a single look) for the child `pid` to end, polling it in
// growing steps of at most 50 ms. Returns 0 when it ended (the child is reaped and *status
// holds its waitpid status), ETIMEDOUT when it still runs, or the errno of waitpid
// (ECHILD: no such child of ours, or its status was already taken).
int WaitForProcess(pid_t pid, int timeoutMs, int* status);

// The exit code of a waitpid status: the code of a normal exit, 128 + the signal number
// for a child ended by a signal (as shells report it), -1 otherwise.
int ExitCodeFromStatus(int status);

// Gives up on a child that may still run: it is left running, but reaped as soon as it
// ends. A child that has already ended is reaped at once; otherwise a detached thread
// with a small stack blocks in waitpid for exactly this pid. A thread per child (rather
// than one thread polling a list) reaps at once, keeps no shared state that exit-time
// destructors could pull away, and never takes another child's status as waitpid(-1)
// would. If no thread can be created, the pid is kept and reaped by a later call of
// StartProcess or AbandonProcess once it has ended.
void AbandonProcess(pid_t pid);

// The same without a thread, for a caller that calls SweepAbandonedProcesses at every
// cycle (the service loop): a child that hangs for good costs a list entry, not a thread
// blocked for the rest of the process. An ended child is reaped by the next sweep (or
// StartProcess, AbandonProcess); one that has already ended is reaped at once.
void AbandonProcessToSweep(pid_t pid);

// Reaps every child given up on that has ended since; never blocks.
void SweepAbandonedProcesses();

// Ends the child `pid`, which leads a process group of its own, with all of that group:
// SIGTERM to the group at once, SIGKILL to what is left of it after `graceMs`. Returns 0
// once the child is reaped (*status holds its waitpid status), the errno of waitpid when
// it is no child of ours, or ETIMEDOUT when it did not end within a second of SIGKILL
// (stuck in the kernel); it is then left to the sweep. Takes at most graceMs + 1 s; a
// group whose child ended but that still has members waits out the grace for them.
int EndProcessGroup(pid_t pid, int graceMs, int* status);

}  // namespace platform
