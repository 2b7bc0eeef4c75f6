/*
 * Starts child programs through posix_spawn, waits for them by polling waitpid in steps that grow
 * from 1 ms to 50 ms, and ends whole process groups with SIGTERM and then SIGKILL. A child that is
 * given up on is reaped in one of two ways: a detached thread that blocks in waitpid for it, or an
 * entry in a pending list that SweepAbandonedProcesses later reaps without blocking. The list is
 * the only state the calls share, and it is only touched under its mutex. StartProcess and both
 * abandon calls sweep the list first, so ended children are reaped even when no caller sweeps.
 */
#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/MonotonicClock.h"
#include "platform/SignalStack.h"

extern char** environ;

namespace platform {

namespace {

// Children given up on without a reaper thread of their own; swept by later calls.
std::mutex& PendingLock() {
    // A function-local static is built on first use, so the lock works from any call whatever the
    // order of static initialisation.
    static std::mutex lock;
    return lock;
}

std::vector<pid_t>& PendingChildren() {
    static std::vector<pid_t> pids;
    return pids;
}

// True when the child is gone (reaped now, or not ours any more).
bool TryReap(pid_t pid) {
    // Any error other than EINTR, such as ECHILD, counts as gone, so the list drops a pid that can
    // never be reaped instead of keeping it forever.
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;
    }
}

void* ReaperThread(void* arg) {
    InstallThreadSignalStack();
    // The pid travels in the thread argument as an integer, not as a pointer to memory.
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

constexpr int64_t kNsPerMs = 1000000;

void SleepNs(int64_t ns) {
    timespec span{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // nanosleep writes the time still left back into span, so a retry after EINTR sleeps only the
    // remainder.
    while (nanosleep(&span, &span) < 0 && errno == EINTR) {
    }
}

// posix_spawn's two setup objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false;
    bool attributesReady = false;

    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }

    int Prepare(const SpawnOptions& options) {
        int r = posix_spawn_file_actions_init(&actions);
        if (r != 0) return r;
        actionsReady = true;
        r = posix_spawnattr_init(&attributes);
        if (r != 0) return r;
        attributesReady = true;

        const int given[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
        // given[] is indexed by the descriptor number, so stdinFd maps to 0, stdoutFd to 1 and
        // stderrFd to 2.
        for (int fd = 0; fd <= 2; ++fd) {
            if (given[fd] >= 0) {
                r = posix_spawn_file_actions_adddup2(&actions, given[fd], fd);
            } else if (options.devNullStdio || (fd == 0 && options.devNullStdin) ||
                       (fcntl(fd, F_GETFD) < 0 && errno == EBADF)) {
                r = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_RDWR,
                                                     0);
            }
            if (r != 0) return r;
        }
        // File actions run in order, so the dup2s above have already placed their sources on 0 to
        // 2; closing from 3 then also closes those sources, such as a pipe's write end, in the
        // child.
        r = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (r != 0) return r;
        if (options.workingFolder) {
            r = posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder);
            if (r != 0) return r;
        }

        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        if ((r = posix_spawnattr_setsigmask(&attributes, &none)) != 0) return r;
        if ((r = posix_spawnattr_setsigdefault(&attributes, &all)) != 0) return r;
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // newSession wins; setpgroup(0) gives the child a group whose id is its own pid.
        if (options.newSession) {
            flags |= POSIX_SPAWN_SETSID;
        } else if (options.newProcessGroup) {
            if ((r = posix_spawnattr_setpgroup(&attributes, 0)) != 0) return r;
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        return posix_spawnattr_setflags(&attributes, flags);
    }
};

// Whether any process of the group `pgid` is still there (a zombie counts).
bool GroupExists(pid_t pgid) { return kill(-pgid, 0) == 0 || errno != ESRCH; }

}  // namespace

void SweepAbandonedProcesses() {
    std::lock_guard<std::mutex> guard(PendingLock());
    auto& pids = PendingChildren();
    // TryReap is true for each pid that is reaped or no longer ours, and remove_if drops exactly
    // those.
    pids.erase(std::remove_if(pids.begin(), pids.end(), TryReap), pids.end());
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    // Example: a "b c"d gives "a" and "b cd": the blank after a ends the first argument, the
    // quotes toggle quoted so the inner blank is kept, and d joins the same argument.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // This is checked before the quote case, so \" gives a literal quote inside and outside a
        // quoted stretch.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

int StartProcess(const std::string& program, const std::vector<std::string>& arguments, pid_t* pid) {
    return StartProcess(program, arguments, pid, SpawnOptions{});
}

int StartProcess(const std::string& program, const std::vector<std::string>& arguments, pid_t* pid,
                 const SpawnOptions& options) {
    SweepAbandonedProcesses();
    if (program.empty() || program.find('\0') != std::string::npos) return EINVAL;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        // A NUL would cut the argument short without anyone noticing.
        if (argument.find('\0') != std::string::npos) return EINVAL;
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    int r = setup.Prepare(options);
    if (r != 0) return r;
    char* const* environment = options.environment ? options.environment : environ;

    // glibc spawns with CLONE_VFORK and hands an exec failure back as the result, so a
    // program that cannot run never leaves a child behind.
    pid_t child = -1;
    // A name with a slash is run as given; a bare name goes to posix_spawnp, which searches PATH.
    if (program.find('/') != std::string::npos) {
        r = posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environment);
    } else {
        r = posix_spawnp(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                         environment);
    }
    // On failure *pid is left untouched.
    if (r != 0) return r;
    *pid = child;
    return 0;
}

int WaitForProcess(pid_t pid, int timeoutMs, int* status) {
    // A negative or zero timeout sets the deadline to now, so the loop takes one look and then
    // returns ETIMEDOUT.
    const int64_t deadline = MonotonicNs() + std::max(timeoutMs, 0) * kNsPerMs;
    int64_t step = kNsPerMs;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            *status = st;
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        const int64_t left = deadline - MonotonicNs();
        if (left <= 0) return ETIMEDOUT;
        // The last sleep is cut to what is left, so the wait never overshoots the deadline by a
        // whole step.
        SleepNs(std::min(step, left));
        step = std::min(step * 2, 50 * kNsPerMs);
    }
}

int ExitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Example: a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void AbandonProcess(pid_t pid) {
    SweepAbandonedProcesses();
    // A child that has already ended is reaped here and costs no thread.
    if (pid <= 0 || TryReap(pid)) return;

    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // It only blocks in waitpid; a small stack keeps many waiting reapers cheap.
        pthread_attr_setstacksize(&attributes, 64 * 1024);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, ReaperThread,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(pid))) == 0;
        pthread_attr_destroy(&attributes);
    }
    // With no thread available, the pid goes to the pending list for later sweeps.
    if (!started) AbandonProcessToSweep(pid);
}

void AbandonProcessToSweep(pid_t pid) {
    SweepAbandonedProcesses();
    if (pid <= 0 || TryReap(pid)) return;
    std::lock_guard<std::mutex> guard(PendingLock());
    PendingChildren().push_back(pid);
}

int EndProcessGroup(pid_t pid, int graceMs, int* status) {
    bool reaped = false;
    int result = 0;
    // Reaps the child as it ends; true once it is reaped and its group is empty.
    const auto settledBy = [&](int64_t deadline) {
        int64_t step = kNsPerMs;
        for (;;) {
            if (!reaped) {
                // A zero timeout makes this one non-blocking look; any result other than
                // ETIMEDOUT, whether 0 or an errno such as ECHILD, ends the wait for the child and
                // becomes the result.
                const int r = WaitForProcess(pid, 0, status);
                if (r != ETIMEDOUT) {
                    reaped = true;
                    result = r;
                }
            }
            // Reaping the leader is not enough: other members of its group may still run, so both
            // conditions must hold.
            if (reaped && !GroupExists(pid)) return true;
            const int64_t left = deadline - MonotonicNs();
            if (left <= 0) return false;
            SleepNs(std::min(step, left));
            step = std::min(step * 2, 50 * kNsPerMs);
        }
    };
    // The negative pid addresses the whole group, which requires pid to be its leader.
    kill(-pid, SIGTERM);
    if (settledBy(MonotonicNs() + std::max(graceMs, 0) * kNsPerMs)) return result;
    // What is left ignored SIGTERM; orphaned members that ended stay in the group as
    // zombies until their new parent reaps them, and take SIGKILL harmlessly.
    kill(-pid, SIGKILL);
    // The child itself was reaped, so only the group's other members may remain, and they are not
    // waited for.
    if (reaped) return result;
    result = WaitForProcess(pid, 1000, status);
    // A child still alive a second after SIGKILL goes to the pending list, so a later sweep reaps
    // it.
    if (result == ETIMEDOUT) AbandonProcessToSweep(pid);
    return result;
}

}  // namespace platform
