// One version of a file on disk as stat shows it: device, inode, size and the times to the
// nanosecond. Two writes within one second, or a replace by rename, give versions that
// differ; two versions alike in all of this may still differ in content (a freed inode is
// handed out again at once, times may be coarse), so where the folder keeps change counts
// (ChangeCount.h), the count is the stronger check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace platform {

struct FileVersion {
    bool exists = false;  // all else 0 when not
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;  // since the epoch
    int64_t changedNs = 0;   // the status change: every write, and a chmod, chown or link too

    static FileVersion Of(const struct stat& info);
    // The file `path` names (links followed); one that cannot be looked at counts as missing.
    static FileVersion Of(const std::string& path);

    bool operator==(const FileVersion&) const = default;

    // "<device> <inode> <size> <seconds> <nanoseconds>" of the modification time, or
    // "missing". Files keep this form: it never changes.
    std::string Text() const;
};

// A time in nanoseconds since the epoch as whole seconds, rounded down, and the
// nanoseconds 0 to 999999999 after them.
struct SecondsAndNanoseconds {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};
SecondsAndNanoseconds SplitNanoseconds(int64_t ns);

// Equal but for the status-change time: a chmod (an administrator letting a refused save
// through) makes no new version of the content.
bool SameContent(const FileVersion& a, const FileVersion& b);

}  // namespace platform
