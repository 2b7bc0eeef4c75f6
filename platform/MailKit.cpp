// The kit's transport: a non-blocking TCP connection, optionally under TLS, with a read
// buffer in front of it. Every wait is a poll() of at most 100 ms that asks IsAborted
// between steps, so a stop request ends any network wait quickly.
#include "platform/MailKit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/Text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollStepMs = 100;
constexpr size_t kReadSize = 64 * 1024;
// A line request holds at most this much in the buffer; longer lines come in pieces.
constexpr size_t kLinePiece = 1024 * 1024;
// FillBuffer refuses to hold more unread bytes than this.
constexpr size_t kMaxBuffered = 64 * 1024 * 1024;

std::once_flag ignoreSigpipeOnce;

Clock::time_point DeadlineIn(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// One poll step: at most 100 ms, at least 1 ms so that the last step before a deadline
// sleeps instead of spinning.
int StepMs(Clock::time_point deadline) {
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, kPollStepMs));
}

bool IsIpLiteral(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The texts of OpenSSL's error queue, oldest first; empties the queue.
std::string TlsErrorQueueText() {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        const unsigned long error = ERR_get_error();
        if (error == 0) break;
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

}  // namespace

struct KitClient::Transport {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool tlsBroken = false;    // a fatal TLS error: no close_notify may follow
    bool peerClosed = false;   // the peer's end of stream was read
    bool refusePlain = false;  // a failed StartTls: nothing more goes over this socket
    int handshakeTimeout = 5;
    int lineTimeout = 0;  // ReceiveLine's limit while it reads; 0: the receive time-out
    // While ReceiveLine reads, the whole line must be here by the deadline set at its first wait.
    bool lineBound = false;
    std::optional<Clock::time_point> lineDeadline;
    // A paced transfer: the time waited and the bytes received in the current window.
    struct Pace {
        bool on = false;
        Clock::duration waited{};
        size_t bytes = 0;
    } pace;
    std::vector<char> buffer;
    size_t head = 0;  // unread bytes are buffer[head, tail)
    size_t tail = 0;
    std::vector<char> lineScratch;  // ReceiveLine's

    size_t Buffered() const { return tail - head; }
    const char* Unread() const { return buffer.data() + head; }
    void Consume(size_t n) {
        head += n;
        if (head == tail) head = tail = 0;
    }
    // When the waiting that starts `now` must end: at the line's deadline, and at the end of
    // the current window when it still lacks its minimum (else at the end of the next one).
    Clock::time_point WaitBound(Clock::time_point now, int timeoutSeconds, Clock::duration window) {
        Clock::time_point bound = Clock::time_point::max();
        if (lineBound) {
            if (!lineDeadline) lineDeadline = now + std::chrono::seconds(timeoutSeconds);
            bound = *lineDeadline;
        }
        if (pace.on) {
            const Clock::duration left = window - pace.waited;
            bound =
                std::min(bound, now + left + (pace.bytes < kMinTransferBytes ? Clock::duration() : window));
        }
        return bound;
    }
    // `n` bytes came after `waited` of waiting.
    void CountPace(size_t n, Clock::duration waited, Clock::duration window) {
        if (!pace.on) return;
        pace.waited += waited;
        // A window that ended during this wait had its minimum, or the wait would have ended.
        while (pace.waited >= window) {
            pace.waited -= window;
            pace.bytes = 0;
        }
        pace.bytes += n;
    }
    // At least kReadSize free bytes behind the unread ones.
    void MakeRoom() {
        if (head == tail) head = tail = 0;
        if (buffer.size() - tail >= kReadSize) return;
        if (head > 0) {
            std::memmove(buffer.data(), buffer.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        if (buffer.size() - tail < kReadSize) buffer.resize(tail + kReadSize);
    }
    void FreeTls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        ssl = nullptr;
        ctx = nullptr;
        tlsBroken = false;
    }
    // Waits until `socket` is ready for `events`: kKitOk, kKitTimedOut at the deadline,
    // kKitAborted when the client says so, or `failCode` when poll() fails.
    static int Wait(KitClient& client, int socket, short events, Clock::time_point deadline, int failCode) {
        for (;;) {
            if (client.IsAborted() != 0) return kKitAborted;
            if (Clock::now() >= deadline) return kKitTimedOut;
            pollfd p{socket, events, 0};
            const int ready = poll(&p, 1, StepMs(deadline));
            // POLLERR and POLLHUP count as ready: the following read or write says what happened.
            if (ready > 0) return kKitOk;
            if (ready < 0 && errno != EINTR) return failCode;
        }
    }
    // The TLS objects for a connection to `host`: verified against the trust store, the
    // name or IP address checked, SNI for names. kKitOk, or the code with `why` set.
    int NewTlsSession(const std::string& host, std::string& why) {
        ERR_clear_error();
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return Failure(kKitTlsHandshakeFailed, "cannot create a TLS context: ", why);
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Mail protocols end their transfers with their own markers; a peer that closes
        // without close_notify is a closed connection, not a receive failure.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return Failure(kKitTlsHandshakeFailed, "cannot load the trust store: ", why);
        }
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            return Failure(kKitTlsHandshakeFailed, "cannot create a TLS connection: ", why);
        }
        bool peerNameSet;
        if (IsIpLiteral(host)) {
            peerNameSet = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            peerNameSet =
                SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
        }
        if (!peerNameSet) {
            return Failure(kKitTlsHandshakeFailed, "cannot check the server's name \"" + host + "\": ", why);
        }
        return kKitOk;
    }
    // `code` with `why` set to `text` and OpenSSL's errors.
    static int Failure(int code, const std::string& text, std::string& why) {
        why = text + TlsErrorQueueText();
        return code;
    }
    // Runs the handshake within the handshake time-out. kKitOk, or the code with `why` set.
    int Handshake(KitClient& client, const std::string& host, std::string& why) {
        const Clock::time_point deadline = DeadlineIn(handshakeTimeout);
        for (;;) {
            ERR_clear_error();
            errno = 0;
            const int done = SSL_connect(ssl);
            if (done == 1) return kKitOk;
            const int error = SSL_get_error(ssl, done);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return HandshakeFailure(error, errno, host, why);
            }
            const int waited = Wait(client, fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                                    kKitTlsHandshakeFailed);
            if (waited == kKitOk) continue;
            if (waited == kKitAborted) {
                why = "the TLS handshake was aborted";
            } else if (waited == kKitTimedOut) {
                why = "the TLS handshake timed out";
            } else {
                why = "waiting for the TLS handshake failed: " + std::system_category().message(errno);
            }
            return waited;
        }
    }
    // Why SSL_connect failed with `error` (errno `savedErrno`): the certificate, or the
    // connection.
    int HandshakeFailure(int error, int savedErrno, const std::string& host, std::string& why) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            why = "certificate verify failed: ";
            why += X509_verify_cert_error_string(verify);
            if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
                why += " (the certificate is not for \"" + host + "\")";
            }
            return kKitCertificateInvalid;
        }
        why = TlsErrorQueueText();
        if (why.empty()) {
            if (error == SSL_ERROR_SYSCALL && savedErrno != 0) {
                why = std::system_category().message(savedErrno);
            } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
                why = "the server closed the connection during the TLS handshake";
            } else {
                why = "TLS error " + std::to_string(error);
            }
        }
        return kKitTlsHandshakeFailed;
    }
    // One address of the host: kKitOk with `fd` set, kKitConnectFailed to try the next
    // one, or kKitTimedOut / kKitAborted to stop.
    int ConnectOne(KitClient& client, const addrinfo& address, Clock::time_point deadline) {
        const int socketFd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                    address.ai_protocol);
        if (socketFd < 0) return kKitConnectFailed;
        int result = kKitOk;
        if (connect(socketFd, address.ai_addr, address.ai_addrlen) != 0) {
            // After EINTR the connect goes on in the background, as after EINPROGRESS.
            if (errno == EINPROGRESS || errno == EINTR) {
                result = Wait(client, socketFd, POLLOUT, deadline, kKitConnectFailed);
                if (result == kKitOk) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    if (getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                        result = kKitConnectFailed;
                    }
                }
            } else {
                result = kKitConnectFailed;
            }
        }
        if (result != kKitOk) {
            close(socketFd);
            return result;
        }
        // Commands and replies are small; without this each would wait for the last ACK.
        const int on = 1;
        (void)setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fd = socketFd;
        head = tail = 0;
        peerClosed = false;
        refusePlain = false;
        return kKitOk;
    }
};

bool IsOneCommandLine(std::string_view command) {
    if (command.size() < 2 || command.substr(command.size() - 2) != "\r\n") return false;
    return !HasLineBreakOrNul(command.substr(0, command.size() - 2));
}

const char* KitErrorString(int code) {
    struct Text {
        int code;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {kKitOk, "Success."},
        {kKitFailed, "Operation failed."},
        {kKitConnectFailed, "The connection failed."},
        {kKitTimedOut, "The connection timed-out."},
        {kKitNotConnected, "There was no connection."},
        {kKitResponseTimeout, "The response timed-out."},
        {kKitOutOfRange, "Index out of range."},
        {kKitUserFailed, "The USER command failed."},
        {kKitHelloFailed, "The HELLO command failed."},
        {kKitPassFailed, "The PASS command failed."},
        {kKitDataSourceOpen, "Can't open message data source."},
        {kKitDataSourceClose, "Close message data source failed."},
        {kKitLoginFailed, "Server login failed. Username or password invalid."},
        {kKitImapBad, "The server answered BAD."},
        {kKitImapOther, "Unexpected server response."},
        {kKitNoMailbox, "You must select the mailbox first."},
        {kKitAborted, "Aborted by user."},
        {kKitBadAddress, "The address is not valid."},
        {kKitInvalidParameter, "Invalid value of the parameter."},
        {kKitNoStartTls, "STARTTLS not supported by the SMTP server."},
        {kKitNoStls, "TLS not supported by the POP3 server."},
        {kKitTlsHandshakeFailed, "The TLS handshake failed."},
        {kKitCertificateInvalid, "The server's certificate was not accepted."},
        {kKitLineTooLong, "The line is too long."},
        {kKitConnectionClosed, "The connection was closed by the server."},
        {kKitSendFailed, "Sending failed."},
        {kKitReceiveFailed, "Receiving failed."},
        {kKitTransferIncomplete, "The transfer ended before its end marker."},
        {kKitTooLarge, "The transfer is larger than the limit."},
        {kKitPlainDataBeforeTls, "The server sent data before the TLS handshake."},
        {kKitBadCharacters, "Invalid characters in an address, user name, password or command argument."},
        {kKitCommandRefused, "The server refused the command."},
        {kKitMessageMissing, "The server did not return the message."},
        {kKitNoLoginOffered, "The server offers no login method we know."},
        {kKitLoginAfterStartTls,
         "The server offers a login only after STARTTLS; sending connects in plain text or with TLS from "
         "the first byte."},
        {kKitGreetingRefused, "The server refused the connection."},
        {kKitUnexpectedReply, "The server's reply does not fit the command."},
    };
    for (const Text& t : kTexts) {
        if (t.code == code) return t.text;
    }
    return "Unknown error.";
}

std::string KitResultText(const KitClient& client, int code) {
    std::string text = KitErrorString(code);
    if ((code == kKitTlsHandshakeFailed || code == kKitCertificateInvalid) &&
        !client.LastTlsError().empty()) {
        text += " (" + client.LastTlsError() + ")";
    }
    return text;
}

std::string QuotedServerAnswer(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return EscapeControls(line.substr(0, Utf8CutPosition(line, kMaxQuotedAnswer)));
}

std::string KitFailureText(const KitClient& client, int code) {
    std::string text = KitResultText(client, code);
    if (code != kKitOk && !client.ServerAnswer().empty())
        text += " Server: " + QuotedServerAnswer(client.ServerAnswer());
    return text;
}

void KitClient::NoteServerAnswer(std::string_view line) {
    // Somewhat more than is quoted, so that the cut can find a UTF-8 boundary.
    serverAnswer_.assign(line.substr(0, kMaxQuotedAnswer + 8));
}

KitClient::KitClient() : transport_(std::make_unique<Transport>()) {
    // OpenSSL writes with plain write(): a peer that went away must give EPIPE, not kill us.
    std::call_once(ignoreSigpipeOnce, [] { signal(SIGPIPE, SIG_IGN); });
}

KitClient::~KitClient() {
    // The subclass part is gone by now; only the base close may run.
    KitClient::SocketClose();
}

int KitClient::SetPort(int port) {
    if (port <= 0 || port > 65535) return kKitInvalidParameter;
    port_ = port;
    return kKitOk;
}

int KitClient::SetConnectTimeout(int seconds) {
    if (seconds <= 0) return kKitInvalidParameter;
    connectTimeout_ = seconds;
    return kKitOk;
}

int KitClient::SetReceiveTimeout(int seconds) {
    if (seconds <= 0) return kKitInvalidParameter;
    receiveTimeout_ = seconds;
    return kKitOk;
}

bool KitClient::IsConnected() const { return transport_->fd >= 0; }

int KitClient::IsAborted() { return abortFlag_ ? abortFlag_->load(std::memory_order_relaxed) : 0; }

void KitClient::HandleSecurityError(const std::string&) {}

int KitClient::Connect(int port, const std::string& host, int connectTimeout) {
    if (IsConnected()) CloseSocket();
    lastError_ = kKitOk;
    lastTlsError_.clear();
    serverAnswer_.clear();
    host_ = host;
    if (port <= 0 || port > 65535 || connectTimeout <= 0) return lastError_ = kKitInvalidParameter;
    if (host.empty() || host.find('\0') != std::string::npos) return lastError_ = kKitBadAddress;
    transport_->handshakeTimeout = connectTimeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        if (list) freeaddrinfo(list);
        return lastError_ = kKitBadAddress;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(list, freeaddrinfo);

    // One time-out for all addresses: "localhost" may give ::1 first while the server
    // listens on 127.0.0.1 only.
    const Clock::time_point deadline = DeadlineIn(connectTimeout);
    int result = kKitConnectFailed;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        result = transport_->ConnectOne(*this, *a, deadline);
        if (result != kKitConnectFailed) break;
    }
    if (result != kKitOk) return lastError_ = result;
    return SocketOnConnected();
}

int KitClient::SocketOnConnected() {
    if (!GetSecurityEnabled()) return kKitOk;
    const int result = StartTls();
    if (result != kKitOk) SocketClose();
    return result;
}

int KitClient::StartTls() {
    Transport& t = *transport_;
    if (t.fd < 0 || t.refusePlain) return lastError_ = kKitNotConnected;
    if (t.ssl) return lastError_ = kKitFailed;
    lastTlsError_.clear();

    std::string why;
    int result;
    // Whatever arrived before our ClientHello was sent in plain text by someone, and must
    // not be read as if it had come over TLS.
    char probe;
    if (t.Buffered() > 0 || recv(t.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        result = kKitPlainDataBeforeTls;
        why = "the server sent data before the TLS handshake";
    } else {
        result = t.NewTlsSession(host_, why);
        if (result == kKitOk) result = t.Handshake(*this, host_, why);
    }
    if (result == kKitOk) return kKitOk;

    // A failure leaves the socket refusing plain text: a caller that wanted TLS must not
    // go on without it.
    t.FreeTls();
    t.refusePlain = true;
    lastTlsError_ = std::move(why);
    lastError_ = result;
    if (result != kKitAborted) HandleSecurityError(lastTlsError_);
    return result;
}

long KitClient::SocketSend(const char* data, size_t size) {
    Transport& t = *transport_;
    if (t.fd < 0 || t.refusePlain) {
        lastError_ = kKitNotConnected;
        return -1;
    }
    if (size == 0) return 0;
    if (data == nullptr || size > static_cast<size_t>(LONG_MAX)) {
        lastError_ = kKitInvalidParameter;
        return -1;
    }
    // The receive time-out limits how long the peer may take no bytes at all.
    Clock::time_point deadline = DeadlineIn(receiveTimeout_);
    size_t sent = 0;
    while (sent < size) {
        short waitFor = POLLOUT;
        if (t.ssl) {
            // A retry after WANT_* passes the same bytes, as OpenSSL requires.
            const int piece = static_cast<int>(std::min<size_t>(size - sent, INT_MAX));
            ERR_clear_error();
            const int n = SSL_write(t.ssl, data + sent, piece);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                deadline = DeadlineIn(receiveTimeout_);
                continue;
            }
            const int error = SSL_get_error(t.ssl, n);
            if (error == SSL_ERROR_WANT_READ) {
                waitFor = POLLIN;
            } else if (error != SSL_ERROR_WANT_WRITE) {
                t.tlsBroken = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
                ERR_clear_error();
                lastError_ = kKitSendFailed;
                return -1;
            }
        } else {
            const ssize_t n = send(t.fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                deadline = DeadlineIn(receiveTimeout_);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                lastError_ = kKitSendFailed;
                return -1;
            }
        }
        const int waited = Transport::Wait(*this, t.fd, waitFor, deadline, kKitSendFailed);
        if (waited != kKitOk) {
            lastError_ = waited;
            return -1;
        }
    }
    return static_cast<long>(size);
}

int KitClient::FillBuffer(int timeoutSeconds) {
    Transport& t = *transport_;
    if (t.fd < 0 || t.refusePlain) return lastError_ = kKitNotConnected;
    if (t.peerClosed) return lastError_ = kKitConnectionClosed;
    if (t.Buffered() >= kMaxBuffered) return lastError_ = kKitTooLarge;
    if (timeoutSeconds <= 0) timeoutSeconds = receiveTimeout_;
    t.MakeRoom();
    char* room = t.buffer.data() + t.tail;
    const size_t roomSize = t.buffer.size() - t.tail;

    const Clock::time_point start = Clock::now();
    const Clock::duration window = std::chrono::seconds(receiveTimeout_);
    const Clock::time_point bound = t.WaitBound(start, timeoutSeconds, window);
    const auto received = [&](size_t n) {
        t.tail += n;
        t.CountPace(n, Clock::now() - start, window);
        return kKitOk;
    };
    // Silence ends the wait as well as the bound.
    Clock::time_point deadline = std::min(DeadlineIn(timeoutSeconds), bound);
    for (;;) {
        short waitFor = POLLIN;
        if (t.ssl) {
            // SSL_pending data is read here before any poll(): poll() cannot see it.
            BIO* socketBio = SSL_get_rbio(t.ssl);
            const uint64_t before = BIO_number_read(socketBio);
            ERR_clear_error();
            const int n = SSL_read(t.ssl, room, static_cast<int>(std::min<size_t>(roomSize, INT_MAX)));
            if (n > 0) return received(static_cast<size_t>(n));
            const int error = SSL_get_error(t.ssl, n);
            // Part of a record or a session ticket came: the peer is not silent.
            if (BIO_number_read(socketBio) != before) deadline = std::min(DeadlineIn(timeoutSeconds), bound);
            if (error == SSL_ERROR_ZERO_RETURN) {
                t.peerClosed = true;
                return lastError_ = kKitConnectionClosed;
            }
            if (error == SSL_ERROR_WANT_WRITE) {
                waitFor = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                t.tlsBroken = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
                ERR_clear_error();
                return lastError_ = kKitReceiveFailed;
            }
        } else {
            const ssize_t n = recv(t.fd, room, roomSize, 0);
            if (n > 0) return received(static_cast<size_t>(n));
            if (n == 0) {
                t.peerClosed = true;
                return lastError_ = kKitConnectionClosed;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return lastError_ = kKitReceiveFailed;
        }
        const int waited = Transport::Wait(*this, t.fd, waitFor, deadline, kKitReceiveFailed);
        if (waited != kKitOk) return lastError_ = waited;
    }
}

long KitClient::SocketRecv(char* buffer, size_t size, int flags) {
    Transport& t = *transport_;
    if (t.fd < 0 || t.refusePlain) {
        lastError_ = kKitNotConnected;
        return -1;
    }
    if (buffer == nullptr || size == 0 || (flags != kRecvChunk && flags != kRecvLine && flags != kRecvPeek)) {
        lastError_ = kKitInvalidParameter;
        return -1;
    }
    size = std::min(size, static_cast<size_t>(LONG_MAX));
    const int timeout = t.lineTimeout > 0 ? t.lineTimeout : receiveTimeout_;

    if (flags == kRecvLine) {
        const size_t limit = std::min(size, kLinePiece);
        size_t scanned = 0;  // bytes already searched for LF, from the unread start
        for (;;) {
            const size_t available = std::min(t.Buffered(), limit);
            const void* lf =
                available > scanned ? std::memchr(t.Unread() + scanned, '\n', available - scanned) : nullptr;
            size_t n = 0;
            if (lf) {
                n = static_cast<size_t>(static_cast<const char*>(lf) - t.Unread()) + 1;
            } else if (available == limit) {
                n = limit;
            }
            if (n > 0) {
                std::memcpy(buffer, t.Unread(), n);
                t.Consume(n);
                return static_cast<long>(n);
            }
            scanned = available;
            const int filled = FillBuffer(timeout);
            if (filled == kKitConnectionClosed && t.Buffered() > 0) {
                // The last, unterminated piece; the next call reports the close.
                n = t.Buffered();
                std::memcpy(buffer, t.Unread(), n);
                t.Consume(n);
                return static_cast<long>(n);
            }
            if (filled == kKitConnectionClosed) return 0;
            if (filled != kKitOk) return -1;
        }
    }

    if (t.Buffered() == 0) {
        const int filled = FillBuffer(timeout);
        if (filled == kKitConnectionClosed) return 0;
        if (filled != kKitOk) return -1;
    }
    const size_t n = std::min(t.Buffered(), size);
    std::memcpy(buffer, t.Unread(), n);
    if (flags == kRecvChunk) t.Consume(n);
    return static_cast<long>(n);
}

int KitClient::SocketClose() {
    Transport& t = *transport_;
    if (t.ssl && !t.tlsBroken && t.fd >= 0) {
        // One non-blocking try at close_notify; the peer's answer is not awaited.
        ERR_clear_error();
        (void)SSL_shutdown(t.ssl);
    }
    t.FreeTls();
    ERR_clear_error();
    if (t.fd >= 0) close(t.fd);
    t.fd = -1;
    t.head = t.tail = 0;
    t.peerClosed = false;
    t.refusePlain = false;
    t.pace = {};
    return kKitOk;
}

int KitClient::SendString(std::string_view text) {
    lastError_ = kKitOk;
    const long n = SocketSend(text.data(), text.size());
    if (n >= 0 && static_cast<size_t>(n) == text.size()) return kKitOk;
    if (lastError_ == kKitOk) lastError_ = kKitSendFailed;
    // Part of the text may have gone out: whatever is sent next would join it.
    SocketClose();
    return lastError_;
}

int KitClient::ReceiveLine(std::string& line, size_t maxSize, int timeoutSeconds) {
    line.clear();
    if (maxSize == 0 || timeoutSeconds < 0) return lastError_ = kKitInvalidParameter;
    // SocketRecv has no time-out argument (it is a hook); it reads these.
    struct RestoreTimeout {
        Transport& t;
        int saved;
        ~RestoreTimeout() {
            t.lineTimeout = saved;
            t.lineBound = false;
        }
    } restore{*transport_, transport_->lineTimeout};
    transport_->lineTimeout = timeoutSeconds;
    transport_->lineBound = true;
    transport_->lineDeadline.reset();

    // Read through a kept scratch buffer: sizing `line` for the cap would clear 64 KiB per line.
    std::vector<char>& scratch = transport_->lineScratch;
    while (line.size() < maxSize) {
        const size_t room = std::min(maxSize - line.size(), kLinePiece);
        if (scratch.size() < room) scratch.resize(room);
        lastError_ = kKitOk;
        const long n = SocketRecv(scratch.data(), room, kRecvLine);
        if (n > 0) line.append(scratch.data(), std::min(static_cast<size_t>(n), room));
        if (n == 0) return lastError_ = kKitConnectionClosed;
        if (n < 0) return lastError_ = lastError_ != kKitOk ? lastError_ : kKitReceiveFailed;
        if (line.back() == '\n') return kKitOk;
    }
    return lastError_ = kKitLineTooLong;
}

bool KitClient::IsDataWaiting() {
    const Transport& t = *transport_;
    if (t.fd < 0 || t.refusePlain) return false;
    if (t.Buffered() > 0) return true;
    if (t.ssl && SSL_pending(t.ssl) > 0) return true;
    pollfd p{t.fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void KitClient::BeginPacedTransfer() {
    Transport& t = *transport_;
    if (!t.pace.on) t.pace = {true, {}, 0};
}

void KitClient::EndPacedTransfer() { transport_->pace.on = false; }

int KitClient::CloseSocket() {
    SocketClose();
    return kKitOk;
}

}  // namespace platform
