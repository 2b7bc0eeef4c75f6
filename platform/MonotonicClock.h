// The clock that deadlines of waits are measured on: it never jumps with the wall clock.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

inline int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

}  // namespace platform
