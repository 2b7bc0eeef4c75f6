/*
 * Tests the configuration file layer: the global settings, the numbered POP, SMTP and Extern
 * record sections, the whole-configuration save, the move of plain passwords into encrypted
 * storage, and loads that must see one version of the file. Every test works on file_ in its own
 * temporary directory. Tests that rewrite the file directly call IniForget before they read it
 * again. Most tests start with Loaded(), because every record reader and writer takes the global
 * settings, including the PasswordKey that ReadGlobalConfig fills in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "foundation/ConfigFile.h"
#include "foundation/PasswordCipher.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "testsupport/TempDir.h"

using platform::GetPrivateProfileString;
namespace fs = std::filesystem;

namespace {

class ConfigFileTest : public ::testing::Test {
  protected:
    // Runs before each test, so nothing the INI layer holds for any path carries over from an
    // earlier test.
    void SetUp() override { platform::IniForgetAll(); }

    // A settings record as a program has it after loading: defaults and the secret.
    ConfigStructTag Loaded() {
        // A missing file gives an error text but still leaves every default in place, so the
        // result is ignored here. Tests that care about the error call ReadGlobalConfig
        // themselves.
        ConfigStructTag config;
        ReadGlobalConfig(config, file_);
        return config;
    }

    // Reads one raw key at a list's width. The placeholder "<missing>" tells an absent key apart
    // from one that is present but empty.
    std::string Key(const std::string& section, const std::string& key) {
        return GetPrivateProfileString(section, key, "<missing>", kListWidth, file_);
    }

    // Declared before file_ so it is built first, because file_'s initializer forms its path from
    // dir_.
    TempDir dir_{"config test"};
    std::string file_ = dir_ / "zorvan.Config";
};

// Builds a file from nothing with each writer in turn, then compares it byte for byte with the
// golden file, so any change of key order, written defaults or line endings shows up. The second
// argument of each record writer is the section number: 0 for the program, 1 for the mailbox and 2
// for the server.
TEST_F(ConfigFileTest, WritesEveryKeyInTheWritersOrder) {
    ConfigStructTag config;
    // The missing file is reported with this text, yet config is filled with defaults, and the
    // writes below start from them.
    EXPECT_EQ(ReadGlobalConfig(config, file_), "Die Konfigurationsdatei wurde nicht gefunden");
    config.Postmaster = "postmaster@example.org admin@example.org";
    // The global writer reports success as an empty text; the record writers below report it as 1.
    ASSERT_EQ(WriteGlobalConfig(config, file_), "");

    ExternStructTag scanner;
    scanner.Active = 1;
    scanner.Description = "Virenscanner";
    scanner.Program = "/usr/local/bin/virus scan";
    scanner.Parameter = "--file \"%s\"";
    scanner.LogFileName = "/var/log/scan.log";
    scanner.ReturnValueAction = 3;
    scanner.ReturnValueAction_Tag = "[SPAM]";
    ASSERT_EQ(WriteExternStruct(config, 0, scanner, file_), 1);

    POPStructTag mailbox;
    // Reset first, so that fields not set below are written with the reset values the golden file
    // expects.
    ResetPOPStruct(mailbox);
    mailbox.Active = 1;
    mailbox.Server = "pop.example.org";
    mailbox.Description = "Vertrieb";
    mailbox.Username = "vertrieb";
    mailbox.SendToAdress = "vertrieb@firma.local";
    mailbox.Port = 995;
    mailbox.Delete = 1;
    mailbox.DeleteDays = 7;
    mailbox.SentToType = 1;
    mailbox.SSL = 1;
    mailbox.Type = 1;
    mailbox.ReceiveIntervalle = 120;
    mailbox.IMAPFolderInclude = "'INBOX' 'Sent'";
    mailbox.IMAPFolderIncludeType = 1;
    ASSERT_EQ(WritePOPStruct(config, 1, mailbox, file_), 1);

    SMTPStructTag server;
    ResetSMTPStruct(server);
    server.id = 2;
    server.Active = 1;
    server.Server = "mail.firma.local";
    server.Description = "Exchange";
    server.Port = 25;
    server.Domain = "firma.local firma.de";
    server.Default = 1;
    ASSERT_EQ(WriteSMTPStruct(config, 2, server, file_), 1);

    EXPECT_EQ(ReadFile(file_), ReadFile(ZORVAN_SOURCE_DIR "/foundation/tests/data/golden.Config"));
}

// The file exists but lacks most keys. Missing keys take their defaults (Intervall 300, the
// extension list, UseEventLog 2). MaxTry=7 and OldLogsZIP=0 are taken as written. Archiv=0 and
// StatisticActiveUlmtor=0 still read as 1, so these two are forced on whatever the file says.
TEST_F(ConfigFileTest, DefaultsOfAMissingFileAndForcedSettings) {
    WriteFile(
        file_,
        "[Handling]\r\nArchiv=0\r\nStatisticActiveUlmtor=0\r\nOldLogsZIP=0\r\n[Receive]\r\nMaxTry=7\r\n");
    ConfigStructTag config;
    // Set beforehand to show that the read resets NextID to 0 rather than keeping the caller's
    // value.
    config.NextID = 42;
    EXPECT_EQ(ReadGlobalConfig(config, file_), "");
    EXPECT_EQ(config.Archiv, 1);
    EXPECT_EQ(config.StatisticActiveUlmtor, 1);
    EXPECT_EQ(config.OldLogsZIP, 0);
    EXPECT_EQ(config.ReceiveMaxTry, 7);
    EXPECT_EQ(config.ReceiveIntervall, 300);
    EXPECT_EQ(config.List, "exe.com.scr.bat");
    EXPECT_EQ(config.UseEventLog, 2);
    EXPECT_EQ(config.NextID, 0);
    // With no key file beside the configuration, the secret is the default key.
    EXPECT_EQ(config.PasswordKey, DefaultPasswordKey());
}

// A directory at the configuration's path exists but cannot be read as a file. This must give an
// error other than the not-found text.
TEST_F(ConfigFileTest, AFileThatCannotBeReadIsAnError) {
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);  // exists, but reads fail
    ConfigStructTag config;
    const std::string error = ReadGlobalConfig(config, file_);
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "Die Konfigurationsdatei wurde nicht gefunden");
    EXPECT_EQ(config.ReceiveIntervall, 300);  // still the defaults, never garbage
    // Nothing is made for a configuration that is refused.
    EXPECT_FALSE(fs::exists(KeyFileNameFor(file_)));
    EXPECT_FALSE(fs::exists(dir_ / ".ini.lock"));
}

// Readers walk sections 0, 1, 2 … and stop at the first number that is missing or whose key field
// (Server, Program) is empty. POP.2 is missing, so POP.3 is never read and two mailboxes come
// back. SMTP.1's empty Server leaves one server, and Extern.0's empty Program leaves none. NextID
// ends one past the highest id read and is never lowered by a later kind: 2 after the mailboxes,
// still 2 after one server and no program, then 3 after programs 0 to 2.
TEST_F(ConfigFileTest, ReadingStopsAtTheFirstMissingNumberAndRaisesNextIdAcrossKinds) {
    WriteFile(file_,
              "[POP.0]\r\nServer=a\r\n[POP.1]\r\nServer=b\r\nActive=0\r\n[POP.3]\r\nServer=d\r\n"
              "[SMTP.0]\r\nServer=s\r\n[SMTP.1]\r\nServer=\r\n[SMTP.2]\r\nServer=never\r\n"
              "[Extern.0]\r\nProgram=\r\n[Extern.1]\r\nProgram=/bin/true\r\n");
    ConfigStructTag config = Loaded();
    POPStructList mailboxes;
    // With a last argument of 0, both mailboxes count, including POP.1 with Active=0.
    EXPECT_EQ(ReadAllPOPStructs(config, mailboxes, file_, 0), 2);
    EXPECT_EQ(config.NextID, 2);
    // With 1 the count drops to one: POP.1, the only record with Active=0, is left out.
    EXPECT_EQ(ReadAllPOPStructs(config, mailboxes, file_, 1), 1);
    EXPECT_EQ(mailboxes[0].Server, "a");
    EXPECT_EQ(mailboxes[0].Active, 1);  // missing key: default 1
    SMTPStructList servers;
    EXPECT_EQ(ReadAllSMTPStructs(config, servers, file_, 0), 1);  // the empty Server ends the list
    ExternStructList programs;
    EXPECT_EQ(ReadAllExternStructs(config, programs, file_, 0), 0);
    EXPECT_EQ(config.NextID, 2);

    WriteFile(file_, "[Extern.0]\r\nProgram=x\r\n[Extern.1]\r\nProgram=y\r\n[Extern.2]\r\nProgram=z\r\n");
    // The file was rewritten directly, so the INI layer is told to forget it before the next read.
    platform::IniForget(file_);
    EXPECT_EQ(ReadAllExternStructs(config, programs, file_, 1), 3);
    EXPECT_EQ(config.NextID, 3);
    // Each record's id is its section number, and ReturnValueAction defaults to 1 when the key is
    // absent.
    EXPECT_EQ(programs[2].id, 2);
    EXPECT_EQ(programs[2].ReturnValueAction, 1);
}

TEST_F(ConfigFileTest, ActiveRecordDescriptionsListWhatTheServiceRunsAndWriteNothing) {
    const std::string text =
        "[POP.0]\r\nServer=a\r\nDescription=Box A\r\nUserpasswordNotEncryptet=secret\r\n"
        "[POP.1]\r\nServer=b\r\nDescription=Off\r\nActive=0\r\n"
        "[POP.2]\r\nServer=c\r\n"  // no description: no row
        "[POP.3]\r\nServer=d\r\nDescription=Box D\r\nActive=1\r\n"
        "[POP.5]\r\nServer=f\r\nDescription=After a gap\r\n"
        "[SMTP.0]\r\nDescription=No server\r\n[SMTP.1]\r\nServer=s\r\nDescription=Never read\r\n";
    WriteFile(file_, text);
    // One snapshot serves both calls, so both read the same version of the file.
    const platform::IniSnapshot snapshot(file_);
    EXPECT_EQ(ActiveRecordDescriptions(snapshot, "POP"), (std::vector<std::string>{"Box A", "Box D"}));
    EXPECT_EQ(ActiveRecordDescriptions(snapshot, "SMTP"), std::vector<std::string>{});
    // The plain password stays where it is and no key file appears.
    EXPECT_EQ(ReadFile(file_), text);
    EXPECT_FALSE(fs::exists(KeyFileNameFor(file_)));
}

// The configuration program's save: one replace built from the current file.
class WholeConfigurationSave : public ConfigFileTest {
  protected:
    // Loads everything as the configuration program does.
    void Load() {
        // Cleared first, so no field from an earlier Load survives into this one.
        config_ = ConfigStructTag{};
        // The settings come first because the record readers below take config_, and with it the
        // PasswordKey used to decrypt stored passwords.
        ReadGlobalConfig(config_, file_);
        // One snapshot feeds all three lists, so programs, mailboxes and servers all come from the
        // same version of the file.
        const platform::IniSnapshot snapshot(file_);
        ReadAllExternStructs(config_, programs_, snapshot, 0);
        ReadAllPOPStructs(config_, mailboxes_, snapshot, 0);
        ReadAllSMTPStructs(config_, servers_, snapshot, 0);
    }
    // Returns an empty text on success and an error text otherwise. The lists are written as they
    // stand, so their order decides the section numbers.
    std::string Save() { return WriteWholeConfiguration(config_, mailboxes_, servers_, programs_, file_); }

    ConfigStructTag config_;
    POPStructList mailboxes_;
    SMTPStructList servers_;
    ExternStructList programs_;
};

// The starting file mixes what the save owns with what it does not own: an unknown [Language]
// section, a hand comment and an unknown key in [Receive], [SMTPTest], a lowercase [pop.7], a
// [POP.x] that is no numbered record, a second [POP.0], and plain passwords. After one program and
// one mailbox are dropped, the save must renumber what is left. It must also remove every record
// section it no longer writes, encrypt the plain passwords, keep the foreign text in place and
// keep the file's mode.
TEST_F(WholeConfigurationSave, KeepsWhatItDoesNotKnowAndLeavesNoStaleRecordOrPlainPassword) {
    WriteFile(file_,
              "[Language]\r\nLanguage=English\r\n"
              "[Receive]\r\n; set by hand\r\nIntervall=600\r\nOwnKey=kept\r\n"
              "[Extern.0]\r\nProgram=/bin/first\r\nDescription=Erstes\r\n"
              "[Extern.1]\r\nProgram=/bin/second\r\nDescription=Zweites\r\nStale=yes\r\n"
              "[POP.0]\r\nServer=pop.example.org\r\nUsername=u\r\nUserpasswordNotEncryptet=geheim\r\n"
              "[POP.1]\r\nServer=old.example.org\r\nUsername=gone\r\nUserpasswordNotEncryptet=alt\r\n"
              "[SMTPTest]\r\nFrom=a@example.org\r\n"
              "[pop.7]\r\nServer=unseen\r\nUserpasswordNotEncryptet=lingers\r\n"
              "[POP.x]\r\nServer=not a record\r\n"
              "[POP.0]\r\nUserpasswordNotEncryptet=duplicate\r\n"
              "[SMTP.0]\r\nServer=smtp.example.org\r\n");
    // An unusual mode, so the check after the save shows that the mode was kept rather than set
    // anew.
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    Load();
    ASSERT_EQ(programs_.size(), 2u);
    ASSERT_EQ(mailboxes_.size(), 2u);
    // The first program and the second mailbox are deleted; the rest move up.
    programs_.erase(programs_.begin());
    mailboxes_.pop_back();
    // A changed setting, to show that it replaces Intervall=600 in place, after the hand comment
    // and before OwnKey.
    config_.ReceiveIntervall = 900;
    ASSERT_EQ(Save(), "");

    const std::string text = ReadFile(file_);
    // None of these may remain: the plain key and its values, the stale key, the old server, and
    // the record sections that no longer exist.
    for (const char* gone : {"UserpasswordNotEncryptet", "geheim", "alt", "lingers", "duplicate", "Stale",
                             "old.example.org", "[Extern.1]", "[pop.7]", "/bin/first"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    // The foreign sections, the comment, the unknown key, and the program that moved from Extern.1
    // to Extern.0 must all still be found.
    for (const char* kept :
         {"[Language]\r\nLanguage=English\r\n", "; set by hand\r\nIntervall=900\r\nOwnKey=kept",
          "[SMTPTest]\r\nFrom=a@example.org\r\n", "[POP.x]\r\nServer=not a record\r\n",
          "[Extern.0]\r\nProgram=/bin/second\r\nDescription=Zweites\r\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits.
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Read back, everything is as saved; the password is encrypted now.
    Load();
    ASSERT_EQ(mailboxes_.size(), 1u);
    // The password once stored as plain text now comes back through decryption.
    EXPECT_EQ(mailboxes_[0].Userpassword, "geheim");
    EXPECT_EQ(programs_.size(), 1u);
    EXPECT_EQ(config_.ReceiveIntervall, 900);

    // Saving what is there writes nothing: the running service sees no change.
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // A second save of the unchanged load. The same inode and the same text show that the file was
    // neither replaced nor changed.
    ASSERT_EQ(Save(), "");
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);
    EXPECT_EQ(ReadFile(file_), text);
}

// A save is all or nothing: when one part fails, no part of it reaches the file, not even the
// changed interval.
TEST_F(WholeConfigurationSave, AFailedSaveWritesNothing) {
    WriteFile(file_, "[POP.0]\r\nServer=p\r\nUsername=u\r\n[Receive]\r\nIntervall=300\r\n");
    Load();
    const std::string before = ReadFile(file_);
    config_.ReceiveIntervall = 60;

    // A password that cannot be encrypted: nothing at all is written.
    mailboxes_[0].Userpassword = "secret";
    // Kept so the second half of the test can go on with a working key.
    ConfigStructTag noSecret = config_;
    // An empty key makes encrypting the mailbox's password fail, and that fails the whole save.
    config_.PasswordKey.clear();
    EXPECT_NE(Save(), "");
    EXPECT_EQ(ReadFile(file_), before);
    config_ = noSecret;

    // A write-protected file is refused, even for root.
    ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    // The refusal comes back as the system's text for EACCES.
    EXPECT_EQ(Save(), GetSystemErrorText(EACCES));
    EXPECT_EQ(ReadFile(file_), before);
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    // Once the mode allows writing, the same save goes through and the file changes.
    EXPECT_EQ(Save(), "");
    EXPECT_NE(ReadFile(file_), before);
}

// A key file that holds another key (a restored or copied folder): no stored password
// decrypts. A save that leaves them alone keeps every stored form, so the right key put back
// reads them all again; only a password typed anew replaces its stored form.
TEST_F(WholeConfigurationSave, APasswordThatDoesNotDecryptKeepsItsStoredFormUntilANewOneIsTyped) {
    const std::string rightKey = "der richtige Schluessel";
    // Encrypts with the right key. A third argument of 1 makes CryptPassword encrypt; 0, used
    // further down, makes it decrypt.
    const auto stored = [&](const std::string& password) {
        std::string form;
        EXPECT_EQ(CryptPassword(password, form, 1, rightKey), "");
        return form;
    };
    const std::string pop0 = stored("pop secret"), pop1 = stored("old secret"), smtp0 = stored("smtp secret");
    WriteFile(file_, "[POP.0]\r\nServer=p\r\nUsername=u\r\nUserpassword=" + pop0 +
                         "\r\n[POP.1]\r\nServer=q\r\nUsername=v\r\nUserpassword=" + pop1 +
                         "\r\n[SMTP.0]\r\nServer=s\r\nLogin=1\r\nUsername=w\r\nUserpassword=" + smtp0 +
                         "\r\n");
    // The key file beside the configuration now holds a different key, so none of the three stored
    // forms decrypts on Load.
    WriteFile(KeyFileNameFor(file_), "ein anderer Schluessel\n");
    Load();
    ASSERT_EQ(mailboxes_.size(), 2u);
    ASSERT_EQ(servers_.size(), 1u);
    // Pairs each stored form with the fields of the record that read it. The pointers stay valid
    // because the loop below only reads the lists.
    const std::pair<const std::string*, std::pair<const std::string*, const std::string*>> read[] = {
        {&pop0, {&mailboxes_[0].Userpassword, &mailboxes_[0].UnreadablePassword}},
        {&pop1, {&mailboxes_[1].Userpassword, &mailboxes_[1].UnreadablePassword}},
        {&smtp0, {&servers_[0].Userpassword, &servers_[0].UnreadablePassword}},
    };
    for (const auto& [form, fields] : read) {
        // An undecryptable password reads as empty, while its stored form is kept in
        // UnreadablePassword so a later save can write it back.
        EXPECT_EQ(*fields.first, "") << *form;
        EXPECT_EQ(*fields.second, *form);
    }

    // OK with one new password typed; everything else as it was loaded.
    mailboxes_[1].Userpassword = "typed anew";
    config_.ReceiveIntervall = 900;
    // POP.0 and SMTP.0 keep their stored forms byte for byte. Only POP.1, whose password was typed
    // anew, gets a new form.
    ASSERT_EQ(Save(), "");
    EXPECT_EQ(Key("POP.0", "Userpassword"), pop0);
    EXPECT_EQ(Key("SMTP.0", "Userpassword"), smtp0);
    EXPECT_NE(Key("POP.1", "Userpassword"), pop1);

    // With the right key back, the untouched passwords decrypt again. POP.1's new form no longer
    // decrypts and lands in UnreadablePassword.
    WriteFile(KeyFileNameFor(file_), rightKey + "\n");
    Load();
    EXPECT_EQ(mailboxes_[0].Userpassword, "pop secret");
    EXPECT_EQ(mailboxes_[0].UnreadablePassword, "");
    EXPECT_EQ(servers_[0].Userpassword, "smtp secret");
    EXPECT_EQ(servers_[0].UnreadablePassword, "");
    // The typed one is stored under the key that was in use when it was typed.
    std::string typed;
    EXPECT_EQ(CryptPassword(mailboxes_[1].UnreadablePassword, typed, 0, "ein anderer Schluessel"), "");
    EXPECT_EQ(typed, "typed anew");
}

// Saving with no file yet creates one that only its owner can read and write, holding the
// defaults, Intervall=300 among them.
TEST_F(WholeConfigurationSave, ANewFileIsForItsOwnerOnly) {
    Load();
    ASSERT_EQ(Save(), "");
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadFile(file_).find("[Receive]\r\nIntervall=300\r\n"), std::string::npos);
}

// The file holds the passwords: whichever writer makes it new, it is for its owner only,
// also under a umask that would let the group in.
TEST_F(ConfigFileTest, EveryWriterMakesANewFileForItsOwnerOnly) {
    // Sets umask 007 for the test and restores the old mask when the scope ends. Under this mask a
    // file created with mode 0666 would get 0660 (0666 & ~007). A result of 0600 therefore shows
    // that each writer restricts the mode itself.
    struct Umask {
        mode_t old = umask(007);
        ~Umask() { umask(old); }
    } umaskForTheTest;
    // Each writer reports success as true, so one loop can check them all. The record writers get
    // default-constructed records.
    const struct {
        const char* name;
        std::function<bool(ConfigStructTag&)> write;
    } writers[] = {
        {"fixed sections", [&](ConfigStructTag& c) { return WriteGlobalConfig(c, file_).empty(); }},
        {"mailbox", [&](ConfigStructTag& c) { return WritePOPStruct(c, 0, POPStructTag{}, file_) == 1; }},
        {"SMTP server",
         [&](ConfigStructTag& c) { return WriteSMTPStruct(c, 0, SMTPStructTag{}, file_) == 1; }},
        {"external program",
         [&](ConfigStructTag& c) { return WriteExternStruct(c, 0, ExternStructTag{}, file_) == 1; }},
        {"whole save",
         [&](ConfigStructTag& c) { return WriteWholeConfiguration(c, {}, {}, {}, file_).empty(); }},
        // A dialog's history, written through the INI layer alone.
        {"single key",
         [&](ConfigStructTag&) {
             return platform::WritePrivateProfileString("SMTPTest", "FROM.0", "a@example.org", file_);
         }},
    };
    // The file is removed and the INI layer forgets all files, so every writer has to create the
    // file anew.
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        fs::remove(file_);
        platform::IniForgetAll();
        // Loaded on a missing file, so config holds only defaults.
        ConfigStructTag config = Loaded();
        ASSERT_TRUE(w.write(config));
        struct stat st {};
        ASSERT_EQ(stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// SMTP: with Login=0 the SSL value reads as 0, while with Login=1 it is kept. The domain list has
// its runs of blanks collapsed and its ends trimmed, and Port and FakeSender take their defaults.
// POP: the writer adds two bytes around IMAPFolderInclude, as the folder-list test shows, and the
// reader drops the first and last byte of a value of two or more bytes. So "--" gives "" and
// "INBOX" gives "NBO", while the one-byte "x" is kept as it is.
TEST_F(ConfigFileTest, RecordReadRules) {
    WriteFile(file_,
              "[SMTP.0]\r\nServer=s\r\nLogin=0\r\nSSL=2\r\nDomain=  a.de   b.de  c.de \r\n"
              "[SMTP.1]\r\nServer=t\r\nLogin=1\r\nSSL=2\r\n"
              "[POP.0]\r\nServer=p\r\nIMAPFolderInclude=--\r\n"
              "[POP.1]\r\nServer=q\r\nIMAPFolderInclude=INBOX\r\n"
              "[POP.2]\r\nServer=r\r\nIMAPFolderInclude=x\r\n");
    ConfigStructTag config = Loaded();
    // Taken before the reads, so LastUseTime and LastCheckTime must be at least the time the reads
    // began.
    const time_t before = time(nullptr);
    SMTPStructTag server;
    ASSERT_EQ(ReadSMTPStruct(config, 0, server, file_), 1);
    EXPECT_EQ(server.SSL, 0);  // no login, no SSL
    EXPECT_EQ(server.Domain, "a.de b.de c.de");
    EXPECT_EQ(server.Port, 25);
    EXPECT_EQ(server.FakeSender, 1);
    EXPECT_GE(server.LastUseTime, before);
    ASSERT_EQ(ReadSMTPStruct(config, 1, server, file_), 1);
    EXPECT_EQ(server.SSL, 2);

    struct Case {
        int number;
        const char* folders;
    } cases[] = {{0, ""}, {1, "NBO"}, {2, "x"}};
    for (const auto& c : cases) {
        POPStructTag mailbox;
        ASSERT_EQ(ReadPOPStruct(config, c.number, mailbox, file_), 1);
        EXPECT_EQ(mailbox.IMAPFolderInclude, c.folders) << c.number;
        EXPECT_EQ(mailbox.Port, 110);
        EXPECT_EQ(mailbox.DeleteDays, 14);
        EXPECT_EQ(mailbox.ReceiveIntervalle, 300);
        // The id comes from the section number, as it does for the record lists.
        EXPECT_EQ(mailbox.id, c.number);
        EXPECT_GE(mailbox.LastCheckTime, before);
    }
}

// Over-long values are cut to their field's width minus one byte. The 2000 bytes of Server keep
// kTextWidth - 1, and the 20000 bytes of Catchall keep kListWidth - 1.
TEST_F(ConfigFileTest, TextsAreCutToTheirWidth) {
    WriteFile(file_, "[POP.0]\r\nServer=" + std::string(2000, 's') +
                         "\r\nCatchall=" + std::string(20000, 'c') + "\r\n");
    ConfigStructTag config = Loaded();
    POPStructTag mailbox;
    ASSERT_EQ(ReadPOPStruct(config, 0, mailbox, file_), 1);
    EXPECT_EQ(mailbox.Server.size(), kTextWidth - 1);
    EXPECT_EQ(mailbox.Catchall.size(), kListWidth - 1);
}

// A folder list of `bytes` bytes of whole entries, the last one ending in a two-byte letter
// when `umlaut` is set.
std::string FolderListOf(size_t bytes, bool umlaut) {
    std::string list;
    // Adds whole entries of ten bytes each (a quote, "Ordner", a digit, a quote, a blank) while
    // more than 12 bytes remain. For 30 bytes the size goes 0 → 10 → 20; then 20 + 12 is not below
    // 30, so the loop stops with 10 bytes left.
    for (int n = 0; list.size() + 12 < bytes; ++n) list += "'Ordner" + std::to_string(n % 10) + "' ";
    const std::string tail = umlaut ? "\xC3\xBC'" : "x'";
    // The last entry fills the rest exactly: a quote, filler letters and the tail. For 30 bytes
    // without the two-byte letter, that is 10 − 1 − 2 = 7 letters, so the entry is 1 + 7 + 2 = 10
    // bytes and the list 30 in all.
    list += "'" + std::string(bytes - list.size() - 1 - tail.size(), 'a') + tail;
    EXPECT_EQ(list.size(), bytes);
    return list;
}

TEST_F(ConfigFileTest, TheFolderListComesBackByteForByteAroundItsLimit) {
    // Up to the editors' limit the framed value fits a list's width; past it (hand-written)
    // it is kept whole too, so no folder past a cut is skipped.
    const size_t limit = kImapFolderListBytes;
    // At the limit, the list plus its two added bytes exactly fills a list's width minus one.
    EXPECT_EQ(limit + 2, kListWidth - 1);
    const struct {
        size_t bytes;
        bool umlaut;
    } cases[] = {{limit - 1, false}, {limit, false},    {limit + 1, false}, {limit - 1, true},
                 {limit, true},      {limit + 1, true}, {limit + 2, true},  {30000, false}};
    // Cases sit below, at and above the limit. The two-byte letter comes last, so a cut through it
    // would show. One more case lies far past the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.umlaut ? " umlaut" : ""));
        fs::remove(file_);
        platform::IniForgetAll();
        ConfigStructTag config = Loaded();
        POPStructTag written;
        written.Server = "imap.example.org";
        written.IMAPFolderInclude = FolderListOf(c.bytes, c.umlaut);
        written.IMAPFolderIncludeType = 1;
        ASSERT_EQ(WritePOPStruct(config, 0, written, file_), 1);
        // The raw key, read at a list's width, holds the list plus two bytes, cut at kListWidth -
        // 1. At limit + 1 the stored value would be kListWidth bytes, so Key returns kListWidth -
        // 1. The record reader must still give back the whole list.
        EXPECT_EQ(Key("POP.0", "IMAPFolderInclude").size(), std::min(c.bytes + 2, kListWidth - 1));
        POPStructTag read;
        ASSERT_EQ(ReadPOPStruct(config, 0, read, file_), 1);
        EXPECT_EQ(read.IMAPFolderInclude, written.IMAPFolderInclude);
    }
}

// Reading a record moves its plain password. Afterwards each section has no
// UserpasswordNotEncryptet, and its Userpassword decrypts with the settings' key. In SMTP.0 the
// plain key wins over the stale encrypted value.
TEST_F(ConfigFileTest, PlainPasswordsMoveIntoEncryptedStorage) {
    WriteFile(file_,
              "[POP.0]\r\nServer=p\r\nUserpasswordNotEncryptet=pop secret\r\n"
              "[SMTP.0]\r\nServer=s\r\nUserpassword=stale\r\nUserpasswordNotEncryptet=smtp secret\r\n");
    ConfigStructTag config = Loaded();
    POPStructTag mailbox;
    ASSERT_EQ(ReadPOPStruct(config, 0, mailbox, file_), 1);
    EXPECT_EQ(mailbox.Userpassword, "pop secret");
    SMTPStructTag server;
    ASSERT_EQ(ReadSMTPStruct(config, 0, server, file_), 1);
    EXPECT_EQ(server.Userpassword, "smtp secret");

    for (const char* section : {"POP.0", "SMTP.0"}) {
        EXPECT_EQ(Key(section, "UserpasswordNotEncryptet"), "<missing>") << section;
        const std::string stored = Key(section, "Userpassword");
        std::string plain;
        // Only the success of the decryption is checked here; the plaintext itself is checked by
        // the second read below, for POP.0.
        EXPECT_EQ(CryptPassword(stored, plain, 0, config.PasswordKey), "") << section;
    }
    // Neither password remains readable anywhere in the file.
    EXPECT_EQ(ReadFile(file_).find("secret"), std::string::npos);

    // Read again: now from the encrypted key.
    ASSERT_EQ(ReadPOPStruct(config, 0, mailbox, file_), 1);
    EXPECT_EQ(mailbox.Userpassword, "pop secret");
}

// A save of the configuration program (or an edit by hand) lands between a load's read of
// the plain passwords and their move into encrypted storage, and the records change places.
// Every section still holds its own record's password; none is deleted that nothing
// replaced, and no section appears that holds a password only.
TEST_F(ConfigFileTest, APlainPasswordMovesOnlyWithinTheVersionItWasReadFrom) {
    const std::map<std::string, std::string> passwordOf = {{"alpha.example.org", "alpha-secret"},
                                                           {"beta.example.org", "beta-secret"}};
    const std::vector<std::string> servers = {"alpha.example.org", "beta.example.org"};
    // A save of the configuration program with the records of `kind` in this order.
    const auto save = [&](const ConfigStructTag& config, const std::string& kind,
                          std::vector<std::string> order) {
        // Only the records of kind are filled, each with its own server's password, so the save
        // leaves no section of the other kind.
        POPStructList mailboxes;
        SMTPStructList smtp;
        for (const std::string& server : order) {
            if (kind == "POP") {
                POPStructTag record;
                ResetPOPStruct(record);
                record.Server = server;
                record.Userpassword = passwordOf.at(server);
                mailboxes.push_back(record);
            } else {
                SMTPStructTag record;
                ResetSMTPStruct(record);
                record.Server = server;
                record.Userpassword = passwordOf.at(server);
                smtp.push_back(record);
            }
        }
        // A failing ASSERT_EQ inside this void lambda only ends the lambda.
        ASSERT_EQ(WriteWholeConfiguration(config, mailboxes, smtp, {}, file_), "");
    };
    // The lines of a section holding a server and its plain password, as a hand edit would write
    // them.
    const auto plainSection = [&](const std::string& server) {
        return std::vector<std::string>{"Server=" + server,
                                        "UserpasswordNotEncryptet=" + passwordOf.at(server)};
    };
    struct Case {
        const char* change;
        std::function<void(const ConfigStructTag&, const std::string& kind)> apply;
    };
    const Case cases[] = {
        {"a save swaps the records",
         [&](const ConfigStructTag& config, const std::string& kind) {
             save(config, kind, {servers[1], servers[0]});
         }},
        {"a save deletes the first record",
         [&](const ConfigStructTag& config, const std::string& kind) { save(config, kind, {servers[1]}); }},
        {"an edit by hand swaps the sections with their plain passwords",
         [&](const ConfigStructTag&, const std::string& kind) {
             // Both sections are rewritten through one batch and committed together.
             platform::IniBatch batch(file_);
             batch.WriteSection(kind + ".0", plainSection(servers[1]));
             batch.WriteSection(kind + ".1", plainSection(servers[0]));
             ASSERT_TRUE(batch.Commit());
         }},
    };
    // Every change is tried on both kinds of record.
    for (const std::string kind : {"POP", "SMTP"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(kind + ": " + c.change);
            platform::IniForgetAll();
            // Both records start with plain passwords, so the load below has passwords to move and
            // calls the hook.
            WriteFile(file_, "[" + kind + ".0]\r\nServer=" + servers[0] + "\r\nUserpasswordNotEncryptet=" +
                                 passwordOf.at(servers[0]) + "\r\n[" + kind + ".1]\r\nServer=" + servers[1] +
                                 "\r\nUserpasswordNotEncryptet=" + passwordOf.at(servers[1]) + "\r\n");
            const ConfigStructTag config = Loaded();
            int calls = 0;
            // Only the first call applies the case's change. That puts it between the load's read
            // of the file and its move of a password.
            SetPasswordMoveHook([&](const std::string&) {
                if (calls++ == 0) c.apply(config, kind);
            });
            // Each section's password as the readers take it: the plain key first.
            const auto checkFile = [&] {
                const platform::IniSnapshot file(file_);
                // A section whose Server is not a known server would be a section left holding a
                // password only.
                for (const std::string& section : file.SectionNames()) {
                    if (!section.starts_with(kind + ".")) continue;
                    const std::string server = file.GetString(section, "Server", "", kTextWidth);
                    ASSERT_TRUE(passwordOf.contains(server)) << section << " holds no record:\n"
                                                             << ReadFile(file_);
                    std::string password =
                        file.GetString(section, "UserpasswordNotEncryptet", "", kTextWidth);
                    if (password.empty()) {
                        EXPECT_EQ(CryptPassword(file.GetString(section, "Userpassword", "", kTextWidth),
                                                password, 0, config.PasswordKey),
                                  "")
                            << section;
                    }
                    EXPECT_EQ(password, passwordOf.at(server)) << section << "\n" << ReadFile(file_);
                }
            };
            // A copy, because the readers change the settings they are given (NextID), while
            // config stays const for the hook's saves.
            ConfigStructTag loading = config;
            std::vector<std::pair<std::string, std::string>> loaded;
            if (kind == "POP") {
                POPStructList list;
                ASSERT_EQ(ReadAllPOPStructs(loading, list, file_, 0), 2);
                for (const auto& record : list) loaded.emplace_back(record.Server, record.Userpassword);
            } else {
                SMTPStructList list;
                ASSERT_EQ(ReadAllSMTPStructs(loading, list, file_, 0), 2);
                for (const auto& record : list) loaded.emplace_back(record.Server, record.Userpassword);
            }
            // Cleared before the later loads, so the hook fires only in this load and no hook that
            // refers to this iteration's locals outlives them.
            SetPasswordMoveHook({});
            // At least one call shows that the change really happened during the load.
            EXPECT_GE(calls, 1);
            // The load holds the version it read, each record with its own password.
            for (size_t i = 0; i < loaded.size(); ++i) {
                EXPECT_EQ(loaded[i].first, servers[i]);
                EXPECT_EQ(loaded[i].second, passwordOf.at(servers[i]));
            }
            checkFile();
            // A later load finishes what is left, and nothing plain stays.
            POPStructList mailboxes;
            SMTPStructList smtp;
            // Both readers run, so whichever kind this case used has its remaining plain passwords
            // moved.
            ReadAllPOPStructs(loading, mailboxes, file_, 0);
            ReadAllSMTPStructs(loading, smtp, file_, 0);
            checkFile();
            EXPECT_EQ(ReadFile(file_).find("NotEncryptet"), std::string::npos) << ReadFile(file_);
        }
    }
}

// While the file cannot be written, a load still returns both mailboxes with their plain passwords
// and leaves the plain keys in place. Once the mode allows writing, the next load completes the
// move.
TEST_F(ConfigFileTest, AWriteProtectedFileKeepsEveryMailboxAndItsPlainPassword) {
    WriteFile(file_,
              "[POP.0]\r\nServer=p\r\nUserpasswordNotEncryptet=first\r\n"
              "[POP.1]\r\nServer=q\r\nUserpasswordNotEncryptet=second\r\n");
    ConfigStructTag config = Loaded();
    ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    POPStructList mailboxes;
    ASSERT_EQ(ReadAllPOPStructs(config, mailboxes, file_, 1), 2);
    EXPECT_EQ(mailboxes[0].Userpassword, "first");
    EXPECT_EQ(mailboxes[1].Userpassword, "second");
    EXPECT_EQ(Key("POP.0", "UserpasswordNotEncryptet"), "first");

    // A later load that can write finishes the move.
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    ASSERT_EQ(ReadAllPOPStructs(config, mailboxes, file_, 1), 2);
    EXPECT_EQ(Key("POP.1", "UserpasswordNotEncryptet"), "<missing>");
}

// Writing a record encrypts its password and removes any plain key, so a stale plain value cannot
// override the edit on the next read. When encryption fails, here through an empty key, both
// writers return 0 and leave the file as it was, and the SMTP writer sets errno to ENOKEY.
TEST_F(ConfigFileTest, WritersEncryptDeleteThePlainKeyAndNeverStoreAFailedEncryption) {
    WriteFile(file_, "[SMTP.0]\r\nServer=s\r\nUserpasswordNotEncryptet=old\r\n");
    ConfigStructTag config = Loaded();
    SMTPStructTag server;
    ASSERT_EQ(ReadSMTPStruct(config, 0, server, file_), 1);
    server.Userpassword = "new";
    ASSERT_EQ(WriteSMTPStruct(config, 0, server, file_), 1);
    ASSERT_EQ(ReadSMTPStruct(config, 0, server, file_), 1);
    EXPECT_EQ(server.Userpassword, "new");  // a stale plain key no longer overrides the edit
    EXPECT_EQ(Key("SMTP.0", "UserpasswordNotEncryptet"), "<missing>");

    const std::string before = ReadFile(file_);
    ConfigStructTag noSecret = config;
    noSecret.PasswordKey.clear();
    server.Userpassword = "newer";
    // Cleared first, so the check below proves that the failed write set ENOKEY.
    errno = 0;
    EXPECT_EQ(WriteSMTPStruct(noSecret, 0, server, file_), 0);
    EXPECT_EQ(errno, ENOKEY);
    POPStructTag mailbox;
    ResetPOPStruct(mailbox);
    mailbox.Server = "p";
    mailbox.Userpassword = "x";
    EXPECT_EQ(WritePOPStruct(noSecret, 0, mailbox, file_), 0);
    EXPECT_EQ(ReadFile(file_), before);
}

// With PasswordStorage::Omitted the mailbox goes to a data file with a Userpassword key that is
// present but empty, so the password never reaches that file. The write is deferred, and
// SyncPendingWrites at the end must report success for it.
TEST_F(ConfigFileTest, ADataFileCarriesTheMailboxWithoutItsPassword) {
    const std::string dataFile = dir_ / "mail.info";
    ConfigStructTag config = Loaded();
    POPStructTag mailbox;
    ResetPOPStruct(mailbox);
    mailbox.Server = "pop.example.org";
    mailbox.Userpassword = "geheim";
    ASSERT_EQ(WritePOPStruct(config, 0, mailbox, dataFile, PasswordStorage::Omitted,
                             platform::Durability::Deferred),
              1);
    EXPECT_EQ(GetPrivateProfileString("POP.0", "Userpassword", "<missing>", 100, dataFile), "");
    POPStructTag back;
    ASSERT_EQ(ReadPOPStruct(config, 0, back, dataFile), 1);
    EXPECT_EQ(back.Server, "pop.example.org");
    EXPECT_EQ(back.Userpassword, "");
    EXPECT_TRUE(platform::SyncPendingWrites());
}

// Stored forms that do not decrypt read as empty passwords, but both records are still counted.
TEST_F(ConfigFileTest, APasswordThatCannotBeDecryptedReadsAsEmpty) {
    WriteFile(file_,
              "[POP.0]\r\nServer=p\r\nUserpassword=00FF00FF\r\n[POP.1]\r\nServer=q\r\nUserpassword=zz\r\n");
    ConfigStructTag config = Loaded();
    POPStructList mailboxes;
    ASSERT_EQ(ReadAllPOPStructs(config, mailboxes, file_, 1), 2);
    EXPECT_EQ(mailboxes[0].Userpassword, "");
    EXPECT_EQ(mailboxes[1].Userpassword, "");
}

// A "[" line without "]" (a typo in a hand-edited file) opens no section: the mailbox's
// recipient rule below it still counts, and no other record takes its keys.
TEST_F(ConfigFileTest, ABracketLineWithoutCloseKeepsTheMailboxsRule) {
    // Three typos: free text, one that looks like the next section's header, and one that looks
    // like an SMTP header with a key on the same line.
    for (const char* typo : {"[Regel fuer Vertrieb", "[POP.1", "[SMTP.0 Server=x"}) {
        WriteFile(file_, std::string("[POP.0]\r\nServer=pop.example.org\r\n") + typo +
                             "\r\nSentToType=1\r\nSendToAdress=vertrieb@firma.local\r\nDelete=1\r\n"
                             "[POP.1]\r\nServer=imap.example.org\r\n");
        // The file is rewritten for each typo, so the INI layer forgets it first.
        platform::IniForget(file_);
        ConfigStructTag config = Loaded();
        POPStructList mailboxes;
        ASSERT_EQ(ReadAllPOPStructs(config, mailboxes, file_, 1), 2) << typo;
        EXPECT_EQ(mailboxes[0].SentToType, 1) << typo;
        EXPECT_EQ(mailboxes[0].SendToAdress, "vertrieb@firma.local") << typo;
        EXPECT_EQ(mailboxes[0].Delete, 1) << typo;
        EXPECT_EQ(mailboxes[1].Server, "imap.example.org") << typo;
        // POP.1 keeps its own values, so the rule's keys were not carried over to it.
        EXPECT_EQ(mailboxes[1].SentToType, 0) << typo;
        SMTPStructList servers;
        // The third typo yields no SMTP record.
        EXPECT_EQ(ReadAllSMTPStructs(config, servers, file_, 1), 0) << typo;
    }
}

// Another process saves two whole configurations in turn while this one loads: every
// load holds one of them, never records or settings of both.
TEST_F(ConfigFileTest, ALoadNeverMixesTwoSaves) {
    const ConfigStructTag config = Loaded();
    // Writes one whole configuration tagged "a" or "b" through a single batch: the postmaster and
    // two mailboxes whose every field carries the tag, with port 110 for "a" and 995 for "b".
    // Returns false if a mailbox cannot be added, otherwise the commit's result.
    auto save = [&](const std::string& tag) {
        platform::IniBatch batch(file_);
        batch.WriteString("Handling", "Postmaster", tag + "-postmaster@example.org");
        for (int number = 0; number < 2; ++number) {
            POPStructTag mailbox;
            ResetPOPStruct(mailbox);
            const std::string n = std::to_string(number);
            mailbox.Active = 1;
            mailbox.Server = tag + "-pop" + n + ".example.org";
            mailbox.Username = tag + "-user" + n;
            mailbox.Userpassword = tag + "-secret" + n;
            mailbox.SendToAdress = tag + "-team" + n + "@example.org";
            mailbox.Port = tag == "a" ? 110 : 995;
            if (!AddPOPStructWrites(batch, config, number, mailbox, PasswordStorage::Encrypted)) return false;
        }
        return batch.Commit(platform::Durability::None);
    };
    // The save a load came from, or "" when its parts come from more than one.
    auto tagOf = [](const ConfigStructTag* settings, const POPStructList& mailboxes) -> std::string {
        // Takes the tag from the first server's first letter and checks every field of both
        // mailboxes against it, plus the postmaster when settings are given. Any mismatch, or a
        // count other than two, gives "".
        if (mailboxes.size() != 2) return "";
        const std::string tag = mailboxes[0].Server.substr(0, 1);
        if (settings && settings->Postmaster != tag + "-postmaster@example.org") return "";
        for (size_t i = 0; i < mailboxes.size(); ++i) {
            const POPStructTag& m = mailboxes[i];
            const std::string n = std::to_string(i);
            if (m.Server != tag + "-pop" + n + ".example.org" || m.Username != tag + "-user" + n ||
                m.Userpassword != tag + "-secret" + n ||
                m.SendToAdress != tag + "-team" + n + "@example.org" || m.Port != (tag == "a" ? 110 : 995))
                return "";
        }
        return tag;
    };
    // An "a" save goes first, so every load finds a complete configuration.
    ASSERT_TRUE(save("a"));

    // The child saves "b", "a", "b" … in turn for 1.5 seconds while the parent loads. The child
    // first makes the INI layer forget the state copied from the parent. It leaves through _exit,
    // so no atexit handler or test-framework teardown runs in the child.
    const pid_t saver = fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        platform::IniForgetAll();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        bool ok = true;
        for (int i = 1; ok && std::chrono::steady_clock::now() < end; ++i) ok = save(i % 2 ? "b" : "a");
        _exit(ok ? 0 : 1);
    }
    int loads = 0, mixed = 0, status = 0;
    std::set<std::string> tags;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the child with a zero wait, and the loop runs as long as the call reports ETIMEDOUT.
    // After 20 seconds the test gives up and kills the child.
    while (platform::WaitForProcess(saver, 0, &status) == ETIMEDOUT) {
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(saver, SIGKILL);
            platform::WaitForProcess(saver, 5000, &status);
            FAIL() << "the saving process did not end";
        }
        // As the service loads: one snapshot for the settings and every record.
        const platform::IniSnapshot snapshot(file_);
        ConfigStructTag settings;
        POPStructList mailboxes;
        ReadGlobalConfig(settings, snapshot);
        ReadAllPOPStructs(settings, mailboxes, snapshot, 0);
        const std::string tag = tagOf(&settings, mailboxes);
        // A reader given the file name reads all its records from one version too.
        ReadAllPOPStructs(settings, mailboxes, file_, 0);
        const std::string tagByName = tagOf(nullptr, mailboxes);
        loads += 2;
        // Each load that matches neither save counts as mixed; the bools add as 0 or 1.
        mixed += tag.empty() + tagByName.empty();
        tags.insert(tag);
        tags.insert(tagByName);
    }
    // Exit code 0 means every one of the child's saves committed.
    EXPECT_EQ(platform::ExitCodeFromStatus(status), 0);
    EXPECT_EQ(mixed, 0) << "of " << loads << " loads";
    // Seeing both tags shows that the loads really overlapped the saves, so the zero count above
    // is meaningful.
    EXPECT_TRUE(tags.contains("a") && tags.contains("b")) << "the loads saw only one save in " << loads;
}

}  // namespace
