// Scripted servers on 127.0.0.1 for the tests of the mail clients: a listener, a server
// thread that runs one connection's script, blocking line I/O with every step bounded,
// and a throw-away CA trusted through SSL_CERT_FILE for the TLS cases.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/TempDir.h"

namespace testsupport {

// ---- plain sockets ------------------------------------------------------------------

// A listening socket on 127.0.0.1 only, on a port the system picks.
class Listener {
  public:
    explicit Listener(int backlog = 8) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            listen(fd_, backlog) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int Port() const { return port_; }
    // One connection, blocking with 5 s send and receive time-outs; -1 when none came.
    int Accept(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return -1;
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Gives an accepted connection longer send and receive time-outs than the 5 s it starts with:
// for a server whose client works through a listing of 100,000 messages between two
// commands, which under a sanitizer on a loaded machine can take longer.
inline void AllowSlowClient(int fd, int seconds = 60) {
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Accepts connections on 127.0.0.1 and never says a word on them (kept open until the
// object goes); counts them.
class SilentServer {
  public:
    SilentServer() : thread_([this] { Serve(); }) {}
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        for (int fd : accepted_) close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return listener_.Port(); }
    int Connections() const { return connections_; }

  private:
    void Serve() {
        while (!stop_) {
            const int fd = listener_.Accept(std::chrono::milliseconds(20));
            if (fd < 0) continue;
            accepted_.push_back(fd);
            ++connections_;
        }
    }
    Listener listener_{16};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> accepted_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens, reserved while the object lives.
class ClosedPort {
  public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Accepts one connection on its own thread and runs `script` on it.
class FakeServer {
  public:
    explicit FakeServer(std::function<void(int fd)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = listener_.Accept();
            if (fd < 0) return;
            script(fd);
            close(fd);
        });
    }
    ~FakeServer() { Join(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return listener_.Port(); }

  private:
    Listener listener_;
    std::thread thread_;
};

inline bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

inline std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 1000 && recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// Reads until the client closes (or 5 s of silence).
inline void WaitForClose(int fd) {
    char buffer[4096];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

// Sleeps until `flag` is set, at most 5 s; the server holds its socket meanwhile.
inline void WaitFor(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- TLS ----------------------------------------------------------------------------

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A certificate for `key`, signed by `issuer` (self-signed without one). Server
// certificates carry `altNames` ("DNS:localhost,IP:127.0.0.1").
inline X509* MakeCertificate(EVP_PKEY* key, const char* commonName, const char* altNames, X509* issuer,
                             EVP_PKEY* issuerKey, bool isCa) {
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw std::runtime_error("bad certificate extension");
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    };
    add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add(NID_subject_key_identifier, "hash");
    if (!isCa) {
        add(NID_ext_key_usage, "serverAuth");
        add(NID_subject_alt_name, altNames);
    }
    if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign");
    return cert;
}

// A throw-away CA, trusted through SSL_CERT_FILE while the object lives, and the server
// certificates it issues. Create it before any client thread runs: clients read the
// variable for every connection.
class TestCa {
  public:
    TestCa() : dir_("test-ca") {
        caKey_ = EVP_EC_gen("P-256");
        serverKey_ = EVP_EC_gen("P-256");
        if (!caKey_ || !serverKey_) throw std::runtime_error("cannot make a key");
        caCert_ = MakeCertificate(caKey_, "Zorvan Test CA", nullptr, nullptr, nullptr, true);
        localCert_ = Issue("localhost", "DNS:localhost,IP:127.0.0.1");

        const std::string caFile = dir_ / "ca.pem";
        FILE* out = fopen(caFile.c_str(), "w");
        if (!out) throw std::runtime_error("cannot write the CA file");
        PEM_write_X509(out, caCert_);
        fclose(out);
        if (const char* old = getenv("SSL_CERT_FILE")) {
            hadCertFile_ = true;
            savedCertFile_ = old;
        }
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    }
    ~TestCa() {
        if (hadCertFile_) {
            setenv("SSL_CERT_FILE", savedCertFile_.c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        for (X509* cert : issued_) X509_free(cert);
        X509_free(caCert_);
        EVP_PKEY_free(caKey_);
        EVP_PKEY_free(serverKey_);
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // For "localhost" and 127.0.0.1.
    X509* LocalCert() const { return localCert_; }
    // Certificates of the server key, owned by the CA object.
    X509* Issue(const char* commonName, const char* altNames) {
        issued_.push_back(MakeCertificate(serverKey_, commonName, altNames, caCert_, caKey_, false));
        return issued_.back();
    }
    X509* SelfSigned(const char* commonName, const char* altNames) {
        issued_.push_back(MakeCertificate(serverKey_, commonName, altNames, nullptr, nullptr, false));
        return issued_.back();
    }

    // A server context with `cert` (the local one when null); `maxVersion` 0: no limit.
    SslCtxPtr ServerContext(X509* cert = nullptr, int maxVersion = 0) const {
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX_use_certificate(ctx.get(), cert ? cert : localCert_);
        SSL_CTX_use_PrivateKey(ctx.get(), serverKey_);
        if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        return ctx;
    }

  private:
    TempDir dir_;
    EVP_PKEY* caKey_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* caCert_ = nullptr;
    X509* localCert_ = nullptr;
    std::vector<X509*> issued_;
    bool hadCertFile_ = false;
    std::string savedCertFile_;
};

// The server's side of the handshake on a blocking socket; null when it failed.
inline SslPtr AcceptTls(SSL_CTX* ctx, int fd) {
    SslPtr ssl(SSL_new(ctx), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return SslPtr(nullptr, SSL_free);
    }
    return ssl;
}

inline bool SslWriteAll(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

inline std::string SslReadLine(SSL* ssl) {
    std::string line;
    char c;
    while (line.size() < 1000 && SSL_read(ssl, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// ---- one server connection, plain or upgraded ----------------------------------------

// The server's end of a protocol dialogue: lines in, replies out, in plain text until
// StartTls, under TLS after it. Records every line it read.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}

    bool Send(std::string_view data) { return ssl_ ? SslWriteAll(ssl_.get(), data) : SendAll(fd_, data); }
    // One line through its LF ("" when the client closed or 5 s passed); recorded.
    std::string Line() {
        std::string line = ssl_ ? SslReadLine(ssl_.get()) : ReadLine(fd_);
        if (!line.empty()) lines.push_back(line);
        return line;
    }
    // Everything up to and including `end` (at most `limit` bytes); "" when the client
    // closed before it. For data after which the client waits: bytes read past `end` in
    // the same read would hide it.
    std::string Until(std::string_view end, size_t limit = 64 << 20) {
        std::string data;
        char buffer[4096];
        while (data.size() < limit) {
            const long n =
                ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer) : recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            data.append(buffer, static_cast<size_t>(n));
            if (data.size() >= end.size() && data.compare(data.size() - end.size(), end.size(), end) == 0)
                break;
        }
        return data;
    }
    bool StartTls(SSL_CTX* ctx) {
        tlsFromLine = static_cast<int>(lines.size());
        ssl_ = AcceptTls(ctx, fd_);
        return ssl_ != nullptr;
    }
    bool Secure() const { return ssl_ != nullptr; }
    int Fd() const { return fd_; }

    std::vector<std::string> lines;
    int tlsFromLine = -1;  // the index in `lines` of the first line read under TLS

  private:
    int fd_;
    SslPtr ssl_{nullptr, SSL_free};
};

// Sends `text` in pieces of `step` bytes with `pause` after each, from its start again when
// it is through, until the client closes or 4 s have passed: a peer that is never silent
// long but never done.
inline void Trickle(Peer& peer, std::string_view text, size_t step, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (size_t at = 0; std::chrono::steady_clock::now() < until; at = (at + step) % text.size()) {
        if (!peer.Send(text.substr(at, step))) return;
        std::this_thread::sleep_for(pause);
    }
}

// ---- scripted dialogues ---------------------------------------------------------------

// Markers inside a scripted reply.
constexpr char kCut = '\x02';     // a packet boundary: what came before goes out on its own
constexpr char kClose = '\x01';   // at the end: close the connection after sending the rest
constexpr char kSilent = '\x04';  // at the end: answer nothing more until the client closes
constexpr char kTls = '\x03';     // at the end: the TLS handshake; at the start of a greeting: before it

inline void SendScripted(Peer& peer, std::string_view text) {
    for (;;) {
        const size_t cut = text.find(kCut);
        peer.Send(text.substr(0, cut));
        if (cut == std::string_view::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text.remove_prefix(cut + 1);
    }
}

// One scripted session: the greeting, then for each line the client sends the next reply;
// after the last reply it reads on until the client closes, so that `peer.lines` holds
// everything the client sent. `ctx` serves the kTls markers.
inline void Converse(Peer& peer, std::string greeting, const std::vector<std::string>& replies,
                     SSL_CTX* ctx = nullptr) {
    const auto act = [&](std::string text) {
        const char end = text.empty() ? '\0' : text.back();
        if (end == kClose || end == kSilent || end == kTls) text.pop_back();
        SendScripted(peer, text);
        if (end == kClose) return false;
        if (end == kSilent) {
            while (!peer.Line().empty()) {
            }
            return false;
        }
        return end != kTls || peer.StartTls(ctx);
    };
    if (!greeting.empty() && greeting.front() == kTls) {
        if (!peer.StartTls(ctx)) return;
        greeting.erase(0, 1);
    }
    if (!act(greeting)) return;
    for (const std::string& reply : replies) {
        if (peer.Line().empty() || !act(reply)) return;
    }
    while (!peer.Line().empty()) {
    }
}

// A server that runs one scripted session (see Converse).
class Dialogue {
  public:
    Dialogue(std::string greeting, std::vector<std::string> replies, SSL_CTX* ctx = nullptr)
        : server_([this, greeting = std::move(greeting), replies = std::move(replies), ctx](int fd) {
              Peer peer(fd);
              Converse(peer, greeting, replies, ctx);
              received_ = std::move(peer.lines);
              tlsFromLine_ = peer.tlsFromLine;
          }) {}
    int Port() const { return server_.Port(); }
    // What the client sent, line by line; waits until the session has ended.
    const std::vector<std::string>& Received() {
        server_.Join();
        return received_;
    }
    // The index in Received() of the first line read under TLS; -1 without TLS.
    int TlsFromLine() {
        server_.Join();
        return tlsFromLine_;
    }

  private:
    std::vector<std::string> received_;
    int tlsFromLine_ = -1;
    FakeServer server_;
};

}  // namespace testsupport
