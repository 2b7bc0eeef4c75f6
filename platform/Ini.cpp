#include "platform/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ChangeCount.h"
#include "platform/FileVersion.h"
#include "platform/IniText.h"
#include "platform/KeepErrno.h"
#include "platform/Text.h"

namespace platform {

using ini::CutToWidth;
using ini::Document;
using ini::ExpectedMemoryOf;
using ini::IntIn;
using ini::KeyIndex;
using ini::Line;
using ini::Lower;
using ini::MemoryOf;
using ini::Parse;
using ini::Prepare;
using ini::Section;
using ini::SectionNamesIn;
using ini::Serialize;
using ini::StringIn;
using ini::Unquoted;

namespace {

// A file larger than this is no INI file of ours; refusing it bounds memory.
constexpr off_t kMaxFileSize = off_t{512} << 20;
// Cache bounds; the bytes are the memory of the parsed copies as MemoryOf() counts it.
constexpr size_t kMaxCachedFiles = 64;
constexpr size_t kMaxCachedBytes = size_t{128} << 20;
std::atomic<size_t> maxCachedBytes{kMaxCachedBytes};  // tests set a smaller one
// An entry's own objects: its name twice, the list and map nodes, the shared blocks.
constexpr size_t kEntryBytes = 512;

}  // namespace

struct IniVersion {
    FileVersion identity;
    ChangeCount count;
};

namespace {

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
    bool Refresh(const std::string& fileName, const ChangeCount& now) {
        struct stat st {};
        if (stat(fileName.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            if (!(valid && !identity.exists && count == now)) SetMissing(now);
            return true;
        }
        if (valid && identity == FileVersion::Of(st) && count == now) return true;
        return Load(fileName, now);
    }

    bool Refresh(const std::string& fileName) { return Refresh(fileName, ReadChangeCount(fileName)); }

    // The copy for a writer: its own, unless a snapshot shares it.
    Document& DocToChange() {
        if (parsed.use_count() > 1) parsed = std::make_shared<IniDocument>(*parsed);
        return parsed->doc;
    }

    bool Load(const std::string& fileName, const ChangeCount& now) {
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
            KeepErrno keep;
            close(fd);
        }
        if (!ok) return false;
        // The old version goes before the new one is built (a snapshot may still hold it).
        parsed.reset();
        bytes = kEntryBytes;
        FitCache(fileName, ExpectedMemoryOf(text));
        parsed = std::make_shared<IniDocument>(IniDocument{Parse(text), true});
        identity = FileVersion::Of(st);
        count = now;
        mode = st.st_mode;
        bytes = kEntryBytes + MemoryOf(parsed->doc);
        valid = true;
        FitCache(fileName, 0);
        return true;
    }
};

class Cache {
  public:
    std::shared_ptr<CachedFile> Get(const std::string& fileName) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(fileName);
        if (it != map_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second.position);
            return it->second.file;
        }
        auto file = std::make_shared<CachedFile>();
        lru_.push_front(fileName);
        map_.emplace(fileName, Entry{file, lru_.begin()});
        Evict(fileName, 0);
        return file;
    }

    void Fit(const std::string& keep, size_t extra) {
        std::lock_guard lock(mutex_);
        Evict(keep, extra);
    }

    size_t Bytes() {
        std::lock_guard lock(mutex_);
        size_t total = 0;
        for (const auto& [name, entry] : map_) total += entry.file->bytes;
        return total;
    }

    void Forget(const std::string& fileName) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(fileName);
        if (it == map_.end()) return;
        lru_.erase(it->second.position);
        map_.erase(it);
    }

    void ForgetAll() {
        std::lock_guard lock(mutex_);
        map_.clear();
        lru_.clear();
    }

  private:
    struct Entry {
        std::shared_ptr<CachedFile> file;
        std::list<std::string>::iterator position;
    };

    // Least recently used first, never `keep`; a holder of an evicted entry keeps it alive
    // until done, and its memory is no longer the cache's.
    void Evict(const std::string& keep, size_t extra) {
        size_t total = extra;
        for (const auto& [name, entry] : map_) total += entry.file->bytes;
        while (map_.size() > 1 && (map_.size() > kMaxCachedFiles || total > maxCachedBytes)) {
            auto victim = std::prev(lru_.end());
            if (*victim == keep) --victim;
            auto it = map_.find(*victim);
            total -= it->second.file->bytes;
            map_.erase(it);
            lru_.erase(victim);
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> lru_;
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

void FitCache(const std::string& keep, size_t extra) { TheCache().Fit(keep, extra); }

void SetError(int* error, int value) {
    if (error) *error = value;
}

// Runs `use` on the current parsed copy of the file; false (errno set) when it can't be read.
template <typename Use>
bool WithDocument(const std::string& fileName, int* error, Use&& use) {
    auto file = TheCache().Get(fileName);
    std::lock_guard lock(file->mutex);
    if (!file->Refresh(fileName)) {
        const int e = errno;
        SetError(error, e);
        errno = e;
        return false;
    }
    SetError(error, 0);
    use(static_cast<const Document&>(file->Doc()));
    return true;
}

std::mutex newFileModesMutex;
std::unordered_map<std::string, mode_t>& NewFileModes() {
    // Never destroyed: a thread that writes at exit (the log rings' flusher) still reads it.
    static auto* modes = new std::unordered_map<std::string, mode_t>;
    return *modes;
}

std::optional<mode_t> NewFileModeFor(const std::string& fileName) {
    const size_t slash = fileName.rfind('/');
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    std::lock_guard lock(newFileModesMutex);
    const auto found = NewFileModes().find(name);
    if (found == NewFileModes().end()) return std::nullopt;
    return found->second;
}

struct VersionOut {
    std::shared_ptr<const IniDocument> parsed;
    std::shared_ptr<const IniVersion> version;
};

// `expected`: when set, the version the caller read; the ops are applied only to it.
// `written`: when given, receives the version the file is once the ops are applied.
bool WriteOps(const std::string& fileName, std::vector<IniBatch::Op> ops, Durability durability,
              std::optional<mode_t> newFileMode, const IniVersion* expected = nullptr,
              const IniDocument* expectedCopy = nullptr, VersionOut* written = nullptr) {
    for (auto& op : ops) {
        if (!Prepare(op)) {
            errno = EINVAL;
            return false;
        }
    }
    FolderWriteLock folderLock(FolderOf(fileName));
    if (!folderLock.Locked()) return false;

    auto file = TheCache().Get(fileName);
    std::lock_guard lock(file->mutex);
    // Re-read under the lock when another process wrote since our last look: the count
    // says so exactly, where inode, size and times may not.
    if (!file->Refresh(fileName, ReadChangeCount(folderLock, fileName))) return false;
    // Every new version gets a parsed copy of its own (a snapshot keeps the old one alive),
    // so the same copy means the same version; a copy made anew (dropped from the cache, or
    // copied by a write that changed nothing) is the same version when identity and count
    // are, the test the cache itself trusts.
    if (expected && file->parsed.get() != expectedCopy &&
        !(SameContent(file->identity, expected->identity) && file->count == expected->count)) {
        errno = ESTALE;
        return false;
    }
    const auto report = [&] {
        if (written)
            *written = {file->parsed, std::make_shared<IniVersion>(IniVersion{file->identity, file->count})};
    };
    if (file->identity.exists && (file->mode & 0222) == 0) {
        errno = EACCES;
        return false;
    }

    Document& doc = file->DocToChange();
    // A section cleared and written again reports a change even when its lines come out as
    // they were; then the texts decide, so an unchanged save does not replace the file.
    const bool rewrites = std::any_of(ops.begin(), ops.end(), [](const IniBatch::Op& op) {
        return op.kind == IniBatch::Op::ClearSection || op.kind == IniBatch::Op::ReplaceSection;
    });
    const std::string before = rewrites && file->identity.exists ? Serialize(doc) : std::string();
    bool changed = false;
    for (const auto& op : ops) changed = ApplyOp(doc, op) || changed;
    if (changed && rewrites && file->identity.exists && Serialize(doc) == before) changed = false;

    if (!changed) {
        // Nothing to write, but a caller asking for durability gets it for what is there.
        report();
        if (!file->identity.exists) return true;
        if (durability == Durability::Now) return SyncFile(fileName) && SyncFolder(FolderOf(fileName));
        if (durability == Durability::Deferred) DeferSync(fileName);
        return true;
    }

    const std::string text = Serialize(doc);
    if (!newFileMode) newFileMode = NewFileModeFor(fileName);
    if (!ReplaceFileContent(fileName, text, ReplaceOptions{durability, true, newFileMode})) {
        KeepErrno keep;
        file->valid = false;  // the parsed copy holds the unwritten change
        // The rename may have happened before a later step failed (the folder's sync).
        BumpChangeCount(folderLock, fileName);
        return false;
    }
    // The new count tells every reader of the file, however alike the versions look on
    // disk; this process set it, so it knows nobody wrote in between.
    file->count = BumpChangeCount(folderLock, fileName);
    file->parsed->exists = true;
    struct stat st {};
    if (stat(fileName.c_str(), &st) != 0) {
        KeepErrno keep;
        file->valid = false;
        return true;  // written; the next read re-parses
    }
    file->identity = FileVersion::Of(st);
    file->mode = st.st_mode;
    for (auto& section : doc.sections) section.Compact();
    if (doc.deletedSections > 16) {
        std::erase_if(doc.sections, [](const Section& s) { return s.deleted; });
        doc.deletedSections = 0;
        doc.IndexSections();
    }
    file->bytes = kEntryBytes + MemoryOf(doc);
    report();
    FitCache(fileName, 0);
    return true;
}

}  // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t size, const std::string& fileName,
                                    int* error) {
    std::string result;
    if (!WithDocument(fileName, error,
                      [&](const Document& doc) { result = StringIn(doc, section, key, defaultValue, size); }))
        result = CutToWidth(defaultValue, size);
    return result;
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& fileName, int* error) {
    int result = defaultValue;
    WithDocument(fileName, error,
                 [&](const Document& doc) { result = IntIn(doc, section, key, defaultValue); });
    return result;
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& fileName, int* error) {
    std::vector<std::string> names;
    WithDocument(fileName, error, [&](const Document& doc) { names = SectionNamesIn(doc); });
    return names;
}

IniSnapshot::IniSnapshot(std::string fileName) : fileName_(std::move(fileName)) {
    auto file = TheCache().Get(fileName_);
    std::lock_guard lock(file->mutex);
    if (file->Refresh(fileName_)) {
        parsed_ = file->parsed;
        version_ = std::make_shared<IniVersion>(IniVersion{file->identity, file->count});
    } else {
        error_ = errno;
        parsed_ = std::make_shared<IniDocument>(IniDocument{Document{}, error_ != ENOENT});
        errno = error_;
    }
}

bool IniSnapshot::Exists() const { return parsed_->exists; }

std::string IniSnapshot::GetString(std::string_view section, std::string_view key,
                                   std::string_view defaultValue, size_t size) const {
    return StringIn(parsed_->doc, section, key, defaultValue, size);
}

int IniSnapshot::GetInt(std::string_view section, std::string_view key, int defaultValue) const {
    return IntIn(parsed_->doc, section, key, defaultValue);
}

std::vector<std::string> IniSnapshot::SectionNames() const { return SectionNamesIn(parsed_->doc); }

std::vector<std::pair<std::string, std::string>> IniSnapshot::GetSection(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> keys;
    const Section* s = parsed_->doc.Find(section);
    if (!s) return keys;
    keys.reserve(s->keys.Size());
    for (uint32_t i = 0; i < s->lines.size(); ++i) {
        const Line& line = s->lines[i];
        if (!line.isKey || line.deleted) continue;
        // Only the first line of a key counts, as for GetString.
        if (s->hasDuplicateKeys && s->keys.Find(s->lines, line.Key()) != i) continue;
        keys.emplace_back(std::string(line.Key()), std::string(Unquoted(line.Value())));
    }
    return keys;
}

bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, const std::string& fileName,
                               Durability durability) {
    IniBatch batch(fileName);
    batch.WriteString(section, key, value);
    return batch.Commit(durability);
}

bool WritePrivateProfileSection(std::string_view section, const std::vector<std::string>& lines,
                                const std::string& fileName, Durability durability) {
    IniBatch batch(fileName);
    batch.WriteSection(section, lines);
    return batch.Commit(durability);
}

bool IniBatch::Commit(Durability durability, std::optional<mode_t> newFileMode) {
    if (ops_.empty()) return true;
    if (!WriteOps(fileName_, ops_, durability, newFileMode)) return false;
    ops_.clear();
    return true;
}

bool IniBatch::CommitIfUnchanged(const IniSnapshot& read, Durability durability,
                                 std::optional<mode_t> newFileMode, IniSnapshot* written) {
    if (read.FileName() != fileName_ || read.Error() != 0 || !read.version_) {
        errno = ESTALE;
        return false;
    }
    if (ops_.empty() && !written) return true;
    VersionOut now;
    if (!WriteOps(fileName_, ops_, durability, newFileMode, read.version_.get(), read.parsed_.get(),
                  written ? &now : nullptr))
        return false;
    ops_.clear();
    if (written && now.parsed) {
        IniSnapshot result;
        result.fileName_ = fileName_;
        result.parsed_ = std::move(now.parsed);
        result.version_ = std::move(now.version);
        *written = std::move(result);
    }
    return true;
}

void IniSetNewFileMode(std::string_view name, mode_t mode) {
    std::lock_guard lock(newFileModesMutex);
    NewFileModes()[std::string(name)] = mode;
}

void IniForget(const std::string& fileName) { TheCache().Forget(fileName); }

void IniForgetAll() { TheCache().ForgetAll(); }

size_t IniCachedBytes() { return TheCache().Bytes(); }

size_t IniCacheBound() { return maxCachedBytes; }

void IniSetCacheBound(size_t bytes) {
    maxCachedBytes = bytes ? bytes : kMaxCachedBytes;
    TheCache().Fit({}, 0);
}

}  // namespace platform
