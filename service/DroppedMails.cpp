// The pick-up of dropped mails: a dropped mail is renamed to a name of its own (with the
// time of its pick-up) before anything else is written, so a program that drops the same
// name again never overwrites it, nor does its sorting overwrite the copies of an earlier
// drop; its data file is written complete with "Stage" in one rename, so it is never a pair
// that neither the pick-up nor the recovery would take.
#include "service/DroppedMails.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ConfigRecords.h"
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
#include "platform/DurableFile.h"
#include "platform/FileVersion.h"
#include "platform/Folder.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"

namespace {

void LogWarning(const std::string& text, int code) { AddInfoToLog(kLogWarning, text, code); }
void LogInfo(const std::string& text) { AddInfoToLog(kLogInformation, text); }

}  // namespace

// ---- Dropped mails ----------------------------------------------------------------------

namespace {

// What each dropped file looked like at the previous pick-up: a file is taken only when it
// has not changed since, because `mv` and `cp -p` keep old times and a writer may still be
// at work.
std::map<std::string, platform::FileVersion> lastSightings;

// Size and modification time only: a writer changes one of them.
bool SameSighting(const platform::FileVersion& a, const platform::FileVersion& b) {
    return a.size == b.size && a.modifiedNs == b.modifiedNs;
}

void LogPickupDataError(const std::string& infoFile, int error) {
    LogIncomingWriteFailure(FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)",
                                       infoFile.c_str(), GetSystemErrorText(error).c_str()),
                            kMsgFileSearchSettingsFileFailed);
}

// Whether any name is "<candidate>_..." or "<candidate>.<...>" without regard to case:
// the pair itself, its copies, or an earlier pair under that name.
bool NameTaken(const std::vector<std::string>& names, const std::string& candidate) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return name.size() > candidate.size() &&
               (name[candidate.size()] == '_' || name[candidate.size()] == '.') &&
               EqualsIgnoringCase(std::string_view(name).substr(0, candidate.size()), candidate);
    });
}

// `base` without the ending "~<n>" of `minDigits` to `maxDigits` digits; nothing without one.
std::optional<std::string_view> WithoutTildeNumber(std::string_view base, size_t minDigits,
                                                   size_t maxDigits) {
    const size_t tilde = base.rfind('~');
    if (tilde == std::string_view::npos) return std::nullopt;
    const std::string_view digits = base.substr(tilde + 1);
    if (digits.size() < minDigits || digits.size() > maxDigits ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return base.substr(0, tilde);
}

// The dropped base of a name that an earlier pick-up gave ("<base>~<stamp>", "<base>~<stamp>~<n>"):
// a mail whose pick-up failed is renamed again, and its name must not grow at every try.
std::string_view WithoutPickUpStamp(std::string_view base) {
    constexpr size_t kStampDigits = 12;
    if (const auto counted = WithoutTildeNumber(base, 1, 6)) {
        if (const auto stamped = WithoutTildeNumber(*counted, kStampDigits, kStampDigits)) return *stamped;
    }
    return WithoutTildeNumber(base, kStampDigits, kStampDigits).value_or(base);
}

// A name of its own for a dropped mail: the base, "~" and the local time "%y%m%d%H%M%S"
// (then "~<n>" from 1 while taken), under which no file of a pair or of its copies exists
// in Queue/Temp or Queue/Queue; an earlier drop of the same name may still have copies
// waiting, which a sort under its name would overwrite. A base too long for the names
// derived from it is cut; a stamp of an earlier pick-up is replaced. Returns the dropped
// file renamed to it, "" when that failed.
std::string RenameToUniqueName(const std::string& fileName) {
    const std::string& temp = ProgramPaths.QueueTempDir;
    const std::string from = temp + fileName;
    std::vector<std::string> names = platform::SortedFolderNames(temp);
    const std::vector<std::string> queued = platform::SortedFolderNames(ProgramPaths.QueueQueueDir);
    names.insert(names.end(), queued.begin(), queued.end());

    std::string stamp = FormatLocalTime(static_cast<time_t>(ServiceNow()), "%y%m%d%H%M%S");
    stamp.insert(stamp.begin(), '~');
    // Room for the stamp and "~<n>" (up to six digits) within the longest mail name.
    const size_t room = kMaxMailNameLength - stamp.size() - 7;
    std::string base(WithoutPickUpStamp(std::string_view(fileName).substr(0, fileName.size() - 4)));
    if (base.size() > room) {
        size_t cut = room;
        // Whole UTF-8 characters only.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    for (int n = 0; n < 1000000; ++n) {
        // Appended piece by piece: g++ 12 at -O2 warns falsely (-Wrestrict) on "x" + string.
        std::string candidate = base;
        candidate += stamp;
        if (n != 0) {
            candidate += '~';
            candidate += std::to_string(n);
        }
        if (NameTaken(names, candidate)) continue;
        const std::string to = temp + candidate + ".EML";
        if (RenameNoReplace(from, to)) {
            platform::DeferSync(to);
            return to;
        }
        if (errno == EEXIST) continue;
        LogWarning(FormatText("Die Datei '%s' konnte nicht nach '%s' verschoben werden (%s)", from.c_str(),
                              to.c_str(), GetSystemErrorText(errno).c_str()),
                   kMsgProcessFileMoveFailed);
        return {};
    }
    return {};
}

// The mailbox record of a dropped mail (IsDroppedMailRecord).
POPStructTag DroppedMailRecord() {
    POPStructTag record;
    record.Description = "unknown";
    record.Server = "unknown";
    return record;
}

}  // namespace

void SearchUnhandledMails() {
    TraceScope trace("SearchUnhandledMails", "");
    const std::string& folder = ProgramPaths.QueueTempDir;
    const std::vector<std::string> names = platform::SortedFolderNames(folder);

    std::map<std::string, platform::FileVersion> sightings;
    std::vector<std::string> stable;
    for (const std::string& name : names) {
        if (!IsMailFileName(name) || name.size() <= 4 || platform::IsInternalFileName(name)) continue;
        const std::string path = folder + name;
        struct stat info {};
        // Symbolic links, FIFOs and folders are not mails of ours to take.
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A stored pair (or one of ours under way); its data file came first.
        if (PathExists(InfoFileOfMailFile(path))) continue;
        const platform::FileVersion now = platform::FileVersion::Of(info);
        const auto before = lastSightings.find(path);
        if (before != lastSightings.end() && SameSighting(before->second, now)) {
            stable.push_back(name);
        } else {
            sightings.emplace(path, now);
        }
    }
    // Files that were taken or went away are forgotten.
    lastSightings = std::move(sightings);

    for (const std::string& name : stable) {
        if (StopRequested) break;
        LogInfo(FormatText("Es wurde die Datei '%s' im Eingangsverzeichniss gefunden", name.c_str()));
        const std::string mailFile = RenameToUniqueName(name);
        if (mailFile.empty()) continue;
        const std::string infoFile = InfoFileOfMailFile(mailFile);
        const std::string fileName = platform::FileNameOf(mailFile);
        const std::string mailName = fileName.substr(0, fileName.size() - 3);

        // A write that fails leaves the mail file for the next pick-up; the others wait too,
        // as the disk is likely full.
        const POPStructTag record = DroppedMailRecord();
        if (!WriteIncomingDataFile(infoFile, record, kStageStored, false)) {
            LogPickupDataError(infoFile, errno);
            break;
        }
        CrashPoint("data-written");
        if (ProcessIncomingMail(mailFile, infoFile, record, nullptr, mailName, kStageStored) ==
            IncomingOutcome::WriteFailed) {
            break;
        }
    }
    CommitIncomingMails();
}
