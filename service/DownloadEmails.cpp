#include "service/DownloadEmails.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/ServiceClock.h"
#include "foundation/StringListEasy.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/MailKit.h"
#include "platform/Text.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/NoticeEpisodes.h"
#include "service/QueueFiles.h"
#include "service/StoreMail.h"

namespace {

// A failure that ends the run: a history write (logged as an error, 3017) or a trace
// that could not be saved (a warning). `text` names where it happened.
struct DownloadFailure {
    std::string text;
    std::string detail;
    bool history = false;
};

// The largest message fetched when no size limit is set: a message is held in memory whole.
constexpr int64_t kHardMaxMailSize = 1LL << 30;
// What a message may exceed its size limit by in transfer (the listed size is the
// server's count; dot-stuffing and line ends may differ a little).
constexpr int64_t kTransferSlack = 64 * 1024;

// What DownloadOneEmail did with a message.
constexpr int kOneFailed = 0;       // a step failed: the run ends
constexpr int kOneDone = 1;         // known, skipped or given up
constexpr int kOneStored = 2;       // stored and on its way
constexpr int kOneStoreFailed = 3;  // fetched, but a write failed: nothing of it is kept
constexpr int kOneDoesNotFit = 4;   // fetched, but too large for the room left: the attempt counts
constexpr int kOneNoRoom = 5;       // fetched, found no room on a full disk: the mails after it tell why

// Below this much free room the queue's file system is taken as full: a store that fails
// then may be the disk's fault rather than the message's.
constexpr int64_t kRoomOfAFullDisk = 1LL << 20;

// The least of Queue/Temp's and Queue/Queue's file systems: the room left for incoming mail
// (`whole` false; the service as root may use the blocks kept for root) or all they hold
// (`whole` true); -1 when it cannot be told.
int64_t QueueBytes(bool whole) {
    int64_t least = -1;
    for (const std::string* folder : {&ProgramPaths.QueueTempDir, &ProgramPaths.QueueQueueDir}) {
        struct statvfs st {};
        if (statvfs(folder->c_str(), &st) != 0) return -1;
        const auto blocks = whole ? st.f_blocks : geteuid() == 0 ? st.f_bfree : st.f_bavail;
        const int64_t bytes = static_cast<int64_t>(blocks) * static_cast<int64_t>(st.f_frsize);
        if (least < 0 || bytes < least) least = bytes;
    }
    return least;
}

// Whether the queue's file system has no more room than a full disk has (or cannot tell).
bool QueueIsFull() {
    const int64_t free = QueueBytes(false);
    return free < kRoomOfAFullDisk;
}

// The notice episode of a message whose header is beyond the header reader's bound.
std::string HeaderTooLargeCause(const std::string& mailName) { return "header too large " + mailName; }

// Section and key of a folder's UIDVALIDITY in the folder's history file.
constexpr const char* kFolderSection = "Folder";
constexpr const char* kUidValidityKey = "UidValidity";

std::string Today() { return FormatLocalTime(static_cast<time_t>(ServiceNow()), "%Y%m%d"); }

[[noreturn]] void ThrowHistoryFailure(const char* where, const std::string& mailName) {
    const int error = errno;
    throw DownloadFailure{where,
                          FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)",
                                     ResolveHistoryFile(mailName).c_str(), GetSystemErrorText(error).c_str()),
                          true};
}

void LogFailure(const DownloadFailure& failure) {
    const std::string text = failure.detail.empty() ? failure.text : failure.text + ": " + failure.detail;
    if (failure.history) {
        // A full program folder fails it at every run: one notice per episode of failed writes.
        LogIncomingWriteFailure(text, kMsgFetchSettingsFileFailed, true);
    } else {
        AddInfoToLog(kLogWarning, text);
    }
}

// A text of fewer than 1024 bytes that holds nothing but line ends, tabs and blanks.
bool IsEmptyMail(const std::string& text) { return text.size() < 1024 && platform::TrimSet(text).empty(); }

// The mail name whose history file is the folder's and whose key is kUidValidityKey.
std::string FolderRecordName(const DownloadEmailsToDirectoryClass& download,
                             const std::string& serverFolder) {
    const std::string name = download.CreateMailName(MailClasses_IMAP::CreateMessageID("0", serverFolder));
    return name.substr(0, name.rfind('-')) + "-" + kUidValidityKey;
}

// A free name for the history file of an old UIDVALIDITY: it does not end in
// ".mailinfo", so no later resolution takes it for a live history file.
std::string SetAsideName(const std::string& historyFile, long long oldValidity) {
    const std::string base = FormatText("%s.uidvalidity-%lld", historyFile.c_str(), oldValidity);
    if (!PathExists(base)) return base;
    for (int n = 1;; ++n) {
        const std::string candidate = FormatText("%s~%d", base.c_str(), n);
        if (!PathExists(candidate)) return candidate;
    }
}

// Each listed folder's history file records the folder's UIDVALIDITY. When the server
// reports another value, its UIDs name other messages: the old entries are set aside
// (the file is renamed), so the new messages are fetched and never taken as known. A
// history without entries has nothing to set aside: some servers give a folder that the
// relay emptied a new value with each new mail, and that is no event.
void CheckFolderUidValidity(MailClasses_IMAP& imap, const DownloadEmailsToDirectoryClass& download) {
    for (const MailClasses_IMAP_FolderDataTag& folder : imap.Folders()) {
        const long long current = imap.GetUidValidity(folder.serverName);
        if (current <= 0) continue;
        const std::string recordName = FolderRecordName(download, folder.serverName);
        const std::string recorded = ReadHistoryValue(kFolderSection, recordName);
        if (recorded.empty()) {
            // A folder without messages needs no history file yet.
            if (folder.count <= 0 && !HistoryFileExists(ResolveHistoryFile(recordName))) continue;
        } else {
            const long long old = std::atoll(recorded.c_str());
            if (old == current) continue;
            const std::string historyFile = ResolveHistoryFile(recordName);
            if (!HistoryHoldsEntriesBesides(historyFile, kFolderSection)) {
                if (!WriteHistoryValueNow(kFolderSection, recordName, std::to_string(current))) {
                    ThrowHistoryFailure(
                        "DownloadEmailsToDirectoryClass::CheckFolderUidValidity::WritePrivateProfileString",
                        recordName);
                }
                continue;
            }
            const std::string aside = SetAsideName(historyFile, old);
            if (!SetHistoryFileAside(historyFile, aside)) {
                const int error = errno;
                throw DownloadFailure{
                    "DownloadEmailsToDirectoryClass::CheckFolderUidValidity::rename",
                    FormatText("Die Datei '%s' konnte nicht nach '%s' verschoben werden (%s)",
                               historyFile.c_str(), aside.c_str(), GetSystemErrorText(error).c_str()),
                    true};
            }
            AddInfoToLog(
                kLogWarning,
                FormatText("Der Ordner '%s' auf dem IMAP Server hat eine neue UIDVALIDITY (%lld statt %lld). "
                           "Die bisherigen Eintraege wurden nach '%s' verschoben, alle Emails des Ordners "
                           "werden neu abgerufen",
                           EscapeControls(folder.displayName).c_str(), current, old, aside.c_str()));
        }
        if (!WriteHistoryValueNow(kFolderSection, recordName, std::to_string(current))) {
            ThrowHistoryFailure(
                "DownloadEmailsToDirectoryClass::CheckFolderUidValidity::WritePrivateProfileString",
                recordName);
        }
    }
}

}  // namespace

DownloadEmailsToDirectoryClass::DownloadEmailsToDirectoryClass() = default;
DownloadEmailsToDirectoryClass::~DownloadEmailsToDirectoryClass() = default;

bool DownloadEmailsToDirectoryClass::IsImap() const { return mailbox_ && IsImapType(mailbox_->Type); }

bool DownloadEmailsToDirectoryClass::IsMarkAsRead(const std::string& /*id*/) const {
    return mailbox_ && mailbox_->MarkAsRead == 1;
}

// ---- The run ------------------------------------------------------------------------------

void DownloadEmailsToDirectoryClass::DownloadEmails(POPStructTag& record) {
    // A crash may have left stored mails whose history entries never reached the disk:
    // finished first, or this run would fetch or give them up again.
    RecoverUnfinishedMailsOnce();
    settings_ = CurrentConfig()->Settings;
    mailbox_ = &record;
    pendingActions_.clear();
    BeginHistoryRun();

    // Every failure the run catches is logged, but only the first: a run that stalls at
    // the same step shows once, and its run record says "Fehler".
    bool failureLogged = false;
    const auto guarded = [&failureLogged](auto&& step) {
        try {
            step();
            return true;
        } catch (const DownloadFailure& failure) {
            if (!failureLogged) LogFailure(failure);
            failureLogged = true;
        } catch (const std::exception& error) {
            if (!failureLogged) {
                AddInfoToLog(kLogError,
                             FormatText("DownloadEmailsToDirectoryClass::DownloadEmails: %s", error.what()));
            }
            failureLogged = true;
        }
        return false;
    };

    bool endedEarly = false;
    bool loopStarted = false;
    guarded([&] {
        PrepareDownload();
        if (ConnectMailbox() == 0 || GetMessageIDs() == 0) {
            endedEarly = true;
            return;
        }
        loopStarted = true;
        DownloadEmailLoop();
    });
    if (endedEarly) return;  // the failed step disconnected and saved its trace
    // Stored mails leave Queue/Temp, and only then is anything deleted or marked.
    if (loopStarted) guarded([&] { RunPendingServerActions(); });
    guarded([&] { DisconnectAndSaveDebug(); });
}

void DownloadEmailsToDirectoryClass::PrepareDownload() {
    stopLogged_ = false;
    DownloadedCount = 0;
    MaxSize = -1;
    MaxNumber = -1;
    CreateDebugFileName();
    SetSizeLimit();
    SetMaxNumber();
    LogDeletePolicy();
    ApplyTimeouts();
    // A trace nobody saves is not recorded.
    imap_.SetSessionTrace(!DebugFileName.empty());
    pop_.SetSessionTrace(!DebugFileName.empty());
    if (IsImap()) {
        imap_.SetAbortFlag(&StopRequested);
    } else {
        pop_.SetAbortFlag(&StopRequested);
    }
}

void DownloadEmailsToDirectoryClass::CreateDebugFileName() {
    if (settings_.Session != 1) {
        DebugFileName.clear();
        return;
    }
    const std::string stamp = FormatLocalTime(static_cast<time_t>(ServiceNow()), "%y%m%d %H%M%S");
    DebugFileName = FormatText("%s%s %i %s.debug", ProgramPaths.DebugDir.c_str(), stamp.c_str(),
                               static_cast<int>(++DebugFileCounter), IsImap() ? "IMAP" : "POP");
}

void DownloadEmailsToDirectoryClass::SetSizeLimit() {
    const int64_t kilobytes =
        mailbox_->MaxSizeToReceive != 0 ? mailbox_->MaxSizeToReceive : settings_.MaxSizeToReceive;
    MaxSize = kilobytes * 1024;
    if (MaxSize < 1) {
        AddInfoToLog(kLogInformation, "Es gibt keine Groessenbeschraenkungen fuer Emails");
    } else {
        AddInfoToLog(kLogInformation,
                     FormatText("Emails groesser als %s werden ignoriert", FormatSize(MaxSize, 0).c_str()));
    }
}

void DownloadEmailsToDirectoryClass::SetMaxNumber() {
    MaxNumber =
        mailbox_->MaxNumberToReceive != 0 ? mailbox_->MaxNumberToReceive : settings_.MaxNumberToReceive;
    if (MaxNumber != 0) {
        AddInfoToLog(kLogInformation, FormatText("Es werden maximal %lld Emails am Stueck abgerufen",
                                                 static_cast<long long>(MaxNumber)));
    }
}

void DownloadEmailsToDirectoryClass::LogDeletePolicy() {
    if (mailbox_->Delete == 0) {
        AddInfoToLog(kLogInformation, "Emails werden nach dem Abruf nicht geloescht");
    } else if (mailbox_->DeleteDays == 0) {
        AddInfoToLog(kLogInformation, "Emails werden nach dem Abruf sofort geloescht");
    } else {
        AddInfoToLog(kLogInformation, FormatText("Email werden %i Tage nach dem Abruf geloescht",
                                                 static_cast<int>(mailbox_->DeleteDays)));
    }
}

void DownloadEmailsToDirectoryClass::ApplyTimeouts() {
    if (IsImap()) {
        imap_.SetTimeouts(settings_.timeOutConnection, settings_.timeOutTransfer);
    } else {
        pop_.SetTimeouts(settings_.timeOutConnection, settings_.timeOutTransfer);
    }
}

int DownloadEmailsToDirectoryClass::ConnectMailbox() {
    const POPStructTag& box = *mailbox_;
    // A stored password that did not decrypt is never sent as an empty one.
    if (UnreadableLogin(box)) {
        AddInfoToLog(kLogError,
                     FormatText("Das Kennwort des Postfachs '%s' kann nicht entschluesselt werden (die "
                                "Schluesseldatei enthaelt einen anderen Schluessel). Das Postfach wird nicht "
                                "abgerufen",
                                box.Description.c_str()));
        return 0;
    }
    const std::string error =
        IsImap() ? imap_.ConnectIMAPAccount(box.Server, box.Port, box.Username, box.Userpassword, box.SSL)
                 : pop_.ConnectPOP3Account(box.Server, box.Port, box.Username, box.Userpassword, box.SSL);
    if (!error.empty()) {
        Connect_ResultFailure(error);
        return 0;
    }
    mailbox_->LastCheckTime = ServiceNow();
    return 1;
}

void DownloadEmailsToDirectoryClass::Connect_ResultFailure(const std::string& error) {
    const std::string text = FormatText("Fehler beim verbinden zum Server (%s)", error.c_str());
    const int64_t now = ServiceNow();
    const int64_t minutes = (now - mailbox_->LastCheckTime) / 60;
    if (EndedByStop()) {
        // A connect the stop cut short is no failed connect; the stop is said once.
    } else if (minutes > settings_.InformDelayMailbox) {
        AddInfoToLog(kLogWarning, text, kMsgFetchConnectFailed);
        mailbox_->LastCheckTime = now;
    } else {
        AddInfoToLog(kLogWarning, text);
    }
    if (DebugFileName.empty()) return;
    const std::string saved =
        IsImap() ? imap_.SaveDebugLogToFile(DebugFileName) : pop_.SaveDebugLogToFile(DebugFileName);
    if (!saved.empty()) {
        throw DownloadFailure{
            "DownloadEmailsToDirectoryClass::Connect_ResultFailure::SaveDebugLogToFile" + saved, "", false};
    }
}

int DownloadEmailsToDirectoryClass::GetMessageIDs() {
    std::string error;
    if (IsImap()) {
        error = imap_.ListFolders();
        if (!error.empty()) {
            error = FormatText("Fehler beim Auflisten der Ordner auf dem IMAP Server (%s)", error.c_str());
        } else {
            LogIMAPFolderFilter();
            error = imap_.ListMails(true);
            if (!error.empty())
                error = FormatText("Fehler beim abrufen der IDs vom IMAP Server (%s)", error.c_str());
        }
    } else {
        error = pop_.ListMails();
        if (!error.empty())
            error = FormatText("Fehler beim abrufen der IDs vom POP Server (%s)", error.c_str());
    }
    // A mailbox that cannot be listed run after run notices once, until it lists again.
    const std::string cause =
        FormatText("list %s %s %s %d", IsImap() ? "IMAP" : "POP", mailbox_->Server.c_str(),
                   mailbox_->Username.c_str(), static_cast<int>(mailbox_->Port));
    if (!error.empty()) {
        if (!EndedByStop())
            AddInfoToLog(kLogWarning, error, EpisodeNoticeCode(cause, error, kMsgFetchListFailed));
        DisconnectAndSaveDebug();
        return 0;
    }
    EndNoticeEpisode(cause);
    if (IsImap()) CheckFolderUidValidity(imap_, *this);
    return 1;
}

void DownloadEmailsToDirectoryClass::LogIMAPFolderFilter() {
    std::vector<MailClasses_IMAP_FolderDataTag>& folders = imap_.Folders();
    std::string checked, skipped;
    std::vector<MailClasses_IMAP_FolderDataTag> kept;
    for (const MailClasses_IMAP_FolderDataTag& folder : folders) {
        const bool takesPart = ImapFolderSearched(folder.displayName, mailbox_->IMAPFolderInclude,
                                                  mailbox_->IMAPFolderIncludeType);
        std::string& names = takesPart ? checked : skipped;
        if (!names.empty()) names += ", ";
        names += EscapeControls(folder.serverName);  // the server's name, any byte
        if (takesPart) kept.push_back(folder);
    }
    folders = std::move(kept);
    AddInfoToLog(kLogInformation, checked.empty()
                                      ? std::string("Es werden keine Ordner auf dem IMAP Server ueberprueft!")
                                      : "Folgende Ordner dem IMAP Server werden ueberprueft: " + checked);
    AddInfoToLog(kLogInformation, skipped.empty()
                                      ? std::string("Es werden keine Ordner auf dem IMAP Server ausgelassen!")
                                      : "Folgende Ordner dem IMAP Server werden ausgelassen: " + skipped);
}

void DownloadEmailsToDirectoryClass::DownloadEmailLoop() {
    // One ID at a time from the listing: a copy of them all would hold more than it.
    const int count = IsImap() ? imap_.GetMailCount() : pop_.GetMailCount();
    LogEmailCount(count);
    roomFailures_.clear();
    // A mail that does not fit must not hold up the ones behind it: a full disk ends the run
    // only when a mail no larger than one that found no room finds none either. Two failed
    // stores in a row for other reasons end the run too.
    bool lastStoreFailed = false;
    for (int i = 0; i < count; ++i) {
        // A stop costs no message an attempt.
        if (EndedByStop()) break;
        const std::string id = IsImap() ? imap_.GetMailIDByIndex(i) : pop_.GetUIDByIndex(i);
        // Left out by the listing (a faulty UID): the rest is fetched.
        if (id.empty()) continue;
        if (IsMaxNumberReached()) break;
        const int result = DownloadOneEmail(id);
        if (result == kOneFailed) break;
        if (result == kOneNoRoom && SmallerMailFoundNoRoom()) {
            SettleRoomFailures(false);
            AddInfoToLog(kLogInformation,
                         "Auch kleinere Emails finden keinen Platz in der Warteschlange. Der Abruf dieses "
                         "Postfaches wird beendet.");
            break;
        }
        if (result == kOneStoreFailed) {
            if (lastStoreFailed) break;
            lastStoreFailed = true;
        } else if (result == kOneStored) {
            lastStoreFailed = false;
            SettleRoomFailures(true);
        }
    }
    // Nothing after them told: the disk decides as it is now.
    SettleRoomFailures(!QueueIsFull());
}

int DownloadEmailsToDirectoryClass::NoRoomFor(const std::string& name, const std::string& attemptsBefore,
                                              int64_t size) {
    // The disk takes other mails, only not this one: its attempt stands, so past the try
    // limit it is given up (once noticed) and stays on the server.
    if (!QueueIsFull()) {
        LogDoesNotFit(name);
        return kOneDoesNotFit;
    }
    // A full disk, or one too full for this mail only: the mails after it tell.
    roomFailures_.push_back({name, attemptsBefore, size});
    return kOneNoRoom;
}

bool DownloadEmailsToDirectoryClass::SmallerMailFoundNoRoom() const {
    const int64_t last = roomFailures_.back().size;
    return std::any_of(roomFailures_.begin(), roomFailures_.end() - 1,
                       [last](const RoomFailure& earlier) { return last <= earlier.size; });
}

void DownloadEmailsToDirectoryClass::SettleRoomFailures(bool mailsDoNotFit) {
    for (const RoomFailure& failure : roomFailures_) {
        if (mailsDoNotFit) {
            LogDoesNotFit(failure.name);
            continue;
        }
        // The disk's fault, not the message's: the count is set back (where this write
        // fails too, the count stands).
        WriteHistoryValueNow("DownloadError", failure.name,
                             failure.attemptsBefore.empty()
                                 ? std::nullopt
                                 : std::optional<std::string>(failure.attemptsBefore));
    }
    roomFailures_.clear();
}

void DownloadEmailsToDirectoryClass::LogDoesNotFit(const std::string& name) {
    AddInfoToLog(
        kLogWarning,
        FormatText("Die Email mit der ID '%s' passt nicht in den freien Platz (%s frei). Der Versuch "
                   "wird gezaehlt",
                   name.c_str(), FormatSize(std::max<int64_t>(QueueBytes(false), 0), 0).c_str()));
}

bool DownloadEmailsToDirectoryClass::EndedByStop() {
    if (StopRequested == 0) return false;
    if (!stopLogged_) {
        AddInfoToLog(kLogInformation,
                     "Der Abruf dieses Postfaches wird wegen des Beendens des Dienstes abgebrochen");
        stopLogged_ = true;
    }
    return true;
}

void DownloadEmailsToDirectoryClass::LogEmailCount(int count) {
    AddInfoToLog(kLogInformation, FormatText("Auf dem Server befinden sich %d Emails", count));
}

int DownloadEmailsToDirectoryClass::IsMaxNumberReached() {
    if (MaxNumber == 0 || DownloadedCount < MaxNumber) return 0;
    AddEmptyLogLine();
    AddInfoToLog(
        kLogInformation,
        FormatText("Es wurden %lld von %lld Emails abgerufen. Der Abruf dieses Postfaches wird beendet.",
                   static_cast<long long>(DownloadedCount), static_cast<long long>(MaxNumber)));
    return 1;
}

// ---- Names and history ------------------------------------------------------------------------

std::string DownloadEmailsToDirectoryClass::CreateMailName(const std::string& id) const {
    if (!mailbox_) return "";  // no run yet
    std::string name;
    // By the mailbox's type: a POP3 UID may hold "@" too.
    if (!IsImap()) {
        name = mailbox_->Server + "-" + mailbox_->Username + "-POP-" + EscapeLowerCase(id);
    } else {
        // "<uid>@<folder>": the UID is a number, the folder name may hold "@".
        const size_t at = id.find('@');
        const std::string uid = at == std::string::npos ? id : id.substr(0, at);
        const std::string folder = at == std::string::npos ? std::string() : id.substr(at + 1);
        name = mailbox_->Server + "-" + mailbox_->Username + "-IMAP-" + EscapeLowerCase(folder) + "-" +
               EscapeLowerCase(uid);
    }
    return ShortenMailName(EscapeFileName(name));
}

int DownloadEmailsToDirectoryClass::IsAlreadyDownloaded(const std::string& name, std::string& day) {
    day = ReadHistoryValue("Download", name);
    if (day.size() > 1023) day.resize(1023);
    if (day.empty()) return 0;
    if (mailbox_->DetailLog == 1) {
        AddInfoToLog(
            kLogInformation,
            FormatText("Die Email mit der ID '%s' wird ignoriert, da Sie bereits heruntergeladen wurde (%s)",
                       name.c_str(), day.c_str()));
    }
    return 1;
}

int DownloadEmailsToDirectoryClass::IsMailToDelete(const std::string& /*name*/, const std::string& day) {
    return mailbox_->Delete == 1 &&
           GetDaysSinceDate(day, static_cast<time_t>(ServiceNow())) >= mailbox_->DeleteDays;
}

int DownloadEmailsToDirectoryClass::IsMailDownloadErrorCountExceeded(const std::string& name) {
    return std::atoi(ReadHistoryValue("DownloadError", name).c_str()) > settings_.ReceiveMaxTry;
}

void DownloadEmailsToDirectoryClass::IncreaseMailDownloadErrorCount(const std::string& name) {
    const int count = std::atoi(ReadHistoryValue("DownloadError", name).c_str()) + 1;
    // At once: an attempt that ends the process still counts.
    if (!WriteHistoryValueNow("DownloadError", name, std::to_string(count))) {
        ThrowHistoryFailure(
            "DownloadEmailsToDirectoryClass::IncreaseMailDownloadErrorCount::WritePrivateProfileString",
            name);
    }
}

void DownloadEmailsToDirectoryClass::SetMailDownloadFailure(const std::string& name) {
    EndNoticeEpisode(HeaderTooLargeCause(name));
    if (!WriteHistoryValueNow("Download", name, Today())) {
        ThrowHistoryFailure(
            "DownloadEmailsToDirectoryClass::SetMailDownloadFailure::WritePrivateProfileString", name);
    }
    AddInfoToLog(
        kLogWarning,
        FormatText("Die Email mit der ID '%s' konnte nicht erfolgreich heruntergeladen werden. Sie wird ab "
                   "sofort ignoriert",
                   name.c_str()),
        kMsgFetchMailNotRetrievedIgnored);
}

// ---- One message --------------------------------------------------------------------------------

int DownloadEmailsToDirectoryClass::DownloadEmailHeader(const std::string& name, const std::string& id,
                                                        std::string& header) {
    AddEmptyLogLine();
    AddInfoToLog(kLogInformation,
                 FormatText("Die Header der Email mit der ID '%s' werden abgerufen", name.c_str()));
    std::string error = IsImap() ? imap_.GetMailHeaderByID(id, header) : pop_.GetMailHeaderByID(id, header);
    // A header beyond the reader's bound fails at every attempt until the message is given
    // up: one notice for those attempts.
    const std::string tooLargeCause = HeaderTooLargeCause(name);
    if (!error.empty()) {
        if (EndedByStop()) return 0;
        const int code = error.starts_with(platform::KitErrorString(platform::kKitTooLarge))
                             ? EpisodeNoticeCode(tooLargeCause, error, kMsgFetchMailNotRetrieved)
                             : kMsgFetchMailNotRetrieved;
        AddInfoToLog(
            kLogWarning,
            FormatText("Die Header der Email mit der ID '%s' konnten nicht erfolgreich heruntergeladen "
                       "werden (%s)",
                       name.c_str(), error.c_str()),
            code);
        return 0;
    }
    EndNoticeEpisode(tooLargeCause);
    long long size = -1;
    if (IsImap()) {
        size = imap_.GetMailSizeByID(id);
    } else {
        error = pop_.GetMailSizeByID(id, size);
    }
    if (error.empty() && size < 0) error = "-1";
    if (!error.empty()) {
        if (EndedByStop()) return 0;
        AddInfoToLog(
            kLogWarning,
            FormatText("Die Groesse der Email mit der ID '%s' konnten nicht erfolgreich bestimmt werden (%s)",
                       name.c_str(), error.c_str()),
            kMsgFetchMailNotRetrieved);
        return 0;
    }
    LogEmailHeader(header, size);
    return 1;
}

int DownloadEmailsToDirectoryClass::GetEmailSize(const std::string& name, const std::string& id,
                                                 int64_t& size) {
    std::string error;
    if (IsImap()) {
        size = imap_.GetMailSizeByID(id);
        if (size == 0) error = "ID nicht gefunden";
    } else {
        long long got = -1;
        error = pop_.GetMailSizeByID(id, got);
        size = got;
    }
    if (error.empty()) return 1;
    if (EndedByStop()) return 0;
    AddInfoToLog(
        kLogWarning,
        FormatText("Die Groesse der Email mit der ID '%s' konnte nicht erfolgreich ermittelt werden (%s)",
                   name.c_str(), error.c_str()),
        kMsgFetchMailNotRetrieved);
    return 0;
}

int DownloadEmailsToDirectoryClass::CheckEmailSize(int64_t size) {
    const int64_t limit = MaxSize > 0 ? MaxSize : kHardMaxMailSize;
    if (size <= limit) return 0;
    AddInfoToLog(
        kLogWarning,
        FormatText(
            "Die Groesse der Email mit %s ueberschreitet das Maximum von %s. Die Email wird ignoriert.",
            FormatSize(size, 0).c_str(), FormatSize(limit, 0).c_str()));
    return 1;
}

int DownloadEmailsToDirectoryClass::CheckQueueCapacity(const std::string& name, int64_t size) {
    const int64_t capacity = QueueBytes(true);
    if (capacity < 0 || size <= capacity) return 0;
    AddInfoToLog(kLogWarning,
                 FormatText("Die Email mit der ID '%s' ist mit %s groesser als der Datentraeger der "
                            "Warteschlange (%s). Die Email wird ignoriert.",
                            name.c_str(), FormatSize(size, 0).c_str(), FormatSize(capacity, 0).c_str()));
    return 1;
}

int DownloadEmailsToDirectoryClass::DownloadEmail(const std::string& name, const std::string& id,
                                                  std::string& text) {
    AddInfoToLog(kLogInformation, FormatText("Die Email mit der ID '%s' wird abgerufen", name.c_str()));
    IncreaseDownloadCount();
    // Bounded: a server may send more than it listed. A message beyond the bound fails
    // like any failed fetch (counted, given up after MaxTry).
    const long long maxBytes = MaxSize > 0 ? MaxSize + kTransferSlack : kHardMaxMailSize;
    const std::string error =
        IsImap() ? imap_.GetMailByID(id, text, false, maxBytes) : pop_.GetMailByID(id, text, maxBytes);
    if (!error.empty()) {
        if (EndedByStop()) return 0;
        AddInfoToLog(
            kLogWarning,
            FormatText("Die Email mit der ID '%s' konnte nicht erfolgreich heruntergeladen werden (%s)",
                       name.c_str(), error.c_str()),
            kMsgFetchMailNotRetrieved);
        return 0;
    }
    if (IsEmptyMail(text)) {
        AddInfoToLog(
            kLogWarning,
            FormatText("Die Email mit der ID '%s' konnte nicht erfolgreich heruntergeladen werden (Die Email "
                       "ist leer!)",
                       name.c_str()),
            kMsgFetchMailNotRetrieved);
        text.clear();
        return 0;
    }
    return 1;
}

void DownloadEmailsToDirectoryClass::LogEmailHeader(const std::string& header, int64_t size) {
    EmailClass mail;
    mail.SetText(header);
    LogMailSummary(mail, nullptr, size);
}

void DownloadEmailsToDirectoryClass::IncreaseDownloadCount() { ++DownloadedCount; }

int DownloadEmailsToDirectoryClass::DownloadOneEmail(const std::string& id) {
    const std::string name = CreateMailName(id);

    std::string day;
    if (IsAlreadyDownloaded(name, day)) {
        // A message given up (its "DownloadError" is still there) was never stored: it
        // stays on the server for the administrator.
        if (IsMailToDelete(name, day) && ReadHistoryValue("DownloadError", name).empty()) {
            pendingActions_.push_back({name, id, true});
        } else if (IsImap() && mailbox_->MarkAsRead == 1 &&
                   !ReadHistoryValue(kMarkPendingSection, name).empty()) {
            // Stored by an earlier run whose mark never reached the server.
            pendingActions_.push_back({name, id, false});
        }
        return kOneDone;
    }
    if (IsMailDownloadErrorCountExceeded(name)) {
        SetMailDownloadFailure(name);
        return kOneDone;
    }
    // A store that finds no room is judged by NoRoomFor; any other failed write sets the
    // count back: the disk failed, not the message.
    const std::string attemptsBefore = ReadHistoryValue("DownloadError", name);
    IncreaseMailDownloadErrorCount(name);

    std::string header;
    if (DownloadEmailHeader(name, id, header) == 0) return kOneFailed;
    int64_t size = 0;
    if (GetEmailSize(name, id, size) == 0) return kOneFailed;
    if (CheckEmailSize(size)) return kOneDone;
    // It can never be stored: the attempt counts, and it is never fetched.
    if (CheckQueueCapacity(name, size)) return kOneDone;
    // Nor can it now: not fetched, judged as a store that found no room. A full disk is
    // told as a failed store is (one notice for the episode).
    if (const int64_t free = QueueBytes(false); free >= 0 && size > free) {
        if (QueueIsFull()) {
            errno = ENOSPC;
            LogIncomingWriteFailure(
                FormatText("Die Email mit der ID '%s' (%s) findet keinen Platz in der "
                           "Warteschlange (%s frei)",
                           name.c_str(), FormatSize(size, 0).c_str(), FormatSize(free, 0).c_str()),
                kMsgFetchMailSaveFailed);
        }
        return NoRoomFor(name, attemptsBefore, size);
    }

    std::string text;
    if (DownloadEmail(name, id, text) == 0) return kOneFailed;
    EmailClass mail;
    mail.SetText(std::move(text));
    LogEmailAttachments(mail);
    TakeLastIncomingWriteError();
    if (SaveEmailToDisk(mail, name, *mailbox_) == 0) {
        // Nothing of it is kept: fetched again by a later run.
        const int error = TakeLastIncomingWriteError();
        if (error == EFBIG) {
            LogDoesNotFit(name);
            return kOneDoesNotFit;
        }
        if (error == ENOSPC || error == EDQUOT) return NoRoomFor(name, attemptsBefore, size);
        // Where this write fails too, the count stands.
        WriteHistoryValueNow(
            "DownloadError", name,
            attemptsBefore.empty() ? std::nullopt : std::optional<std::string>(attemptsBefore));
        // A stop that ended the attachment check ends the run too.
        return StopRequested != 0 ? kOneFailed : kOneStoreFailed;
    }

    // Deletions and marks wait for the sync point at the end of the loop. A mark owed is
    // durable with the message's entry, so a run that cannot make it leaves it to the next.
    if (mailbox_->Delete == 1 && mailbox_->DeleteDays == 0) {
        pendingActions_.push_back({name, id, true});
    } else if (MarksAsReadAfterStoring(*mailbox_)) {
        QueueHistoryWrite(kMarkPendingSection, name, "1");
        pendingActions_.push_back({name, id, false});
    }
    return kOneStored;
}

// ---- Server actions after the sync point ----------------------------------------------------------

namespace {

void LogDeletedOnServer(const std::string& name) {
    AddInfoToLog(kLogInformation,
                 FormatText("Die Email mit der ID '%s' wurde auf dem Server geloescht", name.c_str()));
}

}  // namespace

bool DownloadEmailsToDirectoryClass::DeleteEmailOnServer(const std::string& name, const std::string& id) {
    // IMAP: flag and expunge (only what this run flagged) per message, so a message's
    // history keys go only once it is really gone. POP3: DELE, which commits at QUIT.
    const std::string error = IsImap() ? imap_.DeleteMailByID(id) : pop_.DeleteMailByID(id);
    if (!error.empty()) {
        AddInfoToLog(kLogWarning,
                     FormatText("Die Email mit der ID '%s' konnte nicht auf dem Server geloescht werden (%s)",
                                name.c_str(), error.c_str()),
                     kMsgFetchMailDeleteFailed);
        return false;
    }
    // POP3: said once QUIT has committed it.
    if (IsImap()) LogDeletedOnServer(name);
    return true;
}

bool DownloadEmailsToDirectoryClass::MarkEmailAsRead(const std::string& name, const std::string& id) {
    if (!IsImap()) return false;
    const std::string error = imap_.MarkAsReadByID(id);
    if (!error.empty()) {
        AddInfoToLog(
            kLogWarning,
            FormatText(
                "Die Email mit der ID '%s' konnte nicht auf dem Server als gelesen markiert werden (%s)",
                name.c_str(), error.c_str()),
            kMsgFetchMailDeleteFailed);
        return false;
    }
    AddInfoToLog(
        kLogInformation,
        FormatText("Die Email mit der ID '%s' wurde auf dem Server als gelesen markiert", name.c_str()));
    return true;
}

bool DownloadEmailsToDirectoryClass::QuitCommitsDeletions(const std::vector<std::string>& deleted) {
    // The server removes what was marked only when it answers QUIT with +OK; otherwise the
    // keys stay and the next run deletes again.
    const std::string quit = pop_.Disconnect();
    if (!quit.empty()) {
        for (const std::string& name : deleted) {
            AddInfoToLog(
                kLogWarning,
                FormatText("Die Email mit der ID '%s' konnte nicht auf dem Server geloescht werden (%s)",
                           name.c_str(), quit.c_str()),
                kMsgFetchMailDeleteFailed);
        }
        return false;
    }
    CrashPoint("deleted-on-server");
    for (const std::string& name : deleted) LogDeletedOnServer(name);
    return true;
}

void DownloadEmailsToDirectoryClass::RunPendingServerActions() {
    std::vector<ServerAction> actions = std::move(pendingActions_);
    pendingActions_.clear();
    if (!CommitIncomingMails()) {
        if (!actions.empty()) {
            AddInfoToLog(
                kLogWarning,
                "Die gespeicherten Emails konnten nicht gesichert werden. Es wird keine Email auf dem Server "
                "geloescht oder als gelesen markiert");
        }
        return;
    }
    // A stop aborts every server command; the next run deletes the known messages the
    // policy still calls for.
    if (StopRequested != 0) return;
    // A failed transfer or reply closes the connection: what was still on its way must
    // never be read as the reply to DELE or QUIT. What is left undone keeps its keys, and
    // the next run deletes it by the policy. One line for all of them.
    const auto connected = [this] {
        return IsImap() ? imap_.Client().IsConnected() : pop_.Client().IsConnected();
    };

    // The names whose deletion went through (POP3: pending until QUIT), and those marked.
    std::vector<std::string> deleted;
    std::vector<std::string> marked;
    size_t done = 0;
    for (; done < actions.size() && connected(); ++done) {
        const ServerAction& action = actions[done];
        if (!action.deleteIt) {
            if (MarkEmailAsRead(action.name, action.id)) marked.push_back(action.name);
            continue;
        }
        if (!DeleteEmailOnServer(action.name, action.id)) continue;
        deleted.push_back(action.name);
        if (IsImap() && deleted.size() == 1) CrashPoint("deleted-on-server");
    }
    if (!connected()) LogActionsLeftToNextRun(actions, done, IsImap() ? 0 : deleted.size());
    if (!connected() && !IsImap()) return;
    if (deleted.empty() && marked.empty()) return;

    if (!deleted.empty() && !IsImap() && !QuitCommitsDeletions(deleted)) return;
    for (const std::string& name : deleted) {
        for (const char* section : {"Download", "SendError", "DownloadError", kMarkPendingSection}) {
            QueueHistoryWrite(section, name, std::nullopt);
        }
    }
    for (const std::string& name : marked) QueueHistoryWrite(kMarkPendingSection, name, std::nullopt);
    // A failure here only leaves keys of messages that are gone or marked (a mark made
    // twice does no harm); CommitIncomingMails logs it.
    CommitIncomingMails();
}

void DownloadEmailsToDirectoryClass::LogActionsLeftToNextRun(const std::vector<ServerAction>& actions,
                                                             size_t done, size_t uncommittedDeletions) {
    // Both are made up by the next run: a deletion by the policy, a mark by its history entry.
    size_t deletions = uncommittedDeletions;
    size_t marks = 0;
    for (size_t i = done; i < actions.size(); ++i) ++(actions[i].deleteIt ? deletions : marks);
    const char* lead = "Die Verbindung zum Server wurde nach einem Fehler getrennt.";
    if (deletions > 0) {
        AddInfoToLog(kLogInformation,
                     FormatText("%s %d gespeicherte Emails wurden nicht auf dem Server geloescht; sie werden "
                                "beim naechsten Abruf geloescht",
                                lead, static_cast<int>(deletions)));
    }
    if (marks > 0) {
        AddInfoToLog(kLogInformation,
                     FormatText("%s %d gespeicherte Emails wurden nicht auf dem Server als gelesen markiert; "
                                "sie werden beim naechsten Abruf markiert",
                                lead, static_cast<int>(marks)));
    }
}

void DownloadEmailsToDirectoryClass::DisconnectAndSaveDebug() {
    std::string saved;
    if (IsImap()) {
        imap_.Expunge();
        imap_.Disconnect();
        if (!DebugFileName.empty()) saved = imap_.SaveDebugLogToFile(DebugFileName);
    } else {
        pop_.Disconnect();
        if (!DebugFileName.empty()) saved = pop_.SaveDebugLogToFile(DebugFileName);
    }
    if (!saved.empty()) {
        throw DownloadFailure{
            "DownloadEmailsToDirectoryClass::DisconnectAndSaveDebug::SaveDebugLogToFile" + saved, "", false};
    }
}
