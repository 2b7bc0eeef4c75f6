#include "platform/IniText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

namespace platform {
namespace ini {
namespace {

std::atomic<unsigned long> parseCount{0};

// CR, LF and NUL would let a value start a new line (a header-derived value could inject keys).
std::string Sanitized(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

}  // namespace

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

namespace {

// A line opens a section only when it begins with "[" and holds a "]" too; any other
// line beginning with "[" is a key line (a typo must not hide the keys after it).
bool IsSectionHeader(std::string_view trimmed) {
    return trimmed.starts_with('[') && trimmed.find(']') != std::string_view::npos;
}

std::string_view SectionNameOf(std::string_view trimmedHeader) {
    std::string_view inner = trimmedHeader.substr(1);
    return Trim(inner.substr(0, inner.find(']')));
}

}  // namespace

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
std::string Serialize(const Document& doc, bool keepLineEnds) {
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

namespace {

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

}  // namespace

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

namespace {

bool ApplySetKey(Document& doc, Section* section, const IniBatch::Op& op) {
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
    while (at > 0 && (section->lines[at - 1].deleted || Trim(section->lines[at - 1].text).empty())) --at;
    // Only blank and deleted lines move, and the index holds neither.
    section->lines.insert(section->lines.begin() + static_cast<ptrdiff_t>(at), MakeLine(std::move(text)));
    section->Index(static_cast<uint32_t>(at));
    return true;
}

bool ApplyDeleteKey(Section* section, const IniBatch::Op& op) {
    if (!section) return false;
    const uint32_t i = section->keys.Erase(section->lines, op.key);
    if (i == KeyIndex::kNone) return false;
    section->lines[i].deleted = true;
    ++section->deletedLines;
    // With duplicates, the next line of the same key becomes the one that counts.
    if (section->hasDuplicateKeys) section->Reindex();
    return true;
}

bool ApplyDeleteKeyEverywhere(Document& doc, const IniBatch::Op& op) {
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

bool ApplyDeleteSection(Document& doc, Section* section) {
    if (!section) return false;
    section->deleted = true;
    ++doc.deletedSections;
    doc.IndexSections();
    return true;
}

bool ApplyReplaceSection(Document& doc, Section* section, const IniBatch::Op& op) {
    if (!section) section = &doc.Append(op.section);
    section->lines.clear();
    section->deletedLines = 0;
    for (const auto& text : op.lines) section->lines.push_back(MakeLine(text));
    section->Reindex();
    return true;
}

bool ApplyClearSection(Document& doc, Section* section, const IniBatch::Op& op) {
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

bool ApplyDeleteNumberedSections(Document& doc, const IniBatch::Op& op) {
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

}  // namespace

// Applies one operation; returns whether the document changed.
bool ApplyOp(Document& doc, const IniBatch::Op& op) {
    Section* section = doc.Find(op.section);
    switch (op.kind) {
        case IniBatch::Op::SetKey:
            return ApplySetKey(doc, section, op);
        case IniBatch::Op::DeleteKey:
            return ApplyDeleteKey(section, op);
        case IniBatch::Op::DeleteKeyEverywhere:
            return ApplyDeleteKeyEverywhere(doc, op);
        case IniBatch::Op::DeleteSection:
            return ApplyDeleteSection(doc, section);
        case IniBatch::Op::ReplaceSection:
            return ApplyReplaceSection(doc, section, op);
        case IniBatch::Op::ClearSection:
            return ApplyClearSection(doc, section, op);
        case IniBatch::Op::DeleteNumberedSections:
            return ApplyDeleteNumberedSections(doc, op);
    }
    return false;
}

namespace {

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

}  // namespace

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

}  // namespace ini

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

using ini::ApplyOp;
using ini::Parse;
using ini::parseCount;
using ini::Prepare;
using ini::Serialize;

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

unsigned long IniParseCount() { return parseCount; }

}  // namespace platform
