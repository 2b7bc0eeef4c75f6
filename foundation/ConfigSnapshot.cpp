#include "foundation/ConfigSnapshot.h"

#include <mutex>

namespace {

std::mutex snapshotMutex;
std::shared_ptr<const ConfigSnapshot> snapshot = std::make_shared<const ConfigSnapshot>();

}  // namespace

std::shared_ptr<const ConfigSnapshot> CurrentConfig() {
    std::lock_guard lock(snapshotMutex);
    return snapshot;
}

void PublishConfig(ConfigStructTag settings, SMTPStructList servers) {
    auto next =
        std::make_shared<const ConfigSnapshot>(ConfigSnapshot{std::move(settings), std::move(servers)});
    std::lock_guard lock(snapshotMutex);
    snapshot.swap(next);
    // The old snapshot is freed outside the lock, by its last holder.
}
