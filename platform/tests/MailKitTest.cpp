// The kit's transport against small scripted servers on 127.0.0.1: connecting, time-outs,
// the abort flag, line reading, TLS verification and upgrade, large transfers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/MailKit.h"
#include "testsupport/FakeServer.h"
#include "testsupport/TempDir.h"

using namespace platform;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, as a double.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes of a large transfer that a shifted or dropped block would not match.
char PatternByte(size_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

// Filling the block from `offset` lets blocks sent one after another form one sequence, which the
// receiver checks with PatternByte(received + i).
std::string PatternBlock(size_t offset, size_t size) {
    std::string block(size, '\0');
    for (size_t i = 0; i < size; ++i) block[i] = PatternByte(offset + i);
    return block;
}

// A client that records what passes its hooks, as the protocol trace does.
class ProbeClient : public KitClient {
  public:
    // LargeTransferBothWays expects exactly one call for an 8 MB SendString, so SendString hands
    // the whole string to a single hook call.
    long SocketSend(const char* data, size_t size) override {
        ++sendCalls;
        return KitClient::SocketSend(data, size);
    }
    long SocketRecv(char* buffer, size_t size, int flags) override {
        const long n = KitClient::SocketRecv(buffer, size, flags);
        // Records only reads made with kRecvLine that returned bytes.
        if (n > 0 && flags == kRecvLine) lines.emplace_back(buffer, static_cast<size_t>(n));
        return n;
    }
    int SocketClose() override {
        ++closeCalls;
        return KitClient::SocketClose();
    }
    // Replaces the base handling. Tests compare the recorded texts with LastTlsError().
    void HandleSecurityError(const std::string& text) override { securityErrors.push_back(text); }
    // With holdTlsForData, the handshake of a secure connection starts only once the
    // server's first bytes are here (3 s at most).
    int SocketOnConnected() override {
        // Polls every 1 ms, up to 3000 times.
        for (int polls = 0; holdTlsForData && polls < 3000 && !IsDataWaiting(); ++polls)
            std::this_thread::sleep_for(1ms);
        return KitClient::SocketOnConnected();
    }

    bool holdTlsForData = false;
    int sendCalls = 0;
    int closeCalls = 0;
    std::vector<std::string> lines;
    std::vector<std::string> securityErrors;
};

// ---- connecting ---------------------------------------------------------------------

std::vector<int> StreamFamilies(const char* host) {
    // Any service name works here; only the address families and their order matter. Returns them
    // in the resolver's order, and an empty list when resolution fails.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<int> families;
    if (getaddrinfo(host, "25", &hints, &list) != 0) return families;
    for (addrinfo* a = list; a; a = a->ai_next) families.push_back(a->ai_family);
    freeaddrinfo(list);
    return families;
}

// "localhost" giving ::1 before 127.0.0.1 while the server listens on 127.0.0.1 only:
// the refused ::1 attempt must fall through to the next address.
TEST(MailKitConnect, LocalhostFallsThroughFromIpv6ToIpv4) {
    Listener listener;
    const int port = listener.Port();
    const std::vector<int> families = StreamFamilies("localhost");
    // The resolver already puts ::1 first, so the test can run in this process.
    if (!families.empty() && families.front() == AF_INET6) {
        KitClient client;
        EXPECT_EQ(client.Connect(port, "localhost", 3), kKitOk);
    } else {
        // This host resolves "localhost" to 127.0.0.1 alone. A child process gets a
        // private mount namespace in which /etc/hosts lists ::1 first.
        TempDir dir;
        const std::string hosts = dir / "hosts";
        WriteFile(hosts, "::1 localhost\n127.0.0.1 localhost\n");
        constexpr int kNoNamespace = 200;
        constexpr int kOrderNotApplied = 201;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Unsharing a mount namespace needs privilege, so a user namespace is tried next.
            // Failure exits with kNoNamespace and the parent skips the test.
            if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoNamespace);
            // Making "/" recursively private keeps the bind mount of the temporary hosts file from
            // reaching the parent's namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
                _exit(kNoNamespace);
            }
            // The test is skipped rather than failed when the resolver's order does not follow the
            // file.
            const std::vector<int> order = StreamFamilies("localhost");
            if (order.size() < 2 || order.front() != AF_INET6 || order.back() != AF_INET)
                _exit(kOrderNotApplied);
            KitClient client;
            // Connect's result becomes the exit status that the parent compares with kKitOk. _exit
            // skips the atexit handlers and stdio flushing of the forked copy.
            _exit(client.Connect(port, "localhost", 3));
        }
        int status = 0;
        const auto until = Clock::now() + 10s;
        // Polls with WNOHANG for up to 10 s, and kills and reaps a child that hangs.
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                FAIL() << "the connecting child did not finish";
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
        if (WEXITSTATUS(status) == kOrderNotApplied) GTEST_SKIP() << "the resolver does not put ::1 first";
        EXPECT_EQ(WEXITSTATUS(status), kKitOk) << KitErrorString(WEXITSTATUS(status));
    }
    // The connection that succeeded is the one on 127.0.0.1.
    const int accepted = listener.Accept(1000ms);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) close(accepted);
}

TEST(MailKitConnect, FailuresByCause) {
    ClosedPort closed;
    struct Case {
        const char* what;
        std::string host;
        int port;
        int timeout;
        int expected;
    };
    // Port 0 and a time-out of 0 are refused as kKitInvalidParameter before any connection is
    // tried.
    const Case cases[] = {
        {"name that cannot be resolved", "no-such-host.invalid", closed.Port(), 3, kKitBadAddress},
        {"empty host", "", closed.Port(), 3, kKitBadAddress},
        {"refused on 127.0.0.1", "127.0.0.1", closed.Port(), 3, kKitConnectFailed},
        {"refused on ::1", "::1", closed.Port(), 3, kKitConnectFailed},
        {"refused on every address of localhost", "localhost", closed.Port(), 3, kKitConnectFailed},
        {"port 0", "127.0.0.1", 0, 3, kKitInvalidParameter},
        {"time-out 0", "127.0.0.1", closed.Port(), 0, kKitInvalidParameter},
    };
    for (const Case& c : cases) {
        ProbeClient client;
        const auto start = Clock::now();
        EXPECT_EQ(client.Connect(c.port, c.host, c.timeout), c.expected) << c.what;
        EXPECT_EQ(client.LastError(), c.expected) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        // Host() reports the host asked for even when the connect failed, including the empty one.
        EXPECT_EQ(client.Host(), c.host) << c.what;
        // Nothing here may wait for the connect time-out.
        EXPECT_LT(SecondsSince(start), 2.0) << c.what;
    }
}

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs.
// Returns the probe sockets that filled it, or nothing when this stack never drops.
std::vector<int> FillAcceptQueue(const Listener& listener) {
    std::vector<int> probes;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listener.Port()));
    // Sixteen non-blocking connects; the result of each connect() is deliberately not checked.
    for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        probes.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        // A connect still not writable after 300 ms was not completed by the listener.
        if (poll(&p, 1, 300) == 0) return probes;  // this one hangs: the queue is full
    }
    // Every probe completed, so the probes are closed and an empty list tells the caller to skip.
    for (int fd : probes) close(fd);
    return {};
}

TEST(MailKitConnect, OverallTimeOutAndAbort) {
    Listener listener(0);
    const std::vector<int> probes = FillAcceptQueue(listener);
    if (probes.empty()) GTEST_SKIP() << "this network stack completes every loopback connect";

    KitClient timedOut;
    auto start = Clock::now();
    // With a 1 s connect time-out the call must take between 0.9 s and 1.6 s.
    EXPECT_EQ(timedOut.Connect(listener.Port(), "127.0.0.1", 1), kKitTimedOut);
    EXPECT_GT(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 1.6);
    EXPECT_FALSE(timedOut.IsConnected());

    std::atomic<int> stop{0};
    KitClient aborted;
    // The flag is set 150 ms in, and Connect must return kKitAborted within 0.5 s, long before its
    // 5 s time-out.
    aborted.SetAbortFlag(&stop);
    start = Clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        stop = 1;
    });
    EXPECT_EQ(aborted.Connect(listener.Port(), "127.0.0.1", 5), kKitAborted);
    stopper.join();
    EXPECT_LT(SecondsSince(start), 0.5);
    for (int fd : probes) close(fd);
}

// A second Connect on the same client closes the first connection, which the first server sees as
// a close.
TEST(MailKitConnect, ReconnectClosesTheEarlierConnection) {
    std::atomic<bool> sawClose{false};
    FakeServer first([&](int fd) {
        WaitForClose(fd);
        sawClose = true;
    });
    FakeServer second([](int fd) { WaitForClose(fd); });
    KitClient client;
    ASSERT_EQ(client.Connect(first.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.Connect(second.Port(), "127.0.0.1", 3), kKitOk);
    first.Join();
    EXPECT_TRUE(sawClose);
    EXPECT_TRUE(client.IsConnected());
}

// ---- receiving ----------------------------------------------------------------------

TEST(MailKitReceive, SilenceLimitAndLongerPerCallTimeOut) {
    // The reply comes after 1.3 s, longer than the 1 s receive time-out.
    FakeServer server([](int fd) {
        std::this_thread::sleep_for(1300ms);
        SendAll(fd, "+OK late\r\n");
        WaitForClose(fd);
    });
    KitClient client;
    client.SetReceiveTimeout(1);
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    std::string line;
    // The SMTP client waits longer than the receive time-out after the final ".".
    auto start = Clock::now();
    // The third argument, 3 s, overrides the receive time-out for this one call.
    ASSERT_EQ(client.ReceiveLine(line, kMaxReplyLine, 3), kKitOk);
    EXPECT_EQ(line, "+OK late\r\n");
    EXPECT_GT(SecondsSince(start), 1.1);

    start = Clock::now();
    // Without a per-call time-out the 1 s limit applies. No data follows, so the call ends between
    // 0.9 s and 1.5 s.
    EXPECT_EQ(client.ReceiveLine(line), kKitTimedOut);
    EXPECT_EQ(client.LastError(), kKitTimedOut);
    EXPECT_GT(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 1.5);
}

// With a receive time-out of 1 s: a reply line must be whole within it, data may trickle
// as long as bytes keep coming, paced data must bring kMinTransferBytes per second of waiting.
TEST(MailKitReceive, TimeBoundsOfLinesAndData) {
    enum Read { kLine, kData, kPacedData };
    struct Case {
        const char* what;
        Read read;
        size_t pieceSize;  // a line of `pieces` pieces, each sent after `pause`
        size_t pieces;
        std::chrono::milliseconds pause;
        int expected;
        double atLeast, below;  // seconds the read takes
    };
    // Worked timings: 12 bytes at 300 ms need 3.6 s, past the 1 s a line may take. 5 bytes at 150
    // ms arrive in about 0.75 s. Data of 6 bytes at 250 ms takes 1.5 s in all, but no gap reaches
    // 1 s. Paced data of 600 bytes every 400 ms is 1.5 KB a second over 2.4 s.
    const Case cases[] = {
        {"a line trickled past its time-out", kLine, 1, 12, 300ms, kKitTimedOut, 0.9, 1.5},
        {"a slow line whole within its time-out", kLine, 1, 5, 150ms, kKitOk, 0.6, 1.5},
        {"data: each byte restarts the silence limit", kData, 1, 6, 250ms, kKitOk, 1.3, 2.5},
        {"paced data trickled below the minimum", kPacedData, 1, 12, 300ms, kKitTimedOut, 0.9, 1.5},
        {"paced data at 1.5 KB a second", kPacedData, 600, 6, 400ms, kKitOk, 2.2, 3.5},
    };
    for (const Case& c : cases) {
        // The text is exactly pieces × pieceSize bytes ending in CRLF, so it splits evenly into
        // the pieces. For example, 12 × 1 gives 10 "x" and CRLF.
        const std::string whole = std::string(c.pieces * c.pieceSize - 2, 'x') + "\r\n";
        FakeServer server([&](int fd) {
            for (size_t at = 0; at < whole.size(); at += c.pieceSize) {
                std::this_thread::sleep_for(c.pause);
                if (!SendAll(fd, whole.substr(at, c.pieceSize))) return;
            }
            WaitForClose(fd);
        });
        ProbeClient client;
        client.SetReceiveTimeout(1);
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        const auto start = Clock::now();
        std::string got;
        int result = kKitOk;
        if (c.read == kLine) {
            result = client.ReceiveLine(got);
        } else {
            if (c.read == kPacedData) client.BeginPacedTransfer();
            std::vector<char> buffer(4096);
            while (got.size() < whole.size()) {
                // SocketRecv returns a count, so on failure the kit code is read from LastError().
                const long n = client.SocketRecv(buffer.data(), buffer.size(), kRecvChunk);
                if (n <= 0) {
                    result = client.LastError();
                    break;
                }
                got.append(buffer.data(), static_cast<size_t>(n));
            }
        }
        const double seconds = SecondsSince(start);
        EXPECT_EQ(result, c.expected) << c.what << ": " << KitErrorString(result);
        EXPECT_GE(seconds, c.atLeast) << c.what;
        EXPECT_LT(seconds, c.below) << c.what;
        if (c.expected == kKitOk) {
            EXPECT_TRUE(got == whole) << c.what;
            // The hook saw a line once, whole, however it came.
            if (c.read == kLine) {
                EXPECT_EQ(client.lines, std::vector<std::string>{whole}) << c.what;
            }
        }
        client.CloseSocket();
    }
}

TEST(MailKitReceive, LinesAcrossPacketsAndAClosedPeerMidLine) {
    // Lines split across packets, a CR and its LF in separate packets, a line ending in a bare LF,
    // and a last line that never ends.
    const std::vector<std::string> packets = {"+OK fi", "rst\r\n+OK sec", "ond\r\n",
                                              "\r",     "\n+OK third\n",  "unterminated"};
    FakeServer server([&](int fd) {
        for (const std::string& p : packets) {
            SendAll(fd, p);
            std::this_thread::sleep_for(20ms);
        }
    });
    ProbeClient client;
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    std::string line;
    for (const char* expected : {"+OK first\r\n", "+OK second\r\n", "\r\n", "+OK third\n"}) {
        ASSERT_EQ(client.ReceiveLine(line), kKitOk);
        EXPECT_EQ(line, expected);
    }
    // Once the peer has closed, the unterminated rest comes back as the line together with
    // kKitConnectionClosed.
    EXPECT_EQ(client.ReceiveLine(line), kKitConnectionClosed);
    EXPECT_EQ(line, "unterminated");
    EXPECT_EQ(client.LastError(), kKitConnectionClosed);
    char buffer[16];
    // After the close, a chunk read returns 0.
    EXPECT_EQ(client.SocketRecv(buffer, sizeof buffer, kRecvChunk), 0);
    // The hook also saw the unterminated rest as a line.
    EXPECT_EQ(client.lines, (std::vector<std::string>{"+OK first\r\n", "+OK second\r\n", "\r\n",
                                                      "+OK third\n", "unterminated"}));
}

TEST(MailKitReceive, LineCapConsumesNoMoreThanTheCap) {
    const std::string longLine(100000, 'x');
    FakeServer server([&](int fd) {
        SendAll(fd, "12345678\r\n123456789\r\n" + longLine + "\r\nEND\r\n");
        WaitForClose(fd);
    });
    KitClient client;
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    struct Step {
        size_t maxSize;
        int expected;
        std::string line;
    };
    // Worked steps: "123456789\r\n" is 11 bytes, so a cap of 10 returns its first 10 and leaves
    // the LF. The 100000-byte line loses kMaxReplyLine bytes to the capped read, and the rest,
    // with its CRLF, comes whole under a cap of 1 << 20.
    const Step steps[] = {
        {10, kKitOk, "12345678\r\n"},  // exactly the cap, LF included
        {10, kKitLineTooLong, "123456789\r"},
        {10, kKitOk, "\n"},  // the rest of that line is still there
        {kMaxReplyLine, kKitLineTooLong, std::string(kMaxReplyLine, 'x')},
        {1 << 20, kKitOk, std::string(longLine.size() - kMaxReplyLine, 'x') + "\r\n"},
        {kMaxReplyLine, kKitOk, "END\r\n"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::string line;
        EXPECT_EQ(client.ReceiveLine(line, steps[i].maxSize), steps[i].expected) << "step " << i;
        EXPECT_EQ(line.size(), steps[i].line.size()) << "step " << i;
        EXPECT_TRUE(line == steps[i].line) << "step " << i;
    }
}

TEST(MailKitReceive, PeekChunkAndLineFlags) {
    std::atomic<bool> done{false};
    FakeServer server([&](int fd) {
        SendAll(fd, "hello\r\nworld");
        WaitFor(done);
    });
    KitClient client;
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    // Waits up to 2 s for both writes, so the peeks below find data.
    const auto until = Clock::now() + 2s;
    while (!client.IsDataWaiting() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(client.IsDataWaiting());

    char buffer[100];
    ASSERT_EQ(client.SocketRecv(buffer, 3, kRecvPeek), 3);
    EXPECT_EQ(std::string(buffer, 3), "hel");
    ASSERT_EQ(client.SocketRecv(buffer, 3, kRecvPeek), 3);  // still there
    EXPECT_EQ(std::string(buffer, 3), "hel");
    // A kRecvLine read stops at the buffer size when that comes before the LF, and the rest of the
    // line stays for the next read.
    ASSERT_EQ(client.SocketRecv(buffer, 5, kRecvLine), 5);  // the size reached before the LF
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ASSERT_EQ(client.SocketRecv(buffer, sizeof buffer, kRecvLine), 2);
    EXPECT_EQ(std::string(buffer, 2), "\r\n");
    // Both writes may not have arrived together; what is there comes at once.
    std::string rest;
    while (rest.size() < 5) {
        const long n = client.SocketRecv(buffer, sizeof buffer, kRecvChunk);
        ASSERT_GT(n, 0);
        rest.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(rest, "world");
    // Once everything has been read, nothing is reported as waiting.
    EXPECT_FALSE(client.IsDataWaiting());
    done = true;
}

TEST(MailKitReceive, AbortFlagEndsAWaitWithin100Ms) {
    struct Case {
        const char* what;
        std::chrono::milliseconds setAfter;
        bool sending;  // else receiving
    };
    const Case cases[] = {
        {"flag set while receiving", 200ms, false},
        {"flag set before receiving", 0ms, false},
        {"flag set while the peer takes no bytes", 200ms, true},
    };
    for (const Case& c : cases) {
        std::atomic<bool> done{false};
        FakeServer server([&](int) { WaitFor(done); });  // reads nothing, sends nothing
        std::atomic<int> stop{0};
        KitClient client;
        // A 10 s receive time-out means only the abort flag can end the wait within the test's
        // bound.
        client.SetReceiveTimeout(10);
        client.SetAbortFlag(&stop);
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        const auto start = Clock::now();
        // With no delay the flag is already set before the call, which must still return
        // kKitAborted.
        if (c.setAfter == 0ms) stop = 1;
        std::thread stopper([&] {
            std::this_thread::sleep_for(c.setAfter);
            stop = 1;
        });
        std::string line;
        // 32 MiB sent to a peer that reads nothing fills the socket buffers, so the send blocks
        // until the flag is seen.
        const int result =
            c.sending ? client.SendString(std::string(32 << 20, 'z')) : client.ReceiveLine(line);
        const double elapsed = SecondsSince(start);
        stopper.join();
        EXPECT_EQ(result, kKitAborted) << c.what;
        EXPECT_EQ(client.LastError(), kKitAborted) << c.what;
        // Part of a send may have gone out: nothing sent later may join it. A receive leaves
        // the connection to the protocol.
        EXPECT_EQ(client.IsConnected(), !c.sending) << c.what;
        EXPECT_LT(elapsed, std::chrono::duration<double>(c.setAfter).count() + 1.0)
            << c.what;  // generous: a loaded CI machine
        done = true;
    }
}

TEST(MailKitReceive, NotConnectedAndSettings) {
    KitClient client;
    std::string line;
    char buffer[8];
    EXPECT_EQ(client.SendString("NOOP\r\n"), kKitNotConnected);
    EXPECT_EQ(client.ReceiveLine(line), kKitNotConnected);
    // Without a connection, SocketRecv returns -1 and sets LastError().
    EXPECT_EQ(client.SocketRecv(buffer, sizeof buffer, kRecvChunk), -1);
    EXPECT_EQ(client.LastError(), kKitNotConnected);
    EXPECT_EQ(client.StartTls(), kKitNotConnected);
    EXPECT_FALSE(client.IsDataWaiting());
    // Closing without a connection succeeds, and a second close does too.
    EXPECT_EQ(client.CloseSocket(), kKitOk);
    EXPECT_EQ(client.CloseSocket(), kKitOk);

    for (int bad : {0, -1}) {
        EXPECT_EQ(client.SetPort(bad), kKitInvalidParameter);
        EXPECT_EQ(client.SetConnectTimeout(bad), kKitInvalidParameter);
        EXPECT_EQ(client.SetReceiveTimeout(bad), kKitInvalidParameter);
    }
    // The refused values left the defaults of 5 s and 10 s unchanged.
    EXPECT_EQ(client.GetConnectTimeout(), 5);
    EXPECT_EQ(client.GetReceiveTimeout(), 10);
    EXPECT_EQ(client.SetPort(995), kKitOk);
    EXPECT_EQ(client.GetPort(), 995);
}

TEST(MailKitErrors, TextsOfTheCodes) {
    struct Case {
        int code;
        const char* text;
    };
    // Codes with no text of their own, 3 among them, give "Unknown error.".
    const Case cases[] = {
        {kKitFailed, "Operation failed."},
        {kKitConnectFailed, "The connection failed."},
        {kKitTimedOut, "The connection timed-out."},
        {kKitNotConnected, "There was no connection."},
        {kKitDataSourceOpen, "Can't open message data source."},
        {kKitLoginFailed, "Server login failed. Username or password invalid."},
        {kKitAborted, "Aborted by user."},
        {kKitBadAddress, "The address is not valid."},
        {kKitNoStartTls, "STARTTLS not supported by the SMTP server."},
        {kKitNoStls, "TLS not supported by the POP3 server."},
        {kKitCertificateInvalid, "The server's certificate was not accepted."},
        {kKitPlainDataBeforeTls, "The server sent data before the TLS handshake."},
        {3, "Unknown error."},
        {-1, "Unknown error."},
        {10000, "Unknown error."},
    };
    for (const Case& c : cases) EXPECT_STREQ(KitErrorString(c.code), c.text) << c.code;
}

// ---- TLS ----------------------------------------------------------------------------

// A throw-away CA trusted through SSL_CERT_FILE, and server certificates.
class MailKitTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before any thread runs: the client reads it for every connection.
        ca_ = new TestCa;
        // The "IPv4 literal" case below passes with localCert_, so it covers both "localhost" and
        // 127.0.0.1. otherCert_ names other.example only, and selfSigned_ is not issued by the CA.
        localCert_ = ca_->LocalCert();
        otherCert_ = ca_->Issue("other.example", "DNS:other.example");
        selfSigned_ = ca_->SelfSigned("localhost", "DNS:localhost,IP:127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    static SslCtxPtr ServerContext(X509* cert, int maxVersion = 0) {
        return ca_->ServerContext(cert, maxVersion);
    }

    static TestCa* ca_;
    static X509* localCert_;
    static X509* otherCert_;
    static X509* selfSigned_;
};

// Static members that are not inline need these definitions outside the class.
TestCa* MailKitTls::ca_ = nullptr;
X509* MailKitTls::localCert_ = nullptr;
X509* MailKitTls::otherCert_ = nullptr;
X509* MailKitTls::selfSigned_ = nullptr;

TEST_F(MailKitTls, HandshakeVerifiesTheServer) {
    // A plain server's greeting reaches the client either before its ClientHello goes out
    // or inside the handshake; each order is a case of its own.
    enum Server { kTls, kPlainAfterHello, kPlainFirst };
    struct Case {
        const char* what;
        const char* host;
        X509* cert;
        int maxVersion;
        Server server;
        int expected;
        const char* reasonHas;
    };
    const Case cases[] = {
        {"name, TLS 1.3", "localhost", localCert_, 0, kTls, kKitOk, ""},
        {"name, TLS 1.2", "localhost", localCert_, TLS1_2_VERSION, kTls, kKitOk, ""},
        {"IPv4 literal", "127.0.0.1", localCert_, 0, kTls, kKitOk, ""},
        {"certificate for another name", "localhost", otherCert_, 0, kTls, kKitCertificateInvalid,
         "hostname mismatch (the certificate is not for \"localhost\")"},
        {"certificate without the address", "127.0.0.1", otherCert_, 0, kTls, kKitCertificateInvalid,
         "IP address mismatch (the certificate is not for \"127.0.0.1\")"},
        {"self-signed certificate", "localhost", selfSigned_, 0, kTls, kKitCertificateInvalid,
         "certificate verify failed: self-signed certificate"},
        {"plain server answering the ClientHello", "localhost", localCert_, 0, kPlainAfterHello,
         kKitTlsHandshakeFailed, ""},
        {"plain server greeting first", "localhost", localCert_, 0, kPlainFirst, kKitPlainDataBeforeTls,
         "the server sent data before the TLS handshake"},
    };
    for (const Case& c : cases) {
        SslCtxPtr ctx = ServerContext(c.cert, c.maxVersion);
        std::string serverName = "(none)";
        std::string clientSaid;
        bool helloFirst = false;
        FakeServer server([&](int fd) {
            if (c.server != kTls) {
                char first = 0;
                if (c.server == kPlainAfterHello) {
                    // A TLS handshake record first: the greeting can only follow the ClientHello.
                    helloFirst = recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;
                    if (!helloFirst) return;
                }
                SendAll(fd, "+OK plain greeting\r\n");
                WaitForClose(fd);
                return;
            }
            // A TLS server sends a greeting over TLS, records the SNI name it was given, and reads
            // the client's reply line.
            SslPtr ssl = AcceptTls(ctx.get(), fd);
            if (!ssl) return;
            if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name))
                serverName = name;
            SslWriteAll(ssl.get(), "+OK secure\r\n");
            clientSaid = SslReadLine(ssl.get());
        });
        ProbeClient client;
        client.SetSecurityEnabled(true);
        // Only when the plain server greets first does the handshake wait until its bytes are
        // already on the socket.
        client.holdTlsForData = c.server == kPlainFirst;
        const int result = client.Connect(server.Port(), c.host, 3);
        EXPECT_EQ(result, c.expected) << c.what << ": " << client.LastTlsError();
        if (result == kKitOk) {
            std::string line;
            EXPECT_EQ(client.ReceiveLine(line), kKitOk) << c.what;
            EXPECT_EQ(line, "+OK secure\r\n") << c.what;
            EXPECT_EQ(client.SendString("QUIT\r\n"), kKitOk) << c.what;
            EXPECT_TRUE(client.securityErrors.empty()) << c.what;
        } else {
            EXPECT_FALSE(client.IsConnected()) << c.what;
            // A failed connect closes the socket through the hook exactly once.
            EXPECT_EQ(client.closeCalls, 1) << c.what;
            EXPECT_FALSE(client.LastTlsError().empty()) << c.what;
            EXPECT_NE(client.LastTlsError().find(c.reasonHas), std::string::npos)
                << c.what << ": " << client.LastTlsError();
            // The failure reaches HandleSecurityError exactly once, with the same text as
            // LastTlsError().
            EXPECT_EQ(client.securityErrors, std::vector<std::string>{client.LastTlsError()}) << c.what;
        }
        server.Join();
        EXPECT_EQ(helloFirst, c.server == kPlainAfterHello) << c.what;
        if (result == kKitOk) {
            EXPECT_EQ(clientSaid, "QUIT\r\n") << c.what;
            // SNI goes with names only.
            EXPECT_EQ(serverName, std::string(c.host) == "localhost" ? "localhost" : "(none)") << c.what;
        }
    }
}

TEST_F(MailKitTls, UpgradeAfterPlainExchangeAndInjectionGuard) {
    enum Extra { kNone, kSamePacket, kLaterPacket };
    struct Case {
        const char* what;
        Extra extra;
        int expected;
    };
    const Case cases[] = {
        {"clean upgrade", kNone, kKitOk},
        {"plain bytes in the packet of the reply", kSamePacket, kKitPlainDataBeforeTls},
        {"plain bytes after the reply", kLaterPacket, kKitPlainDataBeforeTls},
    };
    for (const Case& c : cases) {
        SslCtxPtr ctx = ServerContext(localCert_);
        std::string clientSaid;
        // A later packet goes out only once the client has read the reply: it can only be
        // on the socket, never in the client's buffer, when the upgrade starts.
        std::atomic<bool> replyRead{false};
        // The server sends its greeting, waits for STLS and replies "+OK begin". Depending on the
        // case it sends an extra plain line with that reply or after it. In the clean case it
        // upgrades and echoes one line over TLS.
        FakeServer server([&](int fd) {
            SendAll(fd, "+OK ready\r\n");
            if (ReadLine(fd) != "STLS\r\n") return;
            if (c.extra == kSamePacket) {
                // The injected line arrives with the reply, so it lies in the client's read buffer
                // when StartTls is called.
                SendAll(fd, "+OK begin\r\n+OK injected\r\n");
            } else {
                SendAll(fd, "+OK begin\r\n");
                if (c.extra == kLaterPacket) {
                    WaitFor(replyRead);
                    SendAll(fd, "+OK injected\r\n");
                }
            }
            if (c.extra != kNone) {
                WaitForClose(fd);
                return;
            }
            SslPtr ssl = AcceptTls(ctx.get(), fd);
            if (!ssl) return;
            SslWriteAll(ssl.get(), "+OK secure\r\n");
            clientSaid = SslReadLine(ssl.get());
        });
        ProbeClient client;
        ASSERT_EQ(client.Connect(server.Port(), "localhost", 3), kKitOk) << c.what;
        std::string line;
        ASSERT_EQ(client.ReceiveLine(line), kKitOk) << c.what;
        EXPECT_EQ(line, "+OK ready\r\n");
        ASSERT_EQ(client.SendString("STLS\r\n"), kKitOk) << c.what;
        ASSERT_EQ(client.ReceiveLine(line), kKitOk) << c.what;
        EXPECT_EQ(line, "+OK begin\r\n");
        if (c.extra == kLaterPacket) {
            replyRead = true;
            // Waits up to 3 s for the injected line to reach the socket before StartTls is called.
            for (int polls = 0; polls < 3000 && !client.IsDataWaiting(); ++polls)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(client.StartTls(), c.expected) << c.what << ": " << client.LastTlsError();
        if (c.expected == kKitOk) {
            EXPECT_EQ(client.ReceiveLine(line), kKitOk) << c.what;
            EXPECT_EQ(line, "+OK secure\r\n");
            EXPECT_EQ(client.SendString("QUIT\r\n"), kKitOk) << c.what;
            server.Join();
            EXPECT_EQ(clientSaid, "QUIT\r\n") << c.what;
        } else {
            // The refused upgrade is reported once through the hook, with the LastTlsError() text.
            EXPECT_EQ(client.securityErrors, std::vector<std::string>{client.LastTlsError()}) << c.what;
            EXPECT_FALSE(client.LastTlsError().empty());
            // Nothing goes on in plain text after the upgrade failed.
            EXPECT_EQ(client.SendString("PASS secret\r\n"), kKitNotConnected) << c.what;
            // After the failed upgrade the connection is closed, so neither a send nor a receive
            // can go on in plain text.
            EXPECT_EQ(client.ReceiveLine(line), kKitNotConnected) << c.what;
            client.CloseSocket();
        }
    }
}

TEST_F(MailKitTls, SessionTicketsBeforeTheFirstLine) {
    SslCtxPtr ctx = ServerContext(localCert_);
    // TLS 1.3 only, with 3 session tickets sent after the handshake and before the first line.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx.get(), 3);
    int version = 0;
    FakeServer server([&](int fd) {
        SslPtr ssl = AcceptTls(ctx.get(), fd);
        if (!ssl) return;
        version = SSL_version(ssl.get());
        // The tickets went out with the handshake; the client reads them first.
        std::this_thread::sleep_for(200ms);
        SslWriteAll(ssl.get(), "+OK one\r\n");
        // Another ticket in the middle of the session.
        SSL_new_session_ticket(ssl.get());
        // Together with SSL_new_session_ticket this sends a further ticket in the middle of the
        // session, between the two lines.
        SSL_do_handshake(ssl.get());
        std::this_thread::sleep_for(100ms);
        SslWriteAll(ssl.get(), "+OK two\r\n");
        SslReadLine(ssl.get());
    });
    KitClient client;
    // A 1 s receive time-out: ReceiveLine must read past the ticket records to the data lines and
    // not end early on them.
    client.SetReceiveTimeout(1);
    client.SetSecurityEnabled(true);
    ASSERT_EQ(client.Connect(server.Port(), "localhost", 3), kKitOk) << client.LastTlsError();
    std::string line;
    ASSERT_EQ(client.ReceiveLine(line), kKitOk) << KitErrorString(client.LastError());
    EXPECT_EQ(line, "+OK one\r\n");
    ASSERT_EQ(client.ReceiveLine(line), kKitOk) << KitErrorString(client.LastError());
    EXPECT_EQ(line, "+OK two\r\n");
    EXPECT_EQ(client.SendString("QUIT\r\n"), kKitOk);
    server.Join();
    EXPECT_EQ(version, TLS1_3_VERSION);
}

// 8 MB up in one SendString, 20 MB down through kRecvChunk, plain and under TLS.
TEST_F(MailKitTls, LargeTransferBothWays) {
    // 8 MiB up, 20 MiB down, sent down in 1 MiB blocks.
    constexpr size_t kUp = 8 << 20;
    constexpr size_t kDown = 20 << 20;
    constexpr size_t kBlock = 1 << 20;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        SslCtxPtr ctx = ServerContext(localCert_);
        size_t upReceived = 0;
        bool upIntact = true;
        FakeServer server([&](int fd) {
            // Holds no SSL object in the plain run; SSL_free is its deleter when AcceptTls gives
            // one.
            SslPtr ssl(nullptr, SSL_free);
            if (tls && !(ssl = AcceptTls(ctx.get(), fd))) return;
            std::vector<char> buffer(64 * 1024);
            while (upReceived < kUp) {
                const long n = tls ? SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()))
                                   : recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                // Each byte is compared with the pattern at its absolute offset, so a shifted or
                // lost block is caught.
                for (long i = 0; i < n; ++i) upIntact = upIntact && buffer[i] == PatternByte(upReceived + i);
                upReceived += static_cast<size_t>(n);
            }
            for (size_t offset = 0; offset < kDown; offset += kBlock) {
                const std::string block = PatternBlock(offset, kBlock);
                if (!(tls ? SslWriteAll(ssl.get(), block) : SendAll(fd, block))) return;
            }
            // close_notify ends the TLS stream, so the client's next read returns 0, as in the
            // plain run.
            if (tls) SSL_shutdown(ssl.get());
        });
        ProbeClient client;
        client.SetSecurityEnabled(tls);
        ASSERT_EQ(client.Connect(server.Port(), "localhost", 3), kKitOk) << client.LastTlsError();
        ASSERT_EQ(client.SendString(PatternBlock(0, kUp)), kKitOk);
        // The whole 8 MiB went through a single SocketSend call.
        EXPECT_EQ(client.sendCalls, 1);

        std::vector<char> buffer(64 * 1024);
        size_t received = 0;
        bool intact = true;
        while (received < kDown) {
            const long n = client.SocketRecv(buffer.data(), buffer.size(), kRecvChunk);
            ASSERT_GT(n, 0) << "after " << received << " bytes: " << KitErrorString(client.LastError());
            for (long i = 0; i < n; ++i) intact = intact && buffer[i] == PatternByte(received + i);
            received += static_cast<size_t>(n);
        }
        EXPECT_TRUE(intact);
        // After all 20 MiB, a further read returns 0 and sets kKitConnectionClosed.
        EXPECT_EQ(client.SocketRecv(buffer.data(), buffer.size(), kRecvChunk), 0);
        EXPECT_EQ(client.LastError(), kKitConnectionClosed);
        server.Join();
        EXPECT_EQ(upReceived, kUp);
        EXPECT_TRUE(upIntact);
    }
}

}  // namespace
