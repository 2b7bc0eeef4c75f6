// The send run: every queued copy in Queue/Queue to its one recipient.
//
// A copy that was sent is never sent again because a later step failed: when its move to
// the archive fails, its data file gets "Send"/"Delivered" 1 (and this process remembers
// the copy), and later runs only retry the move. A copy that was given up (its try limit
// reached, or undeliverable) is likewise never sent or reported again because its move to
// the bad-mail folder failed: its data file gets "Send"/"GivenUp" 1. Where the data file
// takes no mark (or is missing), the copy's history entry keeps the verdict instead.
#include "service/SendQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "mail/MailClasses_SMTP.h"
#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/Ini.h"
#include "service/DroppedMails.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"
#include "service/SortMail.h"
#include "service/StoreMail.h"

namespace {

constexpr const char* kSendErrorSection = "SendError";
// A verdict ("Delivered" or "GivenUp") whose mark the copy's data file did not take.
constexpr const char* kVerdictSection = "SendVerdict";
constexpr const char* kDeliveredKey = "Delivered";
constexpr const char* kGivenUpKey = "GivenUp";

// Address lists and tags are read whole: a value cut at a buffer width could end in
// another valid address.
constexpr size_t kWholeValue = std::numeric_limits<size_t>::max();

// What one send run learns as it goes.
struct SendRun {
    // Servers that gave no connection or let a wait run out: a dead or hung server costs
    // one time-out per run, not one per queued copy.
    std::set<std::string> unreachableServers;
};

// Copies this process sent or gave up whose move out of the queue failed, as (key of the
// verdict, mail file); kept apart from the data file, which may not have been writable either.
std::mutex verdictMutex;
std::set<std::pair<std::string, std::string>> verdictCopies;

void Info(const std::string& text) { AddInfoToLog(kLogInformation, text); }
void Warn(const std::string& text, int code) { AddInfoToLog(kLogWarning, text, code); }

std::string ReadWhole(const platform::IniSnapshot& data, const char* section, const char* key) {
    return data.GetString(section, key, "", kWholeValue);
}

// The queued mail files: "*.EML" without regard to case, regular files only, in byte order
// of their names so that every run takes them in the same order.
std::vector<std::string> QueuedMailFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : platform::SortedFolderNames(folder)) {
        if (IsMailFileName(name) && !platform::IsInternalFileName(name) && IsRegularFile(folder + name))
            names.push_back(name);
    }
    return names;
}

// One server as the unreachable list knows it.
std::string ServerKey(const SMTPStructTag& server) {
    return IntToString(server.id) + "|" + server.Server + "|" + IntToString(server.Port) + "|" +
           server.Username;
}

// Whether a run reached the verdict `key` ("Delivered" or "GivenUp") for the copy already:
// this process, the data file or the history (`kept`) says so.
bool VerdictBefore(const char* key, const std::string& mailFile, const platform::IniSnapshot& data,
                   const std::string& kept) {
    {
        std::lock_guard lock(verdictMutex);
        if (verdictCopies.count({key, mailFile}) != 0) return true;
    }
    return data.GetInt("Send", key, 0) == 1 || kept == key;
}

void LogDataFileWriteFailure(const std::string& file, int error) {
    Warn(FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)", file.c_str(),
                    GetSystemErrorText(error).c_str()),
         kMsgSendSettingsFileFailed);
}

// A history write of the copy; a failure is logged (3035) unless `quiet`.
bool WriteCopyHistory(const char* section, const std::string& name, const std::optional<std::string>& value,
                      bool quiet = false) {
    if (WriteHistoryValueNow(section, name, value)) return true;
    const int error = errno;
    if (!quiet) LogDataFileWriteFailure(ResolveHistoryFile(name), error);
    return false;
}

// A sent or given-up copy that is still in the queue: its data file says so, durably,
// before the run goes on, so no later run sends or reports it again. Where the data file
// takes no mark, the copy's history entry keeps the verdict across restarts.
void RecordVerdict(const char* key, const std::string& name, const std::string& mailFile,
                   const std::string& infoFile) {
    bool knownBefore = false;
    {
        std::lock_guard lock(verdictMutex);
        knownBefore = !verdictCopies.insert({key, mailFile}).second;
    }
    // A mail file that left the queue needs no mark; a data file is never made anew.
    if (!IsRegularFile(mailFile)) return;
    const bool hasDataFile = IsRegularFile(infoFile);
    if (hasDataFile && platform::GetPrivateProfileInt("Send", key, 0, infoFile) == 1) return;
    // Kept by the history since an earlier run, which reported what failed.
    const bool kept = ReadHistoryValue(kVerdictSection, name) == key;
    knownBefore = knownBefore || kept;
    // Every run tries the write again; a failure is reported once per copy.
    if (hasDataFile &&
        platform::WritePrivateProfileString("Send", key, "1", infoFile, platform::Durability::Now))
        return;
    const int error = errno;
    if (!kept) WriteCopyHistory(kVerdictSection, name, std::string(key), knownBefore);
    if (hasDataFile && !knownBefore) LogDataFileWriteFailure(infoFile, error);
}

// MoveMail of a copy from Queue/Queue; a file that is not there is not moved (a copy
// without data file goes to the bad-mail folder without a failed move of it).
bool MoveCopy(const std::string& mailFile, const std::string& infoFile, const std::string& toFolder) {
    // A folder that takes nothing (full, say) fails every copy of every run: the
    // postmaster hears of it once, until a move there succeeds again.
    const std::string episode = "send queue move to " + toFolder;
    return MoveMail(IsRegularFile(mailFile) ? mailFile : std::string(),
                    IsRegularFile(infoFile) ? infoFile : std::string(), ProgramPaths.QueueQueueDir, toFolder,
                    &episode);
}

// The copy's failed tries in the history, or none; a failed write is logged.
void WriteSendErrorCount(const std::string& name, const std::optional<std::string>& count) {
    WriteCopyHistory(kSendErrorSection, name, count);
}

// The copy has left the queue: a message fetched again later must not inherit its count.
void CopyLeftQueue(const std::string& name, const std::string& mailFile) {
    {
        std::lock_guard lock(verdictMutex);
        verdictCopies.erase({kDeliveredKey, mailFile});
        verdictCopies.erase({kGivenUpKey, mailFile});
    }
    if (!ReadHistoryValue(kSendErrorSection, name).empty()) WriteSendErrorCount(name, std::nullopt);
    if (!ReadHistoryValue(kVerdictSection, name).empty())
        WriteCopyHistory(kVerdictSection, name, std::nullopt);
}

// One copy in Queue/Queue.
struct QueuedCopy {
    std::string name;  // the mail file's name without ".EML"
    std::string mailFile;
    std::string infoFile;
};

enum class Verdict { Sent, GivenUp };

// Moves a copy with its verdict out of the queue: a sent one to the archive, one given up
// to the bad-mail folder. While that move fails, the verdict is recorded so that later
// runs only retry the move. True when the copy left the queue.
bool MoveCopyOut(Verdict verdict, const QueuedCopy& copy) {
    const bool sent = verdict == Verdict::Sent;
    if (!MoveCopy(copy.mailFile, copy.infoFile,
                  sent ? ProgramPaths.QueueArchivDir : ProgramPaths.QueueBadDir)) {
        RecordVerdict(sent ? kDeliveredKey : kGivenUpKey, copy.name, copy.mailFile, copy.infoFile);
        return false;
    }
    CopyLeftQueue(copy.name, copy.mailFile);
    return true;
}

// DeliveredBefore or GivenUpBefore when an earlier run reached a verdict for the copy, else
// none.
std::optional<SendResult> EarlierVerdict(const std::string& name, const std::string& mailFile,
                                         const platform::IniSnapshot& data) {
    const std::string kept = ReadHistoryValue(kVerdictSection, name);
    if (VerdictBefore(kDeliveredKey, mailFile, data, kept)) return SendResult::DeliveredBefore;
    if (VerdictBefore(kGivenUpKey, mailFile, data, kept)) return SendResult::GivenUpBefore;
    return std::nullopt;
}

// Loads the queued mail with the subject tag of its data file. False (logged) when the
// copy cannot be sent at all.
bool LoadQueuedCopy(const std::string& name, const std::string& mailFile, const std::string& infoFile,
                    const platform::IniSnapshot& data, EmailClass& mail) {
    struct stat st {};
    if (stat(infoFile.c_str(), &st) != 0) {
        const int error = errno;
        Warn(FormatText(
                 "Fuer die Email '%s' konnte die Datendatei '%s' nicht gefunden werden (%s). Sie wird in "
                 "den BadMail-Ordner verschoben",
                 name.c_str(), infoFile.c_str(), GetSystemErrorText(error).c_str()),
             kMsgSendDataFileFailed);
        return false;
    }

    const std::string loadError = mail.LoadEmailFromFile(mailFile);
    if (!loadError.empty()) {
        Warn(FormatText("Die Email '%s' konnte nicht geladen werden (%s). Sie wird in den BadMail-Ordner "
                        "verschoben",
                        name.c_str(), loadError.c_str()),
             kMsgSendDataFileFailed);
        return false;
    }

    // Only the text that is sent gets the tag; the queued file stays as it is.
    const std::string tag = ReadWhole(data, "Modify", "Subject");
    if (!tag.empty()) {
        const std::string oldSubject = mail.GetSubject();
        const std::string newSubject = tag + oldSubject;
        Info(FormatText("Der Betreff der Email '%s' wird von '%s' in '%s' geändert", name.c_str(),
                        EscapeControls(oldSubject).c_str(), EscapeControls(newSubject).c_str()));
        mail.SetSubject(newSubject);
    }
    return true;
}

// The copy's recipient from its data file; a copy without one is sorted again first. False
// (logged) when it still has none.
bool ReadRecipient(const std::string& name, const std::string& mailFile, const std::string& infoFile,
                   const platform::IniSnapshot& data, std::string& recipient, int& defaultUseable) {
    recipient = ReadWhole(data, "Send", "To");
    defaultUseable = data.GetInt("Send", "DefaultUseable", 0);
    if (!recipient.empty()) return true;
    if (SortEmailFromFile(mailFile, infoFile) == 1) {
        // The new copies must be durable before this one leaves the queue.
        platform::SyncPendingWrites();
        const platform::IniSnapshot sorted(infoFile);
        recipient = ReadWhole(sorted, "Send", "To");
        defaultUseable = sorted.GetInt("Send", "DefaultUseable", 0);
    }
    if (!recipient.empty()) return true;
    Warn(FormatText("Die Email '%s' enthaelt keinen Empfaenger und wird in den Bad Mail-Order verschoben",
                    name.c_str()),
         kMsgSendNoRecipients);
    return false;
}

// Hands the loaded mail to `server` and logs the outcome; a server that was not reached or
// let a wait run out joins the run's unreachable ones.
SendResult Transmit(const std::string& name, EmailClass& mail, const std::string& recipient,
                    SMTPStructTag& server, const std::string& serverKey, SendRun* run) {
    SetLastRuntime(server.Description);
    Info(FormatText("Fuer den Versand an '%s' wird der SMTP-Server '%s' verwendet",
                    EscapeControls(recipient).c_str(), server.Description.c_str()));
    const std::string sender = server.FakeSender == 1 ? recipient : std::string();

    std::string error;
    SendResult result = SendResult::Retry;
    int64_t size = 0;
    bool timedOut = false;
    {
        const std::string text = mail.GetText();
        // Header and body, without the blank line between them.
        size = static_cast<int64_t>(mail.GetContentLength());
        mail.ClearMessage();  // one copy of a large mail in memory is enough
        result = SendMail(sender, recipient, server, text, error, 0, &timedOut);
    }

    if (result == SendResult::Sent) {
        Info(FormatText("Die Email '%s' wurde erfolgreich versandt", name.c_str()));
        CountSentMail(size);
    } else if ((result == SendResult::Retry || result == SendResult::NoConnection) &&
               StopRequested.load() == 0) {
        // A server that was not reached is a warning too, so its run record says "Fehler".
        Warn(FormatText("Die Email '%s' konnte nicht versandt werden (%s)", name.c_str(), error.c_str()), 0);
        if ((result == SendResult::NoConnection || timedOut) && run)
            run->unreachableServers.insert(serverKey);
    }
    SetLastRuntime("");
    return result;
}

// Whether the copy's server is one this run found unreachable, by its data file alone: such
// a copy costs neither its mail text nor log lines, only its mail-log entry (without the
// summary of a mail that was not loaded). A copy without a recipient takes the long way.
bool KnownUnreachable(const SendRun& run, const platform::IniSnapshot& data, std::string& recipient) {
    if (run.unreachableServers.empty()) return false;
    const std::string to = ReadWhole(data, "Send", "To");
    if (to.empty()) return false;
    SMTPStructTag server;
    const int defaultUseable = data.GetInt("Send", "DefaultUseable", 0);
    if (FindSMTPServer(GetDomain(to), server, defaultUseable) == 0) return false;
    if (run.unreachableServers.count(ServerKey(server)) == 0) return false;
    recipient = to;
    return true;
}

SendResult SendCopy(const std::string& mailName, const std::string& mailFile, const std::string& infoFile,
                    std::string& recipient, std::string& summary, SendRun* run) {
    TraceScope trace("SendEmailFromFile",
                     FormatText("_EmailName = %s, _MessageEMLFileName = %s, _MessageInfoFileName = %s",
                                mailName.c_str(), mailFile.c_str(), infoFile.c_str()));
    // One version of the data file for all that this send reads of it: nothing writes it
    // meanwhile but a new sorting, after which it is read again.
    const platform::IniSnapshot data(infoFile);
    if (const std::optional<SendResult> verdict = EarlierVerdict(mailName, mailFile, data)) {
        recipient = ReadWhole(data, "Send", "To");
        return *verdict;
    }

    if (run && KnownUnreachable(*run, data, recipient)) return SendResult::NoConnection;

    AddEmptyLogLine();
    const int failures = StringToInt(ReadHistoryValue(kSendErrorSection, mailName));
    Info(FormatText("Die Email '%s' wird versendet (%i. Versuch)", mailName.c_str(), failures + 1));

    EmailClass mail;
    if (!LoadQueuedCopy(mailName, mailFile, infoFile, data, mail)) return SendResult::Undeliverable;
    LogMailSummary(mail, &summary, 0);
    LogEmailAttachments(mail);

    int defaultUseable = 0;
    if (!ReadRecipient(mailName, mailFile, infoFile, data, recipient, defaultUseable))
        return SendResult::Undeliverable;

    SMTPStructTag server;
    if (FindSMTPServer(GetDomain(recipient), server, defaultUseable) == 0) {
        Warn(FormatText(
                 "Fuer den Empfaenger '%s' wurde kein gueltiger SMTP-Server gefunden. Die Email wird in "
                 "den BadMail-Ordner verschoben",
                 EscapeControls(recipient).c_str()),
             kMsgSendNoValidSmtpServer);
        return SendResult::Undeliverable;
    }
    const std::string serverKey = ServerKey(server);
    // Reported once already in this run; trying again would only wait for the time-out.
    if (run && run->unreachableServers.count(serverKey) != 0) return SendResult::NoConnection;
    // A stored password that did not decrypt is never sent as an empty one: the copy waits,
    // and the run tells it once.
    if (UnreadableLogin(server)) {
        AddInfoToLog(kLogError,
                     FormatText("Das Kennwort des SMTP-Servers '%s' kann nicht entschluesselt werden (die "
                                "Schluesseldatei enthaelt einen anderen Schluessel). Es wird keine Anmeldung "
                                "versucht",
                                server.Description.c_str()));
        if (run) run->unreachableServers.insert(serverKey);
        return SendResult::NoConnection;
    }
    return Transmit(mailName, mail, recipient, server, serverKey, run);
}

// What the run does with a copy after its send: a sent copy goes to the archive, one given
// up to the bad-mail folder, a failed one counts a try (and is given up at the limit). True
// when the copy left the queue.
bool SettleCopy(const QueuedCopy& copy, SendResult result, const std::string& recipient,
                const std::string& summary, int maxTry) {
    const std::string& name = copy.name;
    switch (result) {
        case SendResult::Sent:
        case SendResult::DeliveredBefore:
            if (result == SendResult::Sent)
                AddInfoToMailLog("Versand an " + EscapeControls(recipient) + " erfolgreich", name, summary);
            Info(FormatText("Verschieben der Email '%s' ins Archiv", name.c_str()));
            return MoveCopyOut(Verdict::Sent, copy);

        case SendResult::Retry: {
            AddInfoToMailLog("Versand an " + EscapeControls(recipient) + " wird wiederholt", name, summary);
            if (maxTry <= 0) return MoveCopyOut(Verdict::GivenUp, copy);
            const int count = StringToInt(ReadHistoryValue(kSendErrorSection, name)) + 1;
            if (count < maxTry) {
                WriteSendErrorCount(name, IntToString(count));
                return false;
            }
            Warn(
                "Der Grenzwert fuer den Fehlerzaehler wurde erreicht. Die Email wird in den BadMail-Ordner "
                "verschoben",
                kMsgSendErrorLimitReached);
            return MoveCopyOut(Verdict::GivenUp, copy);
        }

        case SendResult::Undeliverable:
            AddInfoToMailLog("Versand an " + EscapeControls(recipient) + " fehlgeschlagen", name, summary);
            return MoveCopyOut(Verdict::GivenUp, copy);

        case SendResult::GivenUpBefore:
            Info(FormatText("Verschieben der Email '%s' in den BadMail-Ordner", name.c_str()));
            return MoveCopyOut(Verdict::GivenUp, copy);

        case SendResult::NoConnection:
            break;
    }
    AddInfoToMailLog("SMTP Server nicht erreicht", name, summary);
    return false;
}

}  // namespace

void ActionCheckSend() {
    TraceScope trace("ActionCheckSend", "");
    // What a crash of the last process left behind is finished before anything else.
    RecoverUnfinishedMailsOnce();
    SearchUnhandledMails();
    SendMails();
}

SendResult SendEmailFromFile(const std::string& mailName, const std::string& mailFile,
                             const std::string& infoFile, std::string& recipient, std::string& summary) {
    return SendCopy(mailName, mailFile, infoFile, recipient, summary, nullptr);
}

void ForgetSendVerdictsForTests() {
    std::lock_guard lock(verdictMutex);
    verdictCopies.clear();
}

void SendMails() {
    TraceScope trace("SendMails", "");
    const auto config = CurrentConfig();
    if (config->SMTPServers.empty()) {
        Info("Es sind keine SMTP-Server definiert");
        return;
    }
    const std::string& queue = ProgramPaths.QueueQueueDir;
    const std::vector<std::string> files = QueuedMailFiles(queue);
    if (files.empty()) return;

    Info("Es wird nach zu senden Mails gesucht");
    BeginHistoryRun();
    const int maxTry = config->Settings.SendMaxTry;
    SendRun run;
    bool moved = false;

    for (const std::string& file : files) {
        if (StopRequested.load() != 0) break;
        QueuedCopy copy{file.substr(0, file.size() - 4), queue + file, {}};
        copy.infoFile = InfoFileOfMailFile(copy.mailFile);
        std::string recipient;
        std::string summary;

        const SendResult result = SendCopy(copy.name, copy.mailFile, copy.infoFile, recipient, summary, &run);
        // A stop leaves the copy as it is, unless it was sent: that one must not go out again.
        if (StopRequested.load() != 0 && result != SendResult::Sent && result != SendResult::DeliveredBefore)
            break;

        if (SettleCopy(copy, result, recipient, summary, maxTry)) moved = true;
    }

    // The run's counts go into the history files once, not with every copy (their journals
    // keep them until then).
    WritePendingHistory(false);
    // The moves out of the queue are made durable once per run; a crash before that may
    // at worst send a copy twice, never lose it.
    if (moved) platform::SyncPendingWrites();
    RemoveWrittenHistoryJournals();
    Info("Der Versand der Mails ist abgeschlossen");
}
