// What every step of the queue shares: the names of a pair of a mail file ("<base>.EML") and
// its data file ("<base>.info"), the rename that never replaces, the episode of failed writes
// of incoming mails, and the crash points of the tests. It calls no step of the queue.
#pragma once

#include <string>

// ---- Pairs ------------------------------------------------------------------------------

// The data file beside a mail file: the path without its last three characters, then
// "info" ("x.EML" and "x.eml" both give "x.info").
std::string InfoFileOfMailFile(const std::string& mailFile);

// Whether a file name ends in ".EML" without regard to case (a dropped or queued mail
// file); our own temporary names never do.
bool IsMailFileName(const std::string& fileName);

// rename(2) that never replaces an existing entry: false with EEXIST when `to` is taken.
// Across file systems by platform::MoveFileAcross; on a file system without
// RENAME_NOREPLACE a test, then rename (only the loop's thread moves queue files).
bool RenameNoReplace(const std::string& from, const std::string& to);

// ---- Failed incoming writes -------------------------------------------------------------

// A write for an incoming mail failed (its mail file, its data file or one of its copies):
// `text` logged as a warning every time, noticed with `code` once per episode, whatever
// the write and its error (a full disk fails every mail of every run until it has room
// again). The episode ends when a mail goes its whole way again. `errno` is kept. With
// `error` the line is an error rather than a warning (a history write before a download
// joins the same episode: a full program folder fails it at every run).
void LogIncomingWriteFailure(const std::string& text, int code, bool error = false);

// The errno of the last LogIncomingWriteFailure since the last call (0: none), which clears it.
int TakeLastIncomingWriteError();

// A mail went its whole way: an episode of failed writes is over (a log line, no notice).
void EndIncomingWriteEpisode();

// ---- Crash injection for the tests ----------------------------------------------------------

// Ends the process at once (_exit(86), no clean-up, no crash handler) when the environment
// variable ZORVAN_TEST_CRASH_AT named this step at start. Steps: "data-written",
// "mail-written", "extern-done", "copy-data-written", "copy-written", "sorted",
// "history-written", "synced", "mail-moved" (a pair's mail file is in the day folder),
// "stage-cleared" (its data file is written there without "Stage"), "deleted-on-server",
// "start-cleanup" (the first load, before the start-up clean-up).
void CrashPoint(const char* step);
