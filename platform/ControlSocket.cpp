#include "platform/ControlSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until `deadlineMs`; 0, ETIMEDOUT or the errno of poll.
int WaitFor(int fd, short events, int64_t deadlineMs) {
    for (;;) {
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000000)));
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return errno;
    }
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

std::string_view WithoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

const char* ServiceStateName(ServiceState state) {
    for (const StateName& s : kStateNames) {
        if (s.state == state) return s.name;
    }
    return "STOPPED";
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

std::string FormatErrorReply(std::string_view text) {
    std::string line = "ERROR ";
    for (char c : text) line += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    if (line.size() > kControlLineMax - 1) line.resize(kControlLineMax - 1);
    return line;
}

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

int ControlSocketRequest(const std::string& socketPath, std::string_view requestLine, std::string* reply,
                         int timeoutMs) {
    reply->clear();
    if (requestLine.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        requestLine.size() + 1 > kControlLineMax) {
        return EINVAL;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        return ENAMETOOLONG;
    }
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
    Descriptor socket_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = socket_.Get();
    if (fd < 0) return errno;

    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return errno;
        // A full listen backlog: wait for the server to take us.
        if (int r = WaitFor(fd, POLLOUT, deadline)) return r;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
        if (error != 0) return error;
    }

    std::string out(requestLine);
    out += '\n';
    size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL: a server gone away must not raise SIGPIPE in the caller.
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (int r = WaitFor(fd, POLLOUT, deadline)) return r;
        } else {
            return n < 0 ? errno : EPIPE;
        }
    }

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
            return ECONNRESET;  // closed before a whole line: no reply
        } else if (errno == EAGAIN || errno == EINTR) {
            if (int r = WaitFor(fd, POLLIN, deadline)) return r;
        } else {
            return errno;
        }
    }
}

}  // namespace platform
