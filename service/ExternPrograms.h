// The administrator's external programs, run for each incoming mail before it is sorted.
#pragma once

#include <string>

// What the programs made of a mail. They act on the mail's files only; handing a pair on
// is the queue's part.
enum class ExternOutcome {
    GoOn,         // still in Queue/Temp, on to the sorting
    Deleted,      // an action deleted the mail file (its data file too, or the recovery does)
    ToBad,        // an action calls for the bad-mail folder; the pair is as it was
    WriteFailed,  // an action's write of the data file failed (logged by LogIncomingWriteFailure)
    Stopped,      // a stop came while the programs ran; the pair is as it was
};

// Runs every active program of ExternList in turn with the mail file's path (the
// parameter text is split into arguments first, then "%s" inside an argument becomes the
// path) and acts on a non-zero exit code as configured. Any outcome but GoOn ends the
// turn: the later programs do not run. `waitLimit` is the wait in seconds (about a minute
// in the service; tests pass less).
//
// A stop (StopRequested) is not waited out: the running program's process group gets
// SIGTERM within a second of it and SIGKILL `stopGraceMs` later if anything of it is left,
// no later program starts, and the outcome is Stopped. The recovery at the next start runs
// the programs on it again, and none of this process still works on it then.
ExternOutcome RunExternProgramsForMail(const std::string& mailFile, const std::string& infoFile,
                                       int waitLimit = 60, int stopGraceMs = 3000);

// Whether ExternList holds an active program. Without one a mail's stage need not record
// that the programs ran: a recovery would run none either (or only ones it never met).
bool AnyActiveExternProgram();
