// Fuzz target for the message class and the header syntax readers: any bytes, however
// broken, must be read, walked and changed without a crash, a hang or a sanitizer report,
// and a mail that is not changed must leave exactly as it came (after line-end
// normalisation). Built and run by scripts/fuzz.sh.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "foundation/StringListEasy.h"
#include "mail/EmailClass.h"
#include "mail/HeaderSyntax.h"

// The service's stop flag, which a long MIME walk watches; the target links no process state.
std::atomic<int> StopRequested{0};

namespace {

// The positions of each part must lie inside the body that SetBody stores ("\r\n" +
// body + "\r\n"), and each must start right behind its separator. A part the mail's own
// header names is the whole body.
void CheckParts(const EmailClass& mail) {
    const std::string body = "\r\n" + mail.GetBodyTextTrimmed() + "\r\n";
    for (const MIMEPart& part : mail.GetParts()) {
        if (part.TopLevel) {
            if (&part != &mail.GetParts().front()) abort();
            if (part.Size != (part.FileName.empty() ? -1 : static_cast<int64_t>(body.size() - 4))) abort();
            continue;
        }
        if (part.TextStart > part.PartEnd || part.PartEnd > body.size()) abort();
        // A message part's "boundary" is the line end in front of it.
        if (part.Separator.empty()) {
            if (part.BoundaryPosition + 2 != part.TextStart) abort();
            if (body.compare(part.BoundaryPosition, 2, "\r\n") != 0) abort();
            continue;
        }
        if (part.BoundaryPosition < 2 || part.BoundaryPosition >= part.TextStart) abort();
        if (body.compare(part.BoundaryPosition - 2, part.Separator.size(), part.Separator) != 0) abort();
        if (part.FileName.empty() != (part.Size < 0)) abort();
        if (part.Size > static_cast<int64_t>(part.PartEnd - part.TextStart)) abort();
    }
    // A file inside a text starts a line, and its name ends that line.
    size_t last = 0;
    for (const BodyFile& file : mail.GetBodyFiles()) {
        if (file.Encoded) {
            if (file.BlockStart < 2 || file.BlockStart > file.BlockEnd || file.BlockEnd > body.size())
                abort();
            continue;
        }
        if (file.BlockStart < 2 || file.BlockStart < last) abort();
        last = file.BlockStart + 1;
        if (body.compare(file.BlockStart - 2, 2, "\r\n") != 0) abort();
        if (file.NameStart <= file.BlockStart || file.NameStart >= file.NameEnd) abort();
        if (file.NameEnd > file.BlockEnd || file.BlockEnd > body.size()) abort();
        if (body.compare(file.NameEnd, 2, "\r\n") != 0) abort();
        if (body.compare(file.NameStart, file.NameEnd - file.NameStart, file.Name) != 0) abort();
    }
}

void ReadHeaderValues(const EmailClass& mail) {
    static const char* const kParameters[] = {"boundary", "filename", "name", "charset"};
    for (const EmailSingleHeader& header : mail.GetHeaders()) {
        // An entry without an address is left out, and each entry reads back to its own.
        for (const AddressEntry& entry : ParseAddressList(header.Value)) {
            if (entry.addrSpec.empty() || AddrSpecOf(entry.text) != entry.addrSpec) abort();
        }
        AddrSpecOf(header.Value);
        for (const char* parameter : kParameters) GetMimeParameter(header.Value, parameter);
        // A renamed attachment must not keep a trace of its old name.
        const std::string rest = RemoveMimeParameters(header.Value, {"filename", "name"});
        if (GetMimeParameter(rest, "filename") || GetMimeParameter(rest, "name")) abort();
        DecodeEncodedWords(header.Value);
        QuoteHeaderValue(header.Value);
    }
}

// A changed header goes out ahead of an empty line: read again, every field is still in
// the header and the body is the same.
void CheckChangedHeader(const EmailClass& mail) {
    EmailClass changed = mail;
    changed.AddHeader("X-Fuzz", "1");
    EmailClass again;
    again.SetText(changed.GetText());
    const auto& before = changed.GetHeaders();
    const auto& after = again.GetHeaders();
    if (before.size() != after.size()) abort();
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].Name != after[i].Name || before[i].Value != after[i].Value) abort();
    }
    if (again.GetBodyTextTrimmed() != mail.GetBodyTextTrimmed()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    EmailClass mail;
    mail.SetText(text);

    // Unchanged, the mail comes back as it went in, whatever its shape.
    std::string expected = text;
    NormalizeLineEnds(expected);
    if (mail.GetText() != expected) abort();
    if (mail.GetTextLength() != expected.size()) abort();

    CheckParts(mail);
    ReadHeaderValues(mail);
    CheckChangedHeader(mail);

    CStringListEasy names;
    mail.GetAttachmentNames(names);
    for (const std::string& name : names) {
        // Every name listed belongs to a part, and a named part always has a size.
        if (mail.GetAttachmentSize(name) < 0) abort();
    }
    // A rename touches only the part's name: the part is found under its new name and no
    // other name appears. Where boundary readings overlap, the field a rename adds may show
    // in a second reading too, so only the new name may be listed more often than before.
    const int count = names.GetCount();
    if (count > 0) {
        std::set<std::string> before;
        for (const std::string& name : names) before.insert(name);
        const std::string renamed = "x (exe).unsicher";
        if (mail.RenameAttachment(names.GetStringAt(0), renamed).empty()) {
            mail.GetAttachmentNames(names);
            if (mail.GetAttachmentSize(renamed) < 0) abort();
            for (const std::string& name : names) {
                if (name != renamed && !before.count(name)) abort();
            }
        }
    }
    // A renamed file inside a text comes back under the new name (a name never holds a line
    // end, so the structure stays) and no file appears that was not there. The count may
    // shrink: a line that an encoded text read differently before (a quoted-printable soft
    // break at the old name's end) may read the same as the renamed line after it, and is
    // then counted once. A removed block leaves the rest readable.
    const size_t files = mail.GetBodyFiles().size();
    if (files > 0 && mail.ChangeBodyFiles({{files - 1, false, "x (exe).unsicher"}})) {
        CheckParts(mail);
        const auto& after = mail.GetBodyFiles();
        if (!mail.MimeLimitExceeded() &&
            (after.size() > files || std::none_of(after.begin(), after.end(), [](const auto& file) {
                 return file.Name == "x (exe).unsicher";
             })))
            abort();
        mail.ChangeBodyFiles({{0, true, "x.exe"}});
        CheckParts(mail);
    }
    mail.GetAttachmentNames(names);
    if (names.GetCount() > 0) mail.ReplaceAttachmentByNotice(names.GetStringAt(0));
    mail.GetText();
    CheckParts(mail);
    return 0;
}
