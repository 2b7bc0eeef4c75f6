// One service instance per program folder: an exclusive flock on a lock file there.
//
// flock, not fcntl locks: an fcntl lock is dropped when any descriptor of the file in the
// process is closed (an INI write touching the same file would release it) and is not
// tied to the open file, which makes a second instance inside one process invisible.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
  public:
    // `path` is the lock file, e.g. "<program folder>/.zorvan.lock"; created if missing.
    explicit InstanceLock(std::string path) : path_(std::move(path)) {}
    ~InstanceLock();  // Release()
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock, waiting at most about 0.2 s for a momentary shared holder (a status
    // query). False with errno EWOULDBLOCK when another open of the file (another process)
    // holds it, or with the errno of opening the file. True at once when this object holds
    // it already.
    bool Acquire();

    bool Held() const { return fd_ >= 0; }

    // Gives the lock up (closing the file releases it).
    void Release();

    // The lock file's descriptor (close-on-exec, so a spawned program does not keep the
    // lock); -1 when not held.
    int Fd() const { return fd_; }

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace platform
