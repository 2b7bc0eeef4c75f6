// Sorting an incoming mail to its recipients. It sits below the queue (MailQueue calls it)
// and calls nothing of it.
//
// States made durable here (at the next sync point, CommitIncomingMails):
// - a copy's data file is written complete ("Send" included) under a temporary name and
//   renamed into place before its mail file is, so the send queue, which scans for
//   "*.EML", never sees a copy without its recipient;
// - copy names depend only on the incoming pair and the recipient list, so sorting the
//   same pair again after a crash replaces the same copies and adds none.
#include "service/SortMail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/ServiceClock.h"
#include "foundation/StringListEasy.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "mail/HeaderSyntax.h"
#include "mail/MailClasses_SMTP.h"
#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/Ini.h"
#include "platform/Text.h"
#include "service/NoticeEpisodes.h"
#include "service/QueueFiles.h"

namespace {

// Address lists are read whole: a list cut at a buffer width could end in another valid
// address.
constexpr size_t kWholeValue = std::numeric_limits<size_t>::max();

struct RecipientKind {
    const char* word;
    int defaultUseable;
};
constexpr RecipientKind kModified{"Modified", 1};
constexpr RecipientKind kFix{"Fix", 1};
constexpr RecipientKind kRecognised{"Erkannt", 0};
constexpr RecipientKind kCatchAll{"CatchAll", 1};

std::string WithoutBlanks(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c != ' ') result += c;
    }
    return result;
}

void LogWarning(const std::string& text, int code) { AddInfoToLog(kLogWarning, text, code); }
void LogInfo(const std::string& text) { AddInfoToLog(kLogInformation, text); }

// ---- A copy's data file ----------------------------------------------------------------

// The incoming data file's text for its copies: every line as it is, except "Stage" of
// section "Status" (only an unfinished incoming pair carries it) and any "To" and
// "DefaultUseable" of section "Send", which the copy gets anew.
class CopyDataText {
  public:
    explicit CopyDataText(const std::string& incoming) : text_(incoming) {
        platform::IniBatch shared;
        shared.DeleteKeyEverywhere("Status", "Stage");
        shared.DeleteKeyEverywhere("Send", "To");
        shared.DeleteKeyEverywhere("Send", "DefaultUseable");
        text_.Apply(shared);  // deletions of fixed keys are never refused
    }

    std::string For(const std::string& recipient, int defaultUseable) const {
        platform::IniText copy = text_;
        platform::IniBatch own;
        own.WriteString("Send", "To", recipient);
        own.WriteString("Send", "DefaultUseable", std::to_string(defaultUseable));
        copy.Apply(own);  // fixed keys; a value loses its line breaks
        return copy.Text();
    }

  private:
    platform::IniText text_;
};

// ---- Recipients ----------------------------------------------------------------------

// Rule 3: the bare addresses of the named headers, or of To and Cc.
void AddressesFromHeaders(const POPStructTag& record, const ConfigStructTag& settings, EmailClass& mail,
                          CStringListEasy& recipients) {
    CStringListEasy names;
    if (!record.Header.empty()) {
        SplitStringToList(record.Header, " ", names, true);
    } else if (!settings.Header.empty()) {
        SplitStringToList(settings.Header, " ", names, true);
    }
    if (!names.IsEmpty()) {
        for (const std::string& name : names) {
            const std::string value = mail.GetHeader(name);
            if (value.empty()) continue;
            for (const AddressEntry& entry : ParseAddressList(value)) recipients.AddTail(entry.addrSpec);
        }
        return;
    }
    for (int i = 0; i < mail.GetToCount(); ++i)
        recipients.AddTail(EmailClass::GetAdressOnly(mail.GetToAdress(i)));
    for (int i = 0; i < mail.GetCcCount(); ++i)
        recipients.AddTail(EmailClass::GetAdressOnly(mail.GetCcAdress(i)));
}

// An address named twice (To and Cc, twice in one list, in another letter case) would get
// two identical copies: each keeps its first place only. Entries are compared as their
// plain address, without display name, angle brackets or blanks, and without regard to case.
void KeepEachAddressOnce(CStringListEasy& recipients) {
    std::set<std::string> seen;
    for (int i = 0; i < recipients.GetCount();) {
        const std::string& entry = recipients[static_cast<size_t>(i)];
        const std::string address = platform::AsciiLowerCopy(WithoutBlanks(AddrSpecOf(entry)));
        if (address.empty() || seen.insert(address).second) {
            ++i;
            continue;
        }
        LogInfo(FormatText("Der Empfaenger '%s' ist mehrfach genannt und erhaelt eine Mail",
                           EscapeControls(entry).c_str()));
        recipients.RemoveAt(i);
    }
}

// Step 6: only addresses that a configured server lists stay. A server that cannot be
// reached is asked once per sorting; the further addresses it serves take its answer.
void CheckRecognisedAddresses(CStringListEasy& recipients) {
    std::map<int, std::string> unreachable;  // list position -> error text
    for (int i = 0; i < recipients.GetCount();) {
        const std::string address = WithoutBlanks(recipients[static_cast<size_t>(i)]);
        const std::string shown = EscapeControls(address);  // from the mail: may hold line breaks
        SMTPStructTag server;
        int position = -1;
        if (FindSMTPServer(GetDomain(address), server, 0, &position) == 0) {
            LogInfo(FormatText("Der Empfaenger '%s' (%s) wird ignoriert", shown.c_str(), "erkannt"));
            recipients.RemoveAt(i);
            continue;
        }
        const std::string cause = FormatText("CheckAdress %s:%d", server.Server.c_str(), server.Port);
        const auto known = unreachable.find(position);
        std::string error;
        int noticeCode = 0;
        if (known != unreachable.end()) {
            error = known->second;  // one notice covers every address of this server
        } else if (CheckAdress(address, server, error) == 0) {
            EndNoticeEpisode(cause);
            LogInfo(FormatText("Der Empfaenger '%s' (%s) wurde vom SMTP-Server akzeptiert", shown.c_str(),
                               "erkannt"));
            ++i;
            continue;
        } else {
            unreachable.emplace(position, error);
            noticeCode = EpisodeNoticeCode(cause, error, kMsgProcessAddressCheckFailed);
        }
        AddInfoToLog(
            kLogWarning,
            FormatText("Der Empfaenger '%s' (%s) konnte nicht auf dem SMTP-Server ueberprueft werden (%s)",
                       shown.c_str(), "erkannt", error.c_str()),
            noticeCode);
        ++i;
    }
}

// The copy's path for number n: the incoming path without `extensionLength` characters,
// "_", n and the extension; copies of an incoming pair go to Queue/Queue.
std::string CopyPath(const std::string& path, size_t extensionLength, int n, const char* extension) {
    std::string copy = path.substr(0, path.size() >= extensionLength ? path.size() - extensionLength : 0) +
                       "_" + std::to_string(n) + "." + extension;
    ReplaceInString(copy, ProgramPaths.QueueTempDir, ProgramPaths.QueueQueueDir);
    return copy;
}

// The recipients of a mail by the first rule that gives any: the addresses an external
// program wrote ("Modify"/"Adress"), the mailbox's fixed addresses, the checked addresses
// of the headers, then the catch-all. The rule's kind, or std::nullopt when none gives any.
std::optional<RecipientKind> FindRecipients(const POPStructTag& record, EmailClass* mail,
                                            const std::string& infoFile, const ConfigStructTag& settings,
                                            CStringListEasy& recipients) {
    // An external program may just have written "Modify" into the data file in place.
    platform::IniForget(infoFile);
    RecipientKind kind = kRecognised;
    const std::string modified =
        platform::GetPrivateProfileString("Modify", "Adress", "", kWholeValue, infoFile);
    if (!modified.empty()) {
        SplitStringToList(modified, " ", recipients, true);
        KeepEachAddressOnce(recipients);
        kind = kModified;
    } else if (record.SentToType == kSendToFixedAddress) {
        SplitStringToList(record.SendToAdress, " ", recipients, true);
        KeepEachAddressOnce(recipients);
        kind = kFix;
    } else {
        if (mail) AddressesFromHeaders(record, settings, *mail, recipients);
        KeepEachAddressOnce(recipients);  // before the check: one question per address
        CheckRecognisedAddresses(recipients);
    }
    if (!recipients.IsEmpty()) return kind;
    SplitStringToList(record.Catchall.empty() ? settings.Catchall : record.Catchall, " ", recipients, true);
    KeepEachAddressOnce(recipients);
    if (recipients.IsEmpty()) return std::nullopt;
    return kCatchAll;
}

// The incoming pair's two files, read once for the first copy; a failure fails each copy
// in turn.
class IncomingFiles {
  public:
    IncomingFiles(const std::string& mailFile, const std::string& infoFile)
        : mailFile_(mailFile), infoFile_(infoFile) {}

    enum class Copy { Made, Failed, WriteFailed };

    // Writes the copy for one recipient: its data file complete, then its mail file.
    Copy Write(const std::string& recipient, int defaultUseable, const std::string& copyMail,
               const std::string& copyInfo) {
        ReadOnce();
        const platform::ReplaceOptions deferred{platform::Durability::Deferred, false, std::nullopt};
        // A copy that cannot be written (a full disk, say) is no verdict on the mail: no copy
        // of it stays, and it is fetched or picked up again.
        const auto writeFailed = [&](const std::string& from, const std::string& to) {
            const int error = errno;
            LogIncomingWriteFailure(FormatText("Die Datei '%s' konnte nicht nach '%s' kopiert werden (%s)",
                                               from.c_str(), to.c_str(), GetSystemErrorText(error).c_str()),
                                    kMsgProcessFileCopyFailed);
            RemoveCopiesOfIncomingMail(mailFile_);
            return Copy::WriteFailed;
        };
        int error = dataReadError_;
        if (error == 0 &&
            !platform::ReplaceFileContent(copyInfo, data_->For(recipient, defaultUseable), deferred)) {
            return writeFailed(infoFile_, copyInfo);
        }
        if (error != 0) {
            LogWarning(FormatText("Die Datei '%s' konnte nicht nach '%s' kopiert werden (%s)",
                                  infoFile_.c_str(), copyInfo.c_str(), GetSystemErrorText(error).c_str()),
                       kMsgProcessFileCopyFailed);
            return Copy::Failed;
        }
        CrashPoint("copy-data-written");

        error = mailReadError_;
        if (error == 0 && !platform::ReplaceFileContent(copyMail, mail_, deferred))
            return writeFailed(mailFile_, copyMail);
        if (error != 0) {
            LogWarning(FormatText("Die Datei '%s' konnte nicht nach '%s' kopiert werden (%s)",
                                  mailFile_.c_str(), copyMail.c_str(), GetSystemErrorText(error).c_str()),
                       kMsgProcessFileCopyFailed);
            if (unlink(copyInfo.c_str()) != 0 && errno != ENOENT) {
                LogWarning(FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", copyInfo.c_str(),
                                      GetSystemErrorText(errno).c_str()),
                           kMsgProcessFileDeleteFailed);
            }
            return Copy::Failed;
        }
        CrashPoint("copy-written");
        return Copy::Made;
    }

  private:
    void ReadOnce() {
        if (read_) return;
        read_ = true;
        std::string incomingData;
        dataReadError_ = ReadWholeFile(infoFile_, incomingData);
        data_.emplace(incomingData);
        mailReadError_ = ReadWholeFile(mailFile_, mail_);
    }

    const std::string& mailFile_;
    const std::string& infoFile_;
    bool read_ = false;
    int dataReadError_ = 0, mailReadError_ = 0;
    std::optional<CopyDataText> data_;
    std::string mail_;
};

}  // namespace

int SortEmail(const POPStructTag& record, EmailClass* mail, const std::string& mailFile,
              const std::string& infoFile, const std::string& mailName) {
    TraceScope trace(
        "SortEmail",
        FormatText("_POPStruct->Description = %s, _MessageEMLFileName = %s, _MessageInfoFileName = %s",
                   record.Description.c_str(), mailFile.c_str(), infoFile.c_str()));
    const auto config = CurrentConfig();

    AddEmptyLogLine();
    LogInfo(FormatText("Fuer die Email '%s' werden die Empfaenger ermittelt", mailFile.c_str()));
    if (mail) {
        std::string summary;
        LogMailSummary(*mail, &summary, 0);
    }

    CStringListEasy recipients;
    const std::optional<RecipientKind> found =
        FindRecipients(record, mail, infoFile, config->Settings, recipients);
    if (!found) {
        AddInfoToLog(kLogInformation, "Es konnten keine Empfaenger ermittelt werden", kMsgProcessNoRecipient);
        return 0;
    }
    const RecipientKind kind = *found;

    IncomingFiles incoming(mailFile, infoFile);
    int n = 0;
    bool failed = false;
    int made = 0;
    for (const std::string& recipient : recipients) {
        if (recipient.empty()) continue;
        SMTPStructTag server;
        if (FindSMTPServer(GetDomain(recipient), server, kind.defaultUseable) == 0) {
            LogInfo(FormatText("Der Empfaenger '%s' (%s) wird ignoriert", EscapeControls(recipient).c_str(),
                               kind.word));
            continue;
        }
        // A failed copy keeps its number: the names of the others do not depend on it.
        const std::string copyMail = CopyPath(mailFile, 4, n, "EML");
        const std::string copyInfo = CopyPath(infoFile, 5, n, "info");
        ++n;

        const std::string line = FormatText("Fuer den Empfaenger '%s' (%s) wird eine Mail erzeugt '%s'",
                                            EscapeControls(recipient).c_str(), kind.word, copyMail.c_str());
        LogInfo(line);
        AddInfoToMailLog("Email erzeugt", mailName, line);

        // The mail file first, so a copy of an earlier sorting is never seen half replaced.
        unlink(copyMail.c_str());
        unlink(copyInfo.c_str());
        platform::IniForget(copyInfo);

        switch (incoming.Write(recipient, kind.defaultUseable, copyMail, copyInfo)) {
            case IncomingFiles::Copy::Made:
                ++made;
                break;
            case IncomingFiles::Copy::Failed:
                failed = true;
                break;
            case IncomingFiles::Copy::WriteFailed:
                return kSortWriteFailed;
        }
    }

    // Recipients without any copy (no server for any of them) are as undeliverable as a
    // failed copy: the archive would hide the mail from the administrator.
    if (failed || made == 0) {
        LogWarning(FormatText("Die Datei '%s' wird in den BadMail-Ordner verschoben", mailFile.c_str()),
                   kMsgProcessMovedToBadMail);
        return 0;
    }
    return 1;
}

void RemoveCopiesOfIncomingMail(const std::string& mailFile) {
    const std::string first = CopyPath(mailFile, 4, 0, "EML");
    const std::string folder = platform::FolderOf(first);
    const std::string prefix = first.substr(folder.size(), first.size() - folder.size() - 5);  // "<base>_"
    std::vector<std::string> mails;
    std::vector<std::string> datas;
    for (const std::string& entry : platform::SortedFolderNames(folder)) {
        const size_t dot = entry.rfind('.');
        if (!entry.starts_with(prefix) || dot == std::string::npos || dot == prefix.size() ||
            entry.find_first_not_of("0123456789", prefix.size()) != dot) {
            continue;
        }
        if (!IsRegularFile(folder + entry)) continue;
        if (IsMailFileName(entry)) {
            mails.push_back(folder + entry);
        } else if (EqualsIgnoringCase(std::string_view(entry).substr(dot), ".info")) {
            datas.push_back(folder + entry);
        }
    }
    // The mail files first: a queued mail file without its data file goes to the bad-mail folder.
    mails.insert(mails.end(), datas.begin(), datas.end());
    for (const std::string& path : mails) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogWarning(FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", path.c_str(),
                                  GetSystemErrorText(errno).c_str()),
                       kMsgProcessFileDeleteFailed);
        }
        platform::IniForget(path);
    }
}

int SortEmailFromFile(const std::string& mailFile, const std::string& infoFile) {
    platform::IniForget(infoFile);
    // A copy that has "Send" was sorted already; its recipient is unusable and sorting it
    // again would only repeat that. The caller moves it to the bad-mail folder.
    for (const std::string& section : platform::GetPrivateProfileSectionNames(infoFile)) {
        if (EqualsIgnoringCase(section, "Send")) return 0;
    }
    ConfigStructTag settings = CurrentConfig()->Settings;
    POPStructTag record;
    if (ReadPOPStruct(settings, 0, record, infoFile) == 0) return 0;
    const std::string name = GetMailInfoKey(mailFile);
    EmailClass mail;
    if (!mail.LoadEmailFromFile(mailFile).empty()) return 0;
    return SortEmail(record, &mail, mailFile, infoFile, name) == 1 ? 1 : 0;
}
