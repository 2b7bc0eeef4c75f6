// History files: what the download and the send queue know of each message, one
// "<mailbox>.mailinfo" per mailbox in MailInfoDir.
//
// Writes are kept in memory, indexed by key, and reach the history file at the sync point,
// one replace per file whatever its size: a message costs the same with a history of ten
// entries or of a hundred thousand. A write that must count even when the process ends
// before the sync point (the attempt before a download, a send error) is appended at once
// to the file's journal, "<history file>.journal": a name that is neither a history file
// (".mailinfo") nor a temporary file (".<name>.tmp"). The journal's first line names the
// version of the history file (device, inode, size, modification time) its writes apply
// to. Once they are in the history file the journal is removed. At the next start a journal
// whose history file is still that version is taken back into memory, since its writes
// never reached the file; one whose history file was replaced since was written already
// (the process ended between the two steps) and is removed, so no older value undoes a
// later one.
//
// A history file at a sync point holds what the earlier design gave it: the writes made
// at once, in order, then the queued ones, in order.
#include "service/HistoryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/FileRoutines.h"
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
#include "platform/Ini.h"
#include "platform/Text.h"
#include "service/NoticeEpisodes.h"

namespace {

constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kJournalMagic = "zorvan-history-journal 1";
constexpr std::string_view kHistorySuffix = ".mailinfo";
// The notice episode of history writes failing at the sync point.
constexpr const char* kHistoryWriteCause = "history write";

struct HistoryWrite {
    std::string section;
    std::string key;
    std::optional<std::string> value;
    bool withdrawn = false;
};

enum class Journal {
    None,     // no journal of this process
    Open,     // writes go on being appended to it
    Written,  // its writes are in the history file; removed once that is durable
};

// The pending writes of one history file.
struct FileState {
    std::vector<HistoryWrite> now;     // in the journal already, in order
    std::vector<HistoryWrite> queued;  // for the sync point, in order
    std::unordered_map<std::string, std::optional<std::string>> nowLatest;  // IndexKey -> value
    std::unordered_map<std::string, std::vector<size_t>> queuedByKey;       // lower-case key -> positions
    Journal journal = Journal::None;
    int journalFd = -1;
    off_t journalLength = 0;

    bool Pending() const { return !now.empty() || !queued.empty(); }

    void CloseJournal() {
        if (journalFd != -1) close(journalFd);
        journalFd = -1;
        journalLength = 0;
    }
};

std::mutex stateMutex;
std::map<std::string, std::string> resolvedHistoryFiles;  // exact name -> file used
std::map<std::string, FileState> historyFiles;            // file -> its pending writes
// The folder whose journals were taken into memory; again when the folder changes (tests).
std::string journalsLoadedFrom;
// The history file of the last lookup as one version, so that the lookups of a run cost no
// stat each: dropped at the next run and whenever this process writes the file. One file
// only, since a version held here stays in memory whatever the INI cache's bound.
std::string snapshotFile;
std::optional<platform::IniSnapshot> snapshot;

void DropSnapshot(const std::string& file) {
    if (file == snapshotFile) snapshot.reset();
}

std::string Lower(std::string_view text) { return platform::AsciiLowerCopy(text); }

std::string IndexKey(std::string_view section, std::string_view key) {
    return Lower(section) + '\n' + Lower(key);
}

std::string JournalOf(const std::string& historyFile) { return historyFile + std::string(kJournalSuffix); }

// ---- The journal's text ---------------------------------------------------------------------

std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool Unescaped(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

std::string EntryLine(const HistoryWrite& write) {
    if (!write.value) return "D\t" + Escaped(write.section) + "\t" + Escaped(write.key) + "\n";
    return "S\t" + Escaped(write.section) + "\t" + Escaped(write.key) + "\t" + Escaped(*write.value) + "\n";
}

// One entry line without its line end; false for anything else.
bool ParseEntry(std::string_view line, HistoryWrite& write) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    const bool set = fields.size() == 4 && fields[0] == "S";
    if (!set && !(fields.size() == 3 && fields[0] == "D")) return false;
    if (!Unescaped(fields[1], write.section) || !Unescaped(fields[2], write.key)) return false;
    write.value.reset();
    if (set) {
        std::string value;
        if (!Unescaped(fields[3], value)) return false;
        write.value = std::move(value);
    }
    return true;
}

// The version of the history file a journal's writes apply to.
std::string IdentityLine(const std::string& historyFile) {
    return std::string(kJournalMagic) + " " + platform::FileVersion::Of(historyFile).Text() + "\n";
}

// ---- Pending writes in memory -----------------------------------------------------------------

void AddNow(FileState& state, HistoryWrite write) {
    state.nowLatest[IndexKey(write.section, write.key)] = write.value;
    // A queued write of the same key is older: it must not undo this one at the sync point.
    if (const auto found = state.queuedByKey.find(Lower(write.key)); found != state.queuedByKey.end()) {
        for (const size_t position : found->second) {
            HistoryWrite& older = state.queued[position];
            if (EqualsIgnoringCase(older.section, write.section)) older.withdrawn = true;
        }
    }
    state.now.push_back(std::move(write));
}

void AddQueued(FileState& state, HistoryWrite write) {
    state.queuedByKey[Lower(write.key)].push_back(state.queued.size());
    state.queued.push_back(std::move(write));
}

// The pending value of a key: the latest queued write, else the latest written at once.
std::optional<std::optional<std::string>> PendingValue(const FileState& state, const std::string& section,
                                                       const std::string& key) {
    if (const auto found = state.queuedByKey.find(Lower(key)); found != state.queuedByKey.end()) {
        for (auto position = found->second.rbegin(); position != found->second.rend(); ++position) {
            const HistoryWrite& write = state.queued[*position];
            if (!write.withdrawn && EqualsIgnoringCase(write.section, section)) return write.value;
        }
    }
    if (const auto found = state.nowLatest.find(IndexKey(section, key)); found != state.nowLatest.end())
        return found->second;
    return std::nullopt;
}

void ClearNow(FileState& state) {
    state.now.clear();
    state.nowLatest.clear();
}

void ClearQueued(FileState& state) {
    state.queued.clear();
    state.queuedByKey.clear();
}

// ---- Journals -----------------------------------------------------------------------------------

// Appends a write made now to the file's journal, beginning the journal when this process
// has none open. False with errno; a line that was not written whole is cut off again.
bool AppendToJournal(const std::string& file, FileState& state, const HistoryWrite& write) {
    const std::string journal = JournalOf(file);
    if (state.journal != Journal::Open) {
        // The sync point could not write it (the profile functions' rule): known before a
        // download rather than after.
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
            errno = EACCES;
            return false;
        }
        state.CloseJournal();
        const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
        if (fd == -1) return false;
        const std::string header = IdentityLine(file);
        if (!platform::WriteAll(fd, header)) {
            const int error = errno;
            close(fd);
            unlink(journal.c_str());
            errno = error;
            return false;
        }
        state.journalFd = fd;
        state.journalLength = static_cast<off_t>(header.size());
        state.journal = Journal::Open;
    }
    const std::string line = EntryLine(write);
    if (!platform::WriteAll(state.journalFd, line)) {
        const int error = errno;
        if (ftruncate(state.journalFd, state.journalLength) != 0) {
            // A torn line would glue onto the next one: this journal is given up.
            state.CloseJournal();
            state.journal = Journal::None;
        }
        errno = error;
        return false;
    }
    state.journalLength += static_cast<off_t>(line.size());
    return true;
}

void RemoveJournal(const std::string& file, FileState& state) {
    state.CloseJournal();
    state.journal = Journal::None;
    unlink(JournalOf(file).c_str());
}

// Takes a journal that a process before this one left back into memory, or removes it
// when its writes reached the history file already. Caller holds stateMutex.
void LoadJournal(const std::string& journal, const std::string& file) {
    std::string content;
    if (ReadWholeFile(journal, content) != 0) return;  // left for the next start
    if (historyFiles.count(file) != 0) return;         // this process's own
    const size_t headerEnd = content.find('\n');
    if (headerEnd == std::string::npos || content.compare(0, headerEnd + 1, IdentityLine(file)) != 0) {
        unlink(journal.c_str());
        return;
    }
    FileState& state = historyFiles[file];
    size_t position = headerEnd + 1;
    for (;;) {
        const size_t end = content.find('\n', position);
        if (end == std::string::npos) break;  // a line the process did not finish
        HistoryWrite write;
        if (!ParseEntry(std::string_view(content).substr(position, end - position), write)) break;
        AddNow(state, std::move(write));
        position = end + 1;
    }
    const int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd != -1 && ftruncate(fd, static_cast<off_t>(position)) == 0) {
        state.journalFd = fd;
        state.journalLength = static_cast<off_t>(position);
        state.journal = Journal::Open;
    } else if (fd != -1) {
        close(fd);
    }
    AddInfoToLog(kLogInformation,
                 FormatText("%zu Eintraege der Verlaufsdatei '%s' aus dem letzten Lauf werden nachgetragen",
                            state.now.size(), file.c_str()));
}

// Before the first history lookup of a folder: every journal in it.
void LoadJournalsOnce() {
    const std::string& folder = ProgramPaths.MailInfoDir;
    if (folder.empty() || journalsLoadedFrom == folder) return;
    journalsLoadedFrom = folder;
    for (const std::string& name : platform::SortedFolderNames(folder)) {
        if (!name.ends_with(kJournalSuffix)) continue;
        const std::string history = name.substr(0, name.size() - kJournalSuffix.size());
        if (history.size() <= kHistorySuffix.size() ||
            !EqualsIgnoringCase(std::string_view(history).substr(history.size() - kHistorySuffix.size()),
                                kHistorySuffix))
            continue;
        if (IsRegularFile(folder + name)) LoadJournal(folder + name, folder + history);
    }
}

// The first existing file in `folder` whose name equals `name` without regard to case.
std::string FindFileIgnoringCase(const std::string& folder, const std::string& name) {
    for (const std::string& entry : platform::SortedFolderNames(folder)) {
        if (EqualsIgnoringCase(entry, name) && IsRegularFile(folder + entry)) return folder + entry;
    }
    return {};
}

// Whether a history file's name begins with "<Server>-<Username>-" of a configured
// mailbox, byte for byte, as the download forms its mail names.
bool NamedByConfiguredMailbox(const std::string& historyFileName) {
    for (const POPStructTag& box : POPList) {
        if (historyFileName.starts_with(EscapeFileName(box.Server + "-" + box.Username + "-"))) return true;
    }
    return false;
}

// ResolveHistoryFile with stateMutex held.
std::string ResolveLocked(const std::string& mailName) {
    LoadJournalsOnce();
    const std::string exact = GetMailInfoFileName(mailName);
    if (auto found = resolvedHistoryFiles.find(exact); found != resolvedHistoryFiles.end())
        return found->second;
    std::string file = exact;
    if (!PathExists(exact) && historyFiles.count(exact) == 0) {
        // The administrator may have changed the letter case of a server or user name;
        // but a file that another configured mailbox names exactly is that mailbox's.
        const std::string other =
            FindFileIgnoringCase(platform::FolderOf(exact), platform::FileNameOf(exact));
        if (!other.empty() && !NamedByConfiguredMailbox(platform::FileNameOf(other))) file = other;
    }
    resolvedHistoryFiles.emplace(exact, file);
    return file;
}

// Writes the pending writes of one file in one replace (not yet durable): those made at
// once, then with `withQueued` the queued ones. False with errno; nothing is dropped then.
bool WriteFileState(const std::string& file, FileState& state, bool withQueued) {
    platform::IniBatch batch(file);
    const auto add = [&batch](const HistoryWrite& write) {
        if (write.withdrawn) return;
        batch.WriteString(write.section, write.key,
                          write.value ? std::optional<std::string_view>(*write.value) : std::nullopt);
    };
    for (const HistoryWrite& write : state.now) add(write);
    if (withQueued) {
        for (const HistoryWrite& write : state.queued) add(write);
    }
    const std::string before = IdentityLine(file);
    DropSnapshot(file);
    if (!batch.Commit(platform::Durability::Deferred)) return false;
    ClearNow(state);
    if (withQueued) ClearQueued(state);
    if (state.journal == Journal::Open) {
        state.CloseJournal();
        state.journal = Journal::Written;
    }
    // A file left as it was would take the journal for unwritten at the next start, and
    // queued writes that undid its writes would be lost: it goes at once.
    if (state.journal == Journal::Written && IdentityLine(file) == before) RemoveJournal(file, state);
    return true;
}

}  // namespace

// ---- History files ----------------------------------------------------------------------

void BeginHistoryRun() {
    std::lock_guard lock(stateMutex);
    LoadJournalsOnce();
    resolvedHistoryFiles.clear();
    snapshot.reset();
}

std::string ResolveHistoryFile(const std::string& mailName) {
    std::lock_guard lock(stateMutex);
    return ResolveLocked(mailName);
}

bool HistoryFileExists(const std::string& historyFile) {
    {
        std::lock_guard lock(stateMutex);
        const auto found = historyFiles.find(historyFile);
        if (found != historyFiles.end() && found->second.Pending()) return true;
    }
    return PathExists(historyFile);
}

std::string ReadHistoryValue(const std::string& section, const std::string& mailName) {
    const std::string key = GetMailInfoKey(mailName);
    std::optional<platform::IniSnapshot> version;
    {
        std::lock_guard lock(stateMutex);
        const std::string file = ResolveLocked(mailName);
        if (const auto found = historyFiles.find(file); found != historyFiles.end()) {
            if (auto pending = PendingValue(found->second, section, key)) return pending->value_or("");
        }
        if (!snapshot || snapshotFile != file) {
            snapshot.emplace(file);
            snapshotFile = file;
        }
        version = snapshot;
    }
    return version->GetString(section, key, "", 1024);
}

void QueueHistoryWrite(const std::string& section, const std::string& mailName,
                       std::optional<std::string> value) {
    std::lock_guard lock(stateMutex);
    const std::string file = ResolveLocked(mailName);
    AddQueued(historyFiles[file], {section, GetMailInfoKey(mailName), std::move(value)});
}

bool WriteHistoryValueNow(const std::string& section, const std::string& mailName,
                          std::optional<std::string> value) {
    std::lock_guard lock(stateMutex);
    const std::string file = ResolveLocked(mailName);
    FileState& state = historyFiles[file];
    HistoryWrite write{section, GetMailInfoKey(mailName), std::move(value)};
    if (!AppendToJournal(file, state, write)) return false;
    AddNow(state, std::move(write));
    return true;
}

void WithdrawHistoryWrites(const std::string& mailName) {
    std::lock_guard lock(stateMutex);
    const std::string file = ResolveLocked(mailName);
    const auto state = historyFiles.find(file);
    if (state == historyFiles.end()) return;
    const auto found = state->second.queuedByKey.find(Lower(GetMailInfoKey(mailName)));
    if (found == state->second.queuedByKey.end()) return;
    for (const size_t position : found->second) state->second.queued[position].withdrawn = true;
}

bool WritePendingHistory(bool withQueued) {
    std::vector<std::pair<std::string, int>> failed;  // file, error
    {
        std::lock_guard lock(stateMutex);
        for (auto& [file, state] : historyFiles) {
            if (!(withQueued ? state.Pending() : !state.now.empty())) continue;
            if (!WriteFileState(file, state, withQueued)) failed.emplace_back(file, errno);
        }
    }
    // Logged without the lock: a notice goes out by mail.
    for (const auto& [file, error] : failed) {
        // Tried again at every sync point (a full disk): the postmaster hears of it once.
        const int code = EpisodeNoticeCode(kHistoryWriteCause, "write", kMsgFetchSettingsFileFailed);
        AddInfoToLog(kLogError,
                     FormatText("In die Datendatei '%s' konnte nicht geschrieben werden (%s)", file.c_str(),
                                GetSystemErrorText(error).c_str()),
                     code);
    }
    if (failed.empty() && EndNoticeEpisode(kHistoryWriteCause))
        AddInfoToLog(kLogInformation, "Die Verlaufsdateien werden wieder geschrieben");
    return failed.empty();
}

void RemoveWrittenHistoryJournals() {
    std::lock_guard lock(stateMutex);
    for (auto entry = historyFiles.begin(); entry != historyFiles.end();) {
        FileState& state = entry->second;
        if (state.journal == Journal::Written) RemoveJournal(entry->first, state);
        if (state.journal == Journal::None && !state.Pending()) {
            entry = historyFiles.erase(entry);
        } else {
            ++entry;
        }
    }
}

bool SetHistoryFileAside(const std::string& historyFile, const std::string& aside) {
    std::lock_guard lock(stateMutex);
    if (const auto found = historyFiles.find(historyFile); found != historyFiles.end()) {
        // The writes made at once belong to the old entries; the queued ones follow the name.
        FileState& state = found->second;
        if (!state.now.empty() && !WriteFileState(historyFile, state, false)) return false;
        if (state.journal != Journal::None) RemoveJournal(historyFile, state);
    }
    DropSnapshot(historyFile);
    if (rename(historyFile.c_str(), aside.c_str()) != 0) return false;
    // Its age counts from now, not from its last entry: the clean-up removes it once the
    // archive's age has passed since.
    const timespec now{static_cast<time_t>(ServiceNow()), 0};
    const timespec times[2] = {now, now};
    utimensat(AT_FDCWD, aside.c_str(), times, 0);
    return true;
}

bool HistoryHoldsEntriesBesides(const std::string& historyFile, const std::string& except) {
    // The file's keys, then the pending writes over them as the sync point applies them.
    std::unordered_map<std::string, bool> held;  // IndexKey -> holds a value
    const platform::IniSnapshot file(historyFile);
    for (const std::string& section : file.SectionNames()) {
        if (EqualsIgnoringCase(section, except)) continue;
        for (const auto& [key, value] : file.GetSection(section))
            held[IndexKey(section, key)] = !value.empty();
    }
    std::lock_guard lock(stateMutex);
    if (const auto found = historyFiles.find(historyFile); found != historyFiles.end()) {
        const auto apply = [&](const HistoryWrite& write) {
            if (write.withdrawn || EqualsIgnoringCase(write.section, except)) return;
            held[IndexKey(write.section, write.key)] = write.value && !write.value->empty();
        };
        for (const HistoryWrite& write : found->second.now) apply(write);
        for (const HistoryWrite& write : found->second.queued) apply(write);
    }
    return std::any_of(held.begin(), held.end(), [](const auto& entry) { return entry.second; });
}

bool MarksAsReadAfterStoring(const POPStructTag& record) {
    return IsImapType(record.Type) && record.MarkAsRead == 1 &&
           !(record.Delete == 1 && record.DeleteDays == 0);
}

void ForgetHistoryWritesForTests() {
    std::lock_guard lock(stateMutex);
    for (auto& [file, state] : historyFiles) state.CloseJournal();
    historyFiles.clear();
    resolvedHistoryFiles.clear();
    journalsLoadedFrom.clear();
    snapshot.reset();
}
