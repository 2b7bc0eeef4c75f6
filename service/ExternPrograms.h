// The administrator's external programs, run for each incoming mail before it is sorted.
#pragma once

#include <string>

// RunExternProgramsForMail's result when a stop came while the programs ran.
constexpr int kExternStopped = 2;

// Runs every active program of ExternList in turn with the mail file's path (the
// parameter text is split into arguments first, then "%s" inside an argument becomes the
// path) and acts on a non-zero exit code as configured. 1: the mail is still in
// Queue/Temp and goes on to the sorting; 0: an action deleted it or handed it to the
// bad-mail folder (FinishIncomingMail); -1: an action's write of the data file failed
// (logged by LogIncomingWriteFailure), the pair is left as it is and the later programs
// do not run. `waitLimit` is the wait in seconds (about a minute in the service; tests
// pass less).
//
// A stop (StopRequested) is not waited out: the running program's process group gets
// SIGTERM within a second of it and SIGKILL `stopGraceMs` later if anything of it is left,
// no later program starts, and the result is kExternStopped with the pair as it was. The
// recovery at the next start runs the programs on it again, and none of this process
// still works on it then.
int RunExternProgramsForMail(const std::string& mailFile, const std::string& infoFile, int waitLimit = 60,
                             int stopGraceMs = 3000);

// Whether ExternList holds an active program. Without one a mail's stage need not record
// that the programs ran: a recovery would run none either (or only ones it never met).
bool AnyActiveExternProgram();
