#include "platform/Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/KitError.h"
#include "platform/Text.h"

namespace platform {
namespace {

std::string SystemText(int error) { return std::strerror(error); }

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The length of the UTF-8 sequence that starts at text[i] (1 for a stray byte).
size_t CharLength(std::string_view text, size_t i) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    return n;
}

// "*" and "?" only: a Windows pattern has no brackets or escapes, and "[" is an
// ordinary character in a file name.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += CharLength(name, n);
        } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            starN += CharLength(name, starN);
            n = starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool PatternMatches(std::string_view pattern, std::string_view name) {
    if (WildcardMatch(pattern, name)) return true;
    // Windows lets "x.*" match "x" as well, which makes "*.*" match every name.
    return pattern.size() >= 2 && pattern.ends_with(".*") &&
           WildcardMatch(pattern.substr(0, pattern.size() - 2), name);
}

// ---------------------------------------------------------------------------------
// The archive file as a libzip source. libzip's own file source would do the same job,
// but names its temporary file "<archive>.XXXXXX" and renames it without fsync; this
// one writes ".<archive>.<random>.tmp", fsyncs it, keeps the old file's mode and owner,
// and fsyncs the folder after the rename, so a reported success is on disk.

struct ArchiveFile {
    std::string path;
    zip_error_t error;
    int readFd = -1;
    uint64_t readSize = 0;
    uint64_t readOffset = 0;
    int writeFd = -1;
    std::string tempPath;
    uint64_t writeSize = 0;
    uint64_t writeOffset = 0;

    explicit ArchiveFile(std::string p) : path(std::move(p)) { zip_error_init(&error); }
    ~ArchiveFile() {
        if (readFd >= 0) close(readFd);
        DropTemp();
        zip_error_fini(&error);
    }

    zip_int64_t Fail(int zipError, int systemError) {
        zip_error_set(&error, zipError, systemError);
        return -1;
    }

    void DropTemp() {
        if (writeFd >= 0) close(writeFd);
        writeFd = -1;
        if (!tempPath.empty()) unlink(tempPath.c_str());
        tempPath.clear();
    }

    zip_int64_t Stat(void* data, zip_uint64_t len) {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (!st) return -1;
        struct stat info {};
        const int rc = readFd >= 0 ? fstat(readFd, &info) : stat(path.c_str(), &info);
        // ZIP_ER_READ with ENOENT is how libzip learns that the archive does not exist yet.
        if (rc != 0) return Fail(ZIP_ER_READ, errno);
        if (!S_ISREG(info.st_mode)) return Fail(ZIP_ER_OPEN, EISDIR);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(info.st_size);
        st->mtime = info.st_mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }

    zip_int64_t Open() {
        readFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (readFd < 0) return Fail(ZIP_ER_OPEN, errno);
        struct stat info {};
        if (fstat(readFd, &info) != 0) return Fail(ZIP_ER_OPEN, errno);
        if (!S_ISREG(info.st_mode)) return Fail(ZIP_ER_OPEN, EISDIR);
        readSize = static_cast<uint64_t>(info.st_size);
        readOffset = 0;
        return 0;
    }

    zip_int64_t Read(void* data, zip_uint64_t len) {
        for (;;) {
            const ssize_t n = pread(readFd, data, len, static_cast<off_t>(readOffset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(ZIP_ER_READ, errno);
            readOffset += static_cast<uint64_t>(n);
            return n;
        }
    }

    zip_int64_t BeginWrite() {
        DropTemp();
        // The old archive's mode and owner from the start: its entries may be private.
        struct stat old {};
        const bool existed = stat(path.c_str(), &old) == 0;
        writeFd = CreateTempFile(path, tempPath, existed ? std::optional<mode_t>(old.st_mode) : std::nullopt);
        if (writeFd < 0) {
            tempPath.clear();
            return Fail(ZIP_ER_TMPOPEN, errno);
        }
        // Only root may give a file away; anyone else keeps their own ownership.
        if (existed && fchown(writeFd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
            const int error = errno;
            DropTemp();
            return Fail(ZIP_ER_TMPOPEN, error);
        }
        writeSize = writeOffset = 0;
        return 0;
    }

    zip_int64_t Write(const void* data, zip_uint64_t len) {
        const char* bytes = static_cast<const char*>(data);
        zip_uint64_t done = 0;
        while (done < len) {
            const ssize_t n = pwrite(writeFd, bytes + done, len - done, static_cast<off_t>(writeOffset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Fail(ZIP_ER_WRITE, n < 0 ? errno : EIO);
            done += static_cast<zip_uint64_t>(n);
            writeOffset += static_cast<uint64_t>(n);
        }
        writeSize = std::max(writeSize, writeOffset);
        return static_cast<zip_int64_t>(len);
    }

    zip_int64_t CommitWrite() {
        if (fsync(writeFd) != 0) return Fail(ZIP_ER_WRITE, errno);
        const int fd = writeFd;
        writeFd = -1;
        if (close(fd) != 0) return Fail(ZIP_ER_CLOSE, errno);
        if (rename(tempPath.c_str(), path.c_str()) != 0) return Fail(ZIP_ER_RENAME, errno);
        tempPath.clear();
        // The rename is done; a failed folder sync still counts as a failure, so the
        // caller keeps the source files (at worst they are packed twice).
        if (!SyncFolder(FolderOf(path))) return Fail(ZIP_ER_CLOSE, errno);
        return 0;
    }

    // Moves `offset` within a stream of `size` bytes as the seek arguments in `data` ask.
    zip_int64_t Seek(uint64_t& offset, uint64_t size, void* data, zip_uint64_t len) {
        const zip_int64_t to = zip_source_seek_compute_offset(offset, size, data, len, &error);
        if (to < 0) return -1;
        offset = static_cast<uint64_t>(to);
        return 0;
    }

    zip_int64_t Command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_WRITABLE |
                       ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
            case ZIP_SOURCE_ACCEPT_EMPTY:
                return 0;  // an empty file is no archive: never overwrite it
            case ZIP_SOURCE_STAT:
                return Stat(data, len);
            case ZIP_SOURCE_OPEN:
                return Open();
            case ZIP_SOURCE_READ:
                return Read(data, len);
            case ZIP_SOURCE_CLOSE:
                if (readFd >= 0) close(readFd);
                readFd = -1;
                return 0;
            case ZIP_SOURCE_SEEK:
                return Seek(readOffset, readSize, data, len);
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(readOffset);
            case ZIP_SOURCE_BEGIN_WRITE:
                return BeginWrite();
            case ZIP_SOURCE_WRITE:
                return Write(data, len);
            case ZIP_SOURCE_SEEK_WRITE:
                return Seek(writeOffset, writeSize, data, len);
            case ZIP_SOURCE_TELL_WRITE:
                return static_cast<zip_int64_t>(writeOffset);
            case ZIP_SOURCE_COMMIT_WRITE: {
                const zip_int64_t rc = CommitWrite();
                if (rc < 0) DropTemp();
                return rc;
            }
            case ZIP_SOURCE_ROLLBACK_WRITE:
                DropTemp();
                return 0;
            case ZIP_SOURCE_REMOVE:
                // libzip asks this only for an archive left without entries; we never
                // delete entries, so refuse rather than remove a file.
                return Fail(ZIP_ER_REMOVE, EPERM);
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error, data, len);
            case ZIP_SOURCE_FREE:
                delete this;
                return 0;
            default:
                return Fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<ArchiveFile*>(self)->Command(data, len, cmd);
    }
};

// ---------------------------------------------------------------------------------

struct Source {
    std::string path;
    std::string name;
};

// The files that `fileOrPattern` names, or an error text.
std::string CollectSources(const std::string& archivePath, const std::string& fileOrPattern,
                           std::vector<Source>& sources) {
    const std::string last = FileNameOf(fileOrPattern);
    if (last.find_first_of("*?") == std::string::npos) {
        struct stat info {};
        if (lstat(fileOrPattern.c_str(), &info) != 0) {
            const int saved = errno;
            return KitErrorText("Cannot read the file " + Quoted(fileOrPattern) + ": " + SystemText(saved));
        }
        if (!S_ISREG(info.st_mode)) return KitErrorText("Not a regular file: " + Quoted(fileOrPattern));
        sources.push_back({fileOrPattern, last});
        return {};
    }

    // The archive may lie in the folder it packs; it must not be packed into itself.
    struct stat archiveInfo {};
    const bool archiveExists = stat(archivePath.c_str(), &archiveInfo) == 0;

    const std::string folder = FolderOf(fileOrPattern);
    std::vector<std::string> names;
    const int error = ListFolder(folder, names, [&](const FolderEntry& entry) {
        if (IsInternalFileName(entry.name) || !PatternMatches(last, entry.name)) return false;
        struct stat info {};
        if (!entry.Status(info) || !S_ISREG(info.st_mode)) return false;
        return !(archiveExists && info.st_dev == archiveInfo.st_dev && info.st_ino == archiveInfo.st_ino);
    });
    if (error != 0)
        return KitErrorText("Cannot read the folder " + Quoted(folder) + ": " + SystemText(error));
    for (const std::string& name : names) sources.push_back({folder + name, name});
    return {};
}

constexpr int kMaxEntryNameNumber = 100000;

// The n-th name a file of `name` gets in an archive: `name` itself for n = 1, else
// "stem (n).ext".
std::string NumberedEntryName(const std::string& name, int n) {
    if (n == 1) return name;
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    return stem + " (" + std::to_string(n) + ")" + extension;
}

// `name`, or "stem (n).ext" with the smallest n >= 2 that is not in `taken` (lower-case).
std::string UniqueEntryName(const std::string& name, const std::set<std::string>& taken) {
    for (int n = 1; n < kMaxEntryNameNumber; ++n) {
        std::string candidate = NumberedEntryName(name, n);
        if (!taken.contains(AsciiLowerCopy(candidate))) return candidate;
    }
    return {};
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an error.
ssize_t ReadFull(int fd, unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The CRC-32 of a whole file; none when it cannot be read.
std::optional<uint32_t> FileCrc32(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<unsigned char> buffer(64 * 1024);
    uint32_t crc = 0;
    ssize_t n = 0;
    while ((n = ReadFull(fd, buffer.data(), buffer.size())) > 0)
        crc = Crc32Update(crc, buffer.data(), static_cast<size_t>(n));
    close(fd);
    if (n < 0) return std::nullopt;
    return crc;
}

// Whether the entry holds the file's bytes, all of them and nothing more.
bool EntryEqualsFile(zip_t* archive, zip_uint64_t index, const std::string& path) {
    zip_file_t* rawEntry = zip_fopen_index(archive, index, 0);
    if (!rawEntry) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(rawEntry, &zip_fclose);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<unsigned char> fromEntry(64 * 1024), fromFile(64 * 1024);
    bool equal = false;
    for (;;) {
        // zip_fread fills the buffer but at the end, as ReadFull does.
        const zip_int64_t n = zip_fread(entry.get(), fromEntry.data(), fromEntry.size());
        const ssize_t m = ReadFull(fd, fromFile.data(), fromFile.size());
        if (n < 0 || m < 0 || n != m) break;
        if (std::memcmp(fromEntry.data(), fromFile.data(), static_cast<size_t>(n)) != 0) break;
        if (n == 0) {
            equal = true;
            break;
        }
    }
    close(fd);
    return equal;
}

// Whether the archive holds the file already: an entry of its name, or of a name the
// numbering gave it, with its size and CRC-32 and then its bytes. A clean-up that was
// interrupted after packing finds its files held and needs only to delete them.
// `entries` maps the lower-case names to their indexes.
bool ArchiveHoldsFile(zip_t* archive, const std::map<std::string, zip_uint64_t>& entries, const Source& s) {
    struct stat info {};
    if (stat(s.path.c_str(), &info) != 0) return false;
    std::optional<uint32_t> crc;  // read once, when a size matches
    for (int n = 1; n < kMaxEntryNameNumber; ++n) {
        const auto found = entries.find(AsciiLowerCopy(NumberedEntryName(s.name, n)));
        if (found == entries.end()) return false;
        zip_stat_t st;
        zip_stat_init(&st);
        const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_CRC;
        if (zip_stat_index(archive, found->second, 0, &st) != 0 || (st.valid & needed) != needed ||
            st.size != static_cast<zip_uint64_t>(info.st_size))
            continue;
        if (!crc) crc = FileCrc32(s.path);
        if (!crc) return false;
        if (*crc == st.crc && EntryEqualsFile(archive, found->second, s.path)) return true;
    }
    return false;
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// The archive (created when missing) on our own file source; none, with libzip's error
// text, when it cannot be opened.
Archive OpenForAppending(const std::string& archivePath, std::string& errorText) {
    zip_error_t error;
    zip_error_init(&error);
    auto* file = new ArchiveFile(archivePath);
    zip_source_t* source = zip_source_function_create(&ArchiveFile::Callback, file, &error);
    if (!source) {
        delete file;
        errorText = ZipErrorText(&error);
        zip_error_fini(&error);
        return nullptr;
    }
    Archive archive(zip_open_from_source(source, ZIP_CREATE, &error));
    if (!archive) {
        zip_source_free(source);
        errorText = ZipErrorText(&error);
    }
    zip_error_fini(&error);
    return archive;
}

// The lower-case names of the archive's entries, and the index of the first of each.
void ReadEntryNames(zip_t* archive, std::set<std::string>& taken,
                    std::map<std::string, zip_uint64_t>& entries) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // The bytes as stored, as a file name has them: an 8-bit name that is no UTF-8 would
        // otherwise be read as CP437 and match neither the file's name nor its entry.
        if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)) {
            taken.insert(AsciiLowerCopy(name));
            entries.try_emplace(AsciiLowerCopy(name), static_cast<zip_uint64_t>(i));
        }
    }
}

}  // namespace

ZipAppendResult ZipAppendFiles(const std::string& archivePath, const std::string& fileOrPattern) {
    ZipAppendResult result;
    auto fail = [&](std::string text) {
        result.ok = false;
        result.packed.clear();
        result.errorText = std::move(text);
        return result;
    };
    if (archivePath.empty() || FileNameOf(archivePath).empty())
        return fail(KitErrorText("No archive name given"));
    if (fileOrPattern.empty() || FileNameOf(fileOrPattern).empty())
        return fail(KitErrorText("No file or pattern given"));

    std::vector<Source> sources;
    if (std::string text = CollectSources(archivePath, fileOrPattern, sources); !text.empty())
        return fail(std::move(text));
    if (sources.empty()) {
        result.ok = true;
        return result;
    }

    // Our temporary archive must not be taken for a stale one while it is written.
    FolderWriteLock lock(FolderOf(archivePath));
    if (!lock.Locked()) {
        const int saved = errno;
        return fail(KitErrorText("Cannot lock the folder of the archive " + Quoted(archivePath) + ": " +
                                 SystemText(saved)));
    }

    std::string openError;
    Archive archive = OpenForAppending(archivePath, openError);
    if (!archive)
        return fail(KitErrorText("Cannot open the archive " + Quoted(archivePath) + ": " + openError));

    std::set<std::string> taken;
    std::map<std::string, zip_uint64_t> entries;  // the first of each lower-case name
    ReadEntryNames(archive.get(), taken, entries);

    std::vector<std::string> held;
    for (const Source& s : sources) {
        if (ArchiveHoldsFile(archive.get(), entries, s)) {
            held.push_back(s.path);
            continue;
        }
        const std::string entryName = UniqueEntryName(s.name, taken);
        if (entryName.empty()) return fail(KitErrorText("No free entry name for " + Quoted(s.name)));
        // libzip only notes the file here; it reads it in zip_close.
        zip_source_t* data = zip_source_file(archive.get(), s.path.c_str(), 0, 0);
        if (!data)
            return fail(KitErrorText("Cannot add " + Quoted(s.path) + ": " +
                                     ZipErrorText(zip_get_error(archive.get()))));
        if (zip_file_add(archive.get(), entryName.c_str(), data, ZIP_FL_ENC_GUESS) < 0) {
            zip_source_free(data);
            return fail(KitErrorText("Cannot add " + Quoted(s.path) + ": " +
                                     ZipErrorText(zip_get_error(archive.get()))));
        }
        taken.insert(AsciiLowerCopy(entryName));
    }

    if (zip_close(archive.get()) != 0)
        return fail(KitErrorText("Cannot write the archive " + Quoted(archivePath) + ": " +
                                 ZipErrorText(zip_get_error(archive.get()))));
    archive.release();  // zip_close freed it

    result.ok = true;
    for (Source& s : sources) result.packed.push_back(std::move(s.path));
    result.held = std::move(held);
    return result;
}

namespace {

// Reads the entry `entryName` of `archivePath` whole, checked, and hands it to `sink` piece
// by piece; the sink returns "" or the text of its own failure. The name is looked up
// exactly, then without regard to case. Returns "" or the error text.
std::string ReadCheckedEntry(const std::string& archivePath, const std::string& entryName, uint64_t maxSize,
                             const std::function<std::string(std::string_view piece)>& sink) {
    if (entryName.empty()) return KitErrorText("No entry name given");
    int code = 0;
    Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = ZipErrorText(&error);
        zip_error_fini(&error);
        return KitErrorText("Cannot open the archive " + Quoted(archivePath) + ": " + text);
    }

    zip_int64_t index = zip_name_locate(archive.get(), entryName.c_str(), 0);
    if (index < 0) index = zip_name_locate(archive.get(), entryName.c_str(), ZIP_FL_NOCASE);
    if (index < 0)
        return KitErrorText("The archive " + Quoted(archivePath) + " holds no entry " + Quoted(entryName));
    const auto entry = static_cast<zip_uint64_t>(index);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), entry, 0, &st) != 0)
        return KitErrorText("Cannot read the entry " + Quoted(entryName) + ": " +
                            ZipErrorText(zip_get_error(archive.get())));
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_CRC;
    if ((st.valid & needed) != needed)
        return KitErrorText("The entry " + Quoted(entryName) + " has no size or checksum");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return KitErrorText("The entry " + Quoted(entryName) + " is encrypted");
    if (st.size > std::min(maxSize, kZipMaxExtractSize))
        return KitErrorText("The entry " + Quoted(entryName) + " is larger than " +
                            std::to_string(std::min(maxSize, kZipMaxExtractSize)) + " bytes");

    zip_file_t* rawEntry = zip_fopen_index(archive.get(), entry, 0);
    if (!rawEntry)
        return KitErrorText("Cannot read the entry " + Quoted(entryName) + ": " +
                            ZipErrorText(zip_get_error(archive.get())));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(rawEntry, &zip_fclose);

    std::vector<unsigned char> buffer(64 * 1024);
    uint64_t total = 0;
    uint32_t crc = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0)
            return KitErrorText("Cannot read the entry " + Quoted(entryName) + ": " +
                                ZipErrorText(zip_file_get_error(in.get())));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // The stored size is the bound; a stream longer than that is damaged.
        if (total > st.size)
            return KitErrorText("The entry " + Quoted(entryName) + " is longer than recorded");
        crc = Crc32Update(crc, buffer.data(), static_cast<size_t>(n));
        std::string failure =
            sink(std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)));
        if (!failure.empty()) return KitErrorText(failure);
    }
    if (total != st.size) return KitErrorText("The entry " + Quoted(entryName) + " is shorter than recorded");
    if (crc != st.crc) return KitErrorText("CRC error in the entry " + Quoted(entryName));
    return {};
}

}  // namespace

std::string ZipExtractEntry(const std::string& archivePath, const std::string& entryName,
                            const std::string& targetPath) {
    if (entryName.empty()) return KitErrorText("No entry name given");
    if (targetPath.empty() || FileNameOf(targetPath).empty()) return KitErrorText("No target file given");

    // Our temporary file must not be taken for a stale one while it is written.
    FolderWriteLock lock(FolderOf(targetPath));
    if (!lock.Locked()) {
        const int saved = errno;
        return KitErrorText("Cannot lock the folder of " + Quoted(targetPath) + ": " + SystemText(saved));
    }
    std::string tempPath;
    const int fd = CreateTempFile(targetPath, tempPath, std::nullopt);
    if (fd < 0) {
        const int saved = errno;
        return KitErrorText("Cannot create a file beside " + Quoted(targetPath) + ": " + SystemText(saved));
    }
    std::string error =
        ReadCheckedEntry(archivePath, entryName, kZipMaxExtractSize, [&](std::string_view piece) {
            if (WriteAll(fd, piece)) return std::string();
            const int saved = errno;
            return "Cannot write " + Quoted(tempPath) + ": " + SystemText(saved);
        });
    if (close(fd) != 0 && error.empty()) {
        const int saved = errno;
        error = KitErrorText("Cannot write " + Quoted(tempPath) + ": " + SystemText(saved));
    }
    if (error.empty() && rename(tempPath.c_str(), targetPath.c_str()) != 0) {
        const int saved = errno;
        error = KitErrorText("Cannot write " + Quoted(targetPath) + ": " + SystemText(saved));
    }
    if (!error.empty()) unlink(tempPath.c_str());
    return error;
}

std::string ZipReadEntry(const std::string& archivePath, const std::string& entryName, std::string* content,
                         uint64_t maxSize) {
    content->clear();
    std::string error = ReadCheckedEntry(archivePath, entryName, maxSize, [&](std::string_view piece) {
        content->append(piece);
        return std::string();
    });
    if (!error.empty()) {
        content->clear();
        content->shrink_to_fit();
    }
    return error;
}

}  // namespace platform
