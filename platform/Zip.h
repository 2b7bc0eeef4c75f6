// ZIP archives of day logs and archive days: append files to an archive, extract one
// entry. Standard ZIP (deflate, ZIP64 when needed) written with libzip.
//
// Appending never truncates or replaces an archive it could not read: a missing archive
// is created, but one that exists and cannot be opened (damaged, not a ZIP, empty,
// unreadable) is an error and stays byte for byte as it was. The new archive is written
// to a temporary file beside it (".<name>.<random>.tmp", the durable-write layer's
// naming, under the folder's write lock), fsynced, renamed over the old one and the
// folder fsynced: when ZipAppendFiles reports success the packed data is on disk, so
// the caller may delete the source files; on any failure nothing has changed.
//
// Failures are texts in the KitErrorText form (platform/KitError.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Entries above this size are not extracted.
constexpr uint64_t kZipMaxExtractSize = uint64_t{1} << 30;

struct ZipAppendResult {
    bool ok = false;
    // The source paths that the archive now holds, in the order they were added; only
    // when ok. A file that is not listed was not packed and must not be deleted.
    std::vector<std::string> packed;
    // The paths of `packed` that the archive held already and that were not added again.
    std::vector<std::string> held;
    std::string errorText;  // when !ok
};

// Adds files to `archivePath`, creating it when it does not exist.
//
// `fileOrPattern` is either one file path, or a folder path whose last component is a
// pattern with "*" (any run of characters) and "?" (one character), matched without
// regard to (ASCII) case; a pattern ending in ".*" also matches names without that
// extension, so "*.*" matches every name, as on Windows. Only regular files of that one
// folder are taken (no sub-folders, no symbolic links), in byte order of their names,
// leaving out the durable-write layer's lock and temporary files (IsInternalFileName)
// and the archive itself. A single file path must name a regular file.
//
// Each entry is the file's bare name. Existing entries are all kept; when the name is
// already taken (compared without regard to ASCII case), the entry is named
// "stem (2).ext", "stem (3).ext" and so on, where ext is the part from the last "."
// (none when the name has no "." after its first character).
//
// A file the archive holds already is not added again but counted as packed: an entry
// of its name or of one of its numbered names has its size, CRC-32 and then its bytes,
// as after a clean-up that packed it and was interrupted before it deleted it.
//
// Nothing to pack (no file matched) succeeds with an empty `packed` and writes nothing:
// an existing archive stays unchanged and a missing one is not created (libzip writes
// no archive without entries).
ZipAppendResult ZipAppendFiles(const std::string& archivePath, const std::string& fileOrPattern);

// Writes the entry `entryName` of `archivePath` to `targetPath`, which the caller builds;
// the entry's own name never becomes part of a path. The name is looked up exactly,
// then without regard to case. The target is replaced atomically (temporary file
// beside it and rename; not fsynced: the copy is for reading) and only after the
// whole entry was read, its size and CRC-32 checked. Entries above kZipMaxExtractSize
// and encrypted entries are refused. Returns "" or the error text; on failure the
// target is left as it was.
std::string ZipExtractEntry(const std::string& archivePath, const std::string& entryName,
                            const std::string& targetPath);

// The entry `entryName` of `archivePath` read into *content, with the lookup and checks of
// ZipExtractEntry and an entry above `maxSize` refused as well; nothing is written to disk.
// Returns "" or the error text; on failure *content is empty.
std::string ZipReadEntry(const std::string& archivePath, const std::string& entryName, std::string* content,
                         uint64_t maxSize = kZipMaxExtractSize);

}  // namespace platform
