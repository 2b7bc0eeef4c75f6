/*
 * Holds one settable clock in a function-local static; ServiceNow calls it when set and falls back
 * to time() otherwise.
 */
#include "foundation/ServiceClock.h"

#include <ctime>
#include <utility>

namespace {

std::function<int64_t()>& Clock() {
    static std::function<int64_t()> clock;
    return clock;
}

}  // namespace

void SetServiceClock(std::function<int64_t()> now) { Clock() = std::move(now); }

int64_t ServiceNow() {
    const auto& clock = Clock();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}
