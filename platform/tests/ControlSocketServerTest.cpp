// The server end of the control socket, the instance lock and the systemd notification.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ControlSocket.h"
#include "platform/InstanceLock.h"
#include "platform/SystemdNotify.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// Serves from a poll loop on its own thread, as the service's dispatcher does, and keeps
// what it handled: Answered for each handler call, the notices for the rest.
class ServerThread {
  public:
    // The thread starts here, so the server must already be open. thread_ is the last member, so
    // stop_, the lock and the vectors exist before Run touches them. The server must outlive this
    // object, which reads it without a lock until the destructor has joined.
    explicit ServerThread(ControlSocketServer* server) : server_(server) {
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ once per pass and each poll waits at most 20 ms, so the join returns within
    // about one pass.
    ~ServerThread() {
        stop_ = true;
        thread_.join();
    }
    // Each accessor copies under the lock because the server thread appends while the test reads.
    std::vector<ControlServeResult> Results() {
        std::lock_guard<std::mutex> guard(lock_);
        return results_;
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> guard(lock_);
        return notes_;
    }
    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> guard(lock_);
        return codes_;
    }

  private:
    void Run() {
        // Called for well-formed requests: it records Answered with an empty note and replies
        // RUNNING to a status query. For a control request it keeps the code and replies
        // STOP_PENDING only for code 1, so "CONTROL 128" adds 128 to codes_ and gets OK RUNNING.
        const ControlSocketServer::Handler handler = [this](const ControlRequest& request) {
            std::lock_guard<std::mutex> guard(lock_);
            results_.push_back(ControlServeResult::Answered);
            // The empty note keeps notes_ aligned with results_, so notes[i] explains results[i].
            notes_.push_back("");
            if (request.kind == ControlRequestKind::Status) return FormatOkReply(ServiceState::Running);
            codes_.push_back(request.code);
            return request.code == 1 ? FormatOkReply(ServiceState::StopPending)
                                     : FormatOkReply(ServiceState::Running);
        };
        // Receives the outcomes that never reach the handler, such as malformed lines, refused
        // peers and silent clients, together with the server's text about them.
        const ControlSocketServer::Notice notice = [this](ControlServeResult result,
                                                          const std::string& note) {
            std::lock_guard<std::mutex> guard(lock_);
            results_.push_back(result);
            notes_.push_back(note);
        };
        while (!stop_) {
            // The set is rebuilt on each pass, since the server's descriptors may change as
            // clients come and go.
            std::vector<pollfd> fds;
            server_->AddPollFds(&fds);
            const int timeout = server_->PollTimeoutMs();
            // The wait is capped at 20 ms so stop_ is seen promptly: a deadline of 1000 ms, or
            // none at all (negative), waits 20 ms, and one of 5 ms waits 5. The poll result is
            // ignored; Serve runs after every wait and handles whatever is ready.
            poll(fds.data(), fds.size(), timeout < 0 ? 20 : std::min(timeout, 20));
            server_->Serve(handler, notice);
        }
    }

    ControlSocketServer* server_;
    // Atomic because the destructor writes it on the test thread while Run reads it.
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<ControlServeResult> results_;
    std::vector<std::string> notes_;
    std::vector<uint32_t> codes_;
    std::thread thread_;
};

// The path is cut to fit sun_path with its terminating zero. A failed connect counts as a test
// failure, but the descriptor is still returned.
int ConnectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
    return fd;
}

// Sends raw bytes and reads until the server closes.
std::string RawExchange(const std::string& path, const std::string& bytes) {
    const int fd = ConnectTo(path);
    // MSG_NOSIGNAL turns a server that closed early into an error return instead of a SIGPIPE that
    // would end the test process.
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    std::string in;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<size_t>(n));
    close(fd);
    return in;
}

}  // namespace

// ---- Control socket server --------------------------------------------------------------

TEST(ControlSocketServer, AnswersRequestsFromTheClient) {
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    ControlSocketServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, &error)) << error;
    ServerThread thread(&server);

    struct Case {
        std::string request;
        int result;
        std::string reply;
    };
    // Result 0 is expected even for the error replies, because a reply arrived. 4294967295 is the
    // largest 32-bit code and is accepted; one more is refused, as are extra words and lower case.
    const Case cases[] = {
        {"STATUS", 0, "OK RUNNING"},
        {"CONTROL 128", 0, "OK RUNNING"},
        {"CONTROL 1", 0, "OK STOP_PENDING"},
        {"CONTROL 4294967295", 0, "OK RUNNING"},
        {"STATUS please", 0, "ERROR Ungültige Anfrage"},
        {"CONTROL 4294967296", 0, "ERROR Ungültige Anfrage"},
        {"status", 0, "ERROR Ungültige Anfrage"},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(c.result, ControlSocketRequest(path, c.request, &reply, 3000)) << c.request;
        // ControlSocketRequest hands back the reply without the newline that RawExchange below
        // sees on the wire.
        EXPECT_EQ(c.reply, reply) << c.request;
    }
    // A CR before the LF is ignored.
    EXPECT_EQ("OK RUNNING\n", RawExchange(path, "STATUS\r\n"));
    // Only the first line counts.
    EXPECT_EQ("OK RUNNING\n", RawExchange(path, "STATUS\nCONTROL 129\n"));
    // A NUL inside the line makes it malformed, not a shorter request.
    EXPECT_EQ("ERROR Ungültige Anfrage\n", RawExchange(path, std::string("STATUS\0x\n", 9)));
    // An endless line is cut off at the bound and refused.
    EXPECT_EQ("ERROR Ungültige Anfrage\n", RawExchange(path, std::string(kControlLineMax + 10, 'A')));

    // The client sees the close before the server thread records its result: wait a little.
    for (int i = 0; i < 200 && thread.Results().size() < 11u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only the three accepted control requests add codes, in the order sent; status queries and
    // refused lines add none.
    EXPECT_EQ((std::vector<uint32_t>{128, 1, 4294967295u}), thread.Codes());
    const auto results = thread.Results();
    const auto notes = thread.Notes();
    // Eleven: the seven requests above plus the four raw exchanges, one result each.
    ASSERT_EQ(11u, results.size());
    EXPECT_EQ(ControlServeResult::Answered, results[0]);
    // Index 4 is "STATUS please", the first malformed request; its note must quote the line that
    // was refused.
    EXPECT_EQ(ControlServeResult::BadRequest, results[4]);
    EXPECT_NE(std::string::npos, notes[4].find("STATUS please")) << notes[4];
    EXPECT_EQ("", notes[0]);
}

TEST(ControlSocketServer, SocketFileHasMode0660AndGoesOnClose) {
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    const mode_t before = umask(077);  // bind alone would give 0600
    ControlSocketServer server;
    std::string error;
    const bool opened = server.Open(path, &error);
    // The umask is put back before the assertion, so a failed Open cannot leave 077 in place for
    // later tests.
    umask(before);
    ASSERT_TRUE(opened) << error;
    struct stat s;
    ASSERT_EQ(0, lstat(path.c_str(), &s));
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    // 0660 under a 077 umask shows that the final mode does not come from the umask alone.
    EXPECT_EQ(0660u, s.st_mode & 07777);
    // Close-on-exec keeps the listening socket out of programs the process executes.
    EXPECT_TRUE(fcntl(server.Fd(), F_GETFD) & FD_CLOEXEC);
    server.Close();
    // Close resets the descriptor and removes the socket file.
    EXPECT_EQ(-1, server.Fd());
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST(ControlSocketServer, RemovesAStaleSocketButNoOtherFile) {
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    {
        // A socket left behind by a run that died: bound, never unlinked.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Bound and closed without unlink: the file stays but nobody listens on it, and Open has
        // to clear it away.
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        close(fd);
    }
    ControlSocketServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, &error)) << error;
    {
        // The thread is joined at the closing brace, before Close, so it never serves a closed
        // server.
        ServerThread thread(&server);
        std::string reply;
        EXPECT_EQ(0, ControlSocketRequest(path, "STATUS", &reply, 3000));
        EXPECT_EQ("OK RUNNING", reply);
    }
    server.Close();

    const std::string plain = dir / "notasocket";
    WriteFile(plain, "keep me");
    ControlSocketServer other;
    // A regular file at the path is not replaced: Open fails, names the path, and the content
    // survives.
    EXPECT_FALSE(other.Open(plain, &error));
    EXPECT_NE(std::string::npos, error.find(plain)) << error;
    EXPECT_EQ("keep me", ReadFile(plain));
}

TEST(ControlSocketServer, CloseLeavesASocketFileThatIsNotItsOwn) {
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    ControlSocketServer first;
    std::string error;
    ASSERT_TRUE(first.Open(path, &error)) << error;
    // Opening the same path again succeeds and takes the name over from first.
    ControlSocketServer second;  // a later instance took over the name
    ASSERT_TRUE(second.Open(path, &error)) << error;
    // first must not unlink the file now bound by second, or the request below could not connect.
    first.Close();
    std::string reply;
    // Started after first.Close, so only second can answer the request.
    ServerThread thread(&second);
    EXPECT_EQ(0, ControlSocketRequest(path, "STATUS", &reply, 3000));
}

TEST(ControlSocketServer, IdleClientsDelayNobody) {
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    // The argument is the time a silent client gets; the closes below are checked to come after
    // about one second.
    ControlSocketServer server(1000);
    std::string error;
    ASSERT_TRUE(server.Open(path, &error)) << error;
    ServerThread thread(&server);

    std::vector<int> idle;
    // Ten connections that never send anything.
    for (int i = 0; i < 10; ++i) idle.push_back(ConnectTo(path));
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_EQ(0, ControlSocketRequest(path, "STATUS", &reply, 3000));
    EXPECT_EQ("OK RUNNING", reply);
    // An answer within 300 ms shows that the silent clients do not hold up other requests.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // Each silent client is closed without a reply at its own deadline.
    for (const int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        // A readable socket whose read returns 0 means the server closed this client without
        // writing a reply.
        EXPECT_EQ(1, poll(&p, 1, 4000));  // bounded; generous for a loaded machine
        char c;
        EXPECT_EQ(0, read(fd, &c, 1));
        close(fd);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // 900 rather than 1000 ms allows for clients accepted a little before start was taken; the
    // 4000 ms bound shows they are not left open.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    for (int i = 0; i < 200 && thread.Results().size() < 11u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto results = thread.Results();
    // Ten NoRequest plus one Answered make up the eleven results waited for above.
    EXPECT_EQ(10, std::count(results.begin(), results.end(), ControlServeResult::NoRequest));
    EXPECT_EQ(1, std::count(results.begin(), results.end(), ControlServeResult::Answered));
}

// Many clients connect and say nothing, more than the server holds and its backlog takes:
// a status query still gets the real state at once, since the silent clients that waited
// longest give way, and each of them is closed without a reply.
TEST(ControlSocketServer, ManyIdleClientsLeaveTheStatusAnswerable) {
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    ControlSocketServer server(5000);  // longer than the query waits
    std::string error;
    ASSERT_TRUE(server.Open(path, &error)) << error;
    ServerThread thread(&server);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Three times what the server holds: the extras fill the listen backlog, and then the server
    // must let go of held clients to accept more.
    constexpr size_t kIdle = 3 * ControlSocketServer::kMaxClients;
    std::vector<int> idle;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (idle.size() < kIdle && std::chrono::steady_clock::now() < until) {
        // Non-blocking, so a full backlog fails the connect at once with EAGAIN. The loop then
        // sleeps 5 ms to let the server accept, and gives up after 2 s.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            idle.push_back(fd);
            continue;
        }
        EXPECT_EQ(EAGAIN, errno);  // a full backlog
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // All connect within 2 s, which requires the server to keep accepting while it already holds
    // its maximum.
    EXPECT_EQ(kIdle, idle.size());

    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::string reply;
        EXPECT_EQ(0, ControlSocketRequest(path, "STATUS", &reply, 2000));
        EXPECT_EQ("OK RUNNING", reply);
        // Each answer comes in under a second although silent clients get 5 s, so room was made by
        // closing held clients, not by their deadlines.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }

    // The oldest silent clients were closed without a reply, long before their deadline.
    for (size_t i = 0; i < kIdle - ControlSocketServer::kMaxClients; ++i) {
        // The first kIdle - kMaxClients connections, the oldest, must read end-of-file; if
        // kMaxClients were 8, that would be the first 16 of 24.
        pollfd p{idle[i], POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 2000)) << i;
        char c;
        EXPECT_EQ(0, read(idle[i], &c, 1)) << i;
    }
    for (const int fd : idle) close(fd);
    const auto results = thread.Results();
    // Only the three status queries count as Answered; none of the silent clients do.
    EXPECT_EQ(3, std::count(results.begin(), results.end(), ControlServeResult::Answered));
}

TEST(ControlSocketServer, RefusesAPathTooLongForASocketAddress) {
    TempDir dir;
    // The folder path plus a name as long as sun_path itself can never fit, whatever the folder.
    const std::string path = dir / std::string(sizeof(sockaddr_un::sun_path), 'a');
    ControlSocketServer server;
    std::string error;
    EXPECT_FALSE(server.Open(path, &error));
    // errno must be ENAMETOOLONG, the message is checked word for word, and the descriptor stays
    // -1.
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ("Der Pfad des Steuerungssockets '" + path + "' ist zu lang", error);
    EXPECT_EQ(-1, server.Fd());
}

// PeerAllowed(peer, self) allows root and the service's own uid. Root may control a service run as
// 1000, but 1000 may not control one run as root, and neither may another uid or 65534.
TEST(ControlSocketServer, OnlyRootAndTheOwnUserMayControl) {
    struct Case {
        uid_t peer, self;
        bool allowed;
    };
    const Case cases[] = {
        {0, 0, true},        {0, 1000, true},  {1000, 1000, true},
        {1001, 1000, false}, {1000, 0, false}, {65534, 1000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.allowed, PeerAllowed(c.peer, c.self)) << c.peer << " " << c.self;
}

// As root, a child that drops to "nobody" plays the foreign user end to end.
TEST(ControlSocketServer, RefusesAForeignUser) {
    // Switching to another uid needs root, so without it the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    const std::string path = dir / "zorvan.control";
    ControlSocketServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, &error)) << error;
    // Let the foreign user reach the socket at all, so the uid check is what refuses it.
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));

    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit 2
        // marks a failed drop, distinct from a wrong reply (1).
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string reply;
        const int r = ControlSocketRequest(path, "CONTROL 1", &reply, 3000);
        _exit(r == 0 && reply == "ERROR Zugriff verweigert" ? 0 : 1);
    }
    bool called = false;
    std::string note;
    bool told = false;
    ControlServeResult result = ControlServeResult::Answered;
    // Serves on this thread for up to 300 passes of 10 ms, until the notice fires. The child
    // blocks on its reply, so serving must come before waitpid or both would hang.
    for (int i = 0; i < 300 && !told; ++i) {
        std::vector<pollfd> fds;
        server.AddPollFds(&fds);
        poll(fds.data(), fds.size(), 10);
        server.Serve(
            [&](const ControlRequest&) {
                called = true;
                return FormatOkReply(ServiceState::StopPending);
            },
            [&](ControlServeResult r, const std::string& text) {
                told = true;
                result = r;
                note = text;
            });
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(ControlServeResult::Refused, result);
    // The refusal happens before the handler, so the request never reaches it.
    EXPECT_FALSE(called);
    // The note names the peer's uid.
    EXPECT_NE(std::string::npos, note.find("65534")) << note;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Instance lock ------------------------------------------------------------------------

namespace {

// Tries the lock in a forked child (another process, as a second instance would be);
// returns 0 when it got it, the errno otherwise.
int TryInChild(const std::string& path) {
    // The child opens the lock on its own, as a separate instance would. errno is masked to 7 bits
    // to fit an exit status, and -1 means the child did not exit normally.
    const pid_t child = fork();
    if (child == 0) {
        InstanceLock lock(path);
        // _exit closes the child's descriptors, which releases any lock it got before the parent
        // tries again.
        _exit(lock.Acquire() ? 0 : (errno & 0x7f));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(InstanceLock, OneHolderAtATime) {
    TempDir dir;
    const std::string path = dir / ".zorvan.lock";
    InstanceLock lock(path);
    ASSERT_TRUE(lock.Acquire()) << strerror(errno);
    EXPECT_TRUE(lock.Held());
    // Acquiring again while already holding succeeds instead of failing on its own lock.
    EXPECT_TRUE(lock.Acquire());  // holding already
    // The child gets EWOULDBLOCK, so an attempt gives up rather than waiting on a holder that
    // stays.
    EXPECT_EQ(EWOULDBLOCK, TryInChild(path));

    // A second open in this process is refused too: flock belongs to the open file.
    InstanceLock same(path);
    EXPECT_FALSE(same.Acquire());
    EXPECT_EQ(EWOULDBLOCK, errno);

    // After Release, a new process gets the lock at once.
    lock.Release();
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(0, TryInChild(path));
    {
        InstanceLock scoped(path);
        ASSERT_TRUE(scoped.Acquire());
        EXPECT_EQ(EWOULDBLOCK, TryInChild(path));
    }
    EXPECT_EQ(0, TryInChild(path));  // released on destruction
}

// A status query's look at the lock (a shared lock for a moment) is not a second instance.
TEST(InstanceLock, AMomentarySharedHolderIsWaitedFor) {
    TempDir dir;
    const std::string path = dir / ".zorvan.lock";
    const int probe = open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0660);
    ASSERT_GE(probe, 0) << strerror(errno);
    // A shared lock on a separate open of the file, dropped 50 ms later when the thread closes the
    // descriptor.
    ASSERT_EQ(0, flock(probe, LOCK_SH | LOCK_NB));
    std::thread release([probe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(probe);
    });
    // In this process: a forked child would share the probe's open file and its lock.
    InstanceLock lock(path);
    // Acquire succeeds, so it must outlast the 50 ms shared hold rather than fail on its first
    // try.
    EXPECT_TRUE(lock.Acquire()) << strerror(errno);
    release.join();
}

TEST(InstanceLock, FileIsCloseOnExecAndNotReadableByOthers) {
    TempDir dir;
    const std::string path = dir / ".zorvan.lock";
    // With umask 0, only the mode Acquire asks for decides the permissions, so 0660 shows it
    // grants nothing to others.
    const mode_t before = umask(0);
    InstanceLock lock(path);
    const bool got = lock.Acquire();
    umask(before);
    ASSERT_TRUE(got);
    EXPECT_TRUE(fcntl(lock.Fd(), F_GETFD) & FD_CLOEXEC);
    struct stat s;
    ASSERT_EQ(0, stat(path.c_str(), &s));
    EXPECT_EQ(0660u, s.st_mode & 0777);
}

TEST(InstanceLock, MissingFolderGivesTheOpenError) {
    TempDir dir;
    InstanceLock lock(dir / "missing/.zorvan.lock");
    EXPECT_FALSE(lock.Acquire());
    // errno holds the open's ENOENT, and nothing is held after the failure.
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(lock.Held());
}

// ---- systemd notification ---------------------------------------------------------------

namespace {

// Sets $NOTIFY_SOCKET for one test and puts the old value back.
class NotifySocketVariable {
  public:
    // The old value is copied because setenv may invalidate the pointer getenv returned; a null
    // value unsets the variable for the test.
    explicit NotifySocketVariable(const char* value) {
        const char* old = getenv("NOTIFY_SOCKET");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        if (value) {
            setenv("NOTIFY_SOCKET", value, 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
    }
    // Puts back the old value, or its absence.
    ~NotifySocketVariable() {
        if (hadOld_) {
            setenv("NOTIFY_SOCKET", old_.c_str(), 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
    }

  private:
    bool hadOld_ = false;
    std::string old_;
};

// A datagram socket bound to a path or (leading "@") an abstract name.
int BindDatagram(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-filled, so a path name still ends in a terminating zero after the copy.
    memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // An abstract name swaps its '@' for a zero byte, and its length counts only the name's bytes
    // with no terminator: "@zorvan-test-notify-42" gives offsetof + 22. A path name counts one
    // more byte for its terminating zero.
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), length)) << strerror(errno);
    return fd;
}

std::string ReceiveDatagram(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 2 s; the marker strings make a missing datagram show up in the failed
    // comparison.
    if (poll(&p, 1, 2000) != 1) return "(nothing)";
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

TEST(SystemdNotify, SendsTheStateToPathAndAbstractSockets) {
    TempDir dir;
    // The pid keeps the abstract names of parallel runs apart, and an abstract name leaves no file
    // behind.
    const std::string names[] = {
        dir / "notify",
        "@zorvan-test-notify-" + std::to_string(getpid()),
    };
    for (const std::string& name : names) {
        const int fd = BindDatagram(name);
        // NOTIFY_SOCKET changes for each name, so SystemdNotify must read it on each call rather
        // than once.
        NotifySocketVariable variable(name.c_str());
        EXPECT_TRUE(SystemdNotify("READY=1")) << name << ": " << strerror(errno);
        EXPECT_EQ("READY=1", ReceiveDatagram(fd)) << name;
        EXPECT_TRUE(SystemdNotify("STOPPING=1")) << name;
        EXPECT_EQ("STOPPING=1", ReceiveDatagram(fd)) << name;
        close(fd);
    }
}

TEST(SystemdNotify, FailsWithoutAUsableSocket) {
    TempDir dir;
    {
        NotifySocketVariable variable(nullptr);
        EXPECT_FALSE(SystemdNotify("READY=1"));
    }
    // None of these can receive a datagram: empty, a bare '@', a relative path, a path nobody
    // binds, and a path longer than sun_path.
    const std::string bad[] = {"", "@", "relative/path", dir / "nobody-listens", "/" + std::string(200, 'x')};
    for (const std::string& value : bad) {
        NotifySocketVariable variable(value.c_str());
        EXPECT_FALSE(SystemdNotify("READY=1")) << value;
    }
}
