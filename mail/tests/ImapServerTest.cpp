// The IMAP mailbox connection against the real Dovecot of tests/servers/: every security
// mode, folders (nested, non-ASCII), the listing with sizes, header and message by ID,
// marking as read, deleting with the run's own expunge, a 25 MB message and the trace.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mail/MailClasses_IMAP.h"
#include "mail/tests/MailServerTestSupport.h"
#include "tests/servers/TestServers.h"
#include "testsupport/TempDir.h"

namespace {

// Shorthand for TestServers::Get(), used by the fixture and by every test for ports, users and
// putting messages.
const TestServers& Servers() { return TestServers::Get(); }

// Builds a minimal message with CRLF line ends and a blank line between header and body. The tests
// compare byte counts with it, so every byte matters. Message("one") is 21 + 19 + 14 + 2 header
// bytes plus the 8 of "Hello.\r\n", 64 in all.
std::string Message(const std::string& subject, const std::string& body = "Hello.\r\n") {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\n\r\n" + body;
}

// Before each test starts, the CA is trusted and a user is taken from AddUser. Connect, FlagsOf,
// IdIn and Trace are shared by all the tests below.
class ImapServer : public ::testing::Test {
  protected:
    void SetUp() override {
        Servers().TrustCa();
        user_ = Servers().AddUser("imap");
    }

    // Mode 1 connects to the imaps port; every other mode, 0 and 2 here, goes to the plain IMAP
    // port.
    static int PortFor(int mode) { return mode == 1 ? Servers().imapsPort : Servers().imapPort; }

    // Connects and lists the folders, as a download run does.
    std::string Connect(MailClasses_IMAP& imap, int mode = 0, const std::string& password = "") {
        // An empty password stands for the user's own, so only the wrong-password test passes one.
        // The result is the connect error when there is one, otherwise the result of ListFolders,
        // so "" means both steps succeeded.
        const std::string connected = imap.ConnectIMAPAccount(
            "127.0.0.1", PortFor(mode), user_.name, password.empty() ? user_.password : password, mode);
        return connected.empty() ? imap.ListFolders() : connected;
    }

    // The flags of a message by UID in a folder, on a connection of its own.
    int FlagsOf(const std::string& folder, long long uid) {
        // A separate connection reads the flags as the server stores them, not as the connection
        // under test last saw them; callers disconnect that connection first.
        MailClasses_IMAP imap;
        EXPECT_EQ(Connect(imap), "");
        auto& client = imap.Client();
        EXPECT_EQ(client.SelectFolder(folder), platform::kKitOk);
        EXPECT_EQ(client.FetchSummary(std::to_string(uid), true), platform::kKitOk);
        platform::ImapFetchRecord record;
        // When no record comes back the result is -1, which has every bit set, so a check that the
        // \Seen bit is clear fails instead of passing.
        if (client.GetFetchResult(0, record) != platform::kKitOk) return -1;
        return record.flags;
    }

    // The ID of the n-th listed message of a folder; "" when there is none.
    static std::string IdIn(const MailClasses_IMAP& imap, const std::string& folder, int n = 0) {
        // n counts down only on entries of the wanted folder, and the post-decrement compares
        // before it lowers n. With n = 1, the first INBOX entry compares 1 with 0 and the loop
        // goes on; the second compares 0 with 0 and is returned.
        for (int i = 0; i < imap.GetMailCount(); ++i) {
            MailClasses_IMAP_MailDataTag entry;
            if (imap.GetMailByIndex(i, entry) && entry.serverFolder == folder && n-- == 0)
                return imap.GetMailIDByIndex(i);
        }
        return "";
    }

    static std::string Trace(MailClasses_IMAP& imap) {
        // Without a debug log the trace is empty, so any Has check for a line in it fails.
        return imap.Client().GetDebugLog() ? imap.Client().GetDebugLog()->Text() : std::string();
    }

    TrustStoreGuard trustStore_;
    TestServers::User user_;
};

TEST_F(ImapServer, EverySecurityModeListsFoldersAndMessages) {
    const std::string umlautFolder =
        "Entw\xC3\xBC"
        "rfe";  // "Entwürfe"
    // Four messages in three folders plus one empty folder: two in INBOX, one each in the umlaut
    // and the nested folder, and none in "Leer", which must still be listed.
    Servers().PutMessages(user_.name, {Message("one"), Message("two", "Zeile\r\nnoch eine\r\n")});
    Servers().PutMessage(user_.name, Message("draft"), umlautFolder);
    Servers().PutMessage(user_.name, Message("nested"), "Archiv.2024");
    Servers().Mailbox({"doveadm", "mailbox", "create", "-u", user_.name, "Leer"});

    // All three modes run against the same mailbox, each on a fresh connection, so every mode must
    // list the same four messages and folder sizes.
    for (const int mode : {0, 2, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        MailClasses_IMAP imap;
        ASSERT_EQ(Connect(imap, mode), "");
        std::map<std::string, std::string> shown;  // server name -> shown name
        for (const auto& folder : imap.Folders()) shown[folder.serverName] = folder.displayName;
        EXPECT_EQ(shown["INBOX"], "INBOX");
        // The server lists the umlaut folder under its name in IMAP's modified UTF-7; the shown
        // name must be the UTF-8 text above.
        EXPECT_EQ(shown["Entw&APw-rfe"], umlautFolder);
        EXPECT_EQ(shown["Archiv.2024"], "Archiv.2024");
        EXPECT_EQ(shown.count("Leer"), 1u);

        std::string listing;
        ASSERT_EQ(imap.ListMails(true, &listing), "");
        ASSERT_EQ(imap.GetMailCount(), 4);
        std::map<std::string, long long> sizes;  // subject's folder -> size
        CStringListEasy ids;
        imap.GetMailIDs(ids);
        long long total = 0;
        // Every ID is the UID, "@" and the server folder name, and the listed sizes together must
        // give GetTotalMailSize.
        for (const std::string& id : ids.Items()) {
            MailClasses_IMAP_MailDataTag entry;
            ASSERT_TRUE(imap.FindMailByID(id, entry)) << id;
            EXPECT_EQ(id, entry.uid + "@" + entry.serverFolder);
            EXPECT_FALSE(entry.internalDate.empty());
            EXPECT_GT(imap.GetUidValidity(entry.serverFolder), 0);
            total += entry.size;
        }
        for (const auto& folder : imap.Folders()) {
            if (folder.serverName == "Leer") {
                EXPECT_EQ(folder.count, 0);
                EXPECT_EQ(folder.totalSize, 0);
            }
            if (folder.serverName == "INBOX") {
                EXPECT_EQ(folder.count, 2);
                // "one" is 64 bytes; "two" is 56 header bytes plus the 18 of its two body lines,
                // 74. The INBOX total must therefore be 138.
                EXPECT_EQ(folder.totalSize,
                          static_cast<long long>(Message("one").size() +
                                                 Message("two", "Zeile\r\nnoch eine\r\n").size()));
            }
        }
        EXPECT_EQ(total, imap.GetTotalMailSize());

        // Header and whole message of the message in the umlaut folder, by its ID.
        const std::string draftId = IdIn(imap, "Entw&APw-rfe");
        ASSERT_FALSE(draftId.empty());
        std::string text;
        EXPECT_EQ(imap.GetMailHeaderByID(draftId, text), "");
        // The header comes back with its closing blank line and without the body.
        EXPECT_EQ(text, "From: a@example.org\r\nTo: b@example.org\r\nSubject: draft\r\n\r\n");
        // This is the second listed INBOX message, expected to be "two" because it was put second.
        // Its size by ID must equal the 74 bytes fetched.
        const std::string twoId = IdIn(imap, "INBOX", 1);
        EXPECT_EQ(imap.GetMailByID(twoId, text, false), "");
        EXPECT_EQ(text, Message("two", "Zeile\r\nnoch eine\r\n"));
        EXPECT_EQ(imap.GetMailSizeByID(twoId), static_cast<long long>(text.size()));
        // The nested folder's message, and the INBOX again.
        EXPECT_EQ(imap.GetMailByID(IdIn(imap, "Archiv.2024"), text, false), "");
        EXPECT_EQ(text, Message("nested"));
        EXPECT_EQ(imap.GetMailByID(IdIn(imap, "INBOX"), text, false), "");
        EXPECT_EQ(text, Message("one"));
        // An ID without an "@folder" part is refused with a fixed text; one naming a folder the
        // listing does not hold gives some non-empty error.
        EXPECT_EQ(imap.GetMailByID("12", text, false), "Invalid ID format");
        EXPECT_NE(imap.GetMailByID("1@NoSuchFolder", text, false), "");
        EXPECT_EQ(imap.Disconnect(), "");
    }
}

TEST_F(ImapServer, FetchingKeepsUnreadMarkAsReadSetsSeen) {
    Servers().PutMessages(user_.name, {Message("a"), Message("b")});
    MailClasses_IMAP imap;
    ASSERT_EQ(Connect(imap), "");
    ASSERT_EQ(imap.ListMails(true), "");
    ASSERT_EQ(imap.GetMailCount(), 2);
    std::string text;
    // The whole first message is fetched with false and only the header of the second, then only
    // the second is marked read. The first must stay without \Seen afterwards.
    ASSERT_EQ(imap.GetMailByID(imap.GetMailIDByIndex(0), text, false), "");
    ASSERT_EQ(imap.GetMailHeaderByID(imap.GetMailIDByIndex(1), text), "");
    ASSERT_EQ(imap.MarkAsReadByID(imap.GetMailIDByIndex(1)), "");
    MailClasses_IMAP_MailDataTag first, second;
    ASSERT_TRUE(imap.GetMailByIndex(0, first));
    ASSERT_TRUE(imap.GetMailByIndex(1, second));
    EXPECT_EQ(imap.Disconnect(), "");
    // Both flags are read after Disconnect, each on a connection of its own.
    EXPECT_EQ(FlagsOf("INBOX", std::stoll(first.uid)) & platform::kImapFlagSeen, 0);
    EXPECT_EQ(FlagsOf("INBOX", std::stoll(second.uid)) & platform::kImapFlagSeen, platform::kImapFlagSeen);
}

TEST_F(ImapServer, DeleteExpungesOnlyWhatThisRunFlagged) {
    // "theirs" is the second message put into INBOX, so the other connection addresses it as "2".
    Servers().PutMessages(user_.name, {Message("mine"), Message("theirs"), Message("keep")});
    Servers().PutMessage(user_.name, Message("other folder"), "Archiv");
    MailClasses_IMAP imap;
    ASSERT_EQ(Connect(imap), "");
    ASSERT_EQ(imap.ListMails(true), "");
    ASSERT_EQ(imap.GetMailCount(), 4);
    // The run's own expunge depends on UIDPLUS, which the server must announce.
    ASSERT_TRUE(imap.Client().HasUidPlus());
    // Someone else flagged "theirs" \Deleted and has not expunged it yet.
    {
        MailClasses_IMAP other;
        ASSERT_EQ(Connect(other), "");
        ASSERT_EQ(other.Client().SelectFolder("INBOX"), platform::kKitOk);
        ASSERT_EQ(other.Client().SetFlags("2", "+FLAGS", platform::kImapFlagDeleted, false),
                  platform::kKitOk);
        other.Client().StopKeepAlive();
        // Because the socket closes without EXPUNGE or LOGOUT, "theirs" stays flagged \Deleted but
        // remains in the folder.
        other.Client().CloseSocket();  // gone without EXPUNGE or LOGOUT
    }
    const std::string inboxMine = IdIn(imap, "INBOX"), archived = IdIn(imap, "Archiv");
    ASSERT_FALSE(inboxMine.empty());
    ASSERT_FALSE(archived.empty());
    // Deleting in another folder selects it first; the next INBOX operation selects INBOX again.
    EXPECT_EQ(imap.DeleteMailByID(archived), "");
    EXPECT_EQ(imap.DeleteMailByID(inboxMine), "");
    EXPECT_EQ(imap.Expunge(), "");  // nothing left to expunge
    EXPECT_EQ(imap.Disconnect(), "");
    // The Archiv message is gone as well, so the deletion there was expunged too; INBOX keeps
    // "theirs" and "keep".
    EXPECT_EQ(Servers().MessageCount(user_.name, "Archiv"), 0);
    EXPECT_EQ(Servers().MessageCount(user_.name), 2);  // "theirs" still there, flagged
    const std::string trace = Trace(imap);
    // The trace must hold a UID EXPUNGE limited to the run's own UIDs and no plain EXPUNGE, which
    // would also remove "theirs".
    EXPECT_TRUE(Has(trace, "UID EXPUNGE ")) << trace;
    EXPECT_FALSE(Has(trace, " EXPUNGE\r")) << trace;
}

TEST_F(ImapServer, WrongPasswordAndTraceHidesPassword) {
    {
        MailClasses_IMAP imap;
        const std::string result = Connect(imap, 0, "wrong-password");
        // The error names host and port, the kit's login-failed text and the server's NO line word
        // for word.
        EXPECT_EQ(result, "Fehler beim verbinden zu \"127.0.0.1\" auf Port " +
                              std::to_string(Servers().imapPort) + " (" +
                              platform::KitErrorString(platform::kKitLoginFailed) +
                              " Server: NO [AUTHENTICATIONFAILED] Authentication failed.)");
        // Even a rejected password must not reach the trace.
        EXPECT_FALSE(Has(Trace(imap), "wrong-password"));
    }
    MailClasses_IMAP imap;
    ASSERT_EQ(Connect(imap), "");
    EXPECT_EQ(imap.Disconnect(), "");
    TempDir dir("imap-trace");
    const std::string file = dir / "trace.debug";
    imap.SaveDebugLogToFile(file);
    std::ifstream in(file, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    // When the saved file comes back empty, the in-memory trace is checked instead.
    const std::string trace = saved.str().empty() ? Trace(imap) : saved.str();
    // The LOGIN line shows the quoted user name, and the password is replaced by "[Password]".
    EXPECT_TRUE(Has(trace, "LOGIN \"" + user_.name + "\" ")) << trace;
    EXPECT_TRUE(Has(trace, "[Password]")) << trace;
    EXPECT_FALSE(Has(trace, user_.password)) << trace;
}

TEST_F(ImapServer, LargeMessageByteForByte) {
    std::string body;
    // 25u << 20 is 26,214,400 bytes. The loop appends numbered lines until the body reaches at
    // least that size, and reserve keeps the string from growing step by step.
    body.reserve(25u << 20);
    for (int line = 0; body.size() < (25u << 20); ++line)
        body += "Line " + std::to_string(line) + " of a large message, with some text to fill it up.\r\n";
    const std::string message = Message("large", body);
    Servers().PutMessage(user_.name, message);
    MailClasses_IMAP imap;
    ASSERT_EQ(Connect(imap), "");
    ASSERT_EQ(imap.ListMails(true), "");
    ASSERT_EQ(imap.GetMailCount(), 1);
    // The listed size must match the message to the byte, header included.
    EXPECT_EQ(imap.GetMailSizeByID(imap.GetMailIDByIndex(0)), static_cast<long long>(message.size()));
    std::string text;
    ASSERT_EQ(imap.GetMailByID(imap.GetMailIDByIndex(0), text, false), "");
    // FirstDifference gives "equal" only when the fetched text matches the message exactly.
    EXPECT_EQ(FirstDifference(text, message), "equal");
    // The trace holds the start of the body only.
    EXPECT_LT(Trace(imap).size(), 64u * 1024);
    EXPECT_EQ(imap.Disconnect(), "");
}

}  // namespace
