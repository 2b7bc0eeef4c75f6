// Mails in odd shapes on the whole way, against the real servers of tests/servers/: fetched
// from Dovecot over POP3, stored, sorted into a queued copy and sent to the SMTP recorder.
// Each arrives as it was received but for what the relay changes on purpose: line ends made
// CRLF, NUL bytes made "~" at the download, a final line end before the end marker, and
// with a header added at storing the empty line that separates the changed header.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/ProcessState.h"
#include "mail/EmailClass.h"
#include "mail/tests/HidingShapes.h"
#include "mail/tests/MailServerTestSupport.h"
#include "service/DownloadEmails.h"
#include "service/SendQueue.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

using namespace std::string_literals;

const TestServers& Servers() { return TestServers::Get(); }

constexpr const char* kDescription = "Formen";

struct Shape {
    const char* name;
    std::string received;  // as the mailbox holds it
    std::string header;    // the header fields as they arrive, each line with its CRLF
    std::string body;      // the body as it arrives
};

// Without an empty line the header is the leading run of header fields; with one, the
// split stays at the first.
const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {"header only", "From: a@example.org\r\nSubject: Nur Kopf\r\n",
         "From: a@example.org\r\nSubject: Nur Kopf\r\n", ""},
        {"header only without final line end", "From: a@example.org\r\nSubject: Ohne Ende",
         "From: a@example.org\r\nSubject: Ohne Ende\r\n", ""},
        {"no empty line", "From: a@example.org\r\nSubject: Direkt\r\nHallo Welt\r\nNotiz: im Text\r\n",
         "From: a@example.org\r\nSubject: Direkt\r\n", "Hallo Welt\r\nNotiz: im Text\r\n"},
        {"first line not a header field", "Hallo Welt\r\nSubject: steht im Text\r\n", "",
         "Hallo Welt\r\nSubject: steht im Text\r\n"},
        {"bare LF line ends", "From: a@example.org\nSubject: LF\nText\nmehr\n",
         "From: a@example.org\r\nSubject: LF\r\n", "Text\r\nmehr\r\n"},
        {"missing final line end", "Subject: Ende\r\n\r\nText ohne Ende", "Subject: Ende\r\n",
         "Text ohne Ende\r\n"},
        // "X~Y" is a field name once the NUL is gone.
        {"NUL bytes", "Subject: N\0L\r\nX\0Y: b\r\nText \0 Ende\r\n"s, "Subject: N~L\r\nX~Y: b\r\n",
         "Text ~ Ende\r\n"},
        {"8-bit header bytes",
         "Subject: Gr\xfc\xdf"
         "e\r\nFrom: K\xc3\xb6ln <k@example.org>\r\nText\r\n",
         "Subject: Gr\xfc\xdf"
         "e\r\nFrom: K\xc3\xb6ln <k@example.org>\r\n",
         "Text\r\n"},
        {"continuation line", "Subject: lang\r\n\tfortgesetzt\r\nTo: B <b@example.org>\r\nText\r\n",
         "Subject: lang\r\n\tfortgesetzt\r\nTo: B <b@example.org>\r\n", "Text\r\n"},
        // An added header leaves every line of these as it was.
        {"continuation line before the first field", " eingerueckt\r\nSubject: Einzug\r\n\r\nText\r\n",
         " eingerueckt\r\nSubject: Einzug\r\n", "Text\r\n"},
        {"line that is no header field",
         "Subject: Kein Feld\r\nkeine Kopfzeile\r\nFrom: a@example.org\r\n\r\nText\r\n",
         "Subject: Kein Feld\r\nkeine Kopfzeile\r\nFrom: a@example.org\r\n", "Text\r\n"},
        // The empty first line ends an empty header.
        {"leading empty line", "\r\nText nach Leerzeile\r\n", "", "Text nach Leerzeile\r\n"},
    };
    return shapes;
}

// What arrives of a shape: unchanged, the received text with the download's changes; with
// the header added at storing, the header, the added field, the empty line and the body.
std::string Arriving(const Shape& shape, bool headerAdded) {
    if (headerAdded) {
        return shape.header + "X-ZORVAN-ACCOUNT-DESCRIPTION: " + kDescription + "\r\n\r\n" + shape.body;
    }
    std::string text = shape.received;
    NormalizeLineEnds(text);
    std::replace(text.begin(), text.end(), '\0', '~');
    if (!text.ends_with("\r\n")) text += "\r\n";
    return text;
}

std::vector<std::string> SortedVisible(std::vector<std::string> texts) {
    for (std::string& text : texts) text = Visible(text);
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::string UniqueRecipient() {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    return "shape-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" +
           std::to_string(++counter) + "@example.test";
}

class MessageShapesTest : public ServiceTestFixture {
  protected:
    MessageShapesTest() : ServiceTestFixture("zorvan shapes") {}
    void SetUp() override {
        Servers().TrustCa();
        ServiceTestFixture::SetUp();
        StopRequested = 0;
        ExternList.clear();
        POPList.clear();
        settings_.SendMaxTry = 3;
        settings_.timeOutConnection = 10;
        settings_.timeOutTransfer = 10;
        settings_.Postmaster = "";
    }

    void Publish() {
        SMTPStructTag smtp;
        ResetSMTPStruct(smtp);
        smtp.id = 1;
        smtp.Active = 1;
        smtp.Server = Servers().host;
        smtp.Port = Servers().smtpPort;
        smtp.Domain = "example.test";
        PublishConfig(settings_, {smtp});
    }

    // A mailbox holding `contents`, fetched once: with the fixed rule to `recipient`, or
    // with the header rule when that is empty.
    void Fetch(const std::vector<std::string>& contents, const std::string& recipient) {
        const TestServers::User user = Servers().AddUser("shapes");
        Servers().PutMessages(user.name, contents);

        POPStructTag record;
        ResetPOPStruct(record, time(nullptr));
        record.id = 1;
        record.Active = 1;
        record.Description = kDescription;
        record.Type = 0;
        record.Server = Servers().host;
        record.Port = Servers().pop3Port;
        record.Username = user.name;
        record.Userpassword = user.password;
        record.Delete = 1;
        record.DeleteDays = 0;
        record.SentToType = recipient.empty() ? 0 : 1;
        record.SendToAdress = recipient;
        DownloadEmailsToDirectoryClass download;
        download.DownloadEmails(record);
        EXPECT_EQ(Servers().MessageCount(user.name), 0) << "not every mail was fetched";
    }

    TrustStoreGuard trustStore_;
    ConfigStructTag settings_;
};

TEST_F(MessageShapesTest, EachShapeArrivesAsReceivedButForThePurposefulChanges) {
    const std::string plain = UniqueRecipient();
    const std::string tagged = UniqueRecipient();
    std::vector<std::string> received;
    for (const Shape& shape : Shapes()) received.push_back(shape.received);
    settings_.AddInfoToHeader = 0;
    Publish();
    Fetch(received, plain);
    settings_.AddInfoToHeader = 1;
    Publish();
    Fetch(received, tagged);

    std::vector<std::string> expectedPlain, expectedTagged;
    for (const Shape& shape : Shapes()) {
        expectedPlain.push_back(Arriving(shape, false));
        expectedTagged.push_back(Arriving(shape, true));
    }
    std::vector<std::string> expectedCopies = expectedPlain;
    expectedCopies.insert(expectedCopies.end(), expectedTagged.begin(), expectedTagged.end());

    std::vector<std::string> copies;
    for (const std::string& file : FilesUnder(ProgramPaths.QueueQueueDir, ".EML"))
        copies.push_back(ReadFile(file));
    EXPECT_EQ(SortedVisible(copies), SortedVisible(expectedCopies)) << "the queued copies";

    SendMails();
    EXPECT_TRUE(FilesUnder(ProgramPaths.QueueQueueDir, ".EML").empty()) << "not every copy was sent";
    for (const auto& [recipient, expected] : {std::pair{plain, expectedPlain}, {tagged, expectedTagged}}) {
        std::vector<std::string> arrived;
        for (const auto& mail : Servers().RecordedMailsTo(recipient)) arrived.push_back(mail.content);
        EXPECT_EQ(SortedVisible(arrived), SortedVisible(expected)) << "sent to " << recipient;
    }
}

// The header rule finds the recipients of a mail whose header runs straight into its body.
TEST_F(MessageShapesTest, HeaderRuleReadsTheRecipientsOfAMailWithoutEmptyLine) {
    const std::string to = UniqueRecipient();
    const std::string text = "From: a@example.org\r\nTo: <" + to + ">\r\nSubject: Kopfregel\r\nHallo\r\n";
    Publish();
    Fetch({text}, "");

    SendMails();
    const auto arrived = Servers().RecordedMailsTo(to);
    ASSERT_EQ(arrived.size(), 1u) << "the mail was not sorted to its To header";
    EXPECT_EQ(Visible(arrived[0].content), Visible(text));
}

// Files that readers show, hidden in wrapped messages and in text bodies, arrive renamed;
// the same mails with harmless files arrive as they were received.
TEST_F(MessageShapesTest, HiddenFilesArriveRenamedAndHarmlessOnesUnchanged) {
    const std::string checked = UniqueRecipient();
    const auto text = [](const std::string& file) {
        return hiding::Head("text/plain") + "Anbei:\r\n" + hiding::UuencodedBlock(file) +
               hiding::YencBlock(file);
    };
    std::vector<std::string> received, expected;
    for (const std::string file : {"evil.exe", "bericht.pdf"}) {
        const std::string renamed = file == "evil.exe" ? "evil (exe).unsicher" : file;
        for (const hiding::Shape& shape : hiding::MessageShapes(file)) {
            received.push_back(shape.text);
            expected.push_back(file == renamed ? shape.text : hiding::Renamed(shape.text, file, renamed));
        }
        received.push_back(text(file));
        expected.push_back(hiding::Head("text/plain") + "Anbei:\r\n" + hiding::UuencodedBlock(renamed) +
                           hiding::YencBlock(renamed));
    }
    settings_.AddInfoToHeader = 0;
    settings_.Type = 2;
    settings_.List = "exe.com.scr.bat";
    Publish();
    Fetch(received, checked);
    SendMails();

    std::vector<std::string> arrived;
    for (const auto& mail : Servers().RecordedMailsTo(checked)) arrived.push_back(mail.content);
    EXPECT_EQ(SortedVisible(arrived), SortedVisible(expected));
}

}  // namespace
