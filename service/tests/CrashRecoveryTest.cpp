// The crash-injection table: the built program is ended (_exit through its test hook
// ZORVAN_TEST_CRASH_AT) at each step of storing, sorting, the sync point and the deletion on
// the server, then started again. Whatever the step, every message ends up once in the
// archive and once per recipient in Queue/Queue, the server mailbox is emptied, and nothing
// stays behind in Queue/Temp or Queue/Bad.
//
// Each row runs the program three times in a fresh program folder: the crash run, the
// restart (which recovers and fetches until the server mailbox and Queue/Temp are empty),
// and a short third run that must find nothing left to do. The state right after the crash
// is checked too, so a row proves that the crash hit the step it names.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigRecords.h"
#include "platform/Ini.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ProgramFolder.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace fs = std::filesystem;

namespace {

const TestServers& Servers() { return TestServers::Get(); }

constexpr const char* kMailbox = "Crashpostfach";
constexpr const char* kFixedRecipients = "a@example.test b@example.test";
constexpr const char* kCatchAll = "c@example.test d@example.test";
constexpr int kCrashExitCode = 86;
constexpr int kCrashRunLimitMs = 20000;
constexpr int kSettleLimitMs = 20000;

enum class Source { Pop3, Imap, Drop };

// One row: where the program ends, what the crash left behind, and what the restart had
// to do about it.
struct Row {
    const char* name;
    Source source;
    const char* step;
    // Right after the crash.
    int tempMails;    // *.EML in Queue/Temp
    int tempData;     // *.info in Queue/Temp
    int queuedMails;  // *.EML in Queue/Queue
    int queuedData;   // *.info in Queue/Queue
    int archived;     // mail files in the archive
    int onServer;     // messages left in the mailbox (downloads only)
    // In the restart.
    int recovered;  // "... wird nach einem Abbruch fertig bearbeitet"
    int fetched;    // "... wird abgerufen" (downloads only)
    // The crash is taken to have come between the rename of a pair's mail file and the
    // writing of its data file in the day folder: the mail file of the first pair left in
    // Queue/Temp is moved into the archive by the test, its data file stays behind.
    bool halfMoved = false;
    // A second crash run, ended at this step of the recovery of the first crash.
    const char* recoveryStep = nullptr;
    // The first run is not ended by the hook (`step` is ""): an external program holds the
    // first mail until the run is stopped (SIGTERM), which ends the program.
    bool stopInProgram = false;
    // The restart finds Queue/Queue full: the recovery's copy write fails, and so does every
    // store and pick-up until the test makes room, after the restart's first mailbox run
    // (downloads) or first send run (dropped mails).
    bool fullQueueAtRestart = false;
};

// gtest shows a row by its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Three messages are fetched; the crash comes at the first message (or pair) that reaches
// the step. Sorting makes two copies per message (copy 0, then copy 1). At the sync point a
// pair's data file stays in Queue/Temp (with "Stage") until its mail file and its new data
// file in the day folder are durable: "mail-moved" and "stage-cleared" leave it behind.
// clang-format off
const Row kRows[] = {
    // name                        source        step                 tM tI qM qI ar srv rec fet
    {"Pop3DataWritten",            Source::Pop3, "data-written",       0, 1, 0, 0, 0, 3, 0, 3},
    {"Pop3MailWritten",            Source::Pop3, "mail-written",       1, 1, 0, 0, 0, 3, 1, 2},
    {"Pop3ExternDone",             Source::Pop3, "extern-done",        1, 1, 0, 0, 0, 3, 1, 2},
    {"Pop3CopyDataWritten",        Source::Pop3, "copy-data-written",  1, 1, 0, 1, 0, 3, 1, 2},
    {"Pop3CopyWritten",            Source::Pop3, "copy-written",       1, 1, 1, 1, 0, 3, 1, 2},
    {"Pop3Sorted",                 Source::Pop3, "sorted",             1, 1, 2, 2, 0, 3, 1, 2},
    {"Pop3HistoryWritten",         Source::Pop3, "history-written",    3, 3, 6, 6, 0, 3, 3, 0},
    {"Pop3Synced",                 Source::Pop3, "synced",             3, 3, 6, 6, 0, 3, 3, 0},
    {"Pop3MailMoved",              Source::Pop3, "mail-moved",         2, 3, 6, 6, 1, 3, 2, 0},
    {"Pop3StageCleared",           Source::Pop3, "stage-cleared",      2, 3, 6, 6, 1, 3, 2, 0},
    {"Pop3DeletedOnServer",        Source::Pop3, "deleted-on-server",  0, 0, 6, 6, 3, 0, 0, 0},
    {"Pop3HalfMoved",              Source::Pop3, "stage-cleared",      2, 3, 6, 6, 1, 3, 1, 0, true},
    // The recovery itself ends: while it sorts again, at its sync point, after its move.
    {"Pop3RecoveryCopyWritten",    Source::Pop3, "extern-done",        1, 1, 0, 0, 0, 3, 1, 2, false, "copy-written"},
    {"Pop3RecoveryHistoryWritten", Source::Pop3, "sorted",             1, 1, 2, 2, 0, 3, 1, 2, false, "history-written"},
    {"Pop3RecoveryStageCleared",   Source::Pop3, "sorted",             1, 1, 2, 2, 0, 3, 0, 2, false, "stage-cleared"},
    {"ImapDataWritten",            Source::Imap, "data-written",       0, 1, 0, 0, 0, 3, 0, 3},
    {"ImapMailWritten",            Source::Imap, "mail-written",       1, 1, 0, 0, 0, 3, 1, 2},
    {"ImapExternDone",             Source::Imap, "extern-done",        1, 1, 0, 0, 0, 3, 1, 2},
    {"ImapCopyDataWritten",        Source::Imap, "copy-data-written",  1, 1, 0, 1, 0, 3, 1, 2},
    {"ImapCopyWritten",            Source::Imap, "copy-written",       1, 1, 1, 1, 0, 3, 1, 2},
    {"ImapSorted",                 Source::Imap, "sorted",             1, 1, 2, 2, 0, 3, 1, 2},
    {"ImapHistoryWritten",         Source::Imap, "history-written",    3, 3, 6, 6, 0, 3, 3, 0},
    {"ImapSynced",                 Source::Imap, "synced",             3, 3, 6, 6, 0, 3, 3, 0},
    {"ImapMailMoved",              Source::Imap, "mail-moved",         2, 3, 6, 6, 1, 3, 2, 0},
    {"ImapStageCleared",           Source::Imap, "stage-cleared",      2, 3, 6, 6, 1, 3, 2, 0},
    // IMAP deletes message by message: the crash comes after the first one is gone.
    {"ImapDeletedOnServer",        Source::Imap, "deleted-on-server",  0, 0, 6, 6, 3, 2, 0, 0},
    // Two dropped mails, taken at the second send run; sorted to the catch-all, never by
    // their headers (which name a domain the server serves), also when the recovery sorts.
    {"DropDataWritten",            Source::Drop, "data-written",       2, 1, 0, 0, 0, 0, 1, 0},
    {"DropExternDone",             Source::Drop, "extern-done",        2, 1, 0, 0, 0, 0, 1, 0},
    {"DropCopyWritten",            Source::Drop, "copy-written",       2, 1, 1, 1, 0, 0, 1, 0},
    {"DropSorted",                 Source::Drop, "sorted",             2, 1, 2, 2, 0, 0, 1, 0},
    {"DropMailMoved",              Source::Drop, "mail-moved",         1, 2, 4, 4, 1, 0, 1, 0},
    // Stopped while a program works on the first mail, then a failed copy write at the
    // recovery: the stopped mail must not count as fetched, or the next run would delete it
    // on the server undelivered. Fetched again (dropped: taken again by the next pick-up)
    // once there is room; how often the full queue made the restart fetch is not counted.
    {"Pop3StoppedInProgramFullAtRecovery", Source::Pop3, "",           1, 1, 0, 0, 0, 3, 1, -1, false, nullptr, true, true},
    {"ImapStoppedInProgramFullAtRecovery", Source::Imap, "",           1, 1, 0, 0, 0, 3, 1, -1, false, nullptr, true, true},
    {"DropStoppedInProgramFullAtRecovery", Source::Drop, "",           2, 1, 0, 0, 0, 0, 1, 0, false, nullptr, true, true},
};
// clang-format on

// ---- Files ----------------------------------------------------------------------------------

int CountFiles(const std::string& folder, const std::string& suffix) {
    return static_cast<int>(FilesUnder(folder, suffix).size());
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

std::string DataFileOf(const std::string& mailFile) {
    return mailFile.substr(0, mailFile.size() - 3) + "info";
}

// The value of the "Subject" header of a mail file.
std::string SubjectOf(const std::string& mailFile) {
    std::ifstream in(mailFile, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.rfind("Subject: ", 0) == 0) return line.substr(9);
    }
    return "";
}

std::string Message(const std::string& subject, const std::string& id,
                    const std::string& to = "someone@example.org") {
    return "From: sender@example.org\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           "@crash.example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\n" + "Body of " + subject +
           ".\r\n";
}

// ---- The table --------------------------------------------------------------------------------

class CrashRecovery : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        const Row& row = GetParam();
        if (row.source == Source::Drop) return;
        user_ = Servers().AddUser("crash");
        std::vector<std::string> messages;
        for (const std::string& subject : Subjects())
            messages.push_back(Message(subject, subject + "-" + user_.name));
        Servers().PutMessages(user_.name, messages);
        ASSERT_EQ(3, Servers().MessageCount(user_.name));
    }

    std::vector<std::string> Subjects() const {
        const Row& row = GetParam();
        std::vector<std::string> subjects;
        const int count = row.source == Source::Drop ? 2 : 3;
        for (int i = 1; i <= count; ++i)
            subjects.push_back(std::string(row.name) + " message " + std::to_string(i));
        return subjects;
    }

    // The configuration of a run. `fetchFirst` (the crash run): the mailbox is due in the
    // first cycle, before its first send run, whose sync point (with nothing to commit) would
    // otherwise meet the steps "history-written" and "synced" before any message is fetched.
    // Otherwise the mailbox is due every second.
    void WriteConfiguration(bool fetchFirst) {
        const Row& row = GetParam();
        const std::string file = folder_ / "zorvan.Config";
        unlink(file.c_str());
        ConfigStructTag config;
        ReadGlobalConfig(config, file);  // every setting at its default
        config.ReceiveIntervall = fetchFirst ? 0 : 1;
        config.SendIntervall = 1;
        config.Catchall = kCatchAll;
        config.ArchivZIP = 0;    // the archive stays a folder of pairs to count
        config.Global = 1;       // the trace shows each finished send run
        config.UseEventLog = 0;  // keep the test runs out of syslog
        config.timeOutConnection = 10;
        config.timeOutTransfer = 10;
        ASSERT_EQ("", WriteGlobalConfig(config, file));

        if (row.source != Source::Drop) {
            POPStructTag mailbox;
            ResetPOPStruct(mailbox);
            mailbox.Active = 1;
            mailbox.Description = kMailbox;
            mailbox.Type = row.source == Source::Imap ? 1 : 0;
            mailbox.Server = Servers().host;
            mailbox.Port = row.source == Source::Imap ? Servers().imapPort : Servers().pop3Port;
            mailbox.Username = user_.name;
            mailbox.Userpassword = user_.password;
            mailbox.Delete = 1;
            mailbox.DeleteDays = 0;
            mailbox.SentToType = 1;
            mailbox.SendToAdress = kFixedRecipients;
            mailbox.IMAPFolderIncludeType = 1;  // every folder
            mailbox.ReceiveIntervalle = fetchFirst ? 0 : 1;
            ASSERT_EQ(1, WritePOPStruct(config, 0, mailbox, file));
        }
        SMTPStructTag server;
        ResetSMTPStruct(server);
        server.Active = 1;
        server.Description = "Relay";
        server.Server = "127.0.0.1";
        server.Port = 1;  // nothing is sent yet
        server.Domain = "example.test";
        server.Default = 1;
        ASSERT_EQ(1, WriteSMTPStruct(config, 0, server, file));
        if (row.stopInProgram) {
            // The first call holds its mail until the run is stopped; every later one passes it.
            const std::string script = folder_ / "hold.sh";
            WriteFile(script, "#!/bin/sh\nif [ ! -e '" + ProgramStarted() + "' ]; then\n  : > '" +
                                  ProgramStarted() + "'\n  exec sleep 60\nfi\nexit 0\n");
            fs::permissions(script, fs::perms::owner_all);
            ExternStructTag program;
            program.Active = 1;
            program.Description = "Halten";
            program.Program = script;
            program.Parameter = "%s";
            ASSERT_EQ(1, WriteExternStruct(config, 0, program, file));
        }
        platform::IniForgetAll();
    }

    std::string ProgramStarted() const { return folder_ / "program-started"; }

    // Two mails dropped into Queue/Temp by another program, with old times as `cp -p` keeps them.
    void DropMails() {
        ASSERT_TRUE(fs::create_directories(folder_.Temp()));
        const std::vector<std::string> subjects = Subjects();
        for (size_t i = 0; i < subjects.size(); ++i) {
            const std::string path = folder_.Temp() + "scan" + std::to_string(i + 1) + ".EML";
            // To the served domain: sorted by its headers it would reach neither catch-all address.
            WriteFile(path, Message(subjects[i], subjects[i], "someone@example.test"));
            const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0)) << path;
        }
    }

    // What a crash between the two renames of a move leaves: the mail file in today's day
    // folder of the archive, its data file (with "Stage") still in Queue/Temp.
    void MoveFirstMailFileToArchive() {
        const std::vector<std::string> mails = FilesUnder(folder_.Temp(), ".EML");
        ASSERT_FALSE(mails.empty()) << State();
        const std::string dayFolder = folder_.Archive() + LocalDay("%y%m%d") + "/";
        fs::create_directories(dayFolder);
        const std::string name = fs::path(mails.front()).filename().string();
        ASSERT_EQ(0, rename(mails.front().c_str(), (dayFolder + name).c_str())) << strerror(errno);
    }

    int OnServer() const {
        return GetParam().source == Source::Drop ? 0 : Servers().MessageCount(user_.name);
    }

    bool TempHoldsMail() const {
        return CountFiles(folder_.Temp(), ".EML") + CountFiles(folder_.Temp(), ".info") > 0;
    }

    // The finished send runs (timed, or after a mailbox run) and mailbox runs so far.
    struct Runs {
        size_t sends = 0;
        size_t mailboxes = 0;
    };
    Runs FinishedRuns() const {
        const std::string trace = folder_.Trace();
        const size_t mailboxes = CountOccurrences(trace, "'Debug A2'");
        return {CountOccurrences(trace, "'Debug C7'") + mailboxes, mailboxes};
    }
    // At least `sends` send runs and `mailboxes` mailbox runs (downloads only) since `before`.
    bool RanSince(const Runs& before, size_t sends, size_t mailboxes) const {
        const Runs now = FinishedRuns();
        return now.sends >= before.sends + sends &&
               (GetParam().source == Source::Drop || now.mailboxes >= before.mailboxes + mailboxes);
    }

    std::string State() const {
        return "\nQueue/Temp:\n" + Joined(FilesUnder(folder_.Temp())) + "Queue/Queue:\n" +
               Joined(FilesUnder(folder_.Queue())) + "Queue/Archiv:\n" +
               Joined(FilesUnder(folder_.Archive())) + "Queue/Bad:\n" + Joined(FilesUnder(folder_.Bad())) +
               "Log:\n" + folder_.DayLog();
    }

    ProgramFolder folder_{"zorvan crash"};
    TestServers::User user_;
};

TEST_P(CrashRecovery, EveryMessageEndsUpOnceWhereverTheServiceStopped) {
    const Row& row = GetParam();
    const bool download = row.source != Source::Drop;
    const std::vector<std::string> subjects = Subjects();

    // 1. The crash run ends at the step, with exit code 86 of the hook.
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration(download));
    if (!download) {
        ASSERT_NO_FATAL_FAILURE(DropMails());
    }
    if (row.stopInProgram) {
        ConsoleRun stopped(folder_, "");
        ASSERT_TRUE(stopped.Started()) << stopped.StartError();
        const bool held = WaitUntil([&] { return fs::exists(ProgramStarted()); }, kCrashRunLimitMs, 50);
        const int exitCode = stopped.Stop();
        ASSERT_TRUE(held) << "the program never started" << State() << "\noutput:\n" << stopped.Output();
        ASSERT_EQ(0, exitCode) << "the stop did not end the run cleanly" << State() << "\noutput:\n"
                               << stopped.Output();
        EXPECT_EQ(1u, CountOccurrences(folder_.DayLog(), "beim Beenden des Dienstes abgebrochen")) << State();
    } else {
        ConsoleRun crash(folder_, row.step);
        ASSERT_TRUE(crash.Started()) << crash.StartError();
        int exitCode = -1;
        const bool ended = crash.WaitExit(kCrashRunLimitMs, &exitCode);
        ASSERT_TRUE(ended) << "the crash run did not end" << State() << "\noutput:\n" << crash.Output();
        ASSERT_EQ(kCrashExitCode, exitCode) << State() << "\noutput:\n" << crash.Output();
    }

    // The crash came where the row says: what it left behind.
    const std::string notThere = "the crash did not come at the row's step" + State();
    // A stop also holds the mails the run stored after it (their programs never start): the
    // row gives the least, the restart must recover each of them.
    const int stoppedPairs = CountFiles(folder_.Temp(), ".info");
    if (row.stopInProgram) {
        EXPECT_LE(row.tempData, stoppedPairs) << notThere;
        EXPECT_EQ(download ? stoppedPairs : static_cast<int>(subjects.size()),
                  CountFiles(folder_.Temp(), ".EML"))
            << notThere;
    } else {
        EXPECT_EQ(row.tempMails, CountFiles(folder_.Temp(), ".EML")) << notThere;
        EXPECT_EQ(row.tempData, stoppedPairs) << notThere;
    }
    EXPECT_EQ(row.queuedMails, CountFiles(folder_.Queue(), ".EML")) << notThere;
    EXPECT_EQ(row.queuedData, CountFiles(folder_.Queue(), ".info")) << notThere;
    EXPECT_EQ(row.archived, CountFiles(folder_.Archive(), ".EML")) << notThere;
    // An archived data file never carries "Stage"; the pair the crash hit at "mail-moved"
    // has its mail file in the day folder, its data file only in Queue/Temp.
    const int archivedData = row.archived - (std::string(row.step) == "mail-moved" ? 1 : 0);
    EXPECT_EQ(archivedData, CountFiles(folder_.Archive(), ".info")) << notThere;
    for (const std::string& data : FilesUnder(folder_.Archive(), ".info")) {
        EXPECT_EQ(0u, IniSection(data, "Status").count("Stage")) << data << "\n" << ReadFile(data);
    }
    // Nothing is deleted on the server before the sync point.
    if (download) {
        EXPECT_EQ(row.onServer, OnServer());
    }
    // The attempt at the message the crash hit counts at the next start: it waits in the
    // journal beside the history file, which is not rewritten for it.
    if (download && std::string(row.step) == "data-written") {
        const std::vector<std::string> journals = FilesUnder(folder_ / "MailInfo/", ".journal");
        ASSERT_EQ(1u, journals.size()) << State();
        EXPECT_NE(std::string::npos, ReadFile(journals[0]).find("\nS\tDownloadError\t"))
            << ReadFile(journals[0]);
    }
    if (row.halfMoved) {
        ASSERT_NO_FATAL_FAILURE(MoveFirstMailFileToArchive());
    }
    if (row.recoveryStep) {
        // The second crash comes in the recovery, before anything is fetched.
        const std::string before = folder_.DayLog();
        ASSERT_NO_FATAL_FAILURE(WriteConfiguration(false));
        ConsoleRun crash(folder_, row.recoveryStep);
        ASSERT_TRUE(crash.Started()) << crash.StartError();
        int exitCode = -1;
        const bool ended = crash.WaitExit(kCrashRunLimitMs, &exitCode);
        ASSERT_TRUE(ended) << "the second crash run did not end" << State() << "\noutput:\n"
                           << crash.Output();
        ASSERT_EQ(kCrashExitCode, exitCode) << State() << "\noutput:\n" << crash.Output();
        const std::string log = folder_.DayLog().substr(before.size());
        EXPECT_EQ(1u, CountOccurrences(log, "wird nach einem Abbruch fertig bearbeitet")) << log;
        EXPECT_EQ(0u, CountOccurrences(log, "' wird abgerufen")) << log;
    }
    const std::string crashLog = folder_.DayLog();

    // 2. The restart recovers, fetches what is still to fetch and deletes it on the server.
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration(false));
    MountGuard fullQueue(folder_.Queue());
    const std::string filler = folder_.Queue() + "filler";
    if (row.fullQueueAtRestart) {
        const std::string mountError = fullQueue.Mount("size=256k,mode=0700");
        if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over Queue/Queue: " << mountError;
        // Three pages: room for the start's probe of each folder, not for two copies.
        ASSERT_EQ("", FillFileSystem(filler, 3));
    }
    // It is stopped once its first send run and a mailbox run have ended and nothing is
    // left to do.
    {
        const Runs before = FinishedRuns();
        ConsoleRun restart(folder_, "");
        ASSERT_TRUE(restart.Started()) << restart.StartError();
        const bool settled = WaitUntil(
            [&] {
                int exitCode = -1;
                if (restart.WaitExit(0, &exitCode)) return true;  // ended early: reported below
                if (row.fullQueueAtRestart && fs::exists(filler)) {
                    // Room once the recovery failed and a run met the full queue after it.
                    if (RanSince(before, 1, 1)) unlink(filler.c_str());
                    return false;
                }
                return RanSince(before, 1, 1) && !TempHoldsMail() && OnServer() == 0 &&
                       CountFiles(folder_.Archive(), ".EML") >= static_cast<int>(subjects.size());
            },
            kSettleLimitMs, 100);
        EXPECT_TRUE(settled) << "the restart did not settle" << State();
        EXPECT_EQ(0, restart.Stop()) << "the restart did not stop cleanly\noutput:\n" << restart.Output();
    }
    const std::string restartLog = folder_.DayLog().substr(crashLog.size());
    EXPECT_EQ(static_cast<size_t>(row.stopInProgram ? stoppedPairs : row.recovered),
              CountOccurrences(restartLog, "wird nach einem Abbruch fertig bearbeitet"))
        << restartLog;
    if (download && row.fetched >= 0) {
        EXPECT_EQ(static_cast<size_t>(row.fetched), CountOccurrences(restartLog, "' wird abgerufen"))
            << restartLog;
    }
    if (row.fullQueueAtRestart) {
        // The recovery's copy write failed (before anything was fetched or picked up), and the
        // episode ended once a mail went its way again.
        const size_t copyFailed = restartLog.find("kopiert werden (");
        EXPECT_NE(std::string::npos, copyFailed) << restartLog;
        EXPECT_LT(copyFailed,
                  restartLog.find(download ? "' wird abgerufen" : "im Eingangsverzeichniss gefunden"))
            << restartLog;
        EXPECT_EQ(1u,
                  CountOccurrences(restartLog, "Eingehende Emails werden wieder vollstaendig gespeichert"))
            << restartLog;
    }

    // 3. A third run finds nothing left: no fetch, no pick-up, no recovery.
    {
        const Runs before = FinishedRuns();
        ConsoleRun third(folder_, "");
        ASSERT_TRUE(third.Started()) << third.StartError();
        EXPECT_TRUE(WaitUntil([&] { return RanSince(before, 2, 1); }, kSettleLimitMs, 100))
            << "the third run made no two send runs and no mailbox run" << State();
        EXPECT_EQ(0, third.Stop()) << "the third run did not stop cleanly\noutput:\n" << third.Output();
    }
    const std::string thirdLog = folder_.DayLog().substr(crashLog.size() + restartLog.size());
    EXPECT_EQ(0u, CountOccurrences(thirdLog, "' wird abgerufen")) << thirdLog;
    EXPECT_EQ(0u, CountOccurrences(thirdLog, "im Eingangsverzeichniss gefunden")) << thirdLog;
    EXPECT_EQ(0u, CountOccurrences(thirdLog, "nach einem Abbruch")) << thirdLog;

    // Every message once in the archive and once per recipient in the queue; nothing else.
    const std::set<std::string> recipients = download
                                                 ? std::set<std::string>{"a@example.test", "b@example.test"}
                                                 : std::set<std::string>{"c@example.test", "d@example.test"};
    std::map<std::string, std::multiset<std::string>> copies;  // subject -> recipients
    const std::vector<std::string> queued = FilesUnder(folder_.Queue(), ".EML");
    for (const std::string& copy : queued) {
        const std::string data = DataFileOf(copy);
        ASSERT_TRUE(fs::exists(data)) << copy << State();
        const auto send = IniSection(data, "Send");
        const auto to = send.find("To");
        EXPECT_TRUE(to != send.end()) << data << "\n" << ReadFile(data);
        EXPECT_EQ(0u, IniSection(data, "Status").count("Stage")) << data << "\n" << ReadFile(data);
        copies[SubjectOf(copy)].insert(to == send.end() ? "" : to->second);
    }
    std::map<std::string, int> archived;
    const std::vector<std::string> archive = FilesUnder(folder_.Archive(), ".EML");
    for (const std::string& mail : archive) {
        ++archived[SubjectOf(mail)];
        const std::string data = DataFileOf(mail);
        ASSERT_TRUE(fs::exists(data)) << mail << State();
        const auto status = IniSection(data, "Status");
        EXPECT_EQ(0u, status.count("Stage")) << "an archived pair still carries its stage: " << data << "\n"
                                             << ReadFile(data);
        EXPECT_EQ(0u, status.count("Target")) << data << "\n" << ReadFile(data);
    }
    for (const std::string& subject : subjects) {
        SCOPED_TRACE(subject);
        EXPECT_EQ(std::multiset<std::string>(recipients.begin(), recipients.end()), copies[subject])
            << State();
        EXPECT_EQ(1, archived[subject]) << State();
    }
    EXPECT_EQ(subjects.size() * 2, queued.size()) << State();
    EXPECT_EQ(queued.size() * 2, FilesUnder(folder_.Queue()).size())
        << "stray files in Queue/Queue" << State();
    EXPECT_EQ(subjects.size(), archive.size()) << State();
    EXPECT_EQ(archive.size() * 2, FilesUnder(folder_.Archive()).size())
        << "stray files in the archive" << State();
    EXPECT_TRUE(FilesUnder(folder_.Temp()).empty()) << "left in Queue/Temp" << State();
    EXPECT_TRUE(FilesUnder(folder_.Bad()).empty()) << "in Queue/Bad" << State();
    if (download) {
        EXPECT_EQ(0, OnServer());
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, CrashRecovery, ::testing::ValuesIn(kRows), RowName);

}  // namespace
