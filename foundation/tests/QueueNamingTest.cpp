/*
 * Checks the naming rules of the mail queue: how a queued mail's name maps to a history file under
 * MailInfoDir and to a key inside that file, how an address yields its domain, how an SMTP server
 * is chosen for a domain, how a mail moved to the bad folder is named, and how overlong names are
 * shortened. Each test runs against a fresh temporary directory installed as the process's program
 * paths. Most tests are tables of cases traced one by one through the routine under test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/ConfigSnapshot.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/TextRoutines.h"
#include "platform/Ini.h"
#include "testsupport/LocalTime.h"
#include "testsupport/TempDir.h"

namespace {

class QueueNamingTest : public ::testing::Test {
  protected:
    // Points the process state at a fresh directory, so MailInfoDir and QueueBadDir lie inside
    // dir_ and every file a test writes goes away with it.
    void SetUp() override { InitProcessState(dir_.Path(), time(nullptr)); }
    // Publishes an empty configuration and server list, so servers published by one test never
    // reach the next.
    void TearDown() override { PublishConfig(ConfigStructTag{}, {}); }

    // The id is 40 plus the default flag (40 for an ordinary server, 41 for a default), and Server
    // is built from the description, e.g. "first" gives "first.example.net"; this lets a test tell
    // which list entry was copied into a search result.
    static SMTPStructTag Server(const char* description, const char* domain, int isDefault) {
        SMTPStructTag server;
        server.id = 40 + isDefault;
        server.Description = description;
        server.Server = std::string(description) + ".example.net";
        server.Domain = domain;
        server.Default = isDefault;
        return server;
    }

    TempDir dir_;
};

// In these cases the name splits at its last '-': the part before names the history file and the
// part after is the key. A key that begins with '[' gets "pre" and one that ends with ']' gets
// "post", while '=', blanks and angle brackets turn into bracketed numbers. A name without any
// dash goes to the shared "unknown.mailinfo", keyed by the whole escaped name.
TEST_F(QueueNamingTest, HistoryFileAndKeyOfAName) {
    struct Case {
        std::string name;
        std::string file;  // below MailInfoDir
        std::string key;
    } cases[] = {
        {"mail.example.com-jo-POP-123", "mail.example.com-jo-POP.mailinfo", "123"},
        {"imap.example.com-jo-IMAP-_I_N_B_O_X-_A[45]7", "imap.example.com-jo-IMAP-_I_N_B_O_X.mailinfo",
         "_A[45]7"},
        {"srv-jo-POP-_A[45]7_3", "srv-jo-POP.mailinfo", "_A[45]7_3"},  // a queued copy
        {"srv-jo-POP-[123]", "srv-jo-POP.mailinfo", "pre[123]post"},
        {"srv-jo-POP-[45]X", "srv-jo-POP.mailinfo", "pre[45]X"},
        {"srv-jo-POP-X[93]", "srv-jo-POP.mailinfo", "X[93]post"},
        {"x-[y", "x.mailinfo", "pre[y"},
        {"x-]", "x.mailinfo", "]post"},
        {"x-[", "x.mailinfo", "pre["},
        {"x-[]", "x.mailinfo", "pre[]post"},
        {"x-a=b", "x.mailinfo", "a[61]b"},
        {"a-", "a.mailinfo", ""},
        {"-", ".mailinfo", ""},
        // Dropped mails: one file, a key per name.
        {"dropped", "unknown.mailinfo", "dropped"},
        {"dropped_0", "unknown.mailinfo", "dropped_0"},
        {"[1]", "unknown.mailinfo", "pre[1]post"},
        {"a=b", "unknown.mailinfo", "a[61]b"},
        {"=", "unknown.mailinfo", "pre[61]post"},
        {"two words", "unknown.mailinfo", "two[32]words"},
        {" lead", "unknown.mailinfo", "pre[32]lead"},
        {"<id>", "unknown.mailinfo", "pre[60]id[62]post"},
        {"", "unknown.mailinfo", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetMailInfoFileName(c.name), ProgramPaths.MailInfoDir + c.file)
            << "name: '" << c.name << "'";
        EXPECT_EQ(GetMailInfoKey(c.name), c.key) << "name: '" << c.name << "'";
    }
}

// Writes each name's key into its own history file through the ini writer and reads it back, so no
// key is broken by brackets, '=', ';', '#', quotes, tabs, line breaks, non-ASCII bytes or format
// specifiers.
TEST_F(QueueNamingTest, EveryKeyIsWrittenAndReadBack) {
    const char* names[] = {
        "[1]",
        "a=b",
        "x-[y",
        "-",
        "",
        "a-",
        "x]",
        "x-y]",
        "x-a=b",
        "[",
        "]",
        "=",
        "==[",
        "x-=",
        "x- [a]",
        "\t[tab]",
        "cr\r\nlf",
        "x-'q'",
        "\"q\"",
        "a;b#c",
        "ü-ö",
        "x-;c",
        "srv-jo-POP-[12]",
        "x-%s%n",
    };
    for (const std::string name : names) {
        const std::string file = GetMailInfoFileName(name);
        const std::string key = GetMailInfoKey(name);
        // The value is "v" plus the name's length, e.g. "a-" gives "v2", so each entry can be told
        // apart when read back.
        const std::string value = "v" + std::to_string(name.size());
        // ASSERT stops at the first key the writer rejects and reports errno from that failure.
        ASSERT_TRUE(platform::WritePrivateProfileString("SendError", key, value, file))
            << "name: '" << name << "', key: '" << key << "', errno " << errno;
        EXPECT_EQ(platform::GetPrivateProfileString("SendError", key, "missing", 64, file), value)
            << "name: '" << name << "', key: '" << key << "'";
    }
    // The dropped names above share one file without taking each other's entry.
    const std::string unknown = ProgramPaths.MailInfoDir + "unknown.mailinfo";
    // "[1]" and "a=b" both have three bytes, so both hold "v3"; reading each from the shared file
    // shows neither write replaced the other, and "==", never written, still falls back to its
    // default.
    EXPECT_EQ(platform::GetPrivateProfileString("SendError", GetMailInfoKey("[1]"), "", 64, unknown), "v3");
    EXPECT_EQ(platform::GetPrivateProfileString("SendError", GetMailInfoKey("a=b"), "", 64, unknown), "v3");
    EXPECT_EQ(platform::GetPrivateProfileString("SendError", GetMailInfoKey("=="), "x", 64, unknown), "x");
}

// The uid goes through EscapeLowerCase and then, as part of the whole name, through
// EscapeFileName; the key must come out as the uid escaped the same way, and the blank in "jo bo"
// turns into "[32]" in the file name.
TEST_F(QueueNamingTest, DownloadNamesKeepTheirUidAsKey) {
    // As the download forms a name: each part escaped, the whole through EscapeFileName.
    for (const char* uid : {"UID-1", "a=b c", "<id@host>", "0001"}) {
        std::string expectedKey = EscapeFileName(EscapeLowerCase(uid));
        // Adds the same "pre" and "post" padding that GetMailInfoKey was seen to add in the first
        // test.
        if (expectedKey.starts_with('[')) expectedKey = "pre" + expectedKey;
        if (expectedKey.ends_with(']')) expectedKey += "post";
        const std::string name = EscapeFileName("mail.example.com-jo bo-POP-" + EscapeLowerCase(uid));
        EXPECT_EQ(GetMailInfoKey(name), expectedKey) << uid;
        EXPECT_EQ(GetMailInfoFileName(name),
                  ProgramPaths.MailInfoDir + "mail.example.com-jo[32]bo-POP.mailinfo");
    }
}

// In these cases the domain is the text after the first '@', with surrounding blanks, quotes and
// angle brackets dropped and its case kept; an empty local part, an empty domain or a missing '@'
// gives "".
TEST_F(QueueNamingTest, DomainOfAnAddress) {
    struct Case {
        const char* address;
        const char* domain;
    } cases[] = {
        {"jo@example.com", "example.com"},
        {"<jo@example.com>", "example.com"},
        {" \t\"Jo Bo\" <jo@Example.COM>\r\n", "Example.COM"},
        {"\"jo@example.com\"", "example.com"},
        {"jo@a@b", "a@b"},
        {"@example.com", ""},
        {"<@example.com>", ""},
        {"@a@b", ""},
        {"nobody", ""},
        {"jo@", ""},
        {"<>", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetDomain(c.address), c.domain) << "address: '" << c.address << "'";
}

// In these cases FindSMTPServer returns 1 when a server's blank-separated Domain list holds the
// domain as a whole entry, compared without case. It returns 2 for the first default server when
// none matches and a default may be used, 3 for the first server when a default may be used but
// none is marked, and 0 with position -1 otherwise, including for an empty domain.
TEST_F(QueueNamingTest, ChoiceOfTheSMTPServer) {
    const SMTPStructList withDefault = {Server("first", "alpha.de beta.de", 0),
                                        Server("second", "Example.com", 0), Server("fallback", "", 1),
                                        Server("fallback2", "", 1)};
    const SMTPStructList withoutDefault = {Server("first", "alpha.de", 0),
                                           Server("second", "example.com", 0)};
    struct Case {
        const SMTPStructList* servers;
        const char* domain;
        // Nonzero when the search may fall back to a default server.
        int defaultUsable;
        int result;
        // Index of the expected server in the list, or -1 for a miss.
        int position;
    } cases[] = {
        {&withDefault, "example.com", 0, 1, 1},  // the second server lists it: no default
        {&withDefault, "example.com", 1, 1, 1},       {&withDefault, "EXAMPLE.COM", 0, 1, 1},
        {&withDefault, "beta.de", 0, 1, 0},            // the last entry of a list
        {&withDefault, "Alpha.DE", 0, 1, 0},           // the first entry
        {&withDefault, "mail.example.com", 0, 0, -1},  // a sub-domain is no entry
        {&withDefault, "example", 0, 0, -1},           // nor a prefix
        {&withDefault, "xample.com", 0, 0, -1},       {&withDefault, "example.com.", 0, 0, -1},
        {&withDefault, "alpha.de beta.de", 0, 0, -1},  // two entries are not one domain
        {&withDefault, "other.org", 0, 0, -1},         // a default exists but may not be used
        {&withDefault, "other.org", 1, 2, 2},          // the first of two defaults
        {&withDefault, "mail.example.com", 1, 2, 2},  {&withDefault, "", 1, 0, -1},
        {&withoutDefault, "other.org", 1, 3, 0},      {&withoutDefault, "other.org", 0, 0, -1},
        {&withoutDefault, "example.com", 1, 1, 1},    {nullptr, "other.org", 1, 0, -1},
        {nullptr, "example.com", 0, 0, -1},
    };
    for (const auto& c : cases) {
        // Republishes the list for each case; a null pointer publishes an empty list.
        PublishConfig(ConfigStructTag{}, c.servers ? *c.servers : SMTPStructList{});
        SCOPED_TRACE(::testing::Message() << "domain '" << c.domain << "', default usable " << c.defaultUsable
                                          << (c.servers == &withDefault      ? ", with default"
                                              : c.servers == &withoutDefault ? ", without default"
                                                                             : ", no servers"));
        // Left-overs of an earlier search must not survive a miss.
        SMTPStructTag record = Server("stale", "stale.de", 1);
        // ListPosition 7 and position 99 are seeded so that a miss has to overwrite them with -1
        // rather than leave them as they were.
        record.ListPosition = 7;
        int position = 99;
        EXPECT_EQ(FindSMTPServer(c.domain, record, c.defaultUsable, &position), c.result);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(record.ListPosition, c.position);
        // On a miss the record is cleared: every string is empty and every number is zero.
        if (c.result == 0) {
            EXPECT_EQ(record.Description, "");
            EXPECT_EQ(record.Server, "");
            EXPECT_EQ(record.Domain, "");
            EXPECT_EQ(record.id, 0);
            EXPECT_EQ(record.Default, 0);
        } else {
            // On a hit the record carries the chosen entry's fields, found through the expected
            // position.
            const SMTPStructTag& chosen = (*c.servers)[c.position];
            EXPECT_EQ(record.Description, chosen.Description);
            EXPECT_EQ(record.Server, chosen.Server);
            EXPECT_EQ(record.Domain, chosen.Domain);
            EXPECT_EQ(record.id, chosen.id);
        }
        // Without a position output the result is the same.
        SMTPStructTag other;
        // The position pointer is optional; ListPosition still gets the index.
        EXPECT_EQ(FindSMTPServer(c.domain, other, c.defaultUsable), c.result);
        EXPECT_EQ(other.ListPosition, c.position);
    }
    // The position goes on the copy; the published servers stay as they were.
    PublishConfig(ConfigStructTag{}, withDefault);
    SMTPStructTag record;
    ASSERT_EQ(FindSMTPServer("example.com", record, 0), 1);
    // Server() never sets ListPosition, so every published record must still hold -1 after a
    // search.
    for (const auto& server : CurrentConfig()->SMTPServers) EXPECT_EQ(server.ListPosition, -1);
}

// Each traced routine logs one line on entry, with its parameter names and values, and one on
// leaving; exactly four lines for the two calls shows that neither call traces further calls.
TEST_F(QueueNamingTest, SearchesLeaveTraceLines) {
    PublishConfig(ConfigStructTag{}, {Server("only", "example.com", 0)});
    ResetFunctionTrace();
    SMTPStructTag record;
    FindSMTPServer("nowhere.org", record, 1);
    GetDomain("<jo@example.com>");
    const auto lines = GetTraceLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(
                  "'FindSMTPServer' mit dem Parameter '_DomainToSearch = nowhere.org, _DefaultUseable = 1'"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Verlassen der Funktion 'FindSMTPServer'"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("'GetDomain' mit dem Parameter '_AdressOnly = <jo@example.com>'"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("Verlassen der Funktion 'GetDomain'"), std::string::npos) << lines[3];
}

// The source's directory is dropped and the bad name starts with the stamp "yymmdd HHMMSS". In
// these three cases a name with dashes keeps its base name after a blank, "mail.v1.EML" keeps only
// ".EML", and a name without an extension gets ".unknown".
TEST_F(QueueNamingTest, NameInTheBadFolder) {
    const time_t now = LocalTime(2026, 3, 5, 14, 7, 9);
    const std::string bad = ProgramPaths.QueueBadDir;
    EXPECT_EQ(CreateBadMessageFileName("/opt/zorvan/Queue/Temp/a-b-POP-1.EML", now),
              bad + "260305 140709 a-b-POP-1.EML");
    EXPECT_EQ(CreateBadMessageFileName("mail.v1.EML", now), bad + "260305 140709.EML");
    EXPECT_EQ(CreateBadMessageFileName("mail", now), bad + "260305 140709.unknown");
}

}  // namespace

// Joins count copies of text; a count of zero or less gives "".
std::string Repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

// The mailbox part before the last dash may use the larger half of kMaxMailNameLength; one byte
// more and it is cut and marked with '~', even when the whole name is short. Results stay within
// the limit, come out the same on every call, and leave room for the longest names built from
// them.
TEST_F(QueueNamingTest, ShortenMailNameKeepsNamesWithinTheFileSystemLimit) {
    const std::string longServer(300, 's');
    const std::string longKey(200, 'K');
    const std::string base = "mail.example.com-jo-POP-";
    // The larger half for an odd limit, e.g. a limit of 9 gives 9 - 4 = 5.
    const size_t kHalf = kMaxMailNameLength - kMaxMailNameLength / 2;
    struct Case {
        const char* what;
        std::string name;
        bool unchanged;
    } cases[] = {
        {"short name", base + "123", true},
        {"mailbox part exactly at its half", std::string(kHalf, 'a') + "-123", true},
        {"mailbox part one byte over", std::string(kHalf + 1, 'a') + "-123", false},
        {"no dash, exactly at the limit", std::string(kMaxMailNameLength, 'd'), true},
        {"long server", longServer + "-jo-POP-123", false},
        {"long server, long key", longServer + "-jo-POP-" + std::string(100, 'K'), false},
        {"key alone too long", base + longKey, false},
        {"no dash at all", std::string(400, 'd'), false},
        {"UTF-8 at the cut", std::string(kHalf - 20, 'a') + Repeated("\xC3\xBC", 15) + "-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shortened = ShortenMailName(c.name);
        EXPECT_LE(shortened.size(), kMaxMailNameLength);
        // Shortening must give the same result every time, so one mail keeps one history file and
        // one key.
        EXPECT_EQ(ShortenMailName(c.name), shortened);  // the same every time
        if (c.unchanged) {
            EXPECT_EQ(shortened, c.name);
            continue;
        }
        EXPECT_NE(shortened, c.name);
        EXPECT_NE(shortened.find('~'), std::string::npos);
        // No UTF-8 sequence is cut: "~" follows a whole character.
        const size_t tilde = shortened.find('~');
        // The byte before '~' must not be the lead byte of the two-byte sequences used in the
        // UTF-8 case, or the cut would have split a character.
        if (tilde > 0) {
            EXPECT_NE(static_cast<unsigned char>(shortened[tilde - 1]), 0xC3);
        }
        // The longest names derived from it can be created.
        const std::string copy = shortened + "_9999~9999.info";
        // Creates each derived name with O_EXCL in the temporary directory: a copy name, a hidden
        // temporary name, and the history file path relative to dir_. A component longer than the
        // file system allows fails here.
        for (const std::string& file : {copy, "." + copy + ".0123456789abcdef.tmp",
                                        GetMailInfoFileName(shortened).substr(dir_.Path().size())}) {
            const std::string path = dir_ / file;
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            EXPECT_GE(fd, 0) << file.size() << " bytes: " << strerror(errno);
            if (fd >= 0) close(fd);
            // Removes the file so the next case can create the same name again.
            unlink(path.c_str());
        }
    }

    // The key part stays whole when it fits; the history file is the mailbox's for every key.
    const std::string one = ShortenMailName(longServer + "-jo-POP-123");
    const std::string two = ShortenMailName(longServer + "-jo-POP-124");
    EXPECT_EQ(GetMailInfoKey(one), "123");
    EXPECT_EQ(GetMailInfoKey(two), "124");
    EXPECT_EQ(GetMailInfoFileName(one), GetMailInfoFileName(two));
    EXPECT_EQ(one.substr(0, 20), longServer.substr(0, 20));

    // Whether the mailbox part is cut does not depend on the key: a short and a long key of
    // one mailbox near the limit share its history file.
    const std::string nearLimit = std::string(kHalf, 'n') + "-";
    EXPECT_EQ(GetMailInfoFileName(ShortenMailName(nearLimit + "1")),
              GetMailInfoFileName(ShortenMailName(nearLimit + std::string(100, '7'))));
    const std::string overLimit = std::string(kHalf + 30, 'o') + "-";
    EXPECT_EQ(GetMailInfoFileName(ShortenMailName(overLimit + "1")),
              GetMailInfoFileName(ShortenMailName(overLimit + std::string(100, '7'))));

    // Mailboxes that differ only beyond the cut keep apart.
    const std::string otherUser = ShortenMailName(longServer + "-jb-POP-123");
    // The shortened mailbox part must still differ when only the cut-off text differs.
    EXPECT_NE(GetMailInfoFileName(otherUser), GetMailInfoFileName(one));
    EXPECT_NE(ShortenMailName(longServer + "-ab-IMAP-X-1"), ShortenMailName(longServer + "-ab-IMAP-Y-1"));

    // Two long keys that differ only at their end stay apart.
    EXPECT_NE(ShortenMailName(base + longKey + "1"), ShortenMailName(base + longKey + "2"));
    // A key too long on its own leaves the mailbox part alone: the history file is the same as for
    // the plain base name.
    EXPECT_EQ(GetMailInfoFileName(ShortenMailName(base + longKey)), GetMailInfoFileName(base + "1"));
}
