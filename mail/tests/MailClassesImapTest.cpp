// The IMAP mailbox connection against a small fake IMAP server without UIDPLUS: shown
// folder names, the \Deleted filter of the listing, selecting only when the folder
// changes, the closing expunge, and the hidden password in the trace.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mail/MailClasses_IMAP.h"
#include "testsupport/FakeServer.h"

using namespace testsupport;

namespace {

// Answers every command with its untagged lines from `untagged` (by the command without
// tag and CRLF) and a tagged OK; records the commands.
class ImapResponder {
  public:
    explicit ImapResponder(std::map<std::string, std::string> untagged)
        : untagged_(std::move(untagged)), server_([this](int fd) {
              Peer peer(fd);
              peer.Send("* OK fake IMAP\r\n");
              for (std::string line; !(line = peer.Line()).empty();) {
                  const size_t space = line.find(' ');
                  const std::string tag = line.substr(0, space + 1);
                  std::string command = line.substr(space + 1);
                  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
                  commands_.push_back(command);
                  const auto it = untagged_.find(command);
                  if (it != untagged_.end()) peer.Send(it->second);
                  if (command == "LOGOUT") peer.Send("* BYE\r\n");
                  peer.Send(tag + "OK done\r\n");
                  if (command == "LOGOUT") break;
              }
          }) {}
    int Port() const { return server_.Port(); }
    const std::vector<std::string>& Commands() {
        server_.Join();
        return commands_;
    }

  private:
    std::map<std::string, std::string> untagged_;
    std::vector<std::string> commands_;
    FakeServer server_;
};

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
        ASSERT_EQ(imap.ConnectIMAPAccount(" 127.0.0.1 ", server.Port(), "user", "geheim-99", 0), "");
        ASSERT_EQ(imap.Folders().size(), 2u);
        EXPECT_EQ(imap.Folders()[1].displayName, "Gel\xC3\xB6scht");
        std::string shown;
        ASSERT_EQ(imap.ListMails(false, &shown), "");
        EXPECT_EQ(shown, "Gel\xC3\xB6scht");
        ASSERT_EQ(imap.GetMailCount(), 1);  // UID 5 is flagged \Deleted
        EXPECT_EQ(imap.GetMailIDByIndex(0), "6@INBOX");
        EXPECT_EQ(imap.GetMailSizeByID("6@inbox"), 20);  // IDs compare without case
        EXPECT_EQ(imap.GetUidValidity("INBOX"), 42);
        EXPECT_EQ(imap.GetUidValidity("Gel&APY-scht"), 43);
        EXPECT_EQ(imap.Folders()[1].count, 0);
        EXPECT_EQ(imap.Folders()[0].totalSize, 20);

        EXPECT_EQ(imap.Expunge(), "");  // nothing flagged by us: nothing sent
        EXPECT_EQ(imap.DeleteMailByID("6@INBOX"), "");
        EXPECT_EQ(imap.MarkAsReadByID("6@INBOX"), "");  // INBOX is selected already
        EXPECT_EQ(imap.Expunge(), "");
        EXPECT_EQ(imap.MarkAsReadByID("6"), "Invalid ID format");
        EXPECT_EQ(imap.Disconnect(), "");

        const std::string trace = imap.Client().GetDebugLog()->Text();
        EXPECT_EQ(trace.find("geheim-99"), std::string::npos) << trace;
        EXPECT_NE(trace.find("[Password]"), std::string::npos) << trace;
    }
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
    EXPECT_EQ(server.Commands(), expected);
}

}  // namespace

namespace {

// A folder whose name holds a line break cannot be selected: it is left out with a
// warning, and the others are listed and fetched.
TEST(MailClassesImapTest, AFolderNameWithALineBreakIsLeftOut) {
    ImapResponder server({
        {"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" {9}\r\nBad\r\nName\r\n"
                            "* LIST () \"/\" {5}\r\nCR\rLF\r\n* LIST () \"/\" Other\r\n"},
        {"SELECT \"INBOX\"", "* 1 EXISTS\r\n"},
        {"SELECT \"Other\"", "* 1 EXISTS\r\n"},
        {"FETCH 1:1 (RFC822.SIZE FLAGS UID INTERNALDATE)", "* 1 FETCH (UID 3 RFC822.SIZE 10 FLAGS ())\r\n"},
    });
    MailClasses_IMAP imap;
    imap.SetTimeouts(3, 2);
    ASSERT_EQ(imap.ConnectIMAPAccount("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    std::vector<std::string> names;
    for (const auto& folder : imap.Folders()) names.push_back(folder.serverName);
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Other"}));
    EXPECT_EQ(imap.ListMails(true), "");
    EXPECT_EQ(imap.GetMailCount(), 2);
    EXPECT_EQ(imap.Disconnect(), "");
}

}  // namespace
