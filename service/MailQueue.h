// The queue on disk: pairs of a mail file ("<base>.EML") and its data file
// ("<base>.info") in Queue/Temp, Queue/Queue, Queue/Bad/<day> and Queue/Archiv/<day>.
// The history files in MailInfo are HistoryFiles.h's.
//
// No mail is lost or doubled by a fault. An incoming pair (downloaded or dropped) carries
// the key "Stage" in section "Status" of its data file while it is unfinished: "stored"
// once both files are complete, "extern" after the external programs, "sorted" after its
// copies are in Queue/Queue. Nothing leaves Queue/Temp before a sync point has made the
// pair, its copies and its history entries durable: storing, the drop pick-up and the
// recovery take a pair the same way (ProcessIncomingMail), which hands it to
// FinishIncomingMail, and CommitIncomingMails (the sync point) writes
// the collected history entries, syncs and moves the pairs on, their data files without
// "Stage". A server deletion waits for the same sync point. After a crash
// RecoverUnfinishedMails finishes every pair that still has a "Stage".
#pragma once

#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"

class EmailClass;

// ---- Stage of an unfinished incoming pair -------------------------------------------------

constexpr const char* kStageStored = "stored";
constexpr const char* kStageExtern = "extern";
constexpr const char* kStageSorted = "sorted";

// The data file of an incoming pair complete in one step: the mailbox record (section 0,
// no password) and "Status" ("Download"=1, "Stage", "Target"=Bad when `toBad`) go into a
// temporary file that no scan takes, which is renamed into place (durable at the next
// sync point). A data file without "Stage" would never be picked up nor recovered. False
// with errno on failure; nothing of it is left then.
bool WriteIncomingDataFile(const std::string& infoFile, const POPStructTag& record, const char* stage,
                           bool toBad);

// Writes "Status"/"Stage" (durable at the next sync point). False with errno on failure.
bool SetMailStage(const std::string& infoFile, const char* stage);
// "" when the data file has none.
std::string GetMailStage(const std::string& infoFile);

// ---- Moves and deletions ----------------------------------------------------------------

// Moves the pair from `fromFolder` into the day folder "<toFolder><yymmdd>/" (made when
// missing): the mail file first, the data file only after it. A pair of the same name in
// the day folder is never overwritten: the moved pair gets the first free name
// "<base>~<n>". Either path may be "" (that file is not moved). Returns true when every
// given file moved; every failure is logged ("Das Verzeichniss '%s' konnte nicht erstellt
// werden (%s)" (3, 3071), "Die Datei '%s' konnte nicht nach '%s' verschoben werden (%s)"
// (2, 3051)). A mail file that could not move keeps its data file beside it.
// With `episode`, a failure is logged (with its notice) once per episode of that cause,
// and a move that succeeds ends the episode.
bool MoveMail(const std::string& mailFile, const std::string& infoFile, const std::string& fromFolder,
              const std::string& toFolder, const std::string* episode = nullptr);

// Deletes the mail file, then the data file; each failure logged (2, 3051).
void DeleteMail(const std::string& mailFile, const std::string& infoFile);

// ---- Sync point ---------------------------------------------------------------------------

// Where a processed incoming pair goes at the sync point.
enum class IncomingTarget { Archive, Bad };

// "Status"/"Target" of an unfinished pair: "Bad" sends it to the bad-mail folder, also
// when a recovery finishes it after a crash. It must be in the data file before "Stage"
// says "sorted" (storing writes it into the first data file of a mail it cannot check).
constexpr const char* kTargetKey = "Target";
constexpr const char* kTargetBad = "Bad";

// Writes "Target" for `target` (Archive removes the key), durable at the next sync point.
// False with errno on failure (a missing data file is not made).
bool SetMailTarget(const std::string& infoFile, IncomingTarget target);

// Hands a processed pair in Queue/Temp (its data file has "Stage") to the next sync point;
// for the bad-mail folder it writes "Target" first unless it is there.
void FinishIncomingMail(const std::string& mailFile, const std::string& infoFile, IncomingTarget target);

// The sync point: makes the pairs and copies written so far durable, then writes the
// queued history entries (one replace per history file) and makes them durable, then
// takes each finished pair into today's day folder of the archive or the bad-mail folder:
// under the first name free for both files, the mail file is renamed there, the data file
// is written there anew without "Stage" and "Target", and once one more sync has made all
// of them durable the data files in Queue/Temp are removed. No pair is ever archived with
// "Stage" or left in Queue/Temp without it; a crash between the steps leaves a data file
// with "Stage" in Queue/Temp that the recovery matches with its moved mail file. A pair
// whose step fails stays for the next sync point (logged once per episode). Returns false
// when the history or a sync failed: nothing may be deleted on a server then (the pairs
// stay in Queue/Temp with their "Stage" and are finished by the next sync point or
// recovery). A failed sync is latched: every later call of the process returns false at
// once (logged once, an error 3017), since a sync after a failed one may report data as
// saved that the kernel dropped.
bool CommitIncomingMails();

// The number of pairs waiting for the sync point.
size_t PendingIncomingMailCount();

// ---- The way of an incoming pair ------------------------------------------------------------

// Whether a mailbox record is the one a dropped mail's data file carries (description and
// server "unknown").
bool IsDroppedMailRecord(const POPStructTag& record);

enum class IncomingOutcome {
    Handed,       // waits for the sync point, or an external program deleted it
    WriteFailed,  // a write failed; nothing of it is left in the queue
    Stopped,      // a stop ended its external programs: it stays in Queue/Temp for the recovery
};

// The one way of a stored incoming pair in Queue/Temp from the step `stage` names (that of
// its data file; "" or "stored" from the start), for storing, the pick-up of dropped mails
// and the recovery alike: the external programs (not after "extern"), the sorting (not
// after "sorted"), then the target and "sorted" into the data file and the pair handed to
// the sync point. A dropped mail (IsDroppedMailRecord) is sorted without its mail: by the
// addresses an external program wrote, else to the catch-all. A downloaded one by `mail`,
// loaded from its mail file when null. On a failed write (logged with
// LogIncomingWriteFailure) its copies are removed, its queued history writes withdrawn
// and its pair removed from Queue/Temp, so the message is fetched again; a dropped mail
// loses only its data file, so the next pick-up takes it again. A stop while the external
// programs run leaves the pair in Queue/Temp with its stage (Stopped), so the recovery at
// the next start runs them again; its queued history writes are withdrawn, so no sync point
// makes it known as fetched before a later way of it succeeds (the recovery queues them anew).
IncomingOutcome ProcessIncomingMail(const std::string& mailFile, const std::string& infoFile,
                                    const POPStructTag& record, EmailClass* mail, const std::string& mailName,
                                    const std::string& stage);

// Removes a stored incoming pair whose storing failed: the mail file first (without its
// data file it would pass for a dropped mail), then the data file; for a dropped mail
// only the data file. Its queued history writes are withdrawn; a "Download" entry that a
// sync point already made durable is removed durably first, and where that fails the pair
// stays (the next run would delete a message that nobody got).
void RemoveFailedIncomingMail(const std::string& mailFile, const std::string& infoFile,
                              const POPStructTag& record, const std::string& mailName);

// ---- Recovery -----------------------------------------------------------------------------

// Finishes what a crash interrupted, before the first download and pick-up after a
// start. When it finds anything, it first syncs the program folder's file system (the
// crashed run's writes may not be durable yet); if that fails it logs an error (3017),
// latches the sync point like a failed sync and changes nothing. Every pair in Queue/Temp
// whose data file has a "Stage" gets a missing history "Download" entry (not for the
// origin "unknown") and is finished from the step it reached by ProcessIncomingMail
// (external programs, sorting with the copy names a sort gives, so no copy is added; a
// dropped mail by the rule for dropped mails, never by its headers); one whose data file says
// "Target" Bad (a verdict given before the crash) goes to the bad-mail folder as it is, with
// no program run and no write that could fail. A data file of ours whose mail
// file a sync point already moved to a day folder: written beside that mail file without
// "Stage" when it has no data file there yet, then removed from Queue/Temp; removed when
// it has one. A data file of ours whose mail file is gone is removed. Each recovery is
// logged. Every pair of a downloaded mail it finishes loses its "DownloadError" entry.
// Ends with CommitIncomingMails when it found anything.
void RecoverUnfinishedMails();

// RecoverUnfinishedMails, the first time it is called in the process (a second caller
// waits until it is done). Called before the first download and the first pick-up.
void RecoverUnfinishedMailsOnce();

// The next RecoverUnfinishedMailsOnce recovers again, as in a new process (tests).
void ForgetRecoveryForTests();
