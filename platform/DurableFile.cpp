#include "platform/DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/KeepErrno.h"

namespace platform {
namespace {

constexpr std::string_view kLockFileName = ".ini.lock";
constexpr std::string_view kTempSuffix = ".tmp";

std::string RandomHex() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // getrandom cannot fail for 8 bytes once the pool is up; fall back to something unique.
        static std::atomic<unsigned long> counter{0};
        const unsigned long n = (static_cast<unsigned long>(getpid()) << 32) ^ ++counter ^
                                static_cast<unsigned long>(time(nullptr));
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    char text[17];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 16);
}

std::mutex pendingMutex;
std::set<std::string> pendingFiles;
std::set<std::string> pendingFolders;
// Paths whose sync failed, with the error. Linux drops the dirty pages of a failed
// fsync and a later fsync reports success, so a retry proves nothing: the failure is
// reported again until the file is written anew (DeferSync) or gone; a folder's until it
// is gone.
std::map<std::string, int> failedFiles;
std::map<std::string, int> failedFolders;
// One descriptor per file system, kept open: syncfs(2) reports a writeback error that
// happened since its descriptor was opened, so it must be open before the writes it
// answers for. Under pendingMutex.
std::map<dev_t, int> watchedFileSystems;

// The watching descriptor of the file system that holds the folder `path` (-1 when it
// cannot be opened). The caller holds pendingMutex.
int WatchFileSystemLocked(const std::string& path, dev_t device) {
    if (const auto it = watchedFileSystems.find(device); it != watchedFileSystems.end()) return it->second;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    watchedFileSystems.emplace(device, fd);
    return fd;
}

// Folders whose file system is watched already: a writer of many files into a few folders
// costs no stat per write. Under pendingMutex.
std::set<std::string> watchedFolders;

void WatchFileSystemOf(const std::string& path) {
    {
        std::lock_guard lock(pendingMutex);
        if (watchedFolders.contains(path)) return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    std::lock_guard lock(pendingMutex);
    if (WatchFileSystemLocked(path, st.st_dev) >= 0) watchedFolders.insert(path);
}

}  // namespace

std::string FileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

int CreateTempFile(const std::string& path, std::string& tempPath, std::optional<mode_t> mode) {
    const std::string folder = FolderOf(path);
    std::string base = FileNameOf(path);
    if (base.size() > 200) base.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = folder + "." + base + "." + RandomHex() + std::string(kTempSuffix);
        // The umask can only take bits away, so the file is never more open than `mode`; the
        // fchmod restores what it took before a byte is in it.
        const int fd =
            open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode & 0777 : 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && mode && fchmod(fd, *mode & 07777) != 0) {
            KeepErrno keep;
            close(fd);
            unlink(tempPath.c_str());
            return -1;
        }
        return fd;
    }
    return -1;
}

bool MoveFileAcross(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    const bool statted = fstat(in, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        const int error = statted ? EISDIR : errno;
        close(in);
        errno = error;
        return false;
    }
    std::string tempPath;
    const int out = CreateTempFile(to, tempPath, st.st_mode);
    if (out < 0) {
        KeepErrno keep;
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)));
    }
    if (ok) ok = fsync(out) == 0;
    int closeError = 0;
    {
        KeepErrno keep;
        close(in);
        if (close(out) != 0) closeError = errno;
    }
    if (ok && closeError != 0) {
        ok = false;
        errno = closeError;
    }
    if (ok)
        ok = renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
             ((errno == EINVAL || errno == ENOSYS) && link(tempPath.c_str(), to.c_str()) == 0 &&
              unlink(tempPath.c_str()) == 0);
    if (!ok) {
        KeepErrno keep;
        unlink(tempPath.c_str());
        return false;
    }
    // The copy is durable before the original goes.
    if (!SyncFolder(FolderOf(to))) return false;
    if (unlink(from.c_str()) != 0) return false;
    SyncFolder(FolderOf(from));
    return true;
}

bool IsInternalFileName(std::string_view name) {
    if (name == kLockFileName) return true;
    return name.size() > 1 + kTempSuffix.size() && name.front() == '.' && name.ends_with(kTempSuffix);
}

bool ReplaceFileContent(const std::string& path, std::string_view content, ReplaceOptions options) {
    return ReplaceFileContent(path, std::span<const std::string_view>(&content, 1), options);
}

bool ReplaceFileContent(const std::string& path, std::span<const std::string_view> pieces,
                        ReplaceOptions options) {
    struct stat old {};
    bool existed = stat(path.c_str(), &old) == 0;
    if (!existed && errno != ENOENT) return false;
    if (existed && options.refuseReadOnly && (old.st_mode & 0222) == 0) {
        errno = EACCES;
        return false;
    }

    if (options.durability == Durability::Deferred) WatchFileSystemOf(FolderOf(path));
    std::string tempPath;
    const int fd =
        CreateTempFile(path, tempPath, existed ? std::optional<mode_t>(old.st_mode) : options.newFileMode);
    if (fd < 0) return false;

    auto fail = [&](bool closeFd) {
        KeepErrno keep;
        if (closeFd) close(fd);
        unlink(tempPath.c_str());
        return false;
    };

    // Only root may give a file away; anyone else keeps their own ownership. Before the
    // content, as the mode: only who could read the old file can read the new bytes.
    if (existed && fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail(true);
    for (const std::string_view piece : pieces) {
        if (!WriteAll(fd, piece)) return fail(true);
    }
    if (options.durability == Durability::Now && fsync(fd) != 0) return fail(true);
    if (close(fd) != 0) return fail(false);
    if (rename(tempPath.c_str(), path.c_str()) != 0) return fail(false);

    switch (options.durability) {
        case Durability::Now:
            return SyncFolder(FolderOf(path));
        case Durability::Deferred:
            DeferSync(path);
            return true;
        case Durability::None:
            return true;
    }
    return true;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// Opens `path` read-only with `flags`, runs `syncCall` on it and closes it; errno is the
// sync's.
bool SyncOpened(const std::string& path, int flags, int (*syncCall)(int)) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    const bool ok = syncCall(fd) == 0;
    KeepErrno keep;
    close(fd);
    return ok;
}

}  // namespace

bool SyncFolder(const std::string& folder) { return SyncOpened(folder, O_DIRECTORY, fsync); }

bool SyncFile(const std::string& path) { return SyncOpened(path, 0, fsync); }

bool SyncFileSystemOf(const std::string& path) { return SyncOpened(path, 0, syncfs); }

void DeferSync(const std::string& path) {
    WatchFileSystemOf(FolderOf(path));
    std::lock_guard lock(pendingMutex);
    failedFiles.erase(path);  // new content: its own sync counts
    pendingFiles.insert(path);
    pendingFolders.insert(FolderOf(path));
}

bool SyncPendingWrites() {
    std::set<std::string> files, folders;
    std::map<std::string, int> oldFailedFiles, oldFailedFolders;
    {
        std::lock_guard lock(pendingMutex);
        files.swap(pendingFiles);
        folders.swap(pendingFolders);
        oldFailedFiles.swap(failedFiles);
        oldFailedFolders.swap(failedFolders);
    }
    int firstError = 0;
    std::map<std::string, int> newFailedFiles, newFailedFolders;
    std::set<std::string> retryFiles, retryFolders;
    // Earlier fsync failures count again while the path is still there.
    auto keep = [&](const std::map<std::string, int>& old, std::map<std::string, int>& failed) {
        for (const auto& [path, error] : old) {
            struct stat st {};
            if (stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
            failed.emplace(path, error);
            if (firstError == 0) firstError = error;
        }
    };
    keep(oldFailedFiles, newFailedFiles);
    keep(oldFailedFolders, newFailedFolders);
    // What is still there, by file system: one syncfs(2) each makes all of it durable
    // (data, names and folders), where a fsync per file and folder cost a disk flush each.
    struct Entry {
        const std::string* path;
        bool folder;
    };
    std::map<dev_t, std::vector<Entry>> byFileSystem;
    auto collect = [&](const std::set<std::string>& paths, bool folder,
                       const std::map<std::string, int>& failed, std::set<std::string>& retry) {
        for (const auto& path : paths) {
            if (failed.contains(path)) continue;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                retry.insert(path);  // never reached: nothing lost, the next call tries again
                if (firstError == 0) firstError = errno;
                continue;
            }
            byFileSystem[st.st_dev].push_back({&path, folder});
        }
    };
    collect(files, false, newFailedFiles, retryFiles);
    collect(folders, true, newFailedFolders, retryFolders);
    for (const auto& [device, entries] : byFileSystem) {
        // A folder, never a file: a kept descriptor of a file deleted later would keep
        // its blocks allocated until the process ends.
        const Entry& first = entries.front();
        const std::string anchor = first.folder ? *first.path : FolderOf(*first.path);
        int fd = -1;
        {
            std::lock_guard lock(pendingMutex);
            fd = WatchFileSystemLocked(anchor, device);
        }
        const int error = fd < 0 ? errno : syncfs(fd) == 0 ? 0 : errno;
        if (error == 0) continue;
        if (firstError == 0) firstError = error;
        for (const Entry& entry : entries) {
            if (fd < 0) {
                (entry.folder ? retryFolders : retryFiles).insert(*entry.path);
            } else {
                // Which file lost its data the kernel does not say: every one of them counts.
                (entry.folder ? newFailedFolders : newFailedFiles).emplace(*entry.path, error);
            }
        }
    }
    {
        std::lock_guard lock(pendingMutex);
        // A DeferSync made meanwhile (another thread) wrote the file anew.
        for (auto& [path, error] : newFailedFiles) {
            if (!pendingFiles.contains(path)) failedFiles.emplace(path, error);
        }
        failedFolders.merge(newFailedFolders);
        pendingFiles.merge(retryFiles);
        pendingFolders.merge(retryFolders);
    }
    if (firstError != 0) {
        errno = firstError;
        return false;
    }
    return true;
}

int RemoveStaleTempFiles(const std::string& folder, int minimumAgeSeconds) {
    FolderWriteLock lock(folder);
    if (!lock.Locked()) return 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    const time_t youngFrom = time(nullptr) - minimumAgeSeconds;
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == kLockFileName || !IsInternalFileName(name)) continue;
        struct stat st {};
        if (minimumAgeSeconds > 0 &&
            (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_mtime > youngFrom))
            continue;
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

std::string FolderLockFileName(const std::string& folder) {
    std::string lockPath = folder;
    if (!lockPath.empty() && lockPath.back() != '/') lockPath += '/';
    lockPath += kLockFileName;
    return lockPath;
}

FolderWriteLock::FolderWriteLock(const std::string& folder) {
    const std::string lockPath = FolderLockFileName(folder);
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        KeepErrno keep;
        close(fd);
        return;
    }
    fd_ = fd;
}

FolderWriteLock::~FolderWriteLock() {
    if (fd_ >= 0) {
        KeepErrno keep;
        close(fd_);
    }
}

}  // namespace platform
