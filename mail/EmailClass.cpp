#include "mail/EmailClass.h"

#include <algorithm>
#include <ctime>

#include "foundation/FileRoutines.h"
#include "foundation/TextRoutines.h"
#include "mail/HeaderSyntax.h"

namespace {

constexpr std::string_view kHeaderBlanks = "\r\n\t ";

std::string_view Trim(std::string_view s, std::string_view chars = kHeaderBlanks) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// The header block's lines: each ends at the next CR or LF, and every CR and LF after it
// is skipped, so empty lines inside the block vanish.
std::vector<std::string_view> SplitHeaderLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", position), text.size());
        if (end > position) lines.push_back(text.substr(position, end - position));
        position = text.find_first_not_of("\r\n", end);
        if (position == std::string_view::npos) break;
    }
    return lines;
}

// Folded header lines joined: a line beginning with a blank or a tab continues the one
// before it, joined by "\r\n\t"; continuation lines before the first header are dropped.
std::vector<EmailSingleHeader> ParseHeaderFields(std::string_view text) {
    std::vector<EmailSingleHeader> headers;
    for (const std::string_view line : SplitHeaderLines(text)) {
        if (line.front() == ' ' || line.front() == '\t') {
            if (headers.empty()) continue;
            // Appended in place (the value is kept trimmed): a copy per line would make a
            // header folded over many lines cost quadratic time.
            const std::string_view rest = Trim(line);
            if (rest.empty()) continue;
            std::string& value = headers.back().Value;
            if (!value.empty()) value += "\r\n\t";
            value += rest;
            continue;
        }
        const auto colon = line.find(':');
        EmailSingleHeader header;
        if (colon == std::string_view::npos) {
            header.Name = "INVALID";
            header.Value = std::string(Trim(line));
        } else {
            header.Name = std::string(Trim(line.substr(0, colon)));
            header.Value = std::string(Trim(line.substr(colon + 1)));
        }
        headers.push_back(std::move(header));
    }
    return headers;
}

std::string HeaderValue(const std::vector<EmailSingleHeader>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (EqualsIgnoringCase(h.Name, name)) return h.Value;
    }
    return {};
}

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

// Every name a part carries, since readers differ in the one they take: filename and name
// of every Content-Disposition and Content-Type field, each form as written.
std::vector<ParameterForm> PartNameForms(const std::vector<EmailSingleHeader>& headers) {
    std::vector<ParameterForm> forms;
    for (const std::string_view field : {"Content-Disposition", "Content-Type"}) {
        for (const auto& h : headers) {
            if (!EqualsIgnoringCase(h.Name, field)) continue;
            for (const std::string_view parameter : {"filename", "name"}) {
                for (auto& form : GetMimeParameterForms(h.Value, parameter)) forms.push_back(std::move(form));
            }
        }
    }
    return forms;
}

// Every boundary a reader may take from the Content-Type fields: each form written, also
// without trailing blanks (some readers strip them). An empty boundary is one too.
std::vector<std::string> BoundaryReadings(const std::vector<EmailSingleHeader>& headers) {
    std::vector<std::string> boundaries;
    auto add = [&boundaries](std::string boundary) {
        if (std::find(boundaries.begin(), boundaries.end(), boundary) == boundaries.end())
            boundaries.push_back(std::move(boundary));
    };
    for (const auto& h : headers) {
        if (!EqualsIgnoringCase(h.Name, "Content-Type")) continue;
        for (const ParameterForm& form : GetMimeParameterForms(h.Value, "boundary")) {
            add(form.value);
            add(std::string(Trim(form.value, " \t")));
        }
    }
    return boundaries;
}

// Whether any Content-Type field makes the part a message (message/rfc822 and the like).
bool IsMessagePart(const std::vector<EmailSingleHeader>& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const EmailSingleHeader& h) {
        const std::string_view type = Trim(h.Value);
        return EqualsIgnoringCase(h.Name, "Content-Type") && type.size() >= 8 &&
               EqualsIgnoringCase(type.substr(0, 8), "message/");
    });
}

std::string WithoutLineBreaks(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return text;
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

// A header field line: "name:" with a name of printable characters other than blank and ":".
bool IsFieldLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 127;
    });
}

// Where the body of a CRLF text without an empty line begins: at the first line that is
// neither a header field nor the continuation of one; the text's size when it is all header.
size_t HeaderRunEnd(std::string_view text) {
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = std::min(text.find("\r\n", position), text.size());
        const std::string_view line = text.substr(position, end - position);
        const bool continuation = position > 0 && (line.starts_with(' ') || line.starts_with('\t'));
        if (!continuation && !IsFieldLine(line)) return position;
        position = end == text.size() ? end : end + 2;
    }
    return position;
}

// Removes every trailing blank, tab and ";" so that a parameter can be appended cleanly.
std::string TrimParameterEnd(std::string value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == ';' ||
                              value.back() == '\r' || value.back() == '\n')) {
        value.pop_back();
    }
    return value;
}

}  // namespace

void NormalizeLineEnds(std::string& text) {
    size_t bare = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            } else {
                ++bare;
            }
        } else if (text[i] == '\n') {
            ++bare;
        }
    }
    if (bare == 0) return;
    std::string normal;
    normal.reserve(text.size() + bare);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normal += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            normal += "\r\n";
        } else {
            normal += text[i];
        }
    }
    text = std::move(normal);
}

// ---------------------------------------------------------------------------------------
// Text in and out

void EmailClass::SetText(std::string text) {
    NormalizeLineEnds(text);
    const auto split = text.find("\r\n\r\n");
    if (split != std::string::npos) {
        std::string header = text.substr(0, split);
        text.erase(0, split + 4);  // in place: a large body is not copied
        SetHeaderAndBody(std::move(header), std::move(text));
        return;
    }
    // Without an empty line the header is the leading run of header fields, and the mail
    // goes out as it came: an empty line is put in only when a header changes, else a
    // recipient would find every header in the body.
    const size_t bodyStart = HeaderRunEnd(text);
    const size_t headerEnd =
        bodyStart >= 2 && text.compare(bodyStart - 2, 2, "\r\n") == 0 ? bodyStart - 2 : bodyStart;
    std::string header = text.substr(0, headerEnd);
    text.erase(0, bodyStart);
    SetHeaderAndBody(std::move(header), std::move(text));
    joint_ = bodyStart > headerEnd ? kLineEnd : std::string_view();
}

void EmailClass::SetHeaderAndBody(std::string header, std::string body) {
    SetHeaderText(std::move(header));
    SetBody(std::move(body));
}

void EmailClass::SetHeaderText(std::string text) {
    NormalizeLineEnds(text);
    joint_ = kEmptyLine;
    header_ = std::move(text);
    header_ += "\r\n";
    ParseHeaderText();
}

void EmailClass::SetBody(std::string text) {
    NormalizeLineEnds(text);
    text.reserve(text.size() + 4);
    text.insert(0, "\r\n");
    text += "\r\n";
    body_ = std::move(text);
    ParseMIME();
}

std::array<std::string_view, 3> EmailClass::TextPieces() {
    if (headersChanged_) RebuildHeaderText();
    std::string_view header = header_;
    if (header.ends_with("\r\n")) header.remove_suffix(2);
    std::string_view body = body_;
    if (body.starts_with("\r\n")) body.remove_prefix(2);
    if (body.ends_with("\r\n")) body.remove_suffix(2);
    return {header, joint_, body};
}

std::string EmailClass::GetText() {
    const auto pieces = TextPieces();
    std::string text;
    text.reserve(pieces[0].size() + pieces[1].size() + pieces[2].size());
    for (const std::string_view piece : pieces) text.append(piece);
    return text;
}

std::string EmailClass::GetHeaderTextTrimmed() {
    if (headersChanged_) RebuildHeaderText();
    std::string_view header = header_;
    if (header.ends_with("\r\n")) header.remove_suffix(2);
    return std::string(header);
}

std::string EmailClass::GetBodyTextTrimmed() const {
    std::string_view b = body_;
    if (b.starts_with("\r\n")) b.remove_prefix(2);
    if (b.ends_with("\r\n")) b.remove_suffix(2);
    return std::string(b);
}

size_t EmailClass::GetTextLength() {
    const size_t header = GetHeaderTextTrimmed().size();
    size_t body = body_.size();
    if (std::string_view(body_).starts_with("\r\n")) body -= 2;
    if (body >= 2 && std::string_view(body_).ends_with("\r\n")) body -= 2;
    return header + joint_.size() + body;
}

size_t EmailClass::GetContentLength() {
    const size_t length = GetTextLength();  // first: a changed header sets the joint
    return length - joint_.size();
}

std::string EmailClass::LoadEmailFromFile(const std::string& fileName) {
    std::string text;
    const std::string error = LoadTextFromFile(fileName, text);
    if (!error.empty()) {
        SetText("");
        return error;
    }
    SetText(std::move(text));
    return "";
}

std::string EmailClass::SaveToFile(const std::string& fileName, platform::Durability durability) {
    // Written from the pieces: a whole copy of a large mail would double its memory.
    const auto pieces = TextPieces();
    return SaveTextToFile(fileName, pieces, durability);
}

// ---------------------------------------------------------------------------------------
// Headers

void EmailClass::ParseHeaderText() {
    headers_ = ParseHeaderFields(header_);
    headersChanged_ = 0;
    ParseRecipients();
}

void EmailClass::ParseRecipients() {
    to_.RemoveAll();
    cc_.RemoveAll();
    for (const auto& h : headers_) {
        CStringListEasy* list = EqualsIgnoringCase(h.Name, "to")   ? &to_
                                : EqualsIgnoringCase(h.Name, "cc") ? &cc_
                                                                   : nullptr;
        if (!list) continue;
        for (auto& entry : ParseAddressList(h.Value)) list->AddTail(std::move(entry.text));
    }
}

void EmailClass::RebuildHeaderText() {
    header_.clear();
    for (const auto& h : headers_) header_ += h.Name + ": " + h.Value + "\r\n";
    headersChanged_ = 0;
    joint_ = kEmptyLine;  // a changed header block always ends at an empty line
}

std::string EmailClass::GetHeader(const std::string& name) const { return HeaderValue(headers_, name); }

void EmailClass::SetHeader(const std::string& name, const std::string& value) {
    for (auto& h : headers_) {
        if (EqualsIgnoringCase(h.Name, name)) {
            h.Value = value;
            headersChanged_ = 1;
            ParseRecipients();
            return;
        }
    }
    AddHeader(name, value);
}

void EmailClass::AddHeader(const std::string& name, const std::string& value) {
    headers_.push_back({name, value});
    headersChanged_ = 1;
    ParseRecipients();
}

void EmailClass::SetDateTime(int64_t time) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(time);
    tm utc{};
    if (!gmtime_r(&t, &utc)) return;
    // English names whatever the process locale is: a Date header is not for the user.
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    SetDate(text);
}

void EmailClass::SetDateNow() { SetDateTime(time(nullptr)); }

void EmailClass::RemoveHeader(const std::string& name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        if (EqualsIgnoringCase(it->Name, name)) {
            headers_.erase(it);
            headersChanged_ = 1;
            ParseRecipients();
            return;
        }
    }
}

void EmailClass::RemoveAllHeaders(const std::string& name) {
    const auto removed =
        std::erase_if(headers_, [&](const EmailSingleHeader& h) { return EqualsIgnoringCase(h.Name, name); });
    if (removed == 0) return;
    headersChanged_ = 1;
    ParseRecipients();
}

void EmailClass::AddRecipientHeader(int kind, const std::string& address) {
    AddHeader(kind == 0 ? "To" : "Cc", address);
}

void EmailClass::RemoveRecipientHeaders(int kind) { RemoveAllHeaders(kind == 0 ? "to" : "cc"); }

void EmailClass::RemoveAllRecipientHeaders() {
    RemoveRecipientHeaders(0);
    RemoveRecipientHeaders(1);
}

void EmailClass::ReplaceRecipientHeader(int kind, const std::string& address) {
    RemoveRecipientHeaders(kind);
    AddRecipientHeader(kind, address);
}

void EmailClass::ClearHeader() {
    header_.clear();
    joint_ = kEmptyLine;
    headers_.clear();
    headersChanged_ = 0;
    to_.RemoveAll();
    cc_.RemoveAll();
}

void EmailClass::ClearBody() {
    body_.clear();
    parts_.clear();
    mimeError_.clear();
}

void EmailClass::ClearMessage() {
    ClearHeader();
    ClearBody();
}

std::string EmailClass::GetHeaderParameter(const std::string& headerName,
                                           const std::string& parameterName) const {
    return GetMimeParameter(GetHeader(headerName), parameterName).value_or("");
}

std::string EmailClass::GetQuotedHeaderParameter(const std::string& headerName,
                                                 const std::string& parameterName) const {
    return GetHeaderParameter(headerName, parameterName);
}

std::string EmailClass::FormatDisplayAdress(const std::string& displayName, const std::string& address) {
    return "\"" + displayName + "\" <" + address + ">";
}

std::string EmailClass::GetAdressOnly(const std::string& entry) { return AddrSpecOf(entry); }

void EmailClass::SplitAddressLists(const CStringListEasy& texts, CStringListEasy& entries) {
    for (const std::string& text : texts) {
        std::string list(Trim(text, ", \t\r\n"));
        for (char& c : list) {
            if (c == '\r' || c == '\n') c = ',';
        }
        for (auto& entry : ParseAddressList(list)) entries.AddTail(std::move(entry.text));
    }
}

// ---------------------------------------------------------------------------------------
// MIME parts

std::string EmailClass::GetBoundary() const { return GetHeaderParameter("CONTENT-TYPE", "BOUNDARY"); }

void EmailClass::ParseMIME() {
    parts_.clear();
    mimeError_.clear();
    WalkBoundaries(BoundaryReadings(headers_), 0, body_.size(), 1);
}

// Each boundary a reader may take is walked: the parts any of them sees are checked.
void EmailClass::WalkBoundaries(const std::vector<std::string>& boundaries, size_t from, size_t to,
                                int depth) {
    if (boundaries.size() > kMaxBoundaries) {
        if (mimeError_.empty()) mimeError_ = "Die Email nennt zu viele MIME-Grenzen";
        return;
    }
    for (const std::string& boundary : boundaries) {
        SplitMIMEParts(boundary, from, to, depth);
        if (!mimeError_.empty()) return;
    }
}

void EmailClass::SplitMIMEParts(const std::string& boundary, size_t from, size_t to, int depth) {
    if (depth > kMaxMimeDepth) {
        if (mimeError_.empty()) mimeError_ = "Die MIME-Struktur der Email ist zu tief verschachtelt";
        return;
    }
    // A delimiter counts only at the start of a line: "\r\n--" + boundary, then either
    // "--" (the closing delimiter, after which nothing of this boundary counts) or
    // optional blanks and the line end.
    const std::string delimiter = "\r\n--" + boundary;
    struct Separator {
        size_t position;   // of the "\r\n" that begins the delimiter
        size_t textStart;  // after the separator line
    };
    std::vector<Separator> separators;
    size_t closing = std::string::npos;
    // Searched only inside the range, so nested parts cost no more than their own size.
    const std::string_view range(body_.data(), to);
    size_t p = from;
    while (true) {
        p = range.find(delimiter, p);
        if (p == std::string_view::npos) break;
        size_t after = p + delimiter.size();
        const bool close = body_.compare(after, 2, "--") == 0 && after + 2 <= to;
        size_t q = close ? after + 2 : after;
        while (q < to && (body_[q] == ' ' || body_[q] == '\t')) ++q;
        const bool lineEnds = q + 2 <= to && body_.compare(q, 2, "\r\n") == 0;
        if (close && (lineEnds || q == to)) {
            closing = p;
            break;
        }
        // "--b--x" closes nothing: readers walk on to the parts after it.
        if (!close && lineEnds) {
            separators.push_back({p, q + 2});
            p = q;  // that line end may begin the next delimiter (an empty part)
        } else {
            p += 1;  // "--boundaryX": another boundary that merely begins with this one
        }
    }
    // Without its closing delimiter the last part runs to the end of the range, as mail
    // programs show it; no part is left unchecked.
    const size_t last = closing != std::string::npos ? closing : to;
    for (size_t i = 0; i < separators.size(); ++i) {
        const size_t start = separators[i].textStart;
        const size_t end = i + 1 < separators.size() ? separators[i + 1].position : last;
        if (end < start) continue;
        AddPart("--" + boundary, separators[i].position + 4, start, end, depth);
        if (!mimeError_.empty()) return;
    }
}

// One part from its text range: its names, and the parts nested in it.
void EmailClass::AddPart(const std::string& separator, size_t boundaryPosition, size_t start, size_t end,
                         int depth) {
    if (depth > kMaxMimeDepth) {
        if (mimeError_.empty()) mimeError_ = "Die MIME-Struktur der Email ist zu tief verschachtelt";
        return;
    }
    if (parts_.size() >= kMaxMimeParts) {
        if (mimeError_.empty()) mimeError_ = "Die Email enthaelt zu viele MIME-Teile";
        return;
    }

    // Another boundary reading may have found this part already.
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
    const size_t blank = FindPartBlankLine(body_, start, end);
    std::string_view header;
    size_t contentStart = end;
    if (blank != std::string::npos) {
        header = std::string_view(body_).substr(start, blank > start ? blank - start : 0);
        contentStart = std::min(blank + 4, end);
    } else {
        header = std::string_view(body_).substr(start, end - start);
    }
    const auto fields = ParseHeaderFields(header);
    const std::vector<ParameterForm> nameForms = PartNameForms(fields);
    if (nameForms.size() > kMaxPartNames) {
        if (mimeError_.empty()) mimeError_ = "Ein MIME-Teil der Email nennt zu viele Dateinamen";
        return;
    }
    part.FileName = PartFileName(fields);
    for (const ParameterForm& form : nameForms) {
        if (part.FileName.empty()) part.FileName = form.value;
        for (std::string& reading : NameReadings(form)) {
            if (std::find(part.CheckNames.begin(), part.CheckNames.end(), reading) == part.CheckNames.end())
                part.CheckNames.push_back(std::move(reading));
        }
    }
    part.CheckName = DecodeEncodedWords(part.FileName);
    part.Size = part.FileName.empty() ? -1 : static_cast<int64_t>(end - contentStart);
    parts_.push_back(part);

    // Nested parts lie in the content only (a part that is all header has none); the
    // first delimiter may begin with the line end of the empty line.
    if (blank == std::string::npos) return;
    WalkBoundaries(BoundaryReadings(fields), blank + 2, end, depth + 1);
    // A message part holds a whole mail, which readers show with its own header's names
    // and parts. It has no separator line: its "boundary" is the line end before it.
    if (mimeError_.empty() && contentStart < end && IsMessagePart(fields))
        AddPart("", contentStart - 2, contentStart, end, depth + 1);
}

size_t EmailClass::FindPart(const std::string& fileName) const {
    for (size_t i = 0; i < parts_.size(); ++i) {
        if (!parts_[i].FileName.empty() && EqualsIgnoringCase(parts_[i].FileName, fileName)) return i;
    }
    return std::string::npos;
}

void EmailClass::GetAttachmentNames(CStringListEasy& names) const {
    names.RemoveAll();
    for (const auto& part : parts_) {
        if (!part.FileName.empty()) names.AddTail(part.FileName);
    }
}

int64_t EmailClass::GetAttachmentSize(const std::string& fileName) const {
    const size_t index = FindPart(fileName);
    return index != std::string::npos ? parts_[index].Size : -1;
}

int EmailClass::GetAttachmentCount() const {
    return static_cast<int>(
        std::count_if(parts_.begin(), parts_.end(), [](const MIMEPart& p) { return !p.FileName.empty(); }));
}

bool EmailClass::GetFirstAttachment(MIMEPart& part) const {
    for (const auto& p : parts_) {
        if (!p.FileName.empty()) {
            part = p;
            return true;
        }
    }
    return false;
}

bool EmailClass::ReplaceAttachmentByNotice(const std::string& fileName) {
    return ReplacePartByNotice(FindPart(fileName));
}

bool EmailClass::ReplacePartByNotice(size_t index) {
    if (index >= parts_.size()) return false;
    const MIMEPart* part = &parts_[index];
    const std::string newName = part->FileName + ".geloescht.txt";
    const std::string notice = "Content-Type: text/plain;\r\n\tname=" + QuoteHeaderValue(newName) +
                               "\r\nContent-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment;\r\n"
                               "\tfilename=" +
                               QuoteHeaderValue(newName) + "\r\n\r\nDer Anhang \"" +
                               WithoutLineBreaks(part->FileName) + "\" wurde von Zorvan geloescht.\r\n";
    std::string body;
    body.reserve(part->TextStart + notice.size() + (body_.size() - part->PartEnd));
    body.append(body_, 0, part->TextStart).append(notice).append(body_, part->PartEnd, std::string::npos);
    body_ = std::move(body);
    ParseMIME();
    return true;
}

std::string EmailClass::RenameAttachment(const std::string& fileName, const std::string& newFileName) {
    const size_t index = FindPart(fileName);
    if (index == std::string::npos) return "Der Anhang '" + fileName + "' wurde nicht gefunden";
    return RenamePart(index, newFileName);
}

std::string EmailClass::RenamePart(size_t index, const std::string& newFileName) {
    if (index >= parts_.size()) return "Der Anhang wurde nicht gefunden";
    const MIMEPart* part = &parts_[index];
    const std::string& fileName = part->FileName;

    // The part's header lines end at its first empty line (found as in the walk).
    const size_t start = part->TextStart;
    const size_t end = part->PartEnd;
    const size_t blank = FindPartBlankLine(body_, start, end);
    const size_t headerStop = blank != std::string::npos ? std::max(blank, start) : end;
    const std::string_view header = std::string_view(body_).substr(start, headerStop - start);
    const std::string_view rest = std::string_view(body_).substr(headerStop, end - headerStop);

    // Each header field with its continuation lines, as written.
    std::vector<std::string> fields;
    size_t position = 0;
    while (position < header.size()) {
        size_t lineEnd = header.find("\r\n", position);
        while (lineEnd != std::string_view::npos && lineEnd + 2 < header.size() &&
               (header[lineEnd + 2] == ' ' || header[lineEnd + 2] == '\t')) {
            lineEnd = header.find("\r\n", lineEnd + 2);
        }
        if (lineEnd == std::string_view::npos) lineEnd = header.size();
        fields.emplace_back(header.substr(position, lineEnd - position));
        position = lineEnd + 2;
    }

    const std::vector<std::string> nameForms = {"filename", "name"};
    const std::string quoted = QuoteHeaderValue(newFileName);
    bool disposition = false;
    for (std::string& field : fields) {
        const auto colon = field.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = Trim(std::string_view(field).substr(0, colon));
        const std::string value = field.substr(colon + 1);
        if (EqualsIgnoringCase(name, "Content-Disposition")) {
            field = field.substr(0, colon + 1) + TrimParameterEnd(RemoveMimeParameters(value, nameForms)) +
                    "; filename=" + quoted;
            disposition = true;
        } else if (EqualsIgnoringCase(name, "Content-Type")) {
            const bool hadName = GetMimeParameter(value, "name").has_value();
            std::string cleaned = RemoveMimeParameters(value, nameForms);
            if (hadName) cleaned = TrimParameterEnd(cleaned) + "; name=" + quoted;
            field = field.substr(0, colon + 1) + cleaned;
        }
    }
    if (!disposition) fields.push_back("Content-Disposition: attachment; filename=" + quoted);

    std::string newHeader;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) newHeader += "\r\n";
        newHeader += fields[i];
    }
    if (header.empty()) newHeader += "\r\n";  // the part had no header lines: keep its empty line
    // Every name a reader may see must be the new one, or nothing is changed.
    const std::vector<ParameterForm> newForms = PartNameForms(ParseHeaderFields(newHeader));
    if (newForms.empty() || std::any_of(newForms.begin(), newForms.end(), [&](const ParameterForm& form) {
            return form.value != WithoutLineBreaks(newFileName);
        })) {
        return "Der Anhang '" + fileName + "' konnte nicht umbenannt werden";
    }

    std::string body;
    body.reserve(body_.size() + newHeader.size());
    body.append(body_, 0, start).append(newHeader).append(rest).append(body_, end, std::string::npos);
    body_ = std::move(body);
    ParseMIME();
    return "";
}

void EmailClass::RemoveAllAttachments() {
    CStringListEasy names;
    GetAttachmentNames(names);
    for (const std::string& name : names) ReplaceAttachmentByNotice(name);
}
