// A small tmpfs mounted over a folder for one test, to run a part of the program out of
// disk space. Mounting needs root (the tests run as root); a test skips where it cannot.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <utility>

// Unmounts on leaving, also after a failed assertion.
class MountGuard {
  public:
    explicit MountGuard(std::string path) : path_(std::move(path)) {}
    ~MountGuard() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    // "" or why it could not be mounted.
    std::string Mount(const std::string& options) {
        if (mount("zorvan-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return strerror(errno);
        mounted_ = true;
        return "";
    }

  private:
    std::string path_;
    bool mounted_ = false;
};

// Fills the file system of `filler` (a new file) until it is full, then gives back
// `freePages` pages of 4096 bytes: on a tmpfs, exactly that many pages can be written
// afterwards. "" or what failed.
inline std::string FillFileSystem(const std::string& filler, int freePages) {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return strerror(errno);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    std::string error;
    if (errno != ENOSPC) error = std::string("not full: ") + strerror(errno);
    const off_t full = lseek(fd, 0, SEEK_END);
    if (error.empty() && ftruncate(fd, full - static_cast<off_t>(freePages) * 4096) != 0)
        error = strerror(errno);
    close(fd);
    return error;
}
