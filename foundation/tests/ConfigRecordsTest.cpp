#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"

TEST(ConfigRecords, ResetsLeaveOnlyTheirDefaults) {
    POPStructTag mailbox;
    mailbox.Active = 1;
    mailbox.Port = 110;
    mailbox.Server = "old";
    mailbox.RunInterval = 99;
    ResetPOPStruct(mailbox, 1000);
    EXPECT_EQ(mailbox.Active, 0);
    EXPECT_EQ(mailbox.Port, 0);
    EXPECT_EQ(mailbox.Server, "");
    EXPECT_EQ(mailbox.DeleteDays, 14);
    EXPECT_EQ(mailbox.NextRuntime, 1000);
    EXPECT_EQ(mailbox.LastCheckTime, 1000);
    EXPECT_EQ(mailbox.RunInterval, 0);

    SMTPStructTag server;
    server.Login = 1;
    server.Domain = "a.de";
    ResetSMTPStruct(server, 2000);
    EXPECT_EQ(server.Login, 0);
    EXPECT_EQ(server.Domain, "");
    EXPECT_EQ(server.FakeSender, 1);
    EXPECT_EQ(server.LastUseTime, 2000);
    EXPECT_EQ(server.ListPosition, -1);

    // Before the first load every setting is zero; only the readers give defaults.
    const ConfigStructTag config;
    EXPECT_EQ(config.UseEventLog, 0);
    EXPECT_EQ(config.ReceiveIntervall, 0);
}

TEST(ConfigRecords, FindByIdGivesTheFirstMatchOrNone) {
    SMTPStructList servers(3);
    servers[0].id = 4;
    servers[1].id = 7;
    servers[2].id = 7;
    EXPECT_EQ(FindSMTPByID(7, servers), 1);
    EXPECT_EQ(FindSMTPByID(5, servers), -1);
    POPStructList mailboxes(1);
    mailboxes[0].id = 2;
    EXPECT_EQ(FindPOPByID(2, mailboxes), 0);
    EXPECT_EQ(FindExternByID(0, ExternStructList{}), -1);
}

TEST(ConfigRecords, ImapFolderSearchedByTheQuotedNameAndTheType) {
    struct Case {
        const char* folder;
        const char* include;
        int type;
        bool searched;
    };
    const Case cases[] = {
        {"Sent", "'INBOX' 'Sent'", 0, true},
        {"Sent", "'INBOX' 'Sent'", 1, false},
        {"Archiv", "'INBOX' 'Sent'", 0, false},
        {"Archiv", "'INBOX' 'Sent'", 1, true},
        // Only the whole quoted name counts, with its case.
        {"Sent", "'Sent Items'", 0, false},
        {"Items", "'Sent Items'", 1, true},
        {"sent", "'Sent'", 0, false},
        {"Entwürfe", "'Entwürfe'", 0, true},
        {"Sent", "", 1, true},
        // Neither type: no folder, listed or not.
        {"Sent", "'Sent'", 2, false},
        {"Archiv", "'Sent'", -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImapFolderSearched(c.folder, c.include, c.type), c.searched)
            << c.folder << " in " << c.include << " type " << c.type;
    }
}

TEST(ConfigRecords, AnEntryWrittenForAFolderIsFoundByTheServicesRule) {
    const std::vector<std::string> names = {"Bob's", "INBOX", "Sent Items", "Entwürfe", "'", "a''b", "Ärger"};
    std::string include;
    for (const std::string& name : names) include += (include.empty() ? "" : " ") + ImapFolderEntry(name);
    for (const std::string& name : names) {
        EXPECT_TRUE(ImapFolderListed(name, include)) << name << " in " << include;
        EXPECT_TRUE(ImapFolderSearched(name, include, 0)) << name;
        EXPECT_FALSE(ImapFolderSearched(name, include, 1)) << name;
    }
    for (const char* other : {"Sent", "Items", "inbox", "Entwurfe", "a'b", "Bob's'"})
        EXPECT_FALSE(ImapFolderListed(other, include)) << other;
    // The rule reads a part of an entry with an apostrophe as an entry of its own.
    EXPECT_TRUE(ImapFolderListed("Bob", "'Bob's'"));
}

// What the service does with a stored SSL and Type, as the list, the dialogs and the service
// read it: SSL and STARTTLS as stored, every other value plain; any Type but POP3 is IMAP; an
// SMTP server is encrypted only with its login.
TEST(ConfigRecords, StoredSecurityAndTypeMeanWhatTheServiceDoes) {
    const struct {
        int32_t ssl;
        int mode;
    } mailboxes[] = {{0, platform::kSecurityPlain},    {1, platform::kSecuritySsl},
                     {2, platform::kSecurityStartTls}, {3, platform::kSecurityPlain},
                     {7, platform::kSecurityPlain},    {-1, platform::kSecurityPlain}};
    for (const auto& c : mailboxes) {
        EXPECT_EQ(MailboxSecurity(c.ssl), c.mode) << c.ssl;
        EXPECT_EQ(MailboxEncrypted(c.ssl), c.mode != platform::kSecurityPlain) << c.ssl;
    }
    for (const int32_t type : {1, 2, 5, -1}) EXPECT_TRUE(IsImapType(type)) << type;
    EXPECT_FALSE(IsImapType(kMailboxPop3));

    const struct {
        int32_t login, ssl;
        bool encrypted;
    } servers[] = {{1, 0, false}, {1, 1, true}, {1, 2, true}, {1, 7, true}, {0, 1, false}, {2, 1, false}};
    for (const auto& c : servers) {
        SMTPStructTag server;
        server.Login = c.login;
        server.SSL = c.ssl;
        EXPECT_EQ(SmtpEncrypted(server), c.encrypted) << c.login << "/" << c.ssl;
        EXPECT_EQ(SmtpConnectionOf(server).security,
                  c.encrypted ? platform::kSecuritySsl : platform::kSecurityPlain);
    }
}
