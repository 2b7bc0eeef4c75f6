// The text model of INI files: a parsed document that keeps every line as written, its
// reading, the batch operations applied to it and its text again. Knows no files; the
// cache and the file functions (Ini.cpp) build on it. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Ini.h"
#include "platform/Text.h"

namespace platform::ini {

inline std::string_view Trim(std::string_view s) { return TrimSet(s, kBlanks); }

inline std::string Lower(std::string_view s) { return AsciiLowerCopy(s); }

std::string_view Unquoted(std::string_view v);
std::string CutToWidth(std::string_view s, size_t size);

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

Line MakeLine(std::string text);

inline bool SameKey(std::string_view a, std::string_view b) {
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

Document Parse(std::string_view text);

// The document as text: every line ending in CRLF, or with `keepLineEnds` as it ended
// when read (a last line without an end gets CRLF once a line follows it).
std::string Serialize(const Document& doc, bool keepLineEnds = false);

// The memory a parsed document takes, as it was allocated; the cache's bound counts this,
// since a short line costs several times its bytes once parsed and indexed.
size_t MemoryOf(const Document& doc);

// Room to make before parsing `text`, so the cache stays within its bound while the new copy
// grows (see IniText.cpp).
size_t ExpectedMemoryOf(std::string_view text);

// Validates and cleans one operation; false with EINVAL for what could not be read back.
bool Prepare(IniBatch::Op& op);

// Applies one operation; returns whether the document changed.
bool ApplyOp(Document& doc, const IniBatch::Op& op);

std::string StringIn(const Document& doc, std::string_view section, std::string_view key,
                     std::string_view defaultValue, size_t size);
int IntIn(const Document& doc, std::string_view section, std::string_view key, int defaultValue);
std::vector<std::string> SectionNamesIn(const Document& doc);

}  // namespace platform::ini

namespace platform {

// One parsed version of a file. Once handed to a snapshot it is never changed: a writer
// changes a copy then.
struct IniDocument {
    ini::Document doc;
    bool exists = false;
};

}  // namespace platform
