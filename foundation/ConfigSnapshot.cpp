#include "foundation/ConfigSnapshot.h"

#include <map>
#include <mutex>

namespace {

std::mutex snapshotMutex;
std::shared_ptr<const ConfigSnapshot> snapshot = std::make_shared<const ConfigSnapshot>();

// Its own lock: taken by a send and by a reload, never while anything logs.
std::mutex lastUseMutex;
std::map<int, int64_t> lastUseTimes;

}  // namespace

std::shared_ptr<const ConfigSnapshot> CurrentConfig() {
    std::lock_guard lock(snapshotMutex);
    return snapshot;
}

void PublishConfig(ConfigStructTag settings, SMTPStructList servers) {
    {
        std::lock_guard lock(lastUseMutex);
        for (auto it = lastUseTimes.begin(); it != lastUseTimes.end();) {
            const bool present = FindSMTPByID(it->first, servers) >= 0;
            it = present ? std::next(it) : lastUseTimes.erase(it);
        }
    }
    auto next =
        std::make_shared<const ConfigSnapshot>(ConfigSnapshot{std::move(settings), std::move(servers)});
    std::lock_guard lock(snapshotMutex);
    snapshot.swap(next);
    // The old snapshot is freed outside the lock, by its last holder.
}

void SetSmtpLastUseTime(int id, int64_t time) {
    std::lock_guard lock(lastUseMutex);
    lastUseTimes[id] = time;
}

int64_t GetSmtpLastUseTime(int id) {
    std::lock_guard lock(lastUseMutex);
    const auto it = lastUseTimes.find(id);
    return it == lastUseTimes.end() ? 0 : it->second;
}
