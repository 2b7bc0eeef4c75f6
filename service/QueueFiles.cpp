// The queue's pair names, its episode of failed incoming writes and its crash points.
#include "service/QueueFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "foundation/FileRoutines.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/DurableFile.h"
#include "service/NoticeEpisodes.h"

namespace {

void Log(int type, const std::string& text, int code) { AddInfoToLog(type, text, code); }

}  // namespace

// ---- Pairs ------------------------------------------------------------------------------

bool RenameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the existence test and the rename one atomic step, so an existing
    // file is never overwritten; on failure errno is left for the caller.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // The archive or bad-mail folder may lie on another file system.
    if (errno == EXDEV) return platform::MoveFileAcross(from, to);
    // EINVAL or ENOSYS means the flag is not supported here; any other error is a real failure and
    // is returned as is.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: test, then rename (only this thread moves here).
    if (PathExists(to)) {
        // Gives the caller the same errno that the atomic rename reports for a taken name.
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

std::string InfoFileOfMailFile(const std::string& mailFile) {
    // Cuts the last three characters, so "x.EML" becomes "x.info"; a name shorter than three
    // characters gives just "info".
    return mailFile.substr(0, mailFile.size() >= 3 ? mailFile.size() - 3 : 0) + "info";
}

bool IsMailFileName(const std::string& fileName) {
    return fileName.size() >= 4 &&
           EqualsIgnoringCase(std::string_view(fileName).substr(fileName.size() - 4), ".eml");
}

// ---- Failed incoming writes -------------------------------------------------------------

namespace {

constexpr const char* kIncomingWriteCause = "incoming write";

}  // namespace

void EndIncomingWriteEpisode() {
    if (EndNoticeEpisode(kIncomingWriteCause))
        Log(kLogInformation, "Eingehende Emails werden wieder vollstaendig gespeichert", 0);
}

namespace {
std::atomic<int> lastIncomingWriteError{0};
}  // namespace

int TakeLastIncomingWriteError() { return lastIncomingWriteError.exchange(0); }

void LogIncomingWriteFailure(const std::string& text, int code, bool error) {
    // errno is saved before logging, which may change it, and restored so the caller can still
    // read the cause.
    const int saved = errno;
    lastIncomingWriteError = saved;
    // Every failure uses the same cause and text, so only the first failure of an episode carries
    // the notice.
    Log(error ? kLogError : kLogWarning, text, EpisodeNoticeCode(kIncomingWriteCause, "write", code));
    errno = saved;
}

// ---- Crash injection ------------------------------------------------------------------------

void CrashPoint(const char* step) {
    // Read once per process; _exit skips destructors and stdio flushing, as a crash would.
    static const std::string crashAt = [] {
        const char* value = getenv("ZORVAN_TEST_CRASH_AT");
        return std::string(value ? value : "");
    }();
    if (!crashAt.empty() && crashAt == step) _exit(86);
}
