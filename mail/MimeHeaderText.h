// Readings of header text that the MIME walk shares with the header changes and the renames
// of EmailClass. Only the mail layer's own sources include it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mail/HeaderSyntax.h"
#include "mail/MimeWalk.h"

namespace mime_text {

inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// One field of a header block as written: from its first line to the end of its last
// continuation line (a line beginning with a blank or a tab continues the one before it).
// Continuation lines before the first field make a span of their own.
struct FieldSpan {
    size_t begin;
    size_t end;
};

std::vector<FieldSpan> FieldSpans(std::string_view text);

// Folded header lines joined: a continuation line is joined to its field by "\r\n\t";
// continuation lines before the first field are dropped.
std::vector<EmailSingleHeader> ParseHeaderFields(std::string_view text);

// The value of the first field named `name` (without regard to case); "" when there is none.
std::string HeaderValue(const std::vector<EmailSingleHeader>& headers, std::string_view name);

// Every name a part carries, since readers differ in the one they take: filename and name
// of every Content-Disposition and Content-Type field, each form as written and as a loose
// reader takes it (GetParameterReadings).
std::vector<ParameterForm> PartNameForms(const std::vector<EmailSingleHeader>& headers);

// A part's text [start, end) cut into its header [start, headerEnd) and its content
// [contentStart, end). Without an empty line the part is all header and has no content.
struct PartLayout {
    size_t blank;  // FindPartBlankLine
    size_t headerEnd;
    size_t contentStart;
};

PartLayout LayoutOf(std::string_view body, size_t start, size_t end);

}  // namespace mime_text
