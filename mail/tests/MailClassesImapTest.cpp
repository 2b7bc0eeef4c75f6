// The IMAP mailbox connection against a small fake IMAP server without UIDPLUS: shown
// folder names, the \Deleted filter of the listing, selecting only when the folder
// changes, the closing expunge, and the hidden password in the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mail/MailClasses_IMAP.h"
#include "testsupport/FakeServer.h"
#include "testsupport/HeapUse.h"

using namespace testsupport;

namespace {

// A command line's tag (with its blank) and the command without tag and CRLF.
std::pair<std::string, std::string> SplitCommand(const std::string& line) {
    // Splits off the tag with its blank, so tag + "OK done" is a complete tagged reply, and strips
    // CR and LF from the end of the command. "a3 SELECT \"INBOX\"\r\n" gives "a3 " and SELECT
    // "INBOX". A line without a blank gives an empty tag and the whole line as the command, since
    // npos + 1 wraps to 0.
    const size_t space = line.find(' ');
    std::string command = line.substr(space + 1);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    return {line.substr(0, space + 1), command};
}

// Answers every command with its untagged lines from `untagged` (by the command without
// tag and CRLF) and a tagged OK; records the commands.
class ImapResponder {
  public:
    // The lambda runs for the connection with its descriptor. It greets, then records each command
    // line, sends the untagged lines stored for exactly that text, and sends a tagged OK even for
    // commands it does not know. LOGOUT gets "* BYE" before its OK and ends the session; an empty
    // result from Line ends it as well.
    explicit ImapResponder(std::map<std::string, std::string> untagged)
        : untagged_(std::move(untagged)), server_([this](int fd) {
              Peer peer(fd);
              peer.Send("* OK fake IMAP\r\n");
              for (std::string line; !(line = peer.Line()).empty();) {
                  const auto [tag, command] = SplitCommand(line);
                  commands_.push_back(command);
                  const auto it = untagged_.find(command);
                  if (it != untagged_.end()) peer.Send(it->second);
                  if (command == "LOGOUT") peer.Send("* BYE\r\n");
                  peer.Send(tag + "OK done\r\n");
                  if (command == "LOGOUT") break;
              }
          }) {}
    int Port() const { return server_.Port(); }
    // Joins the server first, so commands_ is complete and no longer written by the server's
    // thread when it is read.
    const std::vector<std::string>& Commands() {
        server_.Join();
        return commands_;
    }

  private:
    std::map<std::string, std::string> untagged_;
    std::vector<std::string> commands_;
    // server_ is declared after untagged_ and commands_, so both exist before the server's lambda
    // can use them, and both are destroyed only after it.
    FakeServer server_;
};

// The capability line has no UIDPLUS. INBOX holds UIDs 5 and 6, and the other folder holds
// nothing.
TEST(MailClassesImapTest, ListingSelectionAndExpungeWithoutUidPlus) {
    ImapResponder server({
        {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n"},
        {"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Gel&APY-scht\"\r\n"},
        {"SELECT \"INBOX\"", "* 2 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n"},
        {"SELECT \"Gel&APY-scht\"", "* 0 EXISTS\r\n* OK [UIDVALIDITY 43] ok\r\n"},
        {"FETCH 1:2 (RFC822.SIZE FLAGS UID INTERNALDATE)",
         "* 1 FETCH (UID 5 RFC822.SIZE 10 FLAGS (\\Deleted) INTERNALDATE \"x\")\r\n"
         "* 2 FETCH (UID 6 RFC822.SIZE 20 FLAGS () INTERNALDATE \"01-Feb-2025 08:00:00 +0100\")\r\n"},
    });
    {
        MailClasses_IMAP imap;
        // Blanks around the host are not part of it. The connection is made, but no folders are
        // known until ListFolders.
        ASSERT_EQ(imap.ConnectIMAPAccount(" 127.0.0.1 ", server.Port(), "user", "geheim-99", 0), "");
        EXPECT_TRUE(imap.Folders().empty());
        ASSERT_EQ(imap.ListFolders(), "");
        ASSERT_EQ(imap.Folders().size(), 2u);
        EXPECT_EQ(imap.Folders()[1].displayName, "Gel\xC3\xB6scht");
        std::string shown;
        // The string passed along must come back holding the shown name of the second folder.
        ASSERT_EQ(imap.ListMails(false, &shown), "");
        EXPECT_EQ(shown, "Gel\xC3\xB6scht");
        // Only UID 6 remains, so the INBOX total checked below is its 20 bytes alone.
        ASSERT_EQ(imap.GetMailCount(), 1);  // UID 5 is flagged \Deleted
        EXPECT_EQ(imap.GetMailIDByIndex(0), "6@INBOX");
        EXPECT_EQ(imap.GetMailSizeByID("6@inbox"), 20);  // IDs compare without case
        EXPECT_EQ(imap.GetUidValidity("INBOX"), 42);
        EXPECT_EQ(imap.GetUidValidity("Gel&APY-scht"), 43);
        EXPECT_EQ(imap.Folders()[1].count, 0);
        EXPECT_EQ(imap.Folders()[0].totalSize, 20);

        EXPECT_EQ(imap.Expunge(), "");  // nothing flagged by us: nothing sent
        // The listing left the other folder selected, so the deletion selects INBOX first.
        EXPECT_EQ(imap.DeleteMailByID("6@INBOX"), "");
        EXPECT_EQ(imap.MarkAsReadByID("6@INBOX"), "");  // INBOX is selected already
        EXPECT_EQ(imap.Expunge(), "");
        // An ID without "@folder" is refused and sends nothing; the expected commands hold no
        // third STORE.
        EXPECT_EQ(imap.MarkAsReadByID("6"), "Invalid ID format");
        EXPECT_EQ(imap.Disconnect(), "");

        // The trace is read while imap still exists; the password given at login must appear only
        // as "[Password]".
        const std::string trace = imap.Client().GetDebugLog()->Text();
        EXPECT_EQ(trace.find("geheim-99"), std::string::npos) << trace;
        EXPECT_NE(trace.find("[Password]"), std::string::npos) << trace;
    }
    // LOGIN comes before CAPABILITY, and the folder with 0 EXISTS is selected but never fetched.
    // INBOX is selected only once more after the listing, and the only expunge is a plain EXPUNGE,
    // as no UIDPLUS was announced.
    const std::vector<std::string> expected = {
        "LOGIN \"user\" \"geheim-99\"",
        "CAPABILITY",
        "LIST \"\" \"*\"",
        "SELECT \"INBOX\"",
        "FETCH 1:2 (RFC822.SIZE FLAGS UID INTERNALDATE)",
        "SELECT \"Gel&APY-scht\"",
        "SELECT \"INBOX\"",
        "UID STORE 6 +FLAGS (\\Deleted)",
        "EXPUNGE",
        "UID STORE 6 +FLAGS (\\Seen)",
        "LOGOUT",
    };
    // Commands joins the server, so it holds every command up to LOGOUT.
    EXPECT_EQ(server.Commands(), expected);
}

}  // namespace

namespace {

// A folder whose name holds a line break cannot be selected: it is left out with a
// warning, and the others are listed and fetched.
TEST(MailClassesImapTest, AFolderNameWithALineBreakIsLeftOut) {
    // The second and third folder names are IMAP literals: {9} counts the 9 bytes of "Bad", CR LF
    // and "Name", and {5} the 5 of "CR", a lone CR and "LF". Neither may be selected, so only
    // INBOX and Other remain, each with one message of UID 3, two in all.
    ImapResponder server({
        {"LIST \"\" \"*\"",
         "* LIST () \"/\" INBOX\r\n* LIST () \"/\" {9}\r\nBad\r\nName\r\n"
         "* LIST () \"/\" {5}\r\nCR\rLF\r\n* LIST () \"/\" Other\r\n"},
        {"SELECT \"INBOX\"", "* 1 EXISTS\r\n"},
        {"SELECT \"Other\"", "* 1 EXISTS\r\n"},
        {"FETCH 1:1 (RFC822.SIZE FLAGS UID INTERNALDATE)", "* 1 FETCH (UID 3 RFC822.SIZE 10 FLAGS ())\r\n"},
    });
    MailClasses_IMAP imap;
    imap.SetTimeouts(3, 2);
    ASSERT_EQ(imap.ConnectIMAPAccount("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    ASSERT_EQ(imap.ListFolders(), "");
    std::vector<std::string> names;
    for (const auto& folder : imap.Folders()) names.push_back(folder.serverName);
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Other"}));
    EXPECT_EQ(imap.ListMails(true), "");
    EXPECT_EQ(imap.GetMailCount(), 2);
    EXPECT_EQ(imap.Disconnect(), "");
}

// The folders of a mailbox together list no more messages than the bound; messages left
// out as \Deleted do not count.
TEST(MailClassesImapTest, AListingBeyondTheBoundFails) {
    // Each folder holds two messages, one of them \Deleted, and the bound is 2. Both cases end
    // with two messages listed, and only the case passing true returns the bound's text.
    struct Case {
        bool listAll;
        std::string result;
        int count;
    };
    for (const Case& c :
         {Case{true, "More than 2 messages in the folders to be searched", 2}, Case{false, "", 2}}) {
        SCOPED_TRACE(c.listAll);
        ImapResponder server({
            {"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Other\r\n"},
            {"SELECT \"INBOX\"", "* 2 EXISTS\r\n"},
            {"SELECT \"Other\"", "* 2 EXISTS\r\n"},
            {"FETCH 1:2 (RFC822.SIZE FLAGS UID INTERNALDATE)",
             "* 1 FETCH (UID 3 RFC822.SIZE 10 FLAGS ())\r\n* 2 FETCH (UID 4 RFC822.SIZE 10 FLAGS "
             "(\\Deleted))\r\n"},
        });
        MailClasses_IMAP imap;
        imap.SetTimeouts(3, 2);
        imap.SetListingLimit(2);
        ASSERT_EQ(imap.ConnectIMAPAccount("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
        ASSERT_EQ(imap.ListFolders(), "");
        EXPECT_EQ(imap.ListMails(c.listAll), c.result);
        EXPECT_EQ(imap.GetMailCount(), c.count);
        EXPECT_EQ(imap.Disconnect(), "");
    }
}

}  // namespace

namespace {

// A listing of a large mailbox is held compactly: what a mailbox of a million messages
// lists stays within tens of MB, client and mail layer together, while it is taken in too.
TEST(MailClassesImapTest, AListingIsHeldCompactly) {
    // INBOX holds 100,000 messages with UIDs 2n and sizes 1000 + n, "Leer" holds none and
    // "Archiv/2024" holds two, so the listing holds 100,002 entries.
    constexpr int kMessages = 100'000;
    const std::string fetchItems = " (RFC822.SIZE FLAGS UID INTERNALDATE)";
    FakeServer server([&](int fd) {
        AllowSlowClient(fd);
        Peer peer(fd);
        peer.Send("* OK fake IMAP\r\n");
        for (std::string line; !(line = peer.Line()).empty();) {
            const auto [tag, command] = SplitCommand(line);
            if (command == "LIST \"\" \"*\"") {
                peer.Send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Leer\r\n* LIST () \"/\" Archiv/2024\r\n");
            } else if (command == "SELECT \"INBOX\"") {
                peer.Send("* " + std::to_string(kMessages) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n");
            } else if (command == "SELECT \"Leer\"") {
                peer.Send("* 0 EXISTS\r\n");
            } else if (command == "SELECT \"Archiv/2024\"") {
                peer.Send("* 2 EXISTS\r\n");
            } else if (command == "FETCH 1:" + std::to_string(kMessages) + fetchItems) {
                // In pieces: the server's own text must not count as what the client holds.
                std::string piece;
                // Each record gets a date built from n. For n = 99,999 (UID 199,998) the day is
                // 99,999 % 28 + 1 = 12, the hour 99,999 % 24 = 15, the minute 99,999 % 60 = 39 and
                // the second 99,999 % 59 = 53, giving the text checked below.
                for (int n = 1; n <= kMessages; ++n) {
                    char record[160];
                    std::snprintf(record, sizeof record,
                                  "* %d FETCH (UID %d RFC822.SIZE %d FLAGS (\\Seen) INTERNALDATE "
                                  "\"%02d-Mar-2025 %02d:%02d:%02d +0100\")\r\n",
                                  n, 2 * n, 1000 + n, n % 28 + 1, n % 24, n % 60, n % 59);
                    piece += record;
                    // A piece goes out every 1000 records; 100,000 is a multiple of 1000, so
                    // nothing is left in piece at the end.
                    if (n % 1000 == 0) {
                        peer.Send(piece);
                        piece.clear();
                    }
                }
            } else if (command == "FETCH 1:2" + fetchItems) {
                // The Archiv/2024 records cover the edge cases. UID 7 has no INTERNALDATE. UID 9
                // has no FLAGS and a date with a leading blank, second 60 and a negative offset,
                // which must be kept exactly as sent.
                peer.Send(
                    "* 1 FETCH (UID 7 RFC822.SIZE 70 FLAGS ())\r\n"
                    "* 2 FETCH (UID 9 RFC822.SIZE 90 INTERNALDATE \" 5-Apr-2025 23:59:60 -0730\")\r\n");
            } else if (command == "LOGOUT") {
                peer.Send("* BYE\r\n");
            }
            peer.Send(tag + "OK done\r\n");
            if (command == "LOGOUT") break;
        }
    });
    MailClasses_IMAP imap;
    imap.SetTimeouts(3, 5);
    imap.SetSessionTrace(false);
    ASSERT_EQ(imap.ConnectIMAPAccount("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    ASSERT_EQ(imap.ListFolders(), "");
    // The baseline is taken after ListFolders, so only what ListMails takes in and keeps is
    // measured.
    const size_t before = Heap::InUse();
    Heap::Track();
    ASSERT_EQ(imap.ListMails(true), "");
    const size_t peak = Heap::Peak() - before;
    const size_t held = Heap::InUse() - before;

    ASSERT_EQ(imap.GetMailCount(), kMessages + 2);
    EXPECT_EQ(imap.GetMailIDByIndex(0), "2@INBOX");
    // Index 99,999 is n = 100,000, UID 200,000; the two Archiv/2024 messages follow at indexes
    // 100,000 and 100,001.
    EXPECT_EQ(imap.GetMailIDByIndex(kMessages - 1), "200000@INBOX");
    EXPECT_EQ(imap.GetMailIDByIndex(kMessages + 1), "9@Archiv/2024");
    EXPECT_EQ(imap.GetMailSizeByID("200000@inbox"), 1000 + kMessages);
    EXPECT_EQ(imap.GetMailSizeByID("2@INBOX"), 1001);
    // UID 3 never occurs in INBOX, and UID 9 occurs only in Archiv/2024, so both lookups give size
    // 0.
    EXPECT_EQ(imap.GetMailSizeByID("3@INBOX"), 0);
    EXPECT_EQ(imap.GetMailSizeByID("9@Archiv/2024"), 90);
    EXPECT_EQ(imap.GetMailSizeByID("9@INBOX"), 0);
    MailClasses_IMAP_MailDataTag entry;
    ASSERT_TRUE(imap.GetMailByIndex(kMessages - 2, entry));
    EXPECT_EQ(entry.uid, "199998");
    EXPECT_EQ(entry.serverFolder, "INBOX");
    EXPECT_EQ(entry.size, 1000 + kMessages - 1);
    EXPECT_EQ(entry.internalDate, "12-Mar-2025 15:39:53 +0100");
    ASSERT_TRUE(imap.FindMailByID("9@Archiv/2024", entry));
    EXPECT_EQ(entry.displayFolder, "Archiv/2024");
    EXPECT_EQ(entry.internalDate, " 5-Apr-2025 23:59:60 -0730");
    ASSERT_TRUE(imap.GetMailByIndex(kMessages, entry));
    EXPECT_EQ(entry.uid, "7");
    EXPECT_EQ(entry.internalDate, "");
    EXPECT_EQ(imap.Folders()[0].count, kMessages);
    EXPECT_EQ(imap.Folders()[1].count, 0);
    // The 70 and 90 bytes of the two Archiv/2024 messages.
    EXPECT_EQ(imap.Folders()[2].totalSize, 160);

    // A few dozen bytes a message, while listing (the listing never twice) and after.
    EXPECT_LT(held / kMessages, 32u) << held << " bytes held";
    if (Heap::PeakKnown()) {
        EXPECT_LT(peak / kMessages, 40u) << peak << " bytes at the peak";
    }
    EXPECT_EQ(imap.Disconnect(), "");
}

}  // namespace
