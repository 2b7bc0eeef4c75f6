// Restores errno on scope exit, so clean-up after a failure never hides its cause.
#pragma once

#include <cerrno>

namespace platform {

class KeepErrno {
  public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

  private:
    int saved_;
};

}  // namespace platform
