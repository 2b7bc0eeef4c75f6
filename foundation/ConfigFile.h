// The configuration file "zorvan.Config": readers and writers of the fixed sections and
// of the numbered sections "POP.%i", "SMTP.%i" and "Extern.%i".
//
// Each whole save (the fixed sections, or one record) is one atomic replace of the file,
// so the service never loads half a save. A load reads every part it needs from one
// snapshot of the file (platform::IniSnapshot): the readers taking a file name take one
// per call, and a load of several parts takes one and hands it to each reader, so a
// save that lands between two parts cannot mix two versions.
//
// Passwords are stored only encrypted under "Userpassword"; a plain
// "UserpasswordNotEncryptet" found on reading is moved into encrypted storage, and every
// writer of "Userpassword" deletes the plain key. The move writes only onto the version of
// the file it read the plain key from; when a save came in between, it reads the file
// again and moves what that version holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ConfigRecords.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"

// Builds the password secret (from the key file beside the configuration file), reads
// every fixed key (defaults for missing ones), sets Archiv and StatisticActiveUlmtor to 1
// and NextID to 0. Returns "" or: "Die Konfigurationsdatei wurde nicht gefunden" for a
// missing file, the system's text for a file that exists but cannot be read, or the key
// file's error.
std::string ReadGlobalConfig(ConfigStructTag& config, const std::string& fileName);
std::string ReadGlobalConfig(ConfigStructTag& config, const platform::IniSnapshot& file);

// Builds the password secret and writes the fixed keys in their order, in one replace.
// Returns "" or the German system text of the failure.
std::string WriteGlobalConfig(ConfigStructTag& config, const std::string& fileName);

// Read one numbered section into `record`; 0 when its required key ("Server", or
// "Program") is missing or empty, else 1. They raise config.NextID past the number.
// A plain password that cannot be moved into encrypted storage (write-protected file,
// no secret) stays in the file and the record still loads with it.
int ReadPOPStruct(ConfigStructTag& config, int number, POPStructTag& record, const std::string& fileName);
int ReadSMTPStruct(ConfigStructTag& config, int number, SMTPStructTag& record, const std::string& fileName);
int ReadExternStruct(ConfigStructTag& config, int number, ExternStructTag& record,
                     const std::string& fileName);
int ReadPOPStruct(ConfigStructTag& config, int number, POPStructTag& record,
                  const platform::IniSnapshot& file);
int ReadSMTPStruct(ConfigStructTag& config, int number, SMTPStructTag& record,
                   const platform::IniSnapshot& file);
int ReadExternStruct(ConfigStructTag& config, int number, ExternStructTag& record,
                     const platform::IniSnapshot& file);

// Tests: `hook` runs with the file's name between reading a plain password and writing it
// back encrypted (empty: none).
void SetPasswordMoveHook(std::function<void(const std::string& fileName)> hook);

// What a mailbox record's writer does with the password. A mail's data file carries the
// mailbox record too; data files are copied, archived and zipped, and nothing reads a
// password back from them, so there it is left empty.
enum class PasswordStorage { Encrypted, Omitted };

// Write one record into the numbered section in the writers' key order, as one replace.
// 1 on success; 0 (errno set) when the password cannot be encrypted (nothing is written
// then) or the write fails.
int WritePOPStruct(const ConfigStructTag& config, int number, const POPStructTag& record,
                   const std::string& fileName, PasswordStorage passwords = PasswordStorage::Encrypted,
                   platform::Durability durability = platform::Durability::Now);
// The writes of WritePOPStruct added to `batch` instead (false, nothing added, when the
// password cannot be encrypted), so a caller can write more in the same replace.
bool AddPOPStructWrites(platform::IniBatch& batch, const ConfigStructTag& config, int number,
                        const POPStructTag& record, PasswordStorage passwords);
int WriteSMTPStruct(const ConfigStructTag& config, int number, const SMTPStructTag& record,
                    const std::string& fileName);
int WriteExternStruct(const ConfigStructTag& config, int number, const ExternStructTag& record,
                      const std::string& fileName);
// The writes of WriteSMTPStruct, WriteExternStruct and of WriteGlobalConfig's keys added to
// `batch` instead (the SMTP form: false, nothing added, when the password cannot be
// encrypted; the global form expects the password secret built).
bool AddSMTPStructWrites(platform::IniBatch& batch, const ConfigStructTag& config, int number,
                         const SMTPStructTag& record);
void AddExternStructWrites(platform::IniBatch& batch, int number, const ExternStructTag& record);
void AddGlobalConfigWrites(platform::IniBatch& batch, const ConfigStructTag& config);

// The configuration program's save: the fixed sections and every record of the three lists,
// numbered by their positions, in one atomic replace built from the current file, so keys and
// sections it does not know ("SMTPTest", "Language", ...) stay. Each record section is
// emptied before its keys are written (no stale key, no plain password is left), every
// section "<kind>.<number>" (POP, SMTP or Extern) at or above its list's count is deleted,
// the file keeps its mode and owner, and a new one is made 0600. Passwords are encrypted
// with the secret in `config` (the key file's). Returns "" or the German system text of the
// failure, and then nothing was written.
// With `onlyOnto`, the save lands only while the file is still that version (checked under
// the write lock): a save built from what one reader showed must not silently undo another
// writer's. Otherwise nothing is written, "" is returned with *changedSince set; on success
// `onlyOnto` becomes the version written.
std::string WriteWholeConfiguration(const ConfigStructTag& config, const POPStructList& mailboxes,
                                    const SMTPStructList& servers, const ExternStructList& programs,
                                    const std::string& fileName, platform::IniSnapshot* onlyOnto = nullptr,
                                    bool* changedSince = nullptr);

// Empty the list, then read the sections numbered 0, 1, 2, ... up to the first one the
// record reader refuses; a record joins when its Active is 1 or `onlyActive` is 0.
// Return the number of list elements.
int ReadAllPOPStructs(ConfigStructTag& config, POPStructList& list, const std::string& fileName,
                      int onlyActive);
int ReadAllSMTPStructs(ConfigStructTag& config, SMTPStructList& list, const std::string& fileName,
                       int onlyActive);
int ReadAllExternStructs(ConfigStructTag& config, ExternStructList& list, const std::string& fileName,
                         int onlyActive);
int ReadAllPOPStructs(ConfigStructTag& config, POPStructList& list, const platform::IniSnapshot& file,
                      int onlyActive);
int ReadAllSMTPStructs(ConfigStructTag& config, SMTPStructList& list, const platform::IniSnapshot& file,
                       int onlyActive);
int ReadAllExternStructs(ConfigStructTag& config, ExternStructList& list, const platform::IniSnapshot& file,
                         int onlyActive);

// The descriptions of the active mailboxes (`kind` "POP") or SMTP servers ("SMTP") in file
// order, by the readers' rules: the list ends at the first section without "Server", and
// "Active" is 1 when missing. A record without a description is left out. Only reads: no
// password is moved and no key file is made.
std::vector<std::string> ActiveRecordDescriptions(const platform::IniSnapshot& file, std::string_view kind);
