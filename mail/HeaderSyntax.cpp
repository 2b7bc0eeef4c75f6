// Readers of header-value syntax. Each is one left-to-right pass; nesting (comments) is
// counted, never recursed into, so hostile input costs linear time and constant stack.
#include "mail/HeaderSyntax.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <tuple>

#include "foundation/TextRoutines.h"
#include "platform/Text.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// Blanks of folded header lines.
bool IsFoldingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// In address lists the other control characters count as blanks too: no address can hold
// them, and treating them as separators keeps them out of the plain address.
bool IsAddressBlank(char c) { return c == ' ' || platform::IsAsciiControl(c); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// End (one past) of the quoted string or domain literal opened at `begin`, or npos when it
// never closes. A backslash escapes the next character.
size_t ScanQuoted(std::string_view v, size_t begin, char close) {
    for (size_t i = begin + 1; i < v.size(); ++i) {
        if (v[i] == '\\')
            ++i;
        else if (v[i] == close)
            return i + 1;
    }
    return npos;
}

// End (one past) of the comment opened at `begin`, nested comments included, or npos when
// it never closes.
size_t ScanComment(std::string_view v, size_t begin) {
    size_t depth = 0;
    for (size_t i = begin; i < v.size(); ++i) {
        if (v[i] == '\\') {
            ++i;
        } else if (v[i] == '(') {
            ++depth;
        } else if (v[i] == ')') {
            if (--depth == 0) return i + 1;
        }
    }
    return npos;
}

// ---- Address lists -------------------------------------------------------------------

enum class Tok { Word, Quoted, Comment, DomainLiteral, Dot, At, Comma, Colon, Semicolon, LAngle, RAngle };

struct Token {
    Tok kind;
    size_t begin;
    size_t end;
};

bool IsAddressSpecial(char c) {
    switch (c) {
        case '"':
        case '(':
        case '[':
        case '.':
        case '@':
        case ',':
        case ':':
        case ';':
        case '<':
        case '>':
            return true;
        default:
            return false;
    }
}

// Splits an address list into tokens; blanks are dropped. A quote, comment or domain
// literal that never closes makes its opening character ordinary text, so the rest of the
// value is still read (`Bob "Jr <bob@x>` keeps its address). Once one has failed to close,
// later ones of its kind are ordinary too: for quotes and literals none of them could close
// either, and it keeps every character scanned at most twice.
std::vector<Token> TokenizeAddresses(std::string_view v) {
    std::vector<Token> tokens;
    bool quotesClose = true;
    bool commentsClose = true;
    bool literalsClose = true;
    auto addWord = [&tokens](size_t begin, size_t end) {
        if (!tokens.empty() && tokens.back().kind == Tok::Word && tokens.back().end == begin)
            tokens.back().end = end;
        else
            tokens.push_back({Tok::Word, begin, end});
    };
    size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        if (IsAddressBlank(c)) {
            ++i;
            continue;
        }
        if (c == '"' || c == '(' || c == '[') {
            bool& closes = c == '"' ? quotesClose : c == '(' ? commentsClose : literalsClose;
            size_t end = npos;
            if (closes) end = c == '(' ? ScanComment(v, i) : ScanQuoted(v, i, c == '"' ? '"' : ']');
            if (end == npos) {
                closes = false;
                addWord(i, i + 1);
                ++i;
                continue;
            }
            tokens.push_back({c == '"' ? Tok::Quoted : c == '(' ? Tok::Comment : Tok::DomainLiteral, i, end});
            i = end;
            continue;
        }
        Tok kind = Tok::Word;
        switch (c) {
            case '.':
                kind = Tok::Dot;
                break;
            case '@':
                kind = Tok::At;
                break;
            case ',':
                kind = Tok::Comma;
                break;
            case ':':
                kind = Tok::Colon;
                break;
            case ';':
                kind = Tok::Semicolon;
                break;
            case '<':
                kind = Tok::LAngle;
                break;
            case '>':
                kind = Tok::RAngle;
                break;
            default: {
                size_t end = i;
                while (end < v.size() && !IsAddressBlank(v[end]) && !IsAddressSpecial(v[end])) ++end;
                addWord(i, end);
                i = end;
                continue;
            }
        }
        tokens.push_back({kind, i, i + 1});
        ++i;
    }
    return tokens;
}

// The plain address around the '@' token `at`, within tokens [first, last): the local part is
// words and quoted strings, the domain words and domain literals, each joined by dots (two
// words without a dot between them end the run, so "John Smith john@x" gives "john@x").
// Comments and blanks between the tokens are dropped (obsolete syntax allows them there).
std::optional<std::string> AddrSpecAround(std::string_view v, const std::vector<Token>& t, size_t first,
                                          size_t at, size_t last) {
    size_t from = at;
    bool localWord = false;
    bool afterWord = false;
    for (size_t j = at; j-- > first;) {
        const Tok k = t[j].kind;
        if (k == Tok::Comment) continue;
        if (k == Tok::Dot) {
            afterWord = false;
        } else if ((k == Tok::Word || k == Tok::Quoted) && !afterWord) {
            afterWord = localWord = true;
        } else {
            break;
        }
        from = j;
    }
    size_t to = at;
    bool domainWord = false;
    afterWord = false;
    for (size_t j = at + 1; j < last; ++j) {
        const Tok k = t[j].kind;
        if (k == Tok::Comment) continue;
        if (k == Tok::Dot) {
            afterWord = false;
        } else if ((k == Tok::Word || k == Tok::DomainLiteral) && !afterWord) {
            afterWord = domainWord = true;
        } else {
            break;
        }
        to = j;
    }
    if (!localWord || !domainWord) return std::nullopt;
    std::string address;
    for (size_t j = from; j <= to; ++j)
        if (t[j].kind != Tok::Comment) address.append(v.substr(t[j].begin, t[j].end - t[j].begin));
    return address;
}

// The first complete plain address in tokens [first, last). Each run between two '@' is
// scanned at most twice, so many '@' cost linear time.
std::optional<std::string> FirstAddrSpec(std::string_view v, const std::vector<Token>& t, size_t first,
                                         size_t last) {
    for (size_t i = first; i < last; ++i) {
        if (t[i].kind != Tok::At) continue;
        if (auto found = AddrSpecAround(v, t, first, i, last)) return found;
    }
    return std::nullopt;
}

// The plain address of the entry made of tokens `t`: inside the first angle brackets
// when there are any (an unclosed "<" runs to the end), else the bare address. A route
// ("<@a,@b:x@y>") needs no special case: its '@' have no local part. Angle brackets without
// an '@' inside give their content ("<postmaster>", "" for "<>"). nullopt: no address.
std::optional<std::string> FindAddrSpec(std::string_view v, const std::vector<Token>& t) {
    const size_t first = 0;
    const size_t last = t.size();
    for (size_t i = first; i < last; ++i) {
        if (t[i].kind != Tok::LAngle) continue;
        size_t close = i + 1;
        while (close < last && t[close].kind != Tok::RAngle) ++close;
        if (auto found = FirstAddrSpec(v, t, i + 1, close)) return found;
        std::string content;
        for (size_t j = i + 1; j < close; ++j)
            if (t[j].kind != Tok::Comment && t[j].kind != Tok::LAngle)
                content.append(v.substr(t[j].begin, t[j].end - t[j].begin));
        return content;
    }
    return FirstAddrSpec(v, t, first, last);
}

// ---- MIME parameters -----------------------------------------------------------------

// One ';'-separated segment of a header value.
struct Segment {
    size_t begin = 0;  // the segment's text, without the ';' around it
    size_t end = 0;
    bool hasValue = false;    // it holds an '=' outside comments: a parameter
    std::string attribute;    // comments and line breaks dropped, trimmed
    std::string value;        // quoted: unescaped; else comments and line breaks dropped, trimmed
    bool quoted = false;      // the value was written as a quoted string
    bool openQuote = false;   // the quoted value runs to the end of the header value
    bool openEscape = false;  // ... and its last character is a lone backslash
};

// Splits a header value at the ';' outside comments and outside the quoted value of a
// parameter. A quote means something only where a value starts; one that never closes runs
// to the end of the header value. A comment that never closes is ordinary text, and so are
// the comments after it. The leading segment counts as a parameter when it holds an '=', so
// a value that lacks its type ("filename=a.pdf") is still read.
std::vector<Segment> SplitParameters(std::string_view v) {
    std::vector<Segment> segments;
    bool commentsClose = true;
    size_t i = 0;
    for (;;) {
        Segment s;
        s.begin = i;
        std::string text;
        bool valueStarted = false;
        bool quoted = false;
        while (i < v.size() && v[i] != ';') {
            const char c = v[i];
            if (c == '(' && commentsClose) {
                const size_t end = ScanComment(v, i);
                if (end != npos) {
                    i = end;
                    continue;
                }
                commentsClose = false;
            }
            ++i;
            if (c == '\r' || c == '\n') continue;  // unfolding
            if (!s.hasValue) {
                if (c == '=') {
                    s.hasValue = true;
                    s.attribute = platform::TrimSet(text);
                    text.clear();
                } else {
                    text += c;
                }
                continue;
            }
            if (!valueStarted) {
                if (IsFoldingBlank(c)) continue;
                valueStarted = true;
                if (c == '"') {
                    quoted = true;
                    while (i < v.size() && v[i] != '"') {
                        if (v[i] == '\\') {
                            if (i + 1 < v.size())
                                ++i;
                            else
                                s.openEscape = true;
                        }
                        if (v[i] != '\r' && v[i] != '\n') s.value += v[i];
                        ++i;
                    }
                    if (i < v.size())
                        ++i;  // the closing quote
                    else
                        s.openQuote = true;
                    continue;
                }
            }
            if (!quoted) text += c;
        }
        s.end = i;
        s.quoted = quoted;
        if (s.hasValue && !quoted) s.value = platform::TrimSet(text);
        segments.push_back(std::move(s));
        if (i >= v.size()) break;
        ++i;  // the ';'
    }
    return segments;
}

// An attribute split into its RFC 2231 parts: "name", "name*", "name*3", "name*3*".
struct AttributeForm {
    std::string_view base;
    int section = -1;  // -1: not a continuation
    bool extended = false;
};

std::optional<AttributeForm> ParseAttribute(std::string_view attribute) {
    AttributeForm form;
    if (!attribute.empty() && attribute.back() == '*') {
        form.extended = true;
        attribute.remove_suffix(1);
    }
    const size_t star = attribute.find('*');
    if (star != npos) {
        const std::string_view digits = attribute.substr(star + 1);
        // Nine digits fit an int; longer section numbers are nobody's continuation.
        if (digits.empty() || digits.size() > 9) return std::nullopt;
        form.section = 0;
        for (const char d : digits) {
            if (d < '0' || d > '9') return std::nullopt;
            form.section = form.section * 10 + (d - '0');
        }
        attribute = attribute.substr(0, star);
    }
    form.base = attribute;
    return form;
}

// An RFC 2231 extended value: charset'language' (first section only) dropped, %XX decoded
// to bytes; a '%' without two hex digits stays as written.
std::string DecodeExtendedValue(std::string_view value, bool withCharset) {
    if (withCharset) {
        const size_t first = value.find('\'');
        const size_t second = first == npos ? npos : value.find('\'', first + 1);
        if (second != npos) value.remove_prefix(second + 1);
    }
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
            HexValue(value[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The charset of an RFC 2231 extended value: the text before its first "'" when a second
// one follows; "" otherwise.
std::string_view ExtendedCharset(std::string_view value) {
    const size_t first = value.find('\'');
    if (first == npos || value.find('\'', first + 1) == npos) return {};
    return value.substr(0, first);
}

enum class FormKind { Plain, Extended, Joined };

struct KindedForm {
    ParameterForm form;
    FormKind kind;
};

// Every form of the named parameter in the order written: plain ones, RFC 2231 extended
// ones (decoded to bytes), and the continuations joined in numeric order whatever the
// order written (gaps closed up, the first of a repeated section counts), where the first
// of them stands.
std::vector<KindedForm> FindParameterForms(const std::vector<Segment>& segments, std::string_view name) {
    struct Section {
        int number;
        bool extended;
        const std::string* value;
    };
    std::vector<KindedForm> forms;
    std::vector<Section> sections;
    size_t joinedAt = npos;
    for (const Segment& s : segments) {
        if (!s.hasValue) continue;
        const std::optional<AttributeForm> form = ParseAttribute(s.attribute);
        if (!form || !EqualsIgnoringCase(form->base, name)) continue;
        if (form->section >= 0) {
            if (joinedAt == npos) joinedAt = forms.size();
            sections.push_back({form->section, form->extended, &s.value});
        } else if (form->extended) {
            // Percent-encoded: a blank in it is no end of the value, but a blank written as it
            // is ends it for readers that stop there.
            const std::string charset(ExtendedCharset(s.value));
            forms.push_back({{DecodeExtendedValue(s.value, true), charset, true}, FormKind::Extended});
            const size_t blank = s.quoted ? npos : s.value.find_first_of(" \t");
            if (blank != npos)
                forms.push_back({{DecodeExtendedValue(s.value.substr(0, blank), true), charset, true},
                                 FormKind::Extended});
        } else {
            forms.push_back({{s.value, "", s.quoted}, FormKind::Plain});
        }
    }
    if (!sections.empty()) {
        std::stable_sort(sections.begin(), sections.end(),
                         [](const Section& a, const Section& b) { return a.number < b.number; });
        KindedForm joined{{"", "", true}, FormKind::Joined};
        int previous = -1;
        for (const Section& s : sections) {
            if (s.number == previous) continue;
            previous = s.number;
            joined.form.value += s.extended ? DecodeExtendedValue(*s.value, s.number == 0) : *s.value;
            if (s.number == 0 && s.extended) joined.form.charset = ExtendedCharset(*s.value);
        }
        forms.insert(forms.begin() + static_cast<std::ptrdiff_t>(joinedAt), std::move(joined));
    }
    return forms;
}

// The text without the line breaks of folded lines.
std::string Unfolded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The segments of the loose reading (GetParameterReadings) for parameter `name`. Every value
// ends where the next `name=` begins, so each byte is copied into few values, however many
// there are.
std::vector<Segment> LooseParameters(std::string_view v, std::string_view name) {
    struct Match {
        size_t begin;
        size_t attributeEnd;
        size_t valueStart;
    };
    std::vector<Match> matches;
    for (size_t i = 0; i + name.size() <= v.size(); ++i) {
        if (i > 0 && !IsFoldingBlank(v[i - 1]) && v[i - 1] != ';') continue;
        if (!EqualsIgnoringCase(v.substr(i, name.size()), name)) continue;
        size_t j = i + name.size();
        if (j < v.size() && v[j] == '*') {  // name*, name*N, name*N*
            ++j;
            while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
            if (j < v.size() && v[j] == '*') ++j;
        }
        const size_t attributeEnd = j;
        while (j < v.size() && IsFoldingBlank(v[j])) ++j;
        if (j >= v.size() || v[j] != '=') continue;
        ++j;
        while (j < v.size() && IsFoldingBlank(v[j])) ++j;
        matches.push_back({i, attributeEnd, j});
    }
    std::vector<Segment> segments;
    for (size_t k = 0; k < matches.size(); ++k) {
        const Match& m = matches[k];
        const size_t limit = k + 1 < matches.size() ? matches[k + 1].begin : v.size();
        Segment s;
        s.begin = m.begin;
        s.hasValue = true;
        s.attribute = std::string(v.substr(m.begin, m.attributeEnd - m.begin));
        const size_t semicolon = std::min(v.find(';', m.valueStart), limit);
        s.end = semicolon;
        if (m.valueStart < limit && v[m.valueStart] == '"') {
            const size_t close = std::min(v.find('"', m.valueStart + 1), limit);
            s.quoted = true;
            s.value = Unfolded(v.substr(m.valueStart + 1, close - m.valueStart - 1));
            segments.push_back(s);
            // Readers that take quotes for text read on to the ';' and drop them.
            std::string toSemicolon;
            for (const char c : Unfolded(v.substr(m.valueStart, semicolon - m.valueStart)))
                if (c != '"') toSemicolon += c;
            s.value = std::string(platform::TrimSet(toSemicolon));
        } else {
            s.value =
                std::string(platform::TrimSet(Unfolded(v.substr(m.valueStart, semicolon - m.valueStart))));
        }
        segments.push_back(std::move(s));
    }
    return segments;
}

// ---- Character sets ------------------------------------------------------------------

// The system's converters to UTF-8, each opened once for the names of one part: a name of
// many encoded words would otherwise open one per word.
class Utf8Converters {
  public:
    Utf8Converters() = default;
    Utf8Converters(const Utf8Converters&) = delete;
    Utf8Converters& operator=(const Utf8Converters&) = delete;
    ~Utf8Converters() {
        for (const auto& [name, converter] : open_)
            if (converter != kNone) iconv_close(converter);
        if (spare_ != kNone) iconv_close(spare_);
    }

    // The bytes converted from `charset`; nullopt when the system does not know the charset.
    // What does not convert becomes '?', a cut-off end is dropped.
    std::optional<std::string> Convert(std::string_view bytes, const std::string& charset) {
        const iconv_t converter = Find(charset);
        if (converter == kNone) return std::nullopt;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        std::string out;
        char buffer[512];
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        bool more = true;
        while (more) {
            char* to = buffer;
            size_t toLeft = sizeof buffer;
            // A last call without input writes out what a stateful charset (UTF-7) still holds.
            const size_t result = inLeft > 0 ? iconv(converter, &in, &inLeft, &to, &toLeft)
                                             : iconv(converter, nullptr, nullptr, &to, &toLeft);
            out.append(buffer, static_cast<size_t>(to - buffer));
            if (result != static_cast<size_t>(-1)) {
                more = inLeft > 0;
            } else if (errno == EILSEQ && inLeft > 0) {
                out += '?';
                ++in;
                --inLeft;
            } else if (errno != E2BIG) {
                more = false;
            }
        }
        return out;
    }

  private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
    // A hostile name may name many charsets: only so many stay open.
    static constexpr size_t kMaxOpen = 16;

    iconv_t Find(const std::string& charset) {
        for (const auto& [name, converter] : open_)
            if (name == charset) return converter;
        const iconv_t converter = iconv_open("UTF-8", charset.c_str());
        if (open_.size() < kMaxOpen) {
            open_.emplace_back(charset, converter);
        } else if (converter != kNone) {
            // Not kept: it is closed when the next one is needed.
            if (spare_ != kNone) iconv_close(spare_);
            spare_ = converter;
        }
        return converter;
    }

    std::vector<std::pair<std::string, iconv_t>> open_;
    iconv_t spare_ = kNone;
};

// ---- Encoded words -------------------------------------------------------------------

bool IsCharsetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '.':
        case '=':
            return false;
        default:
            return true;
    }
}

void DecodeQ(std::string_view text, std::string& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
}

// Decodes the encoded word that starts at `start` ("=?") to its bytes; false when it is
// malformed. The word ends at `end` (one past its "?="); `charset` is its charset without
// an RFC 2231 language. `lenient`: as readers decode malformed words, the encoded text up to
// the next "?=" or the end, blanks and broken base64 included.
bool DecodeWord(std::string_view text, size_t start, size_t& end, std::string& out, std::string_view& charset,
                bool lenient = false) {
    size_t i = start + 2;
    while (i < text.size() && IsCharsetChar(text[i])) ++i;
    if (i == start + 2 || i + 2 >= text.size() || text[i] != '?' || text[i + 2] != '?') return false;
    charset = text.substr(start + 2, i - start - 2);
    charset = charset.substr(0, charset.find('*'));
    const char encoding = platform::AsciiLower(text[i + 1]);
    if (encoding != 'b' && encoding != 'q') return false;
    const size_t from = i + 3;
    if (lenient) {
        const size_t to = std::min(text.find("?=", from), text.size());
        const std::string_view encoded = text.substr(from, to - from);
        if (encoding == 'b')
            out += DecodedBase64(encoded);
        else
            DecodeQ(encoded, out);
        end = std::min(to + 2, text.size());
        return true;
    }
    size_t to = from;
    while (to < text.size() && text[to] != '?' && !IsAddressBlank(text[to])) ++to;
    if (to + 1 >= text.size() || text[to] != '?' || text[to + 1] != '=') return false;
    const std::string_view encoded = text.substr(from, to - from);
    if (encoding == 'b') {
        if (!platform::Base64Decode(encoded, out)) return false;
    } else {
        DecodeQ(encoded, out);
    }
    end = to + 2;
    return true;
}

}  // namespace

// One pass over the tokens with a few flags; the missing-comma readings are decided from
// the token just seen, so no entry is looked at twice.
std::vector<AddressEntry> ParseAddressList(std::string_view value) {
    const std::vector<Token> t = TokenizeAddresses(value);
    std::vector<AddressEntry> entries;
    size_t first = npos;
    size_t last = 0;
    bool inAngle = false;
    bool angleStart = false;  // no token yet inside the angle brackets
    bool route = false;       // inside the angle brackets before the ':' of a route
    bool angleDone = false;   // the entry has a closed "<...>"
    int bare = 0;             // outside angle brackets: 1 after '@', 2 in a domain word

    auto endEntry = [&](bool keep) {
        if (keep && first != npos) {
            // The plain address is read from the entry's own text, so that AddrSpecOf agrees with
            // it even where an unclosed comment earlier in the list changed the reading.
            const std::string_view text = value.substr(t[first].begin, t[last].end - t[first].begin);
            const std::optional<std::string> found = FindAddrSpec(text, TokenizeAddresses(text));
            if (found && !found->empty()) entries.push_back({std::string(text), *found});
        }
        first = npos;
        inAngle = angleStart = route = angleDone = false;
        bare = 0;
    };
    auto take = [&](size_t i) {
        if (first == npos) first = i;
        last = i;
    };

    for (size_t i = 0; i < t.size(); ++i) {
        switch (t[i].kind) {
            case Tok::Comment:
                take(i);
                break;
            case Tok::Comma:
                if (inAngle && route)
                    take(i);
                else
                    endEntry(true);
                break;
            case Tok::Semicolon:  // ends a group, or separates like a comma (as some clients write)
                if (inAngle)
                    take(i);
                else
                    endEntry(true);
                break;
            case Tok::Colon:
                if (inAngle) {
                    take(i);
                    route = angleStart = false;
                } else {
                    // A group name is dropped; an entry that already holds its address is kept.
                    endEntry(angleDone || bare == 2);
                }
                break;
            case Tok::LAngle:
                if (!inAngle) {
                    if (angleDone) endEntry(true);
                    inAngle = angleStart = true;
                    route = false;
                    bare = 0;
                }
                take(i);
                break;
            case Tok::RAngle:
                if (inAngle) {
                    inAngle = false;
                    angleDone = true;
                }
                take(i);
                break;
            case Tok::At:
                if (inAngle) {
                    if (angleStart) route = true;
                    angleStart = false;
                } else {
                    if (angleDone) endEntry(true);
                    bare = 1;
                }
                take(i);
                break;
            case Tok::Dot:
                if (!inAngle && bare == 2) bare = 1;
                take(i);
                break;
            case Tok::Word:
            case Tok::Quoted:
            case Tok::DomainLiteral:
                if (inAngle) {
                    angleStart = false;
                } else {
                    if (angleDone || bare == 2) endEntry(true);
                    if (bare == 1) bare = 2;
                }
                take(i);
                break;
        }
    }
    endEntry(true);
    return entries;
}

std::string AddrSpecOf(std::string_view entry) {
    const std::vector<Token> t = TokenizeAddresses(entry);
    if (std::optional<std::string> found = FindAddrSpec(entry, t)) return *found;
    while (!entry.empty() && IsAddressBlank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && IsAddressBlank(entry.back())) entry.remove_suffix(1);
    return std::string(entry);
}

// Of several forms the RFC 2231 ones win: a sender that writes both means the plain one for
// old readers. name*= comes before name*0...; the first of repeated forms counts.
std::optional<std::string> GetMimeParameter(std::string_view headerValue, std::string_view name) {
    const std::vector<KindedForm> forms = FindParameterForms(SplitParameters(headerValue), name);
    for (const FormKind kind : {FormKind::Extended, FormKind::Joined, FormKind::Plain}) {
        for (const KindedForm& f : forms)
            if (f.kind == kind) return f.form.value;
    }
    return std::nullopt;
}

std::vector<ParameterForm> GetMimeParameterForms(std::string_view headerValue, std::string_view name) {
    std::vector<ParameterForm> forms;
    for (KindedForm& f : FindParameterForms(SplitParameters(headerValue), name))
        forms.push_back(std::move(f.form));
    return forms;
}

std::vector<ParameterForm> GetParameterReadings(std::string_view headerValue, std::string_view name) {
    std::vector<ParameterForm> forms;
    std::set<std::tuple<std::string, std::string, bool>> seen;
    for (const std::vector<Segment>& segments :
         {SplitParameters(headerValue), LooseParameters(headerValue, name)}) {
        for (KindedForm& f : FindParameterForms(segments, name)) {
            if (seen.emplace(f.form.value, f.form.charset, f.form.quoted).second)
                forms.push_back(std::move(f.form));
        }
    }
    return forms;
}

std::string RemoveMimeParameters(std::string_view headerValue, const std::vector<std::string>& names) {
    const std::vector<Segment> segments = SplitParameters(headerValue);
    std::string result;
    bool removed = false;
    bool kept = false;
    const Segment* open = nullptr;
    for (const Segment& s : segments) {
        if (s.hasValue) {
            const std::optional<AttributeForm> form = ParseAttribute(s.attribute);
            if (form && std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                    return EqualsIgnoringCase(form->base, n);
                })) {
                removed = true;
                continue;
            }
        }
        std::string_view text = headerValue.substr(s.begin, s.end - s.begin);
        if (kept) {
            result += ';';
        } else if (s.begin > 0) {
            // The first segment was removed: this one moves to the front.
            while (!text.empty() && IsFoldingBlank(text.front())) text.remove_prefix(1);
        }
        result.append(text);
        kept = true;
        if (s.openQuote) open = &s;
    }
    if (open) {
        // A quoted value left open would swallow the parameter the caller appends: close it
        // (a lone backslash at the end would escape the quote, so it gets its pair first).
        result += open->openEscape ? "\\\"" : "\"";
        return result;
    }
    if (!removed) return std::string(headerValue);
    // A ';' or line break left dangling at the end would come before the caller's new parameter.
    while (!result.empty() && (IsFoldingBlank(result.back()) || result.back() == ';')) result.pop_back();
    return result;
}

std::string QuoteHeaderValue(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            quoted += ' ';
        } else {
            if (c == '\\' || c == '"') quoted += '\\';
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

namespace {

// The text converted from `charset` to UTF-8 as readers may do it: one reading, and for
// UTF-16 and UTF-32 one in each byte order as well (readers differ in the order they
// assume without a byte order mark). A byte that does not convert becomes '?'. None for
// a charset the system's converter does not know.
std::vector<std::string> CharsetReadingsWith(Utf8Converters& converters, std::string_view bytes,
                                             std::string_view charset) {
    // A name the converter could take for an option ("UTF-8//IGNORE") is no charset.
    if (charset.empty() || charset.size() > 64 || !std::all_of(charset.begin(), charset.end(), [](char c) {
            return (c >= '0' && c <= '9') ||
                   (platform::AsciiLower(c) >= 'a' && platform::AsciiLower(c) <= 'z') || c == '-' ||
                   c == '_' || c == '.' || c == ':';
        })) {
        return {};
    }
    const std::string name = platform::AsciiLowerCopy(charset);
    std::vector<std::string> readings;
    // A name the converter does not know is unknown, whatever it begins with
    // ("unicode_escape" is no UTF-16).
    auto converted = converters.Convert(bytes, name);
    if (!converted) return {};
    readings.push_back(std::move(*converted));
    const auto names = [&name](std::initializer_list<std::string_view> stems) {
        return std::any_of(stems.begin(), stems.end(),
                           [&name](std::string_view stem) { return name.starts_with(stem); });
    };
    const bool wide16 = names({"utf-16", "utf16", "ucs-2", "ucs2", "unicode"});
    const bool wide32 = names({"utf-32", "utf32", "ucs-4", "ucs4"});
    if (wide16 || wide32) {
        for (const char* order : {"BE", "LE"}) {
            if (auto converted =
                    converters.Convert(bytes, (wide16 ? "UTF-16" : "UTF-32") + std::string(order)))
                readings.push_back(std::move(*converted));
        }
    }
    return readings;
}

// The text with its encoded words decoded, in one pass for every reading: `out[0]` takes
// each word's bytes, `out[k]` (k >= 1) the word converted from its charset, that charset's
// reading k - 1 (its last when it has fewer). `out` gives the number of readings. `unclear`
// is set for a charset the converter does not know; `lenient` decodes malformed words as
// lenient readers do.
void DecodeEncodedWordsInto(std::string_view text, std::vector<std::string>& out, Utf8Converters& converters,
                            bool* unclear = nullptr, bool lenient = false) {
    size_t i = 0;
    size_t previousEnd = npos;  // where the last decoded word ended in `text`
    std::vector<size_t> outAfterPrevious(out.size());
    while (i < text.size()) {
        const size_t start = text.find("=?", i);
        if (start == npos) {
            for (std::string& o : out) o.append(text.substr(i));
            break;
        }
        std::string decoded;
        size_t end = 0;
        std::string_view charset;
        if (!DecodeWord(text, start, end, decoded, charset, lenient)) {
            for (std::string& o : out) o.append(text.substr(i, start + 1 - i));
            i = start + 1;
            continue;
        }
        const bool adjacent = previousEnd != npos &&
                              std::all_of(text.begin() + previousEnd, text.begin() + start, IsFoldingBlank);
        const std::vector<std::string> readings =
            out.size() > 1 ? CharsetReadingsWith(converters, decoded, charset) : std::vector<std::string>();
        if (unclear && out.size() > 1 && readings.empty()) *unclear = true;
        for (size_t k = 0; k < out.size(); ++k) {
            if (adjacent)
                out[k].resize(outAfterPrevious[k]);
            else
                out[k].append(text.substr(i, start - i));
            out[k] += k == 0 || readings.empty() ? decoded : readings[std::min(k - 1, readings.size() - 1)];
            outAfterPrevious[k] = out[k].size();
        }
        previousEnd = end;
        i = end;
    }
}

}  // namespace

std::string DecodeEncodedWords(std::string_view text) {
    Utf8Converters none;
    std::vector<std::string> out(1);
    DecodeEncodedWordsInto(text, out, none);
    return std::move(out[0]);
}

namespace {

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = platform::Utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

long LastUtf8CodePoint(std::string_view text);
bool IsInvisibleOrBlank(long c);

// What readers drop from a name's end: blanks, controls and invisible characters (in UTF-8,
// or a Latin-1 byte of them outside UTF-8), dots, quotes and brackets.
std::string_view WithoutDroppedEnd(std::string_view name) {
    while (!name.empty()) {
        const long last = LastUtf8CodePoint(name);
        if (last >= 0 && last < 0x80) {
            const char c = static_cast<char>(last);
            if (!platform::IsAsciiControl(c) && std::string_view(" .\"'`<>()[]{}\\").find(c) == npos) break;
            name.remove_suffix(1);
        } else if (last >= 0) {
            if (!IsInvisibleOrBlank(last)) break;
            name.remove_suffix(last < 0x800 ? 2 : last < 0x10000 ? 3 : 4);
        } else {
            if (!IsInvisibleOrBlank(static_cast<unsigned char>(name.back()))) break;
            name.remove_suffix(1);
        }
    }
    return name;
}

}  // namespace

std::vector<std::string> NameReadings(const ParameterForm& form, bool* unclear) {
    Utf8Converters converters;
    std::vector<std::string> written = {form.value};
    if (!form.quoted) {
        const size_t blank = form.value.find_first_of(" \t");
        if (blank != std::string::npos) written.push_back(form.value.substr(0, blank));
    }
    std::vector<std::string> bases;
    for (const std::string& value : written) {
        bases.push_back(value);
        std::vector<std::string> converted = CharsetReadingsWith(converters, value, form.charset);
        if (unclear && !form.charset.empty() && converted.empty()) *unclear = true;
        for (std::string& reading : converted) bases.push_back(std::move(reading));
    }
    std::vector<std::string> readings;
    auto add = [&readings](std::string reading) {
        if (!reading.empty() && std::find(readings.begin(), readings.end(), reading) == readings.end())
            readings.push_back(std::move(reading));
    };
    for (const std::string& base : bases) {
        add(base);
        if (base.find("=?") == std::string::npos) continue;
        for (const bool lenient : {false, true}) {
            std::vector<std::string> decoded(4);  // the bytes, and up to three charset readings
            DecodeEncodedWordsInto(base, decoded, converters, unclear, lenient);
            for (std::string& reading : decoded) add(std::move(reading));
        }
    }
    // What readers make of each by dropping or cutting.
    const size_t full = readings.size();
    for (size_t r = 0; r < full; ++r) {
        const std::string reading = readings[r];
        std::string kept;
        for (const char c : reading)
            if (!platform::IsAsciiControl(c) && c != '"' && c != '<' && c != '>') kept += c;
        const size_t control =
            std::find_if(reading.begin(), reading.end(), [](char c) { return platform::IsAsciiControl(c); }) -
            reading.begin();
        for (std::string_view variant : {std::string_view(kept), std::string_view(reading).substr(0, control),
                                         std::string_view(reading)}) {
            add(std::string(variant));
            add(std::string(WithoutDroppedEnd(variant)));
        }
    }
    return readings;
}

std::string AsUtf8(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    Utf8Converters converters;
    if (auto converted = converters.Convert(text, "WINDOWS-1252")) return std::move(*converted);
    std::string latin1;  // a system without that converter: ISO 8859-1
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            latin1 += c;
        } else {
            latin1 += static_cast<char>(0xc0 | (u >> 6));
            latin1 += static_cast<char>(0x80 | (u & 0x3f));
        }
    }
    return latin1;
}

namespace {

// The code point that ends `text` when its last bytes are one well-formed UTF-8 sequence;
// otherwise -1.
long LastUtf8CodePoint(std::string_view text) {
    size_t start = text.size();
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80)
        --start;
    if (start == 0) return -1;
    const auto lead = static_cast<unsigned char>(text[--start]);
    const size_t length = text.size() - start;
    int expected = 0;
    long value = 0;
    if (lead < 0x80) {
        expected = 1;
        value = lead;
    } else if ((lead & 0xe0) == 0xc0) {
        expected = 2;
        value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        expected = 3;
        value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        expected = 4;
        value = lead & 0x07;
    }
    if (expected == 0 || static_cast<size_t>(expected) != length) return -1;
    for (size_t i = start + 1; i < text.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return value;
}

// Characters that show as nothing or as a blank, which readers strip from a name's end.
bool IsInvisibleOrBlank(long c) {
    return c == 0x85 || c == 0xa0 || c == 0xad || c == 0x1680 || c == 0x180e ||
           (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) || (c >= 0x205f && c <= 0x206f) ||
           c == 0x3000 || c == 0xfeff;
}

// Skips blanks and line breaks of a folded header value.
size_t SkipFolding(std::string_view v, size_t i) {
    while (i < v.size() && IsFoldingBlank(v[i])) ++i;
    return i;
}

bool IsAttributeChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == npos;
}

// Characters no unquoted value of a clear parameter holds: readers differ on each.
bool IsUnclearInToken(char c) {
    return platform::IsAsciiControl(c) || std::string_view("\"()<>[]\\").find(c) != npos;
}

}  // namespace

bool NameIsUnclear(std::string_view name) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return platform::IsAsciiControl(c); }))
        return true;
    if (!name.empty()) {
        const long last = LastUtf8CodePoint(name);
        if (last >= 0 ? IsInvisibleOrBlank(last)
                      : IsInvisibleOrBlank(static_cast<unsigned char>(name.back())))
            return true;
    }
    const size_t dot = name.rfind('.');
    if (dot == npos) return false;
    const std::string_view extension = name.substr(dot + 1);
    return extension.find_first_of("<>\"'`\\") != npos;
}

bool BoundaryIsUnclear(std::string_view boundary) {
    if (boundary.find("=?") != npos) return true;
    return std::any_of(boundary.begin(), boundary.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (platform::IsAsciiControl(c) && c != '\t') || u >= 0x80 || c == '<' || c == '>' || c == '"' ||
               c == '\\';
    });
}

bool ParametersAreClear(std::string_view v) {
    size_t i = 0;
    for (; i < v.size() && v[i] != ';'; ++i) {
        if (v[i] == '"' || v[i] == '(' || v[i] == ')') return false;
    }
    while (i < v.size()) {
        i = SkipFolding(v, i + 1);  // past the ';'
        if (i >= v.size() || v[i] == ';') continue;
        const size_t attribute = i;
        while (i < v.size() && IsAttributeChar(v[i])) ++i;
        if (i == attribute) return false;
        i = SkipFolding(v, i);
        if (i < v.size() && v[i] != '=') {
            // Words without a value are no parameter for any reader, as long as nothing in
            // them could start one.
            const size_t end = std::min(v.find(';', i), v.size());
            if (v.substr(i, end - i).find_first_of("=\"()") != npos) return false;
            i = end;
            continue;
        }
        if (i >= v.size()) continue;
        i = SkipFolding(v, i + 1);
        if (i < v.size() && v[i] == '"') {
            for (++i; i < v.size() && v[i] != '"'; ++i) {
                if (v[i] == '\\') ++i;
                if (i < v.size() && v[i] == ';') return false;  // readers that ignore quotes split here
            }
            if (i >= v.size()) return false;  // never closes
            i = SkipFolding(v, i + 1);
        } else {
            while (i < v.size() && v[i] != ';' && !IsFoldingBlank(v[i])) {
                if (IsUnclearInToken(v[i])) return false;
                ++i;
            }
            i = SkipFolding(v, i);
        }
        if (i < v.size() && v[i] != ';') return false;  // more text after the value
    }
    return true;
}

std::string DecodedBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int value = platform::Base64Value(c);
        if (value < 0) continue;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    if (count >= 2) out += static_cast<char>(bits >> (6 * count - 8));
    if (count == 3) out += static_cast<char>(bits >> 2);
    return out;
}
