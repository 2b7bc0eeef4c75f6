// The queue on disk: moves, stages, the sync point and the recovery
// after a crash, on a temporary program folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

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
#include "service/DroppedMails.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"
#include "service/SortMail.h"
#include "service/StoreMail.h"
#include "service/tests/MailQueueTestFixture.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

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
    for (const Case& c :
         {Case{"entry removed, pair removed", true}, Case{"entry stays, pair stays", false}}) {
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
