// The queue's files and the one sync point of an incoming pair.
//
// What makes which state durable:
// - storing writes the data file (with "Stage"), then the mail file, each Deferred;
// - SetMailStage and the copies of the sorting are Deferred too;
// - history entries are kept in memory until CommitIncomingMails writes them (Deferred),
//   and its SyncPendingWrites makes all of the above durable at once;
// - only then does a pair leave Queue/Temp: it is moved with its "Stage", then the key is
//   removed in its new place. Until the move, a crash leaves the pair to the recovery.
#include "service/MailQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"
#include "platform/KeepErrno.h"
#include "service/ExternPrograms.h"
#include "service/SortMail.h"

namespace {

constexpr const char* kStatusSection = "Status";
constexpr const char* kStageKey = "Stage";
// Written beside "Stage" when a pair is handed to the bad-mail folder, so a pair that a
// crash stopped after its sorting still goes where its sorting sent it.
constexpr const char* kTargetKey = "Target";
constexpr const char* kTargetBad = "Bad";

void Log(int type, const std::string& text, int code) { AddInfoToLog(type, text, code, 0, 1); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in a folder (without "." and ".."), in byte order; empty when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// rename(2) that never replaces an existing entry; EEXIST when the target is taken.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: test, then rename (only this thread moves here).
    if (PathExists(to)) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Splits "x/y/base.EML" into base and extension (".EML"); a name without "." has none.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// ---- History state of the process ---------------------------------------------------------

struct QueuedWrite {
    std::string section;
    std::string key;
    std::optional<std::string> value;
};

struct PendingPair {
    std::string mailFile;
    std::string infoFile;
    IncomingTarget target;
};

std::mutex stateMutex;
std::map<std::string, std::string> resolvedHistoryFiles;              // exact name -> file used
std::map<std::string, std::vector<QueuedWrite>> queuedHistoryWrites;  // file -> writes in order
std::vector<PendingPair> pendingPairs;

// The first existing file in `folder` whose name equals `name` without regard to case.
std::string FindFileIgnoringCase(const std::string& folder, const std::string& name) {
    for (const std::string& entry : FolderEntries(folder)) {
        if (EqualsIgnoringCase(entry, name) && IsRegularFile(folder + entry)) return folder + entry;
    }
    return {};
}

// Moves one file of a pair to `to`; logs a failure.
bool MoveOneFile(const std::string& from, const std::string& to) {
    if (RenameNoReplace(from, to)) {
        platform::DeferSync(to);
        return true;
    }
    const int error = errno;
    Log(kLogWarning,
        FormatText("Die Datei '%s' konnte nicht nach '%s' verschoben werden (%s)", from.c_str(), to.c_str(),
                   GetSystemErrorText(error).c_str()),
        3051);
    errno = error;
    return false;
}

// The day folder "<toFolder><yymmdd>/" of today, made when missing; "" when it cannot be.
std::string DayFolder(const std::string& toFolder) {
    const std::string folder = toFolder + FormatLocalTime(time(nullptr), "%y%m%d");
    if (!DirectoryExists(folder) && mkdir(folder.c_str(), 0777) != 0 &&
        !(errno == EEXIST && DirectoryExists(folder))) {
        const int error = errno;
        Log(kLogError,
            FormatText("Das Verzeichniss '%s' konnte nicht erstellt werden (%s)", folder.c_str(),
                       GetSystemErrorText(error).c_str()),
            3071);
        errno = error;
    }
    return DirectoryExists(folder) ? folder + "/" : std::string();
}

// MoveMail, also giving the paths the files were moved to.
bool MovePair(const std::string& mailFile, const std::string& infoFile, const std::string& toFolder,
              std::string* movedMail, std::string* movedInfo) {
    const std::string target = DayFolder(toFolder);
    if (target.empty()) return false;

    // The base and the extensions as they are, so "x.eml" keeps its letter case.
    const auto [mailBase, mailExt] = SplitExtension(NameOf(mailFile));
    const auto [infoBase, infoExt] = SplitExtension(NameOf(infoFile));
    const std::string base = mailFile.empty() ? infoBase : mailBase;
    auto pathFor = [&](const std::string& candidate, bool mail) {
        if (mail) return mailFile.empty() ? std::string() : target + candidate + mailExt;
        return infoFile.empty() ? std::string() : target + candidate + infoExt;
    };
    // The first name free for both files; a pair already there is never replaced.
    std::string candidate = base;
    for (int n = 1;; ++n) {
        const std::string mailTarget = pathFor(candidate, true);
        const std::string infoTarget = pathFor(candidate, false);
        if ((mailTarget.empty() || !PathExists(mailTarget)) &&
            (infoTarget.empty() || !PathExists(infoTarget))) {
            if (mailTarget.empty()) break;
            // The mail file first: while it is not moved, the data file stays beside it.
            if (RenameNoReplace(mailFile, mailTarget)) {
                platform::DeferSync(mailTarget);
                break;
            }
            if (errno == EEXIST) continue;  // taken meanwhile: the next name
            const int error = errno;
            Log(kLogWarning,
                FormatText("Die Datei '%s' konnte nicht nach '%s' verschoben werden (%s)", mailFile.c_str(),
                           mailTarget.c_str(), GetSystemErrorText(error).c_str()),
                3051);
            errno = error;
            return false;
        }
        candidate = base + "~" + std::to_string(n);
    }
    if (movedMail) *movedMail = pathFor(candidate, true);
    if (infoFile.empty()) return true;
    const std::string infoTarget = pathFor(candidate, false);
    if (!MoveOneFile(infoFile, infoTarget)) return false;
    if (movedInfo) *movedInfo = infoTarget;
    return true;
}

bool WriteFailed(const std::string& file) {
    const int error = errno;
    Log(kLogWarning,
        FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)", file.c_str(),
                   GetSystemErrorText(error).c_str()),
        3017);
    errno = error;
    return false;
}

// Removes the keys of an unfinished pair from its data file.
bool StripStage(const std::string& infoFile) {
    platform::IniBatch batch(infoFile);
    batch.WriteString(kStatusSection, kStageKey, std::nullopt);
    batch.WriteString(kStatusSection, kTargetKey, std::nullopt);
    // The pair is durable already; losing this write again only leaves a key nothing reads there.
    return batch.Commit(platform::Durability::None);
}

}  // namespace

// ---- Pairs ------------------------------------------------------------------------------

std::string InfoFileOfMailFile(const std::string& mailFile) {
    return mailFile.substr(0, mailFile.size() >= 3 ? mailFile.size() - 3 : 0) + "info";
}

bool IsMailFileName(const std::string& fileName) {
    return fileName.size() >= 4 &&
           EqualsIgnoringCase(std::string_view(fileName).substr(fileName.size() - 4), ".eml");
}

// ---- Stage --------------------------------------------------------------------------------

bool SetMailStage(const std::string& infoFile, const char* stage) {
    // Never make a data file of a pair that an action removed meanwhile.
    struct stat st {};
    if (lstat(infoFile.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return platform::WritePrivateProfileString(kStatusSection, kStageKey, stage, infoFile,
                                               platform::Durability::Deferred);
}

std::string GetMailStage(const std::string& infoFile) {
    return platform::GetPrivateProfileString(kStatusSection, kStageKey, "", 64, infoFile);
}

// ---- Moves and deletions ----------------------------------------------------------------

bool MoveMail(const std::string& _MessageEMLFileName, const std::string& _MessageInfoFileName,
              const std::string& _FromFolder, const std::string& _ToFolder) {
    TraceScope trace(
        "MoveMail",
        FormatText("_MessageEMLFileName = %s, _MessageInfoFileName = %s, _FromFolder = %s, _ToFolder = %s",
                   _MessageEMLFileName.c_str(), _MessageInfoFileName.c_str(), _FromFolder.c_str(),
                   _ToFolder.c_str()));
    if (_MessageEMLFileName.empty() && _MessageInfoFileName.empty()) return true;
    return MovePair(_MessageEMLFileName, _MessageInfoFileName, _ToFolder, nullptr, nullptr);
}

void DeleteMail(const std::string& _MessageEMLFileName, const std::string& _MessageInfoFileName) {
    TraceScope trace("DeleteMail", FormatText("_MessageEMLFileName = %s, _MessageInfoFileName = %s",
                                              _MessageEMLFileName.c_str(), _MessageInfoFileName.c_str()));
    auto remove = [](const std::string& path) {
        if (path.empty() || unlink(path.c_str()) == 0) return true;
        const int error = errno;
        Log(kLogWarning,
            FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", path.c_str(),
                       GetSystemErrorText(error).c_str()),
            3051);
        return error == ENOENT;
    };
    // A mail file left without its data file would be taken for a dropped mail and sent again.
    if (!remove(_MessageEMLFileName)) return;
    remove(_MessageInfoFileName);
}

// ---- History files ----------------------------------------------------------------------

void BeginHistoryRun() {
    std::lock_guard lock(stateMutex);
    resolvedHistoryFiles.clear();
}

std::string ResolveHistoryFile(const std::string& mailName) {
    const std::string exact = GetMailInfoFileName(mailName);
    std::lock_guard lock(stateMutex);
    if (auto found = resolvedHistoryFiles.find(exact); found != resolvedHistoryFiles.end())
        return found->second;
    std::string file = exact;
    if (!PathExists(exact)) {
        // The administrator may have changed the letter case of a server or user name.
        const std::string other = FindFileIgnoringCase(platform::FolderOf(exact), NameOf(exact));
        if (!other.empty()) file = other;
    }
    resolvedHistoryFiles.emplace(exact, file);
    return file;
}

std::string ReadHistoryValue(const std::string& section, const std::string& mailName) {
    const std::string file = ResolveHistoryFile(mailName);
    const std::string key = GetMailInfoKey(mailName);
    {
        std::lock_guard lock(stateMutex);
        if (auto queued = queuedHistoryWrites.find(file); queued != queuedHistoryWrites.end()) {
            const auto& writes = queued->second;
            for (auto write = writes.rbegin(); write != writes.rend(); ++write) {
                if (EqualsIgnoringCase(write->section, section) && EqualsIgnoringCase(write->key, key))
                    return write->value.value_or("");
            }
        }
    }
    return platform::GetPrivateProfileString(section, key, "", 1024, file);
}

void QueueHistoryWrite(const std::string& section, const std::string& mailName,
                       std::optional<std::string> value) {
    const std::string file = ResolveHistoryFile(mailName);
    std::string key = GetMailInfoKey(mailName);
    std::lock_guard lock(stateMutex);
    queuedHistoryWrites[file].push_back({section, std::move(key), std::move(value)});
}

bool WriteHistoryValueNow(const std::string& section, const std::string& mailName,
                          std::optional<std::string> value) {
    const std::string file = ResolveHistoryFile(mailName);
    const std::string key = GetMailInfoKey(mailName);
    if (!platform::WritePrivateProfileString(section, key,
                                             value ? std::optional<std::string_view>(*value) : std::nullopt,
                                             file, platform::Durability::Deferred))
        return false;
    // A queued write of the same key is older: it must not undo this one at the sync point.
    std::lock_guard lock(stateMutex);
    if (auto queued = queuedHistoryWrites.find(file); queued != queuedHistoryWrites.end()) {
        std::erase_if(queued->second, [&](const QueuedWrite& write) {
            return EqualsIgnoringCase(write.section, section) && EqualsIgnoringCase(write.key, key);
        });
        if (queued->second.empty()) queuedHistoryWrites.erase(queued);
    }
    return true;
}

// ---- Sync point ---------------------------------------------------------------------------

void FinishIncomingMail(const std::string& mailFile, const std::string& infoFile, IncomingTarget target) {
    if (target == IncomingTarget::Bad && IsRegularFile(infoFile) &&
        !platform::WritePrivateProfileString(kStatusSection, kTargetKey, kTargetBad, infoFile,
                                             platform::Durability::Deferred)) {
        // Only a recovery after a crash would miss it (and archive the pair).
        WriteFailed(infoFile);
    }
    std::lock_guard lock(stateMutex);
    pendingPairs.push_back({mailFile, infoFile, target});
}

bool CommitIncomingMails() {
    TraceScope trace("CommitIncomingMails", "");
    std::map<std::string, std::vector<QueuedWrite>> writes;
    {
        std::lock_guard lock(stateMutex);
        writes.swap(queuedHistoryWrites);
    }
    bool ok = true;
    for (auto entry = writes.begin(); entry != writes.end();) {
        platform::IniBatch batch(entry->first);
        for (const QueuedWrite& write : entry->second) {
            batch.WriteString(write.section, write.key,
                              write.value ? std::optional<std::string_view>(*write.value) : std::nullopt);
        }
        if (batch.Commit(platform::Durability::Deferred)) {
            entry = writes.erase(entry);
        } else {
            WriteFailed(entry->first);
            ok = false;
            ++entry;
        }
    }
    if (!writes.empty()) {
        // Kept for the next sync point, before anything queued since.
        std::lock_guard lock(stateMutex);
        for (auto& [file, later] : queuedHistoryWrites) {
            auto& kept = writes[file];
            kept.insert(kept.end(), std::make_move_iterator(later.begin()),
                        std::make_move_iterator(later.end()));
        }
        queuedHistoryWrites.swap(writes);
    }
    CrashPoint("history-written");

    if (!platform::SyncPendingWrites()) {
        const int error = errno;
        Log(kLogWarning,
            FormatText("Die geschriebenen Dateien konnten nicht dauerhaft gespeichert werden (%s)",
                       GetSystemErrorText(error).c_str()),
            3017);
        ok = false;
    }
    CrashPoint("synced");
    if (!ok) return false;

    std::vector<PendingPair> pairs;
    {
        std::lock_guard lock(stateMutex);
        pairs.swap(pendingPairs);
    }
    for (const PendingPair& pair : pairs) {
        const std::string& toFolder =
            pair.target == IncomingTarget::Bad ? ProgramPaths.QueueBadDir : ProgramPaths.QueueArchivDir;
        // Moved with "Stage" and stripped there: a crash between the two leaves nothing in
        // Queue/Temp that recovery could not finish.
        std::string movedInfo;
        if (!MovePair(pair.mailFile, pair.infoFile, toFolder, nullptr, &movedInfo)) continue;
        CrashPoint("mail-moved");
        if (!StripStage(movedInfo)) WriteFailed(movedInfo);
        CrashPoint("stage-cleared");
    }
    return true;
}

size_t PendingIncomingMailCount() {
    std::lock_guard lock(stateMutex);
    return pendingPairs.size();
}

// ---- Recovery -----------------------------------------------------------------------------

namespace {

bool IsOurDataFile(const std::string& infoFile) {
    return !GetMailStage(infoFile).empty() ||
           !platform::GetPrivateProfileString(kStatusSection, "Download", "", 64, infoFile).empty();
}

// A mail file in a day folder of the archive or the bad-mail folder with the base name
// (or "<base>~<n>") and no data file beside it: where a pair's move stopped half-way.
std::string FindHalfMovedMailFile(const std::string& base) {
    for (const std::string* root : {&ProgramPaths.QueueArchivDir, &ProgramPaths.QueueBadDir}) {
        std::vector<std::string> days = FolderEntries(*root);
        std::reverse(days.begin(), days.end());  // the newest day first
        for (const std::string& day : days) {
            const std::string folder = *root + day + "/";
            if (!DirectoryExists(folder)) continue;
            for (const std::string& entry : FolderEntries(folder)) {
                if (!IsMailFileName(entry) || !entry.starts_with(base)) continue;
                const std::string_view rest =
                    std::string_view(entry).substr(base.size(), entry.size() - base.size() - 4);
                const bool sameBase =
                    rest.empty() || (rest.size() > 1 && rest[0] == '~' &&
                                     rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
                if (sameBase && !PathExists(InfoFileOfMailFile(folder + entry))) return folder + entry;
            }
        }
    }
    return {};
}

// Finishes one pair of Queue/Temp from the step it reached.
void RecoverPair(const std::string& mailFile, const std::string& infoFile, const std::string& stage) {
    const std::string mailName = SplitExtension(NameOf(mailFile)).first;
    Log(kLogWarning,
        FormatText("Die unvollstaendig bearbeitete Email '%s' wird nach einem Abbruch fertig bearbeitet",
                   mailName.c_str()),
        0);

    ConfigStructTag settings = CurrentConfig()->Settings;
    POPStructTag record;
    ReadPOPStruct(settings, 0, record, infoFile);
    if (record.Server != "unknown" && ReadHistoryValue("Download", mailName).empty()) {
        // Storing got no further than its files: the entry that keeps it from being fetched again.
        Log(kLogInformation,
            FormatText("Der Eintrag der Email '%s' in der Verlaufsdatei wird nachgetragen", mailName.c_str()),
            0);
        QueueHistoryWrite("Download", mailName, FormatLocalTime(time(nullptr), "%Y%m%d"));
        QueueHistoryWrite("DownloadError", mailName, std::nullopt);
    }

    if (stage == kStageSorted) {
        const bool bad = EqualsIgnoringCase(
            platform::GetPrivateProfileString(kStatusSection, kTargetKey, "", 64, infoFile), kTargetBad);
        FinishIncomingMail(mailFile, infoFile, bad ? IncomingTarget::Bad : IncomingTarget::Archive);
        return;
    }
    if (stage != kStageExtern) {
        // "stored", or a value nobody wrote: from the start.
        if (RunExternProgramsForMail(mailFile, infoFile) == 0) return;  // deleted or handed on
        if (!SetMailStage(infoFile, kStageExtern)) WriteFailed(infoFile);
    }
    EmailClass mail;
    const bool loaded = mail.LoadEmailFromFile(mailFile).empty();
    const int sorted = SortEmail(record, loaded ? &mail : nullptr, mailFile, infoFile, mailName);
    if (!SetMailStage(infoFile, kStageSorted)) WriteFailed(infoFile);
    FinishIncomingMail(mailFile, infoFile, sorted == 1 ? IncomingTarget::Archive : IncomingTarget::Bad);
}

// A data file of Queue/Temp whose mail file is gone.
void RecoverOrphanDataFile(const std::string& infoFile) {
    if (!IsOurDataFile(infoFile)) return;  // another program may be writing its pair
    const std::string base = SplitExtension(NameOf(infoFile)).first;
    const std::string mailFile = FindHalfMovedMailFile(base);
    if (!mailFile.empty()) {
        const std::string target = InfoFileOfMailFile(mailFile);
        Log(kLogWarning,
            FormatText("Die Datendatei '%s' wird zu der bereits verschobenen Email '%s' verschoben",
                       infoFile.c_str(), mailFile.c_str()),
            0);
        if (MoveOneFile(infoFile, target) && !StripStage(target)) WriteFailed(target);
        return;
    }
    Log(kLogWarning, FormatText("Die Datendatei '%s' ohne Email wird entfernt", infoFile.c_str()), 0);
    if (unlink(infoFile.c_str()) != 0) {
        Log(kLogWarning,
            FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", infoFile.c_str(),
                       GetSystemErrorText(errno).c_str()),
            3051);
    }
}

}  // namespace

void RecoverUnfinishedMails() {
    TraceScope trace("RecoverUnfinishedMails", "");
    BeginHistoryRun();
    const std::string& temp = ProgramPaths.QueueTempDir;

    // Mail files by base name; a data file is "<base>.info" whatever the mail file's letter case.
    std::map<std::string, std::string> mailFiles;
    std::vector<std::string> dataFiles;
    for (const std::string& entry : FolderEntries(temp)) {
        if (platform::IsInternalFileName(entry) || !IsRegularFile(temp + entry)) continue;
        if (IsMailFileName(entry)) {
            mailFiles.emplace(entry.substr(0, entry.size() - 4), temp + entry);
        } else if (entry.ends_with(".info")) {
            dataFiles.push_back(temp + entry);
        }
    }

    for (const std::string& infoFile : dataFiles) {
        if (StopRequested) break;
        const std::string base = SplitExtension(NameOf(infoFile)).first;
        const auto mail = mailFiles.find(base);
        if (mail == mailFiles.end()) {
            RecoverOrphanDataFile(infoFile);
            continue;
        }
        // A pair without "Stage" is not ours to take, whatever else its data file holds.
        const std::string stage = GetMailStage(infoFile);
        if (!stage.empty()) RecoverPair(mail->second, infoFile, stage);
    }
    CommitIncomingMails();
}

// ---- Crash injection ------------------------------------------------------------------------

void CrashPoint(const char* step) {
    static const std::string crashAt = [] {
        const char* value = getenv("ZORVAN_TEST_CRASH_AT");
        return std::string(value ? value : "");
    }();
    if (!crashAt.empty() && crashAt == step) _exit(86);
}
