// An open file descriptor that is closed on every path out of a scope.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "platform/KeepErrno.h"

namespace platform {

class FileDescriptor {
  public:
    FileDescriptor() : fd_(-1) {}
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // The errno of the failure that ends the scope stays for the caller.
        KeepErrno keep;
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    // Takes `fd` in place of the one held, which is closed.
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the result: a failed close can mean lost written data. 0 or
    // the errno.
    int Close() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 && close(fd) != 0 ? errno : 0;
    }

  private:
    int fd_;
};

}  // namespace platform
