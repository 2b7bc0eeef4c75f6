// The queue on disk: moves, stages, the history queue, the sync point and the recovery
// after a crash, on a temporary program folder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/QueueNaming.h"
#include "foundation/ServiceClock.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/SortMail.h"
#include "service/StoreMail.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const char* const kMailText = "From: a@example.test\r\nTo: x@example.test\r\nSubject: Hallo\r\n\r\nText\r\n";

class MailQueueTest : public ServiceTestFixture {
  protected:
    MailQueueTest() : ServiceTestFixture("zorvan queue") {}
    void SetUp() override {
        ServiceTestFixture::SetUp();
        ExternList.clear();
        POPList.clear();
        SMTPStructTag server;
        server.id = 1;
        server.Description = "Out";
        server.Server = "127.0.0.1";
        server.Domain = "example.test";
        ConfigStructTag settings;
        settings.Postmaster = "pm@example.test";
        PublishConfig(settings, {server});
        BeginHistoryRun();
        today_ = FormatLocalTime(time(nullptr), "%y%m%d");
    }
    void TearDown() override {
        // Nothing queued may reach the next test's folder.
        CommitIncomingMails();
        SetServiceClock({});
        ServiceTestFixture::TearDown();
    }

    // How many ring entries of the type's word ("Fehler", "Warnung") hold `part`; from the
    // file, so a child process's entries count too.
    int CountLogged(const std::string& type, const std::string& part) {
        platform::IniForget(ProgramPaths.LogRingFileName);
        int count = 0;
        for (int i = 0; i < 1000; ++i) {
            const std::string e = LogRingLine(i);
            const std::string rest = e.substr(e.find('|') + 1);
            if (rest.starts_with(type + "|") && rest.find(part) != std::string::npos) ++count;
        }
        return count;
    }

    // An incoming pair in Queue/Temp as storing writes it.
    void MakePair(const std::string& base, const char* stage, const std::string& server = "pop.example.test",
                  const std::string& sendTo = "x@example.test y@example.test") {
        POPStructTag record;
        record.Description = server == "unknown" ? "unknown" : "Box";
        record.Server = server;
        record.Username = "jo";
        record.SentToType = 1;
        record.SendToAdress = sendTo;
        const std::string info = Temp(base + ".info");
        ASSERT_EQ(WritePOPStruct(ConfigStructTag{}, 0, record, info, PasswordStorage::Omitted), 1);
        ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Download", "1", info));
        if (stage) {
            ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Stage", stage, info));
        }
        WriteFile(Temp(base + ".EML"), kMailText);
    }

    std::string Archived(const std::string& name) {
        return ProgramPaths.QueueArchivDir + today_ + "/" + name;
    }
    std::string Bad(const std::string& name) { return ProgramPaths.QueueBadDir + today_ + "/" + name; }
    static bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
    static std::string Value(const std::string& section, const std::string& key, const std::string& file) {
        return platform::GetPrivateProfileString(section, key, "<none>", 1024, file);
    }
    // The names in a folder without the INI layer's lock file, sorted; none for a missing folder.
    static std::vector<std::string> ListFolder(const std::string& folder) {
        return NamesIn(folder, [](const std::string& name) { return !platform::IsInternalFileName(name); });
    }

    std::string today_;
};

TEST_F(MailQueueTest, PairNames) {
    const std::pair<const char*, const char*> infoFiles[] = {
        {"/q/x.EML", "/q/x.info"}, {"/q/x.eml", "/q/x.info"}, {"/q/a.b.EML", "/q/a.b.info"}, {"EM", "info"}};
    for (const auto& [mail, info] : infoFiles) EXPECT_EQ(InfoFileOfMailFile(mail), info) << mail;

    const std::pair<const char*, bool> mailNames[] = {
        {"x.EML", true},          {"x.eml", true},   {"x.Eml", true}, {".EML", true}, {"x.EML.part", false},
        {".x.EML.0a.tmp", false}, {"x.info", false}, {"EML", false},  {"xEML", false}};
    for (const auto& [name, mail] : mailNames) EXPECT_EQ(IsMailFileName(name), mail) << name;
}

TEST_F(MailQueueTest, MoveMailMovesThePairIntoTheDayFolder) {
    struct Case {
        const char* what;
        Names inDayFolder;  // there before the move
        bool mailFileThere;
        bool withMailFile;
        bool moved;
        Names dayFolderAfter;
        Names tempAfter;
    } cases[] = {
        {"plain", {}, true, true, true, {"m.EML", "m.info"}, {}},
        {"pair of the name there",
         {"m.EML", "m.info"},
         true,
         true,
         true,
         {"m.EML", "m.info", "m~1.EML", "m~1.info"},
         {}},
        {"a data file alone takes the name too",
         {"m.EML", "m.info", "m~1.info"},
         true,
         true,
         true,
         {"m.EML", "m.info", "m~1.info", "m~2.EML", "m~2.info"},
         {}},
        {"a folder in the mail file's place",
         {"m.EML/"},
         true,
         true,
         true,
         {"m.EML", "m~1.EML", "m~1.info"},
         {}},
        {"mail file missing: data file stays", {}, false, true, false, {}, {"m.info"}},
        {"data file only", {}, true, false, true, {"m.info"}, {"m.EML"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramPaths.QueueArchivDir + today_);
        for (const auto& name : ListFolder(ProgramPaths.QueueTempDir)) fs::remove_all(Temp(name));
        if (!c.inDayFolder.empty()) fs::create_directory(ProgramPaths.QueueArchivDir + today_);
        for (const std::string& name : c.inDayFolder) {
            if (name.ends_with('/')) {
                fs::create_directory(Archived(name));
            } else {
                WriteFile(Archived(name), "old " + name);
            }
        }
        if (c.mailFileThere) WriteFile(Temp("m.EML"), kMailText);
        WriteFile(Temp("m.info"), "[Status]\r\nDownload=1\r\n");

        EXPECT_EQ(MoveMail(c.withMailFile ? Temp("m.EML") : "", Temp("m.info"), ProgramPaths.QueueTempDir,
                           ProgramPaths.QueueArchivDir),
                  c.moved);
        const Names after = ListFolder(ProgramPaths.QueueArchivDir + today_);
        EXPECT_EQ(after, c.dayFolderAfter);
        EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), c.tempAfter);
        // What was there is untouched.
        for (const std::string& name : c.inDayFolder) {
            if (!name.ends_with('/')) {
                EXPECT_EQ(ReadFile(Archived(name)), "old " + name);
            }
        }
    }
    EXPECT_TRUE(Logged("Die Datei '" + Temp("m.EML") + "' konnte nicht nach '"));
}

TEST_F(MailQueueTest, MoveMailLogsADayFolderThatCannotBeMade) {
    WriteFile(ProgramPaths.QueueBadDir + today_, "a file in the folder's place");
    WriteFile(Temp("m.EML"), kMailText);
    WriteFile(Temp("m.info"), "[Status]\r\nDownload=1\r\n");
    EXPECT_FALSE(
        MoveMail(Temp("m.EML"), Temp("m.info"), ProgramPaths.QueueTempDir, ProgramPaths.QueueBadDir));
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), (Names{"m.EML", "m.info"}));
    EXPECT_TRUE(Logged("Das Verzeichniss '" + ProgramPaths.QueueBadDir + today_ +
                       "' konnte nicht erstellt werden ("));
    EXPECT_EQ(notices_.size(), 1u);  // 3071 tells the postmaster
}

TEST_F(MailQueueTest, DeleteMailKeepsTheDataFileOfAMailFileThatStays) {
    WriteFile(Temp("a.EML"), kMailText);
    WriteFile(Temp("a.info"), "[Status]\r\n");
    DeleteMail(Temp("a.EML"), Temp("a.info"));
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});

    // A folder in the mail file's place cannot be deleted as a file.
    fs::create_directory(Temp("b.EML"));
    WriteFile(Temp("b.info"), "[Status]\r\n");
    DeleteMail(Temp("b.EML"), Temp("b.info"));
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), (Names{"b.EML", "b.info"}));
    EXPECT_TRUE(Logged("Die Datei '" + Temp("b.EML") + "' konnte nicht geloescht werden ("));
}

TEST_F(MailQueueTest, StageRoundTrip) {
    WriteFile(Temp("p.info"), "[POP.0]\r\nServer=s\r\n[Status]\r\nDownload=1\r\n");
    EXPECT_EQ(GetMailStage(Temp("p.info")), "");
    for (const char* stage : {kStageStored, kStageExtern, kStageSorted}) {
        ASSERT_TRUE(SetMailStage(Temp("p.info"), stage));
        EXPECT_EQ(GetMailStage(Temp("p.info")), stage);
    }
    EXPECT_EQ(Value("Status", "Download", Temp("p.info")), "1");
    EXPECT_EQ(Value("POP.0", "Server", Temp("p.info")), "s");

    // A data file that an action removed is not made anew.
    EXPECT_FALSE(SetMailStage(Temp("gone.info"), kStageExtern));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Exists(Temp("gone.info")));
}

// Counts the renames into a folder by file name (every atomic replace is one).
class ReplaceCounter {
  public:
    explicit ReplaceCounter(const std::string& folder) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~ReplaceCounter() { close(fd_); }
    std::map<std::string, int> Take() {
        std::map<std::string, int> counts;
        alignas(inotify_event) char buffer[65536];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0) ++counts[event->name];
                p += sizeof(inotify_event) + event->len;
            }
        }
        return counts;
    }

  private:
    int fd_ = -1;
};

TEST_F(MailQueueTest, HistoryWritesWaitForTheSyncPointAndGoOutAsOneReplacePerFile) {
    const std::string pop = "pop.example.test-jo-POP";
    const std::string imap = "imap.example.test-jo-IMAP-_I_N_B_O_X";
    WriteFile(ProgramPaths.MailInfoDir + pop + ".mailinfo",
              "[DownloadError]\r\nA1=2\r\nA2=1\r\n[SendError]\r\nA1=1\r\n");

    ReplaceCounter counter(ProgramPaths.MailInfoDir);
    QueueHistoryWrite("Download", pop + "-A1", "20261214");
    QueueHistoryWrite("DownloadError", pop + "-A1", std::nullopt);
    QueueHistoryWrite("Download", pop + "-A2", "20261214");
    QueueHistoryWrite("Download", imap + "-7", "20261213");
    QueueHistoryWrite("Download", imap + "-7", "20261214");  // the later write counts
    QueueHistoryWrite("download", imap + "-8", "20261214");
    QueueHistoryWrite("DOWNLOAD", imap + "-8", std::nullopt);

    // Visible before the sync point; nothing written yet.
    EXPECT_EQ(ReadHistoryValue("Download", pop + "-A1"), "20261214");
    EXPECT_EQ(ReadHistoryValue("DownloadError", pop + "-A1"), "");
    EXPECT_EQ(ReadHistoryValue("DownloadError", pop + "-A2"), "1");  // from the file
    EXPECT_EQ(ReadHistoryValue("SendError", pop + "-A1"), "1");
    EXPECT_EQ(ReadHistoryValue("Download", imap + "-7"), "20261214");
    EXPECT_EQ(ReadHistoryValue("Download", imap + "-8"), "");
    EXPECT_FALSE(Exists(ProgramPaths.MailInfoDir + imap + ".mailinfo"));
    EXPECT_EQ(Value("DownloadError", "A1", ProgramPaths.MailInfoDir + pop + ".mailinfo"), "2");
    EXPECT_TRUE(counter.Take().empty());

    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_EQ(counter.Take(), (std::map<std::string, int>{{pop + ".mailinfo", 1}, {imap + ".mailinfo", 1}}));
    const std::string popFile = ProgramPaths.MailInfoDir + pop + ".mailinfo";
    const std::string imapFile = ProgramPaths.MailInfoDir + imap + ".mailinfo";
    EXPECT_EQ(Value("Download", "A1", popFile), "20261214");
    EXPECT_EQ(Value("DownloadError", "A1", popFile), "<none>");
    EXPECT_EQ(Value("DownloadError", "A2", popFile), "1");
    EXPECT_EQ(Value("SendError", "A1", popFile), "1");
    EXPECT_EQ(Value("Download", "7", imapFile), "20261214");
    EXPECT_EQ(Value("Download", "8", imapFile), "<none>");

    // A write made now is not undone by an older queued one at the next sync point. It
    // waits in the journal, not in the history file.
    QueueHistoryWrite("SendError", pop + "-A1", "5");
    ASSERT_TRUE(WriteHistoryValueNow("SendError", pop + "-A1", std::string("2")));
    EXPECT_EQ(Value("SendError", "A1", popFile), "1");
    EXPECT_TRUE(Exists(popFile + ".journal"));
    EXPECT_EQ(ReadHistoryValue("SendError", pop + "-A1"), "2");
    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_EQ(Value("SendError", "A1", popFile), "2");
    EXPECT_FALSE(Exists(popFile + ".journal"));
    ASSERT_TRUE(WriteHistoryValueNow("SendError", pop + "-A1", std::nullopt));
    EXPECT_EQ(ReadHistoryValue("SendError", pop + "-A1"), "");
    ASSERT_TRUE(WritePendingHistory(false));
    RemoveWrittenHistoryJournals();
    EXPECT_EQ(Value("SendError", "A1", popFile), "<none>");
    EXPECT_FALSE(Exists(popFile + ".journal"));
}

TEST_F(MailQueueTest, HistoryFileIsResolvedWithoutRegardToCaseOncePerRun) {
    const std::string dir = ProgramPaths.MailInfoDir;
    const std::string name = "pop.example.test-jo-POP-U1";
    struct Case {
        const char* what;
        Names files;  // history files there, each with Download/U1 = its own name
        std::string resolved;
    } cases[] = {
        {"none", {}, "pop.example.test-jo-POP.mailinfo"},
        {"exact",
         {"pop.example.test-jo-POP.mailinfo", "POP.example.test-JO-POP.mailinfo"},
         "pop.example.test-jo-POP.mailinfo"},
        {"other case", {"pop.example.test-Jo-POP.mailinfo"}, "pop.example.test-Jo-POP.mailinfo"},
        {"first in byte order",
         {"pop.example.test-jO-POP.mailinfo", "POP.example.test-Jo-POP.mailinfo"},
         "POP.example.test-Jo-POP.mailinfo"},
        {"a folder of the name is no history file",
         {"POP.example.test-jo-POP.mailinfo/"},
         "pop.example.test-jo-POP.mailinfo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        platform::IniForgetAll();
        BeginHistoryRun();
        for (const std::string& file : c.files) {
            if (file.ends_with('/')) {
                fs::create_directory(dir + file);
            } else {
                WriteFile(dir + file, "[Download]\r\nU1=" + file + "\r\n");
            }
        }
        EXPECT_EQ(ResolveHistoryFile(name), dir + c.resolved);
        EXPECT_EQ(ReadHistoryValue("Download", name),
                  c.files.empty() || c.files[0].ends_with('/') ? "" : c.resolved);
        // Writes go where the reads look.
        ASSERT_TRUE(WriteHistoryValueNow("Download", "pop.example.test-jo-POP-U2", std::string("w")));
        ASSERT_TRUE(WritePendingHistory(false));
        RemoveWrittenHistoryJournals();
        EXPECT_EQ(Value("Download", "U2", dir + c.resolved), "w");
    }

    // Kept for the run: a file of the exact name made meanwhile counts from the next run on.
    WriteFile(dir + "pop.example.test-jo-POP.mailinfo", "[Download]\r\nU1=exact\r\n");
    EXPECT_EQ(ResolveHistoryFile(name), dir + "pop.example.test-jo-POP.mailinfo");  // from the last case
    fs::remove_all(dir);
    fs::create_directory(dir);
    WriteFile(dir + "POP.example.test-jo-POP.mailinfo", "[Download]\r\nU1=other\r\n");
    BeginHistoryRun();
    EXPECT_EQ(ResolveHistoryFile(name), dir + "POP.example.test-jo-POP.mailinfo");
    WriteFile(dir + "pop.example.test-jo-POP.mailinfo", "[Download]\r\nU1=exact\r\n");
    EXPECT_EQ(ResolveHistoryFile(name), dir + "POP.example.test-jo-POP.mailinfo");
    EXPECT_EQ(ReadHistoryValue("Download", name), "other");
    BeginHistoryRun();
    EXPECT_EQ(ReadHistoryValue("Download", name), "exact");
}

// Two configured mailboxes whose names differ only in letter case keep their own history
// files: the other letter case is taken only for a file that no configured mailbox names.
TEST_F(MailQueueTest, WritesMadeNowLeaveTheHistoryFileAloneUntilTheSyncPointWhichWritesItOnce) {
    const std::string box = "pop.example.test-jo-POP";
    const std::string file = ProgramPaths.MailInfoDir + box + ".mailinfo";
    WriteFile(file, "[Download]\r\nX=20261201\r\n");
    ReplaceCounter counter(ProgramPaths.MailInfoDir);

    // The way of a download run: an attempt mark per message, the stored ones queued.
    for (int i = 0; i < 300; ++i) {
        const std::string name = box + "-M" + std::to_string(i);
        ASSERT_TRUE(WriteHistoryValueNow("DownloadError", name, std::string("1")));
        if (i == 7) {
            // Its storing failed: the count goes back.
            ASSERT_TRUE(WriteHistoryValueNow("DownloadError", name, std::nullopt));
            continue;
        }
        QueueHistoryWrite("Download", name, "20261214");
        QueueHistoryWrite("DownloadError", name, std::nullopt);
    }
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-M7"), "");
    EXPECT_EQ(ReadHistoryValue("Download", box + "-M8"), "20261214");
    EXPECT_EQ(ReadFile(file), "[Download]\r\nX=20261201\r\n");
    EXPECT_TRUE(counter.Take().empty());  // neither the history file nor the journal replaced

    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_EQ(counter.Take(), (std::map<std::string, int>{{box + ".mailinfo", 1}}));
    std::string expected = "[Download]\r\nX=20261201\r\n";
    for (int i = 0; i < 300; ++i) {
        if (i != 7) expected += "M" + std::to_string(i) + "=20261214\r\n";
    }
    // The section that the writes made now opened stays, emptied, where they put it.
    expected += "[DownloadError]\r\n";
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_FALSE(Exists(file + ".journal"));
}

TEST_F(MailQueueTest, AJournalCountsAfterTheProcessEndsUnlessItsHistoryFileWasWrittenSince) {
    const std::string box = "pop.example.test-jo-POP";
    const std::string file = ProgramPaths.MailInfoDir + box + ".mailinfo";
    const std::string journal = file + ".journal";
    WriteFile(file, "[Download]\r\nX=20261201\r\n");

    // Unwritten: taken back at the next start, a line the process did not finish left out,
    // and the journal goes on from there.
    ASSERT_TRUE(WriteHistoryValueNow("DownloadError", box + "-A", std::string("2")));
    ASSERT_TRUE(WriteHistoryValueNow("Folder", box + "-UidValidity", std::string("7\tx=y")));
    ForgetHistoryWritesForTests();
    {
        std::ofstream torn(journal, std::ios::app | std::ios::binary);
        torn << "S\tDownloadError\tB\t3";
    }
    BeginHistoryRun();
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-A"), "2");
    EXPECT_EQ(ReadHistoryValue("Folder", box + "-UidValidity"), "7\tx=y");
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-B"), "");
    ASSERT_TRUE(WriteHistoryValueNow("DownloadError", box + "-C", std::string("1")));
    ForgetHistoryWritesForTests();
    BeginHistoryRun();
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-A"), "2");
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-C"), "1");
    EXPECT_EQ(ReadFile(file), "[Download]\r\nX=20261201\r\n");

    // Written, then the process ended before the journal was removed: the journal must not
    // bring back the count that the stored message's entries removed.
    QueueHistoryWrite("Download", box + "-A", "20261214");
    QueueHistoryWrite("DownloadError", box + "-A", std::nullopt);
    ASSERT_TRUE(WritePendingHistory(true));
    ASSERT_TRUE(Exists(journal));
    ForgetHistoryWritesForTests();
    BeginHistoryRun();
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-A"), "");
    EXPECT_EQ(ReadHistoryValue("Download", box + "-A"), "20261214");
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-C"), "1");
    EXPECT_FALSE(Exists(journal));

    // A journal that is not ours, or damaged, names no version: removed, nothing taken.
    WriteFile(journal, "something else\nS\tDownloadError\tD\t9\n");
    ForgetHistoryWritesForTests();
    BeginHistoryRun();
    EXPECT_EQ(ReadHistoryValue("DownloadError", box + "-D"), "");
    EXPECT_FALSE(Exists(journal));
}

TEST_F(MailQueueTest, HistoryFileOfAnotherConfiguredMailboxIsNeverShared) {
    const std::string dir = ProgramPaths.MailInfoDir;
    auto box = [](const char* server, const char* user) {
        POPStructTag record;
        record.Server = server;
        record.Username = user;
        return record;
    };
    struct Case {
        const char* what;
        POPStructList boxes;
        std::string resolved;
    } cases[] = {
        {"both configured",
         {box("pop.example.test", "jo"), box("pop.example.test", "Jo")},
         "pop.example.test-jo-POP"},
        {"server names differ in case",
         {box("pop.example.test", "jo"), box("POP.example.test", "jo"), box("pop.example.test", "Jo")},
         "pop.example.test-jo-POP"},
        {"renamed: the old one is no longer configured",
         {box("pop.example.test", "jo")},
         "pop.example.test-Jo-POP"},
        {"a mailbox of another server only", {box("other.test", "Jo")}, "pop.example.test-Jo-POP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        platform::IniForgetAll();
        BeginHistoryRun();
        POPList = c.boxes;
        WriteFile(dir + "pop.example.test-Jo-POP.mailinfo", "[Download]\r\nU1=20200101\r\n");
        EXPECT_EQ(ResolveHistoryFile("pop.example.test-jo-POP-U1"), dir + c.resolved + ".mailinfo");
    }
    POPList.clear();
}

TEST_F(MailQueueTest, SyncPointMovesFinishedPairsAndStripsTheirStage) {
    MakePair("pop.example.test-jo-POP-1", kStageSorted);
    MakePair("pop.example.test-jo-POP-2", kStageSorted);
    FinishIncomingMail(Temp("pop.example.test-jo-POP-1.EML"), Temp("pop.example.test-jo-POP-1.info"),
                       IncomingTarget::Archive);
    FinishIncomingMail(Temp("pop.example.test-jo-POP-2.EML"), Temp("pop.example.test-jo-POP-2.info"),
                       IncomingTarget::Bad);
    QueueHistoryWrite("Download", "pop.example.test-jo-POP-1", "20261214");
    EXPECT_EQ(PendingIncomingMailCount(), 2u);
    // Nothing leaves Queue/Temp before the sync point.
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir).size(), 4u);

    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_EQ(PendingIncomingMailCount(), 0u);
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});
    EXPECT_EQ(ListFolder(ProgramPaths.QueueArchivDir + today_),
              (Names{"pop.example.test-jo-POP-1.EML", "pop.example.test-jo-POP-1.info"}));
    EXPECT_EQ(ListFolder(ProgramPaths.QueueBadDir + today_),
              (Names{"pop.example.test-jo-POP-2.EML", "pop.example.test-jo-POP-2.info"}));
    for (const std::string& info :
         {Archived("pop.example.test-jo-POP-1.info"), Bad("pop.example.test-jo-POP-2.info")}) {
        EXPECT_EQ(Value("Status", "Stage", info), "<none>") << info;
        EXPECT_EQ(Value("Status", "Target", info), "<none>") << info;
        EXPECT_EQ(Value("Status", "Download", info), "1") << info;
        EXPECT_EQ(Value("POP.0", "Server", info), "pop.example.test") << info;
    }
    EXPECT_EQ(ReadFile(Archived("pop.example.test-jo-POP-1.EML")), kMailText);
    EXPECT_EQ(Value("Download", "1", ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo"),
              "20261214");
}

TEST_F(MailQueueTest, FailedHistoryWriteKeepsThePairsForTheNextSyncPoint) {
    MakePair("pop.example.test-jo-POP-1", kStageSorted);
    FinishIncomingMail(Temp("pop.example.test-jo-POP-1.EML"), Temp("pop.example.test-jo-POP-1.info"),
                       IncomingTarget::Archive);
    // A folder in the history file's place: the replace cannot rename over it.
    const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";
    fs::create_directory(history);
    QueueHistoryWrite("Download", "pop.example.test-jo-POP-1", "20261214");
    QueueHistoryWrite("Download", "other.example.test-jo-POP-9", "20261214");

    EXPECT_FALSE(CommitIncomingMails());
    EXPECT_TRUE(Logged("In die Datendatei '" + history + "' konnte nicht geschrieben werden ("));
    // Tried again at every sync point, logged every time, noticed once.
    EXPECT_FALSE(CommitIncomingMails());
    EXPECT_EQ(CountInRing("In die Datendatei '" + history + "' konnte nicht geschrieben werden ("), 2);
    EXPECT_EQ(CountNotices("In die Datendatei"), 1);
    EXPECT_EQ(PendingIncomingMailCount(), 1u);
    EXPECT_EQ(GetMailStage(Temp("pop.example.test-jo-POP-1.info")), kStageSorted);
    EXPECT_FALSE(Exists(ProgramPaths.QueueArchivDir + today_));
    // The file that could be written is; the other entry waits, still visible.
    EXPECT_EQ(Value("Download", "9", ProgramPaths.MailInfoDir + "other.example.test-jo-POP.mailinfo"),
              "20261214");
    EXPECT_EQ(ReadHistoryValue("Download", "pop.example.test-jo-POP-1"), "20261214");

    // Entries queued meanwhile come after the kept ones.
    QueueHistoryWrite("Download", "pop.example.test-jo-POP-1", "20261215");
    fs::remove(history);
    ASSERT_TRUE(CommitIncomingMails());
    EXPECT_TRUE(Logged("Die Verlaufsdateien werden wieder geschrieben"));
    EXPECT_EQ(Value("Download", "1", history), "20261215");
    EXPECT_EQ(PendingIncomingMailCount(), 0u);
    EXPECT_TRUE(Exists(Archived("pop.example.test-jo-POP-1.EML")));
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});
}

// A move that fails keeps the pair for the next sync point; the failure is logged once
// per episode, not at every sync point.
TEST_F(MailQueueTest, AMoveThatFailsIsTriedAgainAtTheNextSyncPoint) {
    MakePair("pop.example.test-jo-POP-1", kStageSorted);
    FinishIncomingMail(Temp("pop.example.test-jo-POP-1.EML"), Temp("pop.example.test-jo-POP-1.info"),
                       IncomingTarget::Archive);
    // A file in the day folder's place: the folder cannot be made.
    const std::string day = ProgramPaths.QueueArchivDir + today_;
    WriteFile(day, "in the way");
    for (int run = 0; run < 3; ++run) {
        EXPECT_TRUE(CommitIncomingMails());
        EXPECT_EQ(PendingIncomingMailCount(), 1u);
        EXPECT_EQ(GetMailStage(Temp("pop.example.test-jo-POP-1.info")), kStageSorted);
    }
    EXPECT_EQ(CountLogged("Fehler", "Das Verzeichniss '" + day + "' konnte nicht erstellt werden"), 1);

    fs::remove(day);
    EXPECT_TRUE(CommitIncomingMails());
    EXPECT_EQ(PendingIncomingMailCount(), 0u);
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});
    EXPECT_EQ(GetMailStage(Archived("pop.example.test-jo-POP-1.info")), "");
    EXPECT_TRUE(Exists(Archived("pop.example.test-jo-POP-1.EML")));
}

// After a failed sync no sync point of the process succeeds (a later fsync may report data
// as saved that the kernel dropped), so nothing more is deleted on a server; the history
// is written only after the pairs it names are durable. In a child process: the latch
// lasts for the rest of it.
TEST_F(MailQueueTest, AFailedSyncStopsEverySyncPointOfTheProcess) {
    const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";
    const std::string blocker = dir_ / "blocker";
    EXPECT_EXIT(
        {
            MakePair("pop.example.test-jo-POP-1", kStageSorted);
            FinishIncomingMail(Temp("pop.example.test-jo-POP-1.EML"), Temp("pop.example.test-jo-POP-1.info"),
                               IncomingTarget::Archive);
            QueueHistoryWrite("Download", "pop.example.test-jo-POP-1", "20261214");
            // A file that cannot be synced: its folder is a file.
            WriteFile(blocker, "x");
            platform::DeferSync(blocker + "/pending");
            const bool first = CommitIncomingMails();
            fs::remove(blocker);  // the cause is gone, the latch stays
            const bool second = CommitIncomingMails();
            FlushLogRings();  // _exit skips the exit flush the service program does
            _exit((first ? 1 : 0) | (second ? 2 : 0));
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(Exists(history));
    EXPECT_EQ(GetMailStage(Temp("pop.example.test-jo-POP-1.info")), kStageSorted);
    EXPECT_FALSE(Exists(ProgramPaths.QueueArchivDir + today_));
    EXPECT_EQ(CountLogged("Fehler", "Die geschriebenen Dateien konnten nicht dauerhaft gespeichert werden ("),
              1);
    // The pair left behind is the recovery's.
    fs::remove_all(ProgramPaths.QueueTempDir);
    fs::create_directory(ProgramPaths.QueueTempDir);
}

TEST_F(MailQueueTest, RecoveryFinishesEveryPairFromTheStepItReached) {
    const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";
    struct Case {
        const char* what;
        const char* stage;     // nullptr: no "Stage"
        const char* server;    // "unknown": a dropped mail
        const char* target;    // "Status"/"Target" written by the finishing before the crash
        Names queued;          // copies in Queue/Queue afterwards
        const char* endsIn;    // "archive", "bad" or "temp"
        const char* download;  // history "Download" afterwards ("<none>": none)
    } cases[] = {
        {"stored",
         kStageStored,
         "pop.example.test",
         nullptr,
         {"M_0.EML", "M_0.info", "M_1.EML", "M_1.info"},
         "archive",
         "today"},
        {"extern",
         kStageExtern,
         "pop.example.test",
         nullptr,
         {"M_0.EML", "M_0.info", "M_1.EML", "M_1.info"},
         "archive",
         "today"},
        {"sorted: only finished", kStageSorted, "pop.example.test", nullptr, {}, "archive", "today"},
        {"sorted for the bad-mail folder", kStageSorted, "pop.example.test", "Bad", {}, "bad", "today"},
        {"dropped mail: no history",
         kStageStored,
         "unknown",
         nullptr,
         {"M_0.EML", "M_0.info", "M_1.EML", "M_1.info"},
         "archive",
         "<none>"},
        {"a stage nobody wrote: from the start",
         "weird",
         "pop.example.test",
         nullptr,
         {"M_0.EML", "M_0.info", "M_1.EML", "M_1.info"},
         "archive",
         "today"},
        {"without Stage: left alone", nullptr, "pop.example.test", nullptr, {}, "temp", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& folder : {ProgramPaths.QueueTempDir, ProgramPaths.QueueQueueDir}) {
            for (const auto& name : ListFolder(folder)) fs::remove_all(folder + name);
        }
        fs::remove_all(ProgramPaths.QueueArchivDir + today_);
        fs::remove_all(ProgramPaths.QueueBadDir + today_);
        fs::remove(history);
        WriteFile(history, "[DownloadError]\r\nM=1\r\n");
        platform::IniForgetAll();

        const std::string base = c.server == std::string("unknown") ? "M" : "pop.example.test-jo-POP-M";
        MakePair(base, c.stage, c.server);
        if (c.target) {
            ASSERT_TRUE(
                platform::WritePrivateProfileString("Status", "Target", c.target, Temp(base + ".info")));
        }
        const int ringBefore = LogRingIndex;

        RecoverUnfinishedMails();

        Names queued;
        for (const std::string& name : ListFolder(ProgramPaths.QueueQueueDir)) {
            queued.push_back(name.substr(name.find("M_")));
        }
        EXPECT_EQ(queued, c.queued);
        const std::string where = c.endsIn;
        const std::string info = where == "archive" ? Archived(base + ".info")
                                 : where == "bad"   ? Bad(base + ".info")
                                                    : Temp(base + ".info");
        EXPECT_TRUE(Exists(info));
        EXPECT_TRUE(Exists(InfoFileOfMailFile(info.substr(0, info.size() - 4) + "EML")));
        if (where != "temp") {
            EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});
            EXPECT_EQ(GetMailStage(info), "");
            EXPECT_EQ(Value("Status", "Target", info), "<none>");
            EXPECT_TRUE(Logged("Die unvollstaendig bearbeitete Email '" + base +
                               "' wird nach einem Abbruch fertig bearbeitet"));
        } else {
            EXPECT_EQ(LogRingIndex, ringBefore);
        }
        // The queued copies carry no stage of the incoming pair.
        for (const std::string& name : ListFolder(ProgramPaths.QueueQueueDir)) {
            if (name.ends_with(".info")) {
                EXPECT_EQ(Value("Status", "Stage", ProgramPaths.QueueQueueDir + name), "<none>");
            }
        }
        const std::string download = c.download == std::string("today")
                                         ? FormatLocalTime(time(nullptr), "%Y%m%d")
                                         : std::string(c.download);
        EXPECT_EQ(Value("Download", "M", history), download);
        // Once stored, a mail is no failed fetch any more (nor is it given up).
        EXPECT_EQ(Value("DownloadError", "M", history), download == "<none>" ? "1" : "<none>");
    }
}

// A download run may have given the stored message up before the recovery ran: its
// "DownloadError" would keep it on the server for good.
// Storing, the pick-up of dropped mails, the sync point and the recovery read the
// service's clock: set to another day, the history dates, the pick-up names and the day
// folders follow it.
TEST_F(MailQueueTest, DatesAndDayFoldersFollowTheServiceClock) {
    std::tm noon{};
    noon.tm_hour = 12;
    noon.tm_mday = 4;
    noon.tm_mon = 2;
    noon.tm_year = 121;
    noon.tm_isdst = -1;
    const time_t then = mktime(&noon);
    SetServiceClock([then] { return static_cast<int64_t>(then); });
    today_ = "210304";
    const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";

    POPStructTag record;
    record.Description = "Box";
    record.Server = "pop.example.test";
    record.Username = "jo";
    record.SentToType = 1;
    record.SendToAdress = "x@example.test";
    EmailClass mail;
    mail.SetHeaderAndBody("From: a@example.test\r\nTo: x@example.test\r\nSubject: Hallo", "Text");
    ASSERT_EQ(SaveEmailToDisk(mail, "pop.example.test-jo-POP-S", record), 1);
    EXPECT_EQ(ReadHistoryValue("Download", "pop.example.test-jo-POP-S"), "20210304");

    WriteFile(Temp("scan.EML"), kMailText);
    SearchUnhandledMails();  // seen
    SearchUnhandledMails();  // taken, and the sync point moves both pairs
    EXPECT_TRUE(Exists(Archived("pop.example.test-jo-POP-S.EML")));
    EXPECT_TRUE(Exists(Bad("scan~210304120000.EML")));  // no catch-all

    MakePair("pop.example.test-jo-POP-R", kStageSorted);
    RecoverUnfinishedMails();
    EXPECT_EQ(Value("Download", "R", history), "20210304");
    EXPECT_TRUE(Exists(Archived("pop.example.test-jo-POP-R.EML")));
}

TEST_F(MailQueueTest, RecoveryKeepsAnExistingHistoryEntryAndDropsTheErrorCount) {
    const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";
    WriteFile(history, "[Download]\r\nM=20200101\r\n[DownloadError]\r\nM=2\r\n");
    MakePair("pop.example.test-jo-POP-M", kStageSorted);
    RecoverUnfinishedMails();
    EXPECT_EQ(Value("Download", "M", history), "20200101");
    EXPECT_EQ(Value("DownloadError", "M", history), "<none>");
    EXPECT_TRUE(Exists(Archived("pop.example.test-jo-POP-M.EML")));
}

// A program's verdict for the bad-mail folder hands the pair to the sync point at its
// stage; a crash after that sync point wrote its history leaves a pair whose message is
// known as fetched. The recovery sends it to the bad-mail folder as it is: no program runs
// again, and no copy write (here Queue/Queue cannot take one) can remove it.
TEST_F(MailQueueTest, ARecoveredPairForTheBadMailFolderRunsNoProgramAndWritesNoCopy) {
    const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";
    WriteFile(history, "[Download]\r\nM=20200101\r\n");
    const std::string base = "pop.example.test-jo-POP-M";
    MakePair(base, kStageStored);
    ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Target", "Bad", Temp(base + ".info")));
    const std::string ran = ProgramPaths.QueueDir + "program-ran";
    const std::string script = ProgramPaths.QueueDir + "mark.sh";
    WriteFile(script, "#!/bin/sh\n: > '" + ran + "'\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    ExternStructTag program;
    program.Active = 1;
    program.Description = "Mark";
    program.Program = script;
    program.Parameter = "%s";
    ExternList = {program};
    const std::string queue = ProgramPaths.QueueQueueDir.substr(0, ProgramPaths.QueueQueueDir.size() - 1);
    fs::remove_all(queue);
    WriteFile(queue, "no folder");
    platform::IniForgetAll();

    RecoverUnfinishedMails();

    EXPECT_TRUE(Exists(Bad(base + ".EML")));
    EXPECT_TRUE(Exists(Bad(base + ".info")));
    EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});
    EXPECT_FALSE(Exists(ran)) << "the program ran again";
    EXPECT_EQ(Value("Download", "M", history), "20200101");
    fs::remove(queue);
    fs::create_directory(queue);
}

// A pair whose "Download" entry is already durable (here: a crash after the sync point
// that wrote it, before the pair's programs finished) must not be removed by a failed copy
// write while that entry stands: the next run would delete the message on its server. The
// entry goes first, durably, and where it cannot, the pair stays in Queue/Temp.
TEST_F(MailQueueTest, AFailedWriteRemovesAPairOnlyAfterItsDurableDownloadEntry) {
    struct Case {
        const char* name;
        bool historyWritable;
    };
    for (const Case& c : {Case{"entry removed, pair removed", true}, Case{"entry stays, pair stays", false}}) {
        SCOPED_TRACE(c.name);
        const std::string history = ProgramPaths.MailInfoDir + "pop.example.test-jo-POP.mailinfo";
        WriteFile(history, "[Download]\r\nM=20200101\r\n");
        const std::string journal = history + ".journal";
        if (!c.historyWritable) fs::create_directory(journal);
        const std::string base = "pop.example.test-jo-POP-M";
        MakePair(base, kStageStored);
        const std::string queue = ProgramPaths.QueueQueueDir.substr(0, ProgramPaths.QueueQueueDir.size() - 1);
        fs::remove_all(queue);
        WriteFile(queue, "no folder");
        platform::IniForgetAll();
        BeginHistoryRun();

        RecoverUnfinishedMails();

        const Names left = ListFolder(ProgramPaths.QueueTempDir);
        if (c.historyWritable) {
            EXPECT_EQ(left, Names{});
            EXPECT_EQ(Value("Download", "M", history), "<none>") << "not in the history file itself";
            EXPECT_FALSE(Exists(journal));
        } else {
            EXPECT_EQ(left, (Names{base + ".EML", base + ".info"}));
            EXPECT_EQ(ReadHistoryValue("Download", "pop.example.test-jo-POP-M"), "20200101");
            EXPECT_GE(CountLogged("Fehler", "Die Email bleibt im Verzeichnis Queue/Temp"), 1);
        }
        fs::remove_all(journal);
        fs::remove(queue);
        fs::create_directory(queue);
        for (const std::string& name : left) fs::remove(ProgramPaths.QueueTempDir + name);
        ForgetHistoryWritesForTests();
    }
}

// Run in a child process by ARecoveryStoppedAfterItsSortingKeepsTheBadTarget.
TEST_F(MailQueueTest, DISABLED_CrashChild) {
    ASSERT_NO_FATAL_FAILURE(UseParentFolder());
    RecoverUnfinishedMails();
    _exit(0);
}

// A pair without recipients that a crash stops right after the recovery sorted it still
// goes to the bad-mail folder at the next recovery.
TEST_F(MailQueueTest, ARecoveryStoppedAfterItsSortingKeepsTheBadTarget) {
    MakePair("pop.example.test-jo-POP-M", kStageStored, "pop.example.test", "");
    ASSERT_EQ(RunCrashChild("MailQueueTest.DISABLED_CrashChild", "sorted"), 86);

    platform::IniForgetAll();
    EXPECT_EQ(GetMailStage(Temp("pop.example.test-jo-POP-M.info")), kStageSorted);
    EXPECT_EQ(Value("Status", "Target", Temp("pop.example.test-jo-POP-M.info")), "Bad");
    RecoverUnfinishedMails();
    EXPECT_TRUE(Exists(Bad("pop.example.test-jo-POP-M.EML")));
    EXPECT_FALSE(Exists(ProgramPaths.QueueArchivDir + today_));
}

// Run in a child process by ASyncPointStoppedBetweenItsStepsIsFinishedByTheRecovery: hands
// every pair of Queue/Temp to the sync point (to the bad-mail folder when its data file
// says "Target=Bad") and runs it.
TEST_F(MailQueueTest, DISABLED_CommitChild) {
    ASSERT_NO_FATAL_FAILURE(UseParentFolder());
    for (const std::string& name : ListFolder(ProgramPaths.QueueTempDir)) {
        if (!name.ends_with(".EML")) continue;
        const std::string mail = Temp(name);
        const std::string info = InfoFileOfMailFile(mail);
        FinishIncomingMail(
            mail, info,
            Value("Status", "Target", info) == "Bad" ? IncomingTarget::Bad : IncomingTarget::Archive);
    }
    CommitIncomingMails();
    _exit(0);
}

// A sync point ended between its steps (the first of two pairs stopped; a pair of the same
// name already in the day folder, so the moved one is "~1"): no data file in the day folder
// ever carries "Stage", none in Queue/Temp lacks it, and the recovery finishes the moved
// pair from the data file left in Queue/Temp without doubling or losing one.
TEST_F(MailQueueTest, ASyncPointStoppedBetweenItsStepsIsFinishedByTheRecovery) {
    const std::string first = "pop.example.test-jo-POP-1";
    const std::string second = "pop.example.test-jo-POP-2";
    struct Case {
        const char* step;
        bool bad;              // bound for the bad-mail folder ("Target=Bad")
        bool dataFileInDay;    // the crash came after the data file was written in the day folder
        const char* recovery;  // what the recovery logs for the data file left in Queue/Temp
    } cases[] = {
        {"mail-moved", false, false, "' wird zu der bereits verschobenen Email '"},
        {"stage-cleared", false, true, "' der bereits verschobenen Email '"},
        {"mail-moved", true, false, "' wird zu der bereits verschobenen Email '"},
        {"stage-cleared", true, true, "' der bereits verschobenen Email '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.bad ? " to the bad-mail folder" : " to the archive"));
        for (const std::string& folder : {ProgramPaths.QueueTempDir, ProgramPaths.QueueQueueDir}) {
            for (const auto& name : ListFolder(folder)) fs::remove_all(folder + name);
        }
        fs::remove_all(ProgramPaths.QueueArchivDir + today_);
        fs::remove_all(ProgramPaths.QueueBadDir + today_);
        const std::string day =
            (c.bad ? ProgramPaths.QueueBadDir : ProgramPaths.QueueArchivDir) + today_ + "/";
        fs::create_directory(day);
        WriteFile(day + first + ".EML", "old mail");
        WriteFile(day + first + ".info", "[Status]\r\nDownload=1\r\n");
        for (const std::string& base : {first, second}) {
            MakePair(base, kStageSorted);
            if (c.bad) {
                ASSERT_TRUE(
                    platform::WritePrivateProfileString("Status", "Target", "Bad", Temp(base + ".info")));
            }
        }
        const std::string movedMail = day + first + "~1.EML";
        const std::string movedInfo = day + first + "~1.info";

        ASSERT_EQ(RunCrashChild("MailQueueTest.DISABLED_CommitChild", c.step), 86);
        platform::IniForgetAll();
        EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir),
                  (Names{first + ".info", second + ".EML", second + ".info"}));
        EXPECT_EQ(GetMailStage(Temp(first + ".info")), kStageSorted);
        EXPECT_EQ(ReadFile(movedMail), kMailText);
        EXPECT_EQ(Exists(movedInfo), c.dataFileInDay);

        const int ringBefore = LogRingIndex;
        RecoverUnfinishedMails();

        EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), Names{});
        EXPECT_EQ(ListFolder(day), (Names{first + ".EML", first + ".info", first + "~1.EML",
                                          first + "~1.info", second + ".EML", second + ".info"}));
        EXPECT_EQ(ReadFile(day + first + ".EML"), "old mail");
        EXPECT_EQ(ReadFile(day + first + ".info"), "[Status]\r\nDownload=1\r\n");
        for (const std::string& info : {movedInfo, day + second + ".info"}) {
            EXPECT_EQ(Value("Status", "Stage", info), "<none>") << info;
            EXPECT_EQ(Value("Status", "Target", info), "<none>") << info;
            EXPECT_EQ(Value("Status", "Download", info), "1") << info;
            EXPECT_EQ(Value("POP.0", "Server", info), "pop.example.test") << info;
        }
        EXPECT_TRUE(Logged("Die Datendatei '" + Temp(first + ".info") + c.recovery + movedMail + "'"));
        // Only the pair that had not moved yet is finished as an unfinished mail.
        int finished = 0;
        const auto ring = LogRingTexts();
        for (size_t i = static_cast<size_t>(ringBefore); i < ring.size(); ++i) {
            if (ring[i].find("nach einem Abbruch fertig bearbeitet") != std::string::npos) ++finished;
        }
        EXPECT_EQ(finished, 1);
    }
}

TEST_F(MailQueueTest, RecoveryOfDataFilesWithoutMailFile) {
    struct Case {
        const char* what;
        std::string data;     // the data file left in Queue/Temp as "o.info"
        Names archiveBefore;  // the day folder of the archive before
        Names archiveAfter;
        bool stays;  // the data file is still in Queue/Temp
    } cases[] = {
        {"half-moved pair",
         "[Status]\r\nDownload=1\r\nStage=sorted\r\n",
         {"o.EML"},
         {"o.EML", "o.info"},
         false},
        {"half-moved under a unique name",
         "[Status]\r\nDownload=1\r\nStage=sorted\r\n",
         {"o.EML", "o.info", "o~1.EML"},
         {"o.EML", "o.info", "o~1.EML", "o~1.info"},
         false},
        {"the mail file and its data file already there: ours is the sync point's leftover",
         "[Status]\r\nDownload=1\r\nStage=sorted\r\n",
         {"o.EML", "o.info"},
         {"o.EML", "o.info"},
         false},
        {"a pair that never reached a sync point is no match for a moved mail file",
         "[Status]\r\nDownload=1\r\nStage=extern\r\n",
         {"o.EML"},
         {"o.EML"},
         false},
        {"our orphan", "[Status]\r\nDownload=1\r\nStage=stored\r\n", {}, {}, false},
        {"our orphan without Stage", "[Status]\r\nDownload=1\r\n", {}, {}, false},
        {"a mail of another name is no match",
         "[Status]\r\nStage=stored\r\n",
         {"oo.EML", "o~x.EML"},
         {"oo.EML", "o~x.EML"},
         false},
        {"not ours", "[Modify]\r\nAdress=x@example.test\r\n", {"o.EML"}, {"o.EML"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramPaths.QueueArchivDir + today_);
        for (const auto& name : ListFolder(ProgramPaths.QueueTempDir)) fs::remove_all(Temp(name));
        if (!c.archiveBefore.empty()) fs::create_directory(ProgramPaths.QueueArchivDir + today_);
        for (const std::string& name : c.archiveBefore) WriteFile(Archived(name), "old " + name);
        WriteFile(Temp("o.info"), c.data);
        platform::IniForgetAll();

        RecoverUnfinishedMails();

        EXPECT_EQ(ListFolder(ProgramPaths.QueueArchivDir + today_), c.archiveAfter);
        EXPECT_EQ(ListFolder(ProgramPaths.QueueTempDir), c.stays ? Names{"o.info"} : Names{});
        for (const std::string& name : c.archiveAfter) {
            if (std::find(c.archiveBefore.begin(), c.archiveBefore.end(), name) != c.archiveBefore.end()) {
                EXPECT_EQ(ReadFile(Archived(name)), "old " + name);  // never replaced
            } else if (name.ends_with(".info")) {
                // The moved data file, finished there.
                EXPECT_EQ(Value("Status", "Stage", Archived(name)), "<none>");
                EXPECT_EQ(Value("Status", "Download", Archived(name)), "1");
            }
        }
    }
    EXPECT_TRUE(Logged("Die Datendatei '" + Temp("o.info") + "' ohne Email wird entfernt"));
    EXPECT_TRUE(Logged("Die Datendatei '" + Temp("o.info") + "' wird zu der bereits verschobenen Email '"));
}

}  // namespace
