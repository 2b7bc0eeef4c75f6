// The service control layer and the control socket's client.
//
// No systemd runs on the test machines, so the systemd backend is driven against a
// stand-in `systemctl` script put first on PATH that records its arguments, prints a
// chosen ActiveState for "show" and ends with a chosen exit code.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ControlSocket.h"
#include "platform/Ini.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceControl.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// A control-socket server on its own thread: records each request line and answers it
// with `reply` (no answer at all when `reply` is empty; the line is then held open until
// the server stops, or closed at once when `closeSilently`).
class TinyServer {
  public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns. At most 4 connections wait in the backlog.
    TinyServer(const std::string& path, std::string reply, bool closeSilently = false)
        : reply_(std::move(reply)), closeSilently_(closeSilently) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address is zero-initialized and at most sun_path - 1 bytes are copied, so the path stays
        // terminated.
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
        EXPECT_EQ(0, listen(fd_, 4));
        // The thread starts last, after fd_, reply_ and closeSilently_ are set, because Run reads
        // them.
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ at least every 20 ms, and the held-open loop every 10 ms, so join returns
    // soon. The socket file stays on disk; tests that reuse the path unlink it.
    ~TinyServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // Returns a copy taken under the lock, because Run appends from the server thread.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    // Serves one client at a time: read one line, record it, answer or hold, then close.
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms poll timeout is how often stop_ is checked while no client comes.
            if (poll(&p, 1, 20) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Reads byte by byte until a newline, end of file or an error. The newline is not
            // stored, but a CR before it would be.
            std::string line;
            char c;
            while (read(client, &c, 1) == 1 && c != '\n') line += c;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // The line is recorded before any reply, so a client that already has its answer
                // also finds its request in Requests().
                requests_.push_back(line);
            }
            // CR LF is added to the reply; the client test expects both to be removed again.
            if (!reply_.empty()) {
                const std::string out = reply_ + "\r\n";
                EXPECT_EQ(static_cast<ssize_t>(out.size()), write(client, out.data(), out.size()));
            } else if (!closeSilently_) {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Reached after a reply, after a silent close, or after stop_ ends the hold loop, so a
            // held client sees the end of the connection only when the server stops.
            close(client);
        }
    }

    // The listening socket, closed only by the destructor after the thread has ended.
    int fd_ = -1;
    std::string reply_;
    bool closeSilently_;
    // Set by the destructor's thread and read by Run, so it needs to be atomic.
    std::atomic<bool> stop_{false};
    // Guards requests_, which Run fills and Requests() copies.
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// ---- Control socket -------------------------------------------------------------------

TEST(ControlSocketFormat, RequestsAndRepliesReadBack) {
    // Requests are STATUS or CONTROL followed by a decimal code. A trailing CR LF or LF is
    // allowed, and the whole uint32 range is accepted. One past it, a sign, an empty code,
    // trailing characters and a lower-case keyword are all refused.
    struct Case {
        std::string line;
        bool valid;
        ControlRequestKind kind;
        uint32_t code;
    } cases[] = {
        {"STATUS", true, ControlRequestKind::Status, 0},
        {"STATUS\r\n", true, ControlRequestKind::Status, 0},
        {"CONTROL 1", true, ControlRequestKind::Control, 1},
        {"CONTROL 129\n", true, ControlRequestKind::Control, 129},
        {"CONTROL 4294967295", true, ControlRequestKind::Control, 4294967295u},
        {"CONTROL 4294967296", false, ControlRequestKind::Control, 0},
        {"CONTROL -1", false, ControlRequestKind::Control, 0},
        {"CONTROL ", false, ControlRequestKind::Control, 0},
        {"CONTROL 12x", false, ControlRequestKind::Control, 0},
        {"status", false, ControlRequestKind::Status, 0},
        {"", false, ControlRequestKind::Status, 0},
    };
    for (const Case& c : cases) {
        ControlRequestKind kind{};
        uint32_t code = 0;
        // The kind and code are compared only for valid lines; for invalid ones the table's values
        // are placeholders.
        EXPECT_EQ(c.valid, ParseControlRequest(c.line, &kind, &code)) << c.line;
        if (c.valid) {
            EXPECT_EQ(c.kind, kind) << c.line;
            if (kind == ControlRequestKind::Control) {
                EXPECT_EQ(c.code, code) << c.line;
            }
        }
    }
    ControlRequestKind kind{};
    uint32_t code = 0;
    // A formatted request must parse back to the same code.
    ASSERT_TRUE(ParseControlRequest(FormatControlRequest(128), &kind, &code));
    EXPECT_EQ(128u, code);

    // Each of the four states must come back the same through an OK reply.
    for (ServiceState s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::Running,
                           ServiceState::StopPending}) {
        bool ok = false;
        ServiceState read{};
        std::string text;
        ASSERT_TRUE(ParseControlReply(FormatOkReply(s), &ok, &read, &text)) << ServiceStateName(s);
        EXPECT_TRUE(ok);
        EXPECT_EQ(s, read);
    }
    bool ok = true;
    ServiceState read{};
    std::string text;
    // CR and LF each become a blank, so the error text keeps the reply on one line:
    // "nicht\r\nerlaubt" becomes "nicht  erlaubt" with two blanks.
    ASSERT_TRUE(ParseControlReply(FormatErrorReply("nicht\r\nerlaubt"), &ok, &read, &text));
    EXPECT_FALSE(ok);
    EXPECT_EQ("nicht  erlaubt", text);
    // State names are upper case in replies ("OK RUNNING" is valid), so lower case, a missing
    // state and an unknown first word are all refused.
    EXPECT_FALSE(ParseControlReply("OK running", &ok, &read, &text));
    EXPECT_FALSE(ParseControlReply("OK", &ok, &read, &text));
    EXPECT_FALSE(ParseControlReply("HELLO", &ok, &read, &text));
}

// A blank in the directory name checks that socket paths with blanks work.
TEST(ControlSocketRequest, ExchangesOneLineWithTheServer) {
    TempDir dir("zorvan control");
    TinyServer server(dir / "zorvan.control", "OK RUNNING");
    std::string reply;
    // The caller gives the request without a newline, and 0 means a complete reply was read within
    // 2000 ms.
    ASSERT_EQ(0, ControlSocketRequest(dir / "zorvan.control", "CONTROL 129", &reply, 2000));
    EXPECT_EQ("OK RUNNING", reply);  // CR/LF removed
    EXPECT_EQ(std::vector<std::string>{"CONTROL 129"}, server.Requests());
}

// Each failure has its own errno, and the reply is cleared even when the request fails.
TEST(ControlSocketRequest, FailsWhenNobodyAnswersInTime) {
    TempDir dir;
    std::string reply = "old";
    // No socket file at all gives ENOENT.
    EXPECT_EQ(ENOENT, ControlSocketRequest(dir / "zorvan.control", "STATUS", &reply, 500));
    EXPECT_EQ("", reply);

    {  // A socket file left behind by a service that ended.
        // bind creates the file, but with no listen and the socket closed nobody accepts, so
        // connect is refused.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, (dir / "stale").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        close(fd);
        EXPECT_EQ(ECONNREFUSED, ControlSocketRequest(dir / "stale", "STATUS", &reply, 500));
    }
    {
        // The server reads the request and never answers, so the result comes from the 300 ms
        // deadline; the bounds allow for scheduling delay.
        TinyServer silent(dir / "silent", "");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ETIMEDOUT, ControlSocketRequest(dir / "silent", "STATUS", &reply, 300));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::milliseconds(2000));
    }
    {
        // The server reads the line and closes without answering; an end before any reply is
        // reported as ECONNRESET.
        TinyServer closing(dir / "closing", "", true);
        EXPECT_EQ(ECONNRESET, ControlSocketRequest(dir / "closing", "STATUS", &reply, 2000));
    }
    // Nothing exists at dir/x, so EINVAL instead of ENOENT shows that a request holding a newline
    // is refused before any connect.
    EXPECT_EQ(EINVAL, ControlSocketRequest(dir / "x", "STATUS\nCONTROL 1", &reply, 100));
    // A 120-character name plus the directory is longer than sun_path, which is 108 bytes on
    // Linux.
    EXPECT_EQ(ENAMETOOLONG, ControlSocketRequest(dir / std::string(120, 'a'), "STATUS", &reply, 100));
}

// Linux fails a connect to a full listen backlog at once, and the socket then looks
// writable: a request waits for the server to take its waiting clients, up to its deadline.
TEST(ControlSocketRequest, WaitsWhileTheServersBacklogIsFull) {
    // The listener is never accepted from except by the server thread below, so its queue can be
    // filled at will.
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
    // A backlog of 2 fills after a few connects.
    ASSERT_EQ(0, listen(listener, 2));
    // Clients that connect and say nothing, until the backlog takes no more.
    std::vector<int> waiting;
    // Nonblocking connects either succeed into the queue or fail with EAGAIN once it is full. The
    // loop stops at 100 so a backlog that never fills ends the test.
    const auto fill = [&] {
        for (int i = 0; i < 100; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // On the first EAGAIN the queue is full, and that socket is closed because it never
            // connected.
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                EXPECT_EQ(EAGAIN, errno);
                close(fd);
                return;
            }
            waiting.push_back(fd);
        }
        // FAIL() returns only from the lambda; the ASSERT on `waiting` afterwards decides whether
        // the test goes on.
        FAIL() << "the backlog never filled";
    };
    // Returns the accepted socket, or -1 when no client arrives within `ms`.
    const auto acceptWithin = [&](int ms) {
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    };

    fill();
    ASSERT_FALSE(waiting.empty());
    // The count is taken before the server starts, so it knows how many silent clients to drain
    // before the request.
    const size_t idle = waiting.size();
    // The 300 ms sleep keeps the backlog full while the request is under way. Clients come out of
    // the queue in connect order, so the request is accepted only after the silent ones.
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The silent clients first, as they queued, then the request.
        for (size_t i = 0; i < idle; ++i) close(acceptWithin(3000));
        const int client = acceptWithin(3000);
        if (client < 0) return;
        std::string line;
        char c;
        while (read(client, &c, 1) == 1 && c != '\n') line += c;
        // Only the exact request line gets an answer; anything else is closed unanswered, and the
        // request then fails.
        if (line == "STATUS") {
            EXPECT_EQ(12, write(client, "OK RUNNING\r\n", 12));
        }
        close(client);
    });
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    // This passes only if ControlSocketRequest keeps retrying the full backlog until the server
    // frees room, within its 3000 ms.
    EXPECT_EQ(0, ControlSocketRequest(path, "STATUS", &reply, 3000));
    EXPECT_EQ("OK RUNNING", reply);
    // At least 250 ms shows that the request really waited for the server's 300 ms sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    server.join();
    for (const int fd : waiting) close(fd);
    waiting.clear();

    // A backlog that stays full fails the request at its deadline, not at once.
    fill();
    // Nobody accepts any more, so the 300 ms deadline must end the request with ETIMEDOUT instead
    // of an immediate failure.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, ControlSocketRequest(path, "STATUS", &reply, 300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    for (const int fd : waiting) close(fd);
    close(listener);
}

// ---- Service manager --------------------------------------------------------------------

void WriteExecutable(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    // 0755 so the file can be run as a program, as the manager and the systemctl script need.
    chmod(path.c_str(), 0755);
}

// Each test gets its own temporary directory with bin, units and program subdirectories, and bin
// first on PATH, so the manager's systemctl calls run the script in bin.
class ServiceControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedPath_ = getenv("PATH") ? getenv("PATH") : "";
        mkdir((dir_ / "bin").c_str(), 0755);
        mkdir((dir_ / "units").c_str(), 0755);
        mkdir((dir_ / "program").c_str(), 0755);
        // The script appends its argument line to bin/calls and to bin/allcalls. For "show" it
        // prints bin/state. When bin/fail exists, it writes that file to stderr and exits with 1;
        // otherwise it exits with 0.
        WriteExecutable(dir_ / "bin/systemctl",
                        "#!/bin/sh\n"
                        "here=$(dirname \"$0\")\n"
                        "echo \"$*\" >> \"$here/calls\"\n"
                        "echo \"$*\" >> \"$here/allcalls\"\n"
                        "if [ \"$1\" = show ]; then cat \"$here/state\" 2>/dev/null; fi\n"
                        "if [ -f \"$here/fail\" ]; then cat \"$here/fail\" >&2; exit 1; fi\n"
                        "exit 0\n");
        // bin comes before the saved PATH, so a bare "systemctl" resolves to the script.
        setenv("PATH", (dir_.Path() + "bin:" + savedPath_).c_str(), 1);
    }
    // PATH goes back to the value saved in SetUp.
    void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

    // The record, socket and lock paths are placed under program/, and units go to the test's
    // units directory.
    ServiceManagerOptions Options(bool systemd) {
        ServiceManagerOptions options = DefaultServiceManagerOptions(dir_ / "program/");
        options.unitDir = dir_ / "units";
        // An existing directory as the marker selects the systemd backend, and a missing path
        // selects the direct one, as the backend checks in the tests show.
        options.systemdMarker = systemd ? dir_.Path() : dir_ / "no-systemd";
        // The command limit is high for slow machines; the socket limit bounds each query when a
        // socket stays silent.
        options.commandTimeoutMs = 10000;
        options.socketTimeoutMs = 1000;
        return options;
    }
    // Returns the systemctl calls made since the last read and deletes the file, so each check
    // sees only its own calls. bin/allcalls keeps the whole history.
    std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir_ / "bin/calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        unlink((dir_ / "bin/calls").c_str());
        return lines;
    }

    // A blank in the directory name puts blanks into PATH, the unit path and the program path.
    TempDir dir_{"zorvan service"};
    std::string savedPath_;
};

TEST_F(ServiceControlTest, UnitFileQuotesAndEscapesTheProgramPath) {
    EXPECT_EQ(
        "[Unit]\n"
        "Description=Zorvan - Vantrell Service\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart=\"/opt/zorvan 100%%/Zorvan_Service\"\n"
        "Environment=ZORVAN_SERVICE_MANAGER=systemd\n"
        "Restart=on-failure\n"
        "RestartSec=2\n"
        "RestartPreventExitStatus=255\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=90\n"
        "StandardOutput=null\n"
        "LimitCORE=0\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        ServiceManager::UnitFileText("/opt/zorvan 100%/Zorvan_Service", "Zorvan - Vantrell Service"));

    const std::string text = ServiceManager::UnitFileText("/a \"b\"\\c/$HOME/d", "50% $X");
    EXPECT_NE(std::string::npos, text.find("\nExecStart=\"/a \\\"b\\\"\\\\c/$$HOME/d\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\nDescription=50%% $$X\n")) << text;
}

// Create writes the unit with mode 0644, then runs daemon-reload and enable. Delete first asks
// systemd for the state, then disables, reloads and removes the file.
TEST_F(ServiceControlTest, SystemdInstallAndUninstall) {
    ServiceManager manager(Options(true));
    ASSERT_EQ(ServiceManager::Backend::Systemd, manager.GetBackend());
    // The unit name is fixed; the unit directory comes from the options.
    EXPECT_EQ(dir_ / "units/zorvanservice.service", manager.UnitPath());
    EXPECT_EQ(kServiceNotInstalledText, manager.OpenService());

    const std::string program = dir_ / "program/Zorvan_Service";
    ASSERT_EQ("", manager.CreateService(program, "Zorvan - Vantrell Service"));
    EXPECT_EQ(ServiceManager::UnitFileText(program, "Zorvan - Vantrell Service"),
              ReadFile(manager.UnitPath()));
    struct stat st;
    ASSERT_EQ(0, stat(manager.UnitPath().c_str(), &st));
    // Only the permission bits are compared.
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // The reload comes before enable, so systemd knows the new unit when it is enabled.
    EXPECT_EQ((std::vector<std::string>{"daemon-reload", "enable zorvanservice.service"}), Calls());
    EXPECT_EQ("", manager.OpenService());

    // Installed already: the creation itself fails, nothing is run, the unit stays.
    EXPECT_EQ(kServiceExistsText, manager.CreateService("/elsewhere/Zorvan_Service", "other"));
    // An existing unit is detected before any command runs.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(ServiceManager::UnitFileText(program, "Zorvan - Vantrell Service"),
              ReadFile(manager.UnitPath()));

    ASSERT_EQ("", manager.DeleteService());
    // The state query comes first; the ARunningServiceKeepsItsRecord test shows a running service
    // is not removed.
    EXPECT_EQ((std::vector<std::string>{"show -p ActiveState --value zorvanservice.service",
                                        "disable zorvanservice.service", "daemon-reload"}),
              Calls());
    EXPECT_NE(0, access(manager.UnitPath().c_str(), F_OK));
    EXPECT_EQ(kServiceNotInstalledText, manager.DeleteService());
    EXPECT_TRUE(Calls().empty());

    // A relative program path is refused, and no unit file is written.
    EXPECT_NE("", manager.CreateService("relative/Zorvan_Service", "x"));
    EXPECT_NE(0, access(manager.UnitPath().c_str(), F_OK));
}

// Every systemctl call now fails, so creation stops at the first command, daemon-reload.
TEST_F(ServiceControlTest, SystemdFailureNamesTheCommandAndItsMessage) {
    ServiceManager manager(Options(true));
    WriteFile(dir_ / "bin/fail", "Failed to enable unit: Access denied\n");
    const std::string result = manager.CreateService(dir_ / "program/Zorvan_Service", "d");
    // The message names the quoted command and its exit code, followed by the stderr text without
    // its final newline.
    EXPECT_EQ("\"systemctl daemon-reload\" endete mit dem Code 1: Failed to enable unit: Access denied",
              result);
}

// Start and status both need the unit; once it exists, start uses --no-block, and status falls
// back to systemd's ActiveState when no control socket answers.
TEST_F(ServiceControlTest, SystemdStartStopAndStatus) {
    ServiceManager manager(Options(true));
    ServiceState state{};
    EXPECT_EQ(kServiceNotInstalledText, manager.StartService());
    EXPECT_EQ(kServiceNotInstalledText, manager.QueryServiceStatus(&state));
    ASSERT_EQ("", manager.CreateService(dir_ / "program/Zorvan_Service", "d"));
    // Clears the creation calls from bin/calls.
    Calls();

    ASSERT_EQ("", manager.StartService());
    // --no-block: start returns without waiting for the unit to come up.
    EXPECT_EQ(std::vector<std::string>{"--no-block start zorvanservice.service"}, Calls());

    // No control socket answers: the state comes from systemd.
    const struct {
        const char* activeState;
        ServiceState expected;
    } states[] = {
        {"active\n", ServiceState::Running},          {"reloading\n", ServiceState::Running},
        {"activating\n", ServiceState::StartPending}, {"deactivating\n", ServiceState::StopPending},
        {"inactive\n", ServiceState::Stopped},        {"failed\n", ServiceState::Stopped},
    };
    // Every ActiveState in the table must map to its state with exactly one show call.
    for (const auto& s : states) {
        WriteFile(dir_ / "bin/state", s.activeState);
        ASSERT_EQ("", manager.QueryServiceStatus(&state)) << s.activeState;
        EXPECT_EQ(s.expected, state) << s.activeState;
        EXPECT_EQ(std::vector<std::string>{"show -p ActiveState --value zorvanservice.service"}, Calls());
    }

    {
        // A socket that takes the request and keeps silent is no stopped service, whatever
        // systemd says of the unit.
        WriteFile(dir_ / "bin/state", "inactive\n");
        // The socket is asked before systemd. A connection that is taken and held yields
        // kServiceNoAnswerText with Unknown, and systemctl is not run at all, even though the
        // state file says "inactive".
        TinyServer silent(manager.Options().controlSocket, "");
        EXPECT_EQ(kServiceNoAnswerText, manager.QueryServiceStatus(&state));
        EXPECT_EQ(ServiceState::Unknown, state);
        EXPECT_EQ(std::vector<std::string>{}, Calls());
    }
    // The server leaves its socket file behind; removing it lets the next queries find no socket.
    unlink(manager.Options().controlSocket.c_str());

    WriteFile(dir_ / "bin/state", "inactive\n");
    // An inactive unit refuses stop after only the state query.
    EXPECT_EQ(kServiceNotActiveText, manager.ControlService(kServiceControlStop, &state));
    EXPECT_EQ(std::vector<std::string>{"show -p ActiveState --value zorvanservice.service"}, Calls());

    WriteFile(dir_ / "bin/state", "active\n");
    // An active unit gets a --no-block stop, and the state is reported as StopPending without
    // waiting for the end.
    ASSERT_EQ("", manager.ControlService(kServiceControlStop, &state));
    EXPECT_EQ(ServiceState::StopPending, state);
    EXPECT_EQ((std::vector<std::string>{"show -p ActiveState --value zorvanservice.service",
                                        "--no-block stop zorvanservice.service"}),
              Calls());
    // Never a signal to the whole unit.
    EXPECT_EQ(std::string::npos, ReadFile(dir_ / "bin/allcalls").find("kill"));
}

// With a socket that answers, status and control codes all go over it. The requests show Pop as
// CONTROL 128 and Interrogate as CONTROL 4, and systemctl is never run.
TEST_F(ServiceControlTest, SystemdStatusAndControlCodesGoOverTheSocket) {
    ServiceManager manager(Options(true));
    ASSERT_EQ("", manager.CreateService(dir_ / "program/Zorvan_Service", "d"));
    Calls();
    TinyServer server(manager.Options().controlSocket, "OK RUNNING");
    ServiceState state{};
    ASSERT_EQ("", manager.QueryServiceStatus(&state));
    EXPECT_EQ(ServiceState::Running, state);
    ASSERT_EQ("", manager.ControlService(kServiceControlPop, &state));
    ASSERT_EQ("", manager.ControlService(kServiceControlInterrogate, &state));
    EXPECT_EQ(ServiceState::Running, state);
    // Control codes are sent without a STATUS first; only the status query sends STATUS.
    EXPECT_EQ((std::vector<std::string>{"STATUS", "CONTROL 128", "CONTROL 4"}), server.Requests());
    EXPECT_TRUE(Calls().empty());
}

// Without a socket, the systemd state decides which refusal is returned.
TEST_F(ServiceControlTest, SystemdControlWithoutAnAnsweringService) {
    ServiceManager manager(Options(true));
    ASSERT_EQ("", manager.CreateService(dir_ / "program/Zorvan_Service", "d"));
    ServiceState state{};
    WriteFile(dir_ / "bin/state", "inactive\n");
    // An inactive unit refuses the code as not active.
    EXPECT_EQ(kServiceNotActiveText, manager.ControlService(kServiceControlSmtp, &state));
    WriteFile(dir_ / "bin/state", "activating\n");
    // A starting unit cannot take codes yet: kServiceNoControlText, with the state still taken
    // from systemd.
    EXPECT_EQ(kServiceNoControlText, manager.ControlService(kServiceControlSmtp, &state));
    EXPECT_EQ(ServiceState::StartPending, state);
}

// The direct backend keeps an INI-style record (ProgramPath, AutoStart, Description in section
// Service) instead of a unit, and never runs systemctl.
TEST_F(ServiceControlTest, DirectRecordWrittenAndRemoved) {
    ServiceManager manager(Options(false));
    ASSERT_EQ(ServiceManager::Backend::Direct, manager.GetBackend());
    const std::string record = dir_ / "program/zorvan.Service";
    // The record's path comes from the program directory given to DefaultServiceManagerOptions.
    EXPECT_EQ(record, manager.Options().recordFile);
    EXPECT_EQ(kServiceNotInstalledText, manager.OpenService());

    const std::string program = dir_ / "program/Zorvan_Service";
    ASSERT_EQ("", manager.CreateService(program, "Zorvan - Vantrell Service"));
    // 4096 and 1024 are the buffer limits passed to the reader.
    EXPECT_EQ(program, GetPrivateProfileString("Service", "ProgramPath", "", 4096, record));
    EXPECT_EQ(1, GetPrivateProfileInt("Service", "AutoStart", 0, record));
    EXPECT_EQ("Zorvan - Vantrell Service",
              GetPrivateProfileString("Service", "Description", "", 1024, record));
    // An existing record is refused and left as it was.
    EXPECT_EQ(kServiceExistsText, manager.CreateService(program, "x"));
    EXPECT_EQ("Zorvan - Vantrell Service",
              GetPrivateProfileString("Service", "Description", "", 1024, record));

    ServiceState state = ServiceState::Running;
    // Nothing listens and no lock is held, so the status is Stopped; Running is set first so the
    // change can be seen.
    ASSERT_EQ("", manager.QueryServiceStatus(&state));
    EXPECT_EQ(ServiceState::Stopped, state);  // nothing answers
    // A stopped service refuses control codes as not active.
    EXPECT_EQ(kServiceNotActiveText, manager.ControlService(kServiceControlStop, &state));

    // Delete removes the record, and a second delete reports that nothing is installed.
    ASSERT_EQ("", manager.DeleteService());
    EXPECT_NE(0, access(record.c_str(), F_OK));
    EXPECT_EQ(kServiceNotInstalledText, manager.DeleteService());
    EXPECT_TRUE(Calls().empty());  // systemctl is never run
}

// The script records its argument count, the environment variable, its pid, its session and what
// fd 0 points to. It writes a .tmp file and renames it, so the reader never sees half a file.
TEST_F(ServiceControlTest, DirectStartSpawnsTheProgramDetached) {
    ServiceManager manager(Options(false));
    const std::string program = dir_ / "program/fakeservice";
    const std::string out = dir_ / "program/started";
    // Records its argument count, marker, session and stdin, then ends.
    WriteExecutable(program,
                    "#!/bin/sh\n"
                    "set -- \"$#\" $(cat /proc/$$/stat)\n"
                    "{ echo \"args=$1\"; echo \"marker=$ZORVAN_SERVICE_MANAGER\"; echo \"pid=$2\";\n"
                    "  echo \"session=$7\"; echo \"stdin=$(readlink /proc/$$/fd/0)\"; } > \"" +
                        out +
                        ".tmp\"\n"
                        "mv \"" +
                        out + ".tmp\" \"" + out + "\"\n");
    ASSERT_EQ("", manager.CreateService(program, "d"));
    // The parent's value is set during the start, so "direct" in the child's output shows that
    // StartService sets the variable instead of passing it on.
    setenv(kServiceManagerVariable, "inherited", 1);
    const std::string result = manager.StartService();
    unsetenv(kServiceManagerVariable);
    ASSERT_EQ("", result);

    // Waits up to 5 s for the renamed file.
    for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string text = ReadFile(out);
    EXPECT_NE(std::string::npos, text.find("args=0\n")) << text;
    EXPECT_NE(std::string::npos, text.find("marker=direct\n")) << text;
    EXPECT_NE(std::string::npos, text.find("stdin=/dev/null\n")) << text;
    // Takes the text after "key=" up to the end of that line, or "?" when the key is missing.
    const auto field = [&](const std::string& key) {
        const size_t at = text.find(key + "=");
        return at == std::string::npos
                   ? std::string("?")
                   : text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
    };
    // With set -- "$#" $(cat stat), $2 is the pid and $7 is field 6, the session id. Equal values
    // mean the program called setsid.
    EXPECT_EQ(field("pid"), field("session")) << "the program leads a session of its own";

    // Reaped once ended: no zombie stays.
    const std::string proc = "/proc/" + field("pid");
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = access(proc.c_str(), F_OK) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// While the socket answers, start refuses as already running and never runs the program; stop goes
// over the socket.
TEST_F(ServiceControlTest, DirectStartAndControlWhileTheServiceAnswers) {
    ServiceManager manager(Options(false));
    const std::string program = dir_ / "program/fakeservice";
    WriteExecutable(program, "#!/bin/sh\ntouch \"" + dir_ / "program/started" + "\"\n");
    ASSERT_EQ("", manager.CreateService(program, "d"));
    // The STOP_PENDING answer also becomes the state reported by the stop below.
    TinyServer server(manager.Options().controlSocket, "OK STOP_PENDING");

    // StartService sends STATUS and refuses on the answer.
    EXPECT_EQ(kServiceRunningText, manager.StartService());
    ServiceState state{};
    ASSERT_EQ("", manager.ControlService(kServiceControlStop, &state));
    EXPECT_EQ(ServiceState::StopPending, state);
    // STATUS comes from the start, and CONTROL 1 from the stop.
    EXPECT_EQ((std::vector<std::string>{"STATUS", "CONTROL 1"}), server.Requests());
    // 100 ms gives a program that was wrongly started time to create its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(0, access((dir_ / "program/started").c_str(), F_OK));
}

// An ERROR reply's text becomes the result of both ControlService and QueryServiceStatus
// unchanged.
TEST_F(ServiceControlTest, ServiceRefusalIsPassedOn) {
    ServiceManager manager(Options(false));
    ASSERT_EQ("", manager.CreateService(dir_ / "program/Zorvan_Service", "d"));
    TinyServer server(manager.Options().controlSocket, "ERROR Zugriff verweigert");
    ServiceState state{};
    EXPECT_EQ("Zugriff verweigert", manager.ControlService(kServiceControlSmtp, &state));
    EXPECT_EQ("Zugriff verweigert", manager.QueryServiceStatus(&state));
}

// Leaves a socket file at `path` that nobody listens on, as a service that ended does.
void LeaveStaleSocket(const std::string& path) {
    // bind creates the file, and closing without listen leaves it with nobody to accept, so a
    // connect is refused.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
    close(fd);
}

TEST_F(ServiceControlTest, DirectStatusWithoutAnAnswerIsStoppedOnlyWhenNothingIsThere) {
    ServiceManagerOptions options = Options(false);
    // 300 ms keeps the silent-socket case short.
    options.socketTimeoutMs = 300;
    ServiceManager manager(options);
    ASSERT_EQ("", manager.CreateService(dir_ / "program/Zorvan_Service", "d"));
    const std::string socketPath = manager.Options().controlSocket;
    EXPECT_EQ(dir_ / "program/zorvan.lock", manager.Options().lockFile);

    enum Socket { kNone, kStale, kSilent, kClosing };
    struct Case {
        const char* what;
        Socket socket;
        bool lockHeld;
        ServiceState state;
    };
    // A service counts as Stopped only when no lock is held and the socket is missing or refuses.
    // A held lock means a running instance, whether or not its socket is there. A socket that
    // stays silent or hangs up gives Unknown.
    const Case cases[] = {
        {"nothing there", kNone, false, ServiceState::Stopped},
        {"a stale socket file", kStale, false, ServiceState::Stopped},
        {"the lock held, no socket yet", kNone, true, ServiceState::Unknown},
        {"the lock held, the socket gone", kStale, true, ServiceState::Unknown},
        {"a socket that never answers", kSilent, false, ServiceState::Unknown},
        {"a socket that hangs up", kClosing, false, ServiceState::Unknown},
    };
    for (const Case& c : cases) {
        // Each case starts without a socket file, so a previous case's file cannot carry over.
        unlink(socketPath.c_str());
        if (c.socket == kStale) LeaveStaleSocket(socketPath);
        std::unique_ptr<TinyServer> server;
        if (c.socket == kSilent || c.socket == kClosing)
            server = std::make_unique<TinyServer>(socketPath, "", c.socket == kClosing);
        // The lock file is taken only in the cases that say so.
        InstanceLock lock(manager.Options().lockFile);
        if (c.lockHeld) {
            ASSERT_TRUE(lock.Acquire()) << c.what;
        }

        // Running is set first, so a call that left the state untouched would show up.
        ServiceState state = ServiceState::Running;
        // A silent socket is an answer of its own, never a stopped service.
        EXPECT_EQ(c.socket == kSilent ? kServiceNoAnswerText : "", manager.QueryServiceStatus(&state))
            << c.what;
        EXPECT_EQ(c.state, state) << c.what;
        state = ServiceState::Running;
        // Control follows the same verdict: not active when Stopped, no control otherwise.
        const std::string control = manager.ControlService(kServiceControlPop, &state);
        EXPECT_EQ(c.state, state) << c.what;
        EXPECT_EQ(c.state == ServiceState::Stopped ? kServiceNotActiveText : kServiceNoControlText, control)
            << c.what;
        // Unless the service is surely stopped, start refuses as running and delete refuses too,
        // with the no-answer text for a silent socket. The record stays in place.
        if (c.state != ServiceState::Stopped) {
            EXPECT_EQ(kServiceRunningText, manager.StartService()) << c.what;
            EXPECT_EQ(c.socket == kSilent ? kServiceNoAnswerText : kServiceRunningText,
                      manager.DeleteService())
                << c.what;
            EXPECT_EQ("", manager.OpenService()) << c.what << ": the record stays";
        }
    }
    // Unknown has its own text.
    EXPECT_STREQ("unknown", ServiceStateText(ServiceState::Unknown));
}

// Both backends must keep the record while a service answers.
TEST_F(ServiceControlTest, ARunningServiceKeepsItsRecord) {
    for (const bool systemd : {false, true}) {
        ServiceManager manager(Options(systemd));
        ASSERT_EQ("", manager.CreateService(dir_ / "program/Zorvan_Service", "d"));
        // Clears the creation calls, so the check below sees only what delete sends.
        Calls();
        {
            // Takes the stop but goes on running.
            TinyServer server(manager.Options().controlSocket, "OK RUNNING");
            // The delete asks STATUS and refuses on a running answer, without sending a stop code.
            EXPECT_EQ(kServiceRunningText, manager.DeleteService()) << systemd;
            EXPECT_EQ("", manager.OpenService()) << systemd;
            EXPECT_EQ((std::vector<std::string>{"STATUS"}), server.Requests());
        }
        // Once the socket file is gone, nothing answers, so the service counts as stopped.
        unlink(manager.Options().controlSocket.c_str());
        // Stopped: removed.
        EXPECT_EQ("", manager.DeleteService()) << systemd;
        // After the delete succeeds, nothing is installed any more.
        EXPECT_EQ(kServiceNotInstalledText, manager.OpenService()) << systemd;
    }
}

}  // namespace
