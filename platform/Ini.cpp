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
#include "platform/KeepErrno.h"
#include "platform/Text.h"

namespace platform {
namespace {

// A file larger than this is no INI file of ours; refusing it bounds memory.
constexpr off_t kMaxFileSize = off_t{512} << 20;
// Cache bounds; the bytes are the memory of the parsed copies as MemoryOf() counts it.
constexpr size_t kMaxCachedFiles = 64;
constexpr size_t kMaxCachedBytes = size_t{128} << 20;
std::atomic<size_t> maxCachedBytes{kMaxCachedBytes};  // tests set a smaller one
// An entry's own objects: its name twice, the list and map nodes, the shared blocks.
constexpr size_t kEntryBytes = 512;

std::atomic<unsigned long> parseCount{0};

std::string_view Trim(std::string_view s) { return TrimSet(s, kBlanks); }

std::string Lower(std::string_view s) { return AsciiLowerCopy(s); }

// CR, LF and NUL would let a value start a new line (a header-derived value could inject keys).
std::string Sanitized(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

std::string_view Unquoted(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

std::string CutToWidth(std::string_view s, size_t size) {
    if (size == 0) return {};
    return std::string(s.substr(0, std::min(s.size(), size - 1)));
}

// How a line ended in the text it was read from; a line we add ends in CRLF.
enum class LineEnd : uint8_t { CrLf, Lf, None };

// One line of a section. Key lines keep where key and value lie in the text.
struct Line {
    std::string text;
    uint32_t keyPos = 0, keyLen = 0, valuePos = 0, valueLen = 0;
    bool isKey = false;
    bool deleted = false;
    LineEnd end = LineEnd::CrLf;

    std::string_view Key() const { return std::string_view(text).substr(keyPos, keyLen); }
    std::string_view Value() const { return std::string_view(text).substr(valuePos, valueLen); }
};

Line MakeLine(std::string text) {
    Line line;
    line.text = std::move(text);
    const std::string_view view = line.text;
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) return line;
    const std::string_view key = Trim(view.substr(0, eq));
    const std::string_view value = Trim(view.substr(eq + 1));
    line.isKey = true;
    line.keyPos = static_cast<uint32_t>(key.empty() ? eq : key.data() - view.data());
    line.keyLen = static_cast<uint32_t>(key.size());
    line.valuePos = static_cast<uint32_t>(value.empty() ? view.size() : value.data() - view.data());
    line.valueLen = static_cast<uint32_t>(value.size());
    return line;
}

bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// A section's key lines by key, without regard to case: open addressing over line numbers
// with their keys' hashes, so a key costs a few bytes of table rather than a map node and a
// lower-case copy of it (a history file holds one short key line a message), and a probe
// reads a line only when the hashes match. It holds no pointers, so a copied section's
// index is right for the copied lines.
class KeyIndex {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    size_t Size() const { return size_; }
    size_t Capacity() const { return slots_.capacity(); }
    static constexpr size_t kSlotBytes = sizeof(uint64_t);

    // The line that `key` (trimmed) is indexed under, or kNone.
    uint32_t Find(const std::vector<Line>& lines, std::string_view key) const {
        const size_t at = SlotOf(lines, key);
        return at == kNone ? kNone : LineOf(slots_[at]);
    }

    // Indexes line `i` under its key; false when the key has a line already.
    bool Insert(const std::vector<Line>& lines, uint32_t i) {
        if ((size_ + erased_ + 1) * 4 > slots_.size() * 3) Rehash(size_ + 1);
        const std::string_view key = lines[i].Key();
        const uint32_t hash = HashOf(key);
        const size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        for (; slots_[at] != kEmpty; at = (at + 1) & mask) {
            if (Matches(lines, slots_[at], hash, key)) return false;
        }
        slots_[at] = uint64_t{hash} << 32 | (i + 1);
        ++size_;
        return true;
    }

    // Takes `key` out of the index; the line it was indexed under, or kNone.
    uint32_t Erase(const std::vector<Line>& lines, std::string_view key) {
        const size_t at = SlotOf(lines, key);
        if (at == kNone) return kNone;
        const uint32_t line = LineOf(slots_[at]);
        slots_[at] = kErased;
        --size_;
        ++erased_;
        return line;
    }

    void Clear() {
        slots_ = {};
        size_ = erased_ = 0;
    }

  private:
    // A slot holds the key's hash above its line number plus one; an erased slot keeps a
    // probe sequence going.
    static constexpr uint64_t kEmpty = 0, kErased = UINT32_MAX;

    static uint32_t LineOf(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }

    static uint32_t HashOf(std::string_view key) {
        uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (const char c : key) h = (h ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211ull;
        // FNV's low bits depend on the bytes' low bits alone; the table uses the low bits.
        h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
        return static_cast<uint32_t>(h ^ (h >> 33));
    }

    static bool Matches(const std::vector<Line>& lines, uint64_t slot, uint32_t hash, std::string_view key) {
        return slot != kErased && (slot >> 32) == hash && SameKey(lines[LineOf(slot)].Key(), key);
    }

    size_t SlotOf(const std::vector<Line>& lines, std::string_view key) const {
        if (slots_.empty()) return kNone;
        const uint32_t hash = HashOf(key);
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask; slots_[at] != kEmpty; at = (at + 1) & mask) {
            if (Matches(lines, slots_[at], hash, key)) return at;
        }
        return kNone;
    }

    // A table of a power of two at most half full with `keys`, without erased slots.
    void Rehash(size_t keys) {
        size_t capacity = 16;
        while (capacity < 2 * keys) capacity *= 2;
        std::vector<uint64_t> old(capacity, kEmpty);
        old.swap(slots_);
        erased_ = 0;
        const size_t mask = slots_.size() - 1;
        for (const uint64_t slot : old) {
            if (slot == kEmpty || slot == kErased) continue;
            size_t at = (slot >> 32) & mask;
            while (slots_[at] != kEmpty) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<uint64_t> slots_;
    size_t size_ = 0, erased_ = 0;
};

struct Section {
    std::string header;  // the header line as written
    LineEnd headerEnd = LineEnd::CrLf;
    std::string name;  // trimmed name
    std::vector<Line> lines;
    KeyIndex keys;  // key -> first line with it
    size_t deletedLines = 0;
    bool hasDuplicateKeys = false;
    bool deleted = false;

    void Index(uint32_t i) {
        if (!keys.Insert(lines, i)) hasDuplicateKeys = true;
    }

    void Reindex() {
        keys.Clear();
        hasDuplicateKeys = false;
        for (uint32_t i = 0; i < lines.size(); ++i) {
            if (lines[i].isKey && !lines[i].deleted) Index(i);
        }
    }

    const Line* Find(std::string_view key) const {
        const uint32_t i = keys.Find(lines, Trim(key));
        return i == KeyIndex::kNone ? nullptr : &lines[i];
    }

    // Drops deleted lines once they are many, so repeated deletes stay cheap on average.
    void Compact() {
        if (deletedLines < 64 || deletedLines * 2 < lines.size()) return;
        std::erase_if(lines, [](const Line& l) { return l.deleted; });
        deletedLines = 0;
        Reindex();
    }
};

struct Document {
    bool bom = false;
    std::vector<Line> preamble;  // lines before the first section
    std::vector<Section> sections;
    std::unordered_map<std::string, size_t> index;  // lower-case name -> first section with it
    size_t deletedSections = 0;

    void IndexSections() {
        index.clear();
        for (size_t i = 0; i < sections.size(); ++i) {
            if (!sections[i].deleted) index.emplace(Lower(sections[i].name), i);
        }
    }

    Section* Find(std::string_view name) {
        const auto it = index.find(Lower(Trim(name)));
        return it == index.end() ? nullptr : &sections[it->second];
    }
    const Section* Find(std::string_view name) const { return const_cast<Document*>(this)->Find(name); }

    Section& Append(std::string_view name) {
        Section section;
        section.name = std::string(name);
        section.header = "[" + section.name + "]";
        sections.push_back(std::move(section));
        index.emplace(Lower(name), sections.size() - 1);
        return sections.back();
    }
};

// A line opens a section only when it begins with "[" and holds a "]" too; any other
// line beginning with "[" is a key line (a typo must not hide the keys after it).
bool IsSectionHeader(std::string_view trimmed) {
    return trimmed.starts_with('[') && trimmed.find(']') != std::string_view::npos;
}

std::string_view SectionNameOf(std::string_view trimmedHeader) {
    std::string_view inner = trimmedHeader.substr(1);
    return Trim(inner.substr(0, inner.find(']')));
}

Document Parse(std::string_view text) {
    ++parseCount;
    Document doc;
    if (text.starts_with("\xEF\xBB\xBF")) {
        doc.bom = true;
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        LineEnd end = nl == std::string_view::npos ? LineEnd::None : LineEnd::Lf;
        if (end == LineEnd::Lf && raw.ends_with('\r')) {
            raw.remove_suffix(1);
            end = LineEnd::CrLf;
        }

        const std::string_view trimmed = Trim(raw);
        if (IsSectionHeader(trimmed)) {
            Section section;
            section.header = std::string(raw);
            section.headerEnd = end;
            section.name = std::string(SectionNameOf(trimmed));
            doc.sections.push_back(std::move(section));
            continue;
        }
        std::vector<Line>& lines = doc.sections.empty() ? doc.preamble : doc.sections.back().lines;
        lines.push_back(MakeLine(std::string(raw)));
        lines.back().end = end;
        if (!doc.sections.empty() && lines.back().isKey) {
            doc.sections.back().Index(static_cast<uint32_t>(lines.size() - 1));
        }
    }
    doc.IndexSections();
    return doc;
}

// The document as text: every line ending in CRLF, or with `keepLineEnds` as it ended
// when read (a last line without an end gets CRLF once a line follows it).
std::string Serialize(const Document& doc, bool keepLineEnds = false) {
    size_t size = 3;
    for (const auto& l : doc.preamble) size += l.text.size() + 2;
    for (const auto& s : doc.sections) {
        if (s.deleted) continue;
        size += s.header.size() + 2;
        for (const auto& l : s.lines) size += l.text.size() + 2;
    }
    std::string out;
    out.reserve(size);
    if (doc.bom) out += "\xEF\xBB\xBF";
    bool ended = true;
    const auto append = [&](const std::string& text, LineEnd end) {
        if (!ended) out.append("\r\n");
        out.append(text);
        if (!keepLineEnds) end = LineEnd::CrLf;
        out.append(end == LineEnd::CrLf ? "\r\n" : end == LineEnd::Lf ? "\n" : "");
        ended = end != LineEnd::None;
    };
    for (const auto& l : doc.preamble) append(l.text, l.end);
    for (const auto& s : doc.sections) {
        if (s.deleted) continue;
        append(s.header, s.headerEnd);
        for (const auto& l : s.lines) {
            if (!l.deleted) append(l.text, l.end);
        }
    }
    return out;
}

// What malloc takes for `n` bytes: glibc adds an 8-byte header and rounds to 16, 32 at least.
size_t HeapBytes(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// The heap a string holds beyond its object: none while its text fits inline.
size_t HeapOf(const std::string& s) {
    static const size_t inlineCapacity = std::string().capacity();
    return s.capacity() > inlineCapacity ? HeapBytes(s.capacity() + 1) : 0;
}

template <typename T>
size_t HeapOf(const std::vector<T>& v) {
    return HeapBytes(v.capacity() * sizeof(T));
}

// A string-keyed map: its bucket array (one bucket lives in the map), a node per entry
// (next pointer, the pair, the cached hash) and the keys' heap.
template <typename T>
size_t HeapOf(const std::unordered_map<std::string, T>& map) {
    size_t bytes = map.bucket_count() > 1 ? HeapBytes(map.bucket_count() * sizeof(void*)) : 0;
    bytes += map.size() * HeapBytes(sizeof(void*) + sizeof(std::pair<const std::string, T>) + sizeof(size_t));
    for (const auto& entry : map) bytes += HeapOf(entry.first);
    return bytes;
}

size_t HeapOfLines(const std::vector<Line>& lines) {
    size_t bytes = HeapOf(lines);
    for (const Line& line : lines) bytes += HeapOf(line.text);
    return bytes;
}

// The memory a parsed document takes, as it was allocated; the cache's bound counts this,
// since a short line costs several times its bytes once parsed and indexed.
size_t MemoryOf(const Document& doc) {
    size_t bytes = sizeof(Document) + HeapOfLines(doc.preamble) + HeapOf(doc.sections) + HeapOf(doc.index);
    for (const Section& s : doc.sections) {
        bytes += HeapOf(s.header) + HeapOf(s.name) + HeapOfLines(s.lines) +
                 HeapBytes(s.keys.Capacity() * KeyIndex::kSlotBytes);
    }
    return bytes;
}

// Room to make before parsing `text`, so the cache stays within its bound while the new copy
// grows: the text itself and a string of each line's bytes with malloc's overhead, three
// times a line's object (the vector doubles, and old and new are both held for a moment)
// and up to six index slots. The copy's true size replaces this once parsed.
size_t ExpectedMemoryOf(std::string_view text) {
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return 2 * text.size() + lines * (3 * sizeof(Line) + 6 * KeyIndex::kSlotBytes + 32);
}

}  // namespace

// One parsed version of a file. Once handed to a snapshot it is never changed: a writer
// changes a copy then.
struct IniDocument {
    Document doc;
    bool exists = false;
};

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

// Validates and cleans one operation; false with EINVAL for what could not be read back.
bool Prepare(IniBatch::Op& op) {
    op.section = std::string(Trim(Sanitized(op.section)));
    if (op.section.find(']') != std::string::npos) return false;
    if (op.kind == IniBatch::Op::SetKey || op.kind == IniBatch::Op::DeleteKey ||
        op.kind == IniBatch::Op::DeleteKeyEverywhere) {
        op.key = std::string(Trim(Sanitized(op.key)));
        if (op.key.find('=') != std::string::npos || op.key.starts_with('[')) return false;
        op.value = Sanitized(op.value);
    }
    if (op.kind == IniBatch::Op::ReplaceSection) {
        for (auto& line : op.lines) {
            line = Sanitized(line);
            if (Trim(line).starts_with('[')) return false;
        }
    }
    return true;
}

// Applies one operation; returns whether the document changed.
bool ApplyOp(Document& doc, const IniBatch::Op& op) {
    Section* section = doc.Find(op.section);
    switch (op.kind) {
        case IniBatch::Op::SetKey: {
            std::string text = op.key + "=" + op.value;
            if (!section) section = &doc.Append(op.section);
            const uint32_t i = section->keys.Find(section->lines, op.key);
            if (i != KeyIndex::kNone) {
                Line& line = section->lines[i];
                if (line.text == text) return false;
                const LineEnd end = line.end;
                line = MakeLine(std::move(text));
                line.end = end;
                return true;
            }
            // A new key goes after the section's last non-blank line.
            size_t at = section->lines.size();
            while (at > 0 && (section->lines[at - 1].deleted || Trim(section->lines[at - 1].text).empty()))
                --at;
            // Only blank and deleted lines move, and the index holds neither.
            section->lines.insert(section->lines.begin() + static_cast<ptrdiff_t>(at),
                                  MakeLine(std::move(text)));
            section->Index(static_cast<uint32_t>(at));
            return true;
        }
        case IniBatch::Op::DeleteKey: {
            if (!section) return false;
            const uint32_t i = section->keys.Erase(section->lines, op.key);
            if (i == KeyIndex::kNone) return false;
            section->lines[i].deleted = true;
            ++section->deletedLines;
            // With duplicates, the next line of the same key becomes the one that counts.
            if (section->hasDuplicateKeys) section->Reindex();
            return true;
        }
        case IniBatch::Op::DeleteKeyEverywhere: {
            const std::string sectionName = Lower(op.section);
            const std::string key = Lower(op.key);
            bool changed = false;
            for (Section& each : doc.sections) {
                if (each.deleted || Lower(each.name) != sectionName) continue;
                bool changedHere = false;
                for (Line& line : each.lines) {
                    if (!line.isKey || line.deleted || Lower(line.Key()) != key) continue;
                    line.deleted = true;
                    ++each.deletedLines;
                    changedHere = true;
                }
                if (changedHere) each.Reindex();
                changed = changed || changedHere;
            }
            return changed;
        }
        case IniBatch::Op::DeleteSection: {
            if (!section) return false;
            section->deleted = true;
            ++doc.deletedSections;
            doc.IndexSections();
            return true;
        }
        case IniBatch::Op::ReplaceSection: {
            if (!section) section = &doc.Append(op.section);
            section->lines.clear();
            section->deletedLines = 0;
            for (const auto& text : op.lines) section->lines.push_back(MakeLine(text));
            section->Reindex();
            return true;
        }
        case IniBatch::Op::ClearSection: {
            if (!section) section = &doc.Append(op.section);
            section->lines.clear();
            section->deletedLines = 0;
            section->Reindex();
            // A later section of the same name would keep what was cleared here.
            const std::string name = Lower(op.section);
            for (Section& each : doc.sections) {
                if (&each == section || each.deleted || Lower(each.name) != name) continue;
                each.deleted = true;
                ++doc.deletedSections;
            }
            doc.IndexSections();
            return true;
        }
        case IniBatch::Op::DeleteNumberedSections: {
            const std::string prefix = Lower(op.section) + ".";
            bool changed = false;
            for (Section& each : doc.sections) {
                if (each.deleted) continue;
                const std::string name = Lower(each.name);
                if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
                const std::string_view digits = std::string_view(name).substr(prefix.size());
                if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
                // A number too long for 64 bits is past any list.
                const size_t significant = digits.find_first_not_of('0');
                const bool huge = significant != std::string_view::npos && digits.size() - significant > 18;
                if (!huge && std::stoll(std::string(digits)) < op.from) continue;
                each.deleted = true;
                ++doc.deletedSections;
                changed = true;
            }
            if (changed) doc.IndexSections();
            return changed;
        }
    }
    return false;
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

int ParseLeadingInt(std::string_view v) {
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > int64_t{INT_MAX} + 1) n = int64_t{INT_MAX} + 1;  // clamp, keep going through digits
    }
    if (negative) n = -n;
    return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

std::string StringIn(const Document& doc, std::string_view section, std::string_view key,
                     std::string_view defaultValue, size_t size) {
    const Section* s = doc.Find(section);
    const Line* line = s ? s->Find(key) : nullptr;
    return CutToWidth(line ? Unquoted(line->Value()) : defaultValue, size);
}

int IntIn(const Document& doc, std::string_view section, std::string_view key, int defaultValue) {
    const Section* s = doc.Find(section);
    const Line* line = s ? s->Find(key) : nullptr;
    if (!line) return defaultValue;
    const std::string_view value = Unquoted(line->Value());
    return value.empty() ? defaultValue : ParseLeadingInt(value);
}

std::vector<std::string> SectionNamesIn(const Document& doc) {
    std::vector<std::string> names;
    for (size_t i = 0; i < doc.sections.size(); ++i) {
        const Section& s = doc.sections[i];
        if (s.deleted) continue;
        const auto it = doc.index.find(Lower(s.name));
        if (it != doc.index.end() && it->second == i) names.push_back(s.name);
    }
    return names;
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

void IniBatch::WriteString(std::string_view section, std::optional<std::string_view> key,
                           std::optional<std::string_view> value) {
    Op op{Op::DeleteSection, std::string(section), {}, {}, {}, 0};
    if (key) {
        op.key = std::string(*key);
        op.kind = value ? Op::SetKey : Op::DeleteKey;
        if (value) op.value = std::string(*value);
    }
    ops_.push_back(std::move(op));
}

void IniBatch::WriteSection(std::string_view section, const std::vector<std::string>& lines) {
    ops_.push_back(Op{Op::ReplaceSection, std::string(section), {}, {}, lines, 0});
}

void IniBatch::DeleteKeyEverywhere(std::string_view section, std::string_view key) {
    ops_.push_back(Op{Op::DeleteKeyEverywhere, std::string(section), std::string(key), {}, {}, 0});
}

void IniBatch::ClearSection(std::string_view section) {
    ops_.push_back(Op{Op::ClearSection, std::string(section), {}, {}, {}, 0});
}

void IniBatch::DeleteNumberedSections(std::string_view kind, long long from) {
    ops_.push_back(Op{Op::DeleteNumberedSections, std::string(kind), {}, {}, {}, from});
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

IniText::IniText(std::string_view text)
    : parsed_(std::make_shared<IniDocument>(IniDocument{Parse(text), true})) {}

bool IniText::Apply(const IniBatch& batch) {
    std::vector<IniBatch::Op> ops = batch.ops_;
    for (auto& op : ops) {
        if (!Prepare(op)) {
            errno = EINVAL;
            return false;
        }
    }
    if (parsed_.use_count() > 1) parsed_ = std::make_shared<IniDocument>(*parsed_);
    for (const auto& op : ops) ApplyOp(parsed_->doc, op);
    return true;
}

std::string IniText::Text() const { return Serialize(parsed_->doc, true); }

void IniSetNewFileMode(std::string_view name, mode_t mode) {
    std::lock_guard lock(newFileModesMutex);
    NewFileModes()[std::string(name)] = mode;
}

void IniForget(const std::string& fileName) { TheCache().Forget(fileName); }

void IniForgetAll() { TheCache().ForgetAll(); }

unsigned long IniParseCount() { return parseCount; }

size_t IniCachedBytes() { return TheCache().Bytes(); }

size_t IniCacheBound() { return maxCachedBytes; }

void IniSetCacheBound(size_t bytes) {
    maxCachedBytes = bytes ? bytes : kMaxCachedBytes;
    TheCache().Fit({}, 0);
}

}  // namespace platform
