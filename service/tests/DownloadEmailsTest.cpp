// The download run against the real Dovecot of tests/servers/: messages fetched from POP3
// and IMAP mailboxes end as archived pairs with one queued copy each, the history knows
// them, and the policies (delete at once or after days, mark as read, number and size
// limits, folder filter, give-up) act on the server only as they should.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/tests/MailServerTestSupport.h"
#include "platform/Ini.h"
#include "service/DownloadEmails.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FakeServer.h"
#include "testsupport/FolderContents.h"
#include "testsupport/HeapUse.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace fs = std::filesystem;

namespace {

const TestServers& Servers() { return TestServers::Get(); }

constexpr const char* kFixedAddress = "fix@example.test";

std::string Message(const std::string& subject, const std::string& body = "Hello.\r\n") {
    return "From: sender@example.org\r\nTo: someone@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\n" + body;
}

std::string Today() { return FormatLocalTime(time(nullptr), "%Y%m%d"); }

class DownloadEmailsTest : public ServiceTestFixture {
  protected:
    DownloadEmailsTest() : ServiceTestFixture("zorvan download") {}
    void SetUp() override {
        Servers().TrustCa();
        ServiceTestFixture::SetUp();
        // Each test is a start of its own: its first download recovers what Queue/Temp holds.
        ForgetRecoveryForTests();
        StopRequested = 0;
        ExternList.clear();
        SetEventReportSink([this](int, const std::string& text) { log_.push_back(text); });
        settings_.ReceiveMaxTry = 1;
        settings_.Postmaster = "pm@example.test";
        settings_.timeOutConnection = 10;
        settings_.timeOutTransfer = 10;
        settings_.InformDelayMailbox = 10;
        settings_.UseEventLog = 1;  // every log line reaches the sink
        Publish();
        user_ = Servers().AddUser("download");
    }

    void Publish() {
        SMTPStructTag smtp;
        ResetSMTPStruct(smtp);
        smtp.id = 1;
        smtp.Active = 1;
        smtp.Server = "127.0.0.1";
        smtp.Port = Servers().smtpPort;
        smtp.Domain = "example.test";
        PublishConfig(settings_, {smtp});
    }

    POPStructTag Mailbox(int type) const {
        POPStructTag record;
        ResetPOPStruct(record, time(nullptr));
        record.id = 1;
        record.Active = 1;
        record.Description = "Test";
        record.Type = type;
        record.Server = "127.0.0.1";
        record.Port = type == 0 ? Servers().pop3Port : Servers().imapPort;
        record.Username = user_.name;
        record.Userpassword = user_.password;
        record.Delete = 0;
        record.DeleteDays = 0;
        record.SentToType = 1;
        record.SendToAdress = kFixedAddress;
        record.IMAPFolderIncludeType = 1;  // every folder
        return record;
    }

    void Run(POPStructTag& record) {
        log_.clear();
        notices_.clear();
        DownloadEmailsToDirectoryClass download;
        download.DownloadEmails(record);
    }

    int CountLog(const std::string& part) const { return CountContaining(log_, part); }
    std::string LogText() const {
        std::string text;
        for (const std::string& line : log_) text += line + "\n";
        return text;
    }

    std::vector<std::string> Archived() const { return FilesUnder(ProgramPaths.QueueArchivDir, ".EML"); }
    std::vector<std::string> Copies() const { return FilesUnder(ProgramPaths.QueueQueueDir, ".EML"); }
    // Mail and data files left in Queue/Temp (not the folder's lock file).
    std::vector<std::string> InTemp() const {
        std::vector<std::string> files = FilesUnder(ProgramPaths.QueueTempDir, ".EML");
        for (const std::string& info : FilesUnder(ProgramPaths.QueueTempDir, ".info")) files.push_back(info);
        return files;
    }

    // The one history file of a POP3 mailbox or of an IMAP folder (escaped name).
    std::string HistoryFile(int type, const std::string& escapedFolder = "INBOX") const {
        return ProgramPaths.MailInfoDir + "127.0.0.1-" + user_.name +
               (type == 0 ? std::string("-POP") : "-IMAP-" + escapedFolder) + ".mailinfo";
    }

    // The subjects of the queued copies, each checked for its "Send"/"To" of the fixed address.
    std::vector<std::string> CopySubjects() const {
        for (const std::string& copy : Copies()) {
            const std::string info = copy.substr(0, copy.size() - 3) + "info";
            EXPECT_EQ(platform::GetPrivateProfileString("Send", "To", "", 1024, info), kFixedAddress) << info;
        }
        return Subjects(Copies());
    }

    static std::vector<std::string> Subjects(const std::vector<std::string>& mailFiles) {
        std::vector<std::string> subjects;
        for (const std::string& file : mailFiles) {
            std::ifstream in(file, std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("Subject: ", 0) == 0) {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    subjects.push_back(line.substr(9));
                }
            }
        }
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }

    TrustStoreGuard trustStore_;
    ConfigStructTag settings_;
    TestServers::User user_;
    std::vector<std::string> log_;
};

class EachProtocol : public DownloadEmailsTest, public ::testing::WithParamInterface<int> {};

std::string ProtocolName(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "POP3" : "IMAP";
}

// ---- Fetch and store ------------------------------------------------------------------------

TEST_P(EachProtocol, FetchesStoresAndKnowsTheMessagesNextRun) {
    const int type = GetParam();
    Servers().PutMessages(user_.name, {Message("one"), Message("two"), Message("three")});
    POPStructTag record = Mailbox(type);
    const int64_t before = record.LastCheckTime - 100;
    record.LastCheckTime = before;

    Run(record);
    EXPECT_EQ(CountLog("Auf dem Server befinden sich 3 Emails"), 1) << LogText();
    EXPECT_EQ(CountLog("wird abgerufen"), 3);
    EXPECT_GT(record.LastCheckTime, before);  // the successful connect is stamped
    EXPECT_EQ(Archived().size(), 3u);
    EXPECT_EQ(CopySubjects(), (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_EQ(InTemp(), std::vector<std::string>{});
    const auto downloaded = IniSection(HistoryFile(type), "Download");
    EXPECT_EQ(downloaded.size(), 3u);
    for (const auto& [key, day] : downloaded) EXPECT_EQ(day, Today()) << key;
    EXPECT_TRUE(IniSection(HistoryFile(type), "DownloadError").empty());
    EXPECT_EQ(Servers().MessageCount(user_.name), 3);  // Delete 0
    EXPECT_TRUE(notices_.empty());

    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 0) << LogText();
    EXPECT_EQ(Archived().size(), 3u);
    EXPECT_EQ(Copies().size(), 3u);
    EXPECT_EQ(Servers().MessageCount(user_.name), 3);
}

// ---- Delete and mark policies ---------------------------------------------------------------

TEST_P(EachProtocol, DeleteAtOnceRemovesMessagesAndTheirHistoryKeys) {
    const int type = GetParam();
    Servers().PutMessages(user_.name, {Message("one"), Message("two")});
    POPStructTag record = Mailbox(type);
    record.Delete = 1;
    record.DeleteDays = 0;

    Run(record);
    EXPECT_EQ(CountLog("Emails werden nach dem Abruf sofort geloescht"), 1);
    EXPECT_EQ(CountLog("wurde auf dem Server geloescht"), 2) << LogText();
    EXPECT_EQ(Servers().MessageCount(user_.name), 0);
    EXPECT_EQ(Archived().size(), 2u);
    EXPECT_EQ(Copies().size(), 2u);
    EXPECT_TRUE(IniSection(HistoryFile(type), "Download").empty());
    EXPECT_TRUE(IniSection(HistoryFile(type), "DownloadError").empty());

    Servers().PutMessage(user_.name, Message("three"));
    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 1);
    EXPECT_EQ(Servers().MessageCount(user_.name), 0);
    EXPECT_EQ(Archived().size(), 3u);
}

TEST_P(EachProtocol, DeleteAfterDaysTakesOnlyMessagesOldEnough) {
    const int type = GetParam();
    Servers().PutMessages(user_.name, {Message("old"), Message("new")});
    POPStructTag record = Mailbox(type);
    record.Delete = 1;
    record.DeleteDays = 3;

    Run(record);
    EXPECT_EQ(CountLog("Email werden 3 Tage nach dem Abruf geloescht"), 1);
    EXPECT_EQ(CountLog("wurde auf dem Server geloescht"), 0);
    EXPECT_EQ(Servers().MessageCount(user_.name), 2);

    // The first message as if stored four days ago.
    auto downloaded = IniSection(HistoryFile(type), "Download");
    ASSERT_EQ(downloaded.size(), 2u);
    std::string oldKey;
    for (const auto& [key, day] : downloaded)
        if (oldKey.empty() || key < oldKey) oldKey = key;  // UID order: the first put is the smallest
    ASSERT_TRUE(platform::WritePrivateProfileString(
        "Download", oldKey, FormatLocalTime(time(nullptr) - 4 * 86400, "%Y%m%d"), HistoryFile(type)));

    Run(record);
    EXPECT_EQ(CountLog("wurde auf dem Server geloescht"), 1) << LogText();
    EXPECT_EQ(CountLog("wird abgerufen"), 0);
    EXPECT_EQ(Servers().MessageCount(user_.name), 1);
    downloaded = IniSection(HistoryFile(type), "Download");
    EXPECT_EQ(downloaded.count(oldKey), 0u);
    EXPECT_EQ(downloaded.size(), 1u);
    EXPECT_EQ(Archived().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, EachProtocol, ::testing::Values(0, 1), ProtocolName);

// Forwards one IMAP session to Dovecot on 127.0.0.1 and cuts both ends, without passing it
// on, at the first piece the client sends that holds `cutAt`.
class CuttingProxy {
  public:
    CuttingProxy(int targetPort, std::string cutAt)
        : targetPort_(targetPort), cutAt_(std::move(cutAt)), thread_([this] { Serve(); }) {}
    ~CuttingProxy() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return listener_.Port(); }
    bool Cut() const { return cut_; }

  private:
    void Serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int client = -1;
        while (!stop_ && client < 0 && std::chrono::steady_clock::now() < deadline)
            client = listener_.Accept(std::chrono::milliseconds(20));
        if (client < 0) return;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(targetPort_));
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string sent;  // what the client sent so far, to find `cutAt_` across pieces
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            while (!stop_ && !cut_ && std::chrono::steady_clock::now() < deadline) {
                if (poll(fds, 2, 50) <= 0) continue;
                if (fds[0].revents != 0) {
                    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    sent.append(buffer, static_cast<size_t>(n));
                    if (sent.find(cutAt_) != std::string::npos) {
                        cut_ = true;
                        break;
                    }
                    if (!testsupport::SendAll(server, std::string_view(buffer, static_cast<size_t>(n))))
                        break;
                }
                if (fds[1].revents != 0) {
                    const ssize_t n = recv(server, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    if (!testsupport::SendAll(client, std::string_view(buffer, static_cast<size_t>(n))))
                        break;
                }
            }
        }
        close(server);
        close(client);
    }

    testsupport::Listener listener_;
    int targetPort_;
    std::string cutAt_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

TEST_F(DownloadEmailsTest, ImapMarksStoredMessagesAsRead) {
    Servers().PutMessages(user_.name, {Message("one"), Message("two")});
    POPStructTag record = Mailbox(1);
    record.MarkAsRead = 1;
    Run(record);
    EXPECT_EQ(CountLog("wurde auf dem Server als gelesen markiert"), 2) << LogText();
    const std::string flags =
        Servers().Mailbox({"doveadm", "fetch", "-u", user_.name, "flags", "mailbox", "INBOX"});
    size_t seen = 0;
    for (size_t at = flags.find("\\Seen"); at != std::string::npos; at = flags.find("\\Seen", at + 1)) ++seen;
    EXPECT_EQ(seen, 2u) << flags;
    EXPECT_EQ(Servers().MessageCount(user_.name), 2);
}

// A connection that breaks before the marks keeps them back: the log says so, and the next
// run makes them without fetching anything again; the run after that has nothing to do.
TEST_F(DownloadEmailsTest, ImapMarksKeptBackByABrokenConnectionAreMadeByTheNextRun) {
    Servers().PutMessages(user_.name, {Message("one"), Message("two")});
    const auto seen = [&] {
        const std::string flags =
            Servers().Mailbox({"doveadm", "fetch", "-u", user_.name, "flags", "mailbox", "INBOX"});
        int count = 0;
        for (size_t at = flags.find("\\Seen"); at != std::string::npos; at = flags.find("\\Seen", at + 1))
            ++count;
        return count;
    };
    POPStructTag record = Mailbox(1);
    record.MarkAsRead = 1;
    {
        CuttingProxy proxy(Servers().imapPort, " UID STORE ");
        record.Port = proxy.Port();
        Run(record);
        EXPECT_TRUE(proxy.Cut()) << LogText();
    }
    EXPECT_EQ(Archived().size(), 2u) << LogText();
    EXPECT_EQ(seen(), 0);
    EXPECT_EQ(CountLog("wurde auf dem Server als gelesen markiert"), 0);
    // The first mark failed on its own line; the other waits for the next run.
    EXPECT_EQ(
        CountLog("Die Verbindung zum Server wurde nach einem Fehler getrennt. 1 gespeicherte Emails wurden "
                 "nicht auf dem Server als gelesen markiert; sie werden beim naechsten Abruf markiert"),
        1)
        << LogText();
    EXPECT_EQ(CountLog("beim naechsten Abruf geloescht"), 0);

    record.Port = Servers().imapPort;
    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 0) << LogText();
    EXPECT_EQ(CountLog("wurde auf dem Server als gelesen markiert"), 2) << LogText();
    EXPECT_EQ(seen(), 2);
    EXPECT_EQ(Servers().MessageCount(user_.name), 2);
    EXPECT_EQ(Archived().size(), 2u);

    Run(record);
    EXPECT_EQ(CountLog("als gelesen markiert"), 0) << LogText();
}

// ---- Limits -----------------------------------------------------------------------------------

TEST_F(DownloadEmailsTest, MaxNumberSpreadsTheMessagesOverRuns) {
    Servers().PutMessages(user_.name, {Message("1"), Message("2"), Message("3"), Message("4"), Message("5")});
    POPStructTag record = Mailbox(0);
    record.MaxNumberToReceive = 2;
    for (const size_t expected : {2u, 4u, 5u, 5u}) {
        Run(record);
        EXPECT_EQ(Archived().size(), expected) << LogText();
    }
    EXPECT_EQ(CopySubjects(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(DownloadEmailsTest, OversizedMessageIsSkippedCountedAndGivenUpButNeverDeleted) {
    Servers().PutMessages(user_.name, {Message("small"), Message("big", std::string(3000, 'x') + "\r\n")});
    POPStructTag record = Mailbox(0);
    record.MaxSizeToReceive = 1;  // KB
    record.Delete = 1;
    record.DeleteDays = 0;

    // MaxTry 1: two attempts, given up in the third run.
    for (const char* count : {"1", "2"}) {
        Run(record);
        EXPECT_EQ(CountLog("ueberschreitet das Maximum von"), 1) << LogText();
        const auto errors = IniSection(HistoryFile(0), "DownloadError");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.begin()->second, count);
    }
    EXPECT_EQ(Archived().size(), 1u);
    EXPECT_EQ(Servers().MessageCount(user_.name), 1);  // the small one deleted, the big one stays

    Run(record);
    EXPECT_EQ(CountLog("Sie wird ab sofort ignoriert"), 1) << LogText();
    EXPECT_EQ(CountNotices("Sie wird ab sofort ignoriert"), 1);
    EXPECT_EQ(CountLog("ueberschreitet das Maximum von"), 0);
    const auto known = IniSection(HistoryFile(0), "Download");
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known.begin()->second, Today());

    // Known now, due for deletion by the policy, but never stored: it stays.
    Run(record);
    EXPECT_EQ(CountLog("geloescht"), 1) << LogText();  // only the policy line
    EXPECT_EQ(Servers().MessageCount(user_.name), 1);
    EXPECT_TRUE(notices_.empty());
}

// A message that cannot be stored (a write fails; here Queue/Temp is no folder) is the
// disk's fault, not the message's: its attempt does not count, it is neither deleted nor
// given up, and it is fetched once the queue takes it again. The postmaster hears of it once.
TEST_F(DownloadEmailsTest, MessageThatCannotBeStoredIsFetchedAgainOnceItCanBe) {
    EndIncomingWriteEpisode();  // whatever an earlier test left
    Servers().PutMessage(user_.name, Message("unstorable"));
    POPStructTag record = Mailbox(1);
    record.Delete = 1;
    record.DeleteDays = 0;
    fs::remove_all(ProgramPaths.QueueTempDir);
    WriteFile(ProgramPaths.QueueTempDir.substr(0, ProgramPaths.QueueTempDir.size() - 1), "x");

    int noticed = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Run(record);
        noticed += CountNotices("In die Datendatei");
        EXPECT_EQ(CountLog("In die Datendatei"), 1) << LogText();
        EXPECT_TRUE(IniSection(HistoryFile(1), "DownloadError").empty()) << "the attempt was counted";
        EXPECT_TRUE(IniSection(HistoryFile(1), "Download").empty());
        EXPECT_EQ(Servers().MessageCount(user_.name), 1);
    }
    EXPECT_EQ(noticed, 1);

    fs::remove(ProgramPaths.QueueTempDir.substr(0, ProgramPaths.QueueTempDir.size() - 1));
    fs::create_directory(ProgramPaths.QueueTempDir);
    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 1) << LogText();
    EXPECT_EQ(CountLog("Eingehende Emails werden wieder vollstaendig gespeichert"), 1);
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(Servers().MessageCount(user_.name), 0);
    EXPECT_EQ(Archived().size(), 1u);
    EXPECT_EQ(CopySubjects(), std::vector<std::string>{"unstorable"});
    EXPECT_TRUE(IniSection(HistoryFile(1), "DownloadError").empty());
}

// The queue's file system fills up for a few runs in the middle of the mailbox: what was
// stored before goes its way, the rest waits on the server (nothing of it is deleted nor
// counted, nothing goes to the bad-mail folder), one notice for the whole episode, and every
// message arrives once when there is room again.
TEST_F(DownloadEmailsTest, AFullDiskStrandsNoMessage) {
    EndIncomingWriteEpisode();
    MountGuard mount(ProgramPaths.QueueDir);
    const std::string mountError = MountSmallQueue(mount, "512k");
    if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the queue: " << mountError;
    std::vector<std::string> messages;
    std::vector<std::string> subjects;
    for (int i = 1; i <= 6; ++i) {
        subjects.push_back("voll " + std::to_string(i));
        messages.push_back(Message(subjects.back()));
    }
    Servers().PutMessages(user_.name, messages);
    POPStructTag record = Mailbox(0);
    record.Delete = 1;
    record.DeleteDays = 0;
    settings_.ReceiveMaxTry = 2;
    Publish();

    // Room for a few pages: the first message or two, then the disk is full.
    const std::string filler = ProgramPaths.QueueDir + "filler";
    ASSERT_EQ(FillFileSystem(filler, 8), "");
    int noticed = 0;
    size_t stored = 0;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        Run(record);
        noticed += static_cast<int>(notices_.size());
        // Whatever is archived was deleted on the server, and nothing else.
        EXPECT_EQ(Servers().MessageCount(user_.name), static_cast<int>(messages.size() - Archived().size()))
            << LogText();
        // Only a pair whose archived data file found no room stays, for the next sync point:
        // its data file, its mail file archived already.
        for (const std::string& file : InTemp()) {
            EXPECT_TRUE(file.ends_with(".info")) << file << LogText();
            const std::string mail = platform::FileNameOf(file.substr(0, file.size() - 5)) + ".EML";
            const std::vector<std::string> archived = Archived();
            EXPECT_TRUE(std::any_of(archived.begin(), archived.end(), [&](const std::string& a) {
                return a.ends_with("/" + mail);
            })) << file;
        }
        EXPECT_EQ(InTemp().size(), PendingIncomingMailCount());
        EXPECT_TRUE(FilesUnder(ProgramPaths.QueueBadDir).empty()) << LogText();
        EXPECT_TRUE(IniSection(HistoryFile(0), "Download").empty());
        stored = Archived().size();
    }
    EXPECT_LT(stored, messages.size()) << "the disk was never full";
    // One notice per cause: the failed writes, and the archived data file that waited for room.
    EXPECT_GE(noticed, 1);
    EXPECT_LE(noticed, 2);
    EXPECT_EQ(CountLog("Sie wird ab sofort ignoriert"), 0);

    ASSERT_EQ(0, unlink(filler.c_str()));
    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), static_cast<int>(messages.size() - stored)) << LogText();
    EXPECT_EQ(CountLog("Eingehende Emails werden wieder vollstaendig gespeichert"), 1);
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(Servers().MessageCount(user_.name), 0);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(Subjects(Archived()), subjects);
    EXPECT_EQ(CopySubjects(), subjects);
    EXPECT_TRUE(FilesUnder(ProgramPaths.QueueBadDir).empty());
    EXPECT_TRUE(IniSection(HistoryFile(0), "DownloadError").empty());
}

// One mail that can never fit (its copy finds no room, every other mail does) must not
// hold up the mails behind it: they are fetched in the same run, and the big one is
// fetched no more than the try limit allows, then given up with one notice and left on
// the server.
TEST_F(DownloadEmailsTest, AMailThatNeverFitsIsGivenUpAndTheMailsBehindItAreFetched) {
    EndIncomingWriteEpisode();
    MountGuard mount(ProgramPaths.QueueDir);
    const std::string mountError = MountSmallQueue(mount, "4m");
    if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the queue: " << mountError;
    std::string big;
    for (int i = 0; i < 30000; ++i) big += std::string(98, 'x') + "\r\n";  // 3 MB: one copy fits
    // Two of them: the second must not end the run as a full disk would.
    std::vector<std::string> messages{Message("gross 1", big), Message("gross 2", big)};
    std::vector<std::string> small;
    for (int i = 1; i <= 5; ++i) {
        small.push_back("klein " + std::to_string(i));
        messages.push_back(Message(small.back()));
    }
    Servers().PutMessages(user_.name, messages);
    POPStructTag record = Mailbox(0);
    record.Delete = 1;
    record.DeleteDays = 0;
    settings_.ReceiveMaxTry = 1;
    Publish();

    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 7) << LogText();
    EXPECT_EQ(Subjects(Archived()), small);
    EXPECT_EQ(CopySubjects(), small);
    EXPECT_EQ(Servers().MessageCount(user_.name), 2) << "only the big ones stay";

    int fetched = 2;
    int givenUp = 0;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        Run(record);
        fetched += CountLog("wird abgerufen");
        givenUp += CountNotices("Sie wird ab sofort ignoriert");
        EXPECT_EQ(Servers().MessageCount(user_.name), 2);
        EXPECT_TRUE(InTemp().empty()) << LogText();
    }
    // MaxTry 1: two attempts each, then given up; never stored, so never deleted.
    EXPECT_EQ(fetched, 4);
    EXPECT_EQ(givenUp, 2);
    EXPECT_EQ(CountLog("Sie wird ab sofort ignoriert"), 0) << "noticed again: " << LogText();
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(Subjects(Archived()), small);
    EXPECT_TRUE(FilesUnder(ProgramPaths.QueueBadDir).empty());
}

// A mail the queue cannot take while it takes others never holds up the mails behind it,
// not even two of them in a row: they are fetched in the same run, and the big ones count
// attempts without being fetched (larger than the room left, or than the whole disk). Given
// up past the try limit with one notice each, never deleted.
TEST_F(DownloadEmailsTest, MailsTooLargeForTheQueueHoldUpNoOther) {
    const auto big = [](size_t megabytes) {
        std::string body;
        while (body.size() < megabytes * 1024 * 1024 / 2) body += std::string(98, 'x') + "\r\n";
        return body;
    };
    struct Case {
        const char* what;
        const char* disk;
        int freePages;  // -1: the disk as it is
        size_t halfMegabytes[2];
        int fetchedFirst;  // in the first run
        bool givenUp;      // by the third run
    };
    const Case cases[] = {
        // The old way: each found less room than its size, so the disk was blamed, and the
        // second ended the run.
        {"larger than the whole disk", "2m", -1, {6, 6}, 3, true},
        {"larger than the room left", "8m", 640, {6, 6}, 3, true},
        // The disk is full, and the mails after them tell whose fault it is. With nothing
        // after them in the next runs, a full disk keeps their counts.
        {"on a full disk, the mails after them fit", "4m", 128, {3, 4}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EndIncomingWriteEpisode();
        fs::remove_all(ProgramPaths.MailInfoDir);
        fs::create_directories(ProgramPaths.MailInfoDir);
        platform::IniForgetAll();
        MountGuard mount(ProgramPaths.QueueDir);
        const std::string mountError = MountSmallQueue(mount, c.disk);
        if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the queue: " << mountError;
        if (c.freePages >= 0) {
            ASSERT_EQ(FillFileSystem(ProgramPaths.QueueDir + "filler", c.freePages), "");
        }
        Servers().ClearMailbox(user_.name);
        const std::vector<std::string> small{"klein 1", "klein 2", "klein 3"};
        Servers().PutMessages(user_.name, {Message("gross 1", big(c.halfMegabytes[0])),
                                           Message("gross 2", big(c.halfMegabytes[1])), Message(small[0]),
                                           Message(small[1]), Message(small[2])});
        POPStructTag record = Mailbox(0);
        record.Delete = 1;
        record.DeleteDays = 0;
        settings_.ReceiveMaxTry = 1;
        Publish();

        Run(record);
        EXPECT_EQ(CountLog("wird abgerufen"), c.fetchedFirst) << LogText();
        EXPECT_EQ(Subjects(Archived()), small);
        EXPECT_EQ(CopySubjects(), small);
        EXPECT_EQ(Servers().MessageCount(user_.name), 2);
        const auto counts = IniSection(HistoryFile(0), "DownloadError");
        EXPECT_EQ(counts.size(), 2u);
        for (const auto& [key, count] : counts) EXPECT_EQ(count, "1") << key;

        int givenUp = 0;
        for (int run = 0; run < 2; ++run) {
            Run(record);
            givenUp += CountNotices("Sie wird ab sofort ignoriert");
            EXPECT_TRUE(InTemp().empty()) << LogText();
        }
        EXPECT_EQ(givenUp, c.givenUp ? 2 : 0) << LogText();
        EXPECT_EQ(Servers().MessageCount(user_.name), 2);
        EXPECT_EQ(Subjects(Archived()), small);
        EXPECT_TRUE(FilesUnder(ProgramPaths.QueueBadDir).empty());
    }
}

// The whole program folder full (here the history folder): the attempt mark before each
// download fails at every run, is logged every time, and noticed once for the episode of
// failed writes, which ends once a mail is stored again.
TEST_F(DownloadEmailsTest, AFullProgramFolderNoticesOncePerEpisode) {
    EndIncomingWriteEpisode();
    MountGuard mount(ProgramPaths.MailInfoDir);
    const std::string mountError = mount.Mount("size=256k,mode=0700");
    if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the history folder: " << mountError;
    const std::string filler = ProgramPaths.MailInfoDir + "filler";
    ASSERT_EQ(FillFileSystem(filler, 0), "");
    Servers().PutMessage(user_.name, Message("voller Ordner"));
    POPStructTag record = Mailbox(0);
    record.Delete = 1;
    record.DeleteDays = 0;

    int noticed = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Run(record);
        EXPECT_EQ(CountLog("IncreaseMailDownloadErrorCount"), 1) << LogText();
        EXPECT_EQ(CountLog("wird abgerufen"), 0);
        noticed += static_cast<int>(notices_.size());
        EXPECT_EQ(Servers().MessageCount(user_.name), 1);
    }
    EXPECT_EQ(noticed, 1);

    ASSERT_EQ(0, unlink(filler.c_str()));
    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 1) << LogText();
    EXPECT_EQ(CountLog("Eingehende Emails werden wieder vollstaendig gespeichert"), 1) << LogText();
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(Servers().MessageCount(user_.name), 0);
    EXPECT_EQ(Subjects(Archived()), std::vector<std::string>{"voller Ordner"});

    // The next episode is noticed again.
    ASSERT_EQ(FillFileSystem(filler, 0), "");
    Servers().PutMessage(user_.name, Message("wieder voll"));
    Run(record);
    EXPECT_EQ(static_cast<int>(notices_.size()), 1) << LogText();
}

// A hand-edited SSL or Type is fetched as the records' rule says (MailboxSecurity, IsImapType):
// a 7 in plain text, STARTTLS as stored, any Type but 0 over IMAP. The session trace names the
// connection the client made.
TEST_F(DownloadEmailsTest, AHandEditedSecurityOrTypeIsFetchedAsTheRuleSays) {
    settings_.Session = 1;
    Publish();
    const struct {
        int type, ssl;
        const char* connect;  // what the trace's connect line names after the port
    } cases[] = {
        {0, 7, ""}, {5, 7, ""}, {0, -1, ""}, {1, 2, " (TLS)"}, {0, 2, " (TLS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " SSL " + std::to_string(c.ssl));
        EXPECT_EQ(MailboxSecurity(c.ssl) != platform::kSecurityPlain, std::string(c.connect) != "");
        fs::remove_all(ProgramPaths.DebugDir);
        fs::create_directories(ProgramPaths.DebugDir);
        Servers().PutMessage(user_.name, Message("hand edited"));
        POPStructTag record = Mailbox(IsImapType(c.type) ? 1 : 0);
        record.Type = c.type;
        record.SSL = c.ssl;
        record.Delete = 1;  // each run finds only its own message
        record.DeleteDays = 0;
        const size_t before = Archived().size();
        Run(record);
        EXPECT_EQ(CountLog("Fehler beim verbinden"), 0) << LogText();
        EXPECT_EQ(Archived().size(), before + 1) << LogText();
        const std::vector<std::string> traces = FilesUnder(ProgramPaths.DebugDir, ".debug");
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_NE(traces[0].find(IsImapType(c.type) ? " IMAP.debug" : " POP.debug"), std::string::npos)
            << traces[0];
        const std::string trace = ReadFile(traces[0]);
        const std::string connect = "Connect 127.0.0.1:" + std::to_string(record.Port) + c.connect + " \r\n";
        EXPECT_NE(trace.find(connect), std::string::npos) << trace.substr(0, 400);
    }
}

// The mail name follows the mailbox's type: a POP3 UID may hold "@".
TEST_F(DownloadEmailsTest, MailNamesFollowTheMailboxType) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        POPStructTag record = Mailbox(type);
        const testsupport::ClosedPort closed;
        record.Port = closed.Port();
        DownloadEmailsToDirectoryClass download;
        download.DownloadEmails(record);  // no connection; the run knows its mailbox
        const std::string box = "127.0.0.1-" + user_.name;
        EXPECT_EQ(
            download.CreateMailName("7@INBOX"),
            ShortenMailName(EscapeFileName(type == 0 ? box + "-POP-" + EscapeLowerCase("7@INBOX")
                                                     : box + "-IMAP-" + EscapeLowerCase("INBOX") + "-7")));
    }
}

// A crash after storing left a pair in Queue/Temp whose history never reached the disk.
// The first download of the next process recovers it before anything else: with MaxTry 0
// the run would otherwise give the message up and never delete it. Relies on being the
// first download of its process (ctest runs each test alone).
TEST_F(DownloadEmailsTest, TheFirstDownloadRecoversAStoredMailBeforeItFetches) {
    Servers().PutMessage(user_.name, Message("stored before the crash"));
    POPStructTag record = Mailbox(0);
    // The state a crash right after storing leaves: the pair, "Stage" sorted, and only
    // the error count that was written before the fetch.
    MailClasses_POP pop;
    ASSERT_EQ(pop.ConnectPOP3Account(record.Server, record.Port, record.Username, record.Userpassword, 0),
              "");
    ASSERT_EQ(pop.ListMails(), "");
    const std::string uid = pop.GetUIDByIndex(0);
    pop.Disconnect();
    const std::string key = EscapeLowerCase(uid);
    const std::string base = ShortenMailName(EscapeFileName("127.0.0.1-" + user_.name + "-POP-" + key));
    const std::string info = ProgramPaths.QueueTempDir + base + ".info";
    ASSERT_EQ(WritePOPStruct(settings_, 0, record, info, PasswordStorage::Omitted), 1);
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Download", "1", info));
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Stage", "sorted", info));
    WriteFile(ProgramPaths.QueueTempDir + base + ".EML", Message("stored before the crash"));
    WriteFile(HistoryFile(0), "[DownloadError]\r\n" + key + "=1\r\n");
    platform::IniForgetAll();

    settings_.ReceiveMaxTry = 0;
    Publish();
    record.Delete = 1;
    record.DeleteDays = 0;
    Run(record);
    EXPECT_EQ(CountLog("Sie wird ab sofort ignoriert"), 0) << LogText();
    EXPECT_EQ(Servers().MessageCount(user_.name), 0) << LogText();
    EXPECT_TRUE(InTemp().empty());
    EXPECT_TRUE(IniSection(HistoryFile(0), "DownloadError").empty());
}

// A crash before the sync point of a mark-as-read mailbox: the recovery writes the message's
// entry and the mark it owes, and the run that follows makes the mark without fetching.
TEST_F(DownloadEmailsTest, TheRecoveryOfAStoredImapMailLeavesItsMarkToTheRun) {
    Servers().PutMessage(user_.name, Message("stored before the crash"));
    POPStructTag record = Mailbox(1);
    record.MarkAsRead = 1;
    const std::string base = ShortenMailName(EscapeFileName(
        "127.0.0.1-" + user_.name + "-IMAP-" + EscapeLowerCase("INBOX") + "-" + EscapeLowerCase("1")));
    const std::string info = ProgramPaths.QueueTempDir + base + ".info";
    ASSERT_EQ(WritePOPStruct(settings_, 0, record, info, PasswordStorage::Omitted), 1);
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Download", "1", info));
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Stage", "sorted", info));
    WriteFile(ProgramPaths.QueueTempDir + base + ".EML", Message("stored before the crash"));
    platform::IniForgetAll();

    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 0) << LogText();
    EXPECT_EQ(CountLog("wurde auf dem Server als gelesen markiert"), 1) << LogText();
    EXPECT_TRUE(InTemp().empty());
    EXPECT_EQ(Subjects(Archived()), (std::vector<std::string>{"stored before the crash"}));
    const std::string flags =
        Servers().Mailbox({"doveadm", "fetch", "-u", user_.name, "flags", "mailbox", "INBOX"});
    EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
}

// ---- IMAP folders -------------------------------------------------------------------------------

TEST_F(DownloadEmailsTest, ImapFolderFilterChoosesTheFolders) {
    Servers().PutMessage(user_.name, Message("inbox"));
    Servers().PutMessage(user_.name, Message("archiv"), "Archiv");
    Servers().PutMessage(user_.name, Message("spam"), "Spam");
    struct Case {
        int includeType;
        std::string include;
        std::vector<std::string> subjects;
        std::string checkedLine;
    };
    const std::vector<Case> cases = {
        {0, "'Archiv'", {"archiv"}, "Folgende Ordner dem IMAP Server werden ueberprueft: Archiv"},
        {0, "", {}, "Es werden keine Ordner auf dem IMAP Server ueberprueft!"},
        {1, "'Spam'", {"archiv", "inbox"}, "werden ausgelassen: Spam"},
        {1, "", {"archiv", "inbox", "spam"}, "Es werden keine Ordner auf dem IMAP Server ausgelassen!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.includeType) + " " + c.include);
        fs::remove_all(ProgramPaths.QueueDir);
        fs::remove_all(ProgramPaths.MailInfoDir);
        for (const std::string& folder : ProgramPaths.Folders()) fs::create_directories(folder);
        platform::IniForgetAll();
        POPStructTag record = Mailbox(1);
        record.IMAPFolderIncludeType = c.includeType;
        record.IMAPFolderInclude = c.include;
        Run(record);
        EXPECT_EQ(CountLog(c.checkedLine), 1) << LogText();
        EXPECT_EQ(CopySubjects(), c.subjects);
    }
}

TEST_F(DownloadEmailsTest, ImapFolderWithNewUidValidityIsFetchedAgain) {
    Servers().PutMessage(user_.name, Message("first"), "Work");
    POPStructTag record = Mailbox(1);
    Run(record);
    ASSERT_EQ(CopySubjects(), (std::vector<std::string>{"first"}));
    const std::string history = HistoryFile(1, "W_O_R_K");
    ASSERT_EQ(IniSection(history, "Folder").count("UidValidity"), 1u);

    // Entries written long ago.
    fs::last_write_time(history, fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
    // A new folder of the same name: its first message has UID 1 again.
    Servers().Mailbox({"doveadm", "mailbox", "delete", "-u", user_.name, "Work"});
    Servers().PutMessage(user_.name, Message("second"), "Work");
    Run(record);
    EXPECT_EQ(CountLog("hat eine neue UIDVALIDITY"), 1) << LogText();
    EXPECT_EQ(Subjects(Archived()), (std::vector<std::string>{"first", "second"}));
    int setAside = 0;
    for (const std::string& file : FilesUnder(ProgramPaths.MailInfoDir, "")) {
        if (!Has(file, ".uidvalidity-")) continue;
        ++setAside;
        // Its age for the clean-up counts from the day it was set aside.
        EXPECT_LT(std::chrono::abs(fs::last_write_time(file) - fs::file_time_type::clock::now()),
                  std::chrono::minutes(10))
            << file;
    }
    EXPECT_EQ(setAside, 1);

    Run(record);
    EXPECT_EQ(CountLog("wird abgerufen"), 0) << LogText();
    EXPECT_EQ(CountLog("UIDVALIDITY"), 0);
}

// A folder that the relay empties gets a new UIDVALIDITY with its next mail (as some servers
// do): with no entry in its history that is no event. The new value is recorded quietly,
// nothing is set aside, and only the new mail is fetched, cycle after cycle.
TEST_F(DownloadEmailsTest, NewUidValidityOfAnEmptiedFolderIsRecordedQuietly) {
    POPStructTag record = Mailbox(1);
    record.Delete = 1;
    record.DeleteDays = 0;
    const std::string history = HistoryFile(1, "W_O_R_K");
    std::vector<std::string> subjects;
    std::string before;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        const std::string subject = "cycle " + std::to_string(cycle);
        if (cycle > 1) Servers().Mailbox({"doveadm", "mailbox", "delete", "-u", user_.name, "Work"});
        Servers().PutMessage(user_.name, Message(subject), "Work");
        Run(record);
        subjects.push_back(subject);
        EXPECT_EQ(Subjects(Archived()), subjects) << LogText();
        EXPECT_EQ(CountLog("UIDVALIDITY"), 0);
        EXPECT_TRUE(notices_.empty());
        EXPECT_EQ(Servers().MessageCount(user_.name, "Work"), 0);
        const auto folder = IniSection(history, "Folder");
        ASSERT_EQ(folder.count("UidValidity"), 1u);
        if (cycle > 1) {
            EXPECT_NE(folder.at("UidValidity"), before);  // the server's new one
        }
        before = folder.at("UidValidity");
        int setAside = 0;
        for (const std::string& file : FilesUnder(ProgramPaths.MailInfoDir, ""))
            setAside += Has(file, ".uidvalidity-");
        EXPECT_EQ(setAside, 0);
    }
}

// ---- Failures -----------------------------------------------------------------------------------

TEST_F(DownloadEmailsTest, ConnectFailureNoticesOnlyAfterTheInformDelay) {
    POPStructTag record = Mailbox(0);
    const testsupport::ClosedPort closed;
    record.Port = closed.Port();
    const int64_t recent = time(nullptr) - 5 * 60;
    record.LastCheckTime = recent;
    Run(record);
    EXPECT_EQ(CountLog("Fehler beim verbinden zum Server"), 1) << LogText();
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(record.LastCheckTime, recent);

    record.LastCheckTime = time(nullptr) - 11 * 60;
    Run(record);
    EXPECT_EQ(CountNotices("Fehler beim verbinden zum Server"), 1);
    EXPECT_GE(record.LastCheckTime, time(nullptr) - 5);

    Run(record);  // the notice restarted the delay
    EXPECT_TRUE(notices_.empty());
}

// A mailbox whose stored password did not decrypt is never logged in to with an empty one:
// the run logs an error naming it and does not connect.
TEST_F(DownloadEmailsTest, AMailboxWhosePasswordDoesNotDecryptIsNotLoggedInTo) {
    settings_.timeOutConnection = 1;
    settings_.timeOutTransfer = 1;
    Publish();
    for (int type : {0, 1}) {
        SCOPED_TRACE(type == 0 ? "POP3" : "IMAP");
        const testsupport::SilentServer server;
        POPStructTag record = Mailbox(type);
        record.Port = server.Port();
        record.SSL = 0;
        record.Userpassword.clear();
        record.UnreadablePassword = "00FF00FF";
        Run(record);
        EXPECT_EQ(server.Connections(), 0) << LogText();
        EXPECT_EQ(CountLog("Das Kennwort des Postfachs 'Test' kann nicht entschluesselt werden"), 1)
            << LogText();
        EXPECT_EQ(CountLog("Fehler beim verbinden"), 0) << LogText();
        EXPECT_TRUE(Archived().empty());
    }
}

TEST_F(DownloadEmailsTest, HistoryWriteFailureIsLoggedOnceAndEndsTheRun) {
    Servers().PutMessage(user_.name, Message("one"));
    POPStructTag record = Mailbox(0);
    Run(record);
    ASSERT_EQ(Archived().size(), 1u);

    Servers().PutMessages(user_.name, {Message("two"), Message("three")});
    ASSERT_EQ(chmod(HistoryFile(0).c_str(), 0444), 0);
    Run(record);
    EXPECT_EQ(CountLog("IncreaseMailDownloadErrorCount::WritePrivateProfileString"), 1) << LogText();
    EXPECT_EQ(CountNotices("IncreaseMailDownloadErrorCount"), 1);
    EXPECT_EQ(CountLog("wird abgerufen"), 0);
    EXPECT_EQ(Archived().size(), 1u);
}

TEST_F(DownloadEmailsTest, TraceThatCannotBeSavedIsAWarningAndTheRunCompletes) {
    settings_.Session = 1;
    Publish();
    fs::remove_all(ProgramPaths.DebugDir);
    WriteFile(ProgramPaths.DebugDir.substr(0, ProgramPaths.DebugDir.size() - 1), "x");
    Servers().PutMessages(user_.name, {Message("one"), Message("two")});
    for (const int type : {0, 1}) {
        SCOPED_TRACE(type);
        POPStructTag record = Mailbox(type);
        Run(record);
        EXPECT_EQ(CountLog("DisconnectAndSaveDebug::SaveDebugLogToFile"), 1) << LogText();
        EXPECT_TRUE(notices_.empty());
    }
    // POP3 and IMAP name the messages differently: both runs stored both.
    EXPECT_EQ(Archived().size(), 4u);
}

// ---- A POP3 transfer that fails ------------------------------------------------------------------

// A POP3 maildrop on 127.0.0.1 for the faults Dovecot cannot show; sessions one after the
// other, each recorded. In the first session the fault's command gets its reply, then (when
// it pauses) 1.5 s of silence and the rest; after that the session answers nothing more
// and deletes nothing. Deletions take effect only at a QUIT answered "+OK".
class FaultyPop3 {
  public:
    struct Fault {
        std::string command;  // e.g. "RETR 2"
        std::string reply;
        bool pause = false;
        std::string afterPause;
        std::function<void()> whenReplied = {};  // called before the pause
    };
    FaultyPop3(std::vector<std::string> messages, Fault fault)
        : messages_(std::move(messages)), fault_(std::move(fault)), thread_([this] { Serve(); }) {}
    ~FaultyPop3() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return listener_.Port(); }
    // The commands of session `index` once it has ended (waits at most 10 s).
    std::vector<std::string> Session(size_t index) {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, std::chrono::seconds(10), [&] { return sessions_.size() > index; });
        return index < sessions_.size() ? sessions_[index] : std::vector<std::string>{"(no session)"};
    }
    size_t MessageCount() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

  private:
    void Serve() {
        while (!stop_) {
            const int fd = listener_.Accept(std::chrono::milliseconds(20));
            if (fd < 0) continue;
            std::vector<std::string> commands = Converse(fd);
            close(fd);
            std::lock_guard lock(mutex_);
            sessions_.push_back(std::move(commands));
            ended_.notify_all();
        }
    }

    std::vector<std::string> Converse(int fd) {
        testsupport::Peer peer(fd);
        std::vector<std::string> commands;
        std::set<size_t> marked;
        const bool faulty = sessions_.empty();  // only this thread adds sessions
        bool broken = false;
        peer.Send("+OK ready\r\n");
        for (std::string line; !(line = peer.Line()).empty();) {
            const std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
            commands.push_back(command);
            if (broken) continue;
            if (faulty && command == fault_.command) {
                peer.Send(fault_.reply);
                if (fault_.whenReplied) fault_.whenReplied();
                if (fault_.pause) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                peer.Send(fault_.afterPause);
                broken = true;
                continue;
            }
            std::lock_guard lock(mutex_);
            const std::string verb = command.substr(0, command.find(' '));
            const size_t number = std::strtoul(command.c_str() + verb.size(), nullptr, 10);
            const std::string* text =
                number >= 1 && number <= messages_.size() ? &messages_[number - 1] : nullptr;
            if (verb == "USER" || verb == "PASS") {
                peer.Send("+OK\r\n");
            } else if (verb == "UIDL") {
                std::string listing = "+OK\r\n";
                for (size_t i = 0; i < messages_.size(); ++i)
                    listing += std::to_string(i + 1) + " " + Uid(messages_[i]) + "\r\n";
                peer.Send(listing + ".\r\n");
            } else if (verb == "LIST" && text) {
                peer.Send("+OK " + std::to_string(number) + " " + std::to_string(text->size()) + "\r\n");
            } else if (verb == "TOP" && text) {
                peer.Send("+OK\r\n" + text->substr(0, text->find("\r\n\r\n") + 4) + ".\r\n");
            } else if (verb == "RETR" && text) {
                peer.Send("+OK\r\n" + *text + ".\r\n");
            } else if (verb == "DELE" && text) {
                marked.insert(number - 1);
                peer.Send("+OK deleted\r\n");
            } else if (verb == "QUIT") {
                for (auto it = marked.rbegin(); it != marked.rend(); ++it)
                    messages_.erase(messages_.begin() + static_cast<long>(*it));
                peer.Send("+OK bye\r\n");
                break;
            } else {
                peer.Send("-ERR\r\n");
            }
        }
        return commands;
    }

    // A message's UID is its subject.
    static std::string Uid(const std::string& text) {
        const size_t at = text.find("Subject: ") + 9;
        return text.substr(at, text.find("\r\n", at) - at);
    }

    testsupport::Listener listener_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::string> messages_;
    std::vector<std::vector<std::string>> sessions_;
    Fault fault_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A transfer that fails or is left unfinished ends the session at once: no DELE and no QUIT
// read the rest of the broken response as their replies. The mail stored before it is
// archived in this run and deleted by the next, which fetches the failed one again; neither
// is queued twice. A QUIT not answered "+OK" keeps the keys, and the next run deletes again.
TEST_F(DownloadEmailsTest, AFailedPop3TransferEndsTheSessionAndTheNextRunFinishes) {
    settings_.timeOutTransfer = 1;
    Publish();
    // Lines a client reading on after the failure would take for replies to DELE and QUIT.
    const std::string plusLines = "+OK\r\n+OK deleted\r\n+OK bye\r\n.\r\n";
    std::string tooLarge = "+OK\r\n";
    while (tooLarge.size() < 80 * 1024) tooLarge += "+OK " + std::string(60, 'f') + "\r\n";
    tooLarge += ".\r\n";
    struct Case {
        const char* what;
        FaultyPop3::Fault fault;
        int64_t maxSizeKb;
        std::vector<std::string> firstSession;  // after UIDL
        std::vector<std::string> secondSession;
        size_t storedInFirstRun;
    };
    const std::vector<std::string> fetchOne = {"TOP 1 0", "LIST 1", "RETR 1"};
    const auto with = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const std::vector<std::string> finish = {"TOP 2 0", "LIST 2", "RETR 2", "DELE 1", "DELE 2", "QUIT"};
    const Case cases[] = {
        {"stalls in the middle of RETR",
         {"RETR 2", "+OK\r\nSubject: two\r\n\r\n", true, plusLines},
         0,
         with(fetchOne, {"TOP 2 0", "LIST 2", "RETR 2"}),
         finish,
         1},
        {"stalls in the middle of TOP",
         {"TOP 2 0", "+OK\r\nFrom: sender@example.org\r\n", true, plusLines},
         0,
         with(fetchOne, {"TOP 2 0"}),
         finish,
         1},
        {"larger than its limit",
         {"RETR 2", tooLarge, false, ""},
         1,
         with(fetchOne, {"TOP 2 0", "LIST 2", "RETR 2"}),
         finish,
         1},
        {"a status line beyond the cap",
         {"RETR 2", "+OK " + std::string(70000, 'x') + "\r\n" + plusLines, false, ""},
         0,
         with(fetchOne, {"TOP 2 0", "LIST 2", "RETR 2"}),
         finish,
         1},
        {"QUIT not answered +OK",
         {"QUIT", "-ERR some messages not deleted\r\n", false, ""},
         0,
         with(fetchOne, {"TOP 2 0", "LIST 2", "RETR 2", "DELE 1", "DELE 2", "QUIT"}),
         {"DELE 1", "DELE 2", "QUIT"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramPaths.QueueDir);
        fs::remove_all(ProgramPaths.MailInfoDir);
        for (const std::string& folder : ProgramPaths.Folders()) fs::create_directories(folder);
        platform::IniForgetAll();
        FaultyPop3 server({Message("one"), Message("two")}, c.fault);
        POPStructTag record = Mailbox(0);
        record.Port = server.Port();
        record.Delete = 1;
        record.DeleteDays = 0;
        record.MaxSizeToReceive = c.maxSizeKb;
        const std::vector<std::string> login = {"USER " + record.Username, "PASS " + record.Userpassword,
                                                "UIDL"};

        Run(record);
        EXPECT_EQ(server.Session(0), with(login, c.firstSession)) << LogText();
        EXPECT_EQ(CountLog("wurde auf dem Server geloescht"), 0) << LogText();
        EXPECT_EQ(Archived().size(), c.storedInFirstRun);
        EXPECT_EQ(InTemp(), std::vector<std::string>{});
        EXPECT_EQ(IniSection(HistoryFile(0), "Download").size(), c.storedInFirstRun);
        if (c.storedInFirstRun == 1) {
            // One line for the mail whose deletion waits, no warning for it.
            EXPECT_EQ(CountLog("nach einem Fehler getrennt. 1 gespeicherte Emails"), 1) << LogText();
            EXPECT_EQ(CountLog("konnte nicht auf dem Server geloescht werden"), 0);
            const auto errors = IniSection(HistoryFile(0), "DownloadError");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors.begin()->second, "1");  // the attempt counts
        }

        Run(record);
        EXPECT_EQ(server.Session(1), with(login, c.secondSession)) << LogText();
        EXPECT_EQ(CountLog("wurde auf dem Server geloescht"), 2) << LogText();
        EXPECT_EQ(CopySubjects(), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(Archived().size(), 2u);
        EXPECT_TRUE(IniSection(HistoryFile(0), "Download").empty());
        EXPECT_TRUE(IniSection(HistoryFile(0), "DownloadError").empty());
        EXPECT_EQ(server.MessageCount(), 0u);
    }
}

// A stop while the run waits for the server (logging in, listing, a header, a message) is
// no fault: one line says the run ends, no warning, no notice. What was stored stays.
TEST_F(DownloadEmailsTest, AStopDuringADownloadIsNoFault) {
    struct Case {
        const char* what;
        std::string command;
        std::string reply;
        size_t stored;
    };
    const Case cases[] = {
        {"logging in", "PASS " + user_.password, "", 0},
        {"listing", "UIDL", "+OK\r\n1 one\r\n", 0},
        {"a header", "TOP 2 0", "+OK\r\nFrom: sender@example.org\r\n", 1},
        {"a message", "RETR 2", "+OK\r\nSubject: two\r\n\r\n", 1},
    };
    std::vector<std::string> faults;
    SetEventReportSink([&](int type, const std::string& text) {
        log_.push_back(text);
        if (type != kEventInformation) faults.push_back(text);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramPaths.QueueDir);
        fs::remove_all(ProgramPaths.MailInfoDir);
        for (const std::string& folder : ProgramPaths.Folders()) fs::create_directories(folder);
        platform::IniForgetAll();
        faults.clear();
        FaultyPop3 server({Message("one"), Message("two")},
                          {c.command, c.reply, true, "", [] { StopRequested = 1; }});
        POPStructTag record = Mailbox(0);
        record.Port = server.Port();
        Run(record);
        StopRequested = 0;
        EXPECT_EQ(CountLog("wird wegen des Beendens des Dienstes abgebrochen"), 1) << LogText();
        EXPECT_TRUE(faults.empty()) << LogText();
        EXPECT_TRUE(notices_.empty()) << LogText();
        EXPECT_EQ(Archived().size(), c.stored);
    }
}

// A header beyond the header reader's bound fails at every attempt: one notice for those
// attempts, and the notice of its give-up.
TEST_F(DownloadEmailsTest, AHeaderTooLargeNoticesOncePerEpisode) {
    const auto endlessHeader = [](int fd) {
        testsupport::Peer peer(fd);
        peer.Send("+OK ready\r\n");
        for (std::string line; !(line = peer.Line()).empty();) {
            const std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
            if (command.starts_with("USER") || command.starts_with("PASS")) {
                peer.Send("+OK\r\n");
            } else if (command == "UIDL") {
                peer.Send("+OK\r\n1 lang\r\n.\r\n");
            } else if (command == "TOP 1 0") {
                const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
                bool sent = peer.Send("+OK\r\n");
                for (size_t n = 0; sent && n < (9u << 20); n += filler.size()) sent = peer.Send(filler);
            } else if (command == "QUIT") {
                peer.Send("+OK bye\r\n");
                break;
            } else {
                peer.Send("-ERR\r\n");
            }
        }
    };
    settings_.ReceiveMaxTry = 2;
    Publish();
    int noticed = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        testsupport::FakeServer server(endlessHeader);
        POPStructTag record = Mailbox(0);
        record.Port = server.Port();
        Run(record);
        EXPECT_EQ(CountLog("konnten nicht erfolgreich heruntergeladen werden"), 1) << LogText();
        noticed += CountNotices("konnten nicht erfolgreich heruntergeladen werden");
    }
    EXPECT_EQ(noticed, 1);

    testsupport::FakeServer server(endlessHeader);
    POPStructTag record = Mailbox(0);
    record.Port = server.Port();
    Run(record);
    EXPECT_EQ(CountNotices("Sie wird ab sofort ignoriert"), 1) << LogText();
    EXPECT_EQ(CountLog("konnten nicht erfolgreich heruntergeladen werden"), 0);
}

// ---- A large mailbox ---------------------------------------------------------------------------

// A fake mailbox server of `count` messages, every one the same small message, that sends
// its listing in pieces (its own text must not count as what the service holds): POP3 with
// UIDs of the longest form, IMAP with the folders of `folders` (its LIST response), whose
// every SELECT finds the messages; `lists` counts the LIST commands.
std::function<void(int)> LargeMailbox(int type, int count, std::string folders = "* LIST () \"/\" INBOX\r\n",
                                      std::atomic<int>* lists = nullptr) {
    return [type, count, folders, lists](int fd) {
        testsupport::AllowSlowClient(fd);
        testsupport::Peer peer(fd);
        const std::string text = Message("1");
        const auto streamed = [&](const auto& record) {
            std::string piece;
            for (int n = 1; n <= count; ++n) {
                piece += record(n);
                if (n % 1000 == 0 || n == count) {
                    peer.Send(piece);
                    piece.clear();
                }
            }
        };
        peer.Send(type == 0 ? "+OK ready\r\n" : "* OK ready\r\n");
        for (std::string line; !(line = peer.Line()).empty();) {
            const std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
            if (type == 0) {
                if (command == "UIDL") {
                    peer.Send("+OK\r\n");
                    streamed([](int n) {
                        const std::string number = std::to_string(n);
                        return number + " " + std::string(70 - number.size(), 'u') + number + "\r\n";
                    });
                    peer.Send(".\r\n");
                } else if (command == "TOP 1 0") {
                    peer.Send("+OK\r\n" + text.substr(0, text.find("\r\n\r\n") + 4) + ".\r\n");
                } else if (command == "LIST 1") {
                    peer.Send("+OK 1 " + std::to_string(text.size()) + "\r\n");
                } else if (command == "RETR 1") {
                    peer.Send("+OK\r\n" + text + ".\r\n");
                } else if (command == "QUIT") {
                    peer.Send("+OK bye\r\n");
                    break;
                } else {
                    peer.Send(command.rfind("USER", 0) == 0 || command.rfind("PASS", 0) == 0 ? "+OK\r\n"
                                                                                             : "-ERR\r\n");
                }
                continue;
            }
            const std::string tag = command.substr(0, command.find(' ') + 1);
            const std::string what = command.substr(tag.size());
            if (what.rfind("LIST ", 0) == 0) {
                if (lists) ++*lists;
                peer.Send(folders);
            } else if (what.rfind("SELECT ", 0) == 0) {
                peer.Send("* " + std::to_string(count) + " EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n");
            } else if (what.rfind("FETCH 1:", 0) == 0) {
                streamed([&](int n) {
                    return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " RFC822.SIZE " +
                           std::to_string(text.size()) + " FLAGS ())\r\n";
                });
            } else if (what.rfind("UID FETCH 1 ", 0) == 0) {
                const std::string body = what.find("HEADER") != std::string::npos
                                             ? text.substr(0, text.find("\r\n\r\n") + 4)
                                             : text;
                peer.Send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                          ")\r\n");
            } else if (what == "LOGOUT") {
                peer.Send("* BYE\r\n" + tag + "OK done\r\n");
                break;
            }
            peer.Send(tag + "OK done\r\n");
        }
    };
}

// A run over a mailbox of many messages holds its listing once: what the service takes
// beyond the client's compact listing is a few bytes a message, not a copy of every ID.
TEST_F(DownloadEmailsTest, ARunOverALargeMailboxHoldsItsListingOnce) {
    constexpr int kMessages = 100'000;
    struct Case {
        int type;
        size_t mostBytes;  // a message, at the peak of the run
    };
    // The listings: POP3 70 bytes of UID, its place and its number in the ID order; IMAP 24
    // bytes. A copy of the IDs would add some 100 and 60 bytes.
    for (const Case& c : {Case{0, 120}, Case{1, 45}}) {
        SCOPED_TRACE(c.type == 0 ? "POP3" : "IMAP");
        testsupport::FakeServer server(LargeMailbox(c.type, kMessages));
        POPStructTag record = Mailbox(c.type);
        record.Port = server.Port();
        record.SSL = 0;
        record.MaxNumberToReceive = 1;
        const size_t archived = Archived().size();
        const size_t before = testsupport::Heap::InUse();
        testsupport::Heap::Track();
        Run(record);
        const size_t peak = testsupport::Heap::Peak() - before;
        EXPECT_EQ(Archived().size(), archived + 1) << LogText();
        EXPECT_EQ(CountLog("Auf dem Server befinden sich 100000 Emails"), 1) << LogText();
        if (testsupport::Heap::PeakKnown()) {
            EXPECT_LT(peak / kMessages, c.mostBytes) << peak << " bytes at the peak";
        }
    }
}

// The folders are listed once per session: a folder left out is warned of once, and a
// listing beyond its bound is a failed listing, not a failed connect.
TEST_F(DownloadEmailsTest, ImapListsTheFoldersOncePerSession) {
    std::string tooMany;
    for (size_t n = 0; n <= platform::kMaxImapFolders; ++n)
        tooMany += "* LIST () \"/\" F" + std::to_string(n) + "\r\n";
    struct Case {
        const char* what;
        std::string folders;
        const char* logged;
        size_t stored;
    };
    const Case cases[] = {
        {"a folder name with a line break", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" {9}\r\nBad\r\nName\r\n",
         "wird ausgelassen: sein Name enthaelt einen Zeilenumbruch", 1},
        {"more folders than the bound", tooMany, "Fehler beim Auflisten der Ordner auf dem IMAP Server", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> lists{0};
        testsupport::FakeServer server(LargeMailbox(1, 1, c.folders, &lists));
        POPStructTag record = Mailbox(1);
        record.Port = server.Port();
        record.SSL = 0;
        const size_t archived = Archived().size();
        Run(record);
        server.Join();
        EXPECT_EQ(lists, 1);
        EXPECT_EQ(CountLog(c.logged), 1) << LogText();
        EXPECT_EQ(CountLog("Fehler beim verbinden zum Server"), 0);
        EXPECT_EQ(Archived().size(), archived + c.stored);
    }
}

// A UIDL line the standard does not allow (a UID over 70 characters, in a line of any
// length, or with control characters, or none) leaves out its message with a warning at
// each run; the other messages are fetched and deleted, the one left out stays.
TEST_F(DownloadEmailsTest, AFaultyPop3UidLeavesOutOnlyItsMessage) {
    const std::string faulty[] = {std::string(71, 'u'),
                                  std::string(3000, 'u'),
                                  "ab\x01"
                                  "cd",
                                  std::string("ab\0cd", 5),
                                  "ab\x7f",
                                  ""};
    for (const std::string& uid : faulty) {
        SCOPED_TRACE(EscapeControls(uid.substr(0, 80)));
        fs::remove_all(ProgramPaths.QueueDir);
        fs::remove_all(ProgramPaths.MailInfoDir);
        for (const std::string& folder : ProgramPaths.Folders()) fs::create_directories(folder);
        platform::IniForgetAll();
        // A message's UID is its subject.
        FaultyPop3 server({Message("one"), Message(uid), Message("three")}, {"(none)", "", false, ""});
        POPStructTag record = Mailbox(0);
        record.Port = server.Port();
        record.Delete = 1;
        record.DeleteDays = 0;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            Run(record);
            // Message 2, then the only one left.
            EXPECT_EQ(CountLog(run == 0 ? "Die Email Nr. 2 auf dem POP Server wird ausgelassen: ihre UID"
                                        : "Die Email Nr. 1 auf dem POP Server wird ausgelassen: ihre UID"),
                      1)
                << LogText();
            EXPECT_EQ(CountLog("wird abgerufen"), run == 0 ? 2 : 0);
            EXPECT_EQ(Subjects(Archived()), (std::vector<std::string>{"one", "three"}));
            EXPECT_EQ(server.MessageCount(), 1u);
        }
    }
}

}  // namespace
