/*
 * File-system helpers: reading whole files with a size limit, writing text files and replacing
 * them in one step, creating and pruning chains of folders, deleting folder trees, and lists of
 * numbered keys in INI files. The deletion works through folder descriptors (openat, unlinkat,
 * O_NOFOLLOW), so a link inside the tree is removed as an entry and never followed. EmptyFolder
 * and RemoveFolder recurse into each other and stop early once a stop flag reads 1. Most routines
 * report failure as a message text or an errno value, with "" or 0 for success. The tree deletion
 * returns 1 when a non-folder entry could not be removed and 2 for a failure on a folder.
 */
#include "foundation/FileRoutines.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "platform/FileDescriptor.h"
#include "platform/Ini.h"
#include "platform/Text.h"

namespace {

// ---------------------------------------------------------------------------------------
// Deleting folder trees

std::string DeleteFailureText(const std::string& path, int error) {
    return "Das löschen von \"" + path + "\" ist mit dem Fehler (" + GetSystemErrorText(error) +
           ") fehlgeschlagen!";
}

// Stores the message only when the caller asked for one, and returns `result` so that a failure
// can be reported and returned in one statement.
int Fail(std::string* errorText, const std::string& path, int error, int result) {
    if (errorText != nullptr) *errorText = DeleteFailureText(path, error);
    return result;
}

// Only the value 1 stops the walk; a null flag never stops it.
bool Stopped(const std::atomic<int>* stopFlag) { return stopFlag != nullptr && stopFlag->load() == 1; }

std::string JoinPath(const std::string& folder, const char* name) {
    // Adds a separator only when one is missing: "/a/" and "/a" both give "/a/b" for "b".
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Adds owner write and search permission to an open folder, as clearing the read-only
// attribute did. True when the mode was changed.
bool MakeFolderWritable(int folderFd) {
    // Removing an entry needs write and search permission on its folder. False when both bits were
    // already set, so RemoveEntry does not try a second, useless time.
    struct stat st;
    if (fstat(folderFd, &st) != 0) return false;
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = mode | S_IWUSR | S_IXUSR;
    return wanted != mode && fchmod(folderFd, wanted) == 0;
}

// unlinkat, retried once with a writable folder when permissions refused it. 0 or errno.
int RemoveEntry(int folderFd, const char* name, int flags) {
    // When the retry also fails, the errno of the first attempt is returned.
    if (unlinkat(folderFd, name, flags) == 0) return 0;
    const int error = errno;
    if ((error == EACCES || error == EPERM) && MakeFolderWritable(folderFd) &&
        unlinkat(folderFd, name, flags) == 0) {
        return 0;
    }
    return error;
}

// Declared ahead because EmptyFolder and RemoveFolder call each other for every level of nesting.
int RemoveFolder(int parentFd, const char* name, const std::string& path, const std::atomic<int>* stopFlag,
                 std::string* errorText);

// Deletes every entry of the open folder `folderFd` (taken over and closed here).
int EmptyFolder(int folderFd, const std::string& path, const std::atomic<int>* stopFlag,
                std::string* errorText) {
    // On success fdopendir takes over the descriptor and closedir below closes it; only on failure
    // is it closed here.
    DIR* folder = fdopendir(folderFd);
    if (folder == nullptr) {
        const int error = errno;
        close(folderFd);
        return Fail(errorText, path, error, 2);
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; errno set to 0 beforehand tells
        // the two apart.
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) result = Fail(errorText, path, errno, 2);
            break;
        }
        // Checked before each entry, so a stop leaves the remaining entries and this folder in
        // place.
        if (Stopped(stopFlag)) break;
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

        const std::string entryPath = JoinPath(path, name);
        // A link to a folder reports DT_LNK, not DT_DIR, so it is unlinked as an entry.
        // DT_UNKNOWN, which some file systems give, falls back to fstatat without following links.
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = fstatat(dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder) {
            // The first failure ends the listing, and its code is passed up through every level.
            result = RemoveFolder(dirfd(folder), name, entryPath, stopFlag, errorText);
            if (result != 0) break;
        } else {
            const int error = RemoveEntry(dirfd(folder), name, 0);
            // ENOENT means the entry disappeared after it was listed, which counts as removed.
            if (error != 0 && error != ENOENT) {
                result = Fail(errorText, entryPath, error, 1);
                break;
            }
        }
    }
    closedir(folder);
    return result;
}

// Empties and removes the sub-folder `name` of `parentFd`, never following a link.
int RemoveFolder(int parentFd, const char* name, const std::string& path, const std::atomic<int>* stopFlag,
                 std::string* errorText) {
    // O_NOFOLLOW turns a link put in place of the folder into ELOOP instead of following it.
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return 0;
        if (error == ELOOP || error == ENOTDIR) {
            // Replaced by a link or a file since it was listed: remove that as an entry.
            const int removeError = RemoveEntry(parentFd, name, 0);
            return removeError == 0 || removeError == ENOENT ? 0 : Fail(errorText, path, removeError, 1);
        }
        return Fail(errorText, path, error, 2);
    }
    const int result = EmptyFolder(fd, path, stopFlag, errorText);
    // After a stop the emptied folder stays and 0 comes back unless an error came first.
    if (result != 0 || Stopped(stopFlag)) return result;
    const int error = RemoveEntry(parentFd, name, AT_REMOVEDIR);
    return error == 0 || error == ENOENT ? 0 : Fail(errorText, path, error, 2);
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string FolderFailure(const char* what, const std::string& folder, int error) {
    return std::string(what) + " \"" + folder + "\" (" + GetSystemErrorText(error) + ")";
}

}  // namespace

int OpenFileToRead(const std::string& path, platform::FileDescriptor& file, size_t& size) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
    file.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.Get() < 0) return errno;
    struct stat st;
    if (fstat(file.Get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // FIFOs, sockets and devices are refused with EINVAL, so a read never blocks on them or runs
    // without end.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_size > kMaxFileReadSize) return EFBIG;
    size = static_cast<size_t>(st.st_size);
    return 0;
}

int ReadWholeFile(const std::string& path, std::string& content) {
    content.clear();
    platform::FileDescriptor file;
    size_t size = 0;
    if (const int error = OpenFileToRead(path, file, size)) return error;

    try {
        // One byte beyond the size, so the end of the file is seen without a regrowth.
        content.resize(std::max<size_t>(size + 1, 4096));
        size_t total = 0;
        for (;;) {
            if (total == content.size()) {
                // The file grew while it was read.
                if (total > static_cast<size_t>(kMaxFileReadSize)) return EFBIG;
                // Doubles, but never past the limit plus one byte, so a file that grows beyond the
                // limit is caught by the check after the loop.
                content.resize(std::min(content.size() * 2, static_cast<size_t>(kMaxFileReadSize) + 1));
            }
            const ssize_t n = read(file.Get(), content.data() + total, content.size() - total);
            if (n < 0) {
                // A read interrupted by a signal is simply repeated.
                if (errno == EINTR) continue;
                const int error = errno;
                content.clear();
                return error;
            }
            if (n == 0) break;
            total += static_cast<size_t>(n);
        }
        if (total > static_cast<size_t>(kMaxFileReadSize)) {
            content.clear();
            return EFBIG;
        }
        content.resize(total);
    } catch (const std::bad_alloc&) {
        content.clear();
        // Also gives back the memory that was already taken before the failure.
        content.shrink_to_fit();
        return ENOMEM;
    }
    return 0;
}

bool IsDayFileName(std::string_view name, std::string_view extension) {
    // Example: "240305.log" with ".log" gives the stem "240305", which passes. Only the count of
    // characters is checked, not that they are digits.
    if (name.size() <= extension.size()) return false;
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    // Characters, not bytes, as the pattern "??????" counts them.
    const size_t characters = std::count_if(
        stem.begin(), stem.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return platform::EqualsIgnoringCase(name.substr(stem.size()), extension) && characters == 6;
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With deleteSelf 1 the folder goes as well; with any other value only its contents go. A link at
// the path itself is removed only when deleteSelf is 1 and is never followed.
int DeleteDirectoryTree(const std::string& folder, const std::atomic<int>* stopFlag, std::string* errorText,
                        int deleteSelf) {
    const std::string path = WithoutTrailingSlashes(folder);
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) {
        const int error = path.empty() ? ENOENT : errno;
        // A missing folder has nothing to empty; only its removal can fail.
        if (error == ENOENT && deleteSelf != 1) return 0;
        return Fail(errorText, folder, error, 2);
    }
    if (S_ISLNK(st.st_mode)) {
        if (deleteSelf != 1) return 0;
        return unlink(path.c_str()) == 0 ? 0 : Fail(errorText, path, errno, 2);
    }
    if (!S_ISDIR(st.st_mode)) return Fail(errorText, path, ENOTDIR, 2);

    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errorText, path, errno, 2);
    const int result = EmptyFolder(fd, path, stopFlag, errorText);
    if (result != 0 || Stopped(stopFlag)) return result;
    if (deleteSelf == 1 && rmdir(path.c_str()) != 0) return Fail(errorText, path, errno, 2);
    return 0;
}

std::string ReadFileToString(const std::string& path, std::string& text) {
    int error = ReadWholeFile(path, text);
    // An empty file counts as a failure here (ENODATA), unlike in LoadTextFromFile.
    if (error == 0 && text.empty()) error = ENODATA;
    if (error != 0) {
        text.clear();
        return GetSystemErrorText(error);
    }
    const size_t nul = text.find('\0');
    // The text ends at the first NUL byte; anything after it is dropped.
    if (nul != std::string::npos) text.resize(nul);
    return "";
}

std::string LoadTextFromFile(const std::string& path, std::string& text) {
    const int error = ReadWholeFile(path, text);
    if (error != 0) {
        text.clear();
        return GetSystemErrorText(error);
    }
    // Unlike ReadFileToString, an empty file is accepted, and NUL bytes are handed to MaskNulBytes
    // instead of cutting the text.
    MaskNulBytes(text);
    return "";
}

std::string WriteTextToFile(const std::string& path, std::string_view text, int mode) {
    // Mode 1 appends and any other value truncates; a new file gets 0666, reduced by the umask.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (mode == 1 ? O_APPEND : O_TRUNC);
    platform::FileDescriptor file(open(path.c_str(), flags, 0666));
    if (file.Get() < 0) return GetSystemErrorText(errno);
    int error = platform::WriteAll(file.Get(), text) ? 0 : errno;
    const int closeError = file.Close();
    // A failed close is reported too, but only when the write itself succeeded: the first error
    // wins.
    if (error == 0) error = closeError;
    return error == 0 ? std::string() : GetSystemErrorText(error);
}

std::string SaveTextToFile(const std::string& path, std::string_view text, platform::Durability durability) {
    // Wraps the single text as a one-element span for the form that takes pieces.
    return SaveTextToFile(path, std::span<const std::string_view>(&text, 1), durability);
}

std::string SaveTextToFile(const std::string& path, std::span<const std::string_view> pieces,
                           platform::Durability durability) {
    platform::ReplaceOptions options;
    options.durability = durability;
    options.refuseReadOnly = false;
    if (!platform::ReplaceFileContent(path, pieces, options)) return GetSystemErrorText(errno);
    // The replacement keeps the old mode; a file that was read-only ends up writable, as
    // it did when the read-only attribute was cleared before the file was rewritten.
    struct stat st;
    // lstat makes sure that only a regular file at the path gets its mode changed, never the
    // target of a link.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    }
    return "";
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link to a file gives false.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    // lstat counts a dangling link as existing; the trailing slashes are removed so "dir/" and
    // "dir" give the same answer.
    return lstat(WithoutTrailingSlashes(path).c_str(), &st) == 0;
}

std::string GetFolderOfPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/a/b.txt" gives "/a/" and "b.txt" gives "": the folder keeps its trailing slash.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string CreateDirectoryPath(const std::string& folder) {
    if (folder.find('/') == std::string::npos) return "Failed to create directory \"" + folder + "\"";
    // Every prefix that ends before a "/" (none for the root itself), then the whole path.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        // 0777 is reduced by the umask; parts that already exist, files included, are skipped
        // here.
        if (!PathExists(part) && mkdir(part.c_str(), 0777) != 0) {
            const int error = errno;
            // Someone else may have created it in the meantime.
            if (!(error == EEXIST && DirectoryExists(part))) {
                return FolderFailure("Failed to create directory", part, error);
            }
        }
        if (slash == std::string::npos) break;
    }
    return "";
}

std::string CreateDirectoryForFile(const std::string& filePath) {
    const std::string folder = GetFolderOfPath(filePath);
    if (folder.empty()) return "Failed to create directory for file \"" + filePath + "\"";
    return CreateDirectoryPath(folder);
}

std::string DeleteEmptyDirectoryPath(const std::string& path, const std::string& baseFolder) {
    // Example: base "/data/mail" and path "/data/mail/x/y" remove "/data/mail/x/y" and then
    // "/data/mail/x", and stop before the base.
    const auto inside = [&](const std::string& candidate) {
        // Longer than the base and below it at a folder boundary ("/base" is no parent of "/based").
        return candidate.size() > baseFolder.size() &&
               candidate.compare(0, baseFolder.size(), baseFolder) == 0 &&
               (baseFolder.empty() || baseFolder.back() == '/' || candidate[baseFolder.size()] == '/');
    };
    std::string current = WithoutTrailingSlashes(path);
    while (inside(current)) {
        // rmdir refuses a folder that is not empty, so the climb ends at the first one still in
        // use and returns its message.
        if (rmdir(current.c_str()) != 0) return FolderFailure("Failed to delete directory", current, errno);
        const size_t slash = current.rfind('/');
        // A parent that would be the root, or no parent at all, ends the climb.
        if (slash == std::string::npos || slash == 0) break;
        current = WithoutTrailingSlashes(current.substr(0, slash));
    }
    return "";
}

std::string DeleteEmptyDirectoryForFile(const std::string& filePath, const std::string& baseFolder) {
    return DeleteEmptyDirectoryPath(GetFolderOfPath(filePath), baseFolder);
}

std::string TestFileWrite(const std::string& path) {
    // A probe of the folder; it is deleted at once, so it needs no fsync.
    std::string error = SaveTextToFile(path, "Test", platform::Durability::None);
    if (!error.empty()) return error;
    return unlink(path.c_str()) == 0 ? std::string() : GetSystemErrorText(errno);
}

std::string GetModulePath() {
    std::string path(256, '\0');
    for (;;) {
        // readlink neither adds a NUL nor reports truncation; a result that fills the buffer may
        // be cut, so the buffer doubles, up to 65536 bytes.
        const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return "";
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        if (path.size() >= 65536) return "";
        path.resize(path.size() * 2);
    }
}

// The folder ends in a slash; "" when the executable's path cannot be read.
std::string GetModuleFolder() { return GetFolderOfPath(GetModulePath()); }

std::string GetFileTimeText(const std::string& path) {
    struct stat st;
    // stat follows links, so the time shown is that of the link's target.
    if (path.empty() || stat(path.c_str(), &st) != 0) return "";
    struct tm local;
    if (localtime_r(&st.st_mtime, &local) == nullptr) return "";
    char text[64];
    const size_t n = strftime(text, sizeof text, "%d.%m.%y %H:%M:%S", &local);
    return std::string(text, n);
}

// ---------------------------------------------------------------------------------------
// INI helpers

namespace {

std::string NumberedKey(std::string_view prefix, size_t number) {
    // "Item" and 3 give "Item3"; the numbers start at 0.
    return std::string(prefix) + std::to_string(number);
}

}  // namespace

void ReadIniStringList(std::string_view section, std::string_view keyPrefix, const std::string& fileName,
                       CStringListEasy& list) {
    // Stops at the first empty or missing value, so a gap in the numbering ends the list. Entries
    // are appended, and the list is not cleared first.
    for (size_t i = 0;; ++i) {
        std::string value =
            platform::GetPrivateProfileString(section, NumberedKey(keyPrefix, i), "", 16384, fileName);
        if (value.empty()) break;
        list.AddTail(std::move(value));
    }
}

// The value always ends up last. With maxCount 3 and the list A, B, C, the value B gives A, C, B
// and the value D gives B, C, D. Unless keepDuplicates is 1, every entry equal to the value,
// ignoring case, is dropped first.
bool AddUniqueIniListEntry(std::string_view section, std::string_view keyPrefix, std::string_view value,
                           int maxCount, const std::string& fileName, int keepDuplicates) {
    std::vector<std::string> entries;
    size_t found = 0;
    for (int i = 0; i < maxCount; ++i) {
        std::string entry =
            platform::GetPrivateProfileString(section, NumberedKey(keyPrefix, i), "", 16384, fileName);
        if (entry.empty()) break;
        ++found;
        if (keepDuplicates != 1 && EqualsIgnoringCase(entry, value)) continue;
        entries.push_back(std::move(entry));
    }
    entries.emplace_back(value);
    // A maxCount of 0 or less reads no entry, and the list becomes only the new value.
    const size_t limit = static_cast<size_t>(std::max(maxCount, 1));
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<ptrdiff_t>(limit));

    platform::IniBatch batch(fileName);
    for (size_t i = 0; i < entries.size(); ++i)
        batch.WriteString(section, NumberedKey(keyPrefix, i), entries[i]);
    // The key after the new end, and every key of a longer old list, so no stale entry
    // reappears once the list grows again.
    for (size_t i = entries.size(); i <= std::max(found, entries.size()); ++i) {
        batch.WriteString(section, NumberedKey(keyPrefix, i), std::nullopt);
    }
    // All writes and deletions are collected in the batch and go to the file in one commit, whose
    // result is returned.
    return batch.Commit();
}

bool WriteIniInt(std::string_view section, std::string_view key, int value, const std::string& fileName) {
    // The number is written as plain decimal text.
    return platform::WritePrivateProfileString(section, key, std::to_string(value), fileName);
}

std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                              size_t size, const std::string& fileName) {
    return platform::GetPrivateProfileString(section, key, defaultValue, size, fileName);
}
