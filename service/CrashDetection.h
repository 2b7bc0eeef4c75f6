// Crash detection of the service. A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// writes the crash file "<ProgramDir><yymmdd HHMMSS>.crash" with the last function-trace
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

// At the first successful configuration load of a run, after the crash check. After a
// crash (`crashed`): the log line of the restart, the postmaster notice "Der Dienst ist
// abgestuerzt" the crashed process could not send, and the crash notice with the day
// log's tail. Then one "... Detail" mail per crash file, each file deleted after it. The
// crash notice and the files go to the report address with "Crash" "ActiveUlmtor" 1 and a
// report address set, else to the postmasters; without a crash, leftover files are only
// sent with ActiveUlmtor 1.
void SendCrashReports(bool crashed);
