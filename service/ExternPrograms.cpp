#include "service/ExternPrograms.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/ProgramRoutines.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/Ini.h"
#include "service/NoticeEpisodes.h"
#include "service/QueueFiles.h"

namespace {

// The parameter text as the log shows it: every "%s" replaced by the mail file's path.
std::string ParameterForLog(const std::string& parameter, const std::string& mailFile) {
    return ReplacePlaceholders(parameter, mailFile);
}

// Notice causes. The episode texts leave out the mail's path, or every mail would count
// as a new episode.
std::string ProgramCause(const ExternStructTag& entry) {
    return "extern:" + entry.Program + "\n" + entry.Parameter;
}
std::string LogFileCause(const ExternStructTag& entry) { return "extern-log:" + entry.LogFileName; }
std::string MailDeleteCause(const ExternStructTag& entry) { return "extern-delete:" + entry.Program; }

// Deletes a file; a file that is not there counts as deleted. "" or the system text.
std::string DeleteFileText(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return "";
    return GetSystemErrorText(errno);
}

void LogFailedDeletion(const std::string& cause, const std::string& path, const std::string& error) {
    const std::string text =
        FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", path.c_str(), error.c_str());
    AddInfoToLog(kLogWarning, text,
                 EpisodeNoticeCode(cause, "delete " + error, kMsgExternProgramFileDeleteFailed));
}

// Removes what an earlier run of the program left, so the log read afterwards is this run's.
void RemoveOldProgramLog(const ExternStructTag& entry) {
    const std::string error = DeleteFileText(entry.LogFileName);
    if (!error.empty()) LogFailedDeletion(LogFileCause(entry), entry.LogFileName, error);
}

// Copies the program's log into ours and deletes it. An empty log is empty content.
// The most of a program's log that goes into ours: a runaway log must not fill memory.
constexpr off_t kMaxProgramLog = 1024 * 1024;

// The log's last kMaxProgramLog bytes (from the first line that starts within them when
// cut), NUL bytes as "~". "" or the system's error text.
std::string ReadProgramLog(const std::string& path, std::string& content, bool& cut) {
    content.clear();
    cut = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return GetSystemErrorText(errno);
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kMaxProgramLog) {
        cut = lseek(fd, info.st_size - kMaxProgramLog, SEEK_SET) >= 0;
    }
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
            // A log still growing (or no regular file) is cut at the front as it comes.
            if (content.size() > static_cast<size_t>(kMaxProgramLog) * 2) {
                content.erase(0, content.size() - static_cast<size_t>(kMaxProgramLog));
                cut = true;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    close(fd);
    if (error != 0) {
        content.clear();
        return GetSystemErrorText(error);
    }
    if (content.size() > static_cast<size_t>(kMaxProgramLog)) {
        content.erase(0, content.size() - static_cast<size_t>(kMaxProgramLog));
        cut = true;
    }
    if (cut) {
        const size_t lineEnd = content.find('\n');
        if (lineEnd != std::string::npos && lineEnd + 1 < content.size()) content.erase(0, lineEnd + 1);
    }
    std::replace(content.begin(), content.end(), '\0', '~');
    return "";
}

void TakeProgramLog(const ExternStructTag& entry) {
    bool fault = false;
    std::string content;
    bool cut = false;
    const std::string readError = ReadProgramLog(entry.LogFileName, content, cut);
    if (!readError.empty()) {
        const std::string text = FormatText("Das Protkoll '%s' konnte nicht gelesen werden (%s)",
                                            entry.LogFileName.c_str(), readError.c_str());
        AddInfoToLog(
            kLogWarning, text,
            EpisodeNoticeCode(LogFileCause(entry), "read " + readError, kMsgExternProgramFileDeleteFailed));
        fault = true;
    } else {
        std::string head = "Inhalt des Protkolls des externen Programmes";
        if (cut)
            head +=
                FormatText(" (gekuerzt auf die letzten %lld Bytes)", static_cast<long long>(kMaxProgramLog));
        head += ":";
        AddInfoToLog(kLogInformation, head + "\r\n" + content);
    }
    const std::string deleteError = DeleteFileText(entry.LogFileName);
    if (!deleteError.empty()) {
        LogFailedDeletion(LogFileCause(entry), entry.LogFileName, deleteError);
        fault = true;
    }
    if (!fault) EndNoticeEpisode(LogFileCause(entry));
}

// Actions 2 and 3: one key of the data file. A failure ends the mail's way: it would go
// to its normal recipients unredirected, or without its tag.
bool WriteModifyKey(const std::string& infoFile, const char* key, const std::string& value) {
    if (platform::WritePrivateProfileString("Modify", key, value, infoFile, platform::Durability::Deferred))
        return true;
    const std::string error = GetSystemErrorText(errno);
    LogIncomingWriteFailure(FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)",
                                       infoFile.c_str(), error.c_str()),
                            kMsgFetchSettingsFileFailed);
    return false;
}

// The action for a non-zero exit code.
ExternOutcome ApplyReturnValueAction(const ExternStructTag& entry, const std::string& parameter, int exitCode,
                                     const std::string& mailFile, const std::string& infoFile) {
    const std::string head =
        FormatText("Das externe Program '%s' mit dem Parameter '%s' hat den Wert '%i' zurueckgemeldet",
                   entry.Program.c_str(), parameter.c_str(), exitCode);
    const std::string toBad = head + " - Die Mail wird in den Bad-Mail Ordner verschoben";
    switch (entry.ReturnValueAction) {
        case kReturnNoAction:
            AddInfoToLog(kLogWarning, head + " - Keine Aktion ist definiert");
            return ExternOutcome::GoOn;
        case kReturnSendToAddress:
            if (!WriteModifyKey(infoFile, "Adress", entry.ReturnValueAction_Adress))
                return ExternOutcome::WriteFailed;
            AddInfoToLog(kLogWarning, head + FormatText(" - Die Mail wird an '%s' verschickt",
                                                        entry.ReturnValueAction_Adress.c_str()));
            return ExternOutcome::GoOn;
        case kReturnTagSubject:
            if (!WriteModifyKey(infoFile, "Subject", entry.ReturnValueAction_Tag))
                return ExternOutcome::WriteFailed;
            AddInfoToLog(kLogWarning, head + FormatText(" - Dem Betreff der Mail wird '%s' hinzugefuegt",
                                                        entry.ReturnValueAction_Tag.c_str()));
            return ExternOutcome::GoOn;
        case kReturnDelete: {
            AddInfoToLog(kLogWarning, head + " - Die Mail wird geloescht");
            // The data file goes only once the mail file is gone: a mail file without its
            // data file would be taken for a dropped mail and sent on.
            std::string error = DeleteFileText(mailFile);
            if (!error.empty()) {
                LogFailedDeletion(MailDeleteCause(entry), mailFile, error);
                AddInfoToLog(kLogWarning, toBad);
                return ExternOutcome::ToBad;
            }
            error = DeleteFileText(infoFile);
            if (!error.empty()) {
                // Left without its mail file; the recovery after a start removes it.
                LogFailedDeletion(MailDeleteCause(entry), infoFile, error);
            } else {
                EndNoticeEpisode(MailDeleteCause(entry));
            }
            return ExternOutcome::Deleted;
        }
        default:
            // kReturnToBadMail and every value without a meaning.
            AddInfoToLog(kLogWarning, toBad, kMsgExternProgramReportedError);
            return ExternOutcome::ToBad;
    }
}

// Runs one program on the mail (held by `record`) and waits for it. GoOn to go on with the
// next program, Stopped when a stop ended the wait, else what its return value calls for.
ExternOutcome RunProgramOnMail(ProgramStartRecord& record, const ExternStructTag& entry,
                               const std::string& mailFile, const std::string& infoFile, int waitLimit,
                               int stopGraceMs) {
    const std::string parameter = ParameterForLog(entry.Parameter, mailFile);
    const std::string cause = ProgramCause(entry);
    // A fault of the program, logged with what `happened`, noticed once per episode of
    // `episodeText`; the next program runs.
    const auto fault = [&](const std::string& happened, const std::string& episodeText) {
        const std::string text = FormatText("Das externe Program '%s' mit dem Parameter '%s' %s",
                                            entry.Program.c_str(), parameter.c_str(), happened.c_str());
        AddInfoToLog(kLogWarning, text, EpisodeNoticeCode(cause, episodeText, kMsgExternProgramStartFailed));
        return ExternOutcome::GoOn;
    };
    std::string error = RunProgram(record, entry.Program, BuildProgramArguments(entry.Parameter, mailFile));
    if (!error.empty()) {
        return fault(FormatText("konnte nicht gestartet werden (%s)", error.c_str()), "start " + error);
    }

    int exitCode = 0;
    error = WaitForProgram(record, waitLimit, &StopRequested, exitCode);
    if (!error.empty() && StopRequested.load() != 0) {
        // Nothing of it may still work on the mail when the next start runs the programs on
        // it again.
        record.End(stopGraceMs);
        AddInfoToLog(
            kLogInformation,
            FormatText("Das externe Program '%s' mit dem Parameter '%s' wurde beim Beenden des "
                       "Dienstes abgebrochen, die Mail wird nach dem naechsten Start erneut bearbeitet",
                       entry.Program.c_str(), parameter.c_str()));
        return ExternOutcome::Stopped;
    }
    if (!error.empty()) {
        return fault(FormatText("hat sich nicht zurueckgemeldet (%s)", error.c_str()), "wait " + error);
    }
    if (exitCode == -1) {
        // Its status could not be read: no action on an unknown verdict.
        return fault("hat sich nicht zurueckgemeldet (Der Rueckgabewert ist unbekannt)", "status");
    }
    if (const int signal = record.TermSignal(); signal != 0) {
        // It crashed or was killed: its verdict on the mail is unknown.
        return fault(FormatText("wurde durch das Signal %i beendet", signal),
                     FormatText("signal %i", signal));
    }
    EndNoticeEpisode(cause);
    return exitCode != 0 ? ApplyReturnValueAction(entry, parameter, exitCode, mailFile, infoFile)
                         : ExternOutcome::GoOn;
}

}  // namespace

bool AnyActiveExternProgram() {
    return std::any_of(ExternList.begin(), ExternList.end(),
                       [](const ExternStructTag& entry) { return entry.Active == 1; });
}

ExternOutcome RunExternProgramsForMail(const std::string& mailFile, const std::string& infoFile,
                                       int waitLimit, int stopGraceMs) {
    TraceScope trace("RunExternProgramsForMail",
                     FormatText("_MessageEMLFileName = %s, _MessageInfoFileName = %s", mailFile.c_str(),
                                infoFile.c_str()));
    ExternOutcome result = ExternOutcome::GoOn;
    const ExternStructList programs = ExternList;
    for (const ExternStructTag& entry : programs) {
        if (result != ExternOutcome::GoOn) break;
        if (entry.Active != 1) continue;
        if (StopRequested.load() != 0) return ExternOutcome::Stopped;

        AddInfoToLog(kLogInformation,
                     FormatText("Starten des externen Programmes '%s'", entry.Description.c_str()));
        if (!entry.LogFileName.empty()) RemoveOldProgramLog(entry);
        // Destroyed at the end of the turn: a program still running is let go then and
        // reaped once it ends.
        ProgramStartRecord record;
        result = RunProgramOnMail(record, entry, mailFile, infoFile, waitLimit, stopGraceMs);
        if (!entry.LogFileName.empty()) TakeProgramLog(entry);
    }
    return result;
}
