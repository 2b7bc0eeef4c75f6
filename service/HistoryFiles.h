// The history files: what the download and the send queue know of each message, one
// "<mailbox>.mailinfo" per mailbox in MailInfo.
#pragma once

#include <optional>
#include <string>

#include "foundation/ConfigRecords.h"

// ---- History files ----------------------------------------------------------------------
//
// Writes reach a history file at the sync point, one replace per file; until then they
// are kept in memory, indexed by key. A write made "now" is appended at once to the file's
// journal ("<history file>.journal"), so that it counts even when the process ends before
// the sync point: the next start takes an unwritten journal back before any lookup.

// Starts a new resolution of history file names (once per download or send run).
void BeginHistoryRun();

// The history file of a mail name for this run: GetMailInfoFileName's name when it
// exists (or has writes pending) or no other file matches; else the one existing file
// whose name matches it without regard to case (the first in byte order when several
// do). Resolved once per run and kept, so reads and writes of the run use one file.
std::string ResolveHistoryFile(const std::string& mailName);

// Whether the history file is there or has writes pending.
bool HistoryFileExists(const std::string& historyFile);

// A history value of the name (its key is GetMailInfoKey of the name), "" when missing;
// values written or queued and not yet in the file count.
std::string ReadHistoryValue(const std::string& section, const std::string& mailName);

// Queues a history write (std::nullopt removes the key) for the next sync point.
void QueueHistoryWrite(const std::string& section, const std::string& mailName,
                       std::optional<std::string> value);

// Writes one history value now: into the file's journal (not yet durable), so that it
// counts after the process ends; into the history file at the next sync point or
// WritePendingHistory. A queued write of the same key is dropped (it is older). False
// with errno on failure.
bool WriteHistoryValueNow(const std::string& section, const std::string& mailName,
                          std::optional<std::string> value);

// Writes the pending history writes into their files, one replace per file (not yet
// durable): those made now and, with `withQueued`, the queued ones after them. A file
// whose write fails keeps its writes (logged once per episode, error 3017); false then.
bool WritePendingHistory(bool withQueued);

// Removes the journals whose writes WritePendingHistory wrote (after the sync that makes
// them durable, where there is one).
void RemoveWrittenHistoryJournals();

// Renames a history file to `aside` (a UIDVALIDITY that changed): the writes made now go
// into it first, its journal goes; queued writes stay for the file of that name. The set-aside
// file's modification time becomes the service clock's now, so the clean-up counts its age
// from then. False with errno.
bool SetHistoryFileAside(const std::string& historyFile, const std::string& aside);

// Whether the history file, with the writes pending for it, holds a value in a section
// other than `except` (compared without regard to case).
bool HistoryHoldsEntriesBesides(const std::string& historyFile, const std::string& except);

// The section of a message's mark as read that its IMAP server still has to get: written
// with the message's "Download" entry and removed once the server has the mark, so a mark
// that a broken connection, a stop or a crash kept back is made up by a later run.
constexpr const char* kMarkPendingSection = "MarkAsRead";

// Whether a message stored from `record` is marked as read on its server: an IMAP mailbox
// with "MarkAsRead" that does not delete it at once.
bool MarksAsReadAfterStoring(const POPStructTag& record);

// Forgets every pending history write and closes the journals without writing anything,
// as a process that ends does (tests).
void ForgetHistoryWritesForTests();

// Removes the queued history writes of a mail name (a mail whose storing failed must not
// count as fetched at the next sync point).
void WithdrawHistoryWrites(const std::string& mailName);
