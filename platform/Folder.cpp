/*
 * Lists a folder through opendir and readdir, hands each name but the two dot entries to an
 * optional filter that can stat it relative to the open folder, and returns the accepted names in
 * byte order.
 */
#include "platform/Folder.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace platform {

bool FolderEntry::Status(struct stat& info, bool followLinks) const {
    const std::string path(name);
    return fstatat(folderFd, path.c_str(), &info, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderEntry::Is(mode_t type, bool followLinks) const {
    struct stat info {};
    return Status(info, followLinks) && (info.st_mode & S_IFMT) == type;
}

int ListFolder(const std::string& folder, std::vector<std::string>& names, const FolderFilter& accept) {
    names.clear();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return errno;
    int error = 0;
    for (;;) {
        errno = 0;  // readdir reports an error only through errno
        const dirent* entry = readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The entry's name and folder handle last only until the next readdir and closedir, so a
        // filter must not keep them.
        if (!accept || accept(FolderEntry{name, dirfd(dir)})) names.emplace_back(name);
    }
    closedir(dir);
    // std::string compares its characters as unsigned bytes.
    std::sort(names.begin(), names.end());
    return error;
}

std::vector<std::string> SortedFolderNames(const std::string& folder, const FolderFilter& accept) {
    std::vector<std::string> names;
    // The error is dropped; names read before it are kept.
    ListFolder(folder, names, accept);
    return names;
}

}  // namespace platform
