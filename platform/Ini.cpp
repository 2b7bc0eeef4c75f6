#include "platform/Ini.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ChangeCount.h"
#include "platform/FileVersion.h"
#include "platform/IniCache.h"
#include "platform/IniText.h"
#include "platform/KeepErrno.h"
#include "platform/Text.h"

namespace platform {

using ini::CutToWidth;
using ini::Document;
using ini::FitCache;
using ini::IntIn;
using ini::kEntryBytes;
using ini::Line;
using ini::MemoryOf;
using ini::Prepare;
using ini::Section;
using ini::SectionNamesIn;
using ini::Serialize;
using ini::StringIn;
using ini::TheCache;
using ini::Unquoted;

namespace {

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

}  // namespace platform
