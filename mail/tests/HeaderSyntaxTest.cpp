#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/HeaderSyntax.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // text, plain address

Entries Parse(std::string_view value) {
    Entries entries;
    for (const AddressEntry& e : ParseAddressList(value)) entries.emplace_back(e.text, e.addrSpec);
    return entries;
}

struct ListCase {
    std::string value;
    Entries expected;
};

void CheckLists(const std::vector<ListCase>& cases) {
    for (const ListCase& c : cases) EXPECT_EQ(Parse(c.value), c.expected) << "value: " << c.value;
}

}  // namespace

TEST(HeaderSyntaxAddressList, RegularShapes) {
    CheckLists({
        {"bob@example.org", {{"bob@example.org", "bob@example.org"}}},
        {"Bob Smith <bob@example.org>", {{"Bob Smith <bob@example.org>", "bob@example.org"}}},
        {"a@x.org, Bob <b@y.org>,c@z.org",
         {{"a@x.org", "a@x.org"}, {"Bob <b@y.org>", "b@y.org"}, {"c@z.org", "c@z.org"}}},
        // Quoted display names hold the list's own separators.
        {"\"Smith, Bob <boss@corp.example>\" <bob@example.org>, carl@x.org",
         {{"\"Smith, Bob <boss@corp.example>\" <bob@example.org>", "bob@example.org"},
          {"carl@x.org", "carl@x.org"}}},
        {"\"a\\\"b, c\" <d@e.org>", {{"\"a\\\"b, c\" <d@e.org>", "d@e.org"}}},
        // Comments, nested too, and a comment inside the address.
        {"bob@example.org (Bob Smith)", {{"bob@example.org (Bob Smith)", "bob@example.org"}}},
        {"(a, <x@y.org>) bob@z.org", {{"(a, <x@y.org>) bob@z.org", "bob@z.org"}}},
        {"bob@x.org (Bob (the builder), work), c@y.org",
         {{"bob@x.org (Bob (the builder), work)", "bob@x.org"}, {"c@y.org", "c@y.org"}}},
        {"bob(home)@example.org", {{"bob(home)@example.org", "bob@example.org"}}},
        // Quoted local parts keep their quotes.
        {"\"john doe\"@example.org", {{"\"john doe\"@example.org", "\"john doe\"@example.org"}}},
        {"John <\"john, doe\"@example.org>",
         {{"John <\"john, doe\"@example.org>", "\"john, doe\"@example.org"}}},
        {"bob@[192.0.2.1]", {{"bob@[192.0.2.1]", "bob@[192.0.2.1]"}}},
        // 8-bit text is atom text.
        {"J\xc3\xbcrgen M\xc3\xbcller <j@beispiel.de>, j\xc3\xbcrgen@b\xc3\xa4r.de",
         {{"J\xc3\xbcrgen M\xc3\xbcller <j@beispiel.de>", "j@beispiel.de"},
          {"j\xc3\xbcrgen@b\xc3\xa4r.de", "j\xc3\xbcrgen@b\xc3\xa4r.de"}}},
    });
}

TEST(HeaderSyntaxAddressList, GroupsGiveTheirMembers) {
    CheckLists({
        {"team: a@x.org, B <b@y.org>;, c@z.org",
         {{"a@x.org", "a@x.org"}, {"B <b@y.org>", "b@y.org"}, {"c@z.org", "c@z.org"}}},
        {"undisclosed-recipients:;", {}},
        {"Undisclosed recipients: ;, bob@x.org", {{"bob@x.org", "bob@x.org"}}},
        {"\"Re: team\" <a@x.org>", {{"\"Re: team\" <a@x.org>", "a@x.org"}}},
    });
}

TEST(HeaderSyntaxAddressList, ObsoleteAndFoldedForms) {
    CheckLists({
        {"Bob <@relay1.org,@relay2.org:bob@example.org>, c@x.org",
         {{"Bob <@relay1.org,@relay2.org:bob@example.org>", "bob@example.org"}, {"c@x.org", "c@x.org"}}},
        {"bob . smith @ example . org", {{"bob . smith @ example . org", "bob.smith@example.org"}}},
        {"Bob\r\n <bob@x.org>,\r\n\tcarl@y.org",
         {{"Bob\r\n <bob@x.org>", "bob@x.org"}, {"carl@y.org", "carl@y.org"}}},
        {"\r\n\t bob@x.org \r\n", {{"bob@x.org", "bob@x.org"}}},
        // ';' between entries, as some clients write lists.
        {"a@x.org; b@y.org", {{"a@x.org", "a@x.org"}, {"b@y.org", "b@y.org"}}},
    });
}

TEST(HeaderSyntaxAddressList, MissingCommasWhereTheReadingIsPlain) {
    CheckLists({
        {"<a@x.org> <b@y.org>", {{"<a@x.org>", "a@x.org"}, {"<b@y.org>", "b@y.org"}}},
        {"A <a@x.org> \"B\" <b@y.org>", {{"A <a@x.org>", "a@x.org"}, {"\"B\" <b@y.org>", "b@y.org"}}},
        {"a@x.org b@y.org", {{"a@x.org", "a@x.org"}, {"b@y.org", "b@y.org"}}},
        // An address written as display name is one entry, not two.
        {"bob@x.org <bob@x.org>", {{"bob@x.org <bob@x.org>", "bob@x.org"}}},
        {"John Smith john@x.org", {{"John Smith john@x.org", "john@x.org"}}},
    });
}

TEST(HeaderSyntaxAddressList, BrokenInputGivesTheBestReading) {
    CheckLists({
        {"", {}},
        {" \r\n\t ", {}},
        {",,;;, ,", {}},
        {"Bob, Carl", {}},  // no address at all
        {"<>, bob@x.org", {{"bob@x.org", "bob@x.org"}}},
        {"Postmaster <postmaster>", {{"Postmaster <postmaster>", "postmaster"}}},
        {"Bob <bob@x.org", {{"Bob <bob@x.org", "bob@x.org"}}},
        {"Bob <bob@x.org, Carl <carl@y.org>",
         {{"Bob <bob@x.org", "bob@x.org"}, {"Carl <carl@y.org>", "carl@y.org"}}},
        {"\"Bob <bob@x.org>, c@y.org", {{"\"Bob <bob@x.org>", "bob@x.org"}, {"c@y.org", "c@y.org"}}},
        {"Bob (sad <bob@x.org>, Carl (work) <carl@y.org>",
         {{"Bob (sad <bob@x.org>", "bob@x.org"}, {"Carl (work) <carl@y.org>", "carl@y.org"}}},
        {"<<a@x.org>>", {{"<<a@x.org>>", "a@x.org"}}},
        {"a@x.org>, b@y.org", {{"a@x.org>", "a@x.org"}, {"b@y.org", "b@y.org"}}},
        {"bob@ , @x.org, a@@b.org", {}},
        {"[unclosed bob@x.org", {{"[unclosed bob@x.org", "bob@x.org"}}},
        // After an unclosed comment each entry is still read on its own.
        {"x (y, z(@)w@v.org", {{"z(@)w@v.org", "w@v.org"}}},
    });
}

TEST(HeaderSyntaxAddressList, HostileInputIsReadInLinearTime) {
    const size_t n = 200000;
    // Nested comments are counted, not recursed into.
    const std::string nested = std::string(n, '(') + std::string(n, ')') + " a@x.org";
    EXPECT_EQ(Parse(nested), (Entries{{nested, "a@x.org"}}));
    for (const char c : std::string("(\"[<@.,:")) {
        const std::string value = std::string(n, c) + "b@y.org";
        const std::vector<AddressEntry> entries = ParseAddressList(value);
        ASSERT_LE(entries.size(), 1u) << c;
        (void)AddrSpecOf(value);
    }
    std::string many;
    for (size_t i = 0; i < n / 10; ++i) many += "a@x.org b ";
    EXPECT_EQ(ParseAddressList(many).size(), n / 10);
}

TEST(HeaderSyntaxAddrSpecOf, TakesTheAddressAndSkipsQuotedParts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bob <bob@x.org>", "bob@x.org"},
        {"\"a@b.org, <c@d.org>\" <e@f.org>", "e@f.org"},
        {"bob@x.org (Bob <not@this.org>)", "bob@x.org"},
        {"  <bob@x.org>  ", "bob@x.org"},
        {"<@a.org,@b.org:x@y.org>", "x@y.org"},
        {"<\"john doe\"@example.org>", "\"john doe\"@example.org"},
        {"<postmaster>", "postmaster"},
        {"<>", ""},
        {"Bob <bob@x.org", "bob@x.org"},
        {"John Smith john@x.org", "john@x.org"},
        {"", ""},
        {"  Bob \r\n", "Bob"},                       // no address: trimmed as it is
        {"\"Bob <b@x.org>\"", "\"Bob <b@x.org>\""},  // only a quoted part
    };
    for (const auto& [entry, expected] : cases) EXPECT_EQ(AddrSpecOf(entry), expected) << "entry: " << entry;
}

TEST(HeaderSyntaxAddrSpecOf, AgreesWithTheListReader) {
    for (const std::string value :
         {"\"Smith, Bob\" <bob@example.org>, x@y.org (c)", "team: <@r.org:a@b.org>, \"q\"@c.org;",
          "a@x.org b@y.org", "x (y, z(@)w@v.org"}) {
        for (const AddressEntry& e : ParseAddressList(value))
            EXPECT_EQ(AddrSpecOf(e.text), e.addrSpec) << e.text;
    }
}

namespace {

struct ParameterCase {
    std::string value;
    std::string name;
    std::optional<std::string> expected;
};

void CheckParameters(const std::vector<ParameterCase>& cases) {
    for (const ParameterCase& c : cases)
        EXPECT_EQ(GetMimeParameter(c.value, c.name), c.expected)
            << "value: " << c.value << " name: " << c.name;
}

}  // namespace

TEST(HeaderSyntaxMimeParameter, QuotedAndTokenValues) {
    CheckParameters({
        {"multipart/mixed; boundary=\"abc\"", "boundary", "abc"},
        {"multipart/mixed; BOUNDARY=abc", "boundary", "abc"},
        {"Multipart/Mixed; Boundary=\"AbC\"", "BOUNDARY", "AbC"},
        {"multipart/mixed;\r\n\tboundary=\"----=_Part_1\"", "boundary", "----=_Part_1"},
        {"attachment; filename=\"a;b.pdf\"", "filename", "a;b.pdf"},
        {"attachment; filename=\"a \\\"b\\\" \\\\c.pdf\"", "filename", "a \"b\" \\c.pdf"},
        {"attachment; filename=\"very long\r\n name.pdf\"", "filename", "very long name.pdf"},
        {"attachment; filename = \"a.pdf\" ; size=3", "filename", "a.pdf"},
        {"attachment; filename=my file.pdf", "filename", "my file.pdf"},
        {"attachment; filename=", "filename", ""},
        {"attachment; filename=\"\"", "filename", ""},
        {"attachment", "filename", std::nullopt},
        {"", "filename", std::nullopt},
        {"filename=a.pdf", "filename", "a.pdf"},  // the type is missing
        {"attachment; f=a; F=b", "f", "a"},       // the first of repeated ones
    });
}

TEST(HeaderSyntaxMimeParameter, OnlyTheNamedParameterIsEverRead) {
    CheckParameters({
        {"attachment; xfilename=evil.exe; filename=good.pdf", "filename", "good.pdf"},
        {"attachment; filename=good.pdf; xfilename=evil.exe", "filename", "good.pdf"},
        {"attachment; xfilename=evil.exe", "filename", std::nullopt},
        {"attachment; foo=\"name=evil.exe\"; name=good.pdf", "name", "good.pdf"},
        {"attachment; foo=\"x; name=evil.exe\"", "name", std::nullopt},
        {"attachment; name", "name", std::nullopt},
        {"name; filename=a.pdf", "name", std::nullopt},
    });
}

TEST(HeaderSyntaxMimeParameter, CommentsAreSkipped) {
    CheckParameters({
        {"attachment; (note) filename(x)=(y)\"a.pdf\" (z); size=3", "filename", "a.pdf"},
        {"text/plain (plain text); charset=us-ascii (ascii)", "charset", "us-ascii"},
        {"attachment; x=\"(\"; filename=a.pdf", "filename", "a.pdf"},
        {"attachment (; filename=evil.exe); filename=a.pdf", "filename", "a.pdf"},
    });
}

TEST(HeaderSyntaxMimeParameter, Rfc2231Forms) {
    CheckParameters({
        // The RFC's own examples.
        {"message/external-body; access-type=URL;\r\n URL*0=\"ftp://\";\r\n "
         "URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
         "url", "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"},
        {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "title",
         "This is ***fun***"},
        {"application/x-stuff;\r\n title*0*=us-ascii'en'This%20is%20even%20more%20;\r\n "
         "title*1*=%2A%2A%2Afun%2A%2A%2A%20;\r\n title*2=\"isn't it!\"",
         "title", "This is even more ***fun*** isn't it!"},
        // Sections join in numeric order, not in written or text order; a gap closes up.
        {"attachment; filename*2=\".pdf\"; filename*0=\"re\"; filename*1=port", "filename", "report.pdf"},
        {"x; f*10=C; f*2=B; f*0=A", "f", "ABC"},
        {"x; f*1=b; f*0=a; f*1=evil", "f", "ab"},
        // Mixed encoded and plain sections: only the encoded ones are decoded.
        {"attachment; filename*0*=utf-8''%C3%A4; filename*1=\"%41.pdf\"", "filename", "\xc3\xa4%41.pdf"},
        {"attachment; filename*0=\"50%\"; filename*1*=%25.txt", "filename", "50%%.txt"},
        // The RFC 2231 form wins over the plain one, in either order.
        {"attachment; filename=\"plain.txt\"; filename*=utf-8''real.exe", "filename", "real.exe"},
        {"attachment; filename*=utf-8''real.exe; filename=\"plain.txt\"", "filename", "real.exe"},
        {"attachment; filename*0=\"real\"; filename=\"plain.txt\"; filename*1=\".exe\"", "filename",
         "real.exe"},
        // Broken escapes and charset parts are kept as written.
        {"x; f*=utf-8''100%25%zz%4", "f", "100%%zz%4"},
        {"x; f*=abc%20d", "f", "abc d"},
        {"x; f*=\"utf-8''a%20b\"", "f", "a b"},
        {"x; f*1234567890=a; f=b", "f", "b"},
    });
}

TEST(HeaderSyntaxMimeParameter, UnbalancedAndHostileInput) {
    CheckParameters({
        {"attachment; filename=\"a;b.pdf", "filename", "a;b.pdf"},  // unclosed quote runs to the end
        {"attachment; filename=a(b.pdf; x=1", "filename", "a(b.pdf"},
        {"attachment; filename=\"a.pdf\\", "filename", "a.pdf\\"},
        {"attachment; filename=ab\"c; name=d", "name", "d"},
        {std::string(100000, ';') + "filename=x", "filename", "x"},
        {"x; f=" + std::string(100000, '('), "f", std::string(100000, '(')},
    });
    const std::string longName(1 << 20, 'a');
    EXPECT_EQ(GetMimeParameter("attachment; filename=\"" + longName + ".pdf\"", "filename"),
              longName + ".pdf");
    std::string many = "x";
    for (int i = 0; i < 50000; ++i) many += "; a=b";
    EXPECT_EQ(GetMimeParameter(many + "; filename=c", "filename"), "c");
    std::string sections = "x";
    for (int i = 19999; i >= 0; --i) sections += "; f*" + std::to_string(i) + "=" + std::to_string(i % 10);
    const std::optional<std::string> joined = GetMimeParameter(sections, "f");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->size(), 20000u);
    EXPECT_EQ(joined->substr(0, 12), "012345678901");
}

TEST(HeaderSyntaxRemoveMimeParameters, RemovesEveryFormAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"attachment; filename=\"a.pdf\"", "attachment"},
        {"attachment; filename=\"a.pdf\"; size=100", "attachment; size=100"},
        {"application/pdf; name=\"a.pdf\";  x-mac-type=\"50444620\"",
         "application/pdf;  x-mac-type=\"50444620\""},
        {"attachment;\r\n\tfilename*0*=utf-8''a%20b;\r\n\tfilename*1*=.pdf;\r\n\tsize=5",
         "attachment;\r\n\tsize=5"},
        {"attachment; FILENAME=a; filename*=b; filename*0=c; filename*1*=d; name=e; Name*=f; "
         "creation-date=\"Mon, 1 Jan 2024 10:00:00 +0100\"",
         "attachment; creation-date=\"Mon, 1 Jan 2024 10:00:00 +0100\""},
        {"attachment; xfilename=a; filename=b; filenames=c", "attachment; xfilename=a; filenames=c"},
        {"attachment; filename=\"a;b=c\"; size=1", "attachment; size=1"},
        {"attachment; desc=\"name=x; filename=y\"; filename=z", "attachment; desc=\"name=x; filename=y\""},
        {"attachment (x); filename=a (y); size=1", "attachment (x); size=1"},
        {"filename=a.pdf; size=1", "size=1"},
        {"attachment; filename=a;", "attachment"},
        {"attachment; filename=\"a.pdf\"\r\n", "attachment"},
        {"attachment;", "attachment;"},  // nothing removed: unchanged
        {"", ""},
        // A value left open would swallow the new parameter: it is closed.
        {"attachment; x=\"a; filename=b", "attachment; x=\"a; filename=b\""},
        {"attachment; filename=a; x=\"b\\", "attachment; x=\"b\\\\\""},
    };
    for (const auto& [value, expected] : cases) {
        const std::string result = RemoveMimeParameters(value, {"filename", "name"});
        EXPECT_EQ(result, expected) << "value: " << value;
        // The caller's rename: the new name is the only one left to read.
        const std::string renamed = result + "; filename=\"new.pdf\"";
        EXPECT_EQ(GetMimeParameter(renamed, "filename"), "new.pdf") << renamed;
        EXPECT_EQ(GetMimeParameter(renamed, "name"), std::nullopt) << renamed;
    }
}

TEST(HeaderSyntaxQuoteHeaderValue, EscapesAndReadsBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.pdf", "\"a.pdf\""},
        {"a \"b\" \\c;d", "\"a \\\"b\\\" \\\\c;d\""},
        {std::string("a\r\nb\0c", 6), "\"a  b c\""},
        {"", "\"\""},
        {"R\xc3\xa9sum\xc3\xa9.pdf", "\"R\xc3\xa9sum\xc3\xa9.pdf\""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(QuoteHeaderValue(value), expected);
        if (value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
            EXPECT_EQ(GetMimeParameter("attachment; filename=" + QuoteHeaderValue(value), "filename"), value);
        }
    }
}

TEST(HeaderSyntaxDecodeEncodedWords, DecodesWellFormedWordsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=?utf-8?B?w6QucGRm?=", "\xc3\xa4.pdf"},
        {"=?ISO-8859-1?Q?R=E9sum=E9_final.pdf?=", "R\xe9sum\xe9 final.pdf"},
        {"=?utf-8?q?a_b?=", "a b"},
        {"=?utf-8?b?YQ==?=", "a"},
        {"=?utf-8*en?Q?x?=", "x"},
        {"=?utf-8?B?"
         "?=",
         ""},  // split: "??=" is a trigraph
        {"Re: =?utf-8?Q?x?= here", "Re: x here"},
        // Blanks between adjacent words go, others stay.
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?==?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b"},
        {"=?utf-8?B?ZXZpbC4=?= =?utf-8?B?ZXhl?=", "evil.exe"},
        {"=?utf-8?Q?a?= =?bad =?utf-8?Q?b?=", "a =?bad b"},
        {"=?utf-8?Q?100=?=", "100="},
        // Malformed words stay as written.
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"=?utf-8?B?abc", "=?utf-8?B?abc"},
        {"=??B?YQ==?=", "=??B?YQ==?="},
        {"=?utf-8?B?a$c?=", "=?utf-8?B?a$c?="},
        {"=?utf-8?B?YQ==x?=", "=?utf-8?B?YQ==x?="},
        {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
        {"=?=?=?", "=?=?=?"},
        {"a =?x", "a =?x"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(DecodeEncodedWords(text), expected) << "text: " << text;
    const std::string hostile = std::string(1 << 20, '=') + "?" + std::string(1 << 20, 'a');
    EXPECT_EQ(DecodeEncodedWords(hostile), hostile);
}

namespace {

std::vector<std::string> Values(const std::vector<ParameterForm>& forms) {
    std::vector<std::string> values;
    for (const ParameterForm& form : forms) values.push_back(form.value);
    return values;
}

}  // namespace

// The loose reading finds the names sloppy readers take: after a missing ';', inside
// another parameter's quotes or a comment, each of several; never one glued to another word.
TEST(HeaderSyntaxParameterReadings, TakeWhatLooseReadersTake) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"application/pdf; name=\"a.pdf\"", {"a.pdf"}},
        {"application/pdf name=\"a.pdf\"", {"a.pdf"}},
        {"application/pdf name=a.pdf", {"a.pdf"}},
        {"application/pdf; name=\"a.pdf\"; name=b.txt; NAME = \"c d.pdf\"", {"a.pdf", "b.txt", "c d.pdf"}},
        {"x; y=\"; name=evil.exe; \"; name=ok.txt", {"ok.txt", "evil.exe"}},
        {"x; name=ok.txt (; name=evil.exe)", {"ok.txt", "ok.txt (", "evil.exe)"}},
        {"x; name=\"a.pdf\"evil.exe; y=1", {"a.pdf", "a.pdfevil.exe"}},
        {"x; name=a.pdf name=evil.exe", {"a.pdf name=evil.exe", "a.pdf", "evil.exe"}},
        {"x; filename=a.pdf; xname=evil.exe; y=\"name=evil.exe\"", {}},
        {"x; name*0*=utf-8''a%20; name*1=b.exe", {"a b.exe"}},
        {"x; name=\"\"", {""}},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(Values(GetParameterReadings(value, "name")), expected) << value;

    // Each byte goes into few values, however many names there are.
    std::string many = "x;";
    for (int i = 0; i < 100000; ++i) many += " name=a" + std::to_string(i % 7);
    EXPECT_EQ(GetParameterReadings(many, "name").size(), 8u);  // the whole, and a0 .. a6
}

namespace {

bool HasReading(const std::vector<std::string>& readings, const std::string& name) {
    return std::find(readings.begin(), readings.end(), name) != readings.end();
}

}  // namespace

// Every reading a reader may show is there: decoded from each encoding mail programs use
// (German umlauts among them), cut or stripped as readers do; only an unknown charset leaves
// the name unclear.
TEST(HeaderSyntaxNameReadings, GiveWhatReadersShow) {
    const std::string pruefung =
        "Pr\xc3\xbc"
        "fung.exe";
    struct Case {
        ParameterForm form;
        std::string reading;
        bool unclear = false;
    } cases[] = {
        {{"=?iso-8859-1?Q?Pr=FCfung.exe?=", "", true}, pruefung},
        {{"=?ISO-8859-1?B?UHL8ZnVuZy5leGU=?=", "", true}, pruefung},
        {{"=?utf-8?Q?Pr=C3=BCfung=2Eexe?=", "", true}, pruefung},
        {{"=?UTF-8?B?UHLDvGZ1bmcu?= =?UTF-8?B?ZXhl?=", "", true}, pruefung},
        {{"Pr\xfc"
          "fung.exe",
          "iso-8859-1", true},
         pruefung},  // RFC 2231, decoded to bytes
        {{"Pr\xc3\xbc"
          "fung.exe",
          "utf-8", true},
         pruefung},
        // Malformed words as lenient readers decode them.
        {{"=?utf-8?Q?Pr=C3=BCfung .exe?=", "", true},
         "Pr\xc3\xbc"
         "fung .exe"},
        {{"=?utf-8?B?UHLDvGZ1bmcuZXhl", "", true}, pruefung},
        {{"=?utf-8?B?UHLDvGZ1b$mcuZXhl?=", "", true}, pruefung},
        // Cut at the first blank: unquoted values only.
        {{"evil.exe Handbuch.pdf", "", false}, "evil.exe"},
        {{"evil.exe\tHandbuch.pdf", "", false}, "evil.exe"},
        // What readers drop or cut at.
        {{"evil.exe\t", "", true}, "evil.exe"},
        {{"evil.exe\xc2\xa0", "", true}, "evil.exe"},
        {{"evil.exe\xa0", "", true}, "evil.exe"},
        {{"evil.exe\xe2\x80\x8b. ", "", true}, "evil.exe"},
        {{"<evil.exe>", "", true}, "evil.exe"},
        {{"evil.exe)", "", false}, "evil.exe"},
        {{std::string("evil.exe\0.pdf", 13), "", true}, "evil.exe"},
        {{"evil.e\x01xe", "", true}, "evil.exe"},
        // Charsets the converter does not know: no reading rules out what readers show.
        {{"=?u7?Q?evil+AC4-exe?=", "", true}, "evil+AC4-exe", true},
        {{"evil+AC4-exe", "x-nowhere", true}, "evil+AC4-exe", true},
    };
    for (const Case& c : cases) {
        bool unclear = false;
        const std::vector<std::string> readings = NameReadings(c.form, &unclear);
        EXPECT_TRUE(HasReading(readings, c.reading)) << c.form.value << " -> " << c.reading;
        EXPECT_EQ(unclear, c.unclear) << c.form.value;
    }
    // A quoted name is not cut at its blanks; harmless names give no listed reading.
    EXPECT_FALSE(HasReading(NameReadings({"evil.exe Handbuch.pdf", "", true}), "evil.exe"));
    for (const std::string name : {"Rechnung (2).pdf", "Invoice_(302232133150612).pdf", "a b.pdf",
                                   "Bericht.pdf.", "\"Brief.pdf\"", "=?utf-8?Q?Pr=C3=BCfung_2024.pdf?="}) {
        for (const std::string& reading : NameReadings({name, "", false}))
            EXPECT_FALSE(reading.ends_with(".exe")) << name << " -> " << reading;
    }
}

TEST(HeaderSyntaxAsUtf8, KeepsUtf8AndReadsOtherBytesAsWindows1252) {
    EXPECT_EQ(AsUtf8("Pr\xc3\xbc"
                     "fung"),
              "Pr\xc3\xbc"
              "fung");
    EXPECT_EQ(AsUtf8("Pr\xfc"
                     "fung \x80"),
              "Pr\xc3\xbc"
              "fung \xe2\x82\xac");
    EXPECT_EQ(AsUtf8(""), "");
}
