// A real crash of the built program: a "console" run killed with SIGSEGV dies of it and
// leaves its crash file and day-log lines; the next run mails the notice, the crash
// notice and the file to a local SMTP listener, and deletes the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigRecords.h"
#include "testsupport/FakeServer.h"
#include "testsupport/ProgramFolder.h"
#include "testsupport/QuotedPrintable.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLimitMs = 20000;

// Takes any number of SMTP sessions, one after another, and keeps each mail's envelope
// and text.
class SmtpSink {
  public:
    struct Mail {
        std::string from;
        std::vector<std::string> to;
        std::string data;
    };

    SmtpSink() : thread_([this] { Serve(); }) {}
    ~SmtpSink() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return listener_.Port(); }
    std::vector<Mail> Mails() {
        std::lock_guard lock(lock_);
        return mails_;
    }

  private:
    void Serve() {
        while (!stop_) {
            const int fd = listener_.Accept(std::chrono::milliseconds(100));
            if (fd < 0) continue;
            Session(fd);
            close(fd);
        }
    }
    void Session(int fd) {
        using testsupport::ReadLine;
        using testsupport::SendAll;
        SendAll(fd, "220 sink ESMTP\r\n");
        Mail mail;
        for (;;) {
            const std::string line = ReadLine(fd);
            if (line.empty()) return;
            const std::string verb = line.substr(0, 4);
            if (verb == "MAIL") {
                mail = Mail{};
                mail.from = line;
                SendAll(fd, "250 OK\r\n");
            } else if (verb == "RCPT") {
                mail.to.push_back(line);
                SendAll(fd, "250 OK\r\n");
            } else if (verb == "DATA") {
                SendAll(fd, "354 go on\r\n");
                std::string data;
                while (!data.ends_with("\r\n.\r\n")) {
                    const std::string part = ReadLine(fd);
                    if (part.empty()) return;
                    data += part;
                }
                mail.data = data;
                {
                    std::lock_guard lock(lock_);
                    mails_.push_back(mail);
                }
                SendAll(fd, "250 queued\r\n");
            } else if (verb == "QUIT") {
                SendAll(fd, "221 bye\r\n");
                return;
            } else {
                SendAll(fd, "250 sink\r\n");
            }
        }
    }

    testsupport::Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Mail> mails_;
    std::thread thread_;
};

// The sink as the SMTP server; the send interval so long that only the first cycle's
// (empty) send run happens. `traceToFile`: the trace goes to Debug/ too, to be watched.
void WriteConfiguration(const std::string& dir, int smtpPort, const std::string& postmaster,
                        const std::string& report, bool traceToFile = false) {
    WriteIdleConfiguration(dir, "Testpostfach", "Sink", smtpPort, [&](ConfigStructTag& config) {
        config.Postmaster = postmaster;
        config.ReportAddress = report;
        config.ActiveUlmtor = 1;
        config.Global = traceToFile ? 1 : 0;
    });
}

std::vector<std::string> CrashFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".crash") names.push_back(entry.path().filename());
    return names;
}

// The mail's text after its header, decoded.
std::string Body(const std::string& data) {
    const size_t at = data.find("\r\n\r\n");
    return at == std::string::npos ? "" : DecodeQuotedPrintable(data.substr(at + 4));
}

// The mail's subject, unfolded.
std::string Subject(const std::string& data) {
    const size_t at = data.find("\r\nSubject:");
    if (at == std::string::npos) return "";
    std::string subject;
    size_t position = at + 10;
    for (;;) {
        const size_t end = data.find("\r\n", position);
        subject += data.substr(position, end - position);
        if (end == std::string::npos || (data[end + 2] != ' ' && data[end + 2] != '\t')) break;
        position = end + 2;
    }
    const size_t first = subject.find_first_not_of(' ');
    return first == std::string::npos ? "" : subject.substr(first);
}

TEST(CrashProgramTest, ASegfaultLeavesItsCrashFileAndTheNextStartMailsIt) {
    SmtpSink sink;
    ProgramFolder folder("zorvan crash");
    ASSERT_NO_FATAL_FAILURE(
        WriteConfiguration(folder.Dir(), sink.Port(), "pm@firma.example", "report@maker.example", true));

    std::string before;
    std::string after;
    size_t mailsBefore = 0;
    {
        ConsoleRun run(folder, "");
        ASSERT_TRUE(run.Started()) << run.StartError();
        ASSERT_TRUE(WaitUntil([&] { return folder.CrashKey() == 1; }, kLimitMs)) << run.Output();
        // A whole cycle of the loop and its wait, so that its markers are in the trace.
        ASSERT_TRUE(
            WaitUntil([&] { return folder.Trace().find("'Debug C8b'") != std::string::npos; }, kLimitMs))
            << run.Output();
        before = LocalDay("%y%m%d %H%M%S");
        mailsBefore = sink.Mails().size();
        ASSERT_EQ(0, kill(run.Pid(), SIGSEGV));
        // Looked at without reaping: the guard reaps it.
        siginfo_t info{};
        ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(run.Pid()), &info, WEXITED | WNOWAIT))
            << strerror(errno);
        after = LocalDay("%y%m%d %H%M%S");
        EXPECT_TRUE(info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) << info.si_code << run.Output();
        EXPECT_EQ(info.si_status, SIGSEGV);
        int exitCode = 0;
        EXPECT_TRUE(run.WaitExit(kLimitMs, &exitCode));
        EXPECT_NE(run.Err().find("Der Dienst ist abgestuerzt"), std::string::npos) << run.Output();
    }

    const std::vector<std::string> files = CrashFilesIn(folder.Dir());
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    EXPECT_TRUE(std::regex_match(name, std::regex("\\d{6} \\d{6}\\.crash"))) << name;
    // The handler's hand-made local time.
    EXPECT_LE(before + ".crash", name);
    EXPECT_GE(after + ".crash", name);
    const std::string content = ReadFile(folder / name);
    EXPECT_NE(content.find("Debug C"), std::string::npos) << content.substr(0, 2000);
    EXPECT_TRUE(content.ends_with("\r\n"));
    EXPECT_EQ(folder.CrashKey(), 1);

    const std::string dayLog = folder.DayLog();
    EXPECT_NE(dayLog.find("\tInformation\t" + std::string(80, '*') + "\r\n"), std::string::npos);
    EXPECT_NE(dayLog.find("\tInformation\tDer Dienst ist abgestuerzt\r\n"), std::string::npos) << dayLog;
    EXPECT_NE(dayLog.find("\tInformation\tInformationen ueber den Absturz werden in der Datei '" +
                          (folder / name) + "' gespeichert\r\n"),
              std::string::npos)
        << dayLog;
    EXPECT_TRUE(std::regex_search(
        dayLog,
        std::regex(
            "\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\tFehler\\tDer Dienst ist abgestuerzt\\r\\n")))
        << dayLog;
    EXPECT_EQ(sink.Mails().size(), mailsBefore) << "nothing goes out of the crashed process";

    // The next start: the notice to the postmaster, the crash notice and the file to the
    // report address, the file gone.
    ConsoleRun again(folder, "");
    ASSERT_TRUE(again.Started()) << again.StartError();
    ASSERT_TRUE(WaitUntil(
        [&] { return sink.Mails().size() >= mailsBefore + 3 && !fs::exists(folder / name); }, kLimitMs))
        << sink.Mails().size() << again.Output();
    EXPECT_EQ(folder.CrashKey(), 1);
    // A clean stop ends the episode: the next start is no crash. Counted after it, so that
    // a mail sent twice would show.
    EXPECT_EQ(0, again.Stop()) << again.Output();
    EXPECT_EQ(folder.CrashKey(), 0);
    const std::vector<SmtpSink::Mail> all = sink.Mails();
    const std::vector<SmtpSink::Mail> mails(all.begin() + static_cast<long>(mailsBefore), all.end());
    ASSERT_EQ(mails.size(), 3u) << Subject(mails[0].data) << " / " << Subject(mails.back().data);
    EXPECT_TRUE(Subject(mails[0].data).ends_with(" - Der Dienst ist abgestuerzt")) << mails[0].data;
    // Its log tail names the crash file.
    EXPECT_NE(Body(mails[0].data)
                  .find("Informationen ueber den Absturz werden in der Datei '" + (folder / name) +
                        "' gespeichert"),
              std::string::npos);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"RCPT TO:<pm@firma.example>\r\n"});
    EXPECT_TRUE(std::regex_match(Subject(mails[1].data), std::regex("Zorvan Crash 0\\.6320 \\d{6} \\d{6}")))
        << mails[1].data;
    EXPECT_EQ(Subject(mails[2].data), Subject(mails[1].data) + " Detail");
    const std::string detail = Body(mails[2].data);
    EXPECT_NE(detail.find("Dateiname: " + (folder / name)), std::string::npos) << detail;
    EXPECT_NE(detail.find("Debug C"), std::string::npos);
    for (int i : {1, 2}) {
        EXPECT_EQ(mails[i].from, "MAIL FROM:<pm@firma.example>\r\n");
        EXPECT_EQ(mails[i].to, std::vector<std::string>{"RCPT TO:<report@maker.example>\r\n"});
    }
    EXPECT_NE(folder.LogRing().find("Zorvan wird nach einem Absturz erneut ausgefuehrt"), std::string::npos);
}

// A crash in the start-up is reported at the next start; one at every start (the service
// manager restarts every two seconds) once for the whole episode, with a bounded number of
// crash files left; a start that completed its first cycle ends the episode, and a later
// crash is reported again.
TEST(CrashProgramTest, ACrashAtEveryStartIsReportedOnceAndALaterOneAgain) {
    SmtpSink sink;
    ProgramFolder folder("zorvan crash start");
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration(folder.Dir(), sink.Port(), "pm@firma.example", ""));
    // The crash notices sent (one per report; a start-up crash of this kind leaves no file).
    const auto notices = [&] {
        size_t count = 0;
        for (const SmtpSink::Mail& mail : sink.Mails())
            if (std::regex_match(Subject(mail.data), std::regex("Zorvan Crash [0-9.]+ \\d{6} \\d{6}")))
                ++count;
        return count;
    };
    // Ends in the start-up clean-up, after the crash reports of the first load.
    const auto crashingStart = [&](const std::string& what) {
        ConsoleRun run(folder, "start-cleanup");
        ASSERT_TRUE(run.Started()) << run.StartError();
        int exitCode = -1;
        ASSERT_TRUE(run.WaitExit(kLimitMs, &exitCode)) << what << run.Output();
        EXPECT_EQ(exitCode, 86) << what << run.Output();
    };

    ASSERT_NO_FATAL_FAILURE(crashingStart("the first start"));
    EXPECT_EQ(folder.CrashKey(), 1);
    EXPECT_EQ(notices(), 0u);
    // The next start reports it, and crashes the same way.
    ASSERT_NO_FATAL_FAILURE(crashingStart("the first restart"));
    EXPECT_EQ(notices(), 1u);

    // Crash files of many more crashes; the repeats send nothing and keep only a few.
    for (int i = 0; i < 30; ++i) WriteFile(folder / ("261214 10" + std::to_string(1000 + i) + ".crash"), "x");
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(crashingStart("a repeat"));
    EXPECT_EQ(notices(), 1u);
    EXPECT_LE(CrashFilesIn(folder.Dir()).size(), 10u);
    EXPECT_EQ(CountOccurrences(folder.DayLog(), "der Absturz wurde bereits gemeldet"), 3u);

    // A start that completes its first cycle ends the episode (still sends nothing itself);
    // its later crash is reported by the next start.
    {
        ConsoleRun run(folder, "");
        ASSERT_TRUE(run.Started()) << run.StartError();
        const std::string mark = folder / "zorvan.CrashDetect";
        ASSERT_TRUE(WaitUntil([&] { return !IniSection(mark, "system").contains("reported"); }, kLimitMs))
            << ReadFile(mark) << run.Output();
        EXPECT_EQ(notices(), 1u);
        ASSERT_EQ(0, kill(run.Pid(), SIGKILL));
        int exitCode = 0;
        EXPECT_TRUE(run.WaitExit(kLimitMs, &exitCode));
    }
    ConsoleRun again(folder, "");
    ASSERT_TRUE(again.Started()) << again.StartError();
    EXPECT_TRUE(WaitUntil([&] { return notices() == 2; }, kLimitMs)) << again.Output();
    EXPECT_EQ(0, again.Stop()) << again.Output();
    EXPECT_EQ(folder.CrashKey(), 0);
}

}  // namespace
