// The service's clock, seconds since 1970: time() unless a test puts in its own. The
// loop's timing, the queue's day folders and names and the history dates all read it, so
// a test that sets it sees them follow. The crash handler keeps its own (it must not call
// into code that a crash may have left half way).
#pragma once

#include <cstdint>
#include <functional>

void SetServiceClock(std::function<int64_t()> now);
int64_t ServiceNow();
