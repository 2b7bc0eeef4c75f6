#include "mail/EmailClass.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>

#include "foundation/FileRoutines.h"
#include "foundation/TextRoutines.h"
#include "mail/HeaderSyntax.h"
#include "mail/MimeHeaderText.h"
#include "platform/Text.h"

namespace {

using platform::TrimSet;
using namespace mime_text;

// A header block cut into its fields as written, so that fields can be changed, and fields
// added behind the last one, while every other byte stays as it was.
struct WrittenHeader {
    std::vector<std::string> fields;   // each with its continuation lines
    std::vector<std::string> between;  // the text before, between and after the fields
    std::vector<std::string> added;

    explicit WrittenHeader(std::string_view block) {
        size_t position = 0;
        for (const FieldSpan& span : FieldSpans(block)) {
            between.emplace_back(block.substr(position, span.begin - position));
            fields.emplace_back(block.substr(span.begin, span.end - span.begin));
            position = span.end;
        }
        between.emplace_back(block.substr(position));
    }

    // Drops field `i` with the line end that joined it to its neighbour.
    void Remove(size_t i) {
        fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(i));
        between.erase(between.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 1 : i));
    }

    std::string Text() const {
        std::string text;
        for (size_t i = 0; i < fields.size(); ++i) text.append(between[i]).append(fields[i]);
        bool any = !fields.empty();
        for (const std::string& field : added) {
            if (any) text += "\r\n";
            text += field;
            any = true;
        }
        return text.append(between.back());
    }
};

// The name of a field as written, "" when it has no colon or is a continuation line that
// stands before the first field.
std::string_view FieldName(std::string_view field) {
    if (field.empty() || IsBlankOrTab(field.front())) return {};
    const size_t colon = field.find(':');
    return colon == std::string_view::npos ? std::string_view() : TrimSet(field.substr(0, colon));
}

// Removes every trailing blank, tab and ";" so that a parameter can be appended cleanly.
std::string TrimParameterEnd(std::string value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == ';' ||
                              value.back() == '\r' || value.back() == '\n')) {
        value.pop_back();
    }
    return value;
}

std::string WithoutLineBreaks(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return text;
}

// Whether a name goes into a header as a plain quoted string: printable ASCII without the
// characters a loose reader takes for the end of a value or the start of another one.
bool IsPlainName(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != ';' && c != '=';
    });
}

// The name as RFC 2231 continuations of `filename`: UTF-8, percent-encoded, sections short
// enough for a header line.
std::string ExtendedFileName(const std::string& name) {
    static constexpr std::string_view kKept = "!#$&+-.^_`|~";
    static constexpr size_t kSection = 56;
    std::vector<std::string> sections(1);
    for (const char c : AsUtf8(name)) {
        const auto u = static_cast<unsigned char>(c);
        std::string piece;
        if (std::isalnum(u) && u < 0x80) {
            piece = std::string(1, c);
        } else if (kKept.find(c) != std::string_view::npos) {
            piece = std::string(1, c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            piece = {'%', kHex[u >> 4], kHex[u & 0x0f]};
        }
        if (sections.back().size() + piece.size() > kSection) sections.emplace_back();
        sections.back() += piece;
    }
    if (sections.size() == 1) return "filename*=UTF-8''" + sections[0];
    std::string text;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) text += ";\r\n\t";
        text += "filename*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "") + sections[i];
    }
    return text;
}

// The name as RFC 2047 encoded words in a quoted string: UTF-8 in base64, each word whole
// characters and at most 75 characters long, folded between words.
std::string EncodedWordName(const std::string& name) {
    static constexpr size_t kWordBytes = 42;  // 56 base64 characters
    const std::string utf8 = AsUtf8(name);
    std::string text = "\"";
    for (size_t at = 0; at < utf8.size();) {
        const size_t length = platform::Utf8CutPosition(std::string_view(utf8).substr(at), kWordBytes);
        const size_t take = length > 0 ? length : std::min(kWordBytes, utf8.size() - at);
        if (at > 0) text += "\r\n\t";
        text += "=?UTF-8?B?" + platform::Base64Encode(std::string_view(utf8).substr(at, take)) + "?=";
        at += take;
    }
    return text + "\"";
}

// The parameter `filename` or `name` that names a part `name`, with the ';' that joins it to
// the parameters before it: a quoted string where the name is plain, else in the 7-bit forms
// readers decode (RFC 2231 for filename, RFC 2047 for name) on lines of their own.
std::string NameParameter(std::string_view parameter, const std::string& name) {
    const std::string clean = WithoutLineBreaks(name);
    if (IsPlainName(clean)) return "; " + std::string(parameter) + "=" + QuoteHeaderValue(clean);
    return ";\r\n\t" + (parameter == "filename" ? ExtendedFileName(clean) : "name=" + EncodedWordName(clean));
}

// The header fields of the text part that takes the place of a removed attachment.
std::vector<EmailSingleHeader> NoticeFields(const std::string& newName) {
    const bool ascii = std::all_of(newName.begin(), newName.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Written as ever for a plain name: each parameter on a line of its own.
    const auto onItsLine = [](std::string parameter) {
        return parameter.starts_with("; ") ? ";\r\n\t" + parameter.substr(2) : parameter;
    };
    return {{"Content-Type", std::string(ascii ? "text/plain" : "text/plain; charset=UTF-8") +
                                 onItsLine(NameParameter("name", newName))},
            {"Content-Transfer-Encoding", ascii ? "7bit" : "8bit"},
            {"Content-Disposition", "attachment" + onItsLine(NameParameter("filename", newName))}};
}

std::string NoticeText(const std::string& fileName) {
    return "Der Anhang \"" + WithoutLineBreaks(AsUtf8(fileName)) + "\" wurde von Zorvan geloescht.\r\n";
}

// The media type of a Content-Type value when it is a plain "type/subtype", else the type
// for any bytes.
std::string PlainMediaType(std::string_view value) {
    const std::string_view type = TrimSet(value.substr(0, value.find(';')));
    const size_t slash = type.find('/');
    const bool plain = slash != std::string_view::npos && slash > 0 && slash + 1 < type.size() &&
                       std::all_of(type.begin(), type.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' ||
                                  c == '.' || c == '+' || c == '_';
                       });
    return plain ? std::string(type) : "application/octet-stream";
}

// A part header with the parameters that name the part set to `newFileName` (a
// Content-Disposition field added when there is none); none when a reader would still see
// another name. Every field but the changed ones stays as written.
// With `rewrite` (for parameters whose old names a loose reader still finds), those two
// fields are written anew with nothing but the new name: nothing of their old parameters is
// left for a reader to read otherwise.
std::optional<std::string> RenamedHeader(std::string_view header, const std::string& newFileName,
                                         bool rewrite) {
    const std::vector<std::string> nameForms = {"filename", "name"};
    const std::string filename = NameParameter("filename", newFileName);
    const std::string name = NameParameter("name", newFileName);
    WrittenHeader written(header);
    bool disposition = false;
    for (std::string& field : written.fields) {
        const std::string_view fieldName = FieldName(field);
        if (fieldName.empty()) continue;
        const size_t colon = field.find(':');
        const std::string value = field.substr(colon + 1);
        if (rewrite && EqualsIgnoringCase(fieldName, "Content-Disposition")) {
            field = "Content-Disposition: attachment" + filename;
            disposition = true;
        } else if (rewrite && EqualsIgnoringCase(fieldName, "Content-Type")) {
            field = "Content-Type: " + PlainMediaType(value) + name;
        } else if (EqualsIgnoringCase(fieldName, "Content-Disposition")) {
            field = field.substr(0, colon + 1) + TrimParameterEnd(RemoveMimeParameters(value, nameForms)) +
                    filename;
            disposition = true;
        } else if (EqualsIgnoringCase(fieldName, "Content-Type")) {
            const bool hadName = GetMimeParameter(value, "name").has_value();
            std::string cleaned = RemoveMimeParameters(value, nameForms);
            if (hadName) cleaned = TrimParameterEnd(cleaned) + name;
            field = field.substr(0, colon + 1) + cleaned;
        }
    }
    if (!disposition) written.added.push_back("Content-Disposition: attachment" + filename);
    std::string renamed = written.Text();
    // Every name a reader may see must be the new one, or nothing is changed.
    const std::string expected = AsUtf8(WithoutLineBreaks(newFileName));
    const std::vector<ParameterForm> newForms = PartNameForms(ParseHeaderFields(renamed));
    if (newForms.empty() || std::any_of(newForms.begin(), newForms.end(), [&](const ParameterForm& form) {
            // The encoded words of the name parameter decoded; RFC 2231 values are decoded already.
            const bool encodedWords = !IsPlainName(expected) && form.charset.empty();
            return (encodedWords ? DecodeEncodedWords(form.value) : form.value) != expected;
        })) {
        return std::nullopt;
    }
    return renamed;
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
    if (text.starts_with("\r\n")) {
        // An empty first line ends an empty header: what follows it is the body, so a
        // header added later goes in front of that line rather than of another one.
        text.erase(0, 2);
        SetHeaderAndBody("", std::move(text));
        joint_ = kLineEnd;
        return;
    }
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
    // One budget for the walk and every rename of this body.
    mime_.StartBudget(body_.size() + header_.size());
    ParseMIME();
}

std::string_view EmailClass::HeaderPiece() {
    std::string_view header = header_;
    if (header.ends_with("\r\n")) header.remove_suffix(2);
    return header;
}

std::string_view EmailClass::BodyPiece() const {
    std::string_view body = body_;
    if (body.starts_with("\r\n")) body.remove_prefix(2);
    if (body.ends_with("\r\n")) body.remove_suffix(2);
    return body;
}

std::array<std::string_view, 3> EmailClass::TextPieces() {
    const std::string_view header = HeaderPiece();
    return {header, joint_, BodyPiece()};
}

std::string EmailClass::GetText() {
    const auto pieces = TextPieces();
    std::string text;
    text.reserve(pieces[0].size() + pieces[1].size() + pieces[2].size());
    for (const std::string_view piece : pieces) text.append(piece);
    return text;
}

std::string EmailClass::GetHeaderTextTrimmed() { return std::string(HeaderPiece()); }

std::string EmailClass::GetBodyTextTrimmed() const { return std::string(BodyPiece()); }

size_t EmailClass::GetTextLength() {
    const size_t header = HeaderPiece().size();
    return header + joint_.size() + BodyPiece().size();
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
    ParseRecipients();
}

void EmailClass::ReplaceHeaderText(std::string header) {
    header_ = std::move(header);
    header_ += "\r\n";
    ParseHeaderText();
    joint_ = kEmptyLine;  // a changed header block always ends at an empty line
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

std::string EmailClass::GetHeader(const std::string& name) const { return HeaderValue(headers_, name); }

// Header changes are made in the header as written: every other line, odd ones included
// (a continuation line before the first field, a line that is no field), stays as it was.
void EmailClass::SetHeader(const std::string& name, const std::string& value) {
    WrittenHeader written(HeaderPiece());
    for (std::string& field : written.fields) {
        const std::string_view fieldName = FieldName(field);
        if (!EqualsIgnoringCase(fieldName, name)) continue;
        field = std::string(fieldName) + ": " + value;
        ReplaceHeaderText(written.Text());
        return;
    }
    AddHeader(name, value);
}

void EmailClass::AddHeader(const std::string& name, const std::string& value) {
    WrittenHeader written(HeaderPiece());
    written.added.push_back(name + ": " + value);
    ReplaceHeaderText(written.Text());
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
    WrittenHeader written(HeaderPiece());
    for (size_t i = 0; i < written.fields.size(); ++i) {
        if (!EqualsIgnoringCase(FieldName(written.fields[i]), name)) continue;
        written.Remove(i);
        ReplaceHeaderText(written.Text());
        return;
    }
}

void EmailClass::RemoveAllHeaders(const std::string& name) {
    WrittenHeader written(HeaderPiece());
    bool removed = false;
    for (size_t i = written.fields.size(); i-- > 0;) {
        if (!EqualsIgnoringCase(FieldName(written.fields[i]), name)) continue;
        written.Remove(i);
        removed = true;
    }
    if (removed) ReplaceHeaderText(written.Text());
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
    to_.RemoveAll();
    cc_.RemoveAll();
}

void EmailClass::ClearBody() {
    body_.clear();
    mime_.Clear();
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
        std::string list(TrimSet(text, ", \t\r\n"));
        for (char& c : list) {
            if (c == '\r' || c == '\n') c = ',';
        }
        for (auto& entry : ParseAddressList(list)) entries.AddTail(std::move(entry.text));
    }
}

// ---------------------------------------------------------------------------------------
// MIME parts

std::string EmailClass::GetBoundary() const { return GetHeaderParameter("CONTENT-TYPE", "BOUNDARY"); }

void EmailClass::ParseMIME() { mime_.Walk(headers_, header_.size(), body_, BodyPiece().size()); }

size_t EmailClass::FindPart(const std::string& fileName) const {
    for (size_t i = 0; i < GetParts().size(); ++i) {
        if (!GetParts()[i].FileName.empty() && EqualsIgnoringCase(GetParts()[i].FileName, fileName)) return i;
    }
    return std::string::npos;
}

void EmailClass::GetAttachmentNames(CStringListEasy& names) const {
    names.RemoveAll();
    for (const auto& part : GetParts()) {
        if (!part.FileName.empty()) names.AddTail(part.FileName);
    }
}

int64_t EmailClass::GetAttachmentSize(const std::string& fileName) const {
    const size_t index = FindPart(fileName);
    return index != std::string::npos ? GetParts()[index].Size : -1;
}

int EmailClass::GetAttachmentCount() const {
    const std::vector<MIMEPart>& parts = GetParts();
    return static_cast<int>(
        std::count_if(parts.begin(), parts.end(), [](const MIMEPart& p) { return !p.FileName.empty(); }));
}

bool EmailClass::GetFirstAttachment(MIMEPart& part) const {
    for (const auto& p : GetParts()) {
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

bool EmailClass::ReplacePartByNotice(size_t index, const std::string& shownName) {
    if (index >= GetParts().size()) return false;
    const MIMEPart& part = GetParts()[index];
    const std::string& name = shownName.empty() ? part.FileName : shownName;
    const std::string newName = name + ".geloescht.txt";
    const std::string text = NoticeText(name);
    const std::vector<EmailSingleHeader> noticeFields = NoticeFields(newName);
    if (part.TopLevel) {
        // The mail's own fields that describe its content become the notice's; the others
        // stay as written.
        WrittenHeader written(HeaderPiece());
        std::vector<bool> placed(noticeFields.size());
        for (std::string& field : written.fields) {
            for (size_t i = 0; i < noticeFields.size(); ++i) {
                if (!EqualsIgnoringCase(FieldName(field), noticeFields[i].Name)) continue;
                field = noticeFields[i].Name + ": " + noticeFields[i].Value;
                placed[i] = true;
            }
        }
        for (size_t i = 0; i < noticeFields.size(); ++i) {
            if (!placed[i]) written.added.push_back(noticeFields[i].Name + ": " + noticeFields[i].Value);
        }
        ReplaceHeaderText(written.Text());
        SetBody(text);
        return true;
    }
    if (!mime_.Spend(body_.size())) return false;
    std::string notice;
    for (const EmailSingleHeader& field : noticeFields) notice += field.Name + ": " + field.Value + "\r\n";
    notice += "\r\n" + text;
    std::string body;
    body.reserve(part.TextStart + notice.size() + (body_.size() - part.PartEnd));
    body.append(body_, 0, part.TextStart).append(notice).append(body_, part.PartEnd, std::string::npos);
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
    if (index >= GetParts().size()) return "Der Anhang wurde nicht gefunden";
    const MIMEPart& part = GetParts()[index];
    const std::string failure = "Der Anhang '" + part.FileName + "' konnte nicht umbenannt werden";
    if (!mime_.Spend(body_.size())) return failure;
    // In place where that leaves no old name to read, else the two fields written anew.
    const auto renamed = [&](std::string_view header) {
        std::optional<std::string> edited;
        if (!part.Unclear) edited = RenamedHeader(header, newFileName, false);
        return edited ? edited : RenamedHeader(header, newFileName, true);
    };
    if (part.TopLevel) {
        std::optional<std::string> header = renamed(HeaderPiece());
        if (!header) return failure;
        ReplaceHeaderText(std::move(*header));
        ParseMIME();
        return "";
    }

    // The part's header lines end at its first empty line (found as in the walk).
    const size_t start = part.TextStart;
    const size_t end = part.PartEnd;
    const PartLayout layout = LayoutOf(body_, start, end);
    const std::string_view header = std::string_view(body_).substr(start, layout.headerEnd - start);
    std::optional<std::string> newHeader = renamed(header);
    if (!newHeader) return failure;
    if (header.empty()) *newHeader += "\r\n";  // the part had no header lines: keep its empty line

    std::string body;
    body.reserve(body_.size() + newHeader->size());
    body.append(body_, 0, start).append(*newHeader).append(body_, layout.headerEnd, std::string::npos);
    body_ = std::move(body);
    ParseMIME();
    return "";
}

bool EmailClass::ChangeBodyFiles(const std::vector<BodyFileChange>& changes) {
    const std::vector<BodyFile>& files = GetBodyFiles();
    std::vector<BodyFileChange> ordered;
    for (const BodyFileChange& change : changes) {
        if (change.index >= files.size()) continue;
        if (files[change.index].Encoded) return false;
        ordered.push_back(change);
    }
    if (ordered.empty()) return true;
    if (!mime_.Spend(body_.size())) return false;
    std::sort(ordered.begin(), ordered.end(),
              [](const BodyFileChange& a, const BodyFileChange& b) { return a.index < b.index; });
    std::string body;
    body.reserve(body_.size() + 64 * ordered.size());
    size_t done = 0;  // what of the old body is in the new one
    for (const BodyFileChange& change : ordered) {
        const BodyFile& file = files[change.index];
        // A begin line inside a block removed already went with it.
        const size_t from = change.remove ? file.BlockStart : file.NameStart;
        if (from < done) continue;
        body.append(body_, done, from - done);
        if (change.remove) {
            std::string notice = NoticeText(change.name);
            notice.resize(notice.size() - kLineEnd.size());  // the block's own line end stays
            body += notice;
            done = file.BlockEnd;
        } else {
            body += WithoutLineBreaks(change.name);
            done = file.NameEnd;
        }
    }
    body.append(body_, done, std::string::npos);
    body_ = std::move(body);
    ParseMIME();
    return true;
}

void EmailClass::RemoveAllAttachments() {
    CStringListEasy names;
    GetAttachmentNames(names);
    for (const std::string& name : names) ReplaceAttachmentByNotice(name);
}
