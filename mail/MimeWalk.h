// The walk through the MIME structure of a mail: the parts of a multipart body, nested
// ones and message parts included, each with every name a reader may show for it, and the
// files readers show inside its texts. The walk and the renames of one mail's body share one
// budget of work, so that no mail, however it is built, costs more than its size allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // No reading rules out what readers show of a name: it names a charset the check does
    // not know (readers know aliases of their own).
    bool Unclear = false;
    // The mail's own header names it: the part is the whole body, and the positions and
    // the separator are unused. A notice or a rename changes the mail's header.
    bool TopLevel = false;
};

// A file inside a text body that mail readers show as an attachment: a uuencoded block
// ("begin 644 name") or a yEnc block ("=ybegin ... name=name"). Positions are in the body
// text as stored, like those of MIMEPart.
struct BodyFile {
    size_t BlockStart = 0;  // where its begin line starts
    size_t NameStart = 0;   // its name in the begin line: up to the end of that line
    size_t NameEnd = 0;
    size_t BlockEnd = 0;  // the end of its end line ("end", "=yend"), or of the text without one
    std::string Name;     // as written
    // Found in the decoded text of a base64 or quoted-printable part: the positions are
    // those of that part's content, and nothing can be changed in place.
    bool Encoded = false;
};

class MimeWalk {
  public:
    // Nesting depth and number of parts the MIME walk takes; a mail beyond them is
    // reported (Error()) rather than passed on half checked.
    static constexpr int kMaxMimeDepth = 16;
    static constexpr size_t kMaxMimeParts = 500;
    // Names one part may carry, and boundaries one Content-Type may give, before the walk
    // reports the mail as beyond its bounds.
    static constexpr size_t kMaxPartNames = 64;
    static constexpr size_t kMaxBoundaries = 4;
    // Files inside text bodies the walk takes before it reports the mail as beyond its bounds.
    static constexpr size_t kMaxBodyFiles = 500;
    // The work the MIME walk and the renames of one mail may do together: units (about one
    // per byte looked at) per byte of the mail, and a base for small mails. Beyond it the
    // walk stops and the mail counts as beyond its bounds. A stop of the service
    // (StopRequested) ends a walk that has done more than kQuickWork.
    static constexpr size_t kWorkPerByte = 128;
    static constexpr size_t kWorkBase = size_t{1} << 20;
    static constexpr size_t kQuickWork = size_t{1} << 20;
    // The work units per byte of a part's names for their readings.
    static constexpr size_t kNameReadingWork = 32;

    // A new body: the budget is set for a mail of `mailSize` bytes (header and body).
    void StartBudget(size_t mailSize);
    // No body: no parts, no error, no work done.
    void Clear();
    // The parts of the mail with the header fields `headers` (a header block of
    // `headerSize` bytes) and the body as stored. `shownBodySize` is the size of the body
    // as given out: the size of a part named by the mail's own header.
    void Walk(const std::vector<EmailSingleHeader>& headers, size_t headerSize, std::string_view body,
              size_t shownBodySize);
    // Adds `units` of work; false (the walk's error set) past the budget or at a stop.
    bool Spend(size_t units);

    const std::vector<MIMEPart>& Parts() const { return parts_; }
    // The files inside text bodies, in the order of their begin lines.
    const std::vector<BodyFile>& BodyFiles() const { return bodyFiles_; }
    // "" or why the walk stopped at its bounds.
    const std::string& Error() const { return mimeError_; }
    // True when a stop of the service ended the walk or a rename.
    bool Stopped() const { return stopped_; }
    size_t Work() const { return work_; }

  private:
    void SetMimeError(const char* text);
    std::vector<std::string> Boundaries(const std::vector<EmailSingleHeader>& fields);
    void WalkBoundaries(const std::vector<std::string>& boundaries, size_t from, size_t to, int depth,
                        bool digest);
    void SplitMIMEParts(const std::string& boundary, size_t from, size_t to, int depth, bool digest);
    void AddTopLevelPart(const std::vector<EmailSingleHeader>& headers, size_t shownBodySize);
    // The names `fields` give `part`; false (the walk's error set) when there are too many.
    bool TakePartNames(const std::vector<EmailSingleHeader>& fields, MIMEPart& part);
    // `inDigest`: the part belongs to a multipart/digest, where a part without a
    // Content-Type is a message.
    void AddPart(const std::string& separator, size_t boundaryPosition, size_t start, size_t end, int depth,
                 bool inDigest);
    // The begin lines of files in the text body[from, to) (`from` starts a line) of a part
    // with the header fields `fields`, and in its decoded text.
    void ScanText(size_t from, size_t to, const std::vector<EmailSingleHeader>& fields);
    // The begin lines in text[start, ...); `encoded`: a decoded text of body[from, to).
    void ScanLines(std::string_view text, size_t start, size_t from, size_t to, bool encoded);

    std::string_view body_;  // the body of the walk under way
    std::vector<MIMEPart> parts_;
    std::vector<BodyFile> bodyFiles_;
    // The files the scan of the text under way found before decoding: [first, second).
    std::pair<size_t, size_t> rawFiles_;
    std::string mimeError_;
    size_t work_ = 0;
    size_t workBudget_ = kWorkBase;
    bool stopped_ = false;
};
