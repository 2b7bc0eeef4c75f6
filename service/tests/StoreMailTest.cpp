// Storing a downloaded mail into Queue/Temp and the attachment check, in a temporary
// program folder with a published configuration; the postmaster notices are recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/RunTimeFiles.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "mail/tests/HidingShapes.h"
#include "platform/Ini.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"
#include "service/StoreMail.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace {

namespace fs = std::filesystem;

const char* const kName = "HOST-USER-POP-MSG1";

// A mail with a text part and one attachment per name (content "QUJD").
EmailClass MailWithAttachments(const std::vector<std::string>& names) {
    std::string body = "--XYZ\r\nContent-Type: text/plain\r\n\r\nHallo\r\n";
    for (const auto& name : names) {
        body += "--XYZ\r\nContent-Type: application/octet-stream; name=\"" + name +
                "\"\r\nContent-Disposition: attachment; filename=\"" + name +
                "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n";
    }
    body += "--XYZ--";
    EmailClass mail;
    mail.SetHeaderAndBody(
        "From: sender@outside.test\r\nTo: someone@example.test\r\nSubject: Test\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"",
        body);
    return mail;
}

EmailClass PlainMail(const std::string& body = "Hallo") {
    EmailClass mail;
    mail.SetHeaderAndBody("From: sender@outside.test\r\nTo: someone@example.test\r\nSubject: Test", body);
    return mail;
}

// A MIME structure deeper than the walk's limit: its attachments cannot be checked.
EmailClass DeepMail() {
    std::string body;
    for (int i = 0; i <= EmailClass::kMaxMimeDepth + 1; ++i) {
        body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                std::to_string(i + 1) + "\r\n\r\n";
    }
    EmailClass mail;
    mail.SetHeaderAndBody(
        "From: a@outside.test\r\nSubject: deep\r\nContent-Type: multipart/mixed; boundary=b0", body);
    return mail;
}

std::vector<std::string> AttachmentNames(const EmailClass& mail) {
    std::vector<std::string> names;
    for (const auto& part : mail.GetParts()) {
        if (!part.FileName.empty()) names.push_back(part.FileName);
    }
    return names;
}

class StoreMailTest : public ServiceTestFixture {
  protected:
    StoreMailTest() : ServiceTestFixture("store mail") {}
    void SetUp() override {
        ServiceTestFixture::SetUp();
        TodayStatistic = StatisticStructTag{};
        ExternList.clear();
        Configure(2, "exe.com.scr.bat", 0);
        BeginHistoryRun();
        EndIncomingWriteEpisode();  // each test's first failed write is noticed
        record_.Description = "Alpha";
        record_.Server = "pop.example.test";
        record_.Username = "user";
        record_.Userpassword = "geheim";
        record_.SentToType = 1;
        record_.SendToAdress = "boss@example.test";
    }
    void TearDown() override {
        CommitIncomingMails();  // nothing of a test may wait for the next one
        ExternList.clear();
        ServiceTestFixture::TearDown();
    }

    static void Configure(int type, const std::string& list, int addInfoToHeader) {
        ConfigStructTag settings;
        settings.Type = type;
        settings.List = list;
        settings.AddInfoToHeader = addInfoToHeader;
        settings.UseEventLog = 0;
        settings.Postmaster = "pm@example.test";
        SMTPStructTag server;
        server.id = 1;
        server.Active = 1;
        server.Server = "127.0.0.1";
        server.Domain = "example.test";
        PublishConfig(settings, {server});
    }

    // The entries of a folder, dot files (the INI lock) left out.
    static std::vector<std::string> Entries(const std::string& folder) {
        return NamesIn(folder, [](const std::string& name) { return name != ".ini.lock"; });
    }

    static std::string Value(const std::string& section, const std::string& key, const std::string& file) {
        return platform::GetPrivateProfileString(section, key, "<missing>", 16384, file);
    }

    POPStructTag record_;
};

// ---- Storing ------------------------------------------------------------------------------

TEST_F(StoreMailTest, StoredPairWaitsInTempUntilTheSyncPointThenGoesToTheArchive) {
    EmailClass mail = PlainMail();
    ASSERT_EQ(SaveEmailToDisk(mail, kName, record_), 1);

    const std::string eml = Temp(std::string(kName) + ".EML");
    const std::string info = Temp(std::string(kName) + ".info");
    EXPECT_EQ(ReadFile(eml), mail.GetText());
    EXPECT_EQ(Value("Status", "Download", info), "1");
    EXPECT_EQ(Value("Status", "Stage", info), kStageSorted);
    EXPECT_EQ(Value("POP.0", "Description", info), "Alpha");
    EXPECT_EQ(Value("POP.0", "Server", info), "pop.example.test");
    // Passwords never travel with queued mail.
    EXPECT_EQ(Value("POP.0", "Userpassword", info), "");
    EXPECT_EQ(Value("POP.0", "UserpasswordNotEncryptet", info), "<missing>");
    EXPECT_EQ(ReadFile(info).find("geheim"), std::string::npos);
    // Nothing but the pair: no temporary file is left beside it.
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir),
              (std::vector<std::string>{std::string(kName) + ".EML", std::string(kName) + ".info"}));

    // The history is queued and already counts, before anything is written.
    const std::string today = FormatLocalTime(time(nullptr), "%Y%m%d");
    EXPECT_EQ(ReadHistoryValue("Download", kName), today);
    EXPECT_EQ(PendingIncomingMailCount(), 1u);
    EXPECT_TRUE(Logged(
        "Die Email mit der ID 'HOST-USER-POP-MSG1' wurde erfolgreich heruntergeladen und gespeichert"));
    EXPECT_EQ(TodayStatistic.Receive, 1);
    EXPECT_EQ(TodayStatistic.ReceiveSize,
              static_cast<int64_t>(mail.GetHeaderTextTrimmed().size() + mail.GetBodyTextTrimmed().size()));
    // The copy for the fixed address is queued.
    EXPECT_TRUE(fs::exists(ProgramPaths.QueueQueueDir + kName + "_0.EML"));

    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{});
    const std::string archived = DayFolder(ProgramPaths.QueueArchivDir) + kName;
    ASSERT_TRUE(fs::exists(archived + ".EML"));
    EXPECT_EQ(Value("Status", "Stage", archived + ".info"), "<missing>");
    EXPECT_EQ(Value("Status", "Download", archived + ".info"), "1");
    platform::IniForgetAll();
    EXPECT_EQ(platform::GetPrivateProfileString("Download", GetMailInfoKey(kName), "", 64,
                                                GetMailInfoFileName(kName)),
              today);
}

TEST_F(StoreMailTest, AStoredPairOfAnEarlierAttemptIsReplaced) {
    EmailClass first = PlainMail("erster Versuch");
    WriteFile(Temp(std::string(kName) + ".EML"), "old mail");
    WriteFile(Temp(std::string(kName) + ".info"), "[Modify]\r\nAdress=other@example.test\r\n");
    ASSERT_EQ(SaveEmailToDisk(first, kName, record_), 1);
    EXPECT_EQ(ReadFile(Temp(std::string(kName) + ".EML")), first.GetText());
    // The old data file is gone, not merged into: its redirection must not survive.
    EXPECT_EQ(Value("Modify", "Adress", Temp(std::string(kName) + ".info")), "<missing>");
}

TEST_F(StoreMailTest, ADataFileThatCannotBeWrittenStoresNothing) {
    // A folder occupies the data file's name: nothing can be renamed onto it.
    fs::create_directory(Temp(std::string(kName) + ".info"));
    EmailClass mail = PlainMail();
    EXPECT_EQ(SaveEmailToDisk(mail, kName, record_), 0);

    // The data file comes first: no mail file without it, nothing half written.
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{std::string(kName) + ".info"});
    EXPECT_TRUE(fs::is_directory(Temp(std::string(kName) + ".info")));
    EXPECT_EQ(ReadHistoryValue("Download", kName), "");
    EXPECT_EQ(PendingIncomingMailCount(), 0u);
    EXPECT_EQ(TodayStatistic.Receive, 0);
    EXPECT_TRUE(Logged("In die Datendatei '" + Temp(std::string(kName) + ".info") +
                       "' konnte nicht geschrieben werden ("));
    EXPECT_TRUE(Noticed("In die Datendatei"));
}

TEST_F(StoreMailTest, AMailFileThatCannotBeWrittenStoresNothing) {
    fs::create_directory(Temp(std::string(kName) + ".EML"));
    EmailClass mail = PlainMail();
    EXPECT_EQ(SaveEmailToDisk(mail, kName, record_), 0);

    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{std::string(kName) + ".EML"});
    EXPECT_EQ(ReadHistoryValue("Download", kName), "");
    EXPECT_EQ(PendingIncomingMailCount(), 0u);
    EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), std::vector<std::string>{});
    EXPECT_TRUE(Logged("Die Email mit der ID 'HOST-USER-POP-MSG1' konnte nicht als '" +
                       Temp(std::string(kName) + ".EML") + "' gespeichert werden ("));
    EXPECT_TRUE(Noticed("konnte nicht als"));
}

TEST_F(StoreMailTest, ADownloadErrorEntryIsRemovedWithTheStore) {
    ASSERT_TRUE(WriteHistoryValueNow("DownloadError", kName, std::string("2")));
    EmailClass mail = PlainMail();
    ASSERT_EQ(SaveEmailToDisk(mail, kName, record_), 1);
    EXPECT_EQ(ReadHistoryValue("DownloadError", kName), "");
    ASSERT_TRUE(CommitIncomingMails());
    platform::IniForgetAll();
    EXPECT_EQ(platform::GetPrivateProfileString("DownloadError", GetMailInfoKey(kName), "<missing>", 64,
                                                GetMailInfoFileName(kName)),
              "<missing>");
}

TEST_F(StoreMailTest, OriginHeaderOnlyWithAddInfoToHeaderOne) {
    for (int value : {1, 2, 0}) {
        Configure(2, "exe", value);
        EmailClass mail = PlainMail();
        ASSERT_EQ(SaveEmailToDisk(mail, kName, record_), 1);
        const std::string stored = ReadFile(Temp(std::string(kName) + ".EML"));
        const bool added = stored.find("\r\nX-ZORVAN-ACCOUNT-DESCRIPTION: Alpha\r\n") != std::string::npos;
        EXPECT_EQ(added, value == 1) << "AddInfoToHeader=" << value;
        ASSERT_TRUE(CommitIncomingMails());
    }
}

TEST_F(StoreMailTest, NoRecipientSendsThePairToTheBadFolder) {
    record_.SentToType = 0;
    record_.Header = "X-Nobody";
    EmailClass mail = PlainMail();
    ASSERT_EQ(SaveEmailToDisk(mail, kName, record_), 1);
    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_TRUE(fs::exists(DayFolder(ProgramPaths.QueueBadDir) + kName + ".EML"));
    EXPECT_FALSE(fs::exists(DayFolder(ProgramPaths.QueueArchivDir) + kName + ".EML"));
}

TEST_F(StoreMailTest, AnExternalProgramsVerdictStopsTheSorting) {
    ExternStructTag program;
    program.id = 7;
    program.Active = 1;
    program.Description = "Pruefer";
    program.Program = "/bin/sh";
    program.Parameter = "-c \"exit 1\" %s";
    program.ReturnValueAction = 1;  // to the bad-mail folder
    ExternList.push_back(program);

    EmailClass mail = PlainMail();
    ASSERT_EQ(SaveEmailToDisk(mail, kName, record_), 1);
    EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), std::vector<std::string>{});
    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_TRUE(fs::exists(DayFolder(ProgramPaths.QueueBadDir) + kName + ".EML"));
}

// A MIME structure beyond the walk's limits cannot be checked: stored, but neither sorted
// nor handed to external programs; it waits in the bad-mail folder. Without a check it is
// an ordinary mail.
TEST_F(StoreMailTest, AMailThatCannotBeCheckedGoesToTheBadFolder) {
    for (int type : {2, 0}) {
        SCOPED_TRACE(type);
        const std::string name = "HOST-USER-POP-DEEP" + std::to_string(type);
        Configure(type, "exe", 0);
        notices_.clear();
        EmailClass mail = DeepMail();
        ASSERT_TRUE(mail.MimeLimitExceeded());
        ASSERT_EQ(SaveEmailToDisk(mail, name, record_), 1);
        EXPECT_EQ(fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML"), type == 0);
        EXPECT_EQ(
            Logged("Die Anhaenge der Email '" + name + "' koennen nicht vollstaendig geprueft werden ("),
            type != 0);
        EXPECT_EQ(Noticed("wird in den BadMail-Ordner verschoben"), type != 0);
        // Written "sorted" for the bad-mail folder at once: a recovery after a crash must
        // neither sort nor archive it.
        if (type != 0) {
            EXPECT_EQ(GetMailStage(Temp(name + ".info")), kStageSorted);
            EXPECT_EQ(Value("Status", "Target", Temp(name + ".info")), "Bad");
        }
        ASSERT_TRUE(CommitIncomingMails());
        EXPECT_EQ(fs::exists(DayFolder(ProgramPaths.QueueBadDir) + name + ".EML"), type != 0);
        EXPECT_EQ(fs::exists(DayFolder(ProgramPaths.QueueArchivDir) + name + ".EML"), type == 0);
    }
}

// Run in a child process by ACrashAfterStoringAnUncheckableMailKeepsItsBadTarget.
TEST_F(StoreMailTest, DISABLED_CrashChild) {
    ASSERT_NO_FATAL_FAILURE(UseParentFolder());
    Configure(2, "exe", 0);
    EmailClass mail = DeepMail();
    SaveEmailToDisk(mail, kName, record_);
    _exit(0);
}

// The data file never says "sorted" without the bad-mail target: a crash right after the
// mail file is written leaves a pair that recovery sends to the bad-mail folder, never to
// the archive (from where the message would count as delivered).
TEST_F(StoreMailTest, ACrashAfterStoringAnUncheckableMailKeepsItsBadTarget) {
    for (const char* step : {"data-written", "mail-written"}) {
        SCOPED_TRACE(step);
        ASSERT_EQ(RunCrashChild("StoreMailTest.DISABLED_CrashChild", step), 86);
        platform::IniForgetAll();
        const std::string info = Temp(std::string(kName) + ".info");
        EXPECT_EQ(GetMailStage(info), kStageSorted);
        EXPECT_EQ(Value("Status", "Target", info), "Bad");
        RecoverUnfinishedMails();
        EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(DayFolder(ProgramPaths.QueueArchivDir) + kName + ".EML"));
        EXPECT_EQ(fs::exists(DayFolder(ProgramPaths.QueueBadDir) + kName + ".EML"),
                  std::string(step) == "mail-written");
    }
}

// ---- A full disk ---------------------------------------------------------------------------

// The failed write named by the warning logged since `before` entries of the log ring: "data
// file", "mail file" or the copy's name ("<name>_0.info"); "data file (sorted)" for a data
// file write after the copies were made. "" when none failed.
std::string FailedWrite(size_t before) {
    const std::vector<std::string> texts = LogRingTexts();
    bool copied = false;
    for (size_t i = before; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        if (text.find("wird eine Mail erzeugt") != std::string::npos) copied = true;
        if (text.find("In die Datendatei") != std::string::npos)
            return copied ? "data file (sorted)" : "data file";
        if (text.find("konnte nicht als") != std::string::npos) return "mail file";
        if (const size_t to = text.find("' kopiert werden"); to != std::string::npos) {
            const std::string path = text.substr(0, to);
            return path.substr(path.rfind('/') + 1);
        }
    }
    return "";
}

// The queue on a small file system of its own, with room for 0, 1, 2, ... pages more: each
// attempt fails at the next write (data file, mail file, each copy's data and mail file,
// the stage), and each leaves nothing of the mail: no pair in Queue/Temp, no copy, no
// history entry queued (the sync point would count it as fetched and delete it on the
// server). The postmaster hears of it once; the first mail stored again ends the episode.
TEST_F(StoreMailTest, AWriteThatFailsLeavesNothingOfTheMail) {
    MountGuard mount(ProgramPaths.QueueDir);
    const std::string mountError = MountSmallQueue(mount, "256k");
    if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the queue: " << mountError;
    const std::string filler = ProgramPaths.QueueDir + "filler";
    record_.SendToAdress = "boss@example.test other@example.test";
    const std::string name = kName;

    std::vector<std::string> failedWrites;
    bool stored = false;
    for (int pages = 0; pages < 32 && !stored; ++pages) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(FillFileSystem(filler, pages), "");
        const size_t before = LogRingTexts().size();
        EmailClass mail = PlainMail();
        stored = SaveEmailToDisk(mail, name, record_) == 1;
        if (stored) break;
        const std::string failed = FailedWrite(before);
        EXPECT_NE(failed, "") << "no failed write was logged";
        if (failedWrites.empty() || failedWrites.back() != failed) failedWrites.push_back(failed);
        EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{});
        EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), std::vector<std::string>{});
        EXPECT_EQ(ReadHistoryValue("Download", name), "");
        EXPECT_EQ(PendingIncomingMailCount(), 0u);
        EXPECT_EQ(TodayStatistic.Receive, 0);
        // The run's sync point, which lets go of the files removed.
        EXPECT_TRUE(CommitIncomingMails());
    }
    ASSERT_TRUE(stored);
    // Which write a page more lets through depends on the file system's bookkeeping (the
    // folder's lock file, say); the first write and the last are certain.
    ASSERT_GE(failedWrites.size(), 4u);
    EXPECT_EQ(failedWrites.front(), "data file");
    EXPECT_EQ(failedWrites[1], "mail file");
    EXPECT_EQ(failedWrites.back(), "data file (sorted)");
    EXPECT_TRUE(std::any_of(failedWrites.begin(), failedWrites.end(), [&](const std::string& write) {
        return write.starts_with(name + "_1.");
    })) << "no attempt failed at the second copy";
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_EQ(CountInRing("Eingehende Emails werden wieder vollstaendig gespeichert"), 1);
    EXPECT_EQ(
        Entries(ProgramPaths.QueueQueueDir),
        (std::vector<std::string>{name + "_0.EML", name + "_0.info", name + "_1.EML", name + "_1.info"}));
    EXPECT_EQ(TodayStatistic.Receive, 1);
    fs::remove(filler);
    EXPECT_TRUE(CommitIncomingMails());
    EXPECT_TRUE(fs::exists(DayFolder(ProgramPaths.QueueArchivDir) + name + ".EML"));
}

// Something in the way of a copy's data or mail file: the copies made before it go with
// the pair, and nothing sends the mail to the bad-mail folder. Once per episode a notice.
TEST_F(StoreMailTest, ACopyThatCannotBeWrittenLeavesNothingOfTheMail) {
    record_.SendToAdress = "boss@example.test other@example.test";
    const std::string name = kName;
    for (const std::string blocked : {"_0.info", "_0.EML", "_1.info", "_1.EML"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(ProgramPaths.QueueQueueDir);
        fs::create_directories(ProgramPaths.QueueQueueDir + name + blocked);
        EmailClass mail = PlainMail();
        EXPECT_EQ(SaveEmailToDisk(mail, name, record_), 0);
        EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{});
        EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), std::vector<std::string>{name + blocked});
        EXPECT_EQ(ReadHistoryValue("Download", name), "");
        EXPECT_EQ(PendingIncomingMailCount(), 0u);
    }
    EXPECT_EQ(CountInRing("konnte nicht nach"), 4);
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_EQ(CountNotices("BadMail"), 0);
}

// ---- Attachment check ---------------------------------------------------------------------

TEST_F(StoreMailTest, AttachmentsAreRenamedOrReplacedByExtension) {
    struct Case {
        int type;
        std::string list;
        std::string name;
        std::string after;  // the attachment's name after the check
    } cases[] = {
        {2, "exe.com.scr.bat", "report.pdf.exe", "report.pdf (exe).unsicher"},
        {2, "exe.com.scr.bat", "setup.EXE", "setup (EXE).unsicher"},  // letter case does not count
        {2, "EXE.Com", "tool.exe", "tool (exe).unsicher"},
        {2, "exe.com.scr.bat", "x.ex", "x.ex"},  // whole extensions only
        {2, "exe.com", "y.co", "y.co"},
        {2, "exe.com.scr.bat", "archive.exe.zip", "archive.exe.zip"},
        {2, "exe.com.scr.bat", ".exe", ".exe"},  // only a dot and an extension
        {2, "exe.com.scr.bat", "noext", "noext"},
        {2, "exe.com.scr.bat", "exe", "exe"},
        {2, "exe.com.scr.bat", "trick.exe.", "trick (exe).unsicher"},  // Windows drops the trailing dot
        {2, "exe.com.scr.bat", "=?UTF-8?B?dmlydXMuZXhl?=", "virus (exe).unsicher"},  // encoded word
        {2, "", "file.exe", "file.exe"},                                             // an empty list is ".."
        {2, "", "dotted.", "dotted ().unsicher"},
        {7, "bat", "run.bat", "run (bat).unsicher"},  // any type but 0 and 1 renames
        {1, "exe.com.scr.bat", "setup.EXE", "setup.EXE.geloescht.txt"},
        {1, "exe.com.scr.bat", "letter.pdf", "letter.pdf"},
        {2, "exe.unsicher", "tool.exe", "tool (exe).unsicher"},
        {0, "exe.com.scr.bat", "setup.exe", "setup.exe"},
    };
    for (const auto& c : cases) {
        Configure(c.type, c.list, 0);
        EmailClass mail = MailWithAttachments({"before.txt", c.name});
        CheckEmailAttachments(mail, kName);
        EXPECT_EQ(AttachmentNames(mail), (std::vector<std::string>{"before.txt", c.after}))
            << "type " << c.type << ", list \"" << c.list << "\", " << c.name;
    }
}

TEST_F(StoreMailTest, AttachmentCheckLogLines) {
    EmailClass mail = MailWithAttachments({"a.exe", "b.txt", "c.exe"});
    CheckEmailAttachments(mail, kName);
    EXPECT_EQ(LogRingTexts(), (std::vector<std::string>{
                                  "Ueberpruefen der Anhaenge",
                                  "Der Anhang 'a.exe' der Email 'HOST-USER-POP-MSG1' wird umbenannt",
                                  "Der Anhang 'c.exe' der Email 'HOST-USER-POP-MSG1' wird umbenannt",
                              }));
    EXPECT_EQ(AttachmentNames(mail),
              (std::vector<std::string>{"a (exe).unsicher", "b.txt", "c (exe).unsicher"}));

    Configure(1, "exe", 0);
    EmailClass twice = MailWithAttachments({"same.exe", "same.exe"});
    CheckEmailAttachments(twice, kName);
    EXPECT_TRUE(Logged("Der Anhang 'same.exe' der Email 'HOST-USER-POP-MSG1' wird geloescht"));
    // Both parts of that name, not the first one twice.
    EXPECT_EQ(AttachmentNames(twice),
              (std::vector<std::string>{"same.exe.geloescht.txt", "same.exe.geloescht.txt"}));
    EXPECT_NE(twice.GetText().find("wurde von Zorvan geloescht"), std::string::npos);
}

// The check acts on the part that carries an unsafe name, whichever of its names that is and
// whatever harmless name it shares with another part.
TEST_F(StoreMailTest, ThePartCarryingAnUnsafeNameIsTheOneChanged) {
    const std::string harmless =
        "--XYZ\r\nContent-Disposition: attachment; filename=\"ok.txt\"\r\n\r\nFIRST\r\n";
    const std::string hidden =
        "--XYZ\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\nno header field\r\n"
        "Content-Disposition: attachment; filename=\"ok.txt\"\r\n\r\nSECOND\r\n";
    const std::string header = "Subject: Test\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"";
    EmailClass mail;
    mail.SetHeaderAndBody(header, harmless + hidden + "--XYZ--\r\n");
    CheckEmailAttachments(mail, kName);
    EXPECT_TRUE(Logged("Der Anhang 'evil.exe' der Email 'HOST-USER-POP-MSG1' wird umbenannt"));
    EXPECT_EQ(mail.GetText(),
              header + "\r\n\r\n" + harmless +
                  "--XYZ\r\nContent-Type: application/octet-stream; name=\"evil (exe).unsicher\"\r\n"
                  "no header field\r\nContent-Disposition: attachment; filename=\"evil "
                  "(exe).unsicher\"\r\n\r\nSECOND\r\n--XYZ--\r\n");

    // A notice takes the parts nested in its part with it; the part after them stays.
    Configure(1, "exe", 0);
    EmailClass nested;
    nested.SetHeaderAndBody(header,
                            harmless +
                                "--XYZ\r\nContent-Type: multipart/mixed; boundary=in; name=pack.exe\r\n\r\n"
                                "--in\r\nContent-Disposition: attachment; filename=inner.exe\r\n\r\nX\r\n"
                                "--in--\r\n"
                                "--XYZ\r\nContent-Disposition: attachment; filename=keep.txt\r\n\r\nY\r\n"
                                "--XYZ--\r\n");
    CheckEmailAttachments(nested, kName);
    EXPECT_TRUE(Logged("Der Anhang 'inner.exe' der Email 'HOST-USER-POP-MSG1' wird geloescht"));
    EXPECT_EQ(AttachmentNames(nested),
              (std::vector<std::string>{"ok.txt", "pack.exe.geloescht.txt", "keep.txt"}));

    // The notice's own name is not checked again, whatever the list holds.
    Configure(1, "exe.txt", 0);
    EmailClass notice = MailWithAttachments({"setup.exe"});
    CheckEmailAttachments(notice, kName);
    EXPECT_EQ(AttachmentNames(notice), std::vector<std::string>{"setup.exe.geloescht.txt"});
    EXPECT_FALSE(Logged("Der Anhang 'setup.exe.geloescht.txt'"));
}

TEST_F(StoreMailTest, NothingIsLoggedWithoutAttachmentsOrWithoutACheck) {
    EmailClass plain = PlainMail();
    CheckEmailAttachments(plain, kName);
    EmailClass textOnly = MailWithAttachments({});
    CheckEmailAttachments(textOnly, kName);
    EXPECT_EQ(LogRingTexts(), std::vector<std::string>{});

    Configure(0, "exe", 0);
    EmailClass unsafe = MailWithAttachments({"x.exe"});
    const std::string before = unsafe.GetText();
    CheckEmailAttachments(unsafe, kName);
    EXPECT_EQ(LogRingTexts(), std::vector<std::string>{});
    EXPECT_EQ(unsafe.GetText(), before);
}

TEST_F(StoreMailTest, TheStoredMailCarriesTheCheckedAttachments) {
    EmailClass mail = MailWithAttachments({"setup.exe"});
    ASSERT_EQ(SaveEmailToDisk(mail, kName, record_), 1);
    EmailClass stored;
    ASSERT_EQ(stored.LoadEmailFromFile(Temp(std::string(kName) + ".EML")), "");
    EXPECT_EQ(AttachmentNames(stored), std::vector<std::string>{"setup (exe).unsicher"});
}

// A name that readers derive from a sloppy or hostile form ("evil.exe" with a blank-like end,
// in angle brackets, hidden behind a comment or a quote, cut at a blank) is acted on as the
// listed name it is. Where no reading can rule out what a reader shows (a charset the check
// does not know), the part is acted on as a listed one; a mail whose boundary readers may read
// differently cannot be walked and waits in the bad-mail folder. Ordinary mails pass unchanged.
TEST_F(StoreMailTest, TheCheckFailsClosedWhereItCannotReadAPart) {
    enum Outcome { kPasses, kListed, kUnclear, kMailToBadFolder };
    struct Case {
        const char* what;
        std::string boundaryParameter;  // of the mail's Content-Type
        std::string partHeader;         // of the second part, ahead of "TVqQ"
        Outcome outcome;
        int type = 2;
    } cases[] = {
        {"tab after the name", "\"b\"", "Content-Disposition: attachment; filename=\"evil.exe\t\"", kListed},
        {"tab after the name, notice", "\"b\"", "Content-Disposition: attachment; filename=\"evil.exe\t\"",
         kListed, 1},
        {"VT after the name", "\"b\"", "Content-Disposition: attachment; filename=\"evil.exe\x0b\"", kListed},
        {"FF after the name", "\"b\"", "Content-Disposition: attachment; filename=\"evil.exe\x0c\"", kListed},
        {"UTF-8 no-break space after the name", "\"b\"",
         "Content-Disposition: attachment; filename=\"evil.exe\xc2\xa0\"", kListed},
        {"Latin-1 no-break space after the name", "\"b\"",
         "Content-Disposition: attachment; filename=\"evil.exe\xa0\"", kListed},
        {"comment in the parameters", "\"b\"",
         "Content-Disposition: attachment; filename=ok.txt (; filename=evil.exe)", kListed},
        {"quote that hides a parameter", "\"b\"",
         "Content-Disposition: attachment; x=\"; filename=evil.exe; \"; filename=ok.txt", kListed},
        {"name in angle brackets", "\"b\"", "Content-Disposition: attachment; filename=<evil.exe>", kListed},
        {"quoted name in angle brackets", "\"b\"",
         "Content-Type: application/octet-stream; name=\"<evil.exe>\"", kListed},
        {"charset alias u16", "\"b\"",
         "Content-Disposition: attachment; filename*=u16''%FF%FEe%00v%00i%00l%00.%00e%00x%00e%00", kUnclear},
        {"charset alias utf_16", "\"b\"",
         "Content-Disposition: attachment; filename=\"=?utf_16?B?//5lAHYAaQBsAC4AZQB4AGUA?=\"", kUnclear},
        {"charset alias u7", "\"b\"", "Content-Disposition: attachment; filename=\"=?u7?Q?evil+AC4-exe?=\"",
         kUnclear},
        {"charset unicode_escape", "\"b\"",
         "Content-Disposition: attachment; filename=\"=?unicode_escape?Q?evil=5Cx2eexe?=\"", kUnclear},
        {"boundary with a trailing VT", "\"b\x0b\"", "Content-Disposition: attachment; filename=evil.exe",
         kMailToBadFolder},
        {"boundary with a trailing FF", "\"b\x0c\"", "Content-Disposition: attachment; filename=evil.exe",
         kMailToBadFolder},
        {"boundary with a comment", "b(c)", "Content-Disposition: attachment; filename=evil.exe",
         kMailToBadFolder},
        {"boundary in angle brackets", "\"<b>\"", "Content-Disposition: attachment; filename=evil.exe",
         kMailToBadFolder},
        {"boundary as an encoded word", "\"=?utf-8?q?b?=\"",
         "Content-Disposition: attachment; filename=evil.exe", kMailToBadFolder},
        // Ordinary mails.
        {"PDF attachment", "\"b\"",
         "Content-Type: application/pdf; name=\"Rechnung 2024.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"Rechnung 2024.pdf\"; size=4;\r\n"
         " creation-date=\"Mon, 01 Jan 2024 10:00:00 GMT\"",
         kPasses},
        {"encoded-word name in a known charset", "\"----=_NextPart_000_0012_01D9\"",
         "Content-Type: application/pdf;\r\n\tname=\"=?UTF-8?B?UHLDvGZiZXJpY2h0LnBkZg==?=\"\r\n"
         "Content-Disposition: attachment;\r\n\tfilename=\"=?UTF-8?B?UHLDvGZiZXJpY2h0LnBkZg==?=\"",
         kPasses},
        {"RFC 2231 name in UTF-8", "\"=_alternative 0036B3F0C1257F5B_=\"",
         "Content-Disposition: attachment; filename*=UTF-8''Pr%C3%BCfbericht.pdf", kPasses},
        {"unquoted name with a blank", "\"b\"", "Content-Disposition: attachment; filename=evil.exe x.pdf",
         kListed},
        {"8-bit name ending in a letter", "b",
         "Content-Disposition: attachment; filename=\"Notiz voil\xc3\xa0\"", kPasses},
        {"inline text part", "\"b\"",
         "Content-Type: text/plain; charset=\"utf-8\"; format=flowed\r\n"
         "Content-Disposition: inline",
         kPasses},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.type, "exe.com.scr.bat", 0);
        const std::string name = "HOST-USER-POP-SHAPE" + std::to_string(++number);
        // The delimiters use the boundary as a reader that strips or decodes it reads it.
        const std::string header =
            "From: a@outside.test\r\nSubject: Formen\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=" +
            c.boundaryParameter;
        const std::string body = "--b\r\nContent-Type: text/plain\r\n\r\nHallo\r\n--b\r\n" + c.partHeader +
                                 "\r\n\r\nTVqQ\r\n--b--\r\n";
        EmailClass mail;
        mail.SetText(header + "\r\n\r\n" + body);
        const std::string original = mail.GetText();
        ASSERT_EQ(SaveEmailToDisk(mail, name, record_), 1);
        const std::string stored = ReadFile(Temp(name + ".EML"));
        const bool queued = fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML");
        switch (c.outcome) {
            case kPasses:
                EXPECT_EQ(stored, original);
                EXPECT_TRUE(queued);
                break;
            case kListed:
            case kUnclear: {
                EXPECT_TRUE(queued);
                EmailClass again;
                again.SetText(stored);
                const auto& parts = again.GetParts();
                EXPECT_TRUE(
                    std::none_of(parts.begin(), parts.end(), [](const MIMEPart& p) { return p.Unclear; }));
                EXPECT_TRUE(std::none_of(parts.begin(), parts.end(), [](const MIMEPart& p) {
                    return std::find(p.CheckNames.begin(), p.CheckNames.end(), "evil.exe") !=
                           p.CheckNames.end();
                })) << stored;
                const std::string suffix = c.type == 1 ? ".geloescht.txt" : ".unsicher";
                EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const MIMEPart& p) {
                    return p.FileName.ends_with(suffix);
                })) << stored;
                EXPECT_EQ(stored.find("TVqQ") != std::string::npos, c.type != 1);
                EXPECT_EQ(Logged("der Email '" + name + "' sind nicht eindeutig lesbar"),
                          c.outcome == kUnclear);
                if (c.outcome == kListed) {
                    EXPECT_TRUE(Logged("Der Anhang 'evil.exe' der Email '" + name + "' wird " +
                                       (c.type == 1 ? "geloescht" : "umbenannt")));
                }
                break;
            }
            case kMailToBadFolder:
                EXPECT_FALSE(queued);
                EXPECT_EQ(Value("Status", "Target", Temp(name + ".info")), "Bad");
                EXPECT_TRUE(Logged("Die Anhaenge der Email '" + name +
                                   "' koennen nicht vollstaendig geprueft werden ("));
                break;
        }
    }
}

// Name forms as mail programs write them (umlauts in RFC 2047 B and Q words in UTF-8 and
// ISO-8859-1, RFC 2231 with continuations and percent-encoding, Outlook, Thunderbird, Apple
// Mail, Lotus Notes), and sloppy ones from real mail: harmless names pass byte for byte.
// The same forms naming a listed file are caught, and the new name goes out in 7-bit form.
struct NameForm {
    const char* what;
    std::string partHeader;    // of the second part
    std::string newName = "";  // after the check ("" for a harmless one)
};

class NameFormTest : public StoreMailTest {
  protected:
    // The mail as stored, after SaveEmailToDisk of a mail with a text part and one with
    // `partHeader`; `original` gets the mail as it came.
    std::string Store(const NameForm& c, std::string& original) {
        const std::string name = "HOST-USER-POP-FORM" + std::to_string(++number_);
        EmailClass mail;
        mail.SetText(
            "From: a@outside.test\r\nSubject: Formen\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"----=_NextPart_000_0012_01DA\"\r\n\r\n"
            "------=_NextPart_000_0012_01DA\r\nContent-Type: text/plain\r\n\r\nHallo\r\n"
            "------=_NextPart_000_0012_01DA\r\n" +
            c.partHeader +
            "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
            "------=_NextPart_000_0012_01DA--\r\n");
        original = mail.GetText();
        EXPECT_EQ(SaveEmailToDisk(mail, name, record_), 1);
        EXPECT_TRUE(fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML"));
        return ReadFile(Temp(name + ".EML"));
    }
    int number_ = 0;
};

TEST_F(NameFormTest, HarmlessNamesInEveryFormPassByteForByte) {
    const NameForm cases[] = {
        {"Outlook, RFC 2047 Q in ISO-8859-1",
         "Content-Type: application/pdf;\r\n\tname=\"=?iso-8859-1?Q?Pr=FCfbericht_M=E4rz.pdf?=\"\r\n"
         "Content-Disposition: attachment;\r\n\tfilename=\"=?iso-8859-1?Q?Pr=FCfbericht_M=E4rz.pdf?=\";\r\n"
         "\tsize=9; creation-date=\"Mon, 04 Mar 2024 10:00:00 GMT\""},
        {"Outlook, RFC 2047 B in UTF-8",
         "Content-Type: application/pdf; name=\"=?utf-8?B?UHLDvGZiZXJpY2h0IE3DpHJ6LnBkZg==?=\"\r\n"
         "Content-Disposition: attachment; filename=\"=?utf-8?B?UHLDvGZiZXJpY2h0IE3DpHJ6LnBkZg==?=\""},
        {"Thunderbird, RFC 2231 continuations with a charset beside an RFC 2047 name",
         "Content-Type: application/pdf;\r\n "
         "name=\"=?UTF-8?Q?Pr=c3=bcfbericht_M=c3=a4rz_2024_mit_einem_sehr_lange?=\r\n"
         " =?UTF-8?Q?n_Namen=2epdf?=\"\r\nContent-Disposition: attachment;\r\n"
         " filename*0*=UTF-8''%50%72%C3%BC%66%62%65%72%69%63%68%74%20%4D%C3%A4%72%7A%20;\r\n"
         " filename*1*=%32%30%32%34%20%6D%69%74%20%65%69%6E%65%6D%20%73%65%68%72%20;\r\n"
         " filename*2*=%6C%61%6E%67%65%6E%20%4E%61%6D%65%6E%2E%70%64%66"},
        {"Thunderbird, short RFC 2231 name",
         "Content-Type: text/plain; charset=UTF-8; name=\"=?UTF-8?B?UHLDvGZ1bmcudHh0?=\"\r\n"
         "Content-Disposition: attachment; filename*=UTF-8''Pr%C3%BCfung.txt"},
        {"Apple Mail, decomposed umlauts",
         "Content-Disposition: attachment;\r\n\tfilename*=utf-8''Pru%CC%88fbericht%20Ma%CC%88rz.pdf\r\n"
         "Content-Type: application/pdf;\r\n\tx-unix-mode=0644;\r\n"
         "\tname=\"=?utf-8?Q?Pru=CC=88fbericht_Ma=CC=88rz=2Epdf?=\""},
        {"Lotus Notes, several words with blanks between them",
         "Content-Type: application/pdf; name=\"=?ISO-8859-1?Q?Pr=FCfung?= =?ISO-8859-1?Q?_2024.pdf?=\"\r\n"
         "Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?Pr=FCfung?= "
         "=?ISO-8859-1?Q?_2024.pdf?=\""},
        {"RFC 2231 percent-encoded ISO-8859-1",
         "Content-Disposition: attachment; filename*=iso-8859-1'de'Pr%FCfung%20M%E4rz.txt"},
        {"RFC 2047 in KOI8-R, unquoted",
         "Content-Type: application/msword; name==?koi8-r?B?89DJ08/LLmRvYw==?=\r\n"
         "Content-Disposition: attachment; filename==?koi8-r?B?89DJ08/LLmRvYw==?="},
        {"raw UTF-8",
         "Content-Disposition: attachment; filename=\"Pr\xc3\xbc"
         "fung M\xc3\xa4rz.pdf\""},
        {"raw Latin-1",
         "Content-Disposition: attachment; filename=\"Pr\xfc"
         "fung.pdf\""},
        {"RFC 2047 word with a blank inside",
         "Content-Disposition: attachment; "
         "filename=\"=?UTF-8?Q?Pr=C3=BCfung 2024.pdf?=\""},
        {"unquoted name with blanks",
         "Content-Type: application/pdf; name=Rechnung M\xc3\xa4rz 2024.pdf\r\n"
         "Content-Disposition: attachment; filename=Rechnung M\xc3\xa4rz 2024.pdf"},
        {"unquoted name with parentheses",
         "Content-Type: application/pdf; name=Invoice_(302232133150612).pdf\r\n"
         "Content-Disposition: attachment; filename=\"Invoice_(302232133150612).pdf\""},
        {"name= after a missing ';'",
         "Content-Type: application/pdf name=\"Invoice_302232133150612.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"Invoice_302232133150612.pdf\""},
        {"several name= parameters",
         "Content-Type: application/pdf; name=\"Bericht.pdf\"; name=\"Bericht.pdf\"; name=Anlage.txt"},
        {"empty name beside a filename",
         "Content-Type: application/pdf name=\"\"\r\nContent-Disposition: attachment; "
         "filename=\"Rechnung.pdf\""},
        {"a comment and a quoted parameter with ';' in it",
         "Content-Type: application/pdf (PDF); x-mac-creator=\"a;b\"; name=\"Brief.pdf\"\r\n"
         "Content-Disposition: attachment (Anlage); filename=Brief.pdf"},
        {"names with programs' extensions inside, not at the end",
         "Content-Disposition: attachment; filename=\"setup.exe.txt\"; name=\"tool.bat.pdf\""},
    };
    for (const NameForm& c : cases) {
        SCOPED_TRACE(c.what);
        std::string original;
        EXPECT_EQ(Store(c, original), original);
    }
    EXPECT_FALSE(Logged("wird umbenannt"));
    EXPECT_FALSE(Logged("nicht eindeutig"));
}

TEST_F(NameFormTest, ListedNamesInEveryFormAreCaughtAndRenamedIn7Bit) {
    const std::string pruefung =
        "Pr\xc3\xbc"
        "fung (exe).unsicher";
    const NameForm cases[] = {
        {"Outlook, RFC 2047 Q in ISO-8859-1",
         "Content-Type: application/octet-stream;\r\n\tname=\"=?iso-8859-1?Q?Pr=FCfbericht_M=E4rz.exe?=\"\r\n"
         "Content-Disposition: attachment;\r\n\tfilename=\"=?iso-8859-1?Q?Pr=FCfbericht_M=E4rz.exe?=\"",
         "Pr\xc3\xbc"
         "fbericht M\xc3\xa4rz (exe).unsicher"},
        {"RFC 2047 B in UTF-8",
         "Content-Disposition: attachment; filename=\"=?utf-8?B?UHLDvGZiZXJpY2h0IE3DpHJ6LmV4ZQ==?=\"",
         "Pr\xc3\xbc"
         "fbericht M\xc3\xa4rz (exe).unsicher"},
        {"RFC 2231 continuation giving .exe beside an RFC 2047 name giving .pdf",
         "Content-Type: application/pdf; name=\"=?UTF-8?Q?Pr=c3=bcfung=2epdf?=\"\r\n"
         "Content-Disposition: attachment;\r\n filename*0*=UTF-8''Pr%C3%BCfung;\r\n filename*1*=.exe",
         pruefung},
        {"RFC 2231 percent-encoded ISO-8859-1",
         "Content-Disposition: attachment; filename*=iso-8859-1''Pr%FCfung.exe", pruefung},
        {"RFC 2047 words that join to .exe",
         "Content-Disposition: attachment; filename=\"=?UTF-8?B?UHLDvGZ1bmcu?= =?UTF-8?B?ZXhl?=\"", pruefung},
        {"RFC 2047 word with a blank inside",
         "Content-Disposition: attachment; filename=\"=?UTF-8?Q?Pr=C3=BCfung Setup.exe?=\"",
         "Pr\xc3\xbc"
         "fung Setup (exe).unsicher"},
        {"raw Latin-1",
         "Content-Disposition: attachment; filename=\"Pr\xfc"
         "fung.exe\"",
         pruefung},
        {"unquoted name cut at its first blank",
         "Content-Disposition: attachment; filename=Pr\xc3\xbc"
         "fung.exe Handbuch.pdf",
         pruefung},
        {"name= after a missing ';'",
         "Content-Type: application/octet-stream name=\"Pr\xc3\xbc"
         "fung.exe\"",
         pruefung},
        {"the second of several name= parameters",
         "Content-Type: application/octet-stream; name=\"Handbuch.pdf\"; name=\"Pr\xc3\xbc"
         "fung.exe\"",
         pruefung},
        {"a charset the check does not know, handled as listed",
         "Content-Disposition: attachment; filename*=x-unknown''Pr%FCfung.pdf",
         "Pr\xc3\xbc"
         "fung (pdf).unsicher"},
        {"empty filename beside a listed name",
         "Content-Type: application/octet-stream; name=\"Pr\xc3\xbc"
         "fung.exe\"\r\n"
         "Content-Disposition: attachment; filename=\"\"",
         pruefung},
    };
    for (const NameForm& c : cases) {
        SCOPED_TRACE(c.what);
        std::string original;
        const std::string stored = Store(c, original);
        EXPECT_TRUE(std::all_of(stored.begin(), stored.end(), [](char b) {
            return static_cast<unsigned char>(b) < 0x80;
        })) << stored;
        EmailClass again;
        again.SetText(stored);
        const MIMEPart& part = again.GetParts().at(1);
        EXPECT_NE(std::find(part.CheckNames.begin(), part.CheckNames.end(), c.newName), part.CheckNames.end())
            << stored;
        for (const std::string& reading : part.CheckNames) EXPECT_FALSE(reading.ends_with(".exe")) << reading;
        EXPECT_TRUE(Logged("wird umbenannt"));
    }
}

// A mail whose parts overlap under two readings of its boundary ("--a" and "--a " with
// transport padding; the boundary named twice) carries listed names that renames of the
// other reading move or hide. No listed name may travel on: every one is renamed, or the
// mail goes to the bad-mail folder.
TEST_F(StoreMailTest, OverlappingPartsNeverLeaveAListedNameBehind) {
    for (const int pairs : {3, 40, 150}) {
        SCOPED_TRACE(pairs);
        Configure(2, "exe.com.scr.bat", 0);
        const std::string name = "HOST-USER-POP-OVERLAP" + std::to_string(pairs);
        std::string body;
        const std::string filler(9000, 'A');
        for (int i = 0; i < pairs; ++i) {
            body += "--a\r\nContent-Disposition: attachment; filename=x" + std::to_string(i) +
                    ".exe\r\n\r\n" + filler + "\r\n--a \r\nContent-Type: application/octet-stream; name=y" +
                    std::to_string(i) + ".exe\r\n\r\n" + filler + "\r\n";
        }
        body += "--a--\r\n";
        EmailClass mail;
        mail.SetHeaderAndBody(
            "From: a@outside.test\r\nSubject: Formen\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=a; boundary*=a",
            body);
        ASSERT_EQ(SaveEmailToDisk(mail, name, record_), 1);
        const std::string stored = ReadFile(Temp(name + ".EML"));
        const bool queued = fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML");
        size_t listed = 0;
        for (size_t at = stored.find(".exe\r\n"); at != std::string::npos;
             at = stored.find(".exe\r\n", at + 1))
            ++listed;
        if (queued) {
            EXPECT_EQ(listed, 0u) << "listed names travel on";
        } else {
            EXPECT_EQ(Value("Status", "Target", Temp(name + ".info")), "Bad");
        }
    }
}

// Every message is walked whatever wraps it: the file in each shape is listed and renamed,
// and the mail travels on; the same shapes with a harmless file pass byte for byte.
TEST_F(StoreMailTest, AFileInsideAWrappedMessageIsCheckedLikeAnyOther) {
    int number = 0;
    for (const std::string file : {"evil.exe", "bericht.pdf"}) {
        for (const hiding::Shape& shape : hiding::MessageShapes(file)) {
            SCOPED_TRACE(std::string(shape.what) + ", " + file);
            const std::string name = "HOST-USER-POP-WRAP" + std::to_string(++number);
            EmailClass mail;
            mail.SetText(shape.text);
            const int listedBefore = CountInRing("  Anhang:  " + file + " (4 Byte)");
            LogEmailAttachments(mail);
            EXPECT_EQ(CountInRing("  Anhang:  " + file + " (4 Byte)"), listedBefore + 1);
            EXPECT_FALSE(Logged("  Die Email enthaelt keine Anhaenge"));
            ASSERT_EQ(SaveEmailToDisk(mail, name, record_), 1);
            const bool listed = file == "evil.exe";
            EXPECT_EQ(ReadFile(Temp(name + ".EML")),
                      listed ? hiding::Renamed(shape.text, file, "evil (exe).unsicher") : shape.text);
            EXPECT_EQ(Logged("Der Anhang 'evil.exe' der Email '" + name + "' wird umbenannt"), listed);
            EXPECT_TRUE(fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML"));
        }
    }
    // With notices the file's part gives way to one.
    Configure(1, "exe", 0);
    for (const hiding::Shape& shape : hiding::MessageShapes("evil.exe")) {
        SCOPED_TRACE(shape.what);
        EmailClass mail;
        mail.SetText(shape.text);
        CheckEmailAttachments(mail, kName);
        const std::string checked = mail.GetText();
        EXPECT_EQ(checked.find("filename=evil.exe"), std::string::npos);
        EXPECT_EQ(checked.find("TVqQ"), std::string::npos);
        EXPECT_NE(checked.find("Der Anhang \"evil.exe\" wurde von Zorvan geloescht."), std::string::npos);
    }
}

// A uuencoded or yEnc file in a text that readers show is judged by its name: a listed one
// is renamed in its begin line, or with notices its block becomes a line that says it was
// removed. Harmless names, other parts and text that merely mentions "begin" stay byte for
// byte.
TEST_F(StoreMailTest, FilesInsideTextBodiesAreJudgedByTheirNames) {
    const std::string uu = hiding::UuencodedBlock("evil.exe");
    const std::string y = hiding::YencBlock("evil.exe");
    const std::string removedUu = "Der Anhang \"evil.exe\" wurde von Zorvan geloescht.\r\n";
    const std::string head = "From: a@outside.test\r\nSubject: Text\r\n\r\n";
    const std::string mixed = hiding::Head("multipart/mixed; boundary=b") + "--b\r\n";
    const std::string mentions =
        "Wir begin 644 a.exe\r\nbegin the setup.exe\r\nbegin 64 c.exe\r\n=ybegin line=128 filename=g.exe\r\n";
    struct Case {
        const char* what;
        int type;
        std::string text;
        std::string checked;  // "" for unchanged
    } cases[] = {
        {"uuencoded, renamed", 2, head + "Hallo\r\n" + uu + "Gruss\r\n",
         head + "Hallo\r\n" + hiding::UuencodedBlock("evil (exe).unsicher") + "Gruss\r\n"},
        {"yEnc, renamed", 2, head + y, head + hiding::YencBlock("evil (exe).unsicher")},
        {"uuencoded, notice", 1, head + "Hallo\r\n" + uu + "Gruss\r\n",
         head + "Hallo\r\n" + removedUu + "Gruss\r\n"},
        {"yEnc, notice", 1, head + y + "Gruss\r\n", head + removedUu + "Gruss\r\n"},
        {"in a text part of a multipart", 2, mixed + "Content-Type: text/plain\r\n\r\n" + uu + "--b--\r\n",
         mixed + "Content-Type: text/plain\r\n\r\n" + hiding::UuencodedBlock("evil (exe).unsicher") +
             "--b--\r\n"},
        {"in a forwarded message", 2, hiding::Head("message/rfc822") + "Subject: innen\r\n\r\n" + y,
         hiding::Head("message/rfc822") + "Subject: innen\r\n\r\n" +
             hiding::YencBlock("evil (exe).unsicher")},
        {"name that readers cut at its end", 2, head + hiding::UuencodedBlock("evil.exe\xc2\xa0"),
         head + hiding::UuencodedBlock("evil (exe).unsicher")},
        {"name that readers cut at its quote", 2, head + hiding::YencBlock("\"evil.exe\""),
         head + hiding::YencBlock("evil (exe).unsicher")},
        {"harmless name that readers cut", 2, head + hiding::UuencodedBlock("bild.jpg\xc2\xa0\t"), ""},
        {"harmless names", 2, head + hiding::UuencodedBlock("bild.jpg") + hiding::YencBlock("bericht.pdf"),
         ""},
        {"harmless names, notice", 1,
         head + hiding::UuencodedBlock("bild.jpg") + hiding::YencBlock("bericht.pdf"), ""},
        {"text that mentions begin", 2, head + mentions, ""},
        {"text that mentions begin, notice", 1, head + mentions, ""},
        {"plain begin line in a quoted-printable text", 2,
         mixed + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + uu + "--b--\r\n",
         mixed + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
             hiding::UuencodedBlock("evil (exe).unsicher") + "--b--\r\n"},
        {"harmless name in a base64 text", 2,
         mixed + "Content-Transfer-Encoding: base64\r\n\r\nYmVnaW4gNjQ0IGEucGRmCmVuZAo=\r\n--b--\r\n", ""},
        {"in an HTML part", 2, mixed + "Content-Type: text/html\r\n\r\n" + uu + "--b--\r\n", ""},
        {"no check", 0, head + uu, ""},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.type, "exe.com.scr.bat", 0);
        const std::string name = "HOST-USER-POP-TEXT" + std::to_string(++number);
        EmailClass mail;
        mail.SetText(c.text);
        ASSERT_EQ(SaveEmailToDisk(mail, name, record_), 1);
        EXPECT_EQ(ReadFile(Temp(name + ".EML")), c.checked.empty() ? c.text : c.checked);
        EXPECT_TRUE(fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML"));
        EXPECT_EQ(Logged("im Text der Email '" + name + "' wird"), !c.checked.empty());
    }
}

// The check never encodes: a listed file in a base64 or quoted-printable text cannot be
// renamed, so the mail waits in the bad-mail folder.
TEST_F(StoreMailTest, AListedFileInAnEncodedTextSendsTheMailToTheBadFolder) {
    const std::string mixed = hiding::Head("multipart/mixed; boundary=b") + "--b\r\n";
    const std::string texts[] = {
        mixed + "Content-Transfer-Encoding: base64\r\n\r\nYmVnaW4gNjQ0IGEuZXhlCmVuZAo=\r\n--b--\r\n",
        mixed +
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n=3Dybegin line=3D1 "
            "name=3Da.ex=\r\ne\r\n--b--\r\n",
    };
    for (const int type : {2, 1}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            Configure(type, "exe", 0);
            const std::string name =
                "HOST-USER-POP-ENCODED" + std::to_string(type) + std::to_string(text.size());
            EmailClass mail;
            mail.SetText(text);
            ASSERT_EQ(SaveEmailToDisk(mail, name, record_), 1);
            EXPECT_EQ(ReadFile(Temp(name + ".EML")), text);
            EXPECT_FALSE(fs::exists(ProgramPaths.QueueQueueDir + name + "_0.EML"));
            EXPECT_EQ(Value("Status", "Target", Temp(name + ".info")), "Bad");
            EXPECT_TRUE(Logged("Der Anhang 'a.exe' steht im kodierten Text der Email '" + name + "'"));
        }
    }
}

// A stop of the service ends a long walk of a mail's structure: the mail is not stored, so a
// later run fetches it again.
TEST_F(StoreMailTest, AStopDuringALongWalkStoresNothing) {
    std::string body;
    while (body.size() < 4 * EmailClass::kQuickWork)
        body += "--b\r\nContent-Type: text/plain\r\n\r\n" + std::string(1000, 'x') + "\r\n";
    body += "--b--\r\n";
    StopRequested = 1;
    EmailClass mail;
    mail.SetHeaderAndBody("From: a@outside.test\r\nContent-Type: multipart/mixed; boundary=b", body);
    const int stored = SaveEmailToDisk(mail, kName, record_);
    StopRequested = 0;
    EXPECT_TRUE(mail.MimeWalkStopped());
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(Entries(ProgramPaths.QueueTempDir), std::vector<std::string>{});
    EXPECT_EQ(Entries(ProgramPaths.QueueQueueDir), std::vector<std::string>{});
}

TEST_F(StoreMailTest, AttachmentListLines) {
    EmailClass plain = PlainMail();
    LogEmailAttachments(plain);
    // The last name, decoded: "Bericht 10:00 b=c" ESC "[2J" CR LF "x.pdf".
    EmailClass mail = MailWithAttachments(
        {"a.pdf", "=?UTF-8?B?dmlydXMuZXhl?=", "=?UTF-8?B?QmVyaWNodCAxMDowMCBiPWMbWzJKDQp4LnBkZg==?="});
    LogEmailAttachments(mail);
    EXPECT_EQ(LogRingTexts(), (std::vector<std::string>{
                                  "  Die Email enthaelt keine Anhaenge",
                                  "  Anhang:  a.pdf (4 Byte)",
                                  "  Anhang:  virus.exe (4 Byte)",
                                  "  Anhang:  Bericht 10:00 b=c[27][2J[13][10]x.pdf (4 Byte)",
                              }));
}

}  // namespace
