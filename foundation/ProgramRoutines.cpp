/*
 * Starts external programs as child processes and follows each through a ProgramStartRecord, which
 * holds the child's pid, whether it has ended, and its exit code or signal. RunProgram starts the
 * child through the record. WaitForProgram then calls the record's Wait in one-second steps until
 * the child ends, the stop flag is set or the limit runs out. A record owns its child: Reset, the
 * destructor and move assignment hand a child that has not been reaped to the platform sweep. Wait
 * and End both finish in SetEnded, which records the outcome once. Argument building splits the
 * parameter text before it replaces "%s".
 */
#include "foundation/ProgramRoutines.h"

#include <errno.h>
#include <sys/wait.h>

#include <utility>

#include "foundation/SystemErrorText.h"
#include "platform/Process.h"

ProgramStartRecord::~ProgramStartRecord() { Reset(); }

// The moved-from record is left with pid -1, so its destructor's Reset hands nothing to the sweep
// and the child stays with this record alone.
ProgramStartRecord::ProgramStartRecord(ProgramStartRecord&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_(std::exchange(other.ended_, false)),
      exitCode_(std::exchange(other.exitCode_, -1)),
      termSignal_(std::exchange(other.termSignal_, 0)) {}

ProgramStartRecord& ProgramStartRecord::operator=(ProgramStartRecord&& other) noexcept {
    if (this != &other) {
        // Lets go of the child this record held before it takes over the other's; without this,
        // that child would never be swept.
        Reset();
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::exchange(other.ended_, false);
        exitCode_ = std::exchange(other.exitCode_, -1);
        termSignal_ = std::exchange(other.termSignal_, 0);
    }
    return *this;
}

void ProgramStartRecord::Reset() {
    // Only a started child that has not ended is handed to the sweep; an ended one needs nothing
    // more.
    if (pid_ > 0 && !ended_) platform::AbandonProcessToSweep(pid_);
    pid_ = -1;
    ended_ = false;
    exitCode_ = -1;
    termSignal_ = 0;
}

int ProgramStartRecord::Start(const std::string& program, const std::vector<std::string>& arguments) {
    // Reset comes first, so a failed start leaves an empty record rather than the previous child.
    Reset();
    pid_t pid = -1;
    platform::SpawnOptions options;
    options.devNullStdin = true;
    options.newProcessGroup = true;
    const int r = platform::StartProcess(program, arguments, &pid, options);
    // pid_ is set only on success, so Started() stays false after a failed start.
    if (r == 0) pid_ = pid;
    return r;
}

int ProgramStartRecord::Wait(int timeoutMs) {
    if (pid_ <= 0) return ECHILD;
    // A repeated Wait after the end returns 0 at once, without waiting again on a pid that was
    // already reaped.
    if (ended_) return 0;
    int status = 0;
    const int r = platform::WaitForProcess(pid_, timeoutMs, &status);
    if (r == ETIMEDOUT) return r;
    // Any other failure means the child is no longer ours to wait for (someone took its
    // status): it has ended, with an exit code nobody can read.
    SetEnded(r, status);
    return 0;
}

void ProgramStartRecord::SetEnded(int waitResult, int status) {
    ended_ = true;
    // A child that exited with 3 gives exit code 3 and signal 0; a failed wait gives -1 and 0.
    exitCode_ = waitResult == 0 ? platform::ExitCodeFromStatus(status) : -1;
    termSignal_ = waitResult == 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void ProgramStartRecord::End(int graceMs) {
    // Does nothing for an empty record or a child that has already ended.
    if (pid_ <= 0 || ended_) return;
    int status = 0;
    // ETIMEDOUT: the sweep has it now; any other failure: its status is no longer ours.
    SetEnded(platform::EndProcessGroup(pid_, graceMs, &status), status);
}

std::string ReplacePlaceholders(std::string_view text, std::string_view value) {
    // Left to right over the original text, so a "%s" inside the value stays as it is.
    std::string replaced;
    size_t from = 0;
    // Example: text "a%sb%s" with value "X" appends "a","X" (from becomes 3), then "b","X" (from
    // becomes 6), then the empty rest, giving "aXbX"; with value "%s", "a%s" gives "a%s".
    for (size_t at; (at = text.find("%s", from)) != std::string_view::npos; from = at + 2) {
        replaced.append(text, from, at - from);
        replaced.append(value);
    }
    replaced.append(text, from, std::string_view::npos);
    return replaced;
}

std::vector<std::string> BuildProgramArguments(std::string_view parameterText,
                                               std::string_view placeholderValue) {
    // Example: parameters "-f %s" with value "my file" give the two arguments "-f" and "my file".
    std::vector<std::string> arguments = platform::SplitCommandLine(parameterText);
    for (std::string& argument : arguments) argument = ReplacePlaceholders(argument, placeholderValue);
    return arguments;
}

std::string RunProgram(ProgramStartRecord& record, const std::string& program, std::string_view parameters) {
    return RunProgram(record, program, platform::SplitCommandLine(parameters));
}

std::string RunProgram(ProgramStartRecord& record, const std::string& program,
                       const std::vector<std::string>& arguments) {
    const int r = record.Start(program, arguments);
    return r == 0 ? std::string() : GetSystemErrorText(r);
}

const char* const kProgramTimedOutText =
    "Das Programm hat sich nicht innerhalb der definierten Zeitspanne beendet.";

std::string WaitForProgram(ProgramStartRecord& record, int limit, const std::atomic<int>* stopFlag,
                           int& exitCode) {
    if (!record.Started()) return GetSystemErrorText(ECHILD);
    // 64 bits, so that a limit of INT_MAX does not overflow into "no wait".
    for (long long wait = 0; wait < static_cast<long long>(limit) + 1; ++wait) {
        if (record.Wait(1000) == 0) {
            exitCode = record.ExitCode();
            return "";
        }
        // The flag is checked only after a wait ran out, so a child that ended in that second is
        // reported as ended, not as cancelled.
        if (stopFlag != nullptr && stopFlag->load() == 1) return "Die Aktion wurde vom Benutzer abgebrochen";
    }
    return kProgramTimedOutText;
}
