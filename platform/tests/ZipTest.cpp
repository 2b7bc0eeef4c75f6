/*
 * Tests ZipAppendFiles, ZipExtractEntry and ZipReadEntry on real files in temporary folders,
 * reading the results back through libzip directly rather than through the code under test.
 * Helpers read an archive into a name-to-content map, build stored archives whose header bytes
 * tests can patch, list folder names, and find temporary files left behind. The append tests cover
 * renaming of same names, skipping files the archive already holds, Windows-like patterns, damaged
 * archives, bad arguments, a write that fails under a small file size limit, and file modes during
 * the rewrite. The extract tests cover case-insensitive lookup, size bounds and CRC checks. Most
 * failure cases also check that the archive, the target and the folder stay as they were.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Zip.h"
#include "testsupport/OpenModeWatch.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

using EntryMap = std::map<std::string, std::string>;

// The entries of an archive, read with libzip directly.
EntryMap Entries(const std::string& archive) {
    EntryMap entries;
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    // ADD_FAILURE records the failure but lets the function go on, so it returns an empty map and
    // the caller's comparison fails as well.
    if (!za) {
        ADD_FAILURE() << "cannot open " << archive << " (libzip error " << code << ")";
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        // ZIP_FL_ENC_RAW keeps 8-bit names that are no UTF-8 as stored bytes, so tests can compare
        // them with the byte strings they wrote.
        zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st);  // names as stored
        // The buffer is sized from the uncompressed size; if the entry cannot be opened, the
        // content stays that many zero bytes.
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (f) {
            zip_fread(f, content.data(), content.size());
            zip_fclose(f);
        }
        entries[st.name] = content;
    }
    // zip_discard closes the archive without writing anything back.
    zip_discard(za);
    return entries;
}

// Writes an archive with the given entries (stored, so tests can patch its headers).
void MakeArchive(const std::string& archive, const EntryMap& entries) {
    int code = 0;
    // ZIP_TRUNCATE replaces any existing file at this path.
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, content] : entries) {
        // With freep 0, libzip does not take the buffer; it reads it at zip_close, so `entries`
        // must stay alive until then, as it does here.
        zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(za, name.c_str(), src, 0);
        ASSERT_GE(index, 0);
        // Stored entries keep their content verbatim in the file, which later tests rely on to
        // find and damage the content bytes.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // Nothing is written until zip_close; an ASSERT here ends only this helper, and the calling
    // test then continues.
    ASSERT_EQ(zip_close(za), 0);
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        // readdir also lists the folder itself and its parent; these are dropped so the sets hold
        // real names only.
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(dir);
    return names;
}

// Files a failed or finished call must not leave behind: temporary archives or copies.
std::set<std::string> TempNames(const std::string& folder) {
    std::set<std::string> temps;
    for (const std::string& n : Names(folder))
        if (n != ".ini.lock" && n.front() == '.') temps.insert(n);
    return temps;
}

bool IsKitError(const std::string& text) {
    // A text counts as a kit error when it starts with the opening tag, has the closing tag
    // somewhere, and holds more than the two bare tags.
    return text.starts_with("<ERROR>") && text.find("</ERROR>") != std::string::npos &&
           text.size() > std::string("<ERROR></ERROR>").size();
}

// Overwrites 4 little-endian bytes at `offset` after every occurrence of `signature`.
void PatchField(std::string& bytes, const std::string& signature, size_t offset, uint32_t value) {
    // Searching again from at + 1 finds every occurrence, content included, so the content must
    // not contain the signature. The offset must keep all four bytes inside the string.
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
        // Byte i gets bits 8i to 8i+7, so 0x12345678 is written as 78 56 34 12.
        for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}
// The signatures of a ZIP local file header and of a central directory header.
const std::string kLocalHeader("PK\x03\x04", 4);
const std::string kCentralHeader("PK\x01\x02", 4);

TEST(ZipAppend, KeepsEveryEntryAndAddsSameNamesUnderNewNames) {
    TempDir dir("zip append");
    const std::string archive = dir / "100201.zip";
    const std::string log = dir / "100201.log";

    // The archive does not exist yet, so this first call creates it.
    WriteFile(log, "first day log");
    ZipAppendResult r = ZipAppendFiles(archive, log);
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(r.packed, std::vector<std::string>{log});
    EXPECT_EQ(Entries(archive), (EntryMap{{"100201.log", "first day log"}}));
    // A mode other than the default, so the check at the end shows that the rewrite keeps it.
    ASSERT_EQ(chmod(archive.c_str(), 0640), 0);

    WriteFile(log, "second");
    // A second file of an already stored name gets " (2)" before its extension, and the third gets
    // " (3)".
    r = ZipAppendFiles(archive, log);
    ASSERT_TRUE(r.ok) << r.errorText;
    WriteFile(log, "third");
    r = ZipAppendFiles(archive, log);
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(r.packed, std::vector<std::string>{log});

    // Names without an extension, dot files, and names that differ only in case.
    for (const char* name : {"first/README", "first/.profile", "first/NOTES.TXT", "second/README",
                             "second/.profile", "second/notes.txt"}) {
        std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
        WriteFile(dir / name, name);
    }
    // "*" takes every file in the folder, dot files and names without an extension included.
    r = ZipAppendFiles(archive, dir / "first/*");
    ASSERT_TRUE(r.ok) << r.errorText;
    // "*.*" also matches names that contain no dot, such as README.
    r = ZipAppendFiles(archive, dir / "second/*.*");
    ASSERT_TRUE(r.ok) << r.errorText;
    // Packed paths come in byte order: '.' (0x2E) before 'R' before 'n'.
    EXPECT_EQ(r.packed, (std::vector<std::string>{dir / "second/.profile", dir / "second/README",
                                                  dir / "second/notes.txt"}));

    // Entries keep only the file name, not its folder. "notes.txt" collides with "NOTES.TXT"
    // regardless of case, so it becomes "notes (2).txt". A name without an extension, such as
    // ".profile", gets " (2)" at its end.
    EXPECT_EQ(Entries(archive), (EntryMap{
                                    {"100201.log", "first day log"},
                                    {"100201 (2).log", "second"},
                                    {"100201 (3).log", "third"},
                                    {".profile", "first/.profile"},
                                    {"NOTES.TXT", "first/NOTES.TXT"},
                                    {"README", "first/README"},
                                    {".profile (2)", "second/.profile"},
                                    {"README (2)", "second/README"},
                                    {"notes (2).txt", "second/notes.txt"},
                                }));
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the archive keeps its mode";
    EXPECT_TRUE(TempNames(dir.Path()).empty());
}

// The CRC-32 register after `data`, as ZIP computes it (before the final inversion).
uint32_t CrcRegister(const std::string& data, const std::array<uint32_t, 256>& table) {
    // The ZIP CRC-32 starts with the register all ones; the final inversion is left out, so equal
    // registers give equal checksums.
    uint32_t r = 0xFFFFFFFFu;
    // One reflected table step per byte: the low register byte XOR the data byte picks the entry,
    // and the rest shifts down by 8.
    for (const char c : data) r = table[(r ^ static_cast<unsigned char>(c)) & 0xFF] ^ (r >> 8);
    return r;
}

// `prefix` and four bytes more, chosen so that the text has the CRC-32 of `target`.
std::string WithCrcOf(const std::string& prefix, const std::string& target) {
    // Builds the reflected CRC-32 table bit by bit, the table that CrcRegister steps through.
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        table[i] = i;
        for (int k = 0; k < 8; ++k) table[i] = (table[i] >> 1) ^ ((table[i] & 1) ? 0xEDB88320u : 0);
    }
    // Backwards from the wanted register: each step's table entry is the one whose top
    // byte (unique in the table) the register shows.
    uint32_t want = CrcRegister(target, table);
    // index[k] is the table index that the k-th of the four appended bytes must produce.
    std::array<uint32_t, 4> index{};
    // A forward step is r' = table[i] ^ (r >> 8); r >> 8 has a zero top byte, so r' shows
    // table[i]'s top byte. Working from the last step to the first, that byte picks i; XOR with
    // table[i] and a shift left by 8 undo the step. The low byte lost by the shift is decided by
    // an earlier step, and after four steps no byte of the starting register is left to match.
    for (int k = 3; k >= 0; --k) {
        for (uint32_t i = 0; i < 256; ++i)
            if ((table[i] >> 24) == (want >> 24)) index[k] = i;
        want = (want ^ table[index[k]]) << 8;
    }
    std::string text = prefix;
    // The forward pass starts from the register the prefix leaves.
    uint32_t r = CrcRegister(prefix, table);
    for (const uint32_t i : index) {
        // The byte is chosen so that (r ^ byte) & 0xFF equals the planned index i.
        text += static_cast<char>((r ^ i) & 0xFF);
        // The same step as CrcRegister, so after the four bytes the register equals the target's.
        r = table[i] ^ (r >> 8);
    }
    return text;
}

uint32_t EntryCrc(const std::string& archive, const std::string& name) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    zip_stat_t st;
    // zip_stat_init gives st a defined CRC field even when the open or the lookup fails.
    zip_stat_init(&st);
    if (!za || zip_stat(za, name.c_str(), 0, &st) != 0) ADD_FAILURE() << "no entry " << name;
    if (za) zip_discard(za);
    return st.crc;
}

// A file that the archive holds already (packed by a run that stopped before deleting
// it) is counted as packed but not added again, also when it got a numbered name; a
// file of a taken name with other bytes is added, even with the same size and CRC-32.
TEST(ZipAppend, FileTheArchiveHoldsAlreadyIsNotAddedAgain) {
    // The files in the day folder are matched against an archive built directly with libzip: some
    // are held already, some have the same size or CRC-32 as a held entry, and some are new.
    TempDir dir("zip held");
    const std::string archive = dir / "100201.zip";
    const std::string folder = dir / "day/";
    std::filesystem::create_directories(folder);
    const std::string original = "mail d, as it was packed";
    // The prefix has 20 bytes and four more are added, giving the 24 bytes of the original, so
    // size and CRC-32 both match.
    const std::string collision = WithCrcOf("mail d, other bytes!", original);
    ASSERT_EQ(collision.size(), original.size());
    const EntryMap before = {{"a.eml", "mail a"},
                             {"b.eml", "mail b"},
                             {"b (2).eml", "mail b, a later one"},
                             {"c.eml", "mail c"},
                             {"d.eml", original}};
    MakeArchive(archive, before);
    WriteFile(folder + "a.eml", "mail a");               // held
    // The content matches "b (2).eml": the file is held even under a numbered name and another
    // case.
    WriteFile(folder + "B.eml", "mail b, a later one");  // held under a numbered name
    WriteFile(folder + "c.eml", "mail C");               // the same size, other bytes
    WriteFile(folder + "d.eml", collision);              // the same size and CRC-32, other bytes
    WriteFile(folder + "e.eml", "mail e");               // new
    WriteFile(folder + "f\xfc.eml", "mail f");           // new, an 8-bit name that is no UTF-8

    // Every file in the day folder matches the pattern.
    ZipAppendResult r = ZipAppendFiles(archive, folder + "*.*");
    ASSERT_TRUE(r.ok) << r.errorText;
    const std::vector<std::string> all = {folder + "B.eml", folder + "a.eml", folder + "c.eml",
                                          folder + "d.eml", folder + "e.eml", folder + "f\xfc.eml"};
    // Byte order puts 'B' (0x42) before the lowercase names, and the 8-bit name last.
    EXPECT_EQ(r.packed, all);
    EXPECT_EQ(r.held, (std::vector<std::string>{folder + "B.eml", folder + "a.eml"}));
    EntryMap after = before;
    // The other bytes make c.eml a new file, and since "c.eml" is taken it gets the next free
    // number.
    after["c (2).eml"] = "mail C";
    after["d (2).eml"] = collision;
    after["e.eml"] = "mail e";
    after["f\xfc.eml"] = "mail f";
    EXPECT_EQ(Entries(archive), after);
    // This proves the two d entries share the CRC, so it was the content that told them apart.
    EXPECT_EQ(EntryCrc(archive, "d (2).eml"), EntryCrc(archive, "d.eml")) << "a true collision";

    // Once more: everything is held, the archive is not written again.
    const std::string bytes = ReadFile(archive);
    r = ZipAppendFiles(archive, folder + "*.*");
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(r.packed, all);
    EXPECT_EQ(r.held, all);
    // When every file is held, the archive is left byte for byte as it was.
    EXPECT_EQ(ReadFile(archive), bytes);

    // The 8-bit name changed: it takes a numbered name of its own.
    WriteFile(folder + "f\xfc.eml", "mail f, changed");
    // Only the changed file matches this pattern; held stays empty because its new content is not
    // in the archive.
    r = ZipAppendFiles(archive, folder + "f*");
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_TRUE(r.held.empty());
    // The number goes before the extension for a name that is no UTF-8 as well.
    after["f\xfc (2).eml"] = "mail f, changed";
    EXPECT_EQ(Entries(archive), after);
    EXPECT_TRUE(TempNames(dir.Path()).empty());
}

TEST(ZipAppend, StarDotStarPacksRegularFilesButNoFoldersLinksOrInternalFiles) {
    TempDir dir;
    const std::string day = dir / "Archiv/100201/";
    std::filesystem::create_directories(day + "sub");
    // Among these, the lock file and the dot .tmp file are internal names, and the subfolder's
    // file lies below the pattern's folder.
    for (const char* name : {"b.info", "a.EML", "README", ".ini.lock", ".a.EML.0123.tmp", "sub/deep.EML"})
        WriteFile(day + name, std::string("content of ") + name);
    // A link to a regular file is not packed either, even though its name matches the pattern.
    ASSERT_EQ(symlink((day + "a.EML").c_str(), (day + "link.EML").c_str()), 0);
    const std::string archive = dir / "Archiv/100201.zip";

    const ZipAppendResult r = ZipAppendFiles(archive, day + "*.*");
    ASSERT_TRUE(r.ok) << r.errorText;
    // README comes first because uppercase 'R' sorts before 'a' and 'b'.
    EXPECT_EQ(r.packed, (std::vector<std::string>{day + "README", day + "a.EML", day + "b.info"}));
    EXPECT_EQ(Entries(archive), (EntryMap{{"README", "content of README"},
                                          {"a.EML", "content of a.EML"},
                                          {"b.info", "content of b.info"}}));
    // The archive's folder holds the archive, the day folder and the lock file only.
    EXPECT_EQ(Names(dir / "Archiv"), (std::set<std::string>{".ini.lock", "100201", "100201.zip"}));
}

TEST(ZipAppend, PatternsMatchAsOnWindows) {
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;  // names, in the order packed
    };
    const std::vector<std::string> files = {"100201.log",
                                            "1002011.log",
                                            "100201.LOG",
                                            "x",
                                            "x.txt",
                                            "[ab].txt",
                                            "\xC3\xA4"
                                            "bc",
                                            "abc.log.zip"};
    // The expected lists show matching without regard to case, with "?" taking exactly one
    // character and the two-byte leading character counting as one. "*." matches nothing here,
    // "x.*" also matches "x", brackets are literal, and "*.zip" looks at the last extension only.
    const std::vector<Case> cases = {
        {"*.log", {"100201.LOG", "100201.log", "1002011.log"}},
        {"??????.log", {"100201.LOG", "100201.log"}},
        {"x.*", {"x", "x.txt"}},
        {"*.", {}},
        {"[ab].txt", {"[ab].txt"}},
        {"?bc",
         {"\xC3\xA4"
          "bc"}},
        {"*.zip", {"abc.log.zip"}},
        {"*log*", {"100201.LOG", "100201.log", "1002011.log", "abc.log.zip"}},
        {"nothing*", {}},
    };
    TempDir dir;
    const std::string folder = dir / "in/";
    std::filesystem::create_directories(folder);
    for (const std::string& f : files) WriteFile(folder + f, f);
    int n = 0;
    for (const Case& c : cases) {
        // Each pattern writes its own archive, so names taken in one case cannot cause renames in
        // another.
        const std::string archive = dir / ("out" + std::to_string(n++) + ".zip");
        const ZipAppendResult r = ZipAppendFiles(archive, folder + c.pattern);
        ASSERT_TRUE(r.ok) << c.pattern << ": " << r.errorText;
        std::vector<std::string> expectedPaths;
        for (const std::string& name : c.expected) expectedPaths.push_back(folder + name);
        EXPECT_EQ(r.packed, expectedPaths) << c.pattern;
        if (c.expected.empty()) {
            // A pattern that matches nothing is no error and does not create an archive.
            EXPECT_FALSE(std::filesystem::exists(archive)) << c.pattern << ": no archive without entries";
        } else {
            EXPECT_EQ(Entries(archive).size(), c.expected.size()) << c.pattern;
        }
    }
}

TEST(ZipAppend, UnreadableArchiveIsAnErrorAndStaysByteForByte) {
    TempDir dir;
    const std::string log = dir / "100201.log";
    WriteFile(log, "day log");
    const std::string good = dir / "good.zip";
    // The 5000 stored bytes make the archive large enough that cutting it in half lands inside the
    // entry data.
    MakeArchive(good, {{"a.log", std::string(5000, 'a')}, {"b.log", "b"}});
    const std::string valid = ReadFile(good);

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"garbage", "This is no ZIP archive, just some bytes.\r\n\x01\x02\x03"},
        {"empty file", ""},
        {"truncated archive", valid.substr(0, valid.size() / 2)},
        {"archive without its end record", valid.substr(0, valid.size() - 10)},
    };
    for (const auto& [what, bytes] : cases) {
        const std::string archive = dir / "damaged.zip";
        WriteFile(archive, bytes);
        const ZipAppendResult r = ZipAppendFiles(archive, log);
        EXPECT_FALSE(r.ok) << what;
        EXPECT_TRUE(r.packed.empty()) << what;
        EXPECT_TRUE(IsKitError(r.errorText)) << what << ": " << r.errorText;
        // A damaged archive is not repaired or replaced, nor left half-written.
        EXPECT_EQ(ReadFile(archive), bytes) << what;
        EXPECT_TRUE(TempNames(dir.Path()).empty()) << what;
    }

    // A folder in the archive's place is no archive either.
    std::filesystem::create_directory(dir / "folder.zip");
    const ZipAppendResult r = ZipAppendFiles(dir / "folder.zip", log);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(IsKitError(r.errorText)) << r.errorText;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.zip"));
}

TEST(ZipAppend, NothingToPackChangesNothing) {
    TempDir dir;
    std::filesystem::create_directory(dir / "empty");
    // The folder holds only the lock file, which "*.*" does not pack, so there is nothing to pack.
    WriteFile(dir / "empty/.ini.lock", "");

    // A new archive without entries is not written at all.
    ZipAppendResult r = ZipAppendFiles(dir / "new.zip", dir / "empty/*.*");
    EXPECT_TRUE(r.ok) << r.errorText;
    EXPECT_TRUE(r.packed.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "new.zip"));

    // An existing archive keeps its bytes and its time stamp.
    MakeArchive(dir / "old.zip", {{"a", "a"}});
    const std::string before = ReadFile(dir / "old.zip");
    // The time stamp shows the file was not even rewritten with the same bytes.
    const auto stamp = std::filesystem::last_write_time(dir / "old.zip");
    r = ZipAppendFiles(dir / "old.zip", dir / "empty/*.*");
    EXPECT_TRUE(r.ok) << r.errorText;
    EXPECT_TRUE(r.packed.empty());
    EXPECT_EQ(ReadFile(dir / "old.zip"), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "old.zip"), stamp);
}

TEST(ZipAppend, BadArgumentsAreErrorsThatTouchNothing) {
    TempDir dir;
    MakeArchive(dir / "old.zip", {{"a", "a"}});
    const std::string before = ReadFile(dir / "old.zip");
    std::filesystem::create_directory(dir / "folder");
    // Each case must fail without writing; the one archive is checked once after all of them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "old.zip", dir / "missing.log"},      // a single file that is not there
        {dir / "old.zip", dir / "folder"},           // a single path that is a folder
        {dir / "old.zip", dir / "missing/*.*"},      // a pattern in a missing folder
        {dir / "old.zip", ""},                       // nothing named
        {dir / "old.zip", dir / "folder/"},          // a folder without a pattern
        {dir / "missing/new.zip", dir / "old.zip"},  // the archive's folder is missing
    };
    for (const auto& [archive, what] : cases) {
        const ZipAppendResult r = ZipAppendFiles(archive, what);
        EXPECT_FALSE(r.ok) << archive << " <- " << what;
        EXPECT_TRUE(IsKitError(r.errorText)) << archive << " <- " << what << ": " << r.errorText;
    }
    EXPECT_EQ(ReadFile(dir / "old.zip"), before);
}

TEST(ZipAppend, FailedWriteKeepsTheOldArchiveAndReportsNothingPacked) {
    TempDir dir;
    MakeArchive(dir / "old.zip", {{"a.log", "a"}});
    const std::string before = ReadFile(dir / "old.zip");
    // Data that does not compress, larger than the file size limit set below.
    std::string noise(256 * 1024, '\0');
    // A linear congruential generator; its top byte (x >> 24) is used because the low bits of such
    // a generator vary the least.
    uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    WriteFile(dir / "big.log", noise);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ would otherwise kill the test process; ignored, the write that passes the limit
    // fails with an error instead.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the old limit can be set back.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ZipAppendResult r = ZipAppendFiles(dir / "old.zip", dir / "*.log");
    // The limit and the handler are restored before any check, so later tests and gtest's own
    // output are not cut short.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.packed.empty());
    EXPECT_TRUE(IsKitError(r.errorText)) << r.errorText;
    EXPECT_EQ(ReadFile(dir / "old.zip"), before);
    EXPECT_TRUE(TempNames(dir.Path()).empty());
    // The file that could not be packed is neither deleted nor changed.
    EXPECT_EQ(ReadFile(dir / "big.log"), noise);
}

// A private archive stays private while it is rewritten: the new archive is never more
// open than the old one, from its first byte on, under the programs' umask.
TEST(ZipAppend, ThePrivateArchiveIsNeverWrittenOpenToOthers) {
    TempDir dir;
    MakeArchive(dir / "private.zip", {{"a.log", "a"}});
    ASSERT_EQ(chmod((dir / "private.zip").c_str(), 0600), 0);
    WriteFile(dir / "b.log", "b");
    // The watch records the modes with which files in the folder are opened, so the first creation
    // of the new archive can be checked.
    OpenModeWatch watch(dir.Path());
    const std::string watchError = watch.Start();
    if (!watchError.empty()) GTEST_SKIP() << "opens cannot be watched here: " << watchError;
    // Under umask 007 a file created 0660 or 0666 would stay open to the group, so the 0600
    // expected below must come from the old archive's mode.
    const mode_t savedUmask = umask(007);
    const ZipAppendResult r = ZipAppendFiles(dir / "private.zip", dir / "b.log");
    umask(savedUmask);
    const std::vector<mode_t> modes = TempFileModes(watch.Stop());
    ASSERT_TRUE(r.ok) << r.errorText;

    // At least one temporary file must have been seen, otherwise the loop below would check
    // nothing.
    ASSERT_FALSE(modes.empty());
    for (const mode_t mode : modes) EXPECT_EQ(mode, 0600u) << std::oct << mode;
    struct stat st {};
    ASSERT_EQ(stat((dir / "private.zip").c_str(), &st), 0);
    // Masking with 07777 also catches setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
    EXPECT_EQ(Entries(dir / "private.zip").size(), 2u);
}

TEST(ZipExtract, WritesTheNamedEntryToTheCallersPath) {
    TempDir dir;
    const std::string archive = dir / "100201.zip";
    WriteFile(dir / "100201.log", "01.02.10 10:00:00\tInfo\tStart\r\n");
    // Two appends of the same name give the entries "100201.log" and "100201 (2).log".
    ASSERT_TRUE(ZipAppendFiles(archive, dir / "100201.log").ok);
    WriteFile(dir / "100201.log", "second copy");
    ASSERT_TRUE(ZipAppendFiles(archive, dir / "100201.log").ok);
    std::filesystem::create_directory(dir / "view");

    const std::string target = dir / "view/100201.log";
    // An existing target is replaced by the entry's content.
    WriteFile(target, "an older copy");
    EXPECT_EQ(ZipExtractEntry(archive, "100201.log", target), "");
    EXPECT_EQ(ReadFile(target), "01.02.10 10:00:00\tInfo\tStart\r\n");
    EXPECT_EQ(ZipExtractEntry(archive, "100201 (2).LOG", target), "") << "found without regard to case";
    EXPECT_EQ(ReadFile(target), "second copy");
    // Extraction leaves only the lock file beside the target, no temporary copy.
    EXPECT_EQ(Names(dir / "view"), (std::set<std::string>{".ini.lock", "100201.log"}));

    // A missing entry is an error that names it and leaves the target alone.
    const std::string error = ZipExtractEntry(archive, "100202.log", target);
    EXPECT_TRUE(IsKitError(error)) << error;
    EXPECT_NE(error.find("100202.log"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(target), "second copy");
    // A missing entry does not create a new target either.
    EXPECT_FALSE(ZipExtractEntry(archive, "100202.log", dir / "view/new.log").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "view/new.log"));

    // A missing or damaged archive, a missing target folder.
    WriteFile(dir / "damaged.zip", "no archive");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {dir / "missing.zip", target}, {dir / "damaged.zip", target}, {archive, dir / "none/x.log"}}) {
        const std::string text = ZipExtractEntry(from, "100201.log", to);
        EXPECT_TRUE(IsKitError(text)) << from << " -> " << to << ": " << text;
    }
    EXPECT_EQ(ReadFile(target), "second copy");
    EXPECT_TRUE(TempNames(dir / "view").empty());
}

TEST(ZipExtract, ReadsTheNamedEntryIntoMemoryWritingNothing) {
    TempDir dir;
    const std::string archive = dir / "log/100201.zip";
    std::filesystem::create_directory(dir / "log");
    MakeArchive(archive, {{"100201.log", "01.02.10 10:00:00\tInfo\tStart\r\n"}, {"Other.LOG", "other"}});
    WriteFile(dir / "log/damaged.zip", "no archive");
    const std::set<std::string> before = Names(dir / "log");

    std::string content;
    EXPECT_EQ(ZipReadEntry(archive, "100201.log", &content), "");
    EXPECT_EQ(content, "01.02.10 10:00:00\tInfo\tStart\r\n");
    EXPECT_EQ(ZipReadEntry(archive, "other.log", &content), "") << "found without regard to case";
    EXPECT_EQ(content, "other");
    // A caller's own bound below the layer's.
    EXPECT_NE(ZipReadEntry(archive, "other.log", &content, 4).find("larger than 4 bytes"), std::string::npos);
    EXPECT_EQ(content, "");
    // A bound equal to the size passes, so the bound is inclusive.
    EXPECT_EQ(ZipReadEntry(archive, "other.log", &content, 5), "");
    for (const auto& [from, entry] :
         std::vector<std::pair<std::string, std::string>>{{archive, "100202.log"},
                                                          {dir / "log/missing.zip", "100201.log"},
                                                          {dir / "log/damaged.zip", "100201.log"}}) {
        // Content is set beforehand so each error is shown to clear it.
        content = "stale";
        const std::string error = ZipReadEntry(from, entry, &content);
        EXPECT_TRUE(IsKitError(error)) << from << " " << entry << ": " << error;
        EXPECT_EQ(content, "") << from << " " << entry;
    }
    // Read in place: no lock file, no temporary file, nothing extracted beside the archive.
    EXPECT_EQ(Names(dir / "log"), before);
}

TEST(ZipExtract, EntryNamesNeverBecomePaths) {
    TempDir dir;
    const std::string archive = dir / "evil.zip";
    // Entry names with a parent step and an absolute path; both are stored as plain names.
    MakeArchive(archive, {{"../evil", "outside"}, {"/tmp/zorvan-evil", "absolute"}});
    std::filesystem::create_directories(dir / "log");

    // The entry's name only selects the entry; the content goes to the caller's target path.
    EXPECT_EQ(ZipExtractEntry(archive, "../evil", dir / "log/100201.log"), "");
    EXPECT_EQ(ReadFile(dir / "log/100201.log"), "outside");
    EXPECT_EQ(ZipExtractEntry(archive, "/tmp/zorvan-evil", dir / "log/100202.log"), "");
    EXPECT_EQ(ReadFile(dir / "log/100202.log"), "absolute");

    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"evil.zip", "log"}));
    EXPECT_EQ(Names(dir / "log"), (std::set<std::string>{".ini.lock", "100201.log", "100202.log"}));
    // Nothing was written at the absolute path the entry name spells.
    EXPECT_FALSE(std::filesystem::exists("/tmp/zorvan-evil"));
}

TEST(ZipExtract, DamagedOrOversizedEntriesAreRefused) {
    TempDir dir;
    const std::string content = "a day log that is long enough to be worth a checksum";
    MakeArchive(dir / "good.zip", {{"100201.log", content}});
    const std::string good = ReadFile(dir / "good.zip");

    struct Case {
        const char* what;
        size_t offset;   // of the field in the local and central headers
        size_t central;  // the same field in the central header
        uint32_t value;
        const char* reason;  // part of the error text
    };
    const std::vector<Case> cases = {
        {"wrong checksum", 14, 16, 0x12345678, "CRC"},
        {"larger than the bound", 22, 24, static_cast<uint32_t>(kZipMaxExtractSize + 1), "larger than"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        PatchField(bytes, kLocalHeader, c.offset, c.value);
        PatchField(bytes, kCentralHeader, c.central, c.value);
        WriteFile(dir / "bad.zip", bytes);
        WriteFile(dir / "target.log", "old");
        const std::string error = ZipExtractEntry(dir / "bad.zip", "100201.log", dir / "target.log");
        EXPECT_TRUE(IsKitError(error)) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(ReadFile(dir / "target.log"), "old") << c.what;
        EXPECT_TRUE(TempNames(dir.Path()).empty()) << c.what;
        std::string read = "stale";
        const std::string readError = ZipReadEntry(dir / "bad.zip", "100201.log", &read);
        EXPECT_NE(readError.find(c.reason), std::string::npos) << c.what << ": " << readError;
        EXPECT_EQ(read, "") << c.what;
    }

    // Damaged stored data under a correct checksum.
    std::string bytes = good;
    // The entry is stored, so its content appears verbatim in the file and can be found.
    const size_t at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    // Changing one content byte keeps the header CRC, which now no longer fits the data.
    bytes[at] = 'A';
    WriteFile(dir / "bad.zip", bytes);
    const std::string error = ZipExtractEntry(dir / "bad.zip", "100201.log", dir / "target.log");
    EXPECT_TRUE(IsKitError(error)) << error;
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(dir / "target.log"), "old");
    std::string read;
    EXPECT_NE(ZipReadEntry(dir / "bad.zip", "100201.log", &read).find("CRC"), std::string::npos);
    EXPECT_EQ(read, "");

    // The untouched archive still extracts.
    EXPECT_EQ(ZipExtractEntry(dir / "good.zip", "100201.log", dir / "target.log"), "");
    EXPECT_EQ(ReadFile(dir / "target.log"), content);
}

}  // namespace
