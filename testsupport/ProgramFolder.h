// The built service program as a black box: a copy of it in a program folder of its own,
// "console" runs of it with only the direct service backend, and bounded waits. Needs
// ZORVAN_SERVICE_PROGRAM and ZORVAN_LANGUAGE_FILE from the build.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConfigFile.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "testsupport/FolderContents.h"
#include "testsupport/TempDir.h"

extern char** environ;

// Polls `done` every `pollMs` until it holds or `limitMs` have passed.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs, int pollMs = 50) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

inline size_t CountOccurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The local date now in a strftime format ("%y%m%d": the name of today's day folder).
inline std::string LocalDay(const char* format) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, format, &local);
    return text;
}

// A configuration for a console run that stays idle: one active mailbox and one SMTP
// server (`smtpDescription` on `smtpPort`), intervals of an hour, so only the first cycle's
// send run and what the test triggers make anything run. `adjust` changes the settings
// before they are written. Call through ASSERT_NO_FATAL_FAILURE.
inline void WriteIdleConfiguration(const std::string& dir, const std::string& mailboxDescription,
                                   const std::string& smtpDescription, int smtpPort,
                                   const std::function<void(ConfigStructTag&)>& adjust) {
    const std::string file = dir + "zorvan.Config";
    ConfigStructTag config;
    ReadGlobalConfig(config, file);  // no file yet: every setting at its default
    config.ReceiveIntervall = 3600;
    config.SendIntervall = 3600;
    config.UseEventLog = 0;  // keep the test runs out of syslog
    if (adjust) adjust(config);
    ASSERT_EQ("", WriteGlobalConfig(config, file));

    // The mailbox on a closed port, not due within a test.
    POPStructTag mailbox;
    ResetPOPStruct(mailbox);
    mailbox.Active = 1;
    mailbox.Description = mailboxDescription;
    mailbox.Server = "127.0.0.1";
    mailbox.Port = 1;
    mailbox.Username = "relay";
    mailbox.SentToType = 1;
    mailbox.SendToAdress = "postfach@example.org";
    mailbox.ReceiveIntervalle = 3600;
    ASSERT_EQ(1, WritePOPStruct(config, 0, mailbox, file));

    SMTPStructTag server;
    ResetSMTPStruct(server);
    server.Active = 1;
    server.Description = smtpDescription;
    server.Server = "127.0.0.1";
    server.Port = smtpPort;
    server.Domain = "example.org";
    server.Default = 1;
    ASSERT_EQ(1, WriteSMTPStruct(config, 0, server, file));
}

// A copy of the program and its language file in a folder of its own (its name holds a
// blank: paths with blanks must work).
class ProgramFolder {
  public:
    explicit ProgramFolder(const std::string& prefix) : dir_(prefix), program_(dir_ / "Zorvan_Service") {
        std::filesystem::copy_file(ZORVAN_SERVICE_PROGRAM, program_);
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
        std::filesystem::copy_file(ZORVAN_LANGUAGE_FILE, dir_ / "zorvan.language");
    }
    const std::string& Dir() const { return dir_.Path(); }
    const std::string& Program() const { return program_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    std::string Temp() const { return dir_ / "Queue/Temp/"; }
    std::string Queue() const { return dir_ / "Queue/Queue/"; }
    std::string Archive() const { return dir_ / "Queue/Archiv/"; }
    std::string Bad() const { return dir_ / "Queue/Bad/"; }
    std::string DayLog() const { return ReadFilesEndingIn(dir_ / "Log/", ".log"); }
    std::string LogRing() const { return ReadFile(dir_ / "zorvan.log"); }
    std::string Trace() const { return ReadFilesEndingIn(dir_ / "Debug/", ".debug"); }
    // "running" of the crash detection: 1 while a run is on, 0 after a clean stop, -1 never.
    int CrashKey() const {
        return platform::GetPrivateProfileInt("system", "running", -1, dir_ / "zorvan.CrashDetect");
    }

  private:
    TempDir dir_;
    std::string program_;
};

// A child of ours: killed and reaped when the guard ends, unless it was reaped before.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid = -1) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        platform::WaitForProcess(pid_, 5000, &status);
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    void Take(pid_t pid) { pid_ = pid; }
    pid_t Pid() const { return pid_; }

    // True with the exit code when the child ended within `limitMs`.
    bool WaitExit(int limitMs, int* exitCode) {
        int status = 0;
        if (pid_ <= 0 || platform::WaitForProcess(pid_, limitMs, &status) != 0) return false;
        pid_ = -1;
        *exitCode = platform::ExitCodeFromStatus(status);
        return true;
    }

  private:
    pid_t pid_;
};

// The environment of a run: the direct service backend, nothing of a service manager (so
// nothing reaches systemd, also as root), and the crash step when one is given.
inline std::vector<std::string> RunEnvironment(const std::string& crashAt) {
    const std::set<std::string> dropped = {"ZORVAN_TEST_CRASH_AT", "NOTIFY_SOCKET", "INVOCATION_ID",
                                           platform::kServiceManagerVariable,
                                           platform::kServiceBackendVariable};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!dropped.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    environment.push_back(std::string(platform::kServiceBackendVariable) + "=direct");
    if (!crashAt.empty()) environment.push_back("ZORVAN_TEST_CRASH_AT=" + crashAt);
    return environment;
}

// One "console" run of the folder's program (ended at the crash step `crashAt` when one is
// given), its stdout and stderr in files; killed and reaped when it goes out of scope
// unless it ended before.
class ConsoleRun {
  public:
    ConsoleRun(const ProgramFolder& folder, const std::string& crashAt) {
        const std::string outFile = output_ / "stdout";
        const std::string errFile = output_ / "stderr";
        const int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (outFd < 0 || errFd < 0) {
            started_ = errno;
        } else {
            std::vector<std::string> environment = RunEnvironment(crashAt);
            std::vector<char*> pointers;
            for (std::string& entry : environment) pointers.push_back(entry.data());
            pointers.push_back(nullptr);
            platform::SpawnOptions options;
            options.devNullStdio = true;
            options.stdoutFd = outFd;
            options.stderrFd = errFd;
            options.environment = pointers.data();
            pid_t pid = -1;
            started_ = platform::StartProcess(folder.Program(), {"console"}, &pid, options);
            if (started_ == 0) child_.Take(pid);
        }
        if (outFd >= 0) close(outFd);
        if (errFd >= 0) close(errFd);
    }
    ConsoleRun(const ConsoleRun&) = delete;
    ConsoleRun& operator=(const ConsoleRun&) = delete;

    bool Started() const { return started_ == 0; }
    std::string StartError() const { return strerror(started_); }
    pid_t Pid() const { return child_.Pid(); }
    std::string Out() const { return ReadFile(output_ / "stdout"); }
    std::string Err() const { return ReadFile(output_ / "stderr"); }
    // Both, for a failure message.
    std::string Output() const { return "\nstdout: " + Out() + "\nstderr: " + Err(); }

    // True with the exit code when the run ended within `limitMs`.
    bool WaitExit(int limitMs, int* exitCode) { return child_.WaitExit(limitMs, exitCode); }

    // SIGTERM, then the end of the run; its exit code (-1 when it did not end in time).
    int Stop() {
        if (Pid() <= 0) return -1;
        kill(Pid(), SIGTERM);
        int exitCode = -1;
        return WaitExit(10000, &exitCode) ? exitCode : -1;
    }

  private:
    TempDir output_{"zorvan-console-output"};
    ChildGuard child_;
    int started_ = -1;
};
