// Runs one measured step in a child process and hands its figures back through a pipe:
// the peak RSS of a process never falls, so every figure needs a fresh process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

// `Figures` is a plain struct with a `char error[...]` member; `work` returns one.
template <typename Figures, typename Work>
Figures RunInChild(Work work) {
    static_assert(std::is_trivially_copyable_v<Figures>);
    Figures f{};
    int fds[2];
    if (pipe(fds) != 0) {
        std::snprintf(f.error, sizeof f.error, "pipe: %s", std::strerror(errno));
        return f;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::snprintf(f.error, sizeof f.error, "fork: %s", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return f;
    }
    if (pid == 0) {
        close(fds[0]);
        const Figures result = work();
        const bool sent = write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t n = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof f)) {
        f = Figures{};
        std::snprintf(f.error, sizeof f.error, "the child ended without figures (status %d)", status);
    }
    return f;
}
