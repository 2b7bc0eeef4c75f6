// Starting a program and waiting for it: external programs for each mail, and the
// configuration program's "install" run of the service program.
//
// Programs are started without a shell (platform/Process.h): the parameter text is split
// into arguments, so nothing in it is ever run as shell syntax.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

// The started child of one RunProgram call, owned by the caller. A child that the record
// still holds unreaped when it is destroyed or reused keeps running (it is never killed)
// and is reaped by the first platform::SweepAbandonedProcesses after it ended (the service
// loop sweeps at every cycle), without a thread of its own.
//
// The child runs in a process group of its own with standard input on /dev/null (it must
// never wait for input nobody gives), besides what platform::StartProcess gives every
// child: an empty signal mask, default signal actions, no inherited descriptor beyond
// 0, 1 and 2.
class ProgramStartRecord {
  public:
    ProgramStartRecord() = default;
    ~ProgramStartRecord();
    ProgramStartRecord(ProgramStartRecord&& other) noexcept;
    ProgramStartRecord& operator=(ProgramStartRecord&& other) noexcept;
    ProgramStartRecord(const ProgramStartRecord&) = delete;
    ProgramStartRecord& operator=(const ProgramStartRecord&) = delete;

    // Starts a child in place of the one held (which is let go as by the destructor).
    // Returns 0 or the errno of the failed start; the record is empty then.
    int Start(const std::string& program, const std::vector<std::string>& arguments);

    // Waits up to `timeoutMs` for the child to end. 0 when it has ended (now or before),
    // ETIMEDOUT while it runs, ECHILD when the record holds no child.
    int Wait(int timeoutMs);

    // Lets the child go (see above); the record is empty afterwards.
    void Reset();

    // Ends a child that still runs together with its process group (platform::EndProcessGroup:
    // SIGTERM, SIGKILL after `graceMs` to what is left) and reaps it; the record then holds
    // an ended child. One that even SIGKILL did not end within a second is left to the
    // sweep, with the exit code -1.
    void End(int graceMs);

    bool Started() const { return pid_ > 0; }
    bool Ended() const { return ended_; }
    pid_t Pid() const { return pid_; }
    // Exit code of an ended child: its code, 128 + signal when a signal ended it, -1 when
    // its status could not be read.
    int ExitCode() const { return exitCode_; }
    // The signal that ended the child; 0 when it exited (or has not ended).
    int TermSignal() const { return termSignal_; }

  private:
    // Records the end from a wait's result (0, or the errno that leaves the status unknown).
    void SetEnded(int waitResult, int status);

    pid_t pid_ = -1;
    bool ended_ = false;
    int exitCode_ = -1;
    int termSignal_ = 0;
};

// `text` with every "%s" replaced by `value`; a "%s" inside the value stays as it is.
std::string ReplacePlaceholders(std::string_view text, std::string_view value);

// The arguments of an external program: `parameterText` split into arguments
// (platform::SplitCommandLine), then every "%s" inside each argument replaced by
// `placeholderValue`. Splitting first keeps a value with blanks one argument, and a value
// never adds arguments or quotes of its own.
std::vector<std::string> BuildProgramArguments(std::string_view parameterText,
                                               std::string_view placeholderValue);

// Starts `program` with the arguments split from `parameters`. Returns "" or the German
// system text of the failure (a program that is missing or not executable fails here);
// the record holds no child after a failure.
std::string RunProgram(ProgramStartRecord& record, const std::string& program, std::string_view parameters);

// The same with the arguments already split (from BuildProgramArguments).
std::string RunProgram(ProgramStartRecord& record, const std::string& program,
                       const std::vector<std::string>& arguments);

// Waits for the record's child: up to limit + 1 waits of 1000 ms each (a negative limit
// waits not at all), the child looked at every few ms within each. Returns "" when the
// child has ended, with `exitCode` set (see ProgramStartRecord::ExitCode; a child whose
// status cannot be read counts as ended with -1); "Die Aktion wurde vom Benutzer
// abgebrochen" when a wait ran out and `stopFlag` is given and set; "Das Programm hat
// sich nicht innerhalb der definierten Zeitspanne beendet." after the last wait; the
// German system text of ECHILD when the record holds no child. `exitCode` is set only
// with the result "". The child is never ended here.
extern const char* const kProgramTimedOutText;
std::string WaitForProgram(ProgramStartRecord& record, int limit, const std::atomic<int>* stopFlag,
                           int& exitCode);
