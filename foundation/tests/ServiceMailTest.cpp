// The service's own mails: headers a mail reader accepts (dates, IDs, encoded words,
// folding), a quoted-printable body that survives any log text, and UTF-8 repair.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "foundation/ServiceMail.h"
#include "platform/Text.h"
#include "testsupport/LocalTime.h"
#include "testsupport/QuotedPrintable.h"

namespace {

// One composed mail cut at its first blank line: headerLines holds each physical line without its
// CRLF, so a folded header keeps its continuation lines apart, and body is still in its transfer
// encoding.
struct Mail {
    std::vector<std::string> headerLines;  // physical lines
    std::string body;                      // encoded
};

// Cuts the header block at each CRLF up to the first CRLFCRLF; the body starts four bytes after
// that mark, so it drops both line ends of the blank line.
Mail Split(const std::string& text) {
    Mail mail;
    const size_t end = text.find("\r\n\r\n");
    // A composed text without the blank line between header and body counts as a test failure.
    EXPECT_NE(end, std::string::npos);
    size_t i = 0;
    while (i < end) {
        const size_t next = text.find("\r\n", i);
        mail.headerLines.push_back(text.substr(i, next - i));
        // Skips the CRLF; the last header line ends exactly at `end`, because the first CRLF of
        // the blank line closes it.
        i = next + 2;
    }
    mail.body = text.substr(end + 4);
    return mail;
}

// The unfolded value of header `name`.
std::string Header(const Mail& mail, const std::string& name) {
    std::string value;
    bool inside = false;
    for (const std::string& line : mail.headerLines) {
        // A continuation line starts with a blank or tab and is added, blank included, only while
        // the header asked for is open; "Subject: a" folded onto " b" gives " a b".
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (inside) value += line;
            continue;
        }
        // The match is case-sensitive and needs the colon right after the name, so "To" does not
        // match "Toolbar:". A later header of the same name starts the value again, so the last
        // one wins; a missing header gives "".
        inside = line.compare(0, name.size() + 1, name + ":") == 0;
        if (inside) value = line.substr(name.size() + 1);
    }
    return value;
}

std::string DecodeBase64(const std::string& text) {
    std::string out;
    // A text that is not Base64 counts as a test failure.
    if (!platform::Base64Decode(text, out)) ADD_FAILURE() << "not Base64: " << text;
    return out;
}

// An unfolded header value: plain words as they are, adjacent B-encoded words joined.
std::string DecodeHeaderValue(std::string value) {
    std::string out;
    size_t i = 0;
    bool lastWasEncoded = false;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        if (i >= value.size()) break;
        size_t end = value.find(' ', i);
        if (end == std::string::npos) end = value.size();
        const std::string word = value.substr(i, end - i);
        // A word counts as encoded only with the "=?UTF-8?B?" prefix, the "?=" suffix and at least
        // 12 bytes, so the payload is the bytes from 10 up to the last two.
        const bool encoded = word.rfind("=?UTF-8?B?", 0) == 0 && word.size() >= 12 &&
                             word.compare(word.size() - 2, 2, "?=") == 0;
        // Blanks between two encoded words are dropped, as in RFC 2047. Any other gap, however
        // many blanks it has, becomes one blank, so the literal "=?UTF-8?B?abc?=" subject below
        // cannot stay plain.
        if (!out.empty() && !(encoded && lastWasEncoded)) out += ' ';
        out += encoded ? DecodeBase64(word.substr(10, word.size() - 12)) : word;
        lastWasEncoded = encoded;
        i = end;
    }
    return out;
}

// Valid exactly when RepairUtf8 leaves the text unchanged.
bool ValidUtf8(const std::string& text) { return RepairUtf8(text) == text; }

// Each line must end in CRLF, be at most `limit` bytes without it and hold no lone CR or LF. A
// tail without CRLF stops this helper through ASSERT_NE.
void ExpectLinesWithin(const std::string& text, size_t limit) {
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find("\r\n", i);
        ASSERT_NE(end, std::string::npos) << "line without CRLF at " << i;
        EXPECT_LE(end - i, limit) << text.substr(i, end - i);
        EXPECT_EQ(text.substr(i, end - i).find_first_of("\r\n"), std::string::npos);
        i = end + 2;
    }
}

// Fixed addresses and a fixed local time, so the Date header and all names are predictable.
std::string Compose(const std::string& subject, const std::string& body,
                    const std::string& fromName = "Zorvan Postmaster") {
    return ComposeServiceMail("admin@firma.de", fromName, "it@firma.de", "Zorvan Postmaster", subject, body,
                              LocalTime(2026, 12, 14, 8, 5, 40));
}

TEST(ServiceMailTest, HeadersOfAnAsciiMail) {
    const Mail mail = Split(Compose("Zorvan (srv01) - Fehler beim Versand", "Zeitpunkt:\t14.12.26 08:05:40"));
    // The first 27 characters, through the blank after the time, are fixed; the zone offset after
    // them depends on the machine's zone and is taken from the header itself.
    EXPECT_EQ(Header(mail, "Date"), " Mon, 14 Dec 2026 08:05:40 " + Header(mail, "Date").substr(27));
    EXPECT_EQ(Header(mail, "From"), " \"Zorvan Postmaster\" <admin@firma.de>");
    EXPECT_EQ(Header(mail, "To"), " \"Zorvan Postmaster\" <it@firma.de>");
    EXPECT_EQ(Header(mail, "Subject"), " Zorvan (srv01) - Fehler beim Versand");
    EXPECT_EQ(Header(mail, "MIME-Version"), " 1.0");
    EXPECT_EQ(Header(mail, "Content-Type"), " text/plain; charset=UTF-8");
    EXPECT_EQ(Header(mail, "Content-Transfer-Encoding"), " quoted-printable");
    const std::string id = Header(mail, "Message-ID");
    // A leading blank, then angle brackets around text with exactly one '@'.
    ASSERT_GE(id.size(), 5u);
    EXPECT_EQ(id[1], '<');
    EXPECT_EQ(id.back(), '>');
    EXPECT_EQ(std::count(id.begin(), id.end(), '@'), 1);
    // Decoding gives the body back with a final CRLF added; the tab survives.
    EXPECT_EQ(DecodeQuotedPrintable(mail.body), "Zeitpunkt:\t14.12.26 08:05:40\r\n");
}

TEST(ServiceMailTest, MessageIdsDifferEvenInTheSameSecond) {
    std::set<std::string> ids;
    // Fifty mails composed in a tight loop share most seconds, so the IDs must not depend on the
    // clock alone.
    for (int i = 0; i < 50; ++i) ids.insert(Header(Split(Compose("x", "y")), "Message-ID"));
    EXPECT_EQ(ids.size(), 50u);
}

TEST(ServiceMailTest, DateCarriesTheLocalOffset) {
    // A winter instant, a summer instant and the epoch, so standard and daylight offsets are both
    // checked where the zone has them.
    for (const time_t t : {LocalTime(2026, 1, 15, 12), LocalTime(2026, 7, 15, 23, 59, 59), time_t{0}}) {
        const std::string date = FormatMailDate(t);
        tm parsed{};
        char sign = 0;
        int hours = 0, minutes = 0;
        // strptime reads up to the blank after the time, and sscanf reads "+hhmm". timegm takes
        // the fields as UTC, so "12:00:00 +0100" gives 12:00 UTC, and subtracting 3600 must give
        // back t.
        const char* rest = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S ", &parsed);
        ASSERT_NE(rest, nullptr) << date;
        ASSERT_EQ(sscanf(rest, "%c%2d%2d", &sign, &hours, &minutes), 3) << date;
        const long offset = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
        EXPECT_EQ(timegm(&parsed) - offset, t) << date;
    }
}

TEST(ServiceMailTest, SubjectsAndNamesAreEncodedAndFolded) {
    struct Case {
        std::string subject;
        // Plain subjects may be folded only at existing blanks, so unfolding gives them back byte
        // for byte after the leading blank.
        bool plain;  // stays readable as it is
    };
    const std::string longAscii = [] {
        std::string s = "Zorvan (srv01) -";
        for (int i = 0; i < 40; ++i) s += " Verbindung" + std::to_string(i);
        return s;
    }();
    const std::string longGerman = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "Prüfung für Größe ÄÖÜ ß " + std::to_string(i) + " ";
        return s + "€";
    }();
    // The 1200 x's have no blank to fold at, so they must be encoded; the look-alike encoded word
    // must be encoded to survive decoding; an empty subject gives an empty value.
    const std::vector<Case> cases = {
        {"Zorvan (srv01) - Fehler", true},
        {"Zorvan (srv01) - Prüfung der Größe fehlgeschlagen", false},
        {longAscii, true},
        {longGerman, false},
        {std::string(1200, 'x'), false},  // no place to fold
        {"=?UTF-8?B?abc?= kein Wort", false},
        {"", true},
    };
    for (const Case& c : cases) {
        const std::string text = Compose(c.subject, "b", "Jörg Müller");
        const Mail mail = Split(text);
        // Every physical header line stays under 78 bytes, the encoded From name included.
        for (const std::string& line : mail.headerLines) EXPECT_LT(line.size(), 78u) << line;
        EXPECT_EQ(DecodeHeaderValue(Header(mail, "Subject")), c.subject);
        if (c.plain) {
            EXPECT_EQ(Header(mail, "Subject"), c.subject.empty() ? "" : " " + c.subject);
        }
        EXPECT_EQ(DecodeHeaderValue(Header(mail, "From")), "Jörg Müller <admin@firma.de>");
    }
}

// CR and LF in the sender address, the name and the subject must not start new header lines; an
// empty recipient name leaves To as the bare address.
TEST(ServiceMailTest, LineBreaksInHeaderValuesCannotAddHeaders) {
    const Mail mail = Split(ComposeServiceMail("a@x.de\r\nBcc: b@y.de", "N\r\nX-Evil: 1", "c@x.de", "",
                                               "S\r\nBcc: d@y.de", "b", 0));
    for (const std::string& line : mail.headerLines) {
        EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
        EXPECT_NE(line.rfind("X-Evil:", 0), 0u) << line;
    }
    EXPECT_EQ(Header(mail, "To"), " c@x.de");
}

// Each invalid byte becomes one U+FFFD, three bytes in UTF-8: an overlong form, a surrogate, a
// code point above U+10FFFF and a cut sequence give one replacement per byte.
TEST(ServiceMailTest, RepairUtf8ReplacesEachInvalidByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Größe €𝄞", "Größe €𝄞"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},                        // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"end \xE2\x82", "end " + fffd + fffd},           // cut at the end
        {"\x80x", fffd + "x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(RepairUtf8(in), want) << in;
    // Only leading continuation bytes are dropped: here \x82 and \xAC, leaving " rest".
    EXPECT_EQ(CutToWholeCharacter("\x82\xAC rest"), " rest");
    EXPECT_EQ(CutToWholeCharacter("\xAC€"), "€");
    EXPECT_EQ(CutToWholeCharacter("ok"), "ok");
}

TEST(ServiceMailTest, BodyWithLogTailLongLinesAndDotsArrivesIntact) {
    // A log tail read from the middle of a character, with stray bytes in a line.
    const std::string tail(CutToWholeCharacter("\x82\xAC Zeile mit \xFF Byte\r\nGröße \xC3"));
    const std::string longLine(1000, 'L');
    // Dot lines, a 1000-byte line, a bare LF, a bare CR, a blank before a line end and '=' with a
    // trailing tab.
    const std::string body = "Zeitpunkt:\t14.12.26\r\nFehler:\tkaputt\r\n\r\nDateiname: /var/log/x\r\n" +
                             tail + "\r\n.\r\n..\r\n.x\r\n" + longLine +
                             "\nnur LF\rnur CR\r\nblank am Ende \r\n= gleich\t";
    const Mail mail = Split(Compose("s", body));
    ExpectLinesWithin(mail.body, 76);
    // Walks line starts: a leading dot could be changed by SMTP dot-stuffing, so the encoder must
    // escape it.
    for (size_t i = 0; i < mail.body.size(); i = mail.body.find("\r\n", i) + 2) {
        EXPECT_NE(mail.body[i], '.') << "a line starting with a dot at " << i;
    }
    const std::string decoded = DecodeQuotedPrintable(mail.body);
    EXPECT_TRUE(ValidUtf8(decoded));
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string want =
        "Zeitpunkt:\t14.12.26\r\nFehler:\tkaputt\r\n\r\nDateiname: /var/log/x\r\n Zeile mit " + fffd +
        " Byte\r\nGröße " + fffd + "\r\n.\r\n..\r\n.x\r\n" + longLine +
        "\r\nnur LF\r\nnur CR\r\nblank am Ende \r\n= gleich\t\r\n";
    EXPECT_EQ(decoded, want);
    // Blanks before a line end are encoded: transports may strip them.
    EXPECT_EQ(mail.body.find(" \r\n"), std::string::npos);
    EXPECT_EQ(mail.body.find("\t\r\n"), std::string::npos);
}

TEST(ServiceMailTest, QuotedPrintableBreaksNeverSplitAnEscape) {
    for (size_t prefix = 0; prefix < 6; ++prefix) {
        // Prefixes 0 to 5 shift where the three-byte "=FF" escapes fall against the 76-byte limit,
        // so a soft break lands at each offset within an escape.
        const std::string text = std::string(prefix, 'a') + std::string(100, '\xFF') + "äöü";
        const std::string encoded = EncodeQuotedPrintable(text);
        ExpectLinesWithin(encoded, 76);
        EXPECT_EQ(DecodeQuotedPrintable(encoded), text + "\r\n");
    }
}

}  // namespace
