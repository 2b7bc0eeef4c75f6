// Archive and clean-up.
//
// Packing never loses data: the ZIP layer leaves an archive it cannot read alone and
// reports the files it packed only after the archive is on disk; only those are deleted,
// and a packed folder only when nothing but the write layer's own lock or temporary
// files remains in it. Files that an interrupted clean-up packed already are only deleted.
#include "service/Maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/ServiceClock.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/Text.h"
#include "platform/Zip.h"
#include "service/MailQueue.h"

namespace {

// Names listed when a packed folder has to stay.
constexpr size_t kMaxNamesListed = 20;

void Log(int type, const std::string& text, int code) { AddInfoToLog(type, text, code); }

// Characters, not bytes: "?" stands for one character of a UTF-8 name.
// Whole days since the "yymmdd" that a name starts with; 0 for a name that does not.
int AgeOfName(const std::string& name) {
    if (name.size() < 6) return 0;
    // GetDaysSinceDate would read a sign or blanks as part of a number.
    for (size_t i = 0; i < 6; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
    }
    return GetDaysSinceDate(std::string_view(name).substr(0, 6), static_cast<time_t>(ServiceNow()));
}

// The day files "??????<extension>" of `folder`: regular files only, as a symbolic link
// or a folder of such a name is nothing the system wrote.
std::vector<std::string> SearchDayFiles(const std::string& folder, std::string_view extension) {
    return platform::SortedFolderNames(folder, [extension](const platform::FolderEntry& entry) {
        return IsDayFileName(entry.name, extension) && entry.Is(S_IFREG);
    });
}

// The folders "*." of `folder`: names without "." that are folders themselves, not links.
std::vector<std::string> SearchFolders(const std::string& folder) {
    return platform::SortedFolderNames(folder, [](const platform::FolderEntry& entry) {
        return entry.name.find('.') == std::string_view::npos && entry.Is(S_IFDIR);
    });
}

void LogSearchDone() { Log(kLogInformation, "Die Suche wurde abgeschlossen", 0); }

// unlink(2) of `path`; a failure is logged. True when the file is gone.
bool DeleteFileLogged(const std::string& path) {
    if (unlink(path.c_str()) == 0) return true;
    const int error = errno;
    Log(kLogWarning,
        FormatText("Die Datei '%s' konnte nicht geloescht werden (%s)", path.c_str(),
                   GetSystemErrorText(error).c_str()),
        kMsgFetchFileDeleteFailed);
    return false;
}

// Deletes a day file older than `maxDays`; the lines of both deletion steps.
void DeleteDayFileWhenOld(const std::string& path, const std::string& name, int maxDays) {
    if (AgeOfName(name) <= maxDays) return;
    if (DeleteFileLogged(path))
        Log(kLogInformation, FormatText("Die Datei '%s' wurde geloescht", path.c_str()), 0);
}

// Removes the packed folder when nothing but lock or temporary files of the write layer
// is left in it; else logs what stays. True when the folder is gone.
bool RemovePackedFolder(const std::string& folder) {
    const auto notInternal = [](const platform::FolderEntry& entry) {
        return !platform::IsInternalFileName(entry.name);
    };
    std::vector<std::string> staying;
    if (const int error = platform::ListFolder(folder, staying, notInternal); error != 0) {
        Log(kLogWarning,
            FormatText("Das Verzeichniss '%s' konnte nicht geloescht werden (%s)", folder.c_str(),
                       GetSystemErrorText(error).c_str()),
            kMsgFetchFileDeleteFailed);
        return false;
    }
    const bool internalOnly = staying.empty();

    int error = 0;
    if (internalOnly) {
        // The packing moved every file out; what the write layer left has no data.
        platform::RemoveStaleTempFiles(folder);
        unlink((folder + ".ini.lock").c_str());
        if (rmdir(folder.c_str()) == 0) return true;
        error = errno;
        if (error == ENOTEMPTY || error == EEXIST) {
            staying = platform::SortedFolderNames(folder);
        }
    } else {
        error = ENOTEMPTY;
    }

    std::string reason = GetSystemErrorText(error);
    if (!staying.empty()) {
        reason += ": ";
        for (size_t i = 0; i < staying.size() && i < kMaxNamesListed; ++i) {
            if (i > 0) reason += ", ";
            reason += "'" + staying[i] + "'";
        }
        if (staying.size() > kMaxNamesListed) reason += ", ...";
    }
    Log(kLogWarning,
        FormatText("Das Verzeichniss '%s' konnte nicht geloescht werden (%s)", folder.c_str(),
                   reason.c_str()),
        kMsgFetchFileDeleteFailed);
    return false;
}

}  // namespace

void CompressByFilter(const std::string& zipFile, const std::string& filesToCompress, int deleteAfterZip) {
    TraceScope trace("CompressByFilter",
                     FormatText("_ZIPFileName = %s, _FilesToCompress = %s, _DeleteAfterZIP = %i",
                                zipFile.c_str(), filesToCompress.c_str(), deleteAfterZip));
    const bool pattern = filesToCompress.find('*') != std::string::npos;
    Log(kLogInformation,
        FormatText(pattern ? "Die Dateien '%s' werden in '%s' komprimiert"
                           : "Die Datei '%s' wird in '%s' komprimiert",
                   filesToCompress.c_str(), zipFile.c_str()),
        0);

    const platform::ZipAppendResult result = platform::ZipAppendFiles(zipFile, filesToCompress);
    if (!result.ok) {
        Log(kLogError,
            FormatText("Die Komprimierung ist fehlgeschlagen (%s)",
                       GetErrorTextFromXml(result.errorText).c_str()),
            kMsgCompressFailed);
        return;
    }
    Log(kLogInformation, FormatText("Das Archiv '%s' wurde erfolgreich erstellt", zipFile.c_str()), 0);
    // A clean-up that was interrupted after packing left them; they are not packed twice.
    if (!result.held.empty()) {
        Log(kLogInformation,
            FormatText("%i Datei(en) standen bereits unveraendert im Archiv '%s' und wurden nicht erneut "
                       "hinzugefuegt",
                       static_cast<int>(result.held.size()), zipFile.c_str()),
            0);
    }
    if (deleteAfterZip != 1) return;

    Log(kLogInformation,
        FormatText(pattern ? "Die Dateien '%s' werden geloescht" : "Die Datei '%s' wird geloescht",
                   filesToCompress.c_str()),
        0);
    // Only what the archive now holds; a file that was not packed stays.
    bool allDeleted = true;
    for (const std::string& path : result.packed) {
        if (!DeleteFileLogged(path)) allDeleted = false;
    }
    if (pattern && !RemovePackedFolder(platform::FolderOf(filesToCompress))) allDeleted = false;
    if (!allDeleted) return;
    Log(kLogInformation,
        FormatText(pattern ? "Die Dateien '%s' wurden erfolgreich geloescht"
                           : "Die Datei '%s' wurde erfolgreich geloescht",
                   filesToCompress.c_str()),
        0);
}

namespace {

// Deletes the day files "??????<extension>" of `folder` older than `maxDays`, all but
// `spared`.
void DeleteOldDayFiles(const std::string& folder, std::string_view extension, int maxDays,
                       const std::string& spared) {
    for (const std::string& name : SearchDayFiles(folder, extension)) {
        const std::string path = folder + name;
        if (EqualsIgnoringCase(path, spared)) continue;
        DeleteDayFileWhenOld(path, name, maxDays);
    }
    LogSearchDone();
}

void DeleteOldLogs(int maxDays) {
    const std::string& logDir = ProgramPaths.LogDir;
    Log(kLogInformation,
        FormatText(
            "Es wird nach alten unkomprimierten Protokolldateien zum loeschen gesucht die aelter als %i "
            "Tage sind",
            maxDays),
        0);
    // The day log the service loop has open; the log writer never switches it itself.
    const std::string currentLog = CurrentTextLogFileName();
    DeleteOldDayFiles(logDir, ".log", maxDays, currentLog);
    Log(kLogInformation,
        FormatText("Es wird nach alten komprimierten Protokolldateien zum loeschen gesucht die aelter als %i "
                   "Tage sind",
                   maxDays),
        0);
    DeleteOldDayFiles(logDir, ".zip", maxDays, currentLog);
}

void PackOldLogs() {
    const std::string& logDir = ProgramPaths.LogDir;
    Log(kLogInformation, "Es wird nach alten Protokolldateien zum komprimieren gesucht", 0);
    const std::string currentLog = CurrentTextLogFileName();
    for (const std::string& name : SearchDayFiles(logDir, ".log")) {
        const std::string path = logDir + name;
        if (EqualsIgnoringCase(path, currentLog)) continue;
        CompressByFilter(path.substr(0, path.size() - 4) + ".zip", path, 1);
    }
    LogSearchDone();
}

void DeleteOldMails(int maxDays) {
    const std::string& archiveDir = ProgramPaths.QueueArchivDir;
    Log(kLogInformation,
        FormatText("Es wird nach alten komprimierten Emails zum loeschen gesucht die aelter als %i Tage sind",
                   maxDays),
        0);
    DeleteOldDayFiles(archiveDir, ".zip", maxDays, "");

    Log(kLogInformation,
        FormatText(
            "Es wird nach alten unkomprimierten Emails zum loeschen gesucht die aelter als %i Tage sind",
            maxDays),
        0);
    for (const std::string& name : SearchFolders(archiveDir)) {
        if (AgeOfName(name) <= maxDays) continue;
        const std::string folder = archiveDir + name;
        std::string errorText;
        if (DeleteDirectoryTree(folder, nullptr, &errorText, 1) == 0) {
            Log(kLogInformation, FormatText("Das Verzeichniss '%s' wurde geloescht", folder.c_str()), 0);
        } else {
            Log(kLogWarning,
                FormatText("Das Verzeichniss '%s' konnte nicht geloescht werden (%s)", folder.c_str(),
                           errorText.c_str()),
                kMsgFetchFileDeleteFailed);
        }
    }
    LogSearchDone();
}

// A history file that a folder's new UIDVALIDITY set aside: "<history file>.uidvalidity-<old
// value>", with "~<n>" behind when that name was taken.
bool IsSetAsideHistoryName(std::string_view name) {
    constexpr std::string_view kMarker = ".mailinfo.uidvalidity-";
    const std::string lower = platform::AsciiLowerCopy(name);
    const size_t at = lower.rfind(kMarker);
    if (at == std::string::npos || at == 0) return false;
    const auto number = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view rest = std::string_view(lower).substr(at + kMarker.size());
    const size_t tilde = rest.find('~');
    if (tilde == std::string_view::npos) return number(rest);
    return number(rest.substr(0, tilde)) && number(rest.substr(tilde + 1));
}

// Set-aside history files go with the archive of their time: their age counts from the
// day they were set aside (their modification time).
void DeleteOldSetAsideHistories(int maxDays) {
    const std::string& folder = ProgramPaths.MailInfoDir;
    const std::vector<std::string> names =
        platform::SortedFolderNames(folder, [](const platform::FolderEntry& entry) {
            return IsSetAsideHistoryName(entry.name) && entry.Is(S_IFREG);
        });
    for (const std::string& name : names) {
        const std::string path = folder + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        const int age =
            GetDaysSinceDate(FormatLocalTime(st.st_mtime, "%Y%m%d"), static_cast<time_t>(ServiceNow()));
        if (age <= maxDays) continue;
        if (DeleteFileLogged(path))
            Log(kLogInformation, FormatText("Die Datei '%s' wurde geloescht", path.c_str()), 0);
    }
}

void PackArchiveDays() {
    const std::string& archiveDir = ProgramPaths.QueueArchivDir;
    Log(kLogInformation, "Es wird nach zu komprimierenden Emails gesucht", 0);
    // Today's folder too: mails that arrive later make it again and go into the same ZIP.
    for (const std::string& name : SearchFolders(archiveDir)) {
        const std::string folder = archiveDir + name;
        CompressByFilter(folder + ".zip", folder + "/*.*", 1);
    }
    LogSearchDone();
}

}  // namespace

void HandleOldLogFiles() {
    TraceScope trace("HandleOldLogFiles", "");
    // A pair that a crash left half-moved into today's archive folder is finished before
    // any day folder is packed, so its data file joins its mail file.
    RecoverUnfinishedMailsOnce();
    const ConfigStructTag settings = CurrentConfig()->Settings;
    if (settings.OldLogsDelete == 1) DeleteOldLogs(settings.OldLogsDeleteDays);
    if (settings.OldLogsZIP == 1) PackOldLogs();
    if (settings.OldMailDelete == 1) {
        DeleteOldMails(settings.OldMailDeleteDays);
        DeleteOldSetAsideHistories(settings.OldMailDeleteDays);
    }
    if (settings.ArchivZIP == 1) PackArchiveDays();
    AddEmptyLogLine();
}
