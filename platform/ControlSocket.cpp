#include "platform/ControlSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/FileDescriptor.h"
#include "platform/KeepErrno.h"
#include "platform/MonotonicClock.h"
#include "platform/SystemErrorText.h"
#include "platform/Text.h"

namespace platform {

namespace {

struct StateName {
    ServiceState state;
    const char* name;
};

constexpr StateName kStateNames[] = {
    {ServiceState::Stopped, "STOPPED"},
    {ServiceState::StartPending, "START_PENDING"},
    {ServiceState::Running, "RUNNING"},
    {ServiceState::StopPending, "STOP_PENDING"},
};

// Waits for `events` on `fd` until `deadlineMs`; 0, ETIMEDOUT or the errno of poll.
int WaitFor(int fd, short events, int64_t deadlineMs) {
    for (;;) {
        const int64_t left = deadlineMs - MonotonicMs();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000000)));
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return errno;
    }
}

// Sends all of `data` before `deadlineMs`; 0 or an errno.
int SendAll(int fd, const std::string& data, int64_t deadlineMs) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL: a peer gone away must not raise SIGPIPE.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (int r = WaitFor(fd, POLLOUT, deadlineMs)) return r;
        } else {
            return n < 0 ? errno : EPIPE;
        }
    }
    return 0;
}

std::string_view WithoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A reply is one line: line breaks and NUL become blanks and the text is cut to the line
// limit, so nothing a handler or an error says can break the framing.
std::string AsReplyLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    if (text.size() > kControlLineMax - 1) text.resize(kControlLineMax - 1);
    return text;
}

}  // namespace

const char* ServiceStateName(ServiceState state) {
    for (const StateName& s : kStateNames) {
        if (s.state == state) return s.name;
    }
    return "UNKNOWN";
}

bool ParseServiceState(std::string_view name, ServiceState* state) {
    for (const StateName& s : kStateNames) {
        if (name == s.name) {
            *state = s.state;
            return true;
        }
    }
    return false;
}

std::string FormatStatusRequest() { return "STATUS"; }

std::string FormatControlRequest(uint32_t code) { return "CONTROL " + std::to_string(code); }

std::string FormatOkReply(ServiceState state) { return std::string("OK ") + ServiceStateName(state); }

std::string FormatErrorReply(std::string_view text) { return AsReplyLine("ERROR " + std::string(text)); }

bool ParseControlRequest(std::string_view line, ControlRequestKind* kind, uint32_t* code) {
    line = WithoutLineEnd(line);
    if (line == "STATUS") {
        *kind = ControlRequestKind::Status;
        return true;
    }
    constexpr std::string_view prefix = "CONTROL ";
    if (line.substr(0, prefix.size()) != prefix) return false;
    const std::string_view digits = line.substr(prefix.size());
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    *kind = ControlRequestKind::Control;
    *code = static_cast<uint32_t>(value);
    return true;
}

bool ParseControlReply(std::string_view line, bool* ok, ServiceState* state, std::string* errorText) {
    line = WithoutLineEnd(line);
    if (line.substr(0, 3) == "OK ") {
        if (!ParseServiceState(line.substr(3), state)) return false;
        *ok = true;
        return true;
    }
    if (line.substr(0, 6) == "ERROR ") {
        *ok = false;
        *errorText = std::string(line.substr(6));
        return true;
    }
    return false;
}

namespace {

// One blocking connect of the non-blocking `fd`, bounded by `timeoutMs`; 0 or an errno
// (EAGAIN when the backlog stayed full that long).
int ConnectWaiting(int fd, const sockaddr_un& address, int64_t timeoutMs) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    const int r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    if (fcntl(fd, F_SETFL, flags) != 0) return errno;
    return r;
}

// Connects `fd` to the server at `address` before `deadlineMs`; 0 or an errno. Linux fails a
// non-blocking connect to a full listen backlog at once (EAGAIN) rather than queue it, and
// the socket then reads as writable though it is not connected; a blocking connect with the
// time left as its limit is woken as soon as the server takes a waiting client.
int ConnectBefore(int fd, const sockaddr_un& address, int64_t deadlineMs) {
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    for (;;) {
        if (r == 0 || r == EISCONN) return 0;
        if (r == EINPROGRESS) break;
        if (r != EAGAIN && r != EINTR) return r;
        const int64_t left = deadlineMs - MonotonicMs();
        if (left <= 0) return ETIMEDOUT;
        r = ConnectWaiting(fd, address, left);
    }
    if (int w = WaitFor(fd, POLLOUT, deadlineMs)) return w;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

// The server's one reply line, without its line end, read before `deadlineMs`; 0 or an
// errno (EMSGSIZE for a line beyond kControlLineMax, ECONNRESET when the server closed
// before a whole line).
int ReadReplyLine(int fd, int64_t deadlineMs, std::string* reply) {
    std::string in;
    for (;;) {
        const size_t end = in.find('\n');
        if (end != std::string::npos) {
            *reply = std::string(WithoutLineEnd(std::string_view(in).substr(0, end + 1)));
            return 0;
        }
        if (in.size() >= kControlLineMax) return EMSGSIZE;
        char buffer[512];
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, kControlLineMax - in.size()), 0);
        if (n > 0) {
            in.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return ECONNRESET;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (int r = WaitFor(fd, POLLIN, deadlineMs)) return r;
        } else {
            return errno;
        }
    }
}

}  // namespace

int ControlSocketRequest(const std::string& socketPath, std::string_view requestLine, std::string* reply,
                         int timeoutMs) {
    reply->clear();
    if (HasLineBreakOrNul(requestLine) || requestLine.size() + 1 > kControlLineMax) return EINVAL;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        return ENAMETOOLONG;
    }
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int64_t deadline = MonotonicMs() + std::max(timeoutMs, 0);
    FileDescriptor socket_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = socket_.Get();
    if (fd < 0) return errno;
    if (int r = ConnectBefore(fd, address, deadline)) return r;
    if (int r = SendAll(fd, std::string(requestLine) + "\n", deadline)) return r;
    return ReadReplyLine(fd, deadline, reply);
}

// ---- Server side -------------------------------------------------------------------------

namespace {

std::string Printed(const char* format, const std::string& a, const std::string& b = std::string()) {
    char buffer[2048];
    snprintf(buffer, sizeof buffer, format, a.c_str(), b.c_str());
    return buffer;
}

// Reads what the client has sent so far, without waiting, up to kControlLineMax bytes.
// False when the client hung up or the read failed.
bool ReadAvailable(int fd, std::string* in) {
    while (in->size() < kControlLineMax && in->find('\n') == std::string::npos) {
        char buffer[512];
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, kControlLineMax - in->size()), 0);
        if (n > 0) {
            in->append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

}  // namespace

bool PeerAllowed(uid_t peer, uid_t self) { return peer == 0 || peer == self; }

ControlSocketServer::~ControlSocketServer() { Close(); }

bool ControlSocketServer::Open(const std::string& path, std::string* error) {
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
        *error = Printed("Der Pfad des Steuerungssockets '%s' ist zu lang", path);
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Only a socket is taken away: any other file there is not ours to delete.
    struct stat old;
    if (lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode) && unlink(path.c_str()) != 0 &&
        errno != ENOENT) {
        const int code = errno;
        *error = Printed("Der alte Steuerungssocket '%s' kann nicht entfernt werden: %s", path,
                         SystemErrorText(code));
        errno = code;
        return false;
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int code = errno;
        *error =
            Printed("Der Steuerungssocket '%s' kann nicht angelegt werden: %s", path, SystemErrorText(code));
        errno = code;
        return false;
    }
    bool bound = false;
    auto fail = [&](const char* format) {
        const int code = errno;
        *error = Printed(format, path, SystemErrorText(code));
        close(fd);
        if (bound) unlink(path.c_str());
        errno = code;
        return false;
    };
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("Der Steuerungssocket '%s' kann nicht angelegt werden: %s");
    }
    bound = true;
    // bind applied the umask; the configuration program's user group needs rw.
    if (chmod(path.c_str(), 0660) != 0)
        return fail("Die Rechte des Steuerungssockets '%s' lassen sich nicht setzen: %s");
    struct stat made;
    if (lstat(path.c_str(), &made) != 0)
        return fail("Der Steuerungssocket '%s' kann nicht angelegt werden: %s");
    if (listen(fd, 64) != 0) return fail("Der Steuerungssocket '%s' kann nicht angelegt werden: %s");

    fd_ = fd;
    path_ = path;
    device_ = made.st_dev;
    inode_ = made.st_ino;
    return true;
}

void ControlSocketServer::AddPollFds(std::vector<pollfd>* fds) const {
    const bool room =
        clients_.size() < kMaxClients || MonotonicMs() - clients_.front().acceptedMs >= kMinWaitMs;
    if (fd_ >= 0 && room) fds->push_back({fd_, POLLIN, 0});
    for (const Client& client : clients_) fds->push_back({client.fd, POLLIN, 0});
}

int ControlSocketServer::PollTimeoutMs() const {
    if (clients_.empty()) return -1;
    int64_t nearest = clients_.front().deadlineMs;
    for (const Client& client : clients_) nearest = std::min(nearest, client.deadlineMs);
    const int64_t now = MonotonicMs();
    if (clients_.size() >= kMaxClients) {
        // Clients are kept in the order they came: the front one gives way first. Once it may,
        // the listening socket is polled; the wake a little later covers a caller that built
        // its poll set just before.
        const int64_t givesWay = clients_.front().acceptedMs + kMinWaitMs;
        nearest = std::min(nearest, givesWay > now ? givesWay : now + kMinWaitMs);
    }
    return static_cast<int>(std::clamp<int64_t>(nearest - now, 0, 1000000));
}

bool ControlSocketServer::GiveWay(const Handler& handler, const Notice& notice) {
    if (clients_.empty()) return true;
    Client& oldest = clients_.front();
    const int64_t now = MonotonicMs();
    if (now - oldest.acceptedMs < kMinWaitMs) return false;
    // As at its deadline: a line it sent is answered, else it is closed without one.
    Advance(oldest, handler, notice, std::max(now, oldest.deadlineMs));
    close(oldest.fd);
    clients_.erase(clients_.begin());
    return true;
}

void ControlSocketServer::Accept(const Handler& handler, const Notice& notice) {
    const auto tell = [&](ControlServeResult result, const std::string& note) {
        if (notice) notice(result, note);
    };
    // Bounded, so that a flood of connections does not hold the caller's loop.
    for (size_t taken = 0; fd_ >= 0 && taken < 2 * kMaxClients; ++taken) {
        if (clients_.size() >= kMaxClients) {
            // Only when somebody is there to take the place.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || !GiveWay(handler, notice)) return;
        }
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                tell(ControlServeResult::Failed,
                     "Steuerungssocket: Verbindung nicht angenommen: " + SystemErrorText(errno));
            return;
        }
        Client client;
        client.fd = fd;
        client.acceptedMs = MonotonicMs();
        client.deadlineMs = client.acceptedMs + std::max(clientTimeoutMs_, 0);
        // A refused client still gets its request read first: closing on unread data would
        // reset the connection, and the client would never see why it was refused.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
            client.refusal = ControlServeResult::Failed;
            client.refusalNote =
                "Steuerungssocket: Benutzer des Aufrufers unbekannt: " + SystemErrorText(errno);
        } else if (!PeerAllowed(peer.uid, geteuid())) {
            client.refusal = ControlServeResult::Refused;
            client.refusalNote = "Steuerungssocket: Zugriff verweigert für Benutzer " +
                                 std::to_string(peer.uid) + " (Prozess " + std::to_string(peer.pid) + ")";
        }
        clients_.push_back(std::move(client));
    }
}

bool ControlSocketServer::Advance(Client& client, const Handler& handler, const Notice& notice,
                                  int64_t nowMs) {
    const auto tell = [&](ControlServeResult result, const std::string& note) {
        if (notice) notice(result, note);
        return true;
    };
    // The reply is small and the first thing sent: it fits the socket buffer, so no wait.
    const auto reply = [&](const std::string& line) { return SendAll(client.fd, line + "\n", nowMs); };

    const bool open = ReadAvailable(client.fd, &client.in);
    const size_t end = client.in.find('\n');
    const bool tooLong = end == std::string::npos && client.in.size() >= kControlLineMax;
    if (end == std::string::npos && !tooLong && open && nowMs < client.deadlineMs) return false;

    if (client.refusal != ControlServeResult::Answered) {
        reply(FormatErrorReply("Zugriff verweigert"));
        return tell(client.refusal, client.refusalNote);
    }
    if (end == std::string::npos && !tooLong)
        return tell(ControlServeResult::NoRequest, "Steuerungssocket: keine Anfrage erhalten");

    const std::string line = tooLong ? std::string() : client.in.substr(0, end + 1);
    ControlRequest request;
    if (tooLong || line.find('\0') != std::string::npos ||
        !ParseControlRequest(line, &request.kind, &request.code)) {
        reply(FormatErrorReply("Ungültige Anfrage"));
        std::string shown = tooLong ? std::string("(zu lang)") : std::string(WithoutLineEnd(line));
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        }
        return tell(ControlServeResult::BadRequest, "Steuerungssocket: ungültige Anfrage '" + shown + "'");
    }

    if (int r = reply(AsReplyLine(handler(request))))
        return tell(ControlServeResult::Failed,
                    "Steuerungssocket: Antwort nicht gesendet: " + SystemErrorText(r));
    return true;
}

void ControlSocketServer::AdvanceAll(const Handler& handler, const Notice& notice) {
    const int64_t now = MonotonicMs();
    std::erase_if(clients_, [&](Client& client) {
        if (!Advance(client, handler, notice, now)) return false;
        close(client.fd);
        return true;
    });
}

void ControlSocketServer::Serve(const Handler& handler, const Notice& notice) {
    // Who has sent is answered before anybody has to give way.
    AdvanceAll(handler, notice);
    Accept(handler, notice);
    AdvanceAll(handler, notice);
}

void ControlSocketServer::Close() {
    KeepErrno keep;
    for (const Client& client : clients_) close(client.fd);
    clients_.clear();
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    // A later instance may have replaced the file; leave that one alone.
    struct stat now;
    if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
        unlink(path_.c_str());
    path_.clear();
}

}  // namespace platform
