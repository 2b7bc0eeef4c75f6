// Atomic and durable file replacement, the one way this system writes a file that
// others read or that it relies on after a crash.
//
// A replace writes a temporary file in the target's folder and renames it over the
// target, so a reader sees either the old or the new content, never half of it.
// Temporary names start with "." and end in ".tmp", so no folder scan for "*.EML",
// "*.info" or "*.mailinfo" and no packer that skips dot files can take them.
//
// Durability is chosen per call:
//   Now      - file and folder are fsynced before the call returns.
//   None     - atomic only (log rings, run-time and statistics files).
//   Deferred - atomic now; durable at the next SyncPendingWrites(), which makes
//              everything written Deferred before it durable.
//
// Every function that fails returns false (or an errno value) and leaves errno set
// to the error of the step that failed, whatever clean-up followed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class Durability { Now, None, Deferred };

struct ReplaceOptions {
    Durability durability = Durability::Now;
    // Refuse (EACCES) to replace a file whose mode has no write bit, as Windows refuses
    // to write a read-only file; root could otherwise always rename over it.
    bool refuseReadOnly = false;
    // The mode of a file that does not exist yet (the umask does not apply); without one,
    // 0666 less the umask.
    std::optional<mode_t> newFileMode;
};

// Replaces (or creates) `path` with `content`. An existing file keeps its mode, owner
// and group; a new file gets the options' new-file mode.
bool ReplaceFileContent(const std::string& path, std::string_view content, ReplaceOptions options = {});
// The same with the content given as pieces written one after the other.
bool ReplaceFileContent(const std::string& path, std::span<const std::string_view> pieces,
                        ReplaceOptions options = {});

// Creates a new temporary file beside `path` (".<name>.<random>.tmp"), open for reading
// and writing, and returns its descriptor (-1 on failure). It has `mode` (the umask does
// not apply, and it is never more open than `mode` for a moment) before anything is
// written to it, so a private file's content is never readable by others; without a mode,
// 0666 less the umask.
int CreateTempFile(const std::string& path, std::string& tempPath, std::optional<mode_t> mode);

// Writes all of `data` to `fd`, continuing after short writes and EINTR. A write that
// makes no progress fails with EIO.
bool WriteAll(int fd, std::string_view data);

// fsync of a folder, so that a rename or unlink in it survives a crash.
bool SyncFolder(const std::string& folder);

// fsync of an existing file.
bool SyncFile(const std::string& path);

// syncfs(2) of the file system that holds `path`: makes durable what any process wrote
// there without syncing (a crashed run of this program, say), before anything relies on it.
bool SyncFileSystemOf(const std::string& path);

// Moves a file to another file system, where rename(2) fails with EXDEV: copies it to a
// temporary file in the target's folder (mode kept), fsyncs it, renames it to `to` without
// replacing anything there (EEXIST), fsyncs the target folder, then unlinks `from`. On
// failure nothing is left at the target and `from` stays.
bool MoveFileAcross(const std::string& from, const std::string& to);

// Remembers a file (and its folder) for the next SyncPendingWrites().
void DeferSync(const std::string& path);

// Makes every file and folder remembered by DeferSync durable, with one syncfs(2) per
// file system they lie on. A file that no longer exists is skipped (whoever moved or
// deleted it owns its durability). Returns false, with errno of the first failure, when
// any sync failed. A failure is not forgotten: a path that could not be reached stays
// pending and is tried again by the next call; after a failed sync (the kernel may have
// dropped the data, and a later sync would report success; syncfs does not say which
// file, so every path it covered counts) every later call fails again until the path is
// gone or, for a file, written anew and handed to DeferSync again.
bool SyncPendingWrites();

// Removes stale temporary files that an interrupted write left in `folder`. Takes the
// folder's write lock so it never removes the temporary file of a write under way that
// holds it; a file changed within the last `minimumAgeSeconds` stays too (writers that do
// not take the lock). Returns the number removed.
int RemoveStaleTempFiles(const std::string& folder, int minimumAgeSeconds = 0);

// True for a name (without folder) that this layer uses for temporary or lock files.
bool IsInternalFileName(std::string_view name);

// The folder part of a path, with its trailing "/" ("./" for a bare name).
std::string FolderOf(const std::string& path);
// The name part of a path, without its folder.
std::string FileNameOf(const std::string& path);

// The folder's lock file ".ini.lock" (`folder` with or without its trailing "/").
std::string FolderLockFileName(const std::string& folder);

// An exclusive flock on the folder's lock file ".ini.lock", which is never renamed or
// replaced (a lock on the target itself would be lost when a rename replaces its inode,
// and fcntl locks drop on any close). Serialises writers in this and other processes.
class FolderWriteLock {
  public:
    explicit FolderWriteLock(const std::string& folder);
    ~FolderWriteLock();
    FolderWriteLock(const FolderWriteLock&) = delete;
    FolderWriteLock& operator=(const FolderWriteLock&) = delete;

    // False (errno set) when the lock file could not be opened or locked.
    bool Locked() const { return fd_ >= 0; }
    // The open lock file (read and write), -1 when not locked.
    int Descriptor() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace platform
