/*
 * Exercises the platform INI layer through its public calls: profile-style reads of strings and
 * numbers, writes and deletes of keys and sections, IniBatch commits and IniSnapshot versions,
 * file modes, the parsed-copy cache, and concurrent writers in threads and forked processes. Each
 * test works on a file in its own TempDir held by the IniTest fixture, and SetUp drops every
 * cached copy so no test sees another's parse. Most checks compare exact file bytes read back with
 * ReadFile, so they also fix where new lines land and that rewritten lines end in CRLF.
 * IniParseCount and IniCachedBytes let tests tell a cache hit from a reparse.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/Ini.h"
#include "platform/Text.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// Gives every test its own temporary folder and a path inside it; the file itself does not exist
// until a test writes it.
class IniTest : public ::testing::Test {
  protected:
    // The cache of parsed copies is shared by every test in the process, so it is emptied here to
    // make parse counts and cached-byte figures start from a known state.
    void SetUp() override { IniForgetAll(); }
    // A test that narrows the bound with IniSetCacheBound would otherwise leave it narrowed for
    // the tests after it.
    void TearDown() override { IniSetCacheBound(0); }
    TempDir dir_{"ini test"};
    std::string file_ = dir_ / "zorvan.Config";
};

// One text holding many parsing edge cases: a leading UTF-8 byte order mark, a comment before any
// section, CRLF and bare LF line ends mixed, padded names and values, quoted values, a line
// without "=", duplicate keys, and a second [receive] that differs from the first only in case.
const char* kSample =
    "\xEF\xBB\xBF"
    "; comment before any section\r\n"
    "[Receive]\r\n"
    "  MaxTry  =  5  \r\n"
    "Quoted=\"a b \"\r\n"
    "Single='x'\r\n"
    "Mixed=\"y'\r\n"
    "Lone=\"\r\n"
    "Split=a=b\r\n"
    "Empty=\r\n"
    "Spaces=   \r\n"
    "Lead=12abc\r\n"
    "Neg=-5\r\n"
    "Plus=+7\r\n"
    "Text=abc\r\n"
    "Huge=99999999999\r\n"
    "HugeNeg=-99999999999\r\n"
    "EmptyQuotes=\"\"\r\n"
    "Dup=first\r\n"
    "Dup=second\r\n"
    "just a line\r\n"
    "[ Padded Section ]\n"
    "StringID_Name =value of a key with a blank\n"
    "[receive]\r\n"
    "MaxTry=99\r\n";

// Each case reads one key; a miss of any kind, whether no section, no key or a line that is no
// key, gives back the default "dflt".
TEST_F(IniTest, ReadsWithTheProfileSemantics) {
    WriteFile(file_, kSample);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Receive", "MaxTry", "5"},      // trimming; first of duplicate sections counts
        {"RECEIVE", "maxtry", "5"},      // case-insensitive
        {" Receive ", " MaxTry ", "5"},  // caller's names trimmed too
        {"Receive", "Quoted", "a b "},   // one pair of quotes removed, inside kept
        {"Receive", "Single", "x"},
        {"Receive", "Mixed", "\"y'"},  // unlike quotes stay
        {"Receive", "Lone", "\""},
        {"Receive", "Split", "a=b"},  // first "=" splits
        {"Receive", "Empty", ""},
        {"Receive", "Spaces", ""},
        {"Receive", "Dup", "first"},
        {"Receive", "just a line", "dflt"},  // a line without "=" is no key
        {"Receive", "Missing", "dflt"},
        {"Nowhere", "MaxTry", "dflt"},
        {"Padded Section", "StringID_Name ", "value of a key with a blank"},
        {"", "comment before any section", "dflt"},
    };
    for (const auto& c : cases) {
        // The width 1024 is far above every value here, so no case is cut; the streamed text names
        // the failing case.
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "dflt", 1024, file_), c.expected)
            << "[" << c.section << "] " << c.key;
    }
}

// Number reads take the leading decimal digits with an optional sign, so Lead=12abc gives 12; text
// with no leading digit gives 0, not the default, while an empty, blank or empty-quoted value
// falls back to the default. Values beyond int range clamp to INT_MAX or INT_MIN.
TEST_F(IniTest, ReadsNumbersAsTheirLeadingDecimal) {
    WriteFile(file_, kSample);
    struct Case {
        const char* key;
        int expected;
    } cases[] = {
        {"MaxTry", 5},     {"Lead", 12},         {"Neg", -5},         {"Plus", 7},
        {"Text", 0},       {"Empty", -1},        {"Spaces", -1},      {"Missing", -1},
        {"Huge", INT_MAX}, {"HugeNeg", INT_MIN}, {"EmptyQuotes", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetPrivateProfileInt("Receive", c.key, -1, file_), c.expected) << c.key;
    }
}

// The width leaves room for a terminator: width 4 keeps 3 characters, so "abcdef" becomes "abc",
// width 7 fits all six, width 0 gives nothing, and the default is cut the same way.
TEST_F(IniTest, CutsTextsToTheWidthLessOne) {
    WriteFile(file_, "[S]\nK=abcdef\n");
    EXPECT_EQ(GetPrivateProfileString("S", "K", "", 4, file_), "abc");
    EXPECT_EQ(GetPrivateProfileString("S", "K", "", 7, file_), "abcdef");
    EXPECT_EQ(GetPrivateProfileString("S", "K", "", 0, file_), "");
    EXPECT_EQ(GetPrivateProfileString("S", "X", "default", 4, file_), "def");
}

// A file that does not exist reads as empty with error 0; a path that exists but cannot be read as
// a file reports its errno both through the out-parameter and in errno, and writes to it fail.
TEST_F(IniTest, MissingFileReadsAsEmptyUnreadableFileIsAnError) {
    int error = -1;
    EXPECT_EQ(GetPrivateProfileString("S", "K", "d", 100, dir_ / "none.ini", &error), "d");
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(GetPrivateProfileSectionNames(dir_ / "none.ini", &error).empty());
    EXPECT_EQ(error, 0);

    const std::string folderAsFile = dir_ / "folder.ini";
    // A folder under the .ini name makes reading it fail with EISDIR.
    ASSERT_EQ(mkdir(folderAsFile.c_str(), 0700), 0);
    // errno is cleared first so the check below proves the call itself set it.
    errno = 0;
    EXPECT_EQ(GetPrivateProfileInt("S", "K", 7, folderAsFile, &error), 7);
    EXPECT_EQ(error, EISDIR);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(WritePrivateProfileString("S", "K", "v", folderAsFile));
    EXPECT_EQ(errno, EISDIR);
}

// New keys go after the last key of their section, before the blank line that ends it, and a
// section not yet in the file goes at the end. A replaced key takes the caller's spelling, K1, and
// every line is written back with CRLF though the input had LF.
TEST_F(IniTest, WritesNewKeysAndSectionsAtTheirEnds) {
    WriteFile(file_, "[A]\nk1=1\n\n[B]\nx=1\n");
    ASSERT_TRUE(WritePrivateProfileString("A", "k2", "2", file_));
    ASSERT_TRUE(WritePrivateProfileString("a", "K1", "one", file_));  // existing key replaced in place
    ASSERT_TRUE(WritePrivateProfileString("C", "c", "3", file_));
    ASSERT_TRUE(WritePrivateProfileString("B", "empty", "", file_));
    EXPECT_EQ(ReadFile(file_), "[A]\r\nK1=one\r\nk2=2\r\n\r\n[B]\r\nx=1\r\nempty=\r\n[C]\r\nc=3\r\n");
    // An empty value is stored as a key with nothing after "=", which reads back as an empty
    // string, not the default.
    EXPECT_EQ(GetPrivateProfileString("B", "empty", "d", 10, file_), "");
}

// std::nullopt as the value deletes one key; nullopt as both key and value deletes a whole
// section. Each call touches only the first of duplicate sections.
TEST_F(IniTest, DeletesKeysAndSections) {
    WriteFile(file_, "[A]\r\nk=1\r\nkeep=2\r\n[B]\r\nx=1\r\n[A]\r\nk=dup\r\n");
    ASSERT_TRUE(WritePrivateProfileString("A", "k", std::nullopt, file_));
    EXPECT_EQ(GetPrivateProfileString("A", "k", "gone", 10, file_), "gone");
    ASSERT_TRUE(WritePrivateProfileString("B", std::nullopt, std::nullopt, file_));
    // The second [A] is not listed apart because each name is given once.
    EXPECT_EQ(GetPrivateProfileSectionNames(file_), (std::vector<std::string>{"A"}));
    // Deleting what is not there succeeds and writes nothing.
    const std::string before = ReadFile(file_);
    EXPECT_TRUE(WritePrivateProfileString("A", "nothing", std::nullopt, file_));
    EXPECT_TRUE(WritePrivateProfileString("Nothing", std::nullopt, std::nullopt, file_));
    // Deleting from a file that does not exist must not create it, which access checks below.
    EXPECT_TRUE(WritePrivateProfileString("X", std::nullopt, std::nullopt, dir_ / "never.ini"));
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_NE(access((dir_ / "never.ini").c_str(), F_OK), 0);
    // The second [A] survives; deleting the first makes the second count.
    ASSERT_TRUE(WritePrivateProfileString("A", std::nullopt, std::nullopt, file_));
    // k=1 was already gone; deleting the first [A] also takes keep=2, and the later [A] with k=dup
    // now answers.
    EXPECT_EQ(GetPrivateProfileString("A", "k", "", 10, file_), "dup");
}

TEST_F(IniTest, DuplicateKeyDeletedFirstThenTheNextCounts) {
    WriteFile(file_, "[A]\nk=1\nk=2\n");
    // Only the first occurrence of a duplicate key is removed, so the line k=2 becomes the one
    // reads find.
    ASSERT_TRUE(WritePrivateProfileString("A", "k", std::nullopt, file_));
    EXPECT_EQ(GetPrivateProfileString("A", "k", "", 10, file_), "2");
}

// Values are kept to one line: CR and LF become blanks, so "line1\r\nInjected=1" reads back as
// "line1  Injected=1" with two blanks and no key Injected appears. The expected text shows the C
// string stops at its embedded NUL, while the string_view on the next line carries its NUL
// explicitly with length 5.
TEST_F(IniTest, NeverWritesLineBreaksOrUnreadableKeys) {
    ASSERT_TRUE(WritePrivateProfileString("S", "K", "line1\r\nInjected=1\0x", file_));
    ASSERT_TRUE(WritePrivateProfileString("S", "K2", std::string_view("a\0b\nc", 5), file_));
    EXPECT_EQ(GetPrivateProfileString("S", "Injected", "none", 100, file_), "none");
    EXPECT_EQ(GetPrivateProfileString("S", "K", "", 100, file_), "line1  Injected=1");
    EXPECT_EQ(GetPrivateProfileString("S", "K2", "", 100, file_), "a b c");

    // A key holding "=" or starting with "[", even after blanks, would read back as something
    // else, so such writes are refused with EINVAL.
    for (const char* bad : {"a=b", "[x", " [x"}) {
        errno = 0;
        EXPECT_FALSE(WritePrivateProfileString("S", bad, "v", file_)) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    // A section name holding "]" and section lines that would open a new section are refused
    // likewise.
    EXPECT_FALSE(WritePrivateProfileString("S]x", "k", "v", file_));
    EXPECT_FALSE(WritePrivateProfileSection("S", {"ok=1", "[New]"}, file_));
}

// A free line without "=" keeps its place through a rewrite, and the LF-only file comes back with
// CRLF ends.
TEST_F(IniTest, KeepsLinesWithoutEqualsAndReadsLfFiles) {
    WriteFile(file_, "[S]\nfree text\nk=1\n");
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", file_));
    EXPECT_EQ(ReadFile(file_), "[S]\r\nfree text\r\nk=2\r\n");
}

// A "[" line without "]" opens no section: it is a key line when it holds "=", else a
// free line, and the keys after it stay in their section.
TEST_F(IniTest, BracketLineWithoutCloseOpensNoSection) {
    WriteFile(
        file_,
        "[A]\r\nbefore=1\r\n[typo\r\nafter=2\r\n[note=3\r\n  [B\r\nlast=4\r\n[B]\r\nb=5\r\n[C] x\r\nc=6\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"A", "before", "1"}, {"A", "after", "2"}, {"A", "[note", "3"},    {"A", "last", "4"},
        {"B", "b", "5"},      {"B", "last", "-"},  {"typo", "after", "-"}, {"C", "c", "6"},
    };
    // "[note=3" holds "=", so it is key "[note" in [A]; "  [B" has no "]", so last=4 stays in [A]
    // and the real [B] holds only b; "[C] x" still opens C, the text after "]" being ignored.
    for (const auto& c : cases) {
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "-", 10, file_), c.expected)
            << "[" << c.section << "] " << c.key;
    }
    EXPECT_EQ(GetPrivateProfileSectionNames(file_), (std::vector<std::string>{"A", "B", "C"}));
    // A write keeps such lines where they are.
    ASSERT_TRUE(WritePrivateProfileString("A", "after", "7", file_));
    EXPECT_EQ(
        ReadFile(file_),
        "[A]\r\nbefore=1\r\n[typo\r\nafter=7\r\n[note=3\r\n  [B\r\nlast=4\r\n[B]\r\nb=5\r\n[C] x\r\nc=6\r\n");
}

TEST_F(IniTest, SectionNamesInFileOrderOnce) {
    // [log] repeats Log without regard to case and is listed once under the spelling seen first;
    // blanks inside brackets are trimmed.
    WriteFile(file_, "[Log]\n[POP.0]\n[log]\n[ SMTP.1 ]\n");
    EXPECT_EQ(GetPrivateProfileSectionNames(file_), (std::vector<std::string>{"Log", "POP.0", "SMTP.1"}));
}

TEST_F(IniTest, WholeSectionReadGivesWhatKeyReadsGiveFromOneVersion) {
    WriteFile(file_, kSample);
    // An IniSnapshot parses one version of the file, and its GetSection and GetString answer from
    // that same parse.
    const IniSnapshot snapshot(file_);
    using Keys = std::vector<std::pair<std::string, std::string>>;
    const Keys receive = snapshot.GetSection(" RECEIVE ");
    // File order, the first of a duplicate key and of a duplicate section, values as key reads give them.
    ASSERT_EQ(receive.size(), 16u);
    EXPECT_EQ(receive.front(), (std::pair<std::string, std::string>{"MaxTry", "5"}));
    EXPECT_EQ(receive.back(), (std::pair<std::string, std::string>{"Dup", "first"}));
    for (const auto& [key, value] : receive)
        EXPECT_EQ(value, snapshot.GetString("Receive", key, "-", 4096)) << key;
    // Key names come back trimmed: the file's "StringID_Name " loses its trailing blank.
    EXPECT_EQ(snapshot.GetSection("Padded Section"),
              (Keys{{"StringID_Name", "value of a key with a blank"}}));
    EXPECT_EQ(snapshot.GetSection("Missing"), Keys{});

    // A replace after the snapshot was taken does not reach it.
    const auto parsed = IniParseCount();
    ASSERT_TRUE(WritePrivateProfileString("Padded Section", "StringID_Name", "new", file_));
    EXPECT_EQ(snapshot.GetSection("Padded Section").front().second, "value of a key with a blank");
    EXPECT_EQ(IniSnapshot(file_).GetSection("Padded Section").front().second, "new");
    EXPECT_EQ(IniParseCount(), parsed);
}

TEST_F(IniTest, ClearedSectionsStayInPlaceAndNumberedSectionsGoFromTheirCount) {
    WriteFile(file_,
              "[POP.0]\r\nServer=a\r\nOld=1\r\n[Keep]\r\nk=v\r\n[POP.1]\r\nServer=b\r\n[pop.0]\r\nOld=2\r\n"
              "[POP.2]\r\nx=1\r\n[POP.10]\r\nx=1\r\n[POP.01]\r\nx=1\r\n[POP.x]\r\nx=1\r\n[POPX.3]\r\nx=1\r\n"
              "[POP.]\r\nx=1\r\n[POP.123456789012345678901234]\r\nx=1\r\n[SMTP.5]\r\nx=1\r\n");
    // IniBatch gathers changes and applies them in one Commit. ClearSection empties a section
    // where it stands and drops its later duplicates; DeleteNumberedSections("pop", 2) removes
    // sections pop.N with N of 2 or more, matched without regard to case.
    IniBatch batch(file_);
    batch.ClearSection("POP.0");
    batch.WriteString("POP.0", "Server", "c");
    batch.DeleteNumberedSections("pop", 2);
    // Clearing a section that is not there and then writing into it makes it at the end of the
    // file, as [New] shows.
    batch.ClearSection("New");
    batch.WriteString("New", "n", "1");
    ASSERT_TRUE(batch.Commit());
    // POP.0 keeps its place and loses its old keys and its duplicate; 2, 10 and the huge number go;
    // 01 (read as 1), names that are no numbered record and other kinds stay.
    EXPECT_EQ(ReadFile(file_),
              "[POP.0]\r\nServer=c\r\n[Keep]\r\nk=v\r\n[POP.1]\r\nServer=b\r\n[POP.01]\r\nx=1\r\n"
              "[POP.x]\r\nx=1\r\n[POPX.3]\r\nx=1\r\n[POP.]\r\nx=1\r\n[SMTP.5]\r\nx=1\r\n[New]\r\nn=1\r\n");

    // Clearing and writing the same keys again leaves the file alone.
    struct stat before {};
    // An unchanged inode after the second commit shows the file was not replaced, since nothing in
    // it changed.
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    IniBatch again(file_);
    again.ClearSection("POP.0");
    again.WriteString("POP.0", "Server", "c");
    ASSERT_TRUE(again.Commit());
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(IniTest, ANewFileTakesTheBatchsModeAnOldOneKeepsItsOwn) {
    IniBatch batch(file_);
    batch.WriteString("S", "k", "1");
    // The mode given to Commit is used only when the commit creates the file: the new file gets
    // 0600, but after chmod 0640 a second commit with 0600 leaves 0640.
    ASSERT_TRUE(batch.Commit(Durability::Now, mode_t{0600}));
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so stray special bits
    // would fail it too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    batch.WriteString("S", "k", "2");
    ASSERT_TRUE(batch.Commit(Durability::Now, mode_t{0600}));
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniTest, WholeSectionWriteReplacesItsLines) {
    WriteFile(file_, "[A]\nold=1\nother=2\n[B]\nb=1\n");
    // The whole section's lines are replaced by the given key lines; the name matches without
    // regard to case and the file's spelling [A] stays, while a missing section [C] is appended.
    ASSERT_TRUE(WritePrivateProfileSection("a", {"n1=x", "n2=y"}, file_));
    ASSERT_TRUE(WritePrivateProfileSection("C", {"c=1"}, file_));
    EXPECT_EQ(ReadFile(file_), "[A]\r\nn1=x\r\nn2=y\r\n[B]\r\nb=1\r\n[C]\r\nc=1\r\n");
    EXPECT_EQ(GetPrivateProfileString("A", "old", "gone", 10, file_), "gone");
}

TEST_F(IniTest, BatchIsOneReplaceAndAllOrNothing) {
    IniBatch batch(file_);
    batch.WriteString("Log", "17", "entry");
    batch.WriteString("Log", "current", "17");
    // Both keys land in one commit; afterwards the batch is empty and can be reused.
    ASSERT_TRUE(batch.Commit());
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(ReadFile(file_), "[Log]\r\n17=entry\r\ncurrent=17\r\n");

    IniBatch refused(file_);
    refused.WriteString("Log", "18", "entry");
    refused.WriteString("Log", "bad=key", "x");
    // One bad key fails the whole batch with EINVAL: the good key "18" is not written and the
    // batch keeps its changes.
    EXPECT_FALSE(refused.Commit());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(refused.Empty());
    EXPECT_EQ(GetPrivateProfileString("Log", "18", "none", 10, file_), "none");
}

// A change made from what one version said is written onto that version only: once any
// writer, here or in another process, replaced the file, it is refused and nothing of it lands.
TEST_F(IniTest, ACommitOntoAVersionIsRefusedOnceTheFileChanged) {
    // Runs write in a forked child that first forgets every cached copy, so it reads the file for
    // itself, and waits for it to exit with 0. _exit ends the child without running the parent's
    // test teardown.
    const auto inChild = [&](const std::function<void()>& write) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IniForgetAll();
            write();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    struct Case {
        const char* meanwhile;
        bool fileThere;
        std::function<void()> change;
        bool applies;
    };
    // Each case takes a snapshot, queues a batch based on it, then runs change before
    // CommitIfUnchanged; applies tells whether the commit should land. A write here that leaves
    // the text as it was writes nothing and keeps the version, while two writes elsewhere that
    // restore plain=x still count as a change, so the check is not on text alone.
    const Case cases[] = {
        {"nothing", true, [] {}, true},
        {"nothing, no file", false, [] {}, true},
        // A held version stays valid while the process forgets or re-reads its copy: a dialog
        // open for long must not take an evicted cache entry for another writer's save.
        {"the cached copy dropped", true, [&] { IniForget(file_); }, true},
        {"every cached copy dropped, then read again", true,
         [&] {
             IniForgetAll();
             (void)GetPrivateProfileString("S", "plain", "", 10, file_);
         },
         true},
        {"a write here that leaves the text as it was", true,
         [&] { ASSERT_TRUE(WritePrivateProfileString("S", "plain", "x", file_)); }, true},
        {"a write here", true, [&] { ASSERT_TRUE(WritePrivateProfileString("S", "other", "1", file_)); },
         false},
        {"a write in another process", true,
         [&] { inChild([&] { WritePrivateProfileString("S", "other", "1", file_); }); }, false},
        {"two writes in another process that leave the text as it was", true,
         [&] {
             inChild([&] {
                 WritePrivateProfileString("S", "plain", "y", file_);
                 WritePrivateProfileString("S", "plain", "x", file_);
             });
         },
         false},
        {"the file made by another process", false,
         [&] { inChild([&] { WritePrivateProfileString("S", "other", "1", file_); }); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        // Each case starts with no cached copy and no file, then writes the one-key file when
        // fileThere asks for it.
        IniForgetAll();
        unlink(file_.c_str());
        if (c.fileThere) WriteFile(file_, "[S]\r\nplain=x\r\n");
        const IniSnapshot read(file_);
        IniBatch batch(file_);
        batch.WriteString("S", "moved", "x");
        batch.WriteString("S", "plain", std::nullopt);
        c.change();
        const std::string before = ReadFile(file_);
        errno = 0;
        // On refusal errno is ESTALE, the file bytes stay as they were and the batch keeps its
        // changes, so it can be retried onto a fresh snapshot.
        EXPECT_EQ(batch.CommitIfUnchanged(read), c.applies);
        if (c.applies) {
            EXPECT_EQ(GetPrivateProfileString("S", "moved", "-", 10, file_), "x");
            continue;
        }
        EXPECT_EQ(errno, ESTALE);
        EXPECT_EQ(ReadFile(file_), before);
        EXPECT_FALSE(batch.Empty());
        // Onto the version read now it applies.
        EXPECT_TRUE(batch.CommitIfUnchanged(IniSnapshot(file_)));
        EXPECT_EQ(GetPrivateProfileString("S", "moved", "-", 10, file_), "x");
    }
}

// The version a commit leaves is handed back under the same lock: a holder following its own
// writes goes on from exactly that version, and another writer's save after it still counts.
TEST_F(IniTest, ACommitOntoAVersionHandsBackTheVersionItWrote) {
    WriteFile(file_, "[S]\r\nplain=x\r\n");
    IniSnapshot held(file_);
    IniBatch own(file_);
    own.WriteString("S", "own", "1");
    // The last argument receives the version this commit wrote, so held follows its own writes and
    // the next commit against it is not refused.
    ASSERT_TRUE(own.CommitIfUnchanged(held, Durability::Now, std::nullopt, &held));
    EXPECT_EQ(held.GetString("S", "own", "-", 10), "1");

    IniBatch next(file_);
    next.WriteString("S", "own", "2");
    ASSERT_TRUE(next.CommitIfUnchanged(held, Durability::Now, std::nullopt, &held));

    ASSERT_TRUE(WritePrivateProfileString("S", "other", "1", file_));
    IniBatch late(file_);
    late.WriteString("S", "own", "3");
    errno = 0;
    // The write through WritePrivateProfileString in between makes held stale: the commit fails
    // with ESTALE and held stays at the version with own=2.
    EXPECT_FALSE(late.CommitIfUnchanged(held, Durability::Now, std::nullopt, &held));
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(held.GetString("S", "own", "-", 10), "2");
    EXPECT_EQ(GetPrivateProfileString("S", "own", "-", 10, file_), "2");
}

TEST_F(IniTest, ReadOnlyFileIsNotReplaced) {
    WriteFile(file_, "[S]\nk=1\n");
    // With mode 0444 the write fails with EACCES and the old value stays, so the file's own
    // permission is honoured.
    ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    errno = 0;
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "2", file_));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", 10, file_), "1");
}

TEST_F(IniTest, KeepsModeOfOldFileAndUmaskForNewOne) {
    // With umask 007 a new file gets 0666 less the umask, 0660; the existing file's 0640 then
    // survives a rewrite.
    const mode_t old = umask(007);
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "1", file_));
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", file_));
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    umask(old);
}

// A name given its own mode is made with it by every write, in any folder, whatever the
// umask; a mode named by the write wins, an existing file keeps its own, other names follow
// the umask.
TEST_F(IniTest, ANameGivenANewFileModeIsMadeWithItByEveryWrite) {
    // IniSetNewFileMode registers a file name, matched here in several folders, whose new files
    // get 0600 whatever the umask.
    IniSetNewFileMode("secret.ini", 0600);
    // Restores the umask when the test ends, even when an ASSERT returns early.
    struct Umask {
        mode_t old = umask(007);
        ~Umask() { umask(old); }
    } umaskForTheTest;
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
    const struct {
        const char* name;
        std::string file;
        std::function<bool(const std::string&)> write;
        mode_t made;
    } cases[] = {
        {"single key", dir_ / "secret.ini",
         [](const std::string& f) { return WritePrivateProfileString("S", "k", "1", f); }, 0600},
        {"section", dir_ / "sub/secret.ini",
         [](const std::string& f) { return WritePrivateProfileSection("S", {"k=1"}, f); }, 0600},
        {"batch", dir_ / "sub2/secret.ini",
         [](const std::string& f) {
             IniBatch batch(f);
             batch.WriteString("S", "k", "1");
             return batch.Commit();
         },
         0600},
        {"batch with its own mode", dir_ / "own/secret.ini",
         [](const std::string& f) {
             IniBatch batch(f);
             batch.WriteString("S", "k", "1");
             return batch.Commit(Durability::Now, mode_t{0640});
         },
         0640},
        {"another name", dir_ / "other.ini",
         [](const std::string& f) { return WritePrivateProfileString("S", "k", "1", f); }, 0660},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders sub2 and own are made here; sub already exists.
        std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
        ASSERT_TRUE(c.write(c.file));
        struct stat st {};
        ASSERT_EQ(stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.made);
        // Kept once it exists.
        ASSERT_EQ(chmod(c.file.c_str(), 0644), 0);
        ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", c.file));
        ASSERT_EQ(stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

TEST_F(IniTest, CachedLookupDoesNotReparseButSeesReplacedFiles) {
    WriteFile(file_, "[S]\nk=1\n");
    // The first read parses once; the hundred reads after it must not add to IniParseCount.
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file_), 1);
    const auto parsed = IniParseCount();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file_), 1);
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", file_));
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file_), 2);
    EXPECT_EQ(IniParseCount(), parsed);  // the writer's own result refreshed the cache

    // Another program replaces the file: new inode, so it is read afresh.
    const std::string other = dir_ / "other";
    WriteFile(other, "[S]\nk=3\n");
    // rename puts a different file in place under the same name, which the cache notices without
    // being told.
    ASSERT_EQ(rename(other.c_str(), file_.c_str()), 0);
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file_), 3);

    // Changed in place with the same size: whoever knows says so.
    WriteFile(file_, "[S]\nk=4\n");
    IniForget(file_);
    EXPECT_EQ(GetPrivateProfileInt("S", "k", 0, file_), 4);
}

// A history file as the service writes it: one short key line a message.
std::string HistoryText(int file, int keys) {
    // Keys differ by file number and a running number from 1000000, e.g.
    // "pop.example.com-user0-POP-1000000=141226", so files of one key count have lines of equal
    // length.
    std::string text = "[Download]\r\n";
    for (int i = 0; i < keys; ++i) {
        text += "pop.example.com-user" + std::to_string(file) + "-POP-" + std::to_string(1000000 + i) +
                "=141226\r\n";
    }
    return text;
}

// The bound is on memory: a parsed history line costs several times its bytes, so
// counting file bytes let forty such files take 675 MB under a 128 MiB bound.
TEST_F(IniTest, CacheCountsTheMemoryOfParsedCopiesAndStaysWithinItsBound) {
    constexpr int kKeys = 10000;
    const std::string text = HistoryText(0, kKeys);
    // Six files of 10,000 keys: under 3 MB on disk, but more than 6 MiB parsed.
    IniSetCacheBound(size_t{6} << 20);
    std::vector<std::string> files;
    for (int f = 0; f < 6; ++f) {
        files.push_back(dir_ / ("user" + std::to_string(f) + ".mailinfo"));
        WriteFile(files.back(), f == 0 ? text : HistoryText(f, kKeys));
    }
    EXPECT_EQ(GetPrivateProfileString("Download", "pop.example.com-user0-POP-1000001", "", 64, files[0]),
              "141226");
    // After one file the cache holds one parsed copy, whose cost must lie between 2 and 8 times
    // the file's text.
    const size_t one = IniCachedBytes();
    EXPECT_GT(one, 2 * text.size());  // the lines' objects and strings, the key index
    EXPECT_LT(one, 8 * text.size());

    // Each further file must push older copies out so the total stays within the bound after every
    // read.
    for (size_t f = 1; f < files.size(); ++f) {
        EXPECT_EQ(GetPrivateProfileInt(
                      "Download", "pop.example.com-user" + std::to_string(f) + "-POP-1000002", 0, files[f]),
                  141226);
        EXPECT_LE(IniCachedBytes(), IniCacheBound()) << "after file " << f;
    }
    // The least recently used went; the last stays.
    const auto parses = IniParseCount();
    GetPrivateProfileString("Download", "x", "", 64, files.back());
    EXPECT_EQ(IniParseCount(), parses);
    GetPrivateProfileString("Download", "x", "", 64, files.front());
    EXPECT_EQ(IniParseCount(), parses + 1);
    EXPECT_LE(IniCachedBytes(), IniCacheBound());
}

// A writer's change is counted as it grows the cached copy, not as the bytes it wrote.
TEST_F(IniTest, CacheCountsWhatAWriteAddsToItsCopy) {
    ASSERT_TRUE(WritePrivateProfileString("Status", "Download", "1", file_));
    const size_t small = IniCachedBytes();
    std::vector<std::string> lines;
    for (int i = 0; i < 10000; ++i)
        lines.push_back("pop.example.com-user-POP-" + std::to_string(1000000 + i) + "=141226");
    ASSERT_TRUE(WritePrivateProfileSection("Download", lines, file_));
    const size_t grown = IniCachedBytes();
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The file holds each key line once, so growth beyond twice its size shows the parsed copy's
    // cost is counted, not the bytes written.
    EXPECT_GT(grown, small + 2 * static_cast<size_t>(st.st_size));

    // Emptied, the section's strings and key index are given back.
    ASSERT_TRUE(WritePrivateProfileSection("Download", {}, file_));
    EXPECT_LT(IniCachedBytes(), grown - static_cast<size_t>(st.st_size));
}

// Keys are found through growth of the index, deletes, compaction and re-adds, without
// regard to case: every key reads as a plain map of lower-case keys says, from the
// writer's copy and from the file read afresh.
TEST_F(IniTest, KeyLookupsHoldThroughManyWritesAndDeletes) {
    // Keys are written as Key-, KEY- and kEy- and read as KEY- from section "download", so every
    // lookup also tests case folding.
    constexpr int kKeys = 3000;
    std::map<std::string, std::string> expected;  // lower-case key -> value
    IniBatch batch(file_);
    // Mirrors each write into expected under the lower-case key, the model the file must match.
    const auto set = [&](const std::string& key, const std::string& value) {
        batch.WriteString("Download", key, value);
        expected[AsciiLowerCopy(key)] = value;
    };
    // Reads every possible key, present or not, and compares the section's size with the model.
    const auto check = [&](const char* when) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "KEY-" + std::to_string(i);
            const auto it = expected.find(AsciiLowerCopy(key));
            ASSERT_EQ(GetPrivateProfileString("download", key, "-", 64, file_),
                      it == expected.end() ? "-" : it->second)
                << key << " " << when;
        }
        EXPECT_EQ(IniSnapshot(file_).GetSection("Download").size(), expected.size()) << when;
    };

    const auto del = [&](int i) {
        batch.WriteString("Download", "KEY-" + std::to_string(i), std::nullopt);
        expected.erase("key-" + std::to_string(i));
    };
    for (int i = 0; i < kKeys; ++i) set("Key-" + std::to_string(i), std::to_string(i));
    // Removes 300 of the 3000 keys, those divisible by 10.
    for (int i = 0; i < kKeys; i += 10) del(i);  // too few for the deleted lines to be dropped
    ASSERT_TRUE(batch.Commit(Durability::None));
    check("after a few deletes");

    // Deletes every key not divisible by 3, absent ones included; of the 1000 multiples of 3, the
    // 100 multiples of 30 are already gone, leaving 900.
    for (int i = 0; i < kKeys; ++i) {
        if (i % 3 != 0) del(i);  // now the section drops its deleted lines after the write
    }
    ASSERT_TRUE(batch.Commit(Durability::None));
    check("after many deletes");

    // The 1500 even keys come back in another spelling: deleted ones are re-added and remaining
    // ones replaced.
    for (int i = 0; i < kKeys; i += 2) set("kEy-" + std::to_string(i), "again " + std::to_string(i));
    ASSERT_TRUE(batch.Commit(Durability::None));
    check("after the re-adds");
    // Dropping the cached copy makes the last check parse the written file instead of the writer's
    // copy.
    IniForget(file_);
    check("read afresh");
}

TEST_F(IniTest, WritingTheSameValueAgainWritesNothing) {
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "1", file_));
    struct stat before {};
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    // Even with Durability::Now an unchanged value leaves the inode as it was, so the file was not
    // replaced.
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "1", file_, Durability::Now));
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Builds "p<process>_<i>", e.g. p1_42, so the two children never write the same key.
std::string HistoryKey(int process, int i) {
    std::string key = "p";
    key += std::to_string(process);
    key += '_';
    key += std::to_string(i);
    return key;
}

// Two processes write different keys of one file many times; none may be lost.
TEST_F(IniTest, TwoProcessesLoseNoKey) {
    constexpr int kKeys = 150;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // The child drops the cache it inherited through fork; each of its writes must build
            // on the other child's latest version or a key is lost.
            IniForgetAll();
            bool ok = true;
            for (int i = 0; i < kKeys; ++i) {
                // The write comes first in the && so a failure does not skip the writes after it.
                ok = WritePrivateProfileString("History", HistoryKey(c, i), std::to_string(i), file_,
                                               Durability::None) &&
                     ok;
            }
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kKeys; ++i) {
            // Read in the parent after both children exited, so all 300 keys must be in the file.
            EXPECT_EQ(GetPrivateProfileInt("History", HistoryKey(c, i), -1, file_), i)
                << "process " << c << " key " << i;
        }
    }
}

// A reader never sees a torn file while another process replaces it.
TEST_F(IniTest, ReaderNeverSeesATornFile) {
    // Two complete versions, each large enough that a torn read would show.
    auto version = [](char tag) {
        std::string v = "[Check]\r\nversion=";
        v += tag;
        v += "\r\n[Data]\r\n";
        for (int i = 0; i < 2000; ++i) v += "key" + std::to_string(i) + "=" + std::string(20, tag) + "\r\n";
        v += "[End]\r\nlast=";
        v += tag;
        v += "\r\n";
        return v;
    };
    // A seed file exists before the writer starts so the reader always finds a file; reads still
    // seeing it are skipped below.
    ASSERT_TRUE(WritePrivateProfileSection("Seed", {"x=1"}, file_));
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 300; ++i) {
            if (!ReplaceFileContent(file_, version(i % 2 ? 'a' : 'b'),
                                    {Durability::None, false, std::nullopt}))
                _exit(1);
        }
        _exit(0);
    }
    int torn = 0, reads = 0;
    int status = 0;
    // The reader polls until the writer exits, at most 100000 reads; a raw read that is neither
    // full version, or a profile read missing the first or last section, counts as torn.
    while (waitpid(writer, &status, WNOHANG) == 0 && reads < 100000) {
        ++reads;
        const std::string raw = ReadFile(file_);
        // rfind from position 0 tests whether the text starts with "[Seed]".
        if (raw.rfind("[Seed]", 0) == 0) continue;
        if (raw != version('a') && raw != version('b')) ++torn;
        // The two profile reads may come from different versions, so only that each value is there
        // is checked.
        const std::string first = GetPrivateProfileString("Check", "version", "", 10, file_);
        const std::string last = GetPrivateProfileString("End", "last", "", 10, file_);
        if (first.empty() || last.empty()) ++torn;
    }
    // When the cap ended the loop the writer may still run, so its status is waited for before
    // checking it.
    if (reads >= 100000) waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(IniTest, ThreadsWritingOneFileLoseNoKey) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Four threads each write 50 keys into one section, one write per key, sharing the
        // process's cache.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!WritePrivateProfileString("T", std::to_string(t) + "." + std::to_string(i), "v", file_,
                                               Durability::None))
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    // The cache is dropped so all 200 keys are read from the file itself; width 5 holds "v".
    IniForgetAll();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(GetPrivateProfileString("T", std::to_string(t) + "." + std::to_string(i), "", 5, file_),
                      "v");
}

}  // namespace
