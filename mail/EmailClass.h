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
#include "mail/MimeWalk.h"
#include "platform/DurableFile.h"

class EmailClass {
  public:
    // The bounds of the MIME walk (MimeWalk says what each bounds).
    static constexpr int kMaxMimeDepth = MimeWalk::kMaxMimeDepth;
    static constexpr size_t kMaxMimeParts = MimeWalk::kMaxMimeParts;
    static constexpr size_t kMaxPartNames = MimeWalk::kMaxPartNames;
    static constexpr size_t kMaxBoundaries = MimeWalk::kMaxBoundaries;
    static constexpr size_t kWorkPerByte = MimeWalk::kWorkPerByte;
    static constexpr size_t kWorkBase = MimeWalk::kWorkBase;
    static constexpr size_t kQuickWork = MimeWalk::kQuickWork;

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
    const std::vector<MIMEPart>& GetParts() const { return mime_.Parts(); }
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
    // Files inside text bodies (uuencoded and yEnc blocks), in body order.
    const std::vector<BodyFile>& GetBodyFiles() const { return mime_.BodyFiles(); }
    // Changes files of GetBodyFiles() in one go: with `remove`, the block from its begin line
    // to its end line becomes one line saying that `name` was removed; otherwise the name in
    // its begin line becomes `name`. Every other byte stays. False, with nothing changed,
    // past the work budget or for a file in an encoded text.
    struct BodyFileChange {
        size_t index;
        bool remove;
        std::string name;
    };
    bool ChangeBodyFiles(const std::vector<BodyFileChange>& changes);
    // True when the MIME walk stopped at its bounds (depth, parts, names, boundaries, its
    // work), or met a boundary that readers may read differently; the text says which.
    bool MimeLimitExceeded() const { return !mime_.Error().empty(); }
    const std::string& GetMimeError() const { return mime_.Error(); }
    // True when a stop of the service ended the walk or a rename: the parts are unknown.
    bool MimeWalkStopped() const { return mime_.Stopped(); }
    // The work done on the mail's MIME structure since its body was set.
    size_t GetMimeWork() const { return mime_.Work(); }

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
    // The parts, and the work budget the walk shares with the renames.
    MimeWalk mime_;
};

// Makes every line end CRLF: a bare LF or a bare CR becomes "\r\n". CRLF text is left
// as it is (and not copied).
void NormalizeLineEnds(std::string& text);
