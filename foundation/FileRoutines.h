// Files and folders: reading and writing whole files, creating and removing folder
// trees, the program's own path, and small helpers on INI files.
//
// Paths use "/" as separator; there are no drive letters, so a one-character path is
// just a name. Routines that can fail return "" on success or a German error text (the
// system text of the errno, GetSystemErrorText) and never throw.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "foundation/StringListEasy.h"
#include "platform/DurableFile.h"
#include "platform/FileDescriptor.h"

// Largest file that ReadFileToString and LoadTextFromFile read (EFBIG beyond it), so a
// runaway log file of an external program cannot exhaust the service's memory.
inline constexpr long long kMaxFileReadSize = 256LL * 1024 * 1024;

// A day file "??????<extension>" (a day log "yymmdd.log", a packed day "yymmdd.zip"): six
// characters and the extension, without regard to case.
bool IsDayFileName(std::string_view name, std::string_view extension);

// True when `path` is a folder (a symbolic link to a folder counts).
bool DirectoryExists(const std::string& path);

// Deletes everything inside `folder`, and the folder itself when `deleteSelf` is 1.
// Symbolic links are never followed: a link (to a folder or a file) is removed as a
// link and its target is left alone; a `folder` that is itself a link is removed as a
// link with `deleteSelf` 1 and left alone otherwise. Read-only files go like any other;
// a folder whose own permissions refuse the deletion of its entries gets owner write
// and search permission added, as the read-only attribute was cleared before.
// Before each entry a set `stopFlag` (holding 1) ends the walk with 0.
// Returns 0 on success (and when stopped or when `folder` does not exist and is not to
// be deleted), 1 when an entry could not be deleted, 2 when a folder could not be
// opened or removed; the first failure ends the walk. With 1 or 2 the `errorText`, when
// given, receives "Das löschen von \"<path>\" ist mit dem Fehler (<system text>) fehlgeschlagen!".
int DeleteDirectoryTree(const std::string& folder, const std::atomic<int>* stopFlag, std::string* errorText,
                        int deleteSelf);

// Opens `path` for reading when it is a regular file of at most kMaxFileReadSize bytes, and
// gives its size. 0 or the errno: EFBIG beyond the limit, EISDIR for a folder, EINVAL for
// anything else that is not a regular file (a FIFO never blocks the caller).
int OpenFileToRead(const std::string& path, platform::FileDescriptor& file, size_t& size);

// The whole regular file into `content`, byte for byte (NUL bytes kept). 0 or the errno:
// EFBIG beyond kMaxFileReadSize, EISDIR for a folder, EINVAL for anything else that is
// not a regular file (a FIFO never blocks the caller). `content` is emptied on failure.
int ReadWholeFile(const std::string& path, std::string& content);

// The whole file into `text`, up to its first NUL byte. An empty file is a failure
// (ENODATA), as is a file larger than kMaxFileReadSize (EFBIG) or one that is not a
// regular file (EISDIR for a folder, else EINVAL, so a FIFO never blocks the caller).
// `text` is emptied on failure.
std::string ReadFileToString(const std::string& path, std::string& text);

// The whole file into `text`, every NUL byte replaced by "~"; an empty file gives "" and
// success. Same bounds as ReadFileToString; `text` is emptied on failure.
std::string LoadTextFromFile(const std::string& path, std::string& text);

// Mode 1 appends `text` to the file (created when missing); any other mode replaces its
// content (truncated in place: for traces and logs, not for files that must survive a
// crash). A short write is retried until it completes or fails.
std::string WriteTextToFile(const std::string& path, std::string_view text, int mode);

// Replaces the file's content with `text` atomically (temporary file and rename), so a
// failure at any step leaves the old content as it was. A read-only file is replaced all
// the same and becomes writable for its owner.
std::string SaveTextToFile(const std::string& path, std::string_view text,
                           platform::Durability durability = platform::Durability::Now);
// The same with the text given as pieces, written one after the other.
std::string SaveTextToFile(const std::string& path, std::span<const std::string_view> pieces,
                           platform::Durability durability = platform::Durability::Now);

// True when `path` is a regular file itself, not a symbolic link to one: a link in a
// queue or log folder is nothing the system wrote.
bool IsRegularFile(const std::string& path);

// True when there is a file, folder or other entry at `path` (trailing "/" ignored; a
// symbolic link counts even when its target is missing).
bool PathExists(const std::string& path);

// The path up to and including its last "/"; "" without one.
std::string GetFolderOfPath(const std::string& path);

// Creates each missing folder of `folder` in turn. A path without any "/" is refused
// ("Failed to create directory \"<path>\""), so nothing is ever created relative to the
// working folder by accident. A folder that cannot be created gives
// "Failed to create directory \"<folder>\" (<system text>)".
std::string CreateDirectoryPath(const std::string& folder);

// CreateDirectoryPath for the folder part of a file path; a path without "/" gives
// "Failed to create directory for file \"<path>\"".
std::string CreateDirectoryForFile(const std::string& filePath);

// Removes the folders of `path` from the innermost outward while they are longer than
// `baseFolder` and lie inside it; stops at the first failure with
// "Failed to delete directory \"<folder>\" (<system text>)" (a folder that is not empty
// gives this too).
std::string DeleteEmptyDirectoryPath(const std::string& path, const std::string& baseFolder);

// DeleteEmptyDirectoryPath for the folder part of a file path.
std::string DeleteEmptyDirectoryForFile(const std::string& filePath, const std::string& baseFolder);

// Writes "Test" to `path` with SaveTextToFile and deletes the file again.
std::string TestFileWrite(const std::string& path);

// The path of the running program (from /proc/self/exe); "" when it cannot be read.
std::string GetModulePath();

// The folder of the running program, with its trailing "/".
std::string GetModuleFolder();

// The file's last-write time in local time as "%d.%m.%y %H:%M:%S"; "" when it cannot be
// read.
std::string GetFileTimeText(const std::string& path);

// Appends the values of keyPrefix + "0", keyPrefix + "1", ... (each up to 16383 bytes)
// to `list`, up to the first key that is missing or empty.
void ReadIniStringList(std::string_view section, std::string_view keyPrefix, const std::string& fileName,
                       CStringListEasy& list);

// A most-recently-used list kept as numbered keys: reads up to `maxCount` entries, drops
// those equal to `value` (ASCII letters without regard to case) unless `keepDuplicates`
// is 1, appends `value`, drops the oldest entries beyond `maxCount` (at least one entry
// is kept), and writes the list back in one atomic replace, deleting the numbered keys
// after its end. False (errno set) when the write failed.
bool AddUniqueIniListEntry(std::string_view section, std::string_view keyPrefix, std::string_view value,
                           int maxCount, const std::string& fileName, int keepDuplicates);

// Writes `value` as decimal text. False (errno set) when the write failed.
bool WriteIniInt(std::string_view section, std::string_view key, int value, const std::string& fileName);

// The value of `key`, at most `size` - 1 bytes; `defaultValue` when it is missing.
std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                              size_t size, const std::string& fileName);
