// The built service program as a black box. Every test copies Zorvan_Service and the
// language file into a fresh program folder (whose name holds a blank) and runs that copy.
//
// The service backend is forced to "direct" and the variables a service manager sets are
// removed, so nothing here ever reaches systemd, also when the tests run as root. Every
// wait is a bounded poll, and every process a test starts is killed and reaped when the
// test ends, whatever failed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigRecords.h"
#include "foundation/LogEntry.h"
#include "platform/ControlSocket.h"
#include "platform/Ini.h"
#include "platform/InstanceLock.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "testsupport/ProgramFolder.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;
using platform::ServiceState;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Mailbox description written into every configuration here and looked for again in the "Abrufen
// der Emails fuer '...'" day-log line, so both uses must stay the same text.
constexpr const char* kMailbox = "Testpostfach";
// Upper bound in milliseconds for each poll loop and for each program run unless a test passes its
// own limit, as the uninstall test does with 30000.
constexpr int kLimitMs = 15000;
// Prefix of each test's ProgramFolder; it contains a blank, so every path built from it has a
// space in it.
constexpr const char* kFolderPrefix = "zorvan service";

// The programs started here inherit this process's environment: the direct backend, and
// nothing that makes a run believe a service manager started it.
void UseDirectBackendOnly() {
    // Overwrite is 1, so a backend value inherited from the caller's environment is replaced
    // rather than kept.
    setenv(platform::kServiceBackendVariable, "direct", 1);
    // unsetenv on a variable that is not set is no error, so this can run any number of times,
    // once per test.
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID", platform::kServiceManagerVariable})
        unsetenv(name);
}

// Whether one line of `text` holds every one of `parts`.
bool HasLineWith(const std::string& text, const std::vector<std::string>& parts) {
    // Splits on '\n' only; an empty `text` never enters the loop and gives false even for an empty
    // `parts`. Example: "a\nb c" with {"b","c"} fails on "a", then start is 2 and "b c" matches.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a trailing newline is still checked, up to the end of the text.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return line.find(part) != std::string::npos; }))
            return true;
        // After the last line `end` equals the size, so `start` passes the size and the loop ends.
        start = end + 1;
    }
    return false;
}

// One active mailbox and one SMTP server, both on a closed local port.
void WriteConfiguration(const std::string& dir, int debugGlobal) {
    // Tests that read folder.Trace() pass 1 for `debugGlobal`; the others pass 0.
    WriteIdleConfiguration(dir, kMailbox, "Testserver", 1,
                           [&](ConfigStructTag& config) { config.Global = debugGlobal; });
}

// Stays with `ended` false and `exitCode` -1 when the pipes or the start fail, or when the child
// is not reaped within the limit.
struct Outcome {
    bool ended = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end (killed after `limitMs`), with its output captured.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                   int limitMs = kLimitMs) {
    Outcome outcome;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these pipe ends from being inherited by any program; the write ends
    // reach the child only as the SpawnOptions descriptors.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return outcome;
    // If the second pipe fails, the first pair is closed before returning so no descriptor is left
    // open.
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return outcome;
    }
    platform::SpawnOptions options;
    options.devNullStdio = true;
    options.stdoutFd = outPipe[1];
    options.stderrFd = errPipe[1];
    pid_t pid = -1;
    const int started = platform::StartProcess(program, arguments, &pid, options);
    // The parent must drop its own write ends at once: while it holds one, read() never returns 0
    // and the loop would only end at the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    // StartProcess returns an errno value here, which strerror turns into text for `err`; `ended`
    // stays false.
    if (started != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        outcome.err = std::string("start failed: ") + strerror(started);
        return outcome;
    }
    ChildGuard child(pid);
    // One deadline covers both the reading and the wait for the exit below.
    const auto end = SteadyClock::now() + std::chrono::milliseconds(limitMs);
    // A finished pipe gets fd -1, which poll ignores; the loop ends once both are -1.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // Recomputed each round, so the deadline breaks the loop even while the child keeps its
        // output open.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
        if (left <= 0) break;
        // The poll waits at most 100 ms so the deadline is checked often; EINTR only retries, any
        // other poll error ends the reading.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents; the read then returns 0 and the pipe is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    // Pipes still open after the deadline are closed here.
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    // Whatever time is left goes to the wait; it is clamped to 0, e.g. a 15000 ms limit spent
    // after 15020 ms gives -20, hence 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    // `ended` is true only if the child was reaped within the remaining time, which also fills
    // `exitCode`.
    outcome.ended = child.WaitExit(static_cast<int>(std::max<long long>(left, 0)), &outcome.exitCode);
    return outcome;
}

// Text for failure messages; std::to_string on the bool shows `ended` as 0 or 1.
std::string Describe(const Outcome& outcome) {
    return "ended " + std::to_string(outcome.ended) + ", exit " + std::to_string(outcome.exitCode) +
           "\nstdout: " + outcome.out + "\nstderr: " + outcome.err;
}

// Every process still running the program copy: what a direct-backend start spawned is
// not ours to wait for (the manager's reaper takes it), so it is found by its executable.
std::vector<pid_t> ProcessesRunning(const std::string& program) {
    // Matches /proc/<pid>/exe against the canonical program path, so a copy in another test's
    // folder is never picked up.
    std::vector<pid_t> pids;
    std::error_code error;
    const fs::path wanted = fs::canonical(program, error);
    // If the program path no longer resolves, the list is empty and nothing is matched.
    if (error) return pids;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are process folders; names such as "self" are skipped, which also
        // makes the stol below safe.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
        // Processes whose exe link cannot be read are skipped rather than failing the scan.
        if (!linkError && exe == wanted) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// Kills, at the end of a test, whatever still runs the program copy of that test.
class ServiceKiller {
  public:
    explicit ServiceKiller(std::string program) : program_(std::move(program)) {}
    ~ServiceKiller() {
        // kill results are not checked: a process that ended between the scan and the kill is
        // simply gone.
        for (pid_t pid : ProcessesRunning(program_)) kill(pid, SIGKILL);
        WaitUntil([&] { return ProcessesRunning(program_).empty(); }, 5000);
    }
    ServiceKiller(const ServiceKiller&) = delete;
    ServiceKiller& operator=(const ServiceKiller&) = delete;

  private:
    std::string program_;
};

// Asks the control socket for the state and learns from SO_PEERCRED who serves it.
bool AskStatus(const std::string& socketPath, pid_t* servingPid, std::string* reply) {
    // SO_PEERCRED on the connected client end yields the credentials of the process serving the
    // socket, so the tests learn which process answers, e.g. the console run itself.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most size-1 bytes; the zeroed `address{}` supplies the terminator.
    strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Each later step runs only if `ok` still holds, while `reply` is cleared whatever failed.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    ok = ok && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    // The request ends with a newline; the reply is read byte by byte up to the first '\n', with
    // '\r' dropped, so "OK RUNNING\r\n" yields "OK RUNNING".
    const std::string request = platform::FormatStatusRequest() + "\n";
    ok = ok && write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    reply->clear();
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        // Each byte may take up to 3000 ms; a timeout, or an end of stream before the newline,
        // counts as failure.
        if (poll(&p, 1, 3000) <= 0) {
            ok = false;
            break;
        }
        char c;
        if (read(fd, &c, 1) != 1) {
            ok = false;
            break;
        }
        if (c == '\n') break;
        if (c != '\r') *reply += c;
    }
    close(fd);
    // `servingPid` is written only on success, so callers start it at -1.
    if (ok) *servingPid = peer.pid;
    return ok;
}

// Signal 0 only probes; ESRCH means no such process, while EPERM counts as still there. An exited
// process not yet reaped still accepts the probe.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Exact stdout for every rejected argument; tests compare it byte for byte.
const std::string kUsage = "Unbekannter Parameter\n\nGueltige Paramter sind 'install' und 'uninstall'\n\n";

// ---- The argument table --------------------------------------------------------------------

TEST(ServiceProgram, WithoutArgumentOrWithAWrongOneItOnlyPrints) {
    // setenv changes this whole test process, and each test sets it again itself so no test
    // depends on running after another.
    UseDirectBackendOnly();
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        int exitCode;
    };
    // Only the first argument is judged: a near miss, an empty string or "--help" prints the usage
    // and exits 255, even when "install" comes second.
    const Case cases[] = {
        {{}, "Dieses Programm ist ein Dienst und kann nicht direkt gestartet werden.\n", 0},
        {{"instal"}, kUsage, 255},
        {{"installieren"}, kUsage, 255},
        {{"uninstal", "install"}, kUsage, 255},
        {{"consol"}, kUsage, 255},
        {{""}, kUsage, 255},
        {{"--help"}, kUsage, 255},
    };
    // One folder serves all cases, since none of them may create the zorvan.Service record.
    ProgramFolder folder(kFolderPrefix);
    for (const Case& c : cases) {
        const std::string shown = c.arguments.empty() ? "(none)" : "'" + c.arguments[0] + "'";
        const auto started = SteadyClock::now();
        const Outcome outcome = RunProgram(folder.Program(), c.arguments);
        // Each run must end within 5 s, well below kLimitMs, so a run that waits instead of
        // printing fails here.
        EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5)) << shown;
        ASSERT_TRUE(outcome.ended) << shown << "\n" << Describe(outcome);
        EXPECT_EQ(c.exitCode, outcome.exitCode) << shown;
        EXPECT_EQ(c.out, outcome.out) << shown;
        EXPECT_FALSE(fs::exists(folder / "zorvan.Service")) << shown;
    }
}

// The cases show the keyword matched in any case and any argument after it ignored, e.g. "Install"
// "uninstall" installs.
TEST(ServiceProgram, InstallAndUninstallAnyCaseWithArgumentsBehindIgnored) {
    UseDirectBackendOnly();
    struct Case {
        std::vector<std::string> install;
        std::vector<std::string> uninstall;
    };
    const Case cases[] = {
        {{"install"}, {"uninstall"}},
        {{"INSTALL"}, {"UNINSTALL"}},
        {{"Install", "uninstall"}, {"UnInstall", "install"}},
    };
    // Expected outputs are built with the platform's error texts, so they follow whatever those
    // constants hold.
    const std::string installed = "Der Dienst wurde erfolgreich installiert\n";
    const std::string exists = std::string(
                                   "Der Dienst konnte nicht erfolgreich installiert werden (Fehler beim "
                                   "Erstellen des Dienste (") +
                               platform::kServiceExistsText + "))\n";
    const std::string removed = "Der Dienst wurde erfolgreich deinstalliert\n";
    const std::string missing = std::string(
                                    "Der Dienst konnte nicht erfolgreich diinstalliert werden (Fehler "
                                    "beim Zugriff auf den Dienste (") +
                                platform::kServiceNotInstalledText + "))\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.install[0]);
        // A fresh folder per case, so the first install always finds no record.
        ProgramFolder folder(kFolderPrefix);
        const std::string record = folder / "zorvan.Service";

        Outcome outcome = RunProgram(folder.Program(), c.install);
        EXPECT_EQ(0, outcome.exitCode) << Describe(outcome);
        EXPECT_EQ(installed, outcome.out);
        ASSERT_TRUE(fs::exists(record));
        // The record keeps the resolved path of the program copy, blank included.
        EXPECT_EQ(fs::canonical(folder.Program()).string(),
                  platform::GetPrivateProfileString("Service", "ProgramPath", "", 4096, record));
        EXPECT_EQ("1", platform::GetPrivateProfileString("Service", "AutoStart", "", 16, record));
        EXPECT_NE(std::string::npos, folder.LogRing().find("Der Dienst wurde installiert"));

        // A second install fails with exit 255 and the exists text, and the record stays.
        outcome = RunProgram(folder.Program(), c.install);
        EXPECT_EQ(255, outcome.exitCode) << Describe(outcome);
        EXPECT_EQ(exists, outcome.out);
        EXPECT_TRUE(fs::exists(record));

        outcome = RunProgram(folder.Program(), c.uninstall);
        EXPECT_EQ(0, outcome.exitCode) << Describe(outcome);
        EXPECT_EQ(removed, outcome.out);
        EXPECT_FALSE(fs::exists(record));
        // That line belongs to the removal of a running service only.
        EXPECT_EQ(std::string::npos, folder.LogRing().find("Der Dienst wurde deinstalliert"));
        // The day log must not get that line either.
        EXPECT_EQ(std::string::npos, folder.DayLog().find("Der Dienst wurde deinstalliert"));

        // Uninstalling again fails with the not-installed text.
        outcome = RunProgram(folder.Program(), c.uninstall);
        EXPECT_EQ(255, outcome.exitCode) << Describe(outcome);
        EXPECT_EQ(missing, outcome.out);
    }
}

// The texts of a log ring's entries, oldest first: from the entry after "current" round to it.
std::vector<std::string> RingInOrder(const std::string& ringFile) {
    platform::IniForget(ringFile);
    // A missing "current" gives -1, so reading starts at key 0. With "current" 5, keys 6 up to
    // kLogRingSize-1, then 0 to 5 are read, the newest last.
    const int current = platform::GetPrivateProfileInt("Log", "current", -1, ringFile);
    std::vector<std::string> texts;
    for (int step = 1; step <= kLogRingSize; ++step) {
        const std::string key = std::to_string((current + step) % kLogRingSize);
        const std::string entry = platform::GetPrivateProfileString("Log", key, "<none>", 4096, ringFile);
        // Keys not yet written are skipped, so a ring that is not full yields only its written
        // entries.
        if (entry == "<none>") continue;
        // An entry reads "time|level|text"; the text after the second '|' is kept. With fewer than
        // two bars the whole entry is kept, and a trailing bar gives an empty text.
        const size_t bar = entry.find('|', entry.find('|') + 1);
        texts.push_back(bar == std::string::npos ? entry : entry.substr(bar + 1));
    }
    return texts;
}

// Install and uninstall runs beside a run that holds the program folder's instance lock (as
// the service does) write nothing into its log ring: the lines go to syslog only.
TEST(ServiceProgram, InstallAndUninstallBesideARunningServiceLeaveItsLogRingAlone) {
    UseDirectBackendOnly();
    ProgramFolder folder(kFolderPrefix);
    // The ring is seeded with one entry in the ring format and "current" on it, so any write by
    // the runs would change the bytes.
    const std::string ring = folder / "zorvan.log";
    const std::string ringText =
        "[Log]\r\n0=01.01.26 10:00:00|Information|Zeile des Dienstes\r\ncurrent=0\r\n";
    {
        std::ofstream out(ring, std::ios::binary);
        out << ringText;
    }
    // The test process itself takes the folder's instance lock, so the install and uninstall runs
    // find it held.
    platform::InstanceLock service(folder / "zorvan.lock");
    ASSERT_TRUE(service.Acquire());

    Outcome outcome = RunProgram(folder.Program(), {"install"});
    EXPECT_TRUE(outcome.ended) << Describe(outcome);
    // The ring must be byte for byte as seeded.
    EXPECT_EQ(ringText, folder.LogRing()) << Describe(outcome);
    outcome = RunProgram(folder.Program(), {"uninstall"});
    EXPECT_TRUE(outcome.ended) << Describe(outcome);
    EXPECT_EQ(ringText, folder.LogRing()) << Describe(outcome);

    // Once nobody holds it, the lines go into the ring after the service's.
    service.Release();
    // Removing the record makes the next install a first install, so it must succeed with exit 0.
    std::filesystem::remove(folder / "zorvan.Service");
    outcome = RunProgram(folder.Program(), {"install"});
    EXPECT_EQ(0, outcome.exitCode) << Describe(outcome);
    // The seeded line stays first, the install's line follows it, then an entry with empty text.
    EXPECT_EQ((std::vector<std::string>{"Zeile des Dienstes", "Der Dienst wurde installiert", ""}),
              RingInOrder(ring));
}

// Fetch now and send now, each over the control socket `socket` and as a signal to `pid`: a
// fetch runs the mailbox at once and a send run after it, a send runs the timed send run
// and no mailbox. The run writes the function trace.
void ExpectFetchAndSendNow(const ProgramFolder& folder, pid_t pid, const std::string& socket) {
    const std::string fetching = std::string("Abrufen der Emails fuer '") + kMailbox + "'";
    const std::string fetchSignal = "Es wurde das Signal zum abholen von Mails empfangen";
    const std::string sendSignal = "Es wurde das Signal zum versenden von Mails empfangen";
    // An ASSERT here only leaves this lambda; ASSERT_NO_FATAL_FAILURE around trigger.fire() is
    // what stops the helper.
    const auto control = [&](uint32_t code) {
        std::string reply;
        ASSERT_EQ(0,
                  platform::ControlSocketRequest(socket, platform::FormatControlRequest(code), &reply, 3000))
            << code;
        EXPECT_EQ("OK RUNNING", reply) << code;
    };
    struct Trigger {
        const char* name;
        std::function<void()> fire;
        bool fetch;
    };
    // Each request comes once over the socket and once as a signal: SIGUSR1 for fetch, SIGUSR2 for
    // send.
    const Trigger triggers[] = {
        {"CONTROL 128", [&] { control(platform::kServiceControlPop); }, true},
        {"SIGUSR1", [&] { ASSERT_EQ(0, kill(pid, SIGUSR1)); }, true},
        {"CONTROL 129", [&] { control(platform::kServiceControlSmtp); }, false},
        {"SIGUSR2", [&] { ASSERT_EQ(0, kill(pid, SIGUSR2)); }, false},
    };
    // All counts are taken before each trigger, so every check measures only the rise that trigger
    // caused.
    for (const Trigger& trigger : triggers) {
        SCOPED_TRACE(trigger.name);
        const std::string before = folder.DayLog();
        const std::string traceBefore = folder.Trace();
        const size_t runs = CountOccurrences(before, fetching);
        const size_t fetchSignals = CountOccurrences(before, fetchSignal);
        const size_t sendSignals = CountOccurrences(before, sendSignal);
        const size_t timedSends = CountOccurrences(traceBefore, "'Debug C6'");
        const size_t sendsAfterRuns = CountOccurrences(traceBefore, "'Debug A1'");
        ASSERT_NO_FATAL_FAILURE(trigger.fire());
        if (trigger.fetch) {
            // The mailbox is due at once, and its run is followed by a send run.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    // Both the mailbox line and the 'Debug A1' trace count must rise before the
                    // exact counts are checked.
                    return CountOccurrences(folder.DayLog(), fetching) > runs &&
                           CountOccurrences(folder.Trace(), "'Debug A1'") > sendsAfterRuns;
                },
                kLimitMs))
                << folder.DayLog();
            const std::string log = folder.DayLog();
            // Exactly one more mailbox run and one more fetch-signal line, and no send-signal
            // line.
            EXPECT_EQ(runs + 1, CountOccurrences(log, fetching));
            EXPECT_EQ(fetchSignals + 1, CountOccurrences(log, fetchSignal));
            EXPECT_EQ(sendSignals, CountOccurrences(log, sendSignal));
        } else {
            // The timed send run comes at once, and no mailbox runs.
            ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(folder.Trace(), "'Debug C6'") > timedSends; },
                                  kLimitMs))
                << folder.DayLog();
            const std::string log = folder.DayLog();
            // Exactly one more 'Debug C6' trace line and one more send-signal line, and no mailbox
            // run.
            EXPECT_EQ(timedSends + 1, CountOccurrences(folder.Trace(), "'Debug C6'"));
            EXPECT_EQ(sendSignals + 1, CountOccurrences(log, sendSignal));
            EXPECT_EQ(runs, CountOccurrences(log, fetching));
        }
    }
}

// ---- "console" -----------------------------------------------------------------------------

TEST(ServiceProgram, ConsoleRunStopsCleanlyOnSigtermAndSigint) {
    UseDirectBackendOnly();
    // Each stop signal gets its own fresh folder and run.
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stopSignal));
        ProgramFolder folder(kFolderPrefix);
        ASSERT_NO_FATAL_FAILURE(WriteConfiguration(folder.Dir(), 0));
        // Taken before the start so that a run crossing midnight still matches one of the two days
        // checked below.
        const std::string firstDay = LocalDay("%Y%m%d");
        ConsoleRun console(folder, "");
        ASSERT_TRUE(console.Started()) << console.StartError();
        const pid_t pid = console.Pid();

        // The first cycle has loaded the configuration once it marks the run as running.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return folder.CrashKey() == 1 &&
                       folder.DayLog().find("Naechste Laufzeit fuer das Postfach") != std::string::npos;
            },
            kLimitMs))
            << folder.DayLog() << console.Output();
        EXPECT_NE(std::string::npos, folder.DayLog().find("Der Dienst wurde gestartet"));

        // One run per program folder.
        const Outcome second = RunProgram(folder.Program(), {"console"});
        EXPECT_TRUE(second.ended) << Describe(second);
        EXPECT_EQ(255, second.exitCode) << Describe(second);
        EXPECT_NE(std::string::npos,
                  second.err.find("Der Dienst wird in diesem Verzeichnis bereits ausgefuehrt ('" +
                                  folder.Dir() + "')"))
            << Describe(second);
        EXPECT_FALSE(Gone(pid)) << "the second run must leave the first one running";

        const auto stopAt = SteadyClock::now();
        // The stop must end the run within 5 s with exit code 0.
        ASSERT_EQ(0, kill(pid, stopSignal));
        int exitCode = -1;
        ASSERT_TRUE(console.WaitExit(kLimitMs, &exitCode)) << console.Output();
        EXPECT_LT(SteadyClock::now() - stopAt, std::chrono::seconds(5));
        EXPECT_EQ(0, exitCode) << console.Output();
        // The console shows the log lines (stdout is a file here, so only at the end for sure).
        EXPECT_NE(std::string::npos, console.Out().find("Der Dienst wurde beendet")) << console.Output();

        // The end steps ran: a clean stop, today's counters written, the lines in order.
        EXPECT_EQ(0, folder.CrashKey());
        // Either the starting or the ending day may hold the written counters.
        const auto days = platform::GetPrivateProfileSectionNames(folder / "zorvan.Statistic");
        const std::string lastDay = LocalDay("%Y%m%d");
        EXPECT_TRUE(std::find(days.begin(), days.end(), firstDay) != days.end() ||
                    std::find(days.begin(), days.end(), lastDay) != days.end())
            << ReadFile(folder / "zorvan.Statistic");
        const std::string log = folder.DayLog();
        size_t at = 0;
        for (const char* line :
             {"Der Dienst wurde gestartet", "Debug SERVICE_CONTROL_SHUTDOWN / SERVICE_CONTROL_STOP",
              "Das Programm wurde beendet", "Der Dienst wurde beendet"}) {
            // Each search starts where the previous line was found, so the lines must appear in
            // this order.
            at = log.find(line, at);
            ASSERT_NE(std::string::npos, at) << "missing or out of order: " << line << "\n" << log;
        }
        // The control socket file must be removed by the run's end.
        EXPECT_FALSE(fs::exists(folder / "zorvan.control")) << "the control socket ends with the run";
    }
}

// A console run (the demo's) takes the service's requests: fetch now and send now as
// signals and over the control socket, and the status query.
TEST(ServiceProgram, ConsoleRunFetchesAndSendsNowOnRequest) {
    UseDirectBackendOnly();
    ProgramFolder folder(kFolderPrefix);
    // 1 here because the helper below counts trace lines.
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration(folder.Dir(), 1));
    ConsoleRun console(folder, "");
    ASSERT_TRUE(console.Started()) << console.StartError();
    const std::string socket = folder / "zorvan.control";
    // The first cycle has loaded the configuration and made its one timed send run.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return CountOccurrences(folder.Trace(), "'Debug C6'") >= 1 &&
                   folder.DayLog().find("Naechste Laufzeit fuer das Postfach") != std::string::npos;
        },
        kLimitMs))
        << folder.DayLog() << console.Output();
    pid_t pid = -1;
    std::string reply;
    // The peer pid must be the console run's own, so that run serves the socket.
    ASSERT_TRUE(AskStatus(socket, &pid, &reply)) << console.Output();
    EXPECT_EQ("OK RUNNING", reply);
    EXPECT_EQ(console.Pid(), pid);

    // The helper uses ASSERT in a void function; this wrapper turns its fatal failures into an end
    // of this test.
    ASSERT_NO_FATAL_FAILURE(ExpectFetchAndSendNow(folder, console.Pid(), socket)) << console.Output();

    ASSERT_EQ(0, kill(console.Pid(), SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(console.WaitExit(kLimitMs, &exitCode)) << console.Output();
    EXPECT_EQ(0, exitCode) << console.Output();
    EXPECT_FALSE(fs::exists(socket));
}

// A core file would hold the mailbox passwords: a run allows none, whatever limit it was
// started with (the crash file is the report).
TEST(ServiceProgram, ARunAllowsNoCoreFile) {
    UseDirectBackendOnly();
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &saved));
    // With a hard limit of 0 the limit cannot be raised, so the test would prove nothing.
    if (saved.rlim_max == 0) GTEST_SKIP() << "core files are off for this process already";
    ProgramFolder folder(kFolderPrefix);
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration(folder.Dir(), 0));
    // Soft limit raised to the hard one, so the run starts with core files allowed.
    const rlimit allowed{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &allowed));
    ConsoleRun console(folder, "");
    // Restored right after the start; the child keeps the limits it inherited.
    setrlimit(RLIMIT_CORE, &saved);
    ASSERT_TRUE(console.Started()) << console.StartError();
    // Waits until the run has marked itself running, past its start-up.
    ASSERT_TRUE(WaitUntil([&] { return folder.CrashKey() == 1; }, kLimitMs)) << console.Output();

    const std::string limits = ReadFile("/proc/" + std::to_string(console.Pid()) + "/limits");
    // Both soft and hard limit must read 0, so the run has lowered the hard limit too.
    EXPECT_TRUE(std::regex_search(limits, std::regex("\nMax core file size +0 +0 +bytes"))) << limits;
}

// ---- The direct backend, end to end --------------------------------------------------------

// An installed service, started by the direct backend and running its loop, with the
// function trace on.
class DirectService : public ::testing::Test {
  protected:
    // Every step asserts, so a fixture that fails to install, start or reach its first cycle ends
    // the test before its body.
    void SetUp() override {
        UseDirectBackendOnly();
        ASSERT_NO_FATAL_FAILURE(WriteConfiguration(folder_.Dir(), 1));
        const Outcome install = RunProgram(folder_.Program(), {"install"});
        ASSERT_EQ(0, install.exitCode) << Describe(install);
        // If any other backend were chosen, this ends the test before StartService runs.
        ASSERT_EQ(platform::ServiceManager::Backend::Direct, manager_.GetBackend());
        // StartService returns error text, empty on success.
        ASSERT_EQ("", manager_.StartService());
        ASSERT_TRUE(WaitUntil([&] { return State() == ServiceState::Running; }, kLimitMs))
            << folder_.DayLog();
        std::string reply;
        // The served pid is the process the tests later signal and watch; the direct backend
        // spawned it, so this process cannot wait for it.
        ASSERT_TRUE(AskStatus(socket_, &pid_, &reply));
        EXPECT_EQ("OK RUNNING", reply);
        ASSERT_GT(pid_, 0);
        // The first cycle has loaded the configuration and made its one timed send run.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return CountOccurrences(folder_.Trace(), "'Debug C6'") >= 1 &&
                       folder_.DayLog().find("Naechste Laufzeit fuer das Postfach") != std::string::npos;
            },
            kLimitMs))
            << folder_.DayLog();
    }

    // Any query error counts as Stopped, so a WaitUntil on Running keeps polling.
    ServiceState State() {
        ServiceState state = ServiceState::Stopped;
        const std::string error = manager_.QueryServiceStatus(&state);
        return error.empty() ? state : ServiceState::Stopped;
    }

    // Uses ASSERT in a void member, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Control(uint32_t code) {
        std::string reply;
        ASSERT_EQ(0,
                  platform::ControlSocketRequest(socket_, platform::FormatControlRequest(code), &reply, 3000))
            << code;
        EXPECT_EQ("OK RUNNING", reply) << code;
    }

    // Members are built in declaration order, so folder_ must come first: the killer, socket path
    // and manager are all made from it.
    ProgramFolder folder_{kFolderPrefix};
    // Destroyed before folder_, so the kill runs while the program path still resolves, which
    // fs::canonical in ProcessesRunning needs.
    ServiceKiller killer_{folder_.Program()};
    std::string socket_ = folder_ / "zorvan.control";
    platform::ServiceManager manager_{platform::DefaultServiceManagerOptions(folder_.Dir())};
    pid_t pid_ = -1;
};

TEST_F(DirectService, FetchAndSendNowOverTheSocketAndAsSignals) {
    ASSERT_NO_FATAL_FAILURE(ExpectFetchAndSendNow(folder_, pid_, socket_));
    EXPECT_EQ(ServiceState::Running, State());
}

TEST_F(DirectService, LogsUnknownControlCodesAsErrorsAndRunsOn) {
    // Each unknown code still gets "OK RUNNING" and must then show as a tab-separated error line
    // in the day log.
    for (const uint32_t code : {0u, 6u, 200u}) {
        SCOPED_TRACE(code);
        ASSERT_NO_FATAL_FAILURE(Control(code));
        const std::string line = "\tFehler\tUnbekannter Dienstzugriff (" + std::to_string(code) + ")";
        EXPECT_TRUE(WaitUntil([&] { return folder_.DayLog().find(line) != std::string::npos; }, kLimitMs))
            << folder_.DayLog();
    }
    std::string reply;
    pid_t pid = -1;
    ASSERT_TRUE(AskStatus(socket_, &pid, &reply));
    EXPECT_EQ("OK RUNNING", reply);
    EXPECT_EQ(pid_, pid);
    // No stop was taken from any of them, and the same process still serves the socket.
    EXPECT_EQ(std::string::npos, folder_.DayLog().find("SERVICE_CONTROL_STOP"));
}

TEST_F(DirectService, RefusesAForeignUserOnTheSocket) {
    // Only root can switch to uid and gid 65534 in the child.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
    // Let the foreign user reach the socket at all, so the peer check is what refuses it.
    ASSERT_EQ(0, chmod(folder_.Dir().c_str(), 0777));
    ASSERT_EQ(0, chmod(socket_.c_str(), 0666));
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: after setuid drops root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string status;
        std::string stop;
        const int r1 =
            platform::ControlSocketRequest(socket_, platform::FormatStatusRequest(), &status, 3000);
        const int r2 =
            platform::ControlSocketRequest(socket_, platform::FormatControlRequest(1), &stop, 3000);
        // _exit leaves the forked copy without running gtest's exit handlers or this process's
        // destructors.
        if (r1 != 0 || r2 != 0) _exit(3);
        // rfind with position 0 is a starts-with test: both replies must begin with "ERROR".
        _exit(status.rfind("ERROR", 0) == 0 && stop.rfind("ERROR", 0) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // The guard waits for the forked child and reaps it.
    ChildGuard guard(child);
    int exitCode = -1;
    ASSERT_TRUE(guard.WaitExit(kLimitMs, &exitCode));
    EXPECT_EQ(0, exitCode) << "1: a reply other than ERROR, 2: setuid failed, 3: no reply";
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Two refusals are expected, status and stop, and one line must name uid 65534.
            return CountOccurrences(folder_.DayLog(), "Zugriff verweigert") >= 2 &&
                   HasLineWith(folder_.DayLog(), {"Zugriff verweigert", "65534"});
        },
        kLimitMs))
        << folder_.DayLog();
    // The stranger's stop did nothing.
    std::string reply;
    pid_t pid = -1;
    ASSERT_TRUE(AskStatus(socket_, &pid, &reply));
    EXPECT_EQ("OK RUNNING", reply);
    EXPECT_EQ(std::string::npos, folder_.DayLog().find("SERVICE_CONTROL_STOP"));
}

TEST_F(DirectService, IdleClientsDoNotDelayAStatusQuery) {
    // Ten connections that never send a byte are kept open during the query.
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
        idle.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    ServiceState state = ServiceState::Stopped;
    EXPECT_EQ("", manager_.QueryServiceStatus(&state));
    EXPECT_EQ(ServiceState::Running, state);
    // The query must be answered within 500 ms despite those idle clients.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    for (const int fd : idle) close(fd);
}

TEST_F(DirectService, UninstallStopsTheRunningServiceFirst) {
    // 30 s instead of kLimitMs, since this uninstall first stops the running service.
    const Outcome outcome = RunProgram(folder_.Program(), {"uninstall"}, 30000);
    ASSERT_TRUE(outcome.ended) << Describe(outcome);
    EXPECT_EQ(0, outcome.exitCode) << Describe(outcome);
    // The number of dots is not fixed: one or more, followed by the success line.
    EXPECT_TRUE(std::regex_match(
        outcome.out, std::regex("Stoppen des Dienstes \\.+\nDer Dienst wurde erfolgreich deinstalliert\n")))
        << outcome.out;
    EXPECT_NE(std::string::npos, folder_.LogRing().find("Der Dienst wurde deinstalliert"));
    // Its lines follow the stopped service's last ones, none of which they overwrote.
    const std::vector<std::string> ring = RingInOrder(folder_ / "zorvan.log");
    // At least the service's end line and the two uninstall entries.
    ASSERT_GE(ring.size(), 3u);
    // The ring ends with the uninstall's line and then an empty text.
    EXPECT_EQ((std::vector<std::string>{"Der Dienst wurde deinstalliert", ""}),
              std::vector<std::string>(ring.end() - 2, ring.end()));
    // Every entry between the service's end line and the uninstall's two must be an empty text.
    const auto stopped = std::find(ring.begin(), ring.end(), "Der Dienst wurde beendet");
    ASSERT_NE(ring.end(), stopped);
    EXPECT_TRUE(
        std::all_of(stopped + 1, ring.end() - 2, [](const std::string& text) { return text.empty(); }))
        << "between the service's end and the uninstall's lines: " << ring.end() - 2 - (stopped + 1);
    EXPECT_FALSE(fs::exists(folder_ / "zorvan.Service"));
    // The pid vanishes only once the process has ended and been reaped.
    EXPECT_TRUE(WaitUntil([&] { return Gone(pid_); }, kLimitMs)) << "the service process still runs";
    // A crash key of 0 marks a clean stop.
    EXPECT_EQ(0, folder_.CrashKey());
    const std::string log = folder_.DayLog();
    size_t at = 0;
    for (const char* line : {"Debug SERVICE_CONTROL_SHUTDOWN / SERVICE_CONTROL_STOP",
                             "Das Programm wurde beendet", "Der Dienst wurde beendet"}) {
        at = log.find(line, at);
        EXPECT_NE(std::string::npos, at) << "missing or out of order: " << line << "\n" << log;
        // Stops at the first missing line; the lines after it would only add more failures.
        if (at == std::string::npos) break;
    }
    EXPECT_FALSE(fs::exists(socket_));
    ServiceState state = ServiceState::Running;
    // After the uninstall, the query returns the not-installed text and reports Stopped.
    EXPECT_EQ(platform::kServiceNotInstalledText, manager_.QueryServiceStatus(&state));
    EXPECT_EQ(ServiceState::Stopped, state);
}

}  // namespace
