// A server on 127.0.0.1 that is never silent for long and never done: it answers the first
// lines of a session as scripted, then sends one more line every moment, each whole within any
// read time-out and enough bytes for any paced transfer, until the client closes or its bound
// has passed. It tells when the client closed its end.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/FakeServer.h"

class DripServer {
  public:
    using Clock = std::chrono::steady_clock;

    // `greeting` first (may be empty), then one reply of `replies` to each line the client
    // sends, then `drip` every `interval` for at most `bound`.
    DripServer(std::string greeting, std::vector<std::string> replies, std::string drip,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50),
               std::chrono::milliseconds bound = std::chrono::seconds(8))
        : server_([this, greeting = std::move(greeting), replies = std::move(replies), drip = std::move(drip),
                   interval, bound](int fd) { Serve(fd, greeting, replies, drip, interval, bound); }) {}

    int Port() const { return server_.Port(); }
    // The drip has begun: the client is held by it.
    bool Dripping() const { return dripping_; }
    // When the client closed its end; empty while it has not.
    std::optional<Clock::time_point> ClosedAt() {
        std::lock_guard lock(mutex_);
        return closedAt_;
    }

    // The drips for each protocol's test: POP3 in its ID list, IMAP after the greeting (before
    // the login's answer), SMTP in a greeting that never ends.
    enum class Kind { Pop3, Imap, Smtp };
    explicit DripServer(Kind kind)
        : DripServer(kind == Kind::Pop3   ? "+OK ready\r\n"
                     : kind == Kind::Imap ? "* OK ready\r\n"
                                          : "",
                     kind == Kind::Pop3 ? std::vector<std::string>{"+OK\r\n", "+OK\r\n", "+OK\r\n"}
                                        : std::vector<std::string>{},
                     kind == Kind::Pop3   ? "1 " + std::string(60, 'u') + "\r\n"
                     : kind == Kind::Imap ? "* OK " + std::string(60, 'w') + "\r\n"
                                          : "220-" + std::string(60, 'w') + "\r\n") {}

  private:
    void Serve(int fd, const std::string& greeting, const std::vector<std::string>& replies,
               const std::string& drip, std::chrono::milliseconds interval, std::chrono::milliseconds bound) {
        bool open = greeting.empty() || testsupport::SendAll(fd, greeting);
        for (const std::string& reply : replies) {
            if (!open) break;
            open = !testsupport::ReadLine(fd).empty() && testsupport::SendAll(fd, reply);
        }
        dripping_ = true;
        const Clock::time_point until = Clock::now() + bound;
        while (open && Clock::now() < until) {
            if (!testsupport::SendAll(fd, drip)) break;
            // Whatever the client says meanwhile (a QUIT, a LOGOUT) is read and not answered.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(interval.count())) == 1) {
                char buffer[512];
                open = recv(fd, buffer, sizeof buffer, 0) > 0;
            }
        }
        if (!open) {
            std::lock_guard lock(mutex_);
            closedAt_ = Clock::now();
        }
    }

    std::atomic<bool> dripping_{false};
    std::mutex mutex_;
    std::optional<Clock::time_point> closedAt_;
    testsupport::FakeServer server_;  // last: its thread uses the members above
};
