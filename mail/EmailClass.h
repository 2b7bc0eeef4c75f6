// One mail message as the service reads, changes and writes it: the header text and
// the body text as they travel, the parsed header fields, the To and Cc lists and the
// MIME parts. The class works on the raw 8-bit text: it never decodes encoded words or
// transfer encodings, so a CRLF mail whose headers are not changed leaves byte for byte
// as it came.
//
// Text that arrives with bare LF or bare CR line ends (dropped files, external
// programs) is normalised to CRLF when it is set or loaded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringListEasy.h"
#include "platform/DurableFile.h"

struct EmailSingleHeader {
    std::string Name;
    std::string Value;
};

// One part of a multipart body. Positions are in the body text as stored (which starts
// with the "\r\n" that SetBody puts in front).
struct MIMEPart {
    std::string Separator;        // "--" + boundary
    size_t BoundaryPosition = 0;  // where the boundary text of the separator line starts
    size_t TextStart = 0;         // where the part's own text (its header) starts
    size_t PartEnd = 0;           // where the "\r\n" before the next delimiter starts
    std::string FileName;         // as written (quoted string unescaped, RFC 2231 decoded)
    std::string CheckName;        // FileName with encoded words decoded: for extension checks
    int64_t Size = -1;            // content length after the part's empty line; -1 without a name
    // Every reading of every name the part carries (readers differ in the one they show):
    // the attachment check must see them all.
    std::vector<std::string> CheckNames;
    // Readers may read the part's name or the parameters of its Content-Type or
    // Content-Disposition differently from the readings above (controls or invisible
    // characters in a name, a charset the check does not know, comments or quotes that
    // readers split differently): the check cannot tell what a reader shows.
    bool Unclear = false;
    // The mail's own header names it: the part is the whole body, and the positions and
    // the separator are unused. A notice or a rename changes the mail's header.
    bool TopLevel = false;
};

class EmailClass {
  public:
    // Nesting depth and number of parts the MIME walk takes; a mail beyond them is
    // reported (MimeLimitExceeded) rather than passed on half checked.
    static constexpr int kMaxMimeDepth = 16;
    static constexpr size_t kMaxMimeParts = 500;
    // Names one part may carry, and boundaries one Content-Type may give, before the walk
    // reports the mail as beyond its bounds.
    static constexpr size_t kMaxPartNames = 64;
    static constexpr size_t kMaxBoundaries = 4;
    // The work the MIME walk and the renames of one mail may do together: units (about one
    // per byte looked at) per byte of the mail, and a base for small mails. Beyond it the
    // walk stops and the mail counts as beyond its bounds. A stop of the service
    // (StopRequested) ends a walk that has done more than kQuickWork.
    static constexpr size_t kWorkPerByte = 128;
    static constexpr size_t kWorkBase = size_t{1} << 20;
    static constexpr size_t kQuickWork = size_t{1} << 20;

    // Text in and out. SetText splits at the first empty line; a text without one has
    // its leading run of header fields (with their continuation lines) as header, and
    // GetText gives it back without an empty line as long as no header is changed.
    void SetText(std::string text);
    void SetHeaderAndBody(std::string header, std::string body);
    void SetHeaderText(std::string text);
    void SetBody(std::string text);
    std::string GetText();
    std::string GetHeaderTextTrimmed();
    std::string GetBodyTextTrimmed() const;
    // The length GetText() would have, without building it.
    size_t GetTextLength();
    // Header and body without the line break or empty line between them.
    size_t GetContentLength();
    // "" or the error text; on a read error the message is left empty.
    std::string LoadEmailFromFile(const std::string& fileName);
    // Writes GetText() through a temporary file and a rename; "" or the error text.
    std::string SaveToFile(const std::string& fileName,
                           platform::Durability durability = platform::Durability::Now);

    // Headers. Names compare without regard to case.
    std::string GetHeader(const std::string& name) const;
    std::string GetSubject() const { return GetHeader("Subject"); }
    std::string GetFrom() const { return GetHeader("from"); }
    std::string GetDate() const { return GetHeader("date"); }
    void SetHeader(const std::string& name, const std::string& value);
    void AddHeader(const std::string& name, const std::string& value);
    void SetSubject(const std::string& value) { SetHeader("subject", value); }
    void SetFrom(const std::string& value) { SetHeader("from", value); }
    void AddToHeader(const std::string& value) { AddHeader("To", value); }
    void SetDate(const std::string& value) { SetHeader("date", value); }
    void SetDateTime(int64_t time);
    void SetDateNow();
    void AddCcHeader(const std::string& value) { AddHeader("Cc", value); }
    void RemoveHeader(const std::string& name);
    void RemoveToHeaders() { RemoveAllHeaders("to"); }
    void RemoveCcHeaders() { RemoveAllHeaders("cc"); }
    // Kind 0 To, 1 Cc.
    void AddRecipientHeader(int kind, const std::string& address);
    void RemoveRecipientHeaders(int kind);
    void RemoveAllRecipientHeaders();
    void ReplaceRecipientHeader(int kind, const std::string& address);
    void ClearHeader();
    void ClearBody();
    void ClearMessage();
    const std::vector<EmailSingleHeader>& GetHeaders() const { return headers_; }

    // The named parameter of a header's value (RFC 2045 and 2231); "" when absent.
    std::string GetHeaderParameter(const std::string& headerName, const std::string& parameterName) const;
    std::string GetQuotedHeaderParameter(const std::string& headerName,
                                         const std::string& parameterName) const;
    static std::string FormatDisplayAdress(const std::string& displayName, const std::string& address);

    // Recipients: the entries of every To and Cc header, as written.
    int GetToCount() const { return to_.GetCount(); }
    int GetCcCount() const { return cc_.GetCount(); }
    std::string GetToAdress(int position) const { return to_.GetStringAt(position); }
    std::string GetCcAdress(int position) const { return cc_.GetStringAt(position); }
    // The plain address of an entry.
    static std::string GetAdressOnly(const std::string& entry);
    // The entries of several address-list texts.
    static void SplitAddressLists(const CStringListEasy& texts, CStringListEasy& entries);

    // MIME parts. A mail whose own header names a file counts as a part of its own, the
    // first, as mail readers show it as an attachment.
    void ParseMIME();
    std::string GetBoundary() const;
    const std::vector<MIMEPart>& GetParts() const { return parts_; }
    void GetAttachmentNames(CStringListEasy& names) const;
    int64_t GetAttachmentSize(const std::string& fileName) const;
    int GetAttachmentCount() const;
    bool GetFirstAttachment(MIMEPart& part) const;
    // The first part named `fileName` (without regard to case) becomes a short text part
    // saying it was removed. False when no part has that name.
    bool ReplaceAttachmentByNotice(const std::string& fileName);
    // The first part named `fileName` gets `newFileName` in its header parameters. ""
    // on success, else why nothing was renamed. An Unclear part gets its Content-Type and
    // Content-Disposition written anew, with nothing of their old parameters.
    std::string RenameAttachment(const std::string& fileName, const std::string& newFileName);
    // The same for the part at `index` of GetParts(). Renaming keeps the part list's
    // order; a notice drops the parts nested in the replaced one, so a caller that
    // replaces several goes from the last to the first.
    // `shownName`, when given, stands for the part's name in the notice.
    bool ReplacePartByNotice(size_t index, const std::string& shownName = "");
    std::string RenamePart(size_t index, const std::string& newFileName);
    void RemoveAllAttachments();
    // True when the MIME walk stopped at its bounds (depth, parts, names, boundaries, its
    // work), or met a boundary that readers may read differently; the text says which.
    bool MimeLimitExceeded() const { return !mimeError_.empty(); }
    const std::string& GetMimeError() const { return mimeError_; }
    // True when a stop of the service ended the walk or a rename: the parts are unknown.
    bool MimeWalkStopped() const { return stopped_; }
    // The work done on the mail's MIME structure since its body was set.
    size_t GetMimeWork() const { return work_; }

  private:
    // Header, joint and body as GetText() joins them.
    std::array<std::string_view, 3> TextPieces();
    // The header block and the body as GetText() gives them.
    std::string_view HeaderPiece();
    std::string_view BodyPiece() const;
    // The header block replaced by `header` (without its last line end) and parsed again.
    void ReplaceHeaderText(std::string header);
    void ParseHeaderText();
    void ParseRecipients();
    void RemoveAllHeaders(const std::string& name);
    // Adds `units` of work; false (the walk's error set) past the budget or at a stop.
    bool Spend(size_t units);
    void SetMimeError(const char* text);
    std::vector<std::string> Boundaries(const std::vector<EmailSingleHeader>& fields);
    void WalkBoundaries(const std::vector<std::string>& boundaries, size_t from, size_t to, int depth);
    void SplitMIMEParts(const std::string& boundary, size_t from, size_t to, int depth);
    void AddTopLevelPart();
    // The names `fields` give `part`; false (the walk's error set) when there are too many.
    bool TakePartNames(const std::vector<EmailSingleHeader>& fields, MIMEPart& part);
    void AddPart(const std::string& separator, size_t boundaryPosition, size_t start, size_t end, int depth);
    size_t FindPart(const std::string& fileName) const;

    static constexpr std::string_view kEmptyLine = "\r\n\r\n";
    static constexpr std::string_view kLineEnd = "\r\n";

    std::string header_;
    std::string body_;
    // What GetText() puts between header and body: the empty line, or for a text that had
    // none, what it held there ("\r\n" after a header line, "" when header or body is empty).
    std::string_view joint_ = kEmptyLine;
    std::vector<EmailSingleHeader> headers_;
    CStringListEasy to_;
    CStringListEasy cc_;
    std::vector<MIMEPart> parts_;
    std::string mimeError_;
    size_t work_ = 0;
    size_t workBudget_ = kWorkBase;
    bool stopped_ = false;
};

// Makes every line end CRLF: a bare LF or a bare CR becomes "\r\n". CRLF text is left
// as it is (and not copied).
void NormalizeLineEnds(std::string& text);
