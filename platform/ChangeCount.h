// Change counts of the files a folder's writers replace under its lock, kept in the lock
// file. Inode, size and times cannot tell two versions of a file apart: a freed inode is
// handed out again at once, and times may be as coarse as a second. The count can: every
// write under the lock gives the file a number that the file never had before, so a
// copy read while the count stood at N is the newest one as long as the count still
// reads N.
//
// The lock file holds a small hash table of file names (without folder) and their
// counts. Every count comes from one sequence of the folder, so a name that drops out of
// a crowded part of the table (its count then reads as that part's highest dropped count)
// and comes back never repeats an earlier count. Writing one file never changes the
// count of another, except in such a crowded part.
//
// A writer bumps the count after its rename; a reader reads the count before it opens
// the file. A reader may therefore pair a count with a newer version, never with an
// older one, and at worst reads a file once more than needed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/DurableFile.h"

namespace platform {

struct ChangeCount {
    // The lock file's identity: a lock file made anew restarts the counts. Count 0 (no
    // write recorded) is the same in every lock file, so making the lock file changes
    // nothing for the files nobody wrote through it.
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t count = 0;
    // False when the count could not be read; such a count equals none, not even itself.
    bool known = false;

    bool operator==(const ChangeCount& o) const {
        return known && o.known && count == o.count && (count == 0 || (dev == o.dev && ino == o.ino));
    }
};

// The count of `path`, read without the lock. A folder without a lock file (or with one
// this process may not read) has no counts: every file reads as count 0 there.
ChangeCount ReadChangeCount(const std::string& path);

// The count of `path` read through a held lock of its folder.
ChangeCount ReadChangeCount(const FolderWriteLock& lock, const std::string& path);

// Gives `path` the next count of its folder; the caller holds the folder's lock and has
// just replaced the file. Returns the new count (not known when it could not be written).
ChangeCount BumpChangeCount(const FolderWriteLock& lock, const std::string& path);

}  // namespace platform
