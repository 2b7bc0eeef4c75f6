// The process-wide cache of parsed INI files: a bounded LRU of parsed copies, each re-read
// when its file's identity or change count differs. Internal to the platform layer; the
// file functions (Ini.cpp) read and write through it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ChangeCount.h"
#include "platform/FileVersion.h"
#include "platform/IniText.h"

namespace platform {

struct IniVersion {
    FileVersion identity;
    ChangeCount count;
};

namespace ini {

// An entry's own objects: its name twice, the list and map nodes, the shared blocks.
constexpr size_t kEntryBytes = 512;

// Drops least recently used files until the cached copies and `extra` fit the bound.
void FitCache(const std::string& keep, size_t extra);

struct CachedFile {
    std::mutex mutex;
    bool valid = false;
    FileVersion identity;
    // The folder's change count of the file, read before the version was opened.
    ChangeCount count;
    std::shared_ptr<IniDocument> parsed = std::make_shared<IniDocument>();
    // The memory of `parsed` (MemoryOf) and of the entry; a copy that a snapshot still
    // holds after a writer replaced it is the snapshot's.
    std::atomic<size_t> bytes{kEntryBytes};
    mode_t mode = 0;

    Document& Doc() { return parsed->doc; }

    void SetMissing(const ChangeCount& now) {
        parsed = std::make_shared<IniDocument>();
        identity = FileVersion{};
        count = now;
        bytes = kEntryBytes;
        valid = true;
    }

    // Brings the parsed copy up to date with the file on disk. Caller holds `mutex`; a
    // writer holds the folder's lock too, and then `now` is its exact count.
    bool Refresh(const std::string& fileName, const ChangeCount& now);

    bool Refresh(const std::string& fileName) { return Refresh(fileName, ReadChangeCount(fileName)); }

    // The copy for a writer: its own, unless a snapshot shares it.
    Document& DocToChange() {
        if (parsed.use_count() > 1) parsed = std::make_shared<IniDocument>(*parsed);
        return parsed->doc;
    }

    // Reads and parses the file; caller holds `mutex`.
    bool Load(const std::string& fileName, const ChangeCount& now);
};

class Cache {
  public:
    // The entry of the file, made (empty, not yet read) when missing; the most recently used now.
    std::shared_ptr<CachedFile> Get(const std::string& fileName);
    void Fit(const std::string& keep, size_t extra);
    // The memory the cached copies take, as MemoryOf counts it.
    size_t Bytes();
    void Forget(const std::string& fileName);
    void ForgetAll();

  private:
    struct Entry {
        std::shared_ptr<CachedFile> file;
        std::list<std::string>::iterator position;
    };

    // Least recently used first, never `keep`; a holder of an evicted entry keeps it alive
    // until done, and its memory is no longer the cache's.
    void Evict(const std::string& keep, size_t extra);

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> lru_;
};

// The cache of this process.
Cache& TheCache();

}  // namespace ini
}  // namespace platform
