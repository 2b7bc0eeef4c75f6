// Listings of a folder's names, sorted, so that everything that walks a folder (packing,
// clean-up, recovery, reports) takes its files in the same order on every file system.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One name of a folder being listed, as a listing's filter sees it.
struct FolderEntry {
    std::string_view name;
    int folderFd;  // the open folder, for *at calls on `name`

    // The entry's status, of a symbolic link itself unless `followLinks`. False (errno
    // set) when it cannot be read.
    bool Status(struct stat& info, bool followLinks = false) const;
    // True when the entry is of `type` (S_IFREG, S_IFDIR, ...); a symbolic link is a link
    // unless `followLinks`. False too when its status cannot be read.
    bool Is(mode_t type, bool followLinks = false) const;
};

using FolderFilter = std::function<bool(const FolderEntry&)>;

// The names in `folder` other than "." and ".." that `accept` takes (every name without
// a filter), sorted in byte order. Returns 0 or the errno of opening or reading the
// folder: `names` is empty when it could not be opened and holds the names read before
// the error when reading failed.
int ListFolder(const std::string& folder, std::vector<std::string>& names, const FolderFilter& accept = {});

// ListFolder for callers that take an unreadable folder as an empty one.
std::vector<std::string> SortedFolderNames(const std::string& folder, const FolderFilter& accept = {});

}  // namespace platform
