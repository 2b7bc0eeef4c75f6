// The queue's files and the one sync point of an incoming pair.
//
// What makes which state durable:
// - storing writes the data file (with "Stage"), then the mail file, each Deferred;
// - SetMailStage and the copies of the sorting are Deferred too;
// - history entries are kept in memory until CommitIncomingMails writes them (Deferred),
//   and its SyncPendingWrites makes all of the above durable at once;
// - only then does a pair leave Queue/Temp, without ever being half in both states: its
//   mail file is renamed into the day folder, its data file is written there anew without
//   "Stage" and "Target", and once a second sync has made both durable the data file in
//   Queue/Temp is removed. A crash before that removal leaves a data file with "Stage" in
//   Queue/Temp for the recovery, which finds the mail file in the day folder.
#include "service/MailQueue.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/ServiceClock.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/Ini.h"
#include "service/ExternPrograms.h"
#include "service/HistoryFiles.h"
#include "service/NoticeEpisodes.h"
#include "service/QueueFiles.h"
#include "service/SortMail.h"

namespace {

constexpr const char* kStatusSection = "Status";
constexpr const char* kStageKey = "Stage";

void Log(int type, const std::string& text, int code) { AddInfoToLog(type, text, code); }

// Splits "x/y/base.EML" into base and extension (".EML"); a name without "." has none.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// ---- History state of the process ---------------------------------------------------------

struct PendingPair {
    std::string mailFile;
    std::string infoFile;
    IncomingTarget target;
    std::string movedMail;  // where the mail file went; its data file is still to follow
};

std::mutex stateMutex;
std::vector<PendingPair> pendingPairs;
// A failed sync may have lost data that a later sync would report as saved: from then on
// no sync point of this process succeeds, so nothing more is deleted on a server.
bool syncFailed = false;

// Logs `text` about a failed system `call` (errno `error`): every time without `episode`;
// with it, once per episode of that cause (a pair that the sync point retries would repeat
// the line at every run).
void LogCallFailure(int level, const std::string& text, const char* call, int error, int code,
                    const std::string* episode) {
    if (episode) {
        code = EpisodeNoticeCode(*episode, call + (" " + GetSystemErrorText(error)), code);
        if (code == 0) return;
    }
    Log(level, text, code);
}

void LogMoveFailure(const std::string& from, const std::string& to, int error, const std::string* episode) {
    LogCallFailure(kLogWarning,
                   FormatText("Die Datei '%s' konnte nicht nach '%s' verschoben werden (%s)", from.c_str(),
                              to.c_str(), GetSystemErrorText(error).c_str()),
                   "rename", error, kMsgProcessFileMoveFailed, episode);
}

// Moves one file of a pair to `to`; logs a failure.
bool MoveOneFile(const std::string& from, const std::string& to, const std::string* episode = nullptr) {
    if (RenameNoReplace(from, to)) {
        platform::DeferSync(to);
        return true;
    }
    const int error = errno;
    LogMoveFailure(from, to, error, episode);
    errno = error;
    return false;
}

// The day folder "<toFolder><yymmdd>/" of today, made when missing; "" when it cannot be
// (logged every time without `episode`, else once per episode of that cause).
std::string DayFolder(const std::string& toFolder, const std::string* episode = nullptr) {
    const std::string folder = toFolder + FormatLocalTime(static_cast<time_t>(ServiceNow()), "%y%m%d");
    if (DirectoryExists(folder)) return folder + "/";
    if (mkdir(folder.c_str(), 0777) != 0 && !(errno == EEXIST && DirectoryExists(folder))) {
        const int error = errno;
        LogCallFailure(kLogError,
                       FormatText("Das Verzeichniss '%s' konnte nicht erstellt werden (%s)", folder.c_str(),
                                  GetSystemErrorText(error).c_str()),
                       "mkdir", error, kMsgInitConfigNotLoaded, episode);
        errno = error;
    }
    return DirectoryExists(folder) ? folder + "/" : std::string();
}

// MoveMail's moves: the mail file first, under the first name free for both files.
bool MovePair(const std::string& mailFile, const std::string& infoFile, const std::string& toFolder,
              const std::string* episode) {
    const std::string target = DayFolder(toFolder, episode);
    if (target.empty()) return false;

    // The base and the extensions as they are, so "x.eml" keeps its letter case.
    const auto [mailBase, mailExt] = SplitExtension(platform::FileNameOf(mailFile));
    const auto [infoBase, infoExt] = SplitExtension(platform::FileNameOf(infoFile));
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
            LogMoveFailure(mailFile, mailTarget, error, episode);
            errno = error;
            return false;
        }
        candidate = base + "~" + std::to_string(n);
    }
    if (infoFile.empty()) return true;
    return MoveOneFile(infoFile, pathFor(candidate, false), episode);
}

bool WriteFailed(const std::string& file, int type = kLogWarning) {
    const int error = errno;
    Log(type,
        FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)", file.c_str(),
                   GetSystemErrorText(error).c_str()),
        kMsgFetchSettingsFileFailed);
    errno = error;
    return false;
}

// Steps 1 and 2 of a pair's way out of Queue/Temp: the first name "<base>" or "<base>~<n>"
// of today's day folder that is free for the mail file and its data file alike, and the
// mail file renamed to it. The path it went to; "" on failure (logged, errno set).
std::string MoveMailFileToDay(const std::string& mailFile, const std::string& toFolder,
                              const std::string* episode) {
    const std::string day = DayFolder(toFolder, episode);
    if (day.empty()) return {};
    // The base and the extension as they are, so "x.eml" keeps its letter case.
    const auto [base, extension] = SplitExtension(platform::FileNameOf(mailFile));
    for (int n = 0;; ++n) {
        const std::string target = day + (n == 0 ? base : base + "~" + std::to_string(n)) + extension;
        if (PathExists(target) || PathExists(InfoFileOfMailFile(target))) continue;
        if (RenameNoReplace(mailFile, target)) {
            platform::DeferSync(target);
            platform::DeferSync(mailFile);  // gone: only its folder, Queue/Temp, is synced
            return target;
        }
        if (errno == EEXIST) continue;  // taken meanwhile: the next name
        const int error = errno;
        LogMoveFailure(mailFile, target, error, episode);
        errno = error;
        return {};
    }
}

// A data file's text without the keys that only an unfinished pair carries ("Stage" and
// "Target" of section "Status"); every other line as it is.
std::string FinishedDataText(const std::string& content) {
    platform::IniBatch unfinished;
    unfinished.DeleteKeyEverywhere(kStatusSection, kStageKey);
    unfinished.DeleteKeyEverywhere(kStatusSection, kTargetKey);
    platform::IniText text(content);
    text.Apply(unfinished);  // deletions of fixed keys are never refused
    return text.Text();
}

// Step 3: the data file of Queue/Temp written to `to` without "Stage" and "Target" (one
// replace, so `to` never holds half of it or the keys). The data file in Queue/Temp stays.
bool WriteFinishedDataFile(const std::string& from, const std::string& to, platform::Durability durability) {
    std::string content;
    if (const int error = ReadWholeFile(from, content); error != 0) {
        errno = error;
        return false;
    }
    platform::ReplaceOptions options;
    options.durability = durability;
    return platform::ReplaceFileContent(to, FinishedDataText(content), options);
}

// unlink(2) of a file; one that is gone already counts as removed. A failure is logged
// (every time without `episode`, else once per episode of that cause).
bool RemoveFile(const std::string& path, const std::string* episode = nullptr) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    const int error = errno;
    LogCallFailure(kLogWarning,
                   FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", path.c_str(),
                              GetSystemErrorText(error).c_str()),
                   "unlink", error, kMsgProcessFileMoveFailed, episode);
    errno = error;
    return false;
}

}  // namespace

bool WriteIncomingDataFile(const std::string& infoFile, const POPStructTag& record, const char* stage,
                           bool toBad) {
    // One replace: the data file appears complete, "Stage" included, and replaces whatever
    // an earlier attempt left under its name.
    platform::IniBatch batch;
    bool written = AddPOPStructWrites(batch, CurrentConfig()->Settings, 0, record, PasswordStorage::Omitted);
    if (written) {
        batch.WriteString("Status", "Download", "1");
        batch.WriteString("Status", "Stage", stage);
        if (toBad) batch.WriteString("Status", kTargetKey, kTargetBad);
        platform::IniText text("");
        written = text.Apply(batch);
        platform::ReplaceOptions options;
        options.durability = platform::Durability::Deferred;
        if (written) written = platform::ReplaceFileContent(infoFile, text.Text(), options);
    }
    const int error = errno;
    platform::IniForget(infoFile);
    errno = error;
    return written;
}

// ---- Stage --------------------------------------------------------------------------------

namespace {

// Whether a data file is there to be changed: a write must never make the data file of a
// pair that an action removed meanwhile. False with errno (EINVAL for what is no file).
bool DataFileThere(const std::string& infoFile) {
    struct stat st {};
    if (lstat(infoFile.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    errno = EINVAL;
    return false;
}

}  // namespace

bool SetMailStage(const std::string& infoFile, const char* stage) {
    return DataFileThere(infoFile) &&
           platform::WritePrivateProfileString(kStatusSection, kStageKey, stage, infoFile,
                                               platform::Durability::Deferred);
}

std::string GetMailStage(const std::string& infoFile) {
    return platform::GetPrivateProfileString(kStatusSection, kStageKey, "", 64, infoFile);
}

bool SetMailTarget(const std::string& infoFile, IncomingTarget target) {
    return DataFileThere(infoFile) &&
           platform::WritePrivateProfileString(
               kStatusSection, kTargetKey,
               target == IncomingTarget::Bad ? std::optional<std::string_view>(kTargetBad) : std::nullopt,
               infoFile, platform::Durability::Deferred);
}

// ---- Moves and deletions ----------------------------------------------------------------

bool MoveMail(const std::string& mailFile, const std::string& infoFile, const std::string& fromFolder,
              const std::string& toFolder, const std::string* episode) {
    TraceScope trace(
        "MoveMail",
        FormatText("_MessageEMLFileName = %s, _MessageInfoFileName = %s, _FromFolder = %s, _ToFolder = %s",
                   mailFile.c_str(), infoFile.c_str(), fromFolder.c_str(), toFolder.c_str()));
    if (mailFile.empty() && infoFile.empty()) return true;
    const bool moved = MovePair(mailFile, infoFile, toFolder, episode);
    if (moved && episode) EndNoticeEpisode(*episode);
    return moved;
}

void DeleteMail(const std::string& mailFile, const std::string& infoFile) {
    TraceScope trace("DeleteMail", FormatText("_MessageEMLFileName = %s, _MessageInfoFileName = %s",
                                              mailFile.c_str(), infoFile.c_str()));
    auto remove = [](const std::string& path) {
        if (path.empty() || unlink(path.c_str()) == 0) return true;
        const int error = errno;
        Log(kLogWarning,
            FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", path.c_str(),
                       GetSystemErrorText(error).c_str()),
            kMsgProcessFileMoveFailed);
        return error == ENOENT;
    };
    // A mail file left without its data file would be taken for a dropped mail and sent again.
    if (!remove(mailFile)) return;
    remove(infoFile);
}

// ---- History files ----------------------------------------------------------------------

// ---- Sync point ---------------------------------------------------------------------------

void FinishIncomingMail(const std::string& mailFile, const std::string& infoFile, IncomingTarget target) {
    if (target == IncomingTarget::Bad && IsRegularFile(infoFile) &&
        !EqualsIgnoringCase(platform::GetPrivateProfileString(kStatusSection, kTargetKey, "", 64, infoFile),
                            kTargetBad) &&
        !SetMailTarget(infoFile, target)) {
        // Only a recovery after a crash would miss it (and archive the pair).
        WriteFailed(infoFile);
    }
    std::lock_guard lock(stateMutex);
    pendingPairs.push_back({mailFile, infoFile, target, {}});
}

namespace {

// SyncPendingWrites; a failure latches syncFailed and is logged once.
bool SyncOrLatch() {
    if (platform::SyncPendingWrites()) return true;
    const int error = errno;
    bool first = false;
    {
        std::lock_guard lock(stateMutex);
        first = !syncFailed;
        syncFailed = true;
    }
    if (first) {
        Log(kLogError,
            FormatText("Die geschriebenen Dateien konnten nicht dauerhaft gespeichert werden (%s)",
                       GetSystemErrorText(error).c_str()),
            kMsgFetchSettingsFileFailed);
    }
    errno = error;
    return false;
}

}  // namespace

namespace {

enum class Placing {
    Placed,
    TryAgain,        // at the next sync point
    LeftToRecovery,  // what is left of the pair is the recovery's after a restart
};

// A finished pair's mail file into today's day folder (unless an earlier sync point moved
// it) and its data file written beside it without "Stage" and "Target". A step that fails
// is logged once per episode.
Placing PlacePair(PendingPair& pair) {
    const std::string& toFolder =
        pair.target == IncomingTarget::Bad ? ProgramPaths.QueueBadDir : ProgramPaths.QueueArchivDir;
    // A step that fails is tried again at the next sync point, logged once per episode.
    const std::string episode = "move " + pair.infoFile;
    if (pair.movedMail.empty()) {
        pair.movedMail = MoveMailFileToDay(pair.mailFile, toFolder, &episode);
        if (pair.movedMail.empty()) {
            // Kept while the mail file is there (one that is gone was taken by someone
            // else; a recovery after a restart sees what is left).
            return PathExists(pair.mailFile) ? Placing::TryAgain : Placing::LeftToRecovery;
        }
        CrashPoint("mail-moved");
    } else if (!PathExists(pair.movedMail)) {
        return Placing::LeftToRecovery;  // taken away meanwhile (packed?)
    }
    const std::string movedInfo = InfoFileOfMailFile(pair.movedMail);
    if (!WriteFinishedDataFile(pair.infoFile, movedInfo, platform::Durability::Deferred)) {
        const int error = errno;
        LogCallFailure(kLogWarning,
                       FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)",
                                  movedInfo.c_str(), GetSystemErrorText(error).c_str()),
                       "write", error, kMsgFetchSettingsFileFailed, &episode);
        // Kept while both are there.
        return PathExists(pair.infoFile) && PathExists(pair.movedMail) ? Placing::TryAgain
                                                                       : Placing::LeftToRecovery;
    }
    CrashPoint("stage-cleared");
    return Placing::Placed;
}

}  // namespace

bool CommitIncomingMails() {
    TraceScope trace("CommitIncomingMails", "");
    {
        std::lock_guard lock(stateMutex);
        if (syncFailed) return false;  // logged when it happened; the pairs wait for a restart
    }
    // The pairs and their copies first: a history entry must never outlive its mail.
    if (!SyncOrLatch()) return false;
    const bool historyWritten = WritePendingHistory(true);
    CrashPoint("history-written");

    if (!SyncOrLatch()) return false;
    CrashPoint("synced");
    // Only now: a journal left beside a history file that holds its writes is known for
    // written at the next start, but one without them must be there.
    RemoveWrittenHistoryJournals();
    if (!historyWritten) return false;

    std::vector<PendingPair> pairs;
    {
        std::lock_guard lock(stateMutex);
        pairs.swap(pendingPairs);
    }
    // Each pair goes without ever leaving a state recovery could not finish: its mail file
    // into the day folder, its data file written there without "Stage", and only once that
    // is durable is the data file in Queue/Temp (still with "Stage") removed.
    std::vector<PendingPair> failed;
    std::vector<PendingPair> placed;
    for (PendingPair& pair : pairs) {
        const Placing placing = PlacePair(pair);
        if (placing == Placing::Placed) {
            placed.push_back(std::move(pair));
        } else if (placing == Placing::TryAgain) {
            failed.push_back(std::move(pair));
        }
    }
    // One sync for all of them: the data files in the day folders, the renames of the mail files.
    const bool synced = placed.empty() || SyncOrLatch();
    for (PendingPair& pair : placed) {
        const std::string episode = "move " + pair.infoFile;
        if (!synced || !RemoveFile(pair.infoFile, &episode)) {
            // Written again and removed at the next sync point, or finished by the recovery.
            failed.push_back(std::move(pair));
            continue;
        }
        EndNoticeEpisode(episode);
    }
    if (!failed.empty()) {
        std::lock_guard lock(stateMutex);
        pendingPairs.insert(pendingPairs.begin(), std::make_move_iterator(failed.begin()),
                            std::make_move_iterator(failed.end()));
    }
    return synced;
}

size_t PendingIncomingMailCount() {
    std::lock_guard lock(stateMutex);
    return pendingPairs.size();
}

// ---- The way of an incoming pair ------------------------------------------------------------

namespace {

IncomingTarget TargetOf(const std::string& infoFile) {
    return EqualsIgnoringCase(platform::GetPrivateProfileString(kStatusSection, kTargetKey, "", 64, infoFile),
                              kTargetBad)
               ? IncomingTarget::Bad
               : IncomingTarget::Archive;
}

}  // namespace

bool IsDroppedMailRecord(const POPStructTag& record) {
    return record.Server == "unknown" && record.Description == "unknown";
}

namespace {

// A "Download" entry that a sync point already made durable has the next run delete the
// message on its server: before its pair may go, the entry goes, durably, so the message is
// fetched again (a duplicate at worst). False, logged, when it could not be removed: the
// pair then stays for the recovery at the next start.
bool ForgetDurableDownload(const std::string& mailName) {
    if (ReadHistoryValue("Download", mailName).empty()) return true;
    if (WriteHistoryValueNow("Download", mailName, std::nullopt) && WritePendingHistory(false) &&
        platform::SyncPendingWrites()) {
        RemoveWrittenHistoryJournals();
        return true;
    }
    const int error = errno;
    LogIncomingWriteFailure(
        FormatText("Der Eintrag der Email mit der ID '%s' in der History Datei konnte nicht entfernt werden "
                   "(%s). Die Email bleibt im Verzeichnis Queue/Temp",
                   mailName.c_str(), GetSystemErrorText(error).c_str()),
        kMsgFetchSettingsFileFailed, true);
    return false;
}

}  // namespace

void RemoveFailedIncomingMail(const std::string& mailFile, const std::string& infoFile,
                              const POPStructTag& record, const std::string& mailName) {
    if (!IsDroppedMailRecord(record)) {
        WithdrawHistoryWrites(mailName);
        if (!ForgetDurableDownload(mailName)) return;
        // Without its data file it would pass for a dropped mail.
        if (IsRegularFile(mailFile) && !RemoveFile(mailFile)) return;
    }
    RemoveFile(infoFile);
    platform::IniForget(infoFile);
}

IncomingOutcome ProcessIncomingMail(const std::string& mailFile, const std::string& infoFile,
                                    const POPStructTag& record, EmailClass* mail, const std::string& mailName,
                                    const std::string& stage) {
    const bool dropped = IsDroppedMailRecord(record);
    const auto dataFileFailed = [&] {
        const int error = errno;
        LogIncomingWriteFailure(FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)",
                                           infoFile.c_str(), GetSystemErrorText(error).c_str()),
                                dropped ? kMsgFileSearchSettingsFileFailed : kMsgFetchSettingsFileFailed);
    };
    IncomingTarget target = IncomingTarget::Archive;
    if (stage == kStageSorted) {
        target = TargetOf(infoFile);
    } else {
        if (stage != kStageExtern) {
            const bool programs = AnyActiveExternProgram();
            const ExternOutcome result = RunExternProgramsForMail(mailFile, infoFile);
            if (result == ExternOutcome::Stopped) {
                // Neither sorted nor given up: the programs did not finish their verdict. Its
                // history entries must not become durable at this process's sync point, or a
                // failed write at the recovery would leave a message known as fetched that
                // nobody got; without them it is fetched again at worst.
                if (!dropped) WithdrawHistoryWrites(mailName);
                return IncomingOutcome::Stopped;
            }
            if (result == ExternOutcome::WriteFailed) {
                RemoveFailedIncomingMail(mailFile, infoFile, record, mailName);
                return IncomingOutcome::WriteFailed;
            }
            if (result == ExternOutcome::ToBad) FinishIncomingMail(mailFile, infoFile, IncomingTarget::Bad);
            if (result != ExternOutcome::GoOn) {
                EndIncomingWriteEpisode();
                return IncomingOutcome::Handed;  // deleted, or handed on for the bad-mail folder
            }
            if (programs && !SetMailStage(infoFile, kStageExtern)) {
                dataFileFailed();
                RemoveFailedIncomingMail(mailFile, infoFile, record, mailName);
                return IncomingOutcome::WriteFailed;
            }
            CrashPoint("extern-done");
        }
        // A dropped mail has no recipients of its own: its headers were written by anyone.
        EmailClass loaded;
        if (!dropped && !mail && loaded.LoadEmailFromFile(mailFile).empty()) mail = &loaded;
        const int sorted = SortEmail(record, dropped ? nullptr : mail, mailFile, infoFile, mailName);
        if (sorted == kSortWriteFailed) {
            RemoveFailedIncomingMail(mailFile, infoFile, record, mailName);
            return IncomingOutcome::WriteFailed;
        }
        target = sorted == 1 ? IncomingTarget::Archive : IncomingTarget::Bad;
        // The target before the stage, so a crash between never archives a pair for the bad-mail folder.
        if ((target == IncomingTarget::Bad && !SetMailTarget(infoFile, target)) ||
            !SetMailStage(infoFile, kStageSorted)) {
            dataFileFailed();
            RemoveCopiesOfIncomingMail(mailFile);
            RemoveFailedIncomingMail(mailFile, infoFile, record, mailName);
            return IncomingOutcome::WriteFailed;
        }
    }
    FinishIncomingMail(mailFile, infoFile, target);
    if (stage != kStageSorted) CrashPoint("sorted");
    EndIncomingWriteEpisode();
    return IncomingOutcome::Handed;
}

// ---- Recovery -----------------------------------------------------------------------------

namespace {

bool IsOurDataFile(const std::string& infoFile) {
    return !GetMailStage(infoFile).empty() ||
           !platform::GetPrivateProfileString(kStatusSection, "Download", "", 64, infoFile).empty();
}

// Where the mail file of a data file left in Queue/Temp went at a sync point: a mail file
// in a day folder of the archive or the bad-mail folder with the base name (or
// "<base>~<n>"), the newest day first. `halfMoved` has no data file beside it (the crash
// came before the data file was written there); `finished` has one (it came before the
// data file in Queue/Temp was removed).
struct MovedMailFile {
    std::string halfMoved;
    std::string finished;
};

MovedMailFile FindMovedMailFile(const std::string& base, bool badFirst) {
    MovedMailFile found;
    std::string finishedDay;
    unsigned long finishedNumber = 0;
    const std::string* archive = &ProgramPaths.QueueArchivDir;
    const std::string* bad = &ProgramPaths.QueueBadDir;
    for (const std::string* root : {badFirst ? bad : archive, badFirst ? archive : bad}) {
        std::vector<std::string> days = platform::SortedFolderNames(*root);
        std::reverse(days.begin(), days.end());  // the newest day first
        for (const std::string& day : days) {
            const std::string folder = *root + day + "/";
            if (!DirectoryExists(folder)) continue;
            for (const std::string& entry : platform::SortedFolderNames(folder)) {
                if (!IsMailFileName(entry) || !entry.starts_with(base)) continue;
                const std::string_view rest =
                    std::string_view(entry).substr(base.size(), entry.size() - base.size() - 4);
                const bool sameBase =
                    rest.empty() || (rest.size() > 1 && rest[0] == '~' &&
                                     rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
                if (!sameBase) continue;
                if (!PathExists(InfoFileOfMailFile(folder + entry))) {
                    found.halfMoved = folder + entry;
                    return found;  // the one to finish, wherever a finished one was seen
                }
                // Of several in the newest day, the last unique name is the latest move.
                const unsigned long n =
                    rest.empty() ? 0 : std::strtoul(std::string(rest.substr(1)).c_str(), nullptr, 10);
                if (found.finished.empty() || (finishedDay == folder && n >= finishedNumber)) {
                    found.finished = folder + entry;
                    finishedDay = folder;
                    finishedNumber = n;
                }
            }
        }
    }
    return found;
}

// Finishes one pair of Queue/Temp from the step it reached.
void RecoverPair(const std::string& mailFile, const std::string& infoFile, const std::string& stage) {
    const std::string mailName = SplitExtension(platform::FileNameOf(mailFile)).first;
    Log(kLogWarning,
        FormatText("Die unvollstaendig bearbeitete Email '%s' wird nach einem Abbruch fertig bearbeitet",
                   mailName.c_str()),
        0);

    ConfigStructTag settings = CurrentConfig()->Settings;
    POPStructTag record;
    ReadPOPStruct(settings, 0, record, infoFile);
    if (!IsDroppedMailRecord(record)) {
        if (ReadHistoryValue("Download", mailName).empty()) {
            // Storing got no further than its files: the entry that keeps it from being fetched again.
            Log(kLogInformation,
                FormatText("Der Eintrag der Email '%s' in der Verlaufsdatei wird nachgetragen",
                           mailName.c_str()),
                0);
            QueueHistoryWrite("Download", mailName,
                              FormatLocalTime(static_cast<time_t>(ServiceNow()), "%Y%m%d"));
            // Its mark as read went with the entry; the next run makes it.
            if (MarksAsReadAfterStoring(record)) QueueHistoryWrite(kMarkPendingSection, mailName, "1");
        }
        // Stored, so no failed fetch: a download run that gave it up before this recovery
        // left "DownloadError", which would keep it on the server for good.
        if (!ReadHistoryValue("DownloadError", mailName).empty())
            QueueHistoryWrite("DownloadError", mailName, std::nullopt);
    }

    // "stored", or a value nobody wrote: from the start. A failed write leaves a downloaded
    // message to be fetched again (nothing was deleted on its server), a dropped mail to
    // the next pick-up. A verdict for the bad-mail folder stands: the pair may have been
    // handed to a sync point that made its history durable, so no failed write may remove it.
    ProcessIncomingMail(mailFile, infoFile, record, nullptr, mailName,
                        TargetOf(infoFile) == IncomingTarget::Bad ? std::string(kStageSorted) : stage);
}

// A data file of Queue/Temp whose mail file is gone.
void RecoverOrphanDataFile(const std::string& infoFile) {
    if (!IsOurDataFile(infoFile)) return;  // another program may be writing its pair
    // Only a pair handed to a sync point leaves Queue/Temp: "sorted", or bound for the
    // bad-mail folder from any stage. Any other data file never had its mail file moved.
    const bool bad = EqualsIgnoringCase(
        platform::GetPrivateProfileString(kStatusSection, kTargetKey, "", 64, infoFile), kTargetBad);
    const bool committed = bad || GetMailStage(infoFile) == kStageSorted;
    const std::string base = SplitExtension(platform::FileNameOf(infoFile)).first;
    const MovedMailFile moved = committed ? FindMovedMailFile(base, bad) : MovedMailFile{};
    if (!moved.halfMoved.empty()) {
        // The sync point stopped before it wrote the data file beside the mail file: written
        // there now without "Stage" (durable before the one in Queue/Temp goes).
        const std::string target = InfoFileOfMailFile(moved.halfMoved);
        Log(kLogWarning,
            FormatText("Die Datendatei '%s' wird zu der bereits verschobenen Email '%s' verschoben",
                       infoFile.c_str(), moved.halfMoved.c_str()),
            0);
        if (!WriteFinishedDataFile(infoFile, target, platform::Durability::Now)) {
            WriteFailed(target);
            return;  // tried again at the next start
        }
        RemoveFile(infoFile);
        return;
    }
    if (!moved.finished.empty()) {
        // The sync point stopped after it wrote the data file beside the mail file.
        Log(kLogWarning,
            FormatText("Die Datendatei '%s' der bereits verschobenen Email '%s' wird entfernt",
                       infoFile.c_str(), moved.finished.c_str()),
            0);
    } else {
        Log(kLogWarning, FormatText("Die Datendatei '%s' ohne Email wird entfernt", infoFile.c_str()), 0);
    }
    RemoveFile(infoFile);
}

// Logs a failed syncfs and latches it like a failed sync point: nothing is committed then.
void SyncFileSystemFailed(const std::string& path) {
    const int error = errno;
    {
        std::lock_guard lock(stateMutex);
        syncFailed = true;
    }
    Log(kLogError,
        FormatText("Die Dateien in '%s' konnten nicht dauerhaft gespeichert werden (%s)", path.c_str(),
                   GetSystemErrorText(error).c_str()),
        kMsgFetchSettingsFileFailed);
}

}  // namespace

void RecoverUnfinishedMails() {
    TraceScope trace("RecoverUnfinishedMails", "");
    BeginHistoryRun();
    const std::string& temp = ProgramPaths.QueueTempDir;

    // Mail files by base name; a data file is "<base>.info" whatever the mail file's letter case.
    std::map<std::string, std::string> mailFiles;
    std::vector<std::string> dataFiles;
    for (const std::string& entry : platform::SortedFolderNames(temp)) {
        if (platform::IsInternalFileName(entry) || !IsRegularFile(temp + entry)) continue;
        if (IsMailFileName(entry)) {
            mailFiles.emplace(entry.substr(0, entry.size() - 4), temp + entry);
        } else if (entry.ends_with(".info")) {
            dataFiles.push_back(temp + entry);
        }
    }

    struct Work {
        std::string infoFile;
        std::string mailFile;  // "" for a data file whose mail file is gone
        std::string stage;
    };
    std::vector<Work> work;
    for (const std::string& infoFile : dataFiles) {
        const std::string base = SplitExtension(platform::FileNameOf(infoFile)).first;
        const auto mail = mailFiles.find(base);
        if (mail == mailFiles.end()) {
            if (IsOurDataFile(infoFile)) work.push_back({infoFile, {}, {}});
            continue;
        }
        // A pair without "Stage" is not ours to take, whatever else its data file holds.
        std::string stage = GetMailStage(infoFile);
        if (!stage.empty()) work.push_back({infoFile, mail->second, std::move(stage)});
    }
    // Nothing found, no sync point: the first download's own comes first.
    if (work.empty()) return;

    // The crashed run's writes may still be in the page cache only, its files not synced:
    // made durable before anything here builds on them or removes what they replace.
    if (!platform::SyncFileSystemOf(ProgramPaths.QueueDir)) {
        SyncFileSystemFailed(ProgramPaths.QueueDir);
        return;
    }
    for (const Work& item : work) {
        if (StopRequested) break;
        if (item.mailFile.empty()) {
            RecoverOrphanDataFile(item.infoFile);
        } else {
            RecoverPair(item.mailFile, item.infoFile, item.stage);
        }
    }
    CommitIncomingMails();
}

namespace {
// Held during the recovery: a second caller waits until it is done.
std::mutex recoveryOnceMutex;
bool recoveredOnce = false;
}  // namespace

void RecoverUnfinishedMailsOnce() {
    std::lock_guard lock(recoveryOnceMutex);
    if (recoveredOnce) return;
    recoveredOnce = true;
    RecoverUnfinishedMails();
}

void ForgetRecoveryForTests() {
    std::lock_guard lock(recoveryOnceMutex);
    recoveredOnce = false;
}
