// INI files with the semantics of the Windows profile functions that the system's
// file formats rely on, made atomic, cached and safe for two processes.
//
// Reading: section and key names are found without regard to case and trimmed (the
// caller's too); the first "=" splits key and value; values are trimmed and lose one
// pair of enclosing quotes (' or "); of duplicate sections or keys the first counts;
// a UTF-8 byte-order mark is skipped; CRLF and LF line ends are read. A line beginning
// with "[" opens a section only when it holds a "]"; without one it is a key line. A missing file
// reads as empty; a file that exists but cannot be read returns the default and sets
// errno (and *error when given).
//
// Writing: every write is one atomic replace of the file under the folder's write lock,
// with the file re-read once the lock is held, so writers in two processes lose no key.
// A new key goes to the end of its section, a new section to the end of the file; lines
// without "=" are kept as they are; the file is written with CRLF. CR, LF and NUL inside
// a section name, key or value become blanks. A key that contains "=" or begins with "["
// and a section name that contains "]" are refused (EINVAL): they could not be read back.
// A file whose mode has no write bit is not replaced (EACCES).
//
// Cache: parsed files are kept (a bounded LRU) and re-read only when device, inode,
// size, modification or change time differ, or the file's change count in the folder's
// lock file (see ChangeCount.h): inode and times alone cannot tell two of our own writes
// apart, since a freed inode is handed out again at once and times may be whole seconds.
// A writer compares the count under the lock, so it never changes a version it did not
// read. A file that another program changed in place may keep inode, size and times;
// whoever knows of such a change calls IniForget().
// The cache keeps at most 64 files in at most 128 MiB of memory (IniCacheBound): it counts
// what the parsed copies allocate, not the files' bytes, since a history line of 40 bytes
// takes several times that once indexed. Room for a file's text and parsed copy is made
// before it is read, so the cache stays within the bound while a copy grows. A copy that
// a snapshot still holds after its file was evicted or rewritten is the snapshot's and no
// longer counted.
//
// Failed calls return false and leave errno set to the error of the step that failed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DurableFile.h"

namespace platform {

// The value of `key` in `section`, cut to `size` - 1 bytes (Windows' buffer width); the
// default (cut the same way) when the section or key is missing. An empty value is "".
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t size, const std::string& fileName,
                                    int* error = nullptr);

// The value read as its leading decimal number with an optional sign (0 when it has none,
// clamped to the 32-bit range); the default when the key is missing or its value is empty.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& fileName, int* error = nullptr);

// The section names in file order (duplicates once, as first written).
std::vector<std::string> GetPrivateProfileSectionNames(const std::string& fileName, int* error = nullptr);

struct IniDocument;
struct IniVersion;

// One version of a file, read once and never changed while held: whatever writers do
// meanwhile, everything read through it comes from the same save (a whole configuration
// load, say). It shares the cached copy, so taking one costs no more than a lookup.
class IniSnapshot {
  public:
    explicit IniSnapshot(std::string fileName);

    // As GetPrivateProfileString, GetPrivateProfileInt and GetPrivateProfileSectionNames.
    std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                          size_t size) const;
    int GetInt(std::string_view section, std::string_view key, int defaultValue) const;
    std::vector<std::string> SectionNames() const;

    // Every key of `section` with its value as GetString reads it (whole, not cut), in file
    // order; of duplicate keys the first, of duplicate sections the first. Empty when the
    // section is missing. Readers of a file that is replaced while they read it (a log
    // ring) take all they need from one version this way.
    std::vector<std::pair<std::string, std::string>> GetSection(std::string_view section) const;

    // 0, or the error of a file that exists but could not be read (it reads as empty).
    int Error() const { return error_; }
    // Whether the file was there (read or not).
    bool Exists() const;
    const std::string& FileName() const { return fileName_; }

  private:
    friend class IniBatch;
    IniSnapshot() = default;

    std::string fileName_;
    std::shared_ptr<const IniDocument> parsed_;
    // The file's identity and change count when it was read (null when it could not be).
    std::shared_ptr<const IniVersion> version_;
    int error_ = 0;
};

// Writes `value` under `key`. No value (std::nullopt) deletes the key; no key deletes the
// whole section. An empty value keeps the key as "Key=". Deleting what is not there
// succeeds and writes nothing.
bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, const std::string& fileName,
                               Durability durability = Durability::Now);

// Replaces every line of the section with `lines` ("key=value" each); creates the
// section at the end of the file when missing.
bool WritePrivateProfileSection(std::string_view section, const std::vector<std::string>& lines,
                                const std::string& fileName, Durability durability = Durability::Now);

// Many writes to one file, applied in order as one atomic replace: a log entry and its
// "current" key, a whole configuration save, a run's history entries.
class IniBatch {
  public:
    // A batch for an IniText, which names no file.
    IniBatch() = default;
    explicit IniBatch(std::string fileName) : fileName_(std::move(fileName)) {}

    void WriteString(std::string_view section, std::optional<std::string_view> key,
                     std::optional<std::string_view> value);
    void WriteSection(std::string_view section, const std::vector<std::string>& lines);
    // Deletes every line of `key` in every section of that name: of duplicates the
    // profile functions read the first, but another reader of the file may take another.
    void DeleteKeyEverywhere(std::string_view section, std::string_view key);
    // Empties the section where it stands (keys written after this go into it) and deletes
    // every further section of that name; creates it at the end of the file when missing.
    void ClearSection(std::string_view section);
    // Deletes every section named "<kind>.<decimal number>" (kind compared without regard to
    // case) whose number is `from` or more: the numbered records a list no longer holds.
    void DeleteNumberedSections(std::string_view kind, long long from);

    bool Empty() const { return ops_.empty(); }
    const std::string& FileName() const { return fileName_; }

    // Applies all writes in one replace; nothing is written when any of them is refused, or
    // when they leave the text as it was. A file made new gets `newFileMode` (else the mode
    // IniSetNewFileMode set for its name, else 0666 less the umask). The batch is emptied on success and kept
    // on failure.
    bool Commit(Durability durability = Durability::Now, std::optional<mode_t> newFileMode = std::nullopt);

    // As Commit, but only while the file is still the version `read` holds: a change made
    // from what one version said (a value moved within it, a dialog's whole save) must not
    // land on another. The version is the file's identity and change count, as the cache
    // tells versions apart, so a cached copy dropped or re-read meanwhile does not count as
    // a change. False with ESTALE, nothing written, when the file changed since (or `read`
    // could not read it); the caller reads again and decides anew. On success `written`
    // (when given) becomes the version the file now is, taken under the same lock, so a
    // holder of a version can follow its own writes without missing another's.
    bool CommitIfUnchanged(const IniSnapshot& read, Durability durability = Durability::Now,
                           std::optional<mode_t> newFileMode = std::nullopt, IniSnapshot* written = nullptr);

    struct Op {
        enum Kind {
            SetKey,
            DeleteKey,
            DeleteKeyEverywhere,
            DeleteSection,
            ReplaceSection,
            ClearSection,
            DeleteNumberedSections
        } kind;
        std::string section;
        std::string key;
        std::string value;
        std::vector<std::string> lines;
        long long from = 0;  // DeleteNumberedSections
    };

  private:
    friend class IniText;

    std::string fileName_;
    std::vector<Op> ops_;
};

// An INI text changed in memory, for a file that its owner writes whole (a data file
// copied with changes). Read and changed as a file is; every line a change does not touch
// keeps its bytes, its line end (CRLF or LF) included, so that what administrators and
// other programs wrote stays as they wrote it. A line that a change adds ends in CRLF, a
// replaced key line keeps its end, and a last line without an end gets CRLF once a line
// follows it. Copies share the parsed text until one of them changes.
class IniText {
  public:
    explicit IniText(std::string_view text);

    // Applies the batch's writes in order; false with EINVAL, and nothing changed, when any
    // of them is refused.
    bool Apply(const IniBatch& batch);
    std::string Text() const;

  private:
    std::shared_ptr<IniDocument> parsed_;
};

// Every file named `name` (without folder, in any folder) that a write of this process makes
// new gets `mode`, unless the write names a mode of its own: a file that holds secrets is its
// owner's only, whichever writer comes to make it.
void IniSetNewFileMode(std::string_view name, mode_t mode);

// Drops the cached copy of a file, so the next read parses it afresh.
void IniForget(const std::string& fileName);

// Drops every cached file (tests; a reload after files were replaced wholesale).
void IniForgetAll();

// How often a file was parsed from disk since start (tests and benchmarks check that a
// cached lookup does not re-parse).
unsigned long IniParseCount();

// The memory the cache counts for the copies it holds, and its bound (tests and benchmarks).
size_t IniCachedBytes();
size_t IniCacheBound();
// Sets the bound (tests: a small one fills with small files); 0 sets the usual one.
void IniSetCacheBound(size_t bytes);

}  // namespace platform
