// The external programs of an incoming mail, run as real small scripts: each return-value
// action, the time limit, the program's own log, a child ended by a signal, a stop while
// a program runs, and the notices that come once per episode.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/SystemErrorText.h"
#include "mail/CentralLog.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "service/DroppedMails.h"
#include "service/ExternPrograms.h"
#include "service/MailQueue.h"
#include "service/QueueFiles.h"
#include "service/SortMail.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ProcessGroup.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

const char* const kAdress = "umleitung@example.test";
const char* const kTag = "[GEPRUEFT]";
const char* const kLogHead = "Inhalt des Protkolls des externen Programmes:";

struct Pair {
    std::string mail, info;
};

class ExternProgramsTest : public ServiceTestFixture {
  protected:
    ExternProgramsTest() : ServiceTestFixture("zorvan extern") {}  // a blank in every path
    void SetUp() override {
        ServiceTestFixture::SetUp();
        ConfigStructTag settings;
        settings.UseEventLog = 2;
        settings.Postmaster = "pm@example.test";
        PublishConfig(settings, {});
        ExternList.clear();
        fs::create_directories(bin_);
    }
    void TearDown() override {
        // Nothing handed to the sync point may be left over for the next test.
        if (PendingIncomingMailCount() > 0) CommitIncomingMails();
        ExternList.clear();
        ServiceTestFixture::TearDown();
    }

    // An executable "#!/bin/sh" script in the test's folder.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = bin_ + name;
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    void AddProgram(const std::string& program, const std::string& parameter, int action,
                    const std::string& logFile = "", const std::string& tag = kTag) {
        ExternStructTag entry;
        entry.id = static_cast<int32_t>(ExternList.size());
        entry.Active = 1;
        entry.Description = "Pruefer " + std::to_string(ExternList.size());
        entry.Program = program;
        entry.Parameter = parameter;
        entry.ReturnValueAction = action;
        entry.LogFileName = logFile;
        entry.ReturnValueAction_Adress = kAdress;
        entry.ReturnValueAction_Tag = tag;
        ExternList.push_back(entry);
    }

    // An incoming pair in Queue/Temp as storing leaves it for the programs.
    static Pair StorePair(const std::string& base) {
        const Pair pair{ProgramPaths.QueueTempDir + base + ".EML",
                        ProgramPaths.QueueTempDir + base + ".info"};
        WriteFile(pair.mail, "From: a@example.test\r\nSubject: Hallo\r\n\r\nText\r\n");
        WriteFile(pair.info, "[Status]\r\nDownload=1\r\nStage=stored\r\n");
        return pair;
    }

    static std::string Modify(const std::string& info, const char* key) {
        return platform::GetPrivateProfileString("Modify", key, "", 4096, info);
    }

    // How many log ring entries "<type>|<text>" hold `part`.
    static int InRing(const std::string& part) { return CountContaining(LogRingEntries(), part); }

    // Runs `run` with a stop requested `afterMs` into it, as the control handler's thread
    // does; returns how long it took.
    template <class Run>
    static std::chrono::steady_clock::duration RunWithStopAfter(int afterMs, Run run) {
        std::thread stopper([afterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            StopRequested = 1;
        });
        const auto start = std::chrono::steady_clock::now();
        run();
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        return took;
    }

    // A program that hangs with a helper of its own and notes its pid in `starts`;
    // `prefix` may make both ignore SIGTERM.
    std::string HangingProgram(const std::string& name, const std::string& starts,
                               const std::string& prefix) {
        return Script(name, "echo $$ >> \"" + starts + "\"\n" + prefix + "sleep 30 &\nwait");
    }

    std::string bin_ = dir_ / "bin dir/";
};

std::string Head(const std::string& program, const std::string& parameter, int code) {
    return "Das externe Program '" + program + "' mit dem Parameter '" + parameter + "' hat den Wert '" +
           std::to_string(code) + "' zurueckgemeldet";
}

// The process state letter from /proc, 0 once the process is gone (reaped).
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

}  // namespace

TEST_F(ExternProgramsTest, ReturnValueActions) {
    using enum ExternOutcome;
    const std::string failing = Script("exit3", "exit 3");
    const std::string passing = Script("exit0", "exit 0");
    // Runs after the program under test and leaves a mark only while the mail goes on.
    const std::string marker = Script("mark", "touch \"$1\"");
    const struct {
        int action;
        bool fails;
        ExternOutcome result;
        bool kept;  // both files still in Queue/Temp after the run
        const char* adress;
        const char* subject;
        const char* line;  // after the head line; "" when nothing is logged
        int notices;
    } cases[] = {
        {0, true, GoOn, true, "", "", " - Keine Aktion ist definiert", 0},
        {1, true, ToBad, true, "", "", " - Die Mail wird in den Bad-Mail Ordner verschoben", 1},
        {2, true, GoOn, true, kAdress, "", " - Die Mail wird an 'umleitung@example.test' verschickt", 0},
        {3, true, GoOn, true, "", kTag, " - Dem Betreff der Mail wird '[GEPRUEFT]' hinzugefuegt", 0},
        {4, true, Deleted, false, "", "", " - Die Mail wird geloescht", 0},
        {7, true, ToBad, true, "", "", " - Die Mail wird in den Bad-Mail Ordner verschoben", 1},
        {4, false, GoOn, true, "", "", "", 0},  // exit 0: nothing is deleted
    };
    int number = 0;
    for (const auto& c : cases) {
        const std::string base = "mail-" + std::to_string(number++);
        const std::string seen = bin_ + base + ".seen";
        SCOPED_TRACE("action " + std::to_string(c.action) + (c.fails ? " exit 3" : " exit 0"));
        const Pair pair = StorePair(base);
        ExternList.clear();
        AddProgram(c.fails ? failing : passing, "%s", c.action);
        AddProgram(marker, "\"" + seen + "\"", 0);
        const size_t pending = PendingIncomingMailCount();
        const size_t noticesBefore = notices_.size();

        EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), c.result);

        EXPECT_EQ(fs::exists(pair.mail), c.kept);
        EXPECT_EQ(fs::exists(pair.info), c.kept);
        EXPECT_EQ(fs::exists(seen), c.result == GoOn) << "later programs run only while the mail goes on";
        EXPECT_EQ(PendingIncomingMailCount(), pending) << "handing the pair on is the queue's part";
        if (c.kept) {
            EXPECT_EQ(Modify(pair.info, "Adress"), c.adress);
            EXPECT_EQ(Modify(pair.info, "Subject"), c.subject);
        }
        const std::string head = Head(failing, pair.mail, 3);
        if (*c.line) {
            EXPECT_EQ(InRing("Warnung|" + head + c.line), 1);
        }
        EXPECT_EQ(InRing("zurueckgemeldet"), *c.line ? 1 : 0) << "one line per program";
        EXPECT_EQ(notices_.size() - noticesBefore, static_cast<size_t>(c.notices));
        LogRingIndex = 0;
    }
}

TEST_F(ExternProgramsTest, NoActiveProgramAndTheLastTagWins) {
    const Pair pair = StorePair("mail");
    AddProgram(bin_ + "missing", "%s", 1);
    ExternList.back().Active = 0;
    EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::GoOn);
    EXPECT_EQ(LogRingIndex, 0) << "an inactive program logs nothing";

    const std::string failing = Script("exit1", "exit 1");
    ExternList.clear();
    AddProgram(failing, "%s", 3, "", "[ERST]");
    AddProgram(failing, "%s", 2);
    AddProgram(failing, "%s", 3, "", "[ZWEIT]");
    EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::GoOn);
    EXPECT_EQ(Modify(pair.info, "Subject"), "[ZWEIT]");
    EXPECT_EQ(Modify(pair.info, "Adress"), kAdress);
    EXPECT_EQ(platform::GetPrivateProfileString("Status", "Stage", "", 64, pair.info), "stored");
}

// A redirection or tag that cannot be written ends the mail's way (it would go out
// unredirected or untagged); the caller removes it for a later fetch. A full disk fails
// every mail: the postmaster hears of it once per episode.
TEST_F(ExternProgramsTest, FailedWriteOfActionsTwoAndThreeEndsTheWay) {
    EndIncomingWriteEpisode();  // whatever an earlier test left
    // A folder where the data file belongs: every write of it fails.
    const std::string failing = Script("exit1", "exit 1");
    const std::string later = Script("later", "echo ran > \"$1.later\"");
    for (const int action : {2, 3}) {
        SCOPED_TRACE(action);
        const std::string base = "mail-" + std::to_string(action);
        const Pair pair{ProgramPaths.QueueTempDir + base + ".EML",
                        ProgramPaths.QueueTempDir + base + ".info"};
        WriteFile(pair.mail, "Subject: x\r\n\r\n");
        fs::create_directory(pair.info);
        ExternList.clear();
        AddProgram(failing, "%s", action);
        AddProgram(later, "%s", 0);

        EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::WriteFailed);
        const std::string line = "In die Datendatei '" + pair.info + "' konnte nicht geschrieben werden (";
        EXPECT_EQ(InRing("|" + line), 1);
        EXPECT_TRUE(fs::exists(pair.mail));
        EXPECT_FALSE(fs::exists(pair.mail + ".later")) << "a later program ran";
    }
    EXPECT_EQ(CountNotices("In die Datendatei"), 1);
}

TEST_F(ExternProgramsTest, ActionFourKeepsTheDataFileWhileTheMailFileStays) {
    // A mail "file" that unlink refuses (a folder); as root no permission can refuse it.
    const std::string failing = Script("exit1", "exit 1");
    const Pair pair{ProgramPaths.QueueTempDir + "stuck.EML", ProgramPaths.QueueTempDir + "stuck.info"};
    fs::create_directory(pair.mail);
    WriteFile(pair.info, "[Status]\r\nDownload=1\r\nStage=stored\r\n");
    AddProgram(failing, "%s", 4);

    EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::ToBad)
        << "the pair goes to the bad-mail folder";
    EXPECT_TRUE(fs::exists(pair.info)) << "a data file is never deleted before its mail file";
    const std::string line = "Die Datei '" + pair.mail + "' konnte nicht geloescht werden (";
    EXPECT_EQ(InRing("Warnung|" + line), 1);
    EXPECT_EQ(CountNotices(line), 1);
    EXPECT_EQ(InRing(" - Die Mail wird in den Bad-Mail Ordner verschoben"), 1);
}

TEST_F(ExternProgramsTest, MailPathArrivesAsOneArgument) {
    // Were any shell to see the path, "$(touch x)" would create x in the working folder.
    const std::string out = bin_ + "args";
    const std::string echo = Script("echo", "for a; do printf '[%s]\\n' \"$a\"; done > \"" + out + "\"");
    const Pair pair = StorePair("a b;$(touch x)'\"");
    const std::string cwd = fs::current_path();
    ASSERT_EQ(chdir(bin_.c_str()), 0);
    const struct {
        const char* parameter;
        std::string expected;
    } cases[] = {
        {"%s", "[" + pair.mail + "]\n"},
        {"\"%s\"", "[" + pair.mail + "]\n"},
        {"--in=%s", "[--in=" + pair.mail + "]\n"},
        {"-a %s -b \"%s x\"", "[-a]\n[" + pair.mail + "]\n[-b]\n[" + pair.mail + " x]\n"},
        {"-q", "[-q]\n"},
    };
    for (const auto& c : cases) {
        ExternList.clear();
        AddProgram(echo, c.parameter, 1);
        fs::remove(out);
        EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::GoOn) << c.parameter;
        EXPECT_EQ(ReadFile(out), c.expected) << c.parameter;
    }
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_FALSE(fs::exists(bin_ + "x"));
    EXPECT_FALSE(fs::exists(cwd + "/x"));
}

TEST_F(ExternProgramsTest, ProgramPastTheLimitKeepsRunningAndIsReapedLater) {
    const std::string pidFile = bin_ + "pid";
    const std::string hanging = Script("hang", "echo $$ > \"" + pidFile + "\"; sleep 3; exit 1");
    const std::string seen = bin_ + "seen";
    const Pair pair = StorePair("mail");
    AddProgram(hanging, "%s", 4);  // its late exit code must never delete the mail
    AddProgram(Script("mark", "touch \"$1\""), "\"" + seen + "\"", 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 1), ExternOutcome::GoOn);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "limit 1: two waits of a second";
    EXPECT_LT(waited, std::chrono::milliseconds(2900));

    EXPECT_TRUE(fs::exists(seen)) << "the mail goes on to the next program";
    EXPECT_TRUE(fs::exists(pair.mail));
    EXPECT_TRUE(fs::exists(pair.info));
    const std::string line = "Das externe Program '" + hanging + "' mit dem Parameter '" + pair.mail +
                             "' hat sich nicht zurueckgemeldet (Das Programm hat sich nicht innerhalb der "
                             "definierten Zeitspanne beendet.)";
    EXPECT_EQ(InRing("Warnung|" + line), 1);
    EXPECT_EQ(CountNotices(line), 1);

    const pid_t pid = std::stoi(ReadFile(pidFile));
    EXPECT_NE(ProcessState(pid), 0) << "left running, never killed";
    EXPECT_NE(ProcessState(pid), 'Z');
    // Reaped by the service loop's sweep at each cycle.
    for (int i = 0; i < 500 && ProcessState(pid) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        platform::SweepAbandonedProcesses();
    }
    EXPECT_EQ(ProcessState(pid), 0) << "still in /proc after its end: a zombie";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(fs::exists(pair.mail)) << "its late exit code acts on nothing";
}

TEST_F(ExternProgramsTest, ProgramLogIsCopiedIntoOursAndDeleted) {
    const std::string log = bin_ + "pruefer.log";
    const struct {
        const char* name;
        const char* body;  // writes its log to $1
        std::vector<std::string> lines;
        bool readFails;
    } cases[] = {
        {"lines",
         "printf 'erste Zeile\\n\\nzweite Zeile\\n' > \"$1\"",
         {kLogHead, "erste Zeile", "zweite Zeile"},
         false},
        {"empty", ": > \"$1\"", {kLogHead}, false},
        {"none", "exit 0", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair pair = StorePair(c.name);
        // A log left by an earlier run is gone before the program starts.
        WriteFile(log, "alter Inhalt\n");
        const std::string program = Script(c.name, "test -e \"$1\" && exit 9\n" + std::string(c.body));
        ExternList.clear();
        AddProgram(program, "\"" + log + "\"", 0, log);
        LogRingIndex = 0;
        notices_.clear();

        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::GoOn);
            EXPECT_FALSE(fs::exists(log));
        }
        EXPECT_EQ(InRing("alter Inhalt"), 0);
        EXPECT_EQ(InRing("zurueckgemeldet"), 0) << "the old log was there at the start";
        EXPECT_EQ(InRing("konnte nicht geloescht werden"), 0) << "a missing file needs no deletion";
        if (c.readFails) {
            const std::string line =
                "Das Protkoll '" + log + "' konnte nicht gelesen werden (" + GetSystemErrorText(ENOENT) + ")";
            EXPECT_EQ(InRing("Warnung|" + line), 2);
            EXPECT_EQ(CountNotices(line), 1) << "one notice per episode";
            EXPECT_EQ(InRing(kLogHead), 0);
        } else {
            std::vector<std::string> expected;
            for (int run = 0; run < 2; ++run) {
                expected.push_back("Information|Starten des externen Programmes 'Pruefer 0'");
                for (const std::string& l : c.lines) expected.push_back("Information|" + l);
            }
            EXPECT_EQ(LogRingEntries(), expected);
            EXPECT_TRUE(notices_.empty());
        }
    }
}

// A runaway log is not read whole: only its last 1 MiB, from a line start, and the head
// line says it was cut.
TEST_F(ExternProgramsTest, ALongProgramLogIsCutToItsEnd) {
    const std::string log = dir_ / "long log.txt";
    const Pair pair = StorePair("long");
    const std::string program =
        Script("long", "{ echo ANFANG; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo ENDE; } > \"$1\"");
    AddProgram(program, "\"" + log + "\"", 0, log);
    LogRingIndex = 0;
    EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), ExternOutcome::GoOn);
    EXPECT_EQ(InRing("Information|Inhalt des Protkolls des externen Programmes (gekuerzt auf die letzten "
                     "1048576 Bytes):"),
              1);
    EXPECT_EQ(InRing("Information|ENDE"), 1);
    EXPECT_EQ(InRing("ANFANG"), 0);
    EXPECT_EQ(InRing("xxxx"), 0) << "the cut line is left out";
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(ExternProgramsTest, MissingProgramNoticesOncePerEpisode) {
    const std::string program = bin_ + "pruefer";
    const Pair first = StorePair("first");
    const Pair second = StorePair("second");
    AddProgram(program, "%s", 4);
    auto line = [&](const Pair& pair) {
        return "Das externe Program '" + program + "' mit dem Parameter '" + pair.mail +
               "' konnte nicht gestartet werden (" + GetSystemErrorText(ENOENT) + ")";
    };
    const std::string notice = "Das externe Program '" + program + "'";

    EXPECT_EQ(RunExternProgramsForMail(first.mail, first.info, 5), ExternOutcome::GoOn);
    EXPECT_EQ(RunExternProgramsForMail(second.mail, second.info, 5), ExternOutcome::GoOn);
    EXPECT_EQ(InRing("Warnung|" + line(first)), 1);
    EXPECT_EQ(InRing("Warnung|" + line(second)), 1) << "the line is logged every time";
    EXPECT_EQ(CountNotices(notice), 1) << "the notice once, though the path in the text differs";

    // It ran: the episode is over, and the next fault notices again.
    Script("pruefer", "exit 0");
    EXPECT_EQ(RunExternProgramsForMail(first.mail, first.info, 5), ExternOutcome::GoOn);
    fs::remove(program);
    EXPECT_EQ(RunExternProgramsForMail(first.mail, first.info, 5), ExternOutcome::GoOn);
    EXPECT_EQ(InRing("Warnung|" + line(first)), 2);
    EXPECT_EQ(CountNotices(notice), 2);
    EXPECT_TRUE(fs::exists(first.mail));
}

// Two programs that hang: a stop is not waited out. The running one's process group is
// ended (SIGKILL for what ignores SIGTERM), the next never starts, and the pair stays as
// it was for the recovery at the next start.
TEST_F(ExternProgramsTest, AStopEndsTheRunningProgramAndLeavesThePairAsItWas) {
    constexpr int kGraceMs = 300;
    const struct {
        const char* name;
        const char* prefix;
    } cases[] = {
        {"ends on TERM", ""},
        {"ignores TERM", "trap '' TERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string starts = bin_ + c.name + " starts";
        const std::string program = HangingProgram(c.name, starts, c.prefix);
        const Pair pair = StorePair(c.name);
        ExternList.clear();
        AddProgram(program, "%s", 4);  // no verdict of a program that was ended may delete the mail
        AddProgram(program, "%s", 4);
        LogRingIndex = 0;
        StopRequested = 0;

        ExternOutcome result = ExternOutcome::GoOn;
        const auto took = RunWithStopAfter(
            500, [&] { result = RunExternProgramsForMail(pair.mail, pair.info, 5, kGraceMs); });
        StopRequested = 0;
        EXPECT_EQ(result, ExternOutcome::Stopped);
        // The stop is seen within the wait's second, then at most the grace and a moment.
        EXPECT_LT(took, std::chrono::milliseconds(1000 + kGraceMs + 1000));

        const std::string started = ReadFile(starts);
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.find('\n'), started.size() - 1) << "the second program never starts: " << started;
        const pid_t pid = std::stoi(started);
        EXPECT_EQ(ProcessState(pid), 0) << "reaped";
        EXPECT_TRUE(GroupGoneWithin(pid, 1000)) << "its helper ended with it";

        EXPECT_TRUE(fs::exists(pair.mail));
        EXPECT_EQ(GetMailStage(pair.info), kStageStored);
        EXPECT_EQ(PendingIncomingMailCount(), 0u) << "not handed on as if the programs had finished";
        EXPECT_EQ(InRing("Information|Das externe Program '" + program + "' mit dem Parameter '" + pair.mail +
                         "' wurde beim Beenden des Dienstes abgebrochen"),
                  1);
        EXPECT_EQ(InRing("zurueckgemeldet"), 0);
        EXPECT_TRUE(notices_.empty());
    }
}

// A dropped mail whose programs a stop ended stays in Queue/Temp; the recovery at the next
// start runs the programs on it again and sends it on its way.
TEST_F(ExternProgramsTest, AMailAStopInterruptedIsFinishedByTheNextStartsRecovery) {
    AddProgram(Script("hang", "exec sleep 30"), "%s", 4);
    WriteFile(Temp("dropped.EML"),
              "From: a@example.test\r\nTo: b@example.test\r\nSubject: Hallo\r\n\r\nText\r\n");
    StopRequested = 0;
    SearchUnhandledMails();  // sees it; the next look takes it
    RunWithStopAfter(500, [] { SearchUnhandledMails(); });
    StopRequested = 0;

    const std::vector<std::string> left = FilesUnder(ProgramPaths.QueueTempDir, ".EML");
    ASSERT_EQ(left.size(), 1u);
    const std::string mailFile = left[0];
    EXPECT_EQ(GetMailStage(InfoFileOfMailFile(mailFile)), kStageStored);
    EXPECT_EQ(FilesUnder(ProgramPaths.QueueArchivDir, ".EML").size() +
                  FilesUnder(ProgramPaths.QueueBadDir, ".EML").size(),
              0u);

    // The next start: the same program list, with programs that finish now.
    const std::string seen = bin_ + "seen";
    ExternList.clear();
    AddProgram(Script("mark", "echo \"$1\" >> \"" + seen + "\""), "%s", 0);
    RecoverUnfinishedMails();

    EXPECT_EQ(ReadFile(seen), mailFile + "\n") << "the programs ran on it again";
    EXPECT_EQ(FilesUnder(ProgramPaths.QueueTempDir), std::vector<std::string>{});
    EXPECT_EQ(FilesUnder(ProgramPaths.QueueArchivDir, ".EML").size() +
                  FilesUnder(ProgramPaths.QueueBadDir, ".EML").size(),
              1u);
}

TEST_F(ExternProgramsTest, ChildEndedBySignalTakesNoAction) {
    const struct {
        const char* body;
        int signal;  // 0: an ordinary exit code, which the action follows
        ExternOutcome result;
    } cases[] = {
        {"kill -9 $$", 9, ExternOutcome::GoOn},
        {"kill -TERM $$", 15, ExternOutcome::GoOn},
        {"exit 137", 0, ExternOutcome::Deleted},  // 128 + 9 as an exit code is no signal
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string name = "signal-" + std::to_string(number++);
        const std::string program = Script(name, c.body);
        const Pair pair = StorePair(name);
        ExternList.clear();
        AddProgram(program, "%s", 4);
        const size_t noticesBefore = notices_.size();

        EXPECT_EQ(RunExternProgramsForMail(pair.mail, pair.info, 5), c.result);
        EXPECT_EQ(fs::exists(pair.mail), c.result == ExternOutcome::GoOn);
        EXPECT_EQ(fs::exists(pair.info), c.result == ExternOutcome::GoOn);
        const std::string line = "Das externe Program '" + program + "' mit dem Parameter '" + pair.mail +
                                 "' wurde durch das Signal " + std::to_string(c.signal) + " beendet";
        if (c.signal != 0) {
            EXPECT_EQ(InRing("Warnung|" + line), 1);
            EXPECT_EQ(CountNotices(line), 1);
            EXPECT_EQ(InRing(Head(program, pair.mail, 128 + c.signal)), 0);
        } else {
            EXPECT_EQ(InRing("durch das Signal"), 0);
            EXPECT_EQ(InRing(Head(program, pair.mail, 137) + " - Die Mail wird geloescht"), 1);
            EXPECT_EQ(notices_.size(), noticesBefore);
        }
        LogRingIndex = 0;
    }
}
