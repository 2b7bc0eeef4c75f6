#include "platform/ChangeCount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/KeepErrno.h"

namespace platform {
namespace {

// The table: kBuckets buckets of kSlots slots, each slot four 64-bit words {key, count,
// check, spare}. Slot 0 of a bucket holds the bucket's floor, the highest count that
// dropped out of it; the others hold one name each. An all-zero slot is empty, so the
// zero-length lock file of a folder reads as an empty table. A bucket is written whole
// with one pwrite and read with one pread; the check word tells a slot read while it was
// being written.
constexpr size_t kBuckets = 64;
constexpr size_t kSlots = 8;
constexpr uint64_t kFloorKey = 1;
constexpr uint64_t kNameBit = uint64_t{1} << 63;

struct Slot {
    uint64_t key = 0, count = 0, check = 0, spare = 0;

    static uint64_t CheckOf(uint64_t key, uint64_t count) {
        return ~((key * 0x9E3779B97F4A7C15ULL) ^ (count * 0xC2B2AE3D27D4EB4FULL));
    }
    bool Empty() const { return key == 0 && count == 0 && check == 0 && spare == 0; }
    bool Valid() const { return check == CheckOf(key, count) && spare == 0; }
    void Set(uint64_t k, uint64_t c) {
        key = k;
        count = c;
        check = CheckOf(k, c);
        spare = 0;
    }
};
using Bucket = std::array<Slot, kSlots>;
static_assert(sizeof(Bucket) == kSlots * 32);

// FNV-1a of the name without its folder, marked so that no name takes the floor's key.
uint64_t KeyOf(const std::string& path) {
    const auto slash = path.rfind('/');
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < path.size(); ++i) {
        hash ^= static_cast<unsigned char>(path[i]);
        hash *= 0x100000001b3ULL;
    }
    return hash | kNameBit;
}

off_t OffsetOf(uint64_t key) { return static_cast<off_t>(((key >> 17) % kBuckets) * sizeof(Bucket)); }

// Reads a bucket; what lies past the end of the file reads as empty.
bool ReadBucket(int fd, off_t offset, Bucket& bucket) {
    bucket = Bucket{};
    char* to = reinterpret_cast<char*>(bucket.data());
    size_t got = 0;
    while (got < sizeof(Bucket)) {
        const ssize_t n = pread(fd, to + got, sizeof(Bucket) - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The count of `key` in the bucket; nothing when a slot was caught half written.
std::optional<uint64_t> CountIn(const Bucket& bucket, uint64_t key) {
    uint64_t floor = 0;
    std::optional<uint64_t> found;
    for (size_t i = 0; i < kSlots; ++i) {
        const Slot& slot = bucket[i];
        if (slot.Empty()) continue;
        if (!slot.Valid()) return std::nullopt;
        if (i == 0)
            floor = slot.count;
        else if (slot.key == key && !found)
            found = slot.count;
    }
    return found ? found : floor;
}

ChangeCount CountAt(int fd, dev_t dev, ino_t ino, uint64_t key) {
    ChangeCount result;
    result.dev = dev;
    result.ino = ino;
    // A writer's pwrite may be under way: a slot caught half written is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Bucket bucket;
        if (!ReadBucket(fd, OffsetOf(key), bucket)) return result;
        if (const auto count = CountIn(bucket, key)) {
            result.count = *count;
            result.known = true;
            return result;
        }
    }
    return result;
}

// A lock file kept open for readers, so that a look costs one pread. The lock file is
// never replaced; one that was deleted anyway (its folder made anew, say) is noticed
// within a second and opened again.
struct OpenLockFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::atomic<int64_t> checkedAt{0};

    bool Deleted() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        if (checkedAt.exchange(now.tv_sec) == now.tv_sec) return false;
        struct stat st {};
        return fstat(fd, &st) == 0 && st.st_nlink == 0;
    }
    ~OpenLockFile() {
        KeepErrno keep;
        if (fd >= 0) close(fd);
    }
};

class LockFiles {
  public:
    // The open lock file of the folder; null (errno set) when it cannot be opened.
    std::shared_ptr<OpenLockFile> Get(const std::string& folder) {
        {
            std::lock_guard lock(mutex_);
            const auto it = open_.find(folder);
            if (it != open_.end()) return it->second;
        }
        auto file = std::make_shared<OpenLockFile>();
        file->fd = open(FolderLockFileName(folder).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file->fd < 0 || fstat(file->fd, &st) != 0) return nullptr;
        file->dev = st.st_dev;
        file->ino = st.st_ino;
        std::lock_guard lock(mutex_);
        if (open_.size() >= kMaxOpen) open_.clear();  // a holder keeps its own open
        open_[folder] = file;
        return file;
    }

    void Drop(const std::string& folder) {
        std::lock_guard lock(mutex_);
        open_.erase(folder);
    }

  private:
    static constexpr size_t kMaxOpen = 32;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<OpenLockFile>> open_;
};

LockFiles& TheLockFiles() {
    static LockFiles files;
    return files;
}

}  // namespace

ChangeCount ReadChangeCount(const std::string& path) {
    const std::string folder = FolderOf(path);
    auto file = TheLockFiles().Get(folder);
    if (file && file->Deleted()) {
        TheLockFiles().Drop(folder);
        file = TheLockFiles().Get(folder);
    }
    if (!file) {
        ChangeCount none;
        // No writer of ours has been here, or we may not look: the file's own identity
        // is all there is, as for a file another program writes.
        none.known = errno == ENOENT || errno == EACCES;
        return none;
    }
    return CountAt(file->fd, file->dev, file->ino, KeyOf(path));
}

ChangeCount ReadChangeCount(const FolderWriteLock& lock, const std::string& path) {
    struct stat st {};
    if (!lock.Locked() || fstat(lock.Descriptor(), &st) != 0) return {};
    return CountAt(lock.Descriptor(), st.st_dev, st.st_ino, KeyOf(path));
}

ChangeCount BumpChangeCount(const FolderWriteLock& lock, const std::string& path) {
    ChangeCount result;
    const int fd = lock.Descriptor();
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return result;
    // The whole table takes its blocks at once, so a full disk cannot stop a later bump.
    if (static_cast<size_t>(st.st_size) < kBuckets * sizeof(Bucket))
        (void)fallocate(fd, 0, 0, static_cast<off_t>(kBuckets * sizeof(Bucket)));

    const uint64_t key = KeyOf(path);
    const off_t offset = OffsetOf(key);
    Bucket bucket;
    if (!ReadBucket(fd, offset, bucket)) return result;

    // Above every count the bucket holds or held: no name of it ever gets a count again.
    uint64_t next = 0;
    bool damaged = false;
    for (const Slot& slot : bucket) {
        if (slot.Empty()) continue;
        if (slot.Valid())
            next = std::max(next, slot.count);
        else
            damaged = true;  // a write cut off by a crash, or another program's bytes
    }
    ++next;
    uint64_t floor = bucket[0].Valid() ? bucket[0].count : 0;
    size_t at = 0, empty = 0, oldest = 0;
    for (size_t i = 1; i < kSlots; ++i) {
        Slot& slot = bucket[i];
        if (!slot.Empty() && !slot.Valid()) slot = Slot{};
        if (slot.Empty()) {
            if (empty == 0) empty = i;
        } else if (slot.key == key) {
            if (at == 0) at = i;
        } else if (oldest == 0 || slot.count < bucket[oldest].count) {
            oldest = i;
        }
    }
    if (at == 0) at = empty;
    if (at == 0) {
        at = oldest;
        floor = std::max(floor, bucket[oldest].count);
    }
    // A damaged slot's name is unknown: whatever it was, it reads the floor from now on.
    if (damaged) floor = next;
    if (floor != 0) bucket[0].Set(kFloorKey, floor);
    bucket[at].Set(key, next);

    const char* from = reinterpret_cast<const char*>(bucket.data());
    size_t put = 0;
    while (put < sizeof(Bucket)) {
        const ssize_t n = pwrite(fd, from + put, sizeof(Bucket) - put, offset + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return result;
        }
        put += static_cast<size_t>(n);
    }
    result.dev = st.st_dev;
    result.ino = st.st_ino;
    result.count = next;
    result.known = true;
    return result;
}

}  // namespace platform
