// Storing a downloaded mail as a pair in Queue/Temp, and the attachment check.
//
// What each step makes true on disk (durable at the next sync point):
//   data file renamed into place  - a complete record with "Stage" (stored; sorted with
//                                   "Target" Bad for a mail that cannot be checked),
//                                   no mail file yet:
//                                   recovery removes it as an orphan;
//   mail file renamed into place  - a complete pair that recovery finishes;
//   "Stage" extern / sorted       - how far the way went, so recovery neither runs the
//                                   external programs twice nor adds a copy.
// The pair leaves Queue/Temp only at CommitIncomingMails, after its history entries and
// copies are durable; only then may the message be deleted on the server.
#include "service/StoreMail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/ServiceClock.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "mail/HeaderSyntax.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"
#include "platform/Text.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"

namespace {

// The extension of a name the test acts on: after the last dot, which must be neither
// missing nor the first character. Sets `stem` to the name before that dot.
bool SplitExtension(const std::string& name, std::string& stem, std::string& extension) {
    const size_t dot = name.rfind('.');
    if (name.empty() || dot == std::string::npos || dot == 0) return false;
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
    return true;
}

// Whether ".<extension>." occurs in the list pattern; letter case does not count, as
// Windows, where most attachments are opened, ignores it too.
bool ExtensionListed(const std::string& listPattern, const std::string& extension) {
    return listPattern.find("." + platform::AsciiLowerCopy(extension) + ".") != std::string::npos;
}

// The name as Windows saves it: trailing blanks and dots are dropped there, so
// "x.exe." and "x.exe " are programs as well.
std::string WindowsSavedName(const std::string& name) {
    size_t end = name.size();
    while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
    return name.substr(0, end);
}

// A part whose names include one with a listed extension, and the first such name split;
// or a part whose name or parameters readers may read differently (`unclear`).
struct ListedPart {
    size_t part;
    std::string stem;
    std::string extension;
    std::string name;
    bool unclear = false;
};

// A name for a part the check cannot read clearly: its first reading without control
// characters, quotes, angle brackets and trailing blanks of any kind; "Anhang" when nothing
// is left. The extension, when there is one, is split off as for a listed name.
ListedPart UnclearPart(size_t index, const MIMEPart& part) {
    std::string name;
    const std::string& first = !part.CheckName.empty()    ? part.CheckName
                               : !part.CheckNames.empty() ? part.CheckNames.front()
                                                          : part.FileName;
    for (const char c : first) {
        if (platform::IsAsciiControl(c) || c == '<' || c == '>' || c == '"' || c == '\\' || c == '`')
            continue;
        if (c == '?' && !name.empty() && name.back() == '=') continue;  // no encoded word is left
        name += c;
    }
    while (!name.empty() && (NameIsUnclear(name) || name.back() == ' ' || name.back() == '.')) {
        // A blank-like character at the end may take several bytes: drop them all.
        do {
            name.pop_back();
        } while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xc0) == 0x80);
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xc0) name.pop_back();
    }
    if (name.empty()) name = "Anhang";
    name = AsUtf8(name);
    ListedPart entry{index, "", "", name, true};
    if (!SplitExtension(name, entry.stem, entry.extension)) {
        entry.stem = name;
        entry.extension.clear();
    }
    return entry;
}

// A name's text as the check gives it out: in UTF-8 (a name in another charset converted),
// without control characters, which readers drop or cut the name at.
std::string GivenText(const std::string& text) {
    std::string given = AsUtf8(text);
    std::erase_if(given, [](char c) { return platform::IsAsciiControl(c); });
    return given;
}

// Whether `name` is one the check itself gave, as written or with its encoded words decoded
// (a name that is not plain ASCII goes out encoded).
bool IsGivenName(const std::string& name, const std::vector<std::string>& given) {
    return std::find(given.begin(), given.end(), name) != given.end() ||
           (name.find("=?") != std::string::npos &&
            std::find(given.begin(), given.end(), DecodeEncodedWords(name)) != given.end());
}

// Whether `name` has a listed extension, as written or as Windows saves it; `entry` gets
// the name split.
bool NameListed(const std::string& listPattern, const std::string& name, ListedPart& entry) {
    entry.name = name;
    if (SplitExtension(name, entry.stem, entry.extension) && ExtensionListed(listPattern, entry.extension))
        return true;
    const std::string saved = WindowsSavedName(name);
    return saved != name && SplitExtension(saved, entry.stem, entry.extension) &&
           ExtensionListed(listPattern, entry.extension);
}

// The first of `names` with a listed extension, split; a UTF-8 one is preferred, as it gives
// the new name. False when none is listed.
bool FindListedName(const std::vector<std::string>& names, const std::string& listPattern,
                    ListedPart& entry) {
    bool found = false;
    for (const std::string& name : names) {
        ListedPart candidate{entry.part, "", "", ""};
        if (!NameListed(listPattern, name, candidate)) continue;
        const bool utf8 = AsUtf8(name) == name;
        if (!found || utf8) entry = std::move(candidate);
        found = true;
        if (utf8) break;
    }
    entry.name = GivenText(entry.name);
    entry.stem = GivenText(entry.stem);
    entry.extension = GivenText(entry.extension);
    return found;
}

// The parts that carry a name with a listed extension. Every reading of every name a
// part carries counts (readers differ in the one they show); a listed one names the part in
// the log and gives the new name. A part whose names are all in `given` (the names the check
// itself gave) is not checked again.
std::vector<ListedPart> ListedParts(const EmailClass& mail, const std::string& listPattern,
                                    const std::vector<std::string>& given) {
    std::vector<ListedPart> listed;
    const auto& parts = mail.GetParts();
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& names = parts[i].CheckNames;
        if ((!names.empty() || !parts[i].Unclear) &&
            std::all_of(names.begin(), names.end(),
                        [&given](const std::string& name) { return IsGivenName(name, given); }))
            continue;
        // What readers may show of it is unknown: it is handled as a listed one.
        if (parts[i].Unclear) {
            listed.push_back(UnclearPart(i, parts[i]));
            continue;
        }
        ListedPart entry{i, "", "", ""};
        if (FindListedName(names, listPattern, entry)) listed.push_back(std::move(entry));
    }
    return listed;
}

// The files inside text bodies with a listed name, apart from the names the check gave
// (`given`). A name is read as written and as readers may cut it (without control
// characters, quotes and brackets, and what is blank or invisible at its end); the listed
// reading gives the new name.
std::vector<ListedPart> ListedBodyFiles(const EmailClass& mail, const std::string& listPattern,
                                        const std::vector<std::string>& given) {
    std::vector<ListedPart> listed;
    const auto& files = mail.GetBodyFiles();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i].Name;
        if (std::find(given.begin(), given.end(), name) != given.end()) continue;
        MIMEPart named;
        named.CheckName = name;
        const std::string cut = UnclearPart(i, named).name;
        ListedPart entry{i, "", "", ""};
        if (NameListed(listPattern, name, entry) || (cut != name && NameListed(listPattern, cut, entry)))
            listed.push_back(std::move(entry));
    }
    return listed;
}

// Files inside text bodies, all in one change: a listed one's name in its begin line is
// renamed, or its block gives way to a line saying that it was removed. One in an encoded
// text cannot be changed (the check never encodes): `encodedListed` is set. False when the
// change failed or left a listed name.
bool CheckBodyFiles(EmailClass& mail, const std::string& mailName, const std::string& listPattern, int type,
                    bool& encodedListed) {
    const bool remove = type == kAttachmentsDeleted;
    std::vector<std::string> given;
    std::vector<EmailClass::BodyFileChange> changes;
    for (const ListedPart& entry : ListedBodyFiles(mail, listPattern, given)) {
        if (mail.GetBodyFiles()[entry.part].Encoded) {
            AddInfoToLog(kLogWarning, FormatText("Der Anhang '%s' steht im kodierten Text der Email '%s'",
                                                 EscapeControls(entry.name).c_str(), mailName.c_str()));
            encodedListed = true;
            continue;
        }
        AddInfoToLog(kLogInformation,
                     FormatText(remove ? "Der Anhang '%s' im Text der Email '%s' wird geloescht"
                                       : "Der Anhang '%s' im Text der Email '%s' wird umbenannt",
                                EscapeControls(entry.name).c_str(), mailName.c_str()));
        std::string name = entry.name;
        if (!remove) {
            name = FormatText("%s (%s).unsicher", entry.stem.c_str(), entry.extension.c_str());
            given.push_back(name);
        }
        changes.push_back({entry.part, remove, name});
    }
    if (!mail.ChangeBodyFiles(changes)) return false;
    const auto left = ListedBodyFiles(mail, listPattern, given);
    return std::all_of(left.begin(), left.end(),
                       [&](const ListedPart& entry) { return mail.GetBodyFiles()[entry.part].Encoded; });
}

// The attachment check. False when the mail's MIME structure is beyond the walk's limits
// (with an active check): the parts after the limit were not seen, so the mail must not
// travel on as checked.
bool CheckAttachments(EmailClass& mail, const std::string& mailName) {
    TraceScope trace("CheckEmailAttachments", FormatText("_messageIDString = %s", mailName.c_str()));
    const auto config = CurrentConfig();
    const int type = config->Settings.Type;
    if (type == kAttachmentsUnchecked) return true;

    bool checkable = true;
    const auto uncheckable = [&](const std::string& reason) {
        AddInfoToLog(kLogWarning,
                     FormatText("Die Anhaenge der Email '%s' koennen nicht vollstaendig geprueft werden (%s)",
                                mailName.c_str(), reason.c_str()));
        checkable = false;
    };
    if (mail.MimeLimitExceeded()) uncheckable(mail.GetMimeError());

    const std::string listPattern = platform::AsciiLowerCopy("." + config->Settings.List + ".");
    std::vector<std::string> given;  // the names the check itself gave: not checked again
    const auto& parts = mail.GetParts();
    if (std::any_of(parts.begin(), parts.end(), [](const MIMEPart& p) { return !p.FileName.empty(); }) ||
        !mail.GetBodyFiles().empty())
        AddInfoToLog(kLogInformation, "Ueberpruefen der Anhaenge");
    bool encodedListed = false;
    const bool textChanged = CheckBodyFiles(mail, mailName, listPattern, type, encodedListed);

    // From the last part to the first: a notice drops the parts nested in its part, and
    // those come after it in the list. A change that leaves a listed name (a rename the
    // part's header does not take, parts that overlap in a hostile structure) is tried
    // again; what still carries one after that makes the mail one that cannot be checked.
    constexpr int kRounds = 3;
    bool renameFailed = false;
    std::vector<ListedPart> listed = ListedParts(mail, listPattern, given);
    for (int round = 0; round < kRounds && !listed.empty(); ++round) {
        for (const ListedPart& entry : listed) {
            if (entry.unclear) {
                AddInfoToLog(
                    kLogWarning,
                    FormatText("Der Name oder die Parameter des Anhangs '%s' der Email '%s' sind nicht "
                               "eindeutig lesbar: er wird wie ein unsicherer Anhang behandelt",
                               EscapeControls(entry.name).c_str(), mailName.c_str()));
            }
            AddInfoToLog(kLogInformation, FormatText(type == kAttachmentsDeleted
                                                         ? "Der Anhang '%s' der Email '%s' wird geloescht"
                                                         : "Der Anhang '%s' der Email '%s' wird umbenannt",
                                                     EscapeControls(entry.name).c_str(), mailName.c_str()));
        }
        for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
            if (type == kAttachmentsDeleted) {
                const std::string& shown = it->name;
                given.push_back(shown + ".geloescht.txt");
                mail.ReplacePartByNotice(it->part, shown);
            } else {
                given.push_back(
                    it->unclear && it->extension.empty()
                        ? it->stem + ".unsicher"
                        : FormatText("%s (%s).unsicher", it->stem.c_str(), it->extension.c_str()));
                const std::string error = mail.RenamePart(it->part, given.back());
                if (!error.empty()) {
                    AddInfoToLog(kLogWarning, EscapeControls(error));
                    renameFailed = true;
                }
            }
        }
        listed = ListedParts(mail, listPattern, given);
    }
    // The renames draw on the walk's budget too: a walk that ran out of it on the way saw
    // only some of the parts, so what is left of the list proves nothing.
    if (checkable && mail.MimeLimitExceeded()) uncheckable(mail.GetMimeError());
    if (!listed.empty() || renameFailed) uncheckable("ein Anhang liess sich nicht umbenennen oder loeschen");
    if (encodedListed) {
        uncheckable("ein unsicherer Anhang steht in einem kodierten Text");
    } else if (!textChanged && checkable) {
        uncheckable("ein Anhang im Text liess sich nicht umbenennen oder loeschen");
    }
    return checkable;
}

void LogDataFileError(const std::string& fileName, int error) {
    LogIncomingWriteFailure(FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)",
                                       fileName.c_str(), GetSystemErrorText(error).c_str()),
                            kMsgFetchSettingsFileFailed);
}

void MarkAccount(EmailClass& mail, const POPStructTag& record) {
    if (CurrentConfig()->Settings.AddInfoToHeader == 1)
        mail.AddHeader("X-ZORVAN-ACCOUNT-DESCRIPTION", record.Description);
}

// A pair of an earlier attempt under this name is replaced.
void RemoveEarlierAttempt(const std::string& mailFile, const std::string& infoFile) {
    unlink(mailFile.c_str());
    unlink(infoFile.c_str());
}

// Its parts are unknown: nothing is stored, and a later run fetches it again.
bool StoppedDuringCheck(EmailClass& mail, const std::string& _messageIDString) {
    if (!mail.MimeWalkStopped()) return false;
    AddInfoToLog(
        kLogInformation,
        FormatText("Die Email mit der ID '%s' wird wegen des Beendens des Dienstes nicht gespeichert",
                   _messageIDString.c_str()));
    return true;
}

// The data file first, then the mail file: the order the steps at the top of this file need.
bool WritePair(EmailClass& mail, const std::string& mailFile, const std::string& infoFile,
               const POPStructTag& record, const std::string& _messageIDString, bool checkable) {
    // A mail that cannot be checked is "sorted" for the bad-mail folder from the start:
    // whatever a crash interrupts, no recovery hands it to the external programs, sorts
    // it or archives it.
    if (!WriteIncomingDataFile(infoFile, record, checkable ? kStageStored : kStageSorted, !checkable)) {
        LogDataFileError(infoFile, errno);
        return false;
    }
    CrashPoint("data-written");

    const std::string saveError = mail.SaveToFile(mailFile, platform::Durability::Deferred);
    if (!saveError.empty()) {
        LogIncomingWriteFailure(
            FormatText("Die Email mit der ID '%s' konnte nicht als '%s' gespeichert werden (%s)",
                       _messageIDString.c_str(), mailFile.c_str(), saveError.c_str()),
            kMsgFetchMailSaveFailed);
        RemoveFailedIncomingMail(mailFile, infoFile, record, _messageIDString);
        return false;
    }
    CrashPoint("mail-written");
    return true;
}

void NoteDownloadInHistory(const std::string& _messageIDString) {
    QueueHistoryWrite("Download", _messageIDString,
                      FormatLocalTime(static_cast<time_t>(ServiceNow()), "%Y%m%d"));
    QueueHistoryWrite("DownloadError", _messageIDString, std::nullopt);
}

// Another program removed the mail file meanwhile: its data file goes too.
bool MailFileVanished(const std::string& mailFile, const std::string& infoFile,
                      const std::string& _messageIDString) {
    if (PathExists(mailFile)) return false;
    AddInfoToLog(
        kLogWarning,
        FormatText("Die Email mit der ID '%s' wurde vom System oder einem anderen Programm geloescht",
                   _messageIDString.c_str()),
        kMsgFetchFileDeletedElsewhere);
    if (unlink(infoFile.c_str()) != 0 && errno != ENOENT) {
        AddInfoToLog(kLogWarning,
                     FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", infoFile.c_str(),
                                GetSystemErrorText(errno).c_str()),
                     kMsgFetchFileDeleteFailed);
    }
    return true;
}

void LogStored(const std::string& mailFile, const std::string& _messageIDString, bool checkable) {
    AddInfoToLog(kLogInformation,
                 FormatText("Die Email mit der ID '%s' wurde erfolgreich heruntergeladen und gespeichert",
                            _messageIDString.c_str()));

    if (!checkable) {
        // Neither the external programs nor the sorting ("sorted" for the bad-mail folder
        // already): nothing may pass it on with attachments nobody checked.
        AddInfoToLog(kLogWarning,
                     FormatText("Die Datei '%s' wird in den BadMail-Ordner verschoben", mailFile.c_str()),
                     kMsgProcessMovedToBadMail);
    }
}

}  // namespace

int SaveEmailToDisk(EmailClass& mail, const std::string& _messageIDString, const POPStructTag& record) {
    TraceScope trace("SaveEmailToDisk", FormatText("_messageIDString = %s, _popStruct->Description = %s",
                                                   _messageIDString.c_str(), record.Description.c_str()));
    MarkAccount(mail, record);

    const std::string mailFile = ProgramPaths.QueueTempDir + _messageIDString + ".EML";
    const std::string infoFile = ProgramPaths.QueueTempDir + _messageIDString + ".info";
    RemoveEarlierAttempt(mailFile, infoFile);

    const bool checkable = CheckAttachments(mail, _messageIDString);
    if (StoppedDuringCheck(mail, _messageIDString)) return 0;
    if (!WritePair(mail, mailFile, infoFile, record, _messageIDString, checkable)) return 0;
    NoteDownloadInHistory(_messageIDString);
    if (MailFileVanished(mailFile, infoFile, _messageIDString)) return 1;
    LogStored(mailFile, _messageIDString, checkable);

    // A failed write removed the pair and its history entries: it is fetched again.
    if (ProcessIncomingMail(mailFile, infoFile, record, &mail, _messageIDString,
                            checkable ? kStageStored : kStageSorted) == IncomingOutcome::WriteFailed) {
        return 0;
    }
    CountReceivedMail(static_cast<int64_t>(mail.GetHeaderTextTrimmed().size()) +
                      static_cast<int64_t>(mail.GetBodyTextTrimmed().size()));
    return 1;
}

void CheckEmailAttachments(EmailClass& mail, const std::string& _messageIDString) {
    CheckAttachments(mail, _messageIDString);
}

void LogEmailAttachments(EmailClass& mail) {
    bool any = false;
    // Per part rather than by name: two attachments of one name each get their own size.
    for (const MIMEPart& part : mail.GetParts()) {
        if (part.FileName.empty()) continue;
        any = true;
        AddInfoToLog(kLogInformation, FormatText("  Anhang:  %s (%s)", EscapeControls(part.CheckName).c_str(),
                                                 FormatSize(part.Size, 0).c_str()));
    }
    for (const BodyFile& file : mail.GetBodyFiles()) {
        any = true;
        AddInfoToLog(
            kLogInformation,
            FormatText("  Anhang im Text:  %s (%s)", EscapeControls(file.Name).c_str(),
                       FormatSize(static_cast<int64_t>(file.BlockEnd - file.BlockStart), 0).c_str()));
    }
    if (!any) AddInfoToLog(kLogInformation, "  Die Email enthaelt keine Anhaenge");
}
