/*
 * Turns stat results into FileVersion values, then prints or compares them. Of(path) stats the
 * path and hands the result to Of(info); Text splits the modification time with SplitNanoseconds,
 * and SameContent compares everything except the status-change time.
 */
#include "platform/FileVersion.h"

#include <cinttypes>
#include <cstdio>

namespace platform {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t Nanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

}  // namespace

FileVersion FileVersion::Of(const struct stat& info) {
    FileVersion version;
    version.exists = true;
    version.device = info.st_dev;
    version.inode = info.st_ino;
    version.size = info.st_size;
    version.modifiedNs = Nanoseconds(info.st_mtim);
    version.changedNs = Nanoseconds(info.st_ctim);
    return version;
}

FileVersion FileVersion::Of(const std::string& path) {
    struct stat info {};
    // Any stat failure, not only ENOENT, returns the default version, which counts as missing.
    if (stat(path.c_str(), &info) != 0) return {};
    return Of(info);
}

std::string FileVersion::Text() const {
    if (!exists) return "missing";
    const SecondsAndNanoseconds modified = SplitNanoseconds(modifiedNs);
    char text[112];
    const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64,
                                device, inode, size, modified.seconds, modified.nanoseconds);
    return std::string(text, static_cast<size_t>(n));
}

SecondsAndNanoseconds SplitNanoseconds(int64_t ns) {
    // Division truncates toward zero, so -1500000000 splits as -1 and -500000000; the fix-up below
    // turns that into -2 and 500000000.
    SecondsAndNanoseconds split{ns / kNsPerSecond, ns % kNsPerSecond};
    if (split.nanoseconds < 0) {
        split.nanoseconds += kNsPerSecond;
        --split.seconds;
    }
    return split;
}

bool SameContent(const FileVersion& a, const FileVersion& b) {
    FileVersion x = a, y = b;
    // Zeroing both copies lets the defaulted == skip the status-change time.
    x.changedNs = y.changedNs = 0;
    return x == y;
}

}  // namespace platform
