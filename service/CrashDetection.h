// Crash detection of the service. A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// writes the crash file "<ProgramDir><yymmdd HHMMSS>.crash" (a further crash in the same
// second "<yymmdd HHMMSS>_02.crash", and so on) with the last function-trace
// lines and the crash lines of the day log, with async-signal-safe calls only, and the
// process then dies of the signal. Nothing is mailed from the crashed process: the
// notices go out at the next start (SendCrashReports).
#pragma once

#include <ctime>
#include <string>

// Installs CrashExceptionFilter for the crash signals and the main thread's alternate
// signal stack, and prepares the handler's clock. Call once, after InitProcessState and
// before any other thread starts.
void InstallCrashExceptionFilter();

// The handler cannot call localtime: the offsets from UTC of the next 400 days, with the
// second of each change, are worked out here beforehand. InstallCrashExceptionFilter
// calls it; calling it again (e.g. at the day switch) extends the range and picks up a
// changed time zone.
void PrepareCrashTime(time_t now);

// `t` as the handler writes it: "yymmdd HHMMSS" (crash file name) or, with `logForm`,
// "dd.mm.yy HH:MM:SS" (day log). Async-signal-safe; `out` holds at least 20 bytes.
// Returns the length.
size_t FormatCrashTime(time_t t, bool logForm, char* out);

// Crash files that stay in the program folder at most: a crash at every start (the
// service manager restarts it every two seconds) must not fill the disk.
constexpr size_t kKeptCrashFiles = 10;

// The first durable step of a run that holds the instance lock: notes whether the previous
// run ended without a clean stop, marks this run "running", and removes the oldest crash
// files beyond kKeptCrashFiles. After a clean end no crash episode is open.
void MarkRunStarted();

// Whether the previous run ended without a clean stop, as MarkRunStarted found it.
bool PreviousRunCrashed();

// At the first successful load: whether the crash reports go out now. A crash that repeats
// before a start completes its first cycle is reported once: the first report marks the
// episode, and later starts within it only log a line.
bool TakeCrashReportTurn();

// A start that completed its first cycle ends the crash episode; a later crash is reported
// again. The crash files of the episode's crashes after its report are deleted then (also
// when a clean stop ended the episode, at the next MarkRunStarted): they never go out with
// a later report. Does nothing when no episode is open or after the first call of a run.
void EndCrashEpisode();

// At the first successful configuration load of a run, before the start-up clean-up. After a
// crash (`crashed`): the log line of the restart, the postmaster notice "Der Dienst ist
// abgestuerzt" the crashed process could not send, and the crash notice with the day
// log's tail. Then one "... Detail" mail per crash file, each file deleted after it. The
// crash notice and the files go to the report address with "Crash" "ActiveUlmtor" 1 and a
// report address set, else to the postmasters; without a crash, leftover files are only
// sent with ActiveUlmtor 1.
void SendCrashReports(bool crashed);
