/*
 * Tests of EmailClass, which parses a mail text into header fields, a body and a flat list of MIME
 * parts, and writes it back byte for byte unless something was edited. Each test builds a mail
 * through SetText, checks the parsed view, and then checks what GetText returns after an edit. The
 * parsed view covers headers, recipients, parts, attachment names, CheckNames and files found
 * inside text bodies. The edits are subject and header changes, renames, notices that replace
 * attachments, and changes to body files. Most tests loop over a table of cases and label each
 * failure with the case's name, so one run reports every shape that fails. The hiding:: helpers
 * supply hostile shapes, and TempDir holds the file round trips.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mail/EmailClass.h"
#include "mail/tests/HidingShapes.h"
#include "mail/tests/MailServerTestSupport.h"
#include "testsupport/TempDir.h"

namespace {

// A mail as it comes from a server: CRLF, folded header, multipart with an attachment
// inside an alternative part and one at the top level.
const std::string kNested =
    "Return-Path: <bounce@example.org>\r\n"
    "From: \"Müller, Hans\" <hans@example.org>\r\n"
    "To: team@firma.de\r\n"
    "Subject: Quartalszahlen\r\n"
    "\tzweite Zeile\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed;\r\n"
    "\tboundary=\"outer\"\r\n"
    "\r\n"
    "This is a multi-part message in MIME format.\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Hallo\r\n"
    "--inner\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"inner.exe\"\r\n"
    "\r\n"
    "TVqQAAMAAAAEAAAA\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--outer--\r\n"
    "epilogue --outer\r\n";

// Collects the attachment names through GetAttachmentNames into a CStringListEasy and returns its
// items, so tests can compare them in order against a vector literal.
std::vector<std::string> Names(const EmailClass& mail) {
    CStringListEasy list;
    mail.GetAttachmentNames(list);
    return list.Items();
}

// Builds a mail from raw text through SetText and returns it by value; later tests copy such mails
// to run several edits from one parse.
EmailClass Mail(const std::string& text) {
    EmailClass mail;
    mail.SetText(text);
    return mail;
}

// The three texts are already CRLF, so GetText must return each unchanged: the nested multipart
// with its preamble and epilogue, a minimal mail, and one whose body starts with several empty
// lines that belong to the body.
TEST(EmailClass, UnchangedMailsLeaveByteForByte) {
    for (const std::string& text : {kNested, std::string("Subject: x\r\n\r\nbody\r\n"),
                                    std::string("A: 1\r\n\r\n\r\n\r\nbody after empty lines\r\n\r\n")}) {
        EmailClass mail = Mail(text);
        EXPECT_EQ(mail.GetText(), text);
    }
}

// The inputs use LF only, CR only and a mix; all must come out as CRLF. In the CR-only case "\r\r"
// becomes "\r\n\r\n", so the header/body split is still found.
TEST(EmailClass, LineEndsAreNormalisedToCrLf) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Subject: lf\n\nline 1\nline 2\n", "Subject: lf\r\n\r\nline 1\r\nline 2\r\n"},
        {"Subject: cr\r\rbody\r", "Subject: cr\r\n\r\nbody\r\n"},
        {"Subject: mixed\r\nX: y\n\nbody\r\nmore\n", "Subject: mixed\r\nX: y\r\n\r\nbody\r\nmore\r\n"},
    };
    for (const auto& c : cases) {
        EmailClass mail = Mail(c.in);
        EXPECT_EQ(mail.GetText(), c.out);
        // A non-empty subject shows that the header was parsed after normalising, not just that
        // the text was rewritten.
        EXPECT_FALSE(mail.GetSubject().empty()) << c.in;
    }
}

// Returns the header field names in stored order; a line without a colon appears under the name
// "INVALID", as the last two shapes and the next test show.
std::vector<std::string> FieldNames(const EmailClass& mail) {
    std::vector<std::string> names;
    for (const EmailSingleHeader& header : mail.GetHeaders()) names.push_back(header.Name);
    return names;
}

// Mails in odd shapes. Without an empty line the header is the leading run of header
// fields and their continuation lines; unchanged, every mail leaves as it came (line ends
// made CRLF), and only a changed header brings the empty line.
TEST(EmailClass, OddShapesKeepTheirHeaderAndLeaveAsTheyCame) {
    using namespace std::string_literals;
    // One mail shape with the parse and the rewrite it must produce; the empty column cases expect
    // no header fields at all.
    struct Shape {
        const char* name;
        std::string text;
        std::vector<std::string> fields;  // header names in order
        std::string body;                 // GetBodyTextTrimmed
        std::string tagged;               // GetText after the subject got a "[T] " tag
    };
    // In every shape whose header holds no fields, SetSubject adds a field spelled "subject", with
    // the empty old subject after "[T] ", ahead of an empty line. The whole former text then
    // follows as body, e.g. "Hallo Welt\r\n..." becomes "subject: [T] \r\n\r\nHallo Welt\r\n...".
    const Shape shapes[] = {
        {"header only",
         "From: a@example.org\r\nSubject: Nur Kopf\r\n",
         {"From", "Subject"},
         "",
         "From: a@example.org\r\nSubject: [T] Nur Kopf\r\n\r\n"},
        {"header only without final line end",
         "From: a@example.org\r\nSubject: Ohne Ende",
         {"From", "Subject"},
         "",
         "From: a@example.org\r\nSubject: [T] Ohne Ende\r\n\r\n"},
        {"no empty line",
         "From: a@example.org\r\nSubject: Direkt\r\nHallo Welt\r\nNotiz: im Text\r\n",
         {"From", "Subject"},
         "Hallo Welt\r\nNotiz: im Text\r\n",
         "From: a@example.org\r\nSubject: [T] Direkt\r\n\r\nHallo Welt\r\nNotiz: im Text\r\n"},
        {"body without final line end",
         "Subject: x\r\nText ohne Ende",
         {"Subject"},
         "Text ohne Ende",
         "Subject: [T] x\r\n\r\nText ohne Ende"},
        {"first line not a header field",
         "Hallo Welt\r\nSubject: steht im Text\r\n",
         {},
         "Hallo Welt\r\nSubject: steht im Text\r\n",
         "subject: [T] \r\n\r\nHallo Welt\r\nSubject: steht im Text\r\n"},
        {"blank before the colon",
         "Subject : x\r\nText\r\n",
         {},
         "Subject : x\r\nText\r\n",
         "subject: [T] \r\n\r\nSubject : x\r\nText\r\n"},
        {"continuation line first",
         " eingerueckt\r\nSubject: x\r\n",
         {},
         " eingerueckt\r\nSubject: x\r\n",
         "subject: [T] \r\n\r\n eingerueckt\r\nSubject: x\r\n"},
        // An empty first line ends an empty header: a changed header takes its place.
        {"leading empty line",
         "\r\nSubject: x\r\n",
         {},
         "Subject: x\r\n",
         "subject: [T] \r\n\r\nSubject: x\r\n"},
        {"two leading empty lines",
         "\r\n\r\nText\r\n",
         {},
         "\r\nText\r\n",
         "subject: [T] \r\n\r\n\r\nText\r\n"},
        {"continuation line",
         "Subject: lang\r\n\tfortgesetzt\r\nTo: B <b@example.org>\r\nText\r\n",
         {"Subject", "To"},
         "Text\r\n",
         "Subject: [T] lang\r\n\tfortgesetzt\r\nTo: B <b@example.org>\r\n\r\nText\r\n"},
        {"bare LF line ends",
         "From: a@example.org\nSubject: LF\nText\n",
         {"From", "Subject"},
         "Text\r\n",
         "From: a@example.org\r\nSubject: [T] LF\r\n\r\nText\r\n"},
        {"NUL in a name",
         "Subject: a\r\nX\0Y: b\r\n"s,
         {"Subject"},
         "X\0Y: b\r\n"s,
         "Subject: [T] a\r\n\r\nX\0Y: b\r\n"s},
        {"NUL in a value",
         "Subject: N\0L\r\nText \0 Ende\r\n"s,
         {"Subject"},
         "Text \0 Ende\r\n"s,
         "Subject: [T] N\0L\r\n\r\nText \0 Ende\r\n"s},
        {"8-bit header bytes",
         "Subject: Gr\xfc\xdf"
         "e\r\nFrom: K\xc3\xb6ln <k@example.org>\r\nText\r\n",
         {"Subject", "From"},
         "Text\r\n",
         "Subject: [T] Gr\xfc\xdf"
         "e\r\nFrom: K\xc3\xb6ln <k@example.org>\r\n\r\nText\r\n"},
        {"empty text", "", {}, "", "subject: [T] \r\n\r\n"},
        // With an empty line the split stays at the first one, whatever comes before it.
        {"empty line after a text line",
         "Hallo\r\nSubject: x\r\n\r\nText",
         {"INVALID", "Subject"},
         "Text",
         "Hallo\r\nSubject: [T] x\r\n\r\nText"},
        {"continuation line before the first field",
         " eingerueckt\r\nSubject: x\r\n\r\nText",
         {"Subject"},
         "Text",
         " eingerueckt\r\nSubject: [T] x\r\n\r\nText"},
    };
    // Each shape is saved into this directory so that the file bytes can be compared with GetText.
    TempDir dir;
    for (const Shape& shape : shapes) {
        // Labels every failure in this iteration with the shape's name.
        SCOPED_TRACE(shape.name);
        // The expected output is the input with its line ends made CRLF; NormalizeLineEnds changes
        // the copy in place.
        std::string received = shape.text;
        NormalizeLineEnds(received);
        EmailClass mail = Mail(shape.text);

        EXPECT_EQ(FieldNames(mail), shape.fields);
        EXPECT_EQ(Visible(mail.GetBodyTextTrimmed()), Visible(shape.body));
        EXPECT_EQ(Visible(mail.GetText()), Visible(received));
        // The length is that of the normalised text, so the bare LF shape reports more bytes than
        // it was given.
        EXPECT_EQ(mail.GetTextLength(), received.size());
        // The content length is the trimmed header plus the body, without the line ends that
        // separate them.
        EXPECT_EQ(mail.GetContentLength(), mail.GetHeaderTextTrimmed().size() + shape.body.size());
        // An empty string means success. ASSERT ends the whole test on failure, not only this
        // shape.
        ASSERT_EQ(mail.SaveToFile(dir / "shape.EML"), "");
        EXPECT_EQ(Visible(ReadFile(dir / "shape.EML")), Visible(received));

        // A changed header is written ahead of an empty line and read back as header.
        mail.SetSubject("[T] " + mail.GetSubject());
        const size_t content = mail.GetContentLength();
        const std::string tagged = mail.GetText();
        EXPECT_EQ(Visible(tagged), Visible(shape.tagged));
        // The 4 bytes are the CRLF ending the last header line plus the empty line. For "body
        // without final line end": "Subject: [T] x" (14) + "Text ohne Ende" (14) + 4 = 32, the
        // size of the tagged text.
        EXPECT_EQ(content + 4, tagged.size());
        // Parsing the tagged text again must give the same fields and body, which shows that the
        // empty line was written in the right place.
        EmailClass again = Mail(tagged);
        EXPECT_EQ(FieldNames(again), FieldNames(mail));
        EXPECT_TRUE(again.GetSubject().starts_with("[T]")) << again.GetSubject();
        EXPECT_EQ(Visible(again.GetBodyTextTrimmed()), Visible(shape.body));
    }
}

// The subject keeps its fold, CRLF and tab included, inside the value; header lookup ignores the
// case of the name.
TEST(EmailClass, HeaderParsingAndRebuilding) {
    EmailClass mail = Mail(kNested);
    EXPECT_EQ(mail.GetSubject(), "Quartalszahlen\r\n\tzweite Zeile");
    EXPECT_EQ(mail.GetHeader("content-type"), "multipart/mixed;\r\n\tboundary=\"outer\"");

    // This header holds a padded value, a line without a colon that is stored under "INVALID", and
    // an empty value.
    EmailClass odd = Mail("Subject:   spaced  \r\nno colon here\r\nX-Empty:\r\n\r\nbody");
    EXPECT_EQ(odd.GetHeader("INVALID"), "no colon here");
    odd.SetSubject("neu");
    odd.SetHeader("X-New", "1");
    // SetSubject rewrote its line as "Subject: neu", dropping the extra blanks. The INVALID and
    // empty fields stay as written, and SetHeader added X-New at the end of the header.
    EXPECT_EQ(odd.GetText(), "Subject: neu\r\nno colon here\r\nX-Empty:\r\nX-New: 1\r\n\r\nbody");
    // RemoveHeader matches names without regard to case, as "subject" and "X-NEW" show.
    odd.RemoveHeader("subject");
    odd.RemoveHeader("X-NEW");
    EXPECT_EQ(odd.GetText(), "no colon here\r\nX-Empty:\r\n\r\nbody");
    EXPECT_EQ(odd.GetHeader("INVALID"), "no colon here");

    // Without a Subject field, SetSubject appends one spelled "subject" after the existing fields.
    EmailClass lower = Mail("From: a@b\r\n\r\n");
    lower.SetSubject("s");
    EXPECT_EQ(lower.GetText(), "From: a@b\r\nsubject: s\r\n\r\n");
}

TEST(EmailClass, RecipientsFromEveryToAndCcHeader) {
    EmailClass mail = Mail(
        "To: bob@example.org, \"Doe, Jane\" <jane@example.org>\r\n"
        "Cc: team: x@firma.de, y@firma.de;, (comment) z@firma.de\r\n"
        "to: <late@example.org>\r\n"
        "Cc:\r\n"
        "\r\n");
    ASSERT_EQ(mail.GetToCount(), 3);
    // GetAdressOnly strips the display name and angle brackets, leaving the bare address.
    EXPECT_EQ(EmailClass::GetAdressOnly(mail.GetToAdress(0)), "bob@example.org");
    EXPECT_EQ(EmailClass::GetAdressOnly(mail.GetToAdress(1)), "jane@example.org");
    EXPECT_EQ(EmailClass::GetAdressOnly(mail.GetToAdress(2)), "late@example.org");
    ASSERT_EQ(mail.GetCcCount(), 3);
    EXPECT_EQ(EmailClass::GetAdressOnly(mail.GetCcAdress(0)), "x@firma.de");
    EXPECT_EQ(EmailClass::GetAdressOnly(mail.GetCcAdress(2)), "z@firma.de");
    // An index past the last recipient yields an empty string rather than failing.
    EXPECT_EQ(mail.GetToAdress(3), "");
}

// Parts are listed in document order, containers included, so nested attachments sit beside
// top-level ones.
TEST(EmailClass, PartsInOrderWithNestedAttachments) {
    EmailClass mail = Mail(kNested);
    const auto& parts = mail.GetParts();
    ASSERT_EQ(parts.size(), 4u);  // alternative, its two parts, the pdf
    EXPECT_EQ(parts[0].FileName, "");
    // A container part has no file name, and its Size is -1.
    EXPECT_EQ(parts[0].Size, -1);
    // inner.exe is named by its Content-Disposition filename, report.pdf by its Content-Type name
    // parameter.
    EXPECT_EQ(Names(mail), (std::vector<std::string>{"inner.exe", "report.pdf"}));
    // The lookup by name ignores case. The size counts the body bytes as written, without the CRLF
    // before the next delimiter: 16 here, and 12 for the pdf, although that part is declared
    // base64.
    EXPECT_EQ(mail.GetAttachmentSize("INNER.EXE"), 16);  // "TVqQAAMAAAAEAAAA"
    EXPECT_EQ(mail.GetAttachmentSize("report.pdf"), 12);
    EXPECT_EQ(mail.GetAttachmentCount(), 2);
    // A four-part mail stays within the walk's limits.
    EXPECT_FALSE(mail.MimeLimitExceeded());
}

// Each case changes only the Content-Type line or the part header of a one-part mail with boundary
// b1. The last case shows that the boundary value is matched with its case, while parameter names
// such as BOUNDARY are not.
TEST(EmailClass, BoundaryAndNameForms) {
    struct Case {
        const char* what;
        std::string contentType;
        std::string partHeader;
        std::vector<std::string> names;
    } cases[] = {
        {"quoted boundary",
         "multipart/mixed; boundary=\"b1\"",
         "Content-Disposition: attachment; filename=a.exe",
         {"a.exe"}},
        {"unquoted boundary in capitals",
         "multipart/mixed; BOUNDARY=b1",
         "Content-Disposition: attachment; filename=a.exe",
         {"a.exe"}},
        {"Content-Type name only",
         "multipart/mixed; boundary=b1",
         "Content-Type: application/x-msdownload; name=\"setup.exe\"",
         {"setup.exe"}},
        {"RFC 2231 name",
         "multipart/mixed; boundary=b1",
         "Content-Disposition: attachment; filename*=UTF-8''R%C3%BCck.exe",
         {"R\xC3\xBC"
          "ck.exe"}},
        {"RFC 2231 continuation",
         "multipart/mixed; boundary=b1",
         "Content-Disposition: attachment;\r\n filename*0=\"long\";\r\n filename*1=\"name.exe\"",
         {"longname.exe"}},
        {"another parameter's value",
         "multipart/mixed; boundary=b1",
         "Content-Disposition: attachment; x=\"filename=decoy.txt\"; filename=real.exe",
         {"real.exe"}},
        {"no name", "multipart/mixed; boundary=b1", "Content-Type: text/plain", {}},
        {"boundary is case-sensitive",
         "multipart/mixed; boundary=B1",
         "Content-Disposition: attachment; filename=a.exe",
         {}},
    };
    // The part's delimiter is always "--b1", so a boundary spelled "B1" finds no part and no name.
    for (const auto& c : cases) {
        EmailClass mail = Mail("Content-Type: " + c.contentType + "\r\n\r\n--b1\r\n" + c.partHeader +
                               "\r\n\r\nDATA\r\n--b1--\r\n");
        EXPECT_EQ(Names(mail), c.names) << c.what;
    }
}

// FileName keeps the encoded word as written, and CheckName holds the decoded form used for the
// check.
TEST(EmailClass, EncodedWordNamesAreDecodedForTheCheckOnly) {
    EmailClass mail = Mail(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Disposition: attachment; filename=\"=?UTF-8?B?dmlydXMuZXhl?=\"\r\n\r\nX\r\n--b--\r\n");
    ASSERT_EQ(mail.GetParts().size(), 1u);
    EXPECT_EQ(mail.GetParts()[0].FileName, "=?UTF-8?B?dmlydXMuZXhl?=");
    EXPECT_EQ(mail.GetParts()[0].CheckName, "virus.exe");
}

// Shapes that a mail reader (Python's email package among them) shows as "evil.exe" while
// a check of one name per part, or a stricter walk, saw nothing or a harmless name. The check
// must see the name, and renaming that part changes its header only.
TEST(EmailClass, HostileShapesShowTheCheckWhatAReaderShows) {
    // mixed opens a one-part multipart with boundary b, and end closes it after a body of "X".
    const std::string mixed = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
    const std::string end = "\r\n\r\nX\r\n--b--\r\n";
    // After RenamePart, the part is expected to carry a single Content-Disposition with the quoted
    // new name.
    const std::string renamed = "Content-Disposition: attachment; filename=\"evil (exe).unsicher\"";
    struct Case {
        const char* what;
        std::string head;  // the mail up to the part's header
        std::string partHeader;
        std::string tail;
        std::string renamedHeader;
    } cases[] = {
        {"empty RFC 2231 form before the plain one", mixed,
         "Content-Disposition: attachment; filename*=utf-8''; filename=\"evil.exe\"", end, renamed},
        {"close line with text after it, then another part",
         mixed + "Content-Type: text/plain\r\n\r\nhi\r\n--b--x\r\n--b\r\n",
         "Content-Disposition: attachment; filename=evil.exe", end, renamed},
        {"empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n",
         "Content-Disposition: attachment; filename=evil.exe", "\r\n\r\nX\r\n----\r\n", renamed},
        {"plain boundary beside an RFC 2231 one",
         "Content-Type: multipart/mixed; boundary=a; boundary*=x\r\n\r\n--a\r\n",
         "Content-Disposition: attachment; filename=evil.exe", "\r\n\r\nX\r\n--a--\r\n", renamed},
        {"RFC 2047 UTF-16 with byte order mark", mixed,
         "Content-Disposition: attachment; filename=\"=?utf-16?B?//5lAHYAaQBsAC4AZQB4AGUA?=\"", end, renamed},
        {"RFC 2047 UTF-16 without byte order mark", mixed,
         "Content-Disposition: attachment; filename=\"=?utf-16?B?ZQB2AGkAbAAuAGUAeABlAA==?=\"", end, renamed},
        {"RFC 2047 UTF-7", mixed, "Content-Disposition: attachment; filename=\"=?utf-7?Q?evil+AC4-exe?=\"",
         end, renamed},
        {"RFC 2231 UTF-16", mixed,
         "Content-Disposition: attachment; filename*=utf-16''%FE%FF%00e%00v%00i%00l%00.%00e%00x%00e", end,
         renamed},
        {"RFC 2231 UTF-7 in continuations", mixed,
         "Content-Disposition: attachment;\r\n filename*0*=utf-7''evil+AC4-;\r\n filename*1=exe", end,
         renamed},
        {"charset nobody knows: the bytes as written", mixed,
         "Content-Disposition: attachment; filename*=x-nowhere''evil.exe", end, renamed},
        {"a line that is no header field hides the Content-Disposition", mixed,
         "Content-Type: application/octet-stream; name=\"evil.exe\"\r\nthis is no header field\r\n"
         "Content-Disposition: attachment; filename=\"ok.txt\"",
         end,
         "Content-Type: application/octet-stream; name=\"evil (exe).unsicher\"\r\nthis is no header "
         "field\r\n" +
             renamed},
        {"a second Content-Disposition", mixed,
         "Content-Disposition: attachment; filename=ok.txt\r\nContent-Disposition: attachment; "
         "filename=evil.exe",
         end, renamed + "\r\n" + renamed},
        {"attachment of an attached message",
         mixed + "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
                 "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n",
         "Content-Disposition: attachment; filename=evil.exe", "\r\n\r\nX\r\n--c--\r\n\r\n--b--\r\n",
         renamed},
        {"attached message named in its own header", mixed + "Content-Type: message/rfc822\r\n\r\n",
         "Subject: inner\r\nContent-Disposition: attachment; filename=evil.exe", end,
         "Subject: inner\r\n" + renamed},
        {"name parameter of the Content-Disposition", mixed, "Content-Disposition: attachment; name=evil.exe",
         end, renamed},
    };
    for (const auto& c : cases) {
        EmailClass mail = Mail(c.head + c.partHeader + c.tail);
        const auto& parts = mail.GetParts();
        // Body positions count from the line end that the body is stored with.
        const size_t textStart = c.head.size() - (c.head.find("\r\n\r\n") + 4) + 2;
        const auto part = std::find_if(parts.begin(), parts.end(),
                                       [&](const MIMEPart& p) { return p.TextStart == textStart; });
        // A missing part fails this case only and moves on to the next.
        if (part == parts.end()) {
            ADD_FAILURE() << c.what << ": the part is not walked";
            continue;
        }
        // The check passes if any of the part's names is evil.exe, not only the first.
        EXPECT_NE(std::find(part->CheckNames.begin(), part->CheckNames.end(), "evil.exe"),
                  part->CheckNames.end())
            << c.what;
        // RenamePart takes an index into GetParts and returns an empty string on success.
        EXPECT_EQ(mail.RenamePart(static_cast<size_t>(part - parts.begin()), "evil (exe).unsicher"), "")
            << c.what;
        // Only the part header may change: the head and tail must match byte for byte. A second
        // Content-Disposition is rewritten too, and a line without a colon stays in place.
        EXPECT_EQ(mail.GetText(), c.head + c.renamedHeader + c.tail) << c.what;
        // After the rename the parts are walked again, and no name of any part may still read
        // evil.exe.
        for (const MIMEPart& p : mail.GetParts()) {
            EXPECT_EQ(std::find(p.CheckNames.begin(), p.CheckNames.end(), "evil.exe"), p.CheckNames.end())
                << c.what;
        }
    }
}

TEST(EmailClass, DelimitersCountOnlyAtLineStartsAndUntilTheClosingOne) {
    EmailClass mail = Mail(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "preamble mentions --b inline\r\n"
        "--b\r\nContent-Disposition: attachment; filename=one.txt\r\n\r\ntext with --b inside\r\n"
        "--bb\r\nnot a delimiter of b\r\n"
        "--b  \r\nContent-Disposition: attachment; filename=two.txt\r\n\r\nafter padding\r\n"
        "--b--\r\n"
        "--b\r\nContent-Disposition: attachment; filename=epilogue.exe\r\n\r\nX\r\n");
    EXPECT_EQ(Names(mail), (std::vector<std::string>{"one.txt", "two.txt"}));
}

// Each body follows the same multipart header with boundary b. Names are found where they can be,
// and the text must come back unchanged.
TEST(EmailClass, TruncatedOrMalformedStructures) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> names;
    } cases[] = {
        {"closing delimiter missing",
         "--b\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nDATA",
         {"a.exe"}},
        {"part without empty line is all header",
         "--b\r\nContent-Disposition: attachment; filename=h.exe\r\n--b--\r\n",
         {"h.exe"}},
        {"empty parts", "--b\r\n--b\r\n--b--\r\n", {}},
        {"nothing but the closing line", "--b--\r\n", {}},
        {"no delimiter at all", "plain text", {}},
    };
    for (const auto& c : cases) {
        EmailClass mail = Mail("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + c.body);
        EXPECT_EQ(Names(mail), c.names) << c.what;
        EXPECT_EQ(mail.GetText(), "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + c.body) << c.what;
    }
}

// Thirty nested multipart levels exceed the depth limit of the walk.
TEST(EmailClass, WalkIsBounded) {
    std::string deep = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    for (int i = 0; i < 30; ++i) {
        deep += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                std::to_string(i + 1) + "\r\n\r\n";
    }
    EmailClass nested = Mail(deep);
    EXPECT_TRUE(nested.MimeLimitExceeded());

    std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    // 20000 parts exceed the part limit: the walk stops at exactly kMaxMimeParts parts and records
    // a non-empty error.
    for (int i = 0; i < 20000; ++i)
        many += "--b\r\nContent-Disposition: attachment; filename=x.exe\r\n\r\nX\r\n";
    many += "--b--\r\n";
    EmailClass wide = Mail(many);
    EXPECT_TRUE(wide.MimeLimitExceeded());
    EXPECT_EQ(wide.GetParts().size(), EmailClass::kMaxMimeParts);
    EXPECT_FALSE(wide.GetMimeError().empty());
}

// The name lookup ignores case. The notice part gets a text/plain type, 7bit encoding and the name
// with ".geloescht.txt" appended, and its body is one sentence naming the removed file.
TEST(EmailClass, ReplaceByNoticeKeepsEveryOtherByte) {
    EmailClass mail = Mail(kNested);
    ASSERT_TRUE(mail.ReplaceAttachmentByNotice("INNER.exe"));
    const std::string text = mail.GetText();
    const std::string before = "Content-Type: text/plain\r\n\r\nHallo\r\n--inner\r\n";
    const std::string notice =
        "Content-Type: text/plain;\r\n\tname=\"inner.exe.geloescht.txt\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "Content-Disposition: attachment;\r\n\tfilename=\"inner.exe.geloescht.txt\"\r\n\r\n"
        "Der Anhang \"inner.exe\" wurde von Zorvan geloescht.\r\n\r\n--inner--\r\n";
    const size_t at = kNested.find("Content-Type: application/octet-stream");
    const size_t after = kNested.find("\r\n--inner--\r\n");
    // 13 is the length of "\r\n--inner--\r\n". The notice minus that tail, followed by the
    // original bytes from that CRLF on, shows that the old CRLF before the delimiter is kept and
    // everything outside the part is unchanged.
    EXPECT_EQ(text, kNested.substr(0, at) + notice.substr(0, notice.size() - 13) + kNested.substr(after));
    // The text/plain part in front stays directly before the notice.
    EXPECT_NE(text.find(before + notice), std::string::npos);
    EXPECT_EQ(Names(mail), (std::vector<std::string>{"inner.exe.geloescht.txt", "report.pdf"}));
    // An unknown name changes nothing and returns false.
    EXPECT_FALSE(mail.ReplaceAttachmentByNotice("missing.exe"));
}

// Only the first part named a.exe is replaced. Once it is renamed to a.exe.geloescht.txt, the
// second call finds the remaining one.
TEST(EmailClass, ReplaceTakesTheFirstOfTwoSameNames) {
    EmailClass mail = Mail(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nFIRST\r\n"
        "--b\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nSECOND\r\n--b--\r\n");
    ASSERT_TRUE(mail.ReplaceAttachmentByNotice("a.exe"));
    EXPECT_EQ(Names(mail), (std::vector<std::string>{"a.exe.geloescht.txt", "a.exe"}));
    EXPECT_NE(mail.GetText().find("SECOND"), std::string::npos);
    EXPECT_EQ(mail.GetText().find("FIRST"), std::string::npos);
    ASSERT_TRUE(mail.ReplaceAttachmentByNotice("a.exe"));
    EXPECT_EQ(mail.GetText().find("SECOND"), std::string::npos);
}

// Each part header sits in a mail with a second, unnamed text/plain part that must stay untouched.
TEST(EmailClass, RenameRewritesTheParametersOnly) {
    struct Case {
        const char* what;
        std::string partHeader;
        std::string name;
        std::string expectedHeader;
    } cases[] = {
        {"plain", "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=a.exe",
         "a.exe",
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a "
         "(exe).unsicher\""},
        {"short name inside other text",
         "Content-Type: application/pdf; name=pdf\r\nContent-Disposition: attachment; filename=pdf", "pdf",
         "Content-Type: application/pdf; name=\"a (exe).unsicher\"\r\nContent-Disposition: attachment; "
         "filename=\"a (exe).unsicher\""},
        {"RFC 2231 and plain forms together",
         "Content-Disposition: attachment; filename*=UTF-8''a.exe; filename=\"a.exe\"", "a.exe",
         "Content-Disposition: attachment; filename=\"a (exe).unsicher\""},
        {"name differs in case", "Content-Disposition: attachment; filename=\"A.EXE\"", "a.exe",
         "Content-Disposition: attachment; filename=\"a (exe).unsicher\""},
        {"Content-Type name only", "Content-Type: application/x-msdownload; name=\"a.exe\"", "a.exe",
         "Content-Type: application/x-msdownload; name=\"a (exe).unsicher\"\r\nContent-Disposition: "
         "attachment; filename=\"a (exe).unsicher\""},
    };
    for (const auto& c : cases) {
        const std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
        const std::string tail = "\r\n\r\nDATA\r\n--b\r\nContent-Type: text/plain\r\n\r\nrest\r\n--b--\r\n";
        EmailClass mail = Mail(head + c.partHeader + tail);
        EXPECT_EQ(mail.RenameAttachment(c.name, "a (exe).unsicher"), "") << c.what;
        EXPECT_EQ(mail.GetText(), head + c.expectedHeader + tail) << c.what;
        // The text/plain part has no name, so the renamed part is the only name left.
        EXPECT_EQ(Names(mail), (std::vector<std::string>{"a (exe).unsicher"})) << c.what;
    }
}

// A single-part mail whose own header names a file is an attachment to a mail reader: the
// check sees its name, and a rename or a notice changes only the fields that name or
// describe it; every other byte of the header stays as written.
TEST(EmailClass, AMailNamedInItsOwnHeaderIsAnAttachment) {
    // A padded and folded subject that must survive byte for byte around the changed fields.
    const std::string others = "From: a@example.org\r\nSubject:  two  blanks\r\n  folded\r\n";
    // The body begins with an empty line, so its leading CRLF is counted too: Size must be 20, the
    // two CRLFs plus 16 bytes.
    const std::string body = "\r\nTVqQAAMAAAAEAAAA\r\n";
    struct Case {
        const char* what;
        std::string header;  // the fields after `others`
        std::string renamed;
        std::string notice;
    } cases[] = {
        {"Content-Disposition", "Content-Disposition: attachment;\r\n\tfilename=\"evil.exe\"\r\nX-After: 1",
         "Content-Disposition: attachment; filename=\"evil (exe).unsicher\"\r\nX-After: 1",
         "Content-Disposition: attachment;\r\n\tfilename=\"evil.exe.geloescht.txt\"\r\nX-After: 1\r\n"
         "Content-Type: text/plain;\r\n\tname=\"evil.exe.geloescht.txt\"\r\n"
         "Content-Transfer-Encoding: 7bit"},
        {"Content-Type name only",
         "Content-Type: application/octet-stream; name=evil.exe\r\nContent-Transfer-Encoding: base64",
         "Content-Type: application/octet-stream; name=\"evil (exe).unsicher\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"evil (exe).unsicher\"",
         "Content-Type: text/plain;\r\n\tname=\"evil.exe.geloescht.txt\"\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "Content-Disposition: attachment;\r\n\tfilename=\"evil.exe.geloescht.txt\""},
    };
    for (const auto& c : cases) {
        const std::string text = others + c.header + "\r\n\r\n" + body;
        EmailClass mail = Mail(text);
        ASSERT_FALSE(mail.GetParts().empty()) << c.what;
        const MIMEPart& part = mail.GetParts()[0];
        // The part is the mail itself, marked TopLevel, with one check name.
        EXPECT_TRUE(part.TopLevel) << c.what;
        EXPECT_EQ(part.CheckNames, std::vector<std::string>{"evil.exe"}) << c.what;
        EXPECT_EQ(part.Size, static_cast<int64_t>(body.size())) << c.what;
        EXPECT_EQ(mail.GetText(), text) << c.what;

        // Copies let the rename and the notice both start from the same parse.
        EmailClass renamed = mail;
        EXPECT_EQ(renamed.RenamePart(0, "evil (exe).unsicher"), "") << c.what;
        EXPECT_EQ(renamed.GetText(), others + c.renamed + "\r\n\r\n" + body) << c.what;
        EXPECT_EQ(Names(renamed), std::vector<std::string>{"evil (exe).unsicher"}) << c.what;

        EmailClass replaced = mail;
        EXPECT_TRUE(replaced.ReplaceAttachmentByNotice("evil.exe")) << c.what;
        EXPECT_EQ(replaced.GetText(),
                  others + c.notice + "\r\n\r\nDer Anhang \"evil.exe\" wurde von Zorvan geloescht.\r\n")
            << c.what;
        EXPECT_EQ(Names(replaced), std::vector<std::string>{"evil.exe.geloescht.txt"}) << c.what;
    }

    // A header changed before the rename keeps its change.
    EmailClass mail = Mail("Subject: s\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nX\r\n");
    mail.SetSubject("changed");
    EXPECT_EQ(mail.RenamePart(0, "a (exe).unsicher"), "");
    EXPECT_EQ(
        mail.GetText(),
        "Subject: changed\r\nContent-Disposition: attachment; filename=\"a (exe).unsicher\"\r\n\r\nX\r\n");
    // A mail whose header names nothing is no attachment.
    EXPECT_TRUE(Mail("Content-Type: text/plain\r\n\r\nX\r\n").GetParts().empty());
}

// A mail that is itself a message, the parts of a digest without a type and a part of a
// type the walk cannot read hold whole mails: their parts are walked as readers show them.
TEST(EmailClass, EveryMessageIsWalkedWhateverWrapsIt) {
    // Each shape from the helper wraps evil.exe in a message. The file must be found without
    // hitting the limits, the text must come back unchanged, and the rename must produce the text
    // that hiding::Renamed predicts.
    for (const hiding::Shape& shape : hiding::MessageShapes("evil.exe")) {
        EmailClass mail = Mail(shape.text);
        const auto& parts = mail.GetParts();
        const auto part = std::find_if(parts.begin(), parts.end(), [](const MIMEPart& p) {
            return std::find(p.CheckNames.begin(), p.CheckNames.end(), "evil.exe") != p.CheckNames.end();
        });
        if (part == parts.end()) {
            ADD_FAILURE() << shape.what << ": the file is not walked";
            continue;
        }
        EXPECT_FALSE(mail.MimeLimitExceeded()) << shape.what;
        EXPECT_EQ(mail.GetText(), shape.text) << shape.what;
        EXPECT_EQ(mail.RenamePart(static_cast<size_t>(part - parts.begin()), "evil (exe).unsicher"), "")
            << shape.what;
        EXPECT_EQ(mail.GetText(), hiding::Renamed(shape.text, "evil.exe", "evil (exe).unsicher"))
            << shape.what;
    }
    // A text that merely looks like a header is no message: its lines name nothing.
    const std::string text =
        "Content-Type: text/plain\r\n\r\nContent-Disposition: attachment; filename=a.exe\r\n";
    EXPECT_EQ(Names(Mail(text)), std::vector<std::string>{});
    EXPECT_EQ(Names(Mail("Subject: s\r\n\r\n" + text)), std::vector<std::string>{});
    // A typed digest part is what its type says.
    EXPECT_EQ(Names(Mail(hiding::Head("multipart/digest; boundary=d") +
                         "--d\r\nContent-Type: text/plain\r\n\r\n" + text + "--d--\r\n")),
              std::vector<std::string>{});
}

// The begin lines of uuencoded and yEnc blocks in the texts readers show: a text/plain
// part, a part or mail without a type, the text of a forwarded message. Only real begin
// lines count; named attachments and other types are judged by their names alone.
TEST(EmailClass, FilesInsideTextBodiesAreFoundByTheirBeginLines) {
    const std::string uu = hiding::UuencodedBlock("evil.exe");
    const std::string y = hiding::YencBlock("evil.exe");
    // Builds a one-part multipart mail with boundary b from a part header and its content.
    const auto part = [](const std::string& header, const std::string& content) {
        return Mail(hiding::Head("multipart/mixed; boundary=b") + "--b\r\n" + header + "\r\n\r\n" + content +
                    "--b--\r\n");
    };
    struct Case {
        const char* what;
        EmailClass mail;
        std::vector<std::string> names;
    } cases[] = {
        {"uuencoded in a mail without a type",
         Mail("Subject: s\r\n\r\nHallo\r\n\r\n" + uu + "Gruss\r\n"),
         {"evil.exe"}},
        {"yEnc in a text/plain mail",
         Mail("Content-Type: text/plain; charset=us-ascii\r\n\r\n" + y),
         {"evil.exe"}},
        {"both in a text part", part("Content-Type: text/plain", uu + y), {"evil.exe", "evil.exe"}},
        {"in a part without a type", part("Content-Transfer-Encoding: 7bit", "Text\r\n" + uu), {"evil.exe"}},
        {"in the text of a forwarded message",
         Mail(hiding::Head("message/rfc822") + "Subject: innen\r\n\r\n" + uu),
         {"evil.exe"}},
        {"mode of four digits, begin-base64, blanks",
         Mail("Subject: s\r\n\r\nbegin 0755 a.exe\r\nend\r\nbegin-base64 644 b.exe\r\n====\r\n"
              "begin  644   c d.exe\r\n"),
         {"a.exe", "b.exe", "c d.exe"}},
        {"yEnc name with blanks, after other parameters",
         Mail("Subject: s\r\n\r\n=ybegin part=1 total=2 line=128 size=9 name= x name=y.exe\r\n"),
         {" x name=y.exe"}},
        {"text that mentions begin",
         Mail("Subject: s\r\n\r\nWe begin 644 a.exe\r\n begin 644 b.exe\r\nbegin 64 c.exe\r\nbegin 64444 "
              "d.exe\r\n"
              "Begin 644 e.exe\r\nbeginning 644 f.exe\r\nbegin 644\r\nbegin 644 \r\nbegin the setup.exe\r\n"
              "=ybegin line=128 filename=g.exe\r\n=ybegin line=128 name=\r\n=ybeginname=h.exe\r\n"),
         {}},
        {"base64 text",
         part("Content-Transfer-Encoding: base64", "YmVnaW4gNjQ0IGEuZXhlCmVuZAo=\r\n"),
         {"a.exe"}},
        {"quoted-printable text",
         part("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable",
              "=3Dybegin line=3D128 size=3D4 na=\r\nme=3Db.ex=65\r\n"),
         {"b.exe"}},
        {"text/html part", part("Content-Type: text/html", uu), {}},
        {"named text attachment", part("Content-Type: text/plain; name=notes.txt", uu), {}},
        {"binary part", part("Content-Type: application/octet-stream", uu), {}},
        {"preamble of a multipart", Mail(hiding::Head("multipart/mixed; boundary=b") + uu + "--b--\r\n"), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const BodyFile& file : c.mail.GetBodyFiles()) names.push_back(file.Name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

// A file inside a text is renamed in its begin line, or its block gives way to one line;
// every other byte stays.
TEST(EmailClass, FilesInsideTextBodiesAreChangedInPlace) {
    const std::string before = "Subject: s\r\n\r\nHallo\r\n";
    const std::string middle = "dazwischen\r\n";
    const std::string text =
        before + hiding::UuencodedBlock("a.exe") + middle + hiding::YencBlock("b.exe") + "Ende";
    EmailClass mail = Mail(text);
    ASSERT_EQ(mail.GetBodyFiles().size(), 2u);
    EmailClass renamed = mail;
    // Each change is an index into GetBodyFiles, a remove flag and a name. Here the list is given
    // in descending order and both renames still land in the begin lines.
    ASSERT_TRUE(renamed.ChangeBodyFiles({{1, false, "b (exe).unsicher"}, {0, false, "a (exe).unsicher"}}));
    EXPECT_EQ(renamed.GetText(), before + hiding::UuencodedBlock("a (exe).unsicher") + middle +
                                     hiding::YencBlock("b (exe).unsicher") + "Ende");
    EXPECT_EQ(renamed.GetBodyFiles().back().Name, "b (exe).unsicher");

    EmailClass removed = mail;
    // Removing a file replaces its whole block with one notice line; the text around it, including
    // the unterminated "Ende", is kept.
    ASSERT_TRUE(removed.ChangeBodyFiles({{0, true, "a.exe"}, {1, true, "b.exe"}}));
    EXPECT_EQ(removed.GetText(), before + "Der Anhang \"a.exe\" wurde von Zorvan geloescht.\r\n" + middle +
                                     "Der Anhang \"b.exe\" wurde von Zorvan geloescht.\r\nEnde");
    EXPECT_TRUE(removed.GetBodyFiles().empty());

    // Without its end line a block runs to the end of its text; a begin line inside it goes
    // with it.
    EmailClass open = Mail(hiding::Head("multipart/mixed; boundary=b") +
                           "--b\r\n\r\nbegin 644 a.exe\r\nM\r\n" + "begin 644 b.exe\r\n--b--\r\n");
    ASSERT_EQ(open.GetBodyFiles().size(), 2u);
    ASSERT_TRUE(open.ChangeBodyFiles({{0, true, "a.exe"}, {1, true, "b.exe"}}));
    EXPECT_EQ(open.GetText(), hiding::Head("multipart/mixed; boundary=b") +
                                  "--b\r\n\r\nDer Anhang \"a.exe\" wurde von Zorvan geloescht.\r\n--b--\r\n");
}

// The new name holds a quote, CR, LF and a backslash, which must neither end the value nor start a
// new field.
TEST(EmailClass, NamesWrittenBackAreQuotedSafely) {
    EmailClass mail = Mail(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Disposition: attachment; filename=\"x.exe\"\r\n\r\nX\r\n--b--\r\n");
    EXPECT_EQ(mail.RenameAttachment("x.exe", "evil\"\r\nX-Injected: 1\\.exe"), "");
    EXPECT_EQ(mail.GetHeader("X-Injected"), "");
    const std::string text = mail.GetText();
    // Quotes and backslashes would end the value early for a loose reader: the name goes out
    // percent-encoded.
    EXPECT_NE(text.find("filename*=UTF-8''evil%22%20%20X-Injected%3A%201%5C.exe"), std::string::npos) << text;
    EXPECT_EQ(Names(mail), (std::vector<std::string>{"evil\"  X-Injected: 1\\.exe"}));
    // An unknown name returns a non-empty error string.
    EXPECT_NE(mail.RenameAttachment("missing", "x"), "");
}

// A new name that is not plain ASCII goes out in the 7-bit forms mail programs read: RFC 2231
// for filename, RFC 2047 for name; a long one in continuations and several encoded words on
// lines of their own. Read back, every name of the part is the new one.
TEST(EmailClass, RenamedNamesStay7Bit) {
    const std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
    const std::string partHeader =
        "Content-Type: application/octet-stream; name=\"Pr\xc3\xbc"
        "fung.exe\"\r\n"
        "Content-Disposition: attachment; filename=\"Pr\xc3\xbc"
        "fung.exe\"";
    const std::string tail = "\r\n\r\nX\r\n--b--\r\n";
    EmailClass mail = Mail(head + partHeader + tail);
    const std::string newName =
        "Pr\xc3\xbc"
        "fung (exe).unsicher";
    // The name parameter becomes a quoted encoded word and filename becomes RFC 2231 with every
    // byte outside plain ASCII, plus blanks and parentheses, percent-encoded, each on a folded
    // line of its own.
    EXPECT_EQ(mail.RenamePart(0, newName), "");
    EXPECT_EQ(mail.GetText(),
              head +
                  "Content-Type: "
                  "application/octet-stream;\r\n\tname=\"=?UTF-8?B?UHLDvGZ1bmcgKGV4ZSkudW5zaWNoZXI=?=\"\r\n"
                  "Content-Disposition: attachment;\r\n\tfilename*=UTF-8''Pr%C3%BCfung%20%28exe%29.unsicher" +
                  tail);
    EXPECT_EQ(Names(mail), std::vector<std::string>{newName});

    // A name in another charset is written in UTF-8; a long one is folded.
    std::string longName =
        "Pr\xfc"
        "fbericht";
    for (int i = 0; i < 12; ++i) longName += " \xc4nderung";
    EmailClass folded = Mail(head + partHeader + tail);
    EXPECT_EQ(folded.RenamePart(0, longName + " (exe).unsicher"), "");
    const std::string text = folded.GetText();
    std::string utf8Name =
        "Pr\xc3\xbc"
        "fbericht";
    for (int i = 0; i < 12; ++i) utf8Name += " \xc3\x84nderung";
    utf8Name += " (exe).unsicher";
    // Every byte of the result is 7-bit.
    EXPECT_TRUE(
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // Every line, the last one included, must stay within 78 characters. min clamps npos for a
    // text without a final CRLF, and at = end + 2 then ends the loop.
    for (size_t at = 0, end; at < text.size(); at = end + 2) {
        end = std::min(text.find("\r\n", at), text.size());
        EXPECT_LE(end - at, 78u) << text.substr(at, end - at);
    }
    // The long filename is split into numbered RFC 2231 continuations.
    EXPECT_NE(text.find("filename*1*="), std::string::npos) << text;
    const MIMEPart& part = folded.GetParts().at(0);
    EXPECT_EQ(part.FileName, utf8Name);
    EXPECT_NE(std::find(part.CheckNames.begin(), part.CheckNames.end(), utf8Name), part.CheckNames.end());
    // No name of the part may keep the old .exe ending once it is renamed.
    for (const std::string& name : part.CheckNames) EXPECT_FALSE(name.ends_with(".exe")) << name;

    // The notice part names the removed attachment in the same forms and says its charset.
    EmailClass notice = Mail(head + partHeader + tail);
    // ReplacePartByNotice takes a part index. For a non-ASCII name the notice declares
    // charset=UTF-8 and 8bit encoding, since its body carries the raw UTF-8 name.
    EXPECT_TRUE(notice.ReplacePartByNotice(0));
    EXPECT_EQ(
        notice.GetText(),
        head +
            "Content-Type: text/plain; "
            "charset=UTF-8;\r\n\tname=\"=?UTF-8?B?UHLDvGZ1bmcuZXhlLmdlbG9lc2NodC50eHQ=?=\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Content-Disposition: attachment;\r\n\tfilename*=UTF-8''Pr%C3%BCfung.exe.geloescht.txt\r\n\r\n"
            "Der Anhang \"Pr\xc3\xbc"
            "fung.exe\" wurde von Zorvan geloescht.\r\n\r\n--b--\r\n");
}

TEST(EmailClass, LoadAndSave) {
    TempDir dir;
    // 28 bytes keep the NUL inside the literal: the 16-byte header, "before", the NUL and "after".
    WriteFile(dir / "in.EML", std::string("Subject: nul\r\n\r\nbefore\0after", 28));
    EmailClass mail;
    EXPECT_EQ(mail.LoadEmailFromFile(dir / "in.EML"), "");
    // Loading turns the NUL into '~', and the same byte is what gets saved.
    EXPECT_EQ(mail.GetBodyTextTrimmed(), "before~after");
    EXPECT_EQ(mail.SaveToFile(dir / "out.EML"), "");
    EXPECT_EQ(ReadFile(dir / "out.EML"), "Subject: nul\r\n\r\nbefore~after");
    EXPECT_EQ(mail.GetTextLength(), mail.GetText().size());

    // A failed load returns an error string and leaves the mail empty, with no text and no
    // headers.
    EXPECT_NE(mail.LoadEmailFromFile(dir / "missing.EML"), "");
    EXPECT_EQ(mail.GetText(), "");
    EXPECT_TRUE(mail.GetHeaders().empty());
}

}  // namespace
