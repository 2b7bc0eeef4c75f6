#include "platform/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/KeepErrno.h"

namespace platform {
namespace {
constexpr int kAttempts = 10;
constexpr useconds_t kAttemptPauseMicros = 20000;
}  // namespace

InstanceLock::~InstanceLock() { Release(); }

bool InstanceLock::Acquire() {
    if (fd_ >= 0) return true;
    int fd;
    do {
        fd = open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0660);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // A status query holds a shared lock for a moment to see whether anyone runs; a start
    // that meets it must not take it for a second instance (a service ending with "already
    // running" is not restarted). A real holder keeps its lock past these tries.
    int r = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) usleep(kAttemptPauseMicros);
        do {
            r = flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r == 0 || errno != EWOULDBLOCK) break;
    }
    if (r != 0) {
        KeepErrno keep;
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::Release() {
    if (fd_ < 0) return;
    KeepErrno keep;
    // The file stays: removing it would let a third process lock a new file while a
    // second still waits on the old one.
    close(fd_);
    fd_ = -1;
}

}  // namespace platform
