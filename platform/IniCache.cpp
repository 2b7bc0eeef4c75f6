/*
 * Keeps a process-wide LRU of parsed INI files behind one mutex, and rebuilds each parsed copy
 * when the file's stat identity or the supplied change count no longer matches. A caller gets an
 * entry from Cache::Get, locks the entry's own mutex, and calls Refresh. Refresh either keeps the
 * copy, records the file as missing, or calls Load. Load reads through a single descriptor, asks
 * the cache for room for an estimated size before parsing, then records the real size and fits
 * again. Eviction removes entries from the least recently used end but spares the named file.
 */
#include "platform/IniCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/KeepErrno.h"

namespace platform {
namespace ini {
namespace {

// A file larger than this is no INI file of ours; refusing it bounds memory.
constexpr off_t kMaxFileSize = off_t{512} << 20;
// Cache bounds; the bytes are the memory of the parsed copies as MemoryOf() counts it.
constexpr size_t kMaxCachedFiles = 64;
constexpr size_t kMaxCachedBytes = size_t{128} << 20;
std::atomic<size_t> maxCachedBytes{kMaxCachedBytes};  // tests set a smaller one

}  // namespace

bool CachedFile::Refresh(const std::string& fileName, const ChangeCount& now) {
    struct stat st {};
    if (stat(fileName.c_str(), &st) != 0) {
        // Any stat failure other than a missing file returns false with errno from stat. A missing
        // file is cached as an empty, valid document.
        if (errno != ENOENT) return false;
        // The entry is reset only if it is not already a valid missing record for this same count.
        if (!(valid && !identity.exists && count == now)) SetMissing(now);
        return true;
    }
    if (valid && identity == FileVersion::Of(st) && count == now) return true;
    return Load(fileName, now);
}

bool CachedFile::Load(const std::string& fileName, const ChangeCount& now) {
    // Clearing this first means a failed read leaves the entry to be loaded again on the next
    // Refresh.
    valid = false;
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        SetMissing(now);
        return true;
    }
    // Identity from the descriptor we read, so a replace between stat and read can't
    // pair the new content with the old identity.
    struct stat st {};
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size > kMaxFileSize) {
        errno = EFBIG;
        ok = false;
    }
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok) {
            // The buffer starts at the fstat size and grows by 4096 once full, so a file that grew
            // after fstat is still read to EOF. An empty file starts at 0 and grows to 4096 on the
            // first pass.
            if (got == text.size()) text.resize(text.size() + 4096);
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
            } else if (n == 0) {
                break;
            } else {
                got += static_cast<size_t>(n);
                if (got > static_cast<size_t>(kMaxFileSize)) {
                    errno = EFBIG;
                    ok = false;
                }
            }
        }
        text.resize(got);
    }
    {
        // The guard keeps close from overwriting errno from a failed fstat or read.
        KeepErrno keep;
        close(fd);
    }
    if (!ok) return false;
    // The old version goes before the new one is built (a snapshot may still hold it).
    parsed.reset();
    // Dropping this entry's count to the bare entry size keeps the old copy's memory out of the
    // total while room is made for the estimate.
    bytes = kEntryBytes;
    FitCache(fileName, ExpectedMemoryOf(text));
    parsed = std::make_shared<IniDocument>(IniDocument{Parse(text), true});
    identity = FileVersion::Of(st);
    count = now;
    mode = st.st_mode;
    bytes = kEntryBytes + MemoryOf(parsed->doc);
    valid = true;
    // A second fit uses the real parsed size, which can differ from the estimate.
    FitCache(fileName, 0);
    return true;
}

std::shared_ptr<CachedFile> Cache::Get(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(fileName);
    if (it != map_.end()) {
        // Splicing moves the node to the front without invalidating the list iterators stored in
        // map_.
        lru_.splice(lru_.begin(), lru_, it->second.position);
        return it->second.file;
    }
    auto file = std::make_shared<CachedFile>();
    lru_.push_front(fileName);
    map_.emplace(fileName, Entry{file, lru_.begin()});
    // The new file is passed as keep, so it cannot be its own victim.
    Evict(fileName, 0);
    return file;
}

void Cache::Fit(const std::string& keep, size_t extra) {
    std::lock_guard lock(mutex_);
    Evict(keep, extra);
}

size_t Cache::Bytes() {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& [name, entry] : map_) total += entry.file->bytes;
    return total;
}

void Cache::Forget(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(fileName);
    if (it == map_.end()) return;
    lru_.erase(it->second.position);
    map_.erase(it);
}

void Cache::ForgetAll() {
    std::lock_guard lock(mutex_);
    map_.clear();
    lru_.clear();
}

void Cache::Evict(const std::string& keep, size_t extra) {
    size_t total = extra;
    for (const auto& [name, entry] : map_) total += entry.file->bytes;
    // At least one entry always stays. If keep is at the tail, the next-oldest entry goes, and one
    // exists because the size is above 1.
    while (map_.size() > 1 && (map_.size() > kMaxCachedFiles || total > maxCachedBytes)) {
        auto victim = std::prev(lru_.end());
        if (*victim == keep) --victim;
        auto it = map_.find(*victim);
        total -= it->second.file->bytes;
        map_.erase(it);
        lru_.erase(victim);
    }
}

Cache& TheCache() {
    static Cache cache;
    return cache;
}

void FitCache(const std::string& keep, size_t extra) { TheCache().Fit(keep, extra); }

}  // namespace ini

using ini::kMaxCachedBytes;
using ini::maxCachedBytes;
using ini::TheCache;

void IniForget(const std::string& fileName) { TheCache().Forget(fileName); }

void IniForgetAll() { TheCache().ForgetAll(); }

size_t IniCachedBytes() { return TheCache().Bytes(); }

size_t IniCacheBound() { return maxCachedBytes; }

void IniSetCacheBound(size_t bytes) {
    // Zero restores the default bound.
    maxCachedBytes = bytes ? bytes : kMaxCachedBytes;
    // The empty keep name spares nothing, so any entry may be evicted under the new bound.
    TheCache().Fit({}, 0);
}

}  // namespace platform
