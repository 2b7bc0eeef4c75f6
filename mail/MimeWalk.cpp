#include "mail/MimeWalk.h"

#include <algorithm>

#include "foundation/ProcessState.h"
#include "foundation/TextRoutines.h"
#include "mail/HeaderSyntax.h"
#include "mail/MimeHeaderText.h"
#include "platform/Text.h"

namespace {

using platform::TrimSet;

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (EqualsIgnoringCase(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

// The lines of a header block: each ends at the next CR or LF, and every CR and LF after
// it is skipped, so empty lines inside the block vanish. `take` gets each line's range.
template <typename Take>
void ForEachHeaderLine(std::string_view text, Take take) {
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", position), text.size());
        if (end > position) take(position, end);
        position = text.find_first_not_of("\r\n", end);
        if (position == std::string_view::npos) break;
    }
}

// Where a part's header ends: the first empty line from the "\r\n" that ends the
// separator line (so a part without header lines has an empty header), searched only
// inside the part. npos when the part has none: then it is all header.
size_t FindPartBlankLine(std::string_view body, size_t textStart, size_t partEnd) {
    const size_t from = textStart - 2;
    const size_t stop = std::min(partEnd + 2, body.size());
    if (stop <= from) return std::string_view::npos;
    const size_t found = body.substr(from, stop - from).find("\r\n\r\n");
    return found == std::string_view::npos ? found : from + found;
}

}  // namespace

namespace mime_text {

std::vector<FieldSpan> FieldSpans(std::string_view text) {
    std::vector<FieldSpan> spans;
    ForEachHeaderLine(text, [&](size_t begin, size_t end) {
        if (IsBlankOrTab(text[begin]) && !spans.empty()) {
            spans.back().end = end;
        } else {
            spans.push_back({begin, end});
        }
    });
    return spans;
}

std::vector<EmailSingleHeader> ParseHeaderFields(std::string_view text) {
    std::vector<EmailSingleHeader> headers;
    for (const FieldSpan& span : FieldSpans(text)) {
        const std::string_view field = text.substr(span.begin, span.end - span.begin);
        if (IsBlankOrTab(field.front())) continue;
        bool first = true;
        ForEachHeaderLine(field, [&](size_t begin, size_t end) {
            const std::string_view line = field.substr(begin, end - begin);
            if (first) {
                first = false;
                const auto colon = line.find(':');
                EmailSingleHeader header;
                if (colon == std::string_view::npos) {
                    header.Name = "INVALID";
                    header.Value = std::string(TrimSet(line));
                } else {
                    header.Name = std::string(TrimSet(line.substr(0, colon)));
                    header.Value = std::string(TrimSet(line.substr(colon + 1)));
                }
                headers.push_back(std::move(header));
                return;
            }
            // Appended in place (the value is kept trimmed): a copy per line would make a
            // header folded over many lines cost quadratic time.
            const std::string_view rest = TrimSet(line);
            if (rest.empty()) return;
            std::string& value = headers.back().Value;
            if (!value.empty()) value += "\r\n\t";
            value += rest;
        });
    }
    return headers;
}

std::string HeaderValue(const std::vector<EmailSingleHeader>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (EqualsIgnoringCase(h.Name, name)) return h.Value;
    }
    return {};
}

std::vector<ParameterForm> PartNameForms(const std::vector<EmailSingleHeader>& headers) {
    std::vector<ParameterForm> forms;
    for (const std::string_view field : {"Content-Disposition", "Content-Type"}) {
        for (const auto& h : headers) {
            if (!EqualsIgnoringCase(h.Name, field)) continue;
            for (const std::string_view parameter : {"filename", "name"}) {
                for (auto& form : GetParameterReadings(h.Value, parameter)) forms.push_back(std::move(form));
            }
        }
    }
    return forms;
}

PartLayout LayoutOf(std::string_view body, size_t start, size_t end) {
    const size_t blank = FindPartBlankLine(body, start, end);
    if (blank == std::string_view::npos) return {blank, end, end};
    return {blank, std::max(blank, start), std::min(blank + 4, end)};
}

}  // namespace mime_text

namespace {

using namespace mime_text;

// The file name of a part: the Content-Disposition's filename, failing that the
// Content-Type's name; both are how mail programs name an attachment.
std::string PartFileName(const std::vector<EmailSingleHeader>& headers) {
    if (auto name = GetMimeParameter(HeaderValue(headers, "Content-Disposition"), "filename");
        name && !name->empty()) {
        return *name;
    }
    if (auto name = GetMimeParameter(HeaderValue(headers, "Content-Type"), "name"); name && !name->empty()) {
        return *name;
    }
    return {};
}

// Every boundary a reader may take from the Content-Type fields: each form written, also
// without trailing blanks (some readers strip them). An empty boundary is one too. Past
// `limit` distinct readings the rest is not read (`tooMany`), so that many fields cost no
// more than their size. `unclear` is set when a field that names a boundary or one of its
// readings may be read differently by other readers.
std::vector<std::string> BoundaryReadings(const std::vector<EmailSingleHeader>& headers, size_t limit,
                                          bool& unclear, bool& tooMany) {
    std::vector<std::string> boundaries;
    unclear = tooMany = false;
    auto add = [&](std::string boundary) {
        if (BoundaryIsUnclear(boundary)) unclear = true;
        if (std::find(boundaries.begin(), boundaries.end(), boundary) != boundaries.end()) return;
        if (boundaries.size() >= limit) {
            tooMany = true;
            return;
        }
        boundaries.push_back(std::move(boundary));
    };
    for (const auto& h : headers) {
        if (tooMany) break;
        if (!EqualsIgnoringCase(h.Name, "Content-Type")) continue;
        if (ContainsIgnoringCase(h.Value, "boundary") && !ParametersAreClear(h.Value)) unclear = true;
        for (const ParameterForm& form : GetMimeParameterForms(h.Value, "boundary")) {
            add(form.value);
            add(std::string(TrimSet(form.value, platform::kBlanks)));
        }
    }
    return boundaries;
}

bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// How readers take a part by its Content-Type fields. A type the walk cannot read as
// "type/subtype" (comments, quotes, blanks or 8-bit bytes in it, no subtype) may be taken
// as anything: it counts as a message and as text, so that whatever a reader makes of it
// is walked.
struct PartType {
    bool message = false;  // its content is a whole mail
    bool text = false;     // text/plain: readers show files inside its text
    bool digest = false;   // multipart/digest: its parts without a type are messages
};

PartType TypeOf(const std::vector<EmailSingleHeader>& headers, bool inDigest) {
    PartType type;
    bool any = false;
    for (const EmailSingleHeader& h : headers) {
        if (!EqualsIgnoringCase(h.Name, "Content-Type")) continue;
        any = true;
        const std::string_view value = h.Value;
        const std::string_view media = TrimSet(value.substr(0, value.find(';')));
        const size_t slash = media.find('/');
        const bool readable =
            slash != std::string_view::npos && slash > 0 && slash + 1 < media.size() &&
            std::all_of(media.begin(), media.begin() + static_cast<std::ptrdiff_t>(slash), IsTokenChar) &&
            std::all_of(media.begin() + static_cast<std::ptrdiff_t>(slash) + 1, media.end(), IsTokenChar);
        if (!readable) {
            type.message = type.text = true;
            continue;
        }
        const std::string_view major = media.substr(0, slash);
        const std::string_view minor = media.substr(slash + 1);
        if (EqualsIgnoringCase(major, "message")) type.message = true;
        if (EqualsIgnoringCase(major, "text") && EqualsIgnoringCase(minor, "plain")) type.text = true;
        if (EqualsIgnoringCase(major, "multipart") && EqualsIgnoringCase(minor, "digest")) type.digest = true;
    }
    // Without a type a part is text, in a digest a message.
    if (!any) (inDigest ? type.message : type.text) = true;
    return type;
}

// The name in a begin line of a file inside a text: "begin" (or "begin-base64" of
// uuencode -m), blanks, a mode of three or four octal digits, blanks, the name up to the
// end of the line; or "=ybegin" with its parameters, "name=" last and the name up to the
// end of the line. npos when the line is no begin line or names nothing.
size_t BeginLineName(std::string_view line) {
    const auto skipBlanks = [&](size_t i) {
        while (i < line.size() && IsBlankOrTab(line[i])) ++i;
        return i;
    };
    if (line.starts_with("=ybegin") && line.size() > 7 && IsBlankOrTab(line[7])) {
        for (size_t at = line.find("name=", 8); at != std::string_view::npos;
             at = line.find("name=", at + 1)) {
            if (!IsBlankOrTab(line[at - 1])) continue;
            const size_t name = at + 5;
            return name < line.size() ? name : std::string_view::npos;
        }
        return std::string_view::npos;
    }
    size_t i = line.starts_with("begin-base64") ? 12 : line.starts_with("begin") ? 5 : 0;
    if (i == 0 || i >= line.size() || !IsBlankOrTab(line[i])) return std::string_view::npos;
    i = skipBlanks(i);
    const size_t mode = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
    if (i - mode < 3 || i - mode > 4 || i >= line.size() || !IsBlankOrTab(line[i]))
        return std::string_view::npos;
    i = skipBlanks(i);
    return i < line.size() ? i : std::string_view::npos;
}

// The line that ends a uuencoded block: "end", blanks after it allowed.
bool IsUuEndLine(std::string_view line) { return TrimSet(line, platform::kBlanks) == "end"; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = platform::AsciiLower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A quoted-printable text decoded: "=XX" a byte, "=" at a line end a soft break, any other
// "=" as it stands.
std::string DecodedQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += '=';
        }
    }
    return out;
}

// A delimiter line of a boundary: where its "\r\n" begins and where the text after the
// line starts.
struct Delimiter {
    size_t position;
    size_t textStart;
};

// The delimiter lines of `boundary` in body[from, to), and where the closing one begins
// (`to` without one). A delimiter counts only at the start of a line: "\r\n--" + boundary,
// then either "--" (the closing delimiter, after which nothing of this boundary counts)
// or optional blanks and the line end.
std::vector<Delimiter> FindDelimiters(std::string_view body, const std::string& boundary, size_t from,
                                      size_t to, size_t& closing) {
    const std::string delimiter = "\r\n--" + boundary;
    std::vector<Delimiter> delimiters;
    closing = to;
    // Searched only inside the range, so nested parts cost no more than their own size.
    const std::string_view range = body.substr(0, to);
    size_t p = from;
    while ((p = range.find(delimiter, p)) != std::string_view::npos) {
        const size_t after = p + delimiter.size();
        const bool close = body.compare(after, 2, "--") == 0 && after + 2 <= to;
        size_t q = close ? after + 2 : after;
        while (q < to && IsBlankOrTab(body[q])) ++q;
        const bool lineEnds = q + 2 <= to && body.compare(q, 2, "\r\n") == 0;
        if (close && (lineEnds || q == to)) {
            closing = p;
            break;
        }
        // "--b--x" closes nothing: readers walk on to the parts after it.
        if (!close && lineEnds) {
            delimiters.push_back({p, q + 2});
            p = q;  // that line end may begin the next delimiter (an empty part)
        } else {
            p += 1;  // "--boundaryX": another boundary that merely begins with this one
        }
    }
    return delimiters;
}

}  // namespace

void MimeWalk::StartBudget(size_t mailSize) {
    work_ = 0;
    stopped_ = false;
    workBudget_ = kWorkBase + kWorkPerByte * mailSize;
}

void MimeWalk::Clear() {
    body_ = {};
    parts_.clear();
    mimeError_.clear();
    work_ = 0;
    stopped_ = false;
    workBudget_ = kWorkBase;
}

void MimeWalk::Walk(const std::vector<EmailSingleHeader>& headers, size_t headerSize, std::string_view body,
                    size_t shownBodySize) {
    body_ = body;
    parts_.clear();
    bodyFiles_.clear();
    mimeError_.clear();
    if (!Spend(headerSize)) return;
    AddTopLevelPart(headers, shownBodySize);
    if (!mimeError_.empty()) return;
    const PartType type = TypeOf(headers, false);
    const std::vector<std::string> boundaries = Boundaries(headers);
    if (!mimeError_.empty()) return;
    // The body as stored lies between the "\r\n" in front and the one behind.
    const bool named = !parts_.empty();
    if (type.text && !named && body_.size() >= 4) ScanText(2, body_.size() - 2, headers);
    WalkBoundaries(boundaries, 0, body_.size(), 1, type.digest);
    // A mail that is itself a message (a forwarded mail sent as the whole body) is shown as
    // that message, with its own parts.
    if (mimeError_.empty() && type.message && body_.size() > 4) AddPart("", 0, 2, body_.size() - 2, 1, false);
    // Scans of overlapping readings may find a begin line twice; a walk stopped at its
    // bounds keeps what it found in order as well.
    std::stable_sort(bodyFiles_.begin(), bodyFiles_.end(),
                     [](const BodyFile& a, const BodyFile& b) { return a.BlockStart < b.BlockStart; });
    bodyFiles_.erase(std::unique(bodyFiles_.begin(), bodyFiles_.end(),
                                 [](const BodyFile& a, const BodyFile& b) {
                                     return a.BlockStart == b.BlockStart && a.NameStart == b.NameStart &&
                                            a.Encoded == b.Encoded && a.Name == b.Name;
                                 }),
                     bodyFiles_.end());
}

void MimeWalk::SetMimeError(const char* text) {
    if (mimeError_.empty()) mimeError_ = text;
}

bool MimeWalk::Spend(size_t units) {
    if (!mimeError_.empty()) return false;
    if (units > workBudget_ - work_) {
        SetMimeError("Die MIME-Struktur der Email erfordert mehr Arbeit als ihre Groesse erlaubt");
        return false;
    }
    work_ += units;
    // Only a long walk looks at the stop: a short one ends soon anyway.
    if (work_ > kQuickWork && StopRequested.load(std::memory_order_relaxed) != 0) {
        stopped_ = true;
        SetMimeError("Die Pruefung der MIME-Struktur wurde abgebrochen, da der Dienst beendet wird");
        return false;
    }
    return true;
}

// The boundary readings of `fields`; none (the walk's error set) when there are too many or
// one may be read differently by other readers: then no walk sees what they see.
std::vector<std::string> MimeWalk::Boundaries(const std::vector<EmailSingleHeader>& fields) {
    bool unclear = false;
    bool tooMany = false;
    std::vector<std::string> boundaries = BoundaryReadings(fields, kMaxBoundaries, unclear, tooMany);
    if (tooMany) SetMimeError("Die Email nennt zu viele MIME-Grenzen");
    if (unclear) SetMimeError("Eine MIME-Grenze der Email ist nicht eindeutig lesbar");
    if (!mimeError_.empty()) return {};
    return boundaries;
}

// A mail whose own header names it (a single part sent as an attachment) is shown as an
// attachment by mail readers: its body is checked as one. So is a mail whose header names
// it in a way readers may read differently.
void MimeWalk::AddTopLevelPart(const std::vector<EmailSingleHeader>& headers, size_t shownBodySize) {
    MIMEPart part;
    part.TopLevel = true;
    if (!TakePartNames(headers, part) || (part.FileName.empty() && part.CheckNames.empty() && !part.Unclear))
        return;
    part.Size = part.FileName.empty() ? -1 : static_cast<int64_t>(shownBodySize);
    parts_.push_back(std::move(part));
}

// Each boundary a reader may take is walked: the parts any of them sees are checked.
void MimeWalk::WalkBoundaries(const std::vector<std::string>& boundaries, size_t from, size_t to, int depth,
                              bool digest) {
    for (const std::string& boundary : boundaries) {
        SplitMIMEParts(boundary, from, to, depth, digest);
        if (!mimeError_.empty()) return;
    }
}

void MimeWalk::SplitMIMEParts(const std::string& boundary, size_t from, size_t to, int depth, bool digest) {
    if (depth > kMaxMimeDepth) {
        SetMimeError("Die MIME-Struktur der Email ist zu tief verschachtelt");
        return;
    }
    if (!Spend(to > from ? to - from : 0)) return;
    // Without its closing delimiter the last part runs to the end of the range, as mail
    // programs show it; no part is left unchecked.
    size_t last = to;
    const std::vector<Delimiter> delimiters = FindDelimiters(body_, boundary, from, to, last);
    for (size_t i = 0; i < delimiters.size(); ++i) {
        const size_t start = delimiters[i].textStart;
        const size_t end = i + 1 < delimiters.size() ? delimiters[i + 1].position : last;
        if (end < start) continue;
        AddPart("--" + boundary, delimiters[i].position + 4, start, end, depth, digest);
        if (!mimeError_.empty()) return;
    }
}

bool MimeWalk::TakePartNames(const std::vector<EmailSingleHeader>& fields, MIMEPart& part) {
    const std::vector<ParameterForm> nameForms = PartNameForms(fields);
    if (nameForms.size() > kMaxPartNames) {
        SetMimeError("Ein MIME-Teil der Email nennt zu viele Dateinamen");
        return false;
    }
    // The readings of a name cost a few dozen passes over it.
    size_t nameBytes = 0;
    for (const ParameterForm& form : nameForms) nameBytes += form.value.size();
    if (!Spend(kNameReadingWork * nameBytes)) return false;
    part.FileName = PartFileName(fields);
    for (const ParameterForm& form : nameForms) {
        if (part.FileName.empty()) part.FileName = form.value;
        for (std::string& reading : NameReadings(form, &part.Unclear)) {
            if (std::find(part.CheckNames.begin(), part.CheckNames.end(), reading) == part.CheckNames.end())
                part.CheckNames.push_back(std::move(reading));
        }
    }
    part.CheckName = DecodeEncodedWords(part.FileName);
    return true;
}

// One part from its text range: its names, and the parts nested in it.
void MimeWalk::AddPart(const std::string& separator, size_t boundaryPosition, size_t start, size_t end,
                       int depth, bool inDigest) {
    if (depth > kMaxMimeDepth) {
        SetMimeError("Die MIME-Struktur der Email ist zu tief verschachtelt");
        return;
    }
    if (parts_.size() >= kMaxMimeParts) {
        SetMimeError("Die Email enthaelt zu viele MIME-Teile");
        return;
    }

    // Another boundary reading may have found this part already.
    if (!Spend(parts_.size())) return;
    if (std::any_of(parts_.begin(), parts_.end(),
                    [&](const MIMEPart& p) { return p.TextStart == start && p.PartEnd == end; }))
        return;

    MIMEPart part;
    part.Separator = separator;
    part.BoundaryPosition = boundaryPosition;
    part.TextStart = start;
    part.PartEnd = end;
    // The part's header ends at its first empty line; the "\r\n" that ends the
    // separator line counts, so a part without header lines has an empty one. A part
    // without an empty line is all header.
    const PartLayout layout = LayoutOf(body_, start, end);
    // The search for the empty line and the header's fields and names.
    if (!Spend(2 * (layout.contentStart - start) + 1)) return;
    const auto fields = ParseHeaderFields(std::string_view(body_).substr(start, layout.headerEnd - start));
    if (!TakePartNames(fields, part)) return;
    part.Size = part.FileName.empty() ? -1 : static_cast<int64_t>(end - layout.contentStart);
    // A part judged by its name is not looked into for files in its text.
    const bool named = !part.FileName.empty() || !part.CheckNames.empty() || part.Unclear;
    parts_.push_back(part);

    // Nested parts and files lie in the content only (a part that is all header has none);
    // the first delimiter may begin with the line end of the empty line.
    if (layout.blank == std::string::npos) return;
    const PartType type = TypeOf(fields, inDigest);
    const std::vector<std::string> boundaries = Boundaries(fields);
    if (!mimeError_.empty()) return;
    if (type.text && !named && layout.contentStart < end) ScanText(layout.contentStart, end, fields);
    if (!mimeError_.empty()) return;
    WalkBoundaries(boundaries, layout.blank + 2, end, depth + 1, type.digest);
    // A message part holds a whole mail, which readers show with its own header's names
    // and parts. It has no separator line: its "boundary" is the line end before it.
    if (mimeError_.empty() && layout.contentStart < end && type.message)
        AddPart("", layout.contentStart - 2, layout.contentStart, end, depth + 1, false);
}

void MimeWalk::ScanText(size_t from, size_t to, const std::vector<EmailSingleHeader>& fields) {
    if (!Spend(to - from)) return;
    const size_t rawFirst = bodyFiles_.size();
    ScanLines(body_.substr(0, to), from, from, to, false);
    rawFiles_ = {rawFirst, bodyFiles_.size()};
    // Readers look for files in the decoded text: a begin line in an encoded text is found
    // there too, though nothing can be changed in its place.
    bool base64 = false;
    bool quotedPrintable = false;
    for (const EmailSingleHeader& h : fields) {
        if (!EqualsIgnoringCase(h.Name, "Content-Transfer-Encoding")) continue;
        const std::string_view encoding = TrimSet(h.Value);
        base64 = base64 || EqualsIgnoringCase(encoding, "base64");
        quotedPrintable = quotedPrintable || EqualsIgnoringCase(encoding, "quoted-printable");
    }
    const std::string_view text = body_.substr(from, to - from);
    for (const bool decodeBase64 : {true, false}) {
        if (!(decodeBase64 ? base64 : quotedPrintable) || !mimeError_.empty() || !Spend(to - from)) continue;
        const std::string decoded = decodeBase64 ? DecodedBase64(text) : DecodedQuotedPrintable(text);
        ScanLines(decoded, 0, from, to, true);
    }
}

void MimeWalk::ScanLines(std::string_view text, size_t start, size_t from, size_t to, bool encoded) {
    // Blocks still waiting for their end line; an end line closes every open block of its kind.
    std::vector<size_t> openUu;
    std::vector<size_t> openYenc;
    const auto close = [&](std::vector<size_t>& open, size_t at) {
        for (const size_t i : open) bodyFiles_[i].BlockEnd = encoded ? to : at;
        open.clear();
    };
    // A line ends at LF (the body's are all CRLF; a decoded text's may be bare).
    for (size_t lineStart = start; lineStart < text.size();) {
        const size_t found = text.find('\n', lineStart);
        const size_t next = found == std::string_view::npos ? text.size() : found + 1;
        size_t lineEnd = found == std::string_view::npos ? text.size() : found;
        if (lineEnd > lineStart && text[lineEnd - 1] == '\r') --lineEnd;
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        if (IsUuEndLine(line)) {
            close(openUu, lineEnd);
        } else if (line.starts_with("=yend")) {
            close(openYenc, lineEnd);
        } else if (const size_t name = BeginLineName(line); name != std::string_view::npos) {
            if (bodyFiles_.size() >= kMaxBodyFiles) {
                SetMimeError("Die Email enthaelt zu viele Dateien in ihren Texten");
                return;
            }
            BodyFile file{lineStart, lineStart + name, lineEnd, to, std::string(line.substr(name))};
            // A begin line that reads the same before decoding is changed where it stands.
            const bool seenRaw =
                encoded && std::any_of(bodyFiles_.begin() + static_cast<std::ptrdiff_t>(rawFiles_.first),
                                       bodyFiles_.begin() + static_cast<std::ptrdiff_t>(rawFiles_.second),
                                       [&](const BodyFile& raw) { return raw.Name == file.Name; });
            if (!seenRaw) {
                (line.starts_with("=y") ? openYenc : openUu).push_back(bodyFiles_.size());
                // Of a file in an encoded text only its name is known.
                if (encoded) {
                    file.BlockStart = file.NameStart = file.NameEnd = from;
                    file.Encoded = true;
                }
                bodyFiles_.push_back(std::move(file));
            }
        }
        lineStart = next;
    }
    close(openUu, to);
    close(openYenc, to);
}
