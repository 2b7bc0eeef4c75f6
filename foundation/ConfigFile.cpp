#include "foundation/ConfigFile.h"

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>

#include "foundation/PasswordCipher.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"
#include "platform/Text.h"

namespace {

using platform::IniBatch;
using platform::IniSnapshot;

// The configuration holds passwords: whichever writer makes it new (a save, a dialog's
// history, a single record), it is for its owner only.
[[maybe_unused]] const bool kConfigurationIsPrivate = [] {
    platform::IniSetNewFileMode("zorvan.Config", 0600);
    return true;
}();

// Reads the keys of one section from one version of the file.
class SectionReader {
  public:
    SectionReader(std::string section, const IniSnapshot& file) : section_(std::move(section)), file_(file) {}

    std::string Text(const char* key, const char* defaultValue = "", size_t width = kTextWidth) const {
        return file_.GetString(section_, key, defaultValue, width);
    }
    std::string List(const char* key, const char* defaultValue = "") const {
        return Text(key, defaultValue, kListWidth);
    }
    int Int(const char* key, int defaultValue) const { return file_.GetInt(section_, key, defaultValue); }

    void Section(std::string section) { section_ = std::move(section); }

  private:
    std::string section_;
    const IniSnapshot& file_;
};

// Writes the keys of one section in order into a batch.
class SectionWriter {
  public:
    SectionWriter(IniBatch& batch, std::string section) : batch_(batch), section_(std::move(section)) {}

    void Text(const char* key, const std::string& value) { batch_.WriteString(section_, key, value); }
    void Int(const char* key, int value) { batch_.WriteString(section_, key, std::to_string(value)); }
    void Delete(const char* key) { batch_.WriteString(section_, key, std::nullopt); }
    void Section(std::string section) { section_ = std::move(section); }

  private:
    IniBatch& batch_;
    std::string section_;
};

std::string Numbered(const char* kind, int number) {
    return std::string(kind) + "." + std::to_string(number);
}

void RaiseNextID(ConfigStructTag& config, int number) {
    if (number >= config.NextID) config.NextID = number + 1;
}

std::function<void(const std::string&)>& PasswordMoveHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// A move that finds the file changed reads it again, a few times at most; a file that
// keeps changing keeps its plain password until a later load.
constexpr int kPasswordMoveAttempts = 3;

// Moves the plain password of `section` into encrypted storage, within one version of the
// file: the plain key is read from a version and its encryption written only onto that
// same version, so a save that reordered or removed records meanwhile cannot put one
// record's password under another's section nor delete a password nothing replaced.
void MovePlainPassword(const ConfigStructTag& config, const std::string& section, const IniSnapshot& read) {
    const std::string& fileName = read.FileName();
    std::optional<IniSnapshot> again;
    const IniSnapshot* version = &read;
    for (int attempt = 0; attempt < kPasswordMoveAttempts; ++attempt) {
        const std::string plain = version->GetString(section, "UserpasswordNotEncryptet", "", kTextWidth);
        if (plain.empty()) return;
        std::string stored;
        if (!CryptPassword(plain, stored, 1, config.PasswordKey).empty()) return;
        if (PasswordMoveHook()) PasswordMoveHook()(fileName);
        IniBatch batch(fileName);
        batch.WriteString(section, "Userpassword", stored);
        batch.WriteString(section, "UserpasswordNotEncryptet", std::nullopt);
        if (batch.CommitIfUnchanged(*version) || errno != ESTALE) return;
        again.emplace(fileName);
        version = &*again;
    }
}

// The password of a record into `password`: a plain one is kept and moved into encrypted
// storage (when that fails it stays in the file until a later load succeeds); else the
// decrypted one. A stored form that does not decrypt goes into `unreadable`, so that a save
// keeps it instead of writing an empty password over it.
void ReadPassword(const ConfigStructTag& config, const SectionReader& reader, const std::string& section,
                  const IniSnapshot& file, std::string& password, std::string& unreadable) {
    password.clear();
    unreadable.clear();
    const std::string plain = reader.Text("UserpasswordNotEncryptet");
    if (!plain.empty()) {
        MovePlainPassword(config, section, file);
        password = plain;
        return;
    }
    const std::string stored = reader.Text("Userpassword");
    if (!stored.empty() && !CryptPassword(stored, password, 0, config.PasswordKey).empty())
        unreadable = stored;
}

// The stored form of a password; false (errno set) when it cannot be encrypted. An empty
// password of a record whose stored one did not decrypt keeps that stored form.
bool StoredPassword(const ConfigStructTag& config, const std::string& password, const std::string& unreadable,
                    std::string& stored) {
    stored.clear();
    if (password.empty()) {
        stored = unreadable;
        return true;
    }
    if (config.PasswordKey.empty()) {
        errno = ENOKEY;
        return false;
    }
    if (!CryptPassword(password, stored, 1, config.PasswordKey).empty()) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The login fields that head a mailbox and an SMTP server section; false when the section
// names no server.
template <typename Record>
bool ReadLoginFields(const ConfigStructTag& config, const SectionReader& r, const std::string& section,
                     const IniSnapshot& file, Record& record, int defaultPort) {
    record.Server = r.Text("Server");
    if (record.Server.empty()) return false;
    record.Description = r.Text("Description");
    record.Port = r.Int("Port", defaultPort);
    record.Username = r.Text("Username");
    ReadPassword(config, r, section, file, record.Userpassword, record.UnreadablePassword);
    return true;
}

// Their writes, with the password in its stored form; a plain one left over goes.
template <typename Record>
void WriteLoginFields(SectionWriter& w, const Record& record, const std::string& storedPassword) {
    w.Text("Server", record.Server);
    w.Text("Description", record.Description);
    w.Text("Username", record.Username);
    w.Text("Userpassword", storedPassword);
    w.Delete("UserpasswordNotEncryptet");
}

// Every double blank made one, and blanks trimmed at both ends.
std::string FoldBlanks(std::string text) {
    for (auto at = text.find("  "); at != std::string::npos; at = text.find("  ", at)) text.erase(at, 1);
    return std::string(platform::TrimSet(text, " "));
}

// The folder selection is stored as "-%s-"; a value of two or more characters loses its
// first and last character.
std::string Unwrapped(std::string text) { return text.size() >= 2 ? text.substr(1, text.size() - 2) : text; }

}  // namespace

void SetPasswordMoveHook(std::function<void(const std::string& fileName)> hook) {
    PasswordMoveHook() = std::move(hook);
}

std::string ReadGlobalConfig(ConfigStructTag& config, const std::string& fileName) {
    return ReadGlobalConfig(config, IniSnapshot(fileName));
}

std::string ReadGlobalConfig(ConfigStructTag& config, const IniSnapshot& file) {
    // A configuration that cannot be read is refused: nothing is made for it, no key file
    // (nor the folder's lock file that making one takes).
    const std::string keyError =
        file.Error() != 0 ? std::string() : BuildPasswordKey(config, KeyFileNameFor(file.FileName()));
    if (file.Error() != 0) config.PasswordKey.clear();

    SectionReader r("Receive", file);
    config.ReceiveIntervall = r.Int("Intervall", 300);
    config.ReceiveMaxTry = r.Int("MaxTry", 3);
    r.Section("Send");
    config.SendIntervall = r.Int("Intervall", 60);
    config.SendMaxTry = r.Int("MaxTry", 3);
    r.Section("CouldNotDeliver");
    config.Catchall = r.List("Catchall");
    r.Section("Attachments");
    config.Type = r.Int("Type", 2);
    config.List = r.List("List", "exe.com.scr.bat");
    r.Section("Handling");
    config.Header = r.List("Header");
    config.StatisticActive = r.Int("StatisticActive", 1);
    config.StatisticActiveUlmtor = r.Int("StatisticActiveUlmtor", 1);
    config.Postmaster = r.List("Postmaster");
    config.Archiv = r.Int("Archiv", 1);
    config.ArchivZIP = r.Int("ArchivZIP", 1);
    config.OldMailDelete = r.Int("OldMailDelete", 0);
    config.OldMailDeleteDays = r.Int("OldMailDeleteDays", 30);
    config.MaxNumberToReceive = r.Int("MaxNumberToReceive", 10);
    config.MaxSizeToReceive = r.Int("MaxSizeToReceive", 4096);
    config.OldLogsDelete = r.Int("OldLogsDelete", 0);
    config.OldLogsDeleteDays = r.Int("OldLogsDeleteDays", 30);
    config.OldLogsZIP = r.Int("OldLogsZIP", 1);
    config.timeOutConnection = r.Int("timeOutConnection", 30);
    config.timeOutTransfer = r.Int("timeOutTransfer", 30);
    config.AddInfoToHeader = r.Int("AddInfoToHeader", 0);
    r.Section("Crash");
    config.ActiveUlmtor = r.Int("ActiveUlmtor", 1);
    r.Section("Debug");
    config.Global = r.Int("Global", 0);
    config.Session = r.Int("Session", 0);
    r.Section("System");
    config.StartDeleayEnabled = r.Int("StartDeleayEnabled", 0);
    config.StartDelayValue = r.Int("StartDelayValue", 300);
    config.InformDelayMailbox = r.Int("InformDelayMailbox", 10);
    config.InformDelaySMTP = r.Int("InformDelaySMTP", 2);
    config.UseEventLog = r.Int("UseEventLog", 2);
    config.MakerServer = r.List("MakerServer");
    config.ReportAddress = r.List("ReportAddress");

    // Whatever the file holds, these two are always on.
    config.Archiv = 1;
    config.StatisticActiveUlmtor = 1;
    config.NextID = 0;

    if (file.Error() != 0) return GetSystemErrorText(file.Error());
    if (!file.Exists()) return "Die Konfigurationsdatei wurde nicht gefunden";
    return keyError;
}

std::string WriteGlobalConfig(ConfigStructTag& config, const std::string& fileName) {
    const std::string keyError = BuildPasswordKey(config, KeyFileNameFor(fileName));
    if (!keyError.empty()) return keyError;

    IniBatch batch(fileName);
    AddGlobalConfigWrites(batch, config);
    if (!batch.Commit(platform::Durability::Now)) return GetSystemErrorText(errno);
    return "";
}

void AddGlobalConfigWrites(IniBatch& batch, const ConfigStructTag& config) {
    SectionWriter w(batch, "Receive");
    w.Int("Intervall", config.ReceiveIntervall);
    w.Int("MaxTry", config.ReceiveMaxTry);
    w.Section("Send");
    w.Int("Intervall", config.SendIntervall);
    w.Int("MaxTry", config.SendMaxTry);
    w.Section("CouldNotDeliver");
    w.Text("Catchall", config.Catchall);
    w.Section("Attachments");
    w.Int("Type", config.Type);
    w.Text("List", config.List);
    w.Section("Handling");
    w.Text("Postmaster", config.Postmaster);
    w.Int("Archiv", config.Archiv);
    w.Int("ArchivZIP", config.ArchivZIP);
    w.Int("OldMailDelete", config.OldMailDelete);
    w.Int("OldMailDeleteDays", config.OldMailDeleteDays);
    w.Int("OldLogsDelete", config.OldLogsDelete);
    w.Int("OldLogsDeleteDays", config.OldLogsDeleteDays);
    w.Int("OldLogsZIP", config.OldLogsZIP);
    w.Int("StatisticActive", config.StatisticActive);
    w.Int("StatisticActiveUlmtor", config.StatisticActiveUlmtor);
    w.Int("MaxNumberToReceive", config.MaxNumberToReceive);
    w.Int("MaxSizeToReceive", config.MaxSizeToReceive);
    w.Int("timeOutConnection", config.timeOutConnection);
    w.Int("timeOutTransfer", config.timeOutTransfer);
    w.Section("Crash");
    w.Int("ActiveUlmtor", config.ActiveUlmtor);
    w.Section("Debug");
    w.Int("Global", config.Global);
    w.Int("Session", config.Session);
    w.Section("Handling");
    w.Int("AddInfoToHeader", config.AddInfoToHeader);
    w.Text("Header", config.Header);
    w.Section("System");
    w.Int("StartDeleayEnabled", config.StartDeleayEnabled);
    w.Int("StartDelayValue", config.StartDelayValue);
    w.Int("InformDelayMailbox", config.InformDelayMailbox);
    w.Int("InformDelaySMTP", config.InformDelaySMTP);
    w.Int("UseEventLog", config.UseEventLog);
    w.Text("MakerServer", config.MakerServer);
    w.Text("ReportAddress", config.ReportAddress);
}

int ReadPOPStruct(ConfigStructTag& config, int number, POPStructTag& record, const std::string& fileName) {
    return ReadPOPStruct(config, number, record, IniSnapshot(fileName));
}

int ReadPOPStruct(ConfigStructTag& config, int number, POPStructTag& record, const IniSnapshot& file) {
    const int64_t now = time(nullptr);
    ResetPOPStruct(record, now);
    const std::string section = Numbered("POP", number);
    SectionReader r(section, file);
    if (!ReadLoginFields(config, r, section, file, record, 110)) return 0;
    record.MarkAsRead = r.Int("MarkAsRead", 0);
    record.Delete = r.Int("Delete", 0);
    record.DeleteDays = r.Int("DeleteDays", 14);
    record.SentToType = r.Int("SentToType", 0);
    record.SendToAdress = r.Text("SendToAdress");
    record.SSL = r.Int("SSL", 0);
    record.DetailLog = r.Int("DetailLog", 0);
    record.DescriptionAuto = r.Int("DescriptionAuto", 0);
    record.Type = r.Int("Type", 0);
    record.Active = r.Int("Active", 1);
    record.ReceiveIntervalle = r.Int("ReceiveIntervalle", 300);
    record.IMAPFolderIncludeType = r.Int("IMAPFolderIncludeType", 0);
    record.MaxNumberToReceive = r.Int("MaxNumberToReceive", 0);
    record.MaxSizeToReceive = r.Int("MaxSizeToReceive", 0);
    record.Catchall = r.List("Catchall");
    record.Header = r.List("Header");
    // Read whole: a cut would drop the folders past it, or search them under type 1. The
    // editors keep the list within kImapFolderListBytes; a longer hand-written one is kept.
    record.IMAPFolderInclude = Unwrapped(r.Text("IMAPFolderInclude", "", std::string::npos));
    record.LastCheckTime = now;
    record.id = number;
    RaiseNextID(config, number);
    return 1;
}

int ReadSMTPStruct(ConfigStructTag& config, int number, SMTPStructTag& record, const std::string& fileName) {
    return ReadSMTPStruct(config, number, record, IniSnapshot(fileName));
}

int ReadSMTPStruct(ConfigStructTag& config, int number, SMTPStructTag& record, const IniSnapshot& file) {
    const int64_t now = time(nullptr);
    ResetSMTPStruct(record, now);
    const std::string section = Numbered("SMTP", number);
    SectionReader r(section, file);
    if (!ReadLoginFields(config, r, section, file, record, 25)) return 0;
    record.SSL = r.Int("SSL", 0);
    record.Login = r.Int("Login", 0);
    record.Active = r.Int("Active", 1);
    record.FakeSender = r.Int("FakeSender", 1);
    record.Domain = FoldBlanks(r.List("Domain"));
    record.Default = r.Int("Default", 0);
    record.DescriptionAuto = r.Int("DescriptionAuto", 0);
    record.id = number;
    RaiseNextID(config, number);
    // Without a login the server keeps no TLS; the connection's own rule is SmtpConnectionOf.
    if (record.Login == 0) record.SSL = 0;
    record.LastUseTime = now;
    return 1;
}

int ReadExternStruct(ConfigStructTag& config, int number, ExternStructTag& record,
                     const std::string& fileName) {
    return ReadExternStruct(config, number, record, IniSnapshot(fileName));
}

int ReadExternStruct(ConfigStructTag& config, int number, ExternStructTag& record, const IniSnapshot& file) {
    SectionReader r(Numbered("Extern", number), file);
    const std::string program = r.Text("Program");
    if (program.empty()) return 0;
    record.Program = program;
    record.Description = r.Text("Description");
    record.Parameter = r.Text("Parameter");
    record.LogFileName = r.Text("LogFileName");
    record.ReturnValueAction_Adress = r.Text("ReturnValueAction_Adress");
    record.ReturnValueAction_Tag = r.Text("ReturnValueAction_Tag");
    record.Active = r.Int("Active", 1);
    record.ReturnValueAction = r.Int("ReturnValueAction", 1);
    record.id = number;
    RaiseNextID(config, number);
    return 1;
}

int WritePOPStruct(const ConfigStructTag& config, int number, const POPStructTag& record,
                   const std::string& fileName, PasswordStorage passwords, platform::Durability durability) {
    IniBatch batch(fileName);
    if (!AddPOPStructWrites(batch, config, number, record, passwords)) return 0;
    return batch.Commit(durability) ? 1 : 0;
}

bool AddPOPStructWrites(IniBatch& batch, const ConfigStructTag& config, int number,
                        const POPStructTag& record, PasswordStorage passwords) {
    std::string stored;
    if (passwords == PasswordStorage::Encrypted &&
        !StoredPassword(config, record.Userpassword, record.UnreadablePassword, stored))
        return false;

    SectionWriter w(batch, Numbered("POP", number));
    WriteLoginFields(w, record, stored);
    w.Text("SendToAdress", record.SendToAdress);
    w.Int("Port", record.Port);
    w.Int("MarkAsRead", record.MarkAsRead);
    w.Int("Delete", record.Delete);
    w.Int("DeleteDays", record.DeleteDays);
    w.Int("SentToType", record.SentToType);
    w.Int("SSL", record.SSL);
    w.Int("DetailLog", record.DetailLog);
    w.Int("DescriptionAuto", record.DescriptionAuto);
    w.Int("Type", record.Type);
    w.Int("MaxNumberToReceive", record.MaxNumberToReceive);
    w.Int("MaxSizeToReceive", record.MaxSizeToReceive);
    w.Int("Active", record.Active);
    w.Int("ReceiveIntervalle", record.ReceiveIntervalle);
    w.Text("Catchall", record.Catchall);
    w.Text("Header", record.Header);
    w.Text("IMAPFolderInclude", "-" + record.IMAPFolderInclude + "-");
    w.Int("IMAPFolderIncludeType", record.IMAPFolderIncludeType);
    return true;
}

int WriteSMTPStruct(const ConfigStructTag& config, int number, const SMTPStructTag& record,
                    const std::string& fileName) {
    IniBatch batch(fileName);
    if (!AddSMTPStructWrites(batch, config, number, record)) return 0;
    return batch.Commit(platform::Durability::Now) ? 1 : 0;
}

bool AddSMTPStructWrites(IniBatch& batch, const ConfigStructTag& config, int number,
                         const SMTPStructTag& record) {
    std::string stored;
    if (!StoredPassword(config, record.Userpassword, record.UnreadablePassword, stored)) return false;

    SectionWriter w(batch, Numbered("SMTP", number));
    WriteLoginFields(w, record, stored);
    w.Int("Port", record.Port);
    w.Int("SSL", record.SSL);
    w.Int("Login", record.Login);
    w.Int("ID", record.id);
    w.Int("Default", record.Default);
    w.Text("Domain", record.Domain);
    w.Int("DescriptionAuto", record.DescriptionAuto);
    w.Int("Active", record.Active);
    w.Int("FakeSender", record.FakeSender);
    return true;
}

int WriteExternStruct(const ConfigStructTag&, int number, const ExternStructTag& record,
                      const std::string& fileName) {
    IniBatch batch(fileName);
    AddExternStructWrites(batch, number, record);
    return batch.Commit(platform::Durability::Now) ? 1 : 0;
}

void AddExternStructWrites(IniBatch& batch, int number, const ExternStructTag& record) {
    SectionWriter w(batch, Numbered("Extern", number));
    w.Text("Program", record.Program);
    w.Text("Description", record.Description);
    w.Text("Parameter", record.Parameter);
    w.Text("LogFileName", record.LogFileName);
    w.Text("ReturnValueAction_Adress", record.ReturnValueAction_Adress);
    w.Text("ReturnValueAction_Tag", record.ReturnValueAction_Tag);
    w.Int("ReturnValueAction", record.ReturnValueAction);
    w.Int("Active", record.Active);
}

namespace {

// A fresh encryption differs every time (random IV): where the file holds the same password
// already, its stored form stays, so that a save of unchanged records changes nothing.
void KeepStoredPassword(IniBatch& batch, const ConfigStructTag& config, const IniSnapshot& current,
                        const std::string& section, const std::string& password) {
    if (password.empty()) return;
    const std::string stored = current.GetString(section, "Userpassword", "", kTextWidth);
    std::string decrypted;
    if (stored.empty() || !CryptPassword(stored, decrypted, 0, config.PasswordKey).empty() ||
        decrypted != password)
        return;
    batch.WriteString(section, "Userpassword", stored);
}

}  // namespace

std::string WriteWholeConfiguration(const ConfigStructTag& config, const POPStructList& mailboxes,
                                    const SMTPStructList& servers, const ExternStructList& programs,
                                    const std::string& fileName, IniSnapshot* onlyOnto, bool* changedSince) {
    if (changedSince) *changedSince = false;
    // Stored passwords are kept from the version the save lands on.
    const IniSnapshot current = onlyOnto ? *onlyOnto : IniSnapshot(fileName);
    IniBatch batch(fileName);
    // The writers' order: external programs, mailboxes, SMTP servers, then the fixed sections.
    // Each record's section is emptied first, so nothing of an earlier record stays in it.
    for (size_t i = 0; i < programs.size(); ++i) {
        batch.ClearSection(Numbered("Extern", static_cast<int>(i)));
        AddExternStructWrites(batch, static_cast<int>(i), programs[i]);
    }
    batch.DeleteNumberedSections("Extern", static_cast<long long>(programs.size()));
    for (size_t i = 0; i < mailboxes.size(); ++i) {
        batch.ClearSection(Numbered("POP", static_cast<int>(i)));
        if (!AddPOPStructWrites(batch, config, static_cast<int>(i), mailboxes[i], PasswordStorage::Encrypted))
            return GetSystemErrorText(errno);
        KeepStoredPassword(batch, config, current, Numbered("POP", static_cast<int>(i)),
                           mailboxes[i].Userpassword);
    }
    batch.DeleteNumberedSections("POP", static_cast<long long>(mailboxes.size()));
    for (size_t i = 0; i < servers.size(); ++i) {
        batch.ClearSection(Numbered("SMTP", static_cast<int>(i)));
        if (!AddSMTPStructWrites(batch, config, static_cast<int>(i), servers[i]))
            return GetSystemErrorText(errno);
        KeepStoredPassword(batch, config, current, Numbered("SMTP", static_cast<int>(i)),
                           servers[i].Userpassword);
    }
    batch.DeleteNumberedSections("SMTP", static_cast<long long>(servers.size()));
    AddGlobalConfigWrites(batch, config);
    // The file holds the passwords: a new one is for its owner only.
    if (onlyOnto) {
        if (batch.CommitIfUnchanged(*onlyOnto, platform::Durability::Now, mode_t{0600}, onlyOnto)) return "";
        if (errno != ESTALE) return GetSystemErrorText(errno);
        if (changedSince) *changedSince = true;
        return "";
    }
    if (!batch.Commit(platform::Durability::Now, mode_t{0600})) return GetSystemErrorText(errno);
    return "";
}

namespace {

template <typename Record, typename List>
int ReadAll(ConfigStructTag& config, List& list, const IniSnapshot& file, int onlyActive,
            int (*read)(ConfigStructTag&, int, Record&, const IniSnapshot&)) {
    list.clear();
    for (int number = 0;; ++number) {
        Record record{};
        if (!read(config, number, record, file)) break;
        if (record.Active == 1 || onlyActive == 0) list.push_back(std::move(record));
    }
    return static_cast<int>(list.size());
}

}  // namespace

int ReadAllPOPStructs(ConfigStructTag& config, POPStructList& list, const IniSnapshot& file, int onlyActive) {
    return ReadAll<POPStructTag>(config, list, file, onlyActive, ReadPOPStruct);
}

int ReadAllSMTPStructs(ConfigStructTag& config, SMTPStructList& list, const IniSnapshot& file,
                       int onlyActive) {
    return ReadAll<SMTPStructTag>(config, list, file, onlyActive, ReadSMTPStruct);
}

int ReadAllExternStructs(ConfigStructTag& config, ExternStructList& list, const IniSnapshot& file,
                         int onlyActive) {
    return ReadAll<ExternStructTag>(config, list, file, onlyActive, ReadExternStruct);
}

int ReadAllPOPStructs(ConfigStructTag& config, POPStructList& list, const std::string& fileName,
                      int onlyActive) {
    return ReadAllPOPStructs(config, list, IniSnapshot(fileName), onlyActive);
}

int ReadAllSMTPStructs(ConfigStructTag& config, SMTPStructList& list, const std::string& fileName,
                       int onlyActive) {
    return ReadAllSMTPStructs(config, list, IniSnapshot(fileName), onlyActive);
}

int ReadAllExternStructs(ConfigStructTag& config, ExternStructList& list, const std::string& fileName,
                         int onlyActive) {
    return ReadAllExternStructs(config, list, IniSnapshot(fileName), onlyActive);
}

std::vector<std::string> ActiveRecordDescriptions(const IniSnapshot& file, std::string_view kind) {
    std::vector<std::string> descriptions;
    for (int number = 0;; ++number) {
        // The record readers' rules, without reading a password.
        const SectionReader r(Numbered(std::string(kind).c_str(), number), file);
        if (r.Text("Server").empty()) break;
        if (r.Int("Active", 1) != 1) continue;
        std::string description = r.Text("Description");
        if (!description.empty()) descriptions.push_back(std::move(description));
    }
    return descriptions;
}
