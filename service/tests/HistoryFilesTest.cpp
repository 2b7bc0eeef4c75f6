// The history files: writes kept until the sync point, one replace per file, the journal of
// the writes made at once, and the resolution of a history file's name.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "foundation/ProcessState.h"
#include "platform/Ini.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "service/tests/MailQueueTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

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

}  // namespace
