/*
 * Tests platform::HttpGet against servers on 127.0.0.1. LoopbackHttpServer answers fixed texts per
 * path on its own thread, and HttpsAnswer serves one connection over TLS or plain http through
 * testsupport::FakeServer. Each test checks the result's ok, status, body and errorText. On
 * failure errorText is "<ERROR>reason</ERROR>", sometimes followed by
 * "<RAWRESPONSE>body</RAWRESPONSE>", and ReasonOf pulls out the reason. The servers' request logs
 * show whether a redirect was followed or a request was sent at all. The suite setup clears proxy
 * variables, ignores SIGPIPE and calls HttpGlobalInit before any test, and TrustVariables puts
 * back the certificate variables the TLS tests change.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpGet.h"
#include "testsupport/FakeServer.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// A socket bound to 127.0.0.1 on a port the system picks.
int BindLoopback(int* port) {
    // SOCK_CLOEXEC keeps the socket out of programs started by this process.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zero-initialized sin_port asks the kernel to choose a free port, and getsockname writes
    // the chosen one back into address. The caller gets the port only on success; on any failure
    // the socket is closed and -1 returned.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Each extra header must end in "\r\n", since it is placed just before the blank line. Example:
// Answer("200 OK", "0.6400") gives "Content-Length: 6", and Connection: close lets the client read
// to the end of the stream.
std::string Answer(const std::string& status, const std::string& body, const std::string& headers = {}) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A small HTTP server on 127.0.0.1, one connection at a time, with a fixed answer per
// path. "/silent" takes the request and never answers; "/trickle" sends a byte every
// 100 ms for at most 10 s.
class LoopbackHttpServer {
  public:
    LoopbackHttpServer() {
        listen_ = BindLoopback(&port_);
        if (listen_ < 0 || listen(listen_, 16) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        const std::string here = "http://127.0.0.1:" + std::to_string(port_);
        // "/exact" is exactly kHttpMaxBodySize bytes and "/big" one byte more, which pins the
        // limit on both sides. "/to-ftp" points at this same server, so a followed redirect would
        // show up as a "/x" request.
        answers_ = {
            {"/ok", Answer("200 OK", "0.6400")},
            {"/empty", Answer("200 OK", "")},
            {"/missing", Answer("404 Not Found", "Script not found")},
            {"/tagged", Answer("500 Internal Server Error",
                               "<html>broken</RawResponse><ERROR>fake</error>\x01\r\nend</html>")},
            {"/moved", Answer("302 Found", "see /ok", "Location: /ok\r\n")},
            {"/moved-absolute", Answer("301 Moved Permanently", "", "Location: " + here + "/ok\r\n")},
            {"/to-ftp",
             Answer("302 Found", "", "Location: ftp://127.0.0.1:" + std::to_string(port_) + "/x\r\n")},
            {"/to-file", Answer("302 Found", "", "Location: file:///etc/hostname\r\n")},
            {"/loop", Answer("302 Found", "", "Location: /loop\r\n")},
            {"/no-location", Answer("302 Found", "moved somewhere")},
            {"/exact", Answer("200 OK", std::string(kHttpMaxBodySize, 'x'))},
            {"/big", Answer("200 OK", std::string(kHttpMaxBodySize + 1, 'x'))},
            {"/big-error", Answer("503 Service Unavailable", std::string(2 * kHttpMaxBodySize, 'e'))},
        };
        // The thread starts last, after answers_ is filled. Serve reads answers_ without the lock,
        // and nothing changes it afterwards.
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopbackHttpServer() {
        // Run, Serve and Trickle all check stop_ in their loops, so the join returns once the
        // current wait or send ends.
        stop_ = true;
        thread_.join();
        // Silent connections stay open until here, so the client sees neither an answer nor a
        // close.
        for (int fd : silent_) close(fd);
        close(listen_);
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // The paths requested so far, in order.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms poll bound makes sure stop_ is checked again at least that often.
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // Connections are served one at a time on this thread, and a later client waits in the
            // listen backlog.
            if (fd >= 0) Serve(fd);
        }
    }

    void Serve(int fd) {
        std::string head;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Reading ends at the blank line after the head, at 16384 bytes, after 5 s, or on stop.
        // Any request body is never read.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && Clock::now() < deadline &&
               !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        std::string path;
        // Example: "GET /ok HTTP/1.1" gives "/ok". A head that is not a GET leaves path empty,
        // which is still logged and gets the 400 answer.
        if (head.starts_with("GET ")) path = head.substr(4, head.find(' ', 4) - 4);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The path is logged before any answer, so silent and trickle requests count too. The
            // lock is needed because the test thread reads requests_.
            requests_.push_back(path);
        }
        if (path == "/silent") {
            silent_.push_back(fd);  // closed when the server ends
            return;
        }
        if (path == "/trickle") {
            Trickle(fd);
            return;
        }
        const auto found = answers_.find(path);
        const std::string answer = found != answers_.end() ? found->second : Answer("400 Bad Request", "");
        timeval timeout{2, 0};
        // The 2 s send time-out keeps a client that stopped reading (a too-large answer) from
        // holding the server thread.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        for (size_t sent = 0; sent < answer.size();) {
            // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
            const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the client gave up (too large an answer)
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    void Trickle(int fd) {
        // The promised 100000 bytes never all arrive, because at most about 100 are sent in the 10
        // s, so the client cannot finish normally.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
        bool sent = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        const auto until = Clock::now() + std::chrono::seconds(10);
        // The loop ends on a failed send (the client closed), on stop, or after 10 s.
        while (sent && !stop_ && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sent = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
        }
        close(fd);
    }

    int listen_ = -1;
    int port_ = 0;
    std::map<std::string, std::string> answers_;
    // Only the server thread adds to silent_, and the destructor reads it only after the join.
    std::vector<int> silent_;
    // Atomic because the test thread sets it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Only ASCII case is folded. The search resumes one byte after each match, so overlapping matches
// count: "aaa" holds "aa" twice.
size_t CountIgnoringCase(const std::string& text, std::string needle) {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (char& c : needle) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    size_t count = 0;
    for (size_t at = upper.find(needle); at != std::string::npos; at = upper.find(needle, at + 1)) ++count;
    return count;
}

// The reason part of an error text, or "" when the text has not the expected form.
std::string ReasonOf(const std::string& errorText) {
    // The prefix check is case-sensitive, and 7 is the length of "<ERROR>". Example:
    // "<ERROR>x</ERROR>y" gives "x".
    if (!errorText.starts_with("<ERROR>")) return {};
    const size_t end = errorText.find("</ERROR>");
    return end == std::string::npos ? std::string() : errorText.substr(7, end - 7);
}

class HttpGet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Loopback requests must not go to a proxy of the environment.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        // A write to a closed socket in this process then fails with an error instead of ending
        // the test run.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(HttpGlobalInit());
        // The second call is asserted too, so initializing twice must also succeed.
        ASSERT_TRUE(HttpGlobalInit()) << "a second call is harmless";
    }
};

TEST_F(HttpGet, AnswersOfALoopbackServer) {
    struct Case {
        const char* path;
        bool ok;
        long status;
        std::string body;    // when ok
        std::string reason;  // part of the reason when !ok
        std::string raw;     // the raw response part when !ok ("" when there is none)
    };
    // A failed answer with a status has the status line as its reason and the body as its raw
    // part. "/big-error" expects only 512 of its 2 * kHttpMaxBodySize bytes back, while "/big",
    // which fails on size, has no raw part.
    const std::vector<Case> cases = {
        {"/ok", true, 200, "0.6400", "", ""},
        {"/empty", true, 200, "", "", ""},
        {"/moved", true, 200, "0.6400", "", ""},
        {"/moved-absolute", true, 200, "0.6400", "", ""},
        {"/exact", true, 200, std::string(kHttpMaxBodySize, 'x'), "", ""},
        {"/missing", false, 404, "", "HTTP/1.1 404 Not Found", "Script not found"},
        {"/no-location", false, 302, "", "HTTP/1.1 302 Found", "moved somewhere"},
        {"/big", false, 200, "", "larger than", ""},
        {"/big-error", false, 503, "", "HTTP/1.1 503 Service Unavailable", std::string(512, 'e')},
        {"/to-ftp", false, 302, "", "ftp", ""},
        {"/to-file", false, 302, "", "file", ""},
        {"/loop", false, 302, "", "redirect", ""},
    };
    // One server serves every case, so Requests() at the end holds the paths of them all.
    LoopbackHttpServer server;
    for (const Case& c : cases) {
        const HttpGetResult r = platform::HttpGet(server.Url(c.path));
        EXPECT_EQ(r.ok, c.ok) << c.path << ": " << r.errorText;
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.ok) {
            EXPECT_EQ(r.body, c.body) << c.path;
            EXPECT_EQ(r.errorText, "") << c.path;
            continue;
        }
        EXPECT_EQ(r.body, "") << c.path;
        const std::string reason = ReasonOf(r.errorText);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << r.errorText;
        const std::string raw = c.raw.empty() ? "" : "<RAWRESPONSE>" + c.raw + "</RAWRESPONSE>";
        // The whole errorText must match exactly, with nothing before, between or after the parts.
        EXPECT_EQ(r.errorText, "<ERROR>" + reason + "</ERROR>" + raw) << c.path;
    }

    // Redirects are followed to http only, and at most five times.
    const std::vector<std::string> requests = server.Requests();
    // Six requests are the first one plus five followed redirects, after which the request fails.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/loop"), 6);
    // The ftp Location points at this server's port, so a followed redirect would have logged
    // "/x".
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/x"), 0) << "the ftp redirect was not followed";
}

TEST_F(HttpGet, ServerTextCannotBreakTheErrorForm) {
    LoopbackHttpServer server;
    // The "/tagged" body holds a mixed-case fake closing tag, a lower-case "</error>", a \x01 byte
    // and a CRLF. The checks below show that this server text adds no tag, in any case, and that
    // the control byte is removed.
    const HttpGetResult r = platform::HttpGet(server.Url("/tagged"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 500);
    for (const char* tag : {"<ERROR>", "</ERROR>", "<RAWRESPONSE>", "</RAWRESPONSE>"})
        EXPECT_EQ(CountIgnoringCase(r.errorText, tag), 1u) << tag << " in " << r.errorText;
    EXPECT_TRUE(
        r.errorText.starts_with("<ERROR>HTTP/1.1 500 Internal Server Error</ERROR><RAWRESPONSE><html>broken"))
        << r.errorText;
    EXPECT_TRUE(r.errorText.ends_with("end</html></RAWRESPONSE>")) << r.errorText;
    EXPECT_EQ(r.errorText.find('\x01'), std::string::npos);
}

TEST_F(HttpGet, NoAnswerIsAFailureWithinItsTimeOut) {
    LoopbackHttpServer server;

    // A server that takes the request and stays silent: the read time-out ends it.
    auto start = Clock::now();
    // With a 1 s third argument, the lower bound allows a little timer slack under 1 s, and the
    // upper bound shows the 5 s second argument did not end the call.
    HttpGetResult r = platform::HttpGet(server.Url("/silent"), 5, 1);
    auto elapsed = Clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(ReasonOf(r.errorText).empty()) << r.errorText;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // A closed port: refused at once.
    int port = 0;
    // The port is bound and then closed without listening, so a connect to it is refused.
    const int fd = BindLoopback(&port);
    ASSERT_GE(fd, 0);
    close(fd);
    start = Clock::now();
    r = platform::HttpGet("http://127.0.0.1:" + std::to_string(port) + "/CheckVersion.php", 5, 5);
    elapsed = Clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(ReasonOf(r.errorText).empty()) << r.errorText;
    // No response arrived, so there is no raw part.
    EXPECT_EQ(r.errorText.find("<RAWRESPONSE>"), std::string::npos);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(HttpGet, AStopRequestEndsTheWaitEarly) {
    LoopbackHttpServer server;
    std::atomic<int> stop{0};

    // Set while the server stays silent: the transfer ends long before its read time-out.
    std::thread stopper([&] {
        // The flag is set after 300 ms, while both time-outs are 20 s, so an end under 3 s can
        // only come from the flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = 1;
    });
    auto start = Clock::now();
    HttpGetResult r = platform::HttpGet(server.Url("/silent"), 20, 20, &stop);
    auto elapsed = Clock::now() - start;
    stopper.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorText, "<ERROR>Stopped on request</ERROR>");
    EXPECT_LT(elapsed, std::chrono::seconds(3));

    // Set before the call: no request at all.
    const size_t requests = server.Requests().size();
    // stop is still 1 here. The unchanged request count shows the flag is checked before any
    // connection is made.
    r = platform::HttpGet(server.Url("/ok"), 5, 5, &stop);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorText, "<ERROR>Stopped on request</ERROR>");
    EXPECT_EQ(server.Requests().size(), requests);

    // A flag that stays 0 changes nothing.
    stop = 0;
    r = platform::HttpGet(server.Url("/ok"), 5, 5, &stop);
    EXPECT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(r.body, "0.6400");
}

TEST_F(HttpGet, OnlyHttpAndHttpsAreFetched) {
    LoopbackHttpServer server;
    const std::string port = server.Url("").substr(std::string("http://127.0.0.1:").size());
    // The non-http schemes point at the live server, so any fetch would be logged. The empty URL
    // and the URL with a space must fail too.
    for (const std::string& url : {"ftp://127.0.0.1:" + port + "/ok", std::string("file:///etc/hostname"),
                                   "gopher://127.0.0.1:" + port + "/ok", "dict://127.0.0.1:" + port + "/ok",
                                   std::string(""), std::string("http://127.0.0.1:" + port + "/o k")}) {
        const HttpGetResult r = platform::HttpGet(url, 2, 2);
        EXPECT_FALSE(r.ok) << url;
        EXPECT_FALSE(ReasonOf(r.errorText).empty()) << url << ": " << r.errorText;
    }
    // None of these URLs reached the server.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpGet, ATricklingServerEndsAtTheTotalCap) {
    LoopbackHttpServer server;
    // Ten bytes a second pass the read time-out; only the cap on the whole request ends it.
    const auto start = Clock::now();
    // A byte every 100 ms keeps the 5 s read time-out from firing. The fifth argument, 1 s, must
    // end the call, which the 900 ms to 3 s window shows.
    const HttpGetResult r = platform::HttpGet(server.Url("/trickle"), 5, 5, nullptr, 1);
    const auto elapsed = Clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(ReasonOf(r.errorText).empty()) << r.errorText;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// An https server on 127.0.0.1 for one connection: the TLS handshake with `ctx`, then
// `answer` after the request head. Without a `ctx`, the same over http.
class HttpsAnswer {
  public:
    // The members are declared so that request_ exists before server_ is built with a handler that
    // writes it. A failed TLS handshake ends the connection before the request is read.
    HttpsAnswer(SSL_CTX* ctx, std::string answer)
        : scheme_(ctx ? "https" : "http"), server_([this, ctx, answer = std::move(answer)](int fd) {
              testsupport::Peer peer(fd);
              if (ctx && !peer.StartTls(ctx)) return;
              request_ = peer.Until("\r\n\r\n", 16384);
              peer.Send(answer);
          }) {}
    std::string Url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(server_.Port()) + path;
    }
    // The request head the server read; waits until the connection has ended.
    const std::string& Request() {
        // The join makes sure the handler has finished writing request_ before it is returned.
        server_.Join();
        return request_;
    }

  private:
    std::string scheme_;
    std::string request_;
    testsupport::FakeServer server_;
};

// Restores SSL_CERT_FILE and SSL_CERT_DIR as they were.
class TrustVariables {
  public:
    TrustVariables() {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* value = getenv(name);
            // An unset variable is saved as nullopt, so the destructor unsets it instead of
            // setting it to an empty value.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    // Runs even when an ASSERT ends the test early.
    ~TrustVariables() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(HttpGet, HttpsTrustsTheConfiguredStoreAndNeverFallsBackToHttp) {
    TrustVariables restore;
    testsupport::TestCa ca;  // trusted through SSL_CERT_FILE from here
    const testsupport::SslCtxPtr ctx = ca.ServerContext();

    {
        HttpsAnswer server(ctx.get(), Answer("200 OK", "0.6400"));
        const HttpGetResult r = platform::HttpGet(server.Url("/ok"), 5, 5);
        EXPECT_TRUE(r.ok) << r.errorText;
        EXPECT_EQ(r.body, "0.6400");
        EXPECT_TRUE(server.Request().starts_with("GET /ok ")) << server.Request();
    }
    {
        HttpsAnswer target(ctx.get(), Answer("200 OK", "followed"));
        // target is built first, so its URL can go into the Location header.
        HttpsAnswer server(ctx.get(), Answer("302 Found", "", "Location: " + target.Url("/there") + "\r\n"));
        const HttpGetResult r = platform::HttpGet(server.Url("/moved"), 5, 5);
        EXPECT_TRUE(r.ok) << r.errorText;
        EXPECT_EQ(r.body, "followed");
        EXPECT_TRUE(target.Request().starts_with("GET /there ")) << target.Request();
    }
    {
        LoopbackHttpServer plain;
        // The https server redirects to plain http. The request must stop with the 302, and the
        // plain server must log nothing.
        HttpsAnswer server(ctx.get(), Answer("302 Found", "", "Location: " + plain.Url("/ok") + "\r\n"));
        const HttpGetResult r = platform::HttpGet(server.Url("/moved"), 5, 5);
        EXPECT_FALSE(r.ok) << "an https request went on over http";
        EXPECT_EQ(r.status, 302);
        EXPECT_TRUE(plain.Requests().empty());
    }

    // The same CA through SSL_CERT_DIR (a folder named by subject hash), and through neither.
    TempDir folder("http-ca");
    // The CA certificate is read back from the file SSL_CERT_FILE names, then written under
    // OpenSSL's subject-hash name (eight hex digits and ".0"), which is how OpenSSL finds a CA in
    // a certificate folder.
    FILE* in = fopen(getenv("SSL_CERT_FILE"), "r");
    ASSERT_NE(in, nullptr);
    X509* caCert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    fclose(in);
    ASSERT_NE(caCert, nullptr);
    char hashName[32];
    snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(caCert));
    FILE* out = fopen((folder / hashName).c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, caCert);
    fclose(out);
    X509_free(caCert);
    // With SSL_CERT_FILE gone, the first pass can trust the CA only through SSL_CERT_DIR. In the
    // second pass neither variable is set, and the request must fail.
    unsetenv("SSL_CERT_FILE");
    for (const bool throughDir : {true, false}) {
        if (throughDir) {
            setenv("SSL_CERT_DIR", folder.Path().c_str(), 1);
        } else {
            unsetenv("SSL_CERT_DIR");
        }
        HttpsAnswer server(ctx.get(), Answer("200 OK", "0.6400"));
        const HttpGetResult r = platform::HttpGet(server.Url("/ok"), 5, 5);
        EXPECT_EQ(r.ok, throughDir) << r.errorText;
    }
}

// A chain of two redirects to a last server: once a step is https, no later one may be
// http, wherever the chain started.
TEST_F(HttpGet, NoRedirectStepLeavesTls) {
    TrustVariables restore;
    testsupport::TestCa ca;
    const testsupport::SslCtxPtr ctx = ca.ServerContext();
    struct Case {
        const char* what;
        bool firstTls, middleTls, lastTls;
        bool ok;
    };
    // A chain fails whenever an https step is followed by an http step. All-http and
    // http-then-https-only chains succeed.
    const Case cases[] = {
        {"http, https, http", false, true, false, false},
        {"https, https, http", true, true, false, false},
        {"http, https, https", false, true, true, true},
        {"http, http, http", false, false, false, true},
    };
    for (const Case& c : cases) {
        // plainLast is built in every case, even when unused, so the check that it got no request
        // can run.
        LoopbackHttpServer plainLast;
        std::optional<HttpsAnswer> tlsLast;
        if (c.lastTls) tlsLast.emplace(ctx.get(), Answer("200 OK", "0.6400"));
        const std::string last = c.lastTls ? tlsLast->Url("/ok") : plainLast.Url("/ok");
        // The chain is built backwards, so each Location can name the next server's URL.
        HttpsAnswer middle(c.middleTls ? ctx.get() : nullptr,
                           Answer("302 Found", "", "Location: " + last + "\r\n"));
        HttpsAnswer first(c.firstTls ? ctx.get() : nullptr,
                          Answer("302 Found", "", "Location: " + middle.Url("/on") + "\r\n"));
        const HttpGetResult r = platform::HttpGet(first.Url("/start"), 5, 5);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.errorText;
        if (c.ok) {
            EXPECT_EQ(r.body, "0.6400") << c.what;
        } else {
            EXPECT_EQ(r.status, 302) << c.what;
            EXPECT_NE(ReasonOf(r.errorText).find("https to http"), std::string::npos) << r.errorText;
            EXPECT_TRUE(plainLast.Requests().empty()) << c.what << ": the request went on over http";
        }
        // The middle server is reached in every case, since the first redirect never goes from
        // https to http. Request() also waits for its connection to end.
        EXPECT_TRUE(middle.Request().starts_with("GET /on ")) << c.what;
    }
}

}  // namespace
