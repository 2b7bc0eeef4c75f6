// The client side of the service's control socket, and its wire format.
//
// The service listens on a Unix stream socket ("zorvan.control" in the program folder).
// A client connects, sends one request line, reads one reply line and closes. Lines end
// with LF; a CR before the LF is ignored by both sides. A line holds no NUL and is at
// most kControlLineMax bytes long, LF included.
//
// Requests:
//   "STATUS"            the service's current state
//   "CONTROL <code>"    hand the control code (decimal, 0 to 4294967295) to the control
//                       handler: 1 stop, 4 interrogate, 128 fetch now, 129 send now; the
//                       handler decides about every other code (it logs unknown ones)
// Replies:
//   "OK <state>"        the state after the request was taken, one of STOPPED,
//                       START_PENDING, RUNNING, STOP_PENDING (CONTROL 1 answers
//                       STOP_PENDING at once and does not wait for the loop to end)
//   "ERROR <text>"      the request was refused: malformed, unknown, or the peer may not
//                       control the service; the text is for people and holds no LF
// The server answers every request line it reads, the refused ones with ERROR, and then
// closes the connection.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The states a service reports, in the order it passes them. Unknown is never reported:
// it is what a query makes of a service that is there but gave no answer.
enum class ServiceState { Stopped, StartPending, Running, StopPending, Unknown };

// The wire name of a state ("STOPPED", "START_PENDING", "RUNNING", "STOP_PENDING"); Unknown
// has none and gives "UNKNOWN", which no parser takes.
const char* ServiceStateName(ServiceState state);

// The wire name read back; false for anything else (case matters).
bool ParseServiceState(std::string_view name, ServiceState* state);

constexpr size_t kControlLineMax = 1024;

// Requests and replies, formed and read. A parse function returns false for a line that
// does not follow the format above.
std::string FormatStatusRequest();
std::string FormatControlRequest(uint32_t code);
std::string FormatOkReply(ServiceState state);
std::string FormatErrorReply(std::string_view text);  // CR, LF and NUL become blanks

enum class ControlRequestKind { Status, Control };
bool ParseControlRequest(std::string_view line, ControlRequestKind* kind, uint32_t* code);

// A reply: true with *ok and either *state (OK) or *errorText (ERROR).
bool ParseControlReply(std::string_view line, bool* ok, ServiceState* state, std::string* errorText);

// Connects to the socket, sends `requestLine` (without its LF) and reads one reply line
// into *reply (without CR/LF). The whole exchange is bounded by `timeoutMs`. Returns 0, or
// the errno of the failure: ENOENT or ECONNREFUSED when nobody listens, ETIMEDOUT, EPIPE or
// ECONNRESET when the server closed without a full line, EMSGSIZE for an over-long reply,
// ENAMETOOLONG for a path that does not fit a socket address, EINVAL for a request line
// holding CR, LF or NUL.
int ControlSocketRequest(const std::string& socketPath, std::string_view requestLine, std::string* reply,
                         int timeoutMs);

// ---- Server side -------------------------------------------------------------------------

// Whether a peer with uid `peer` may use the socket of a service running as `self`: root
// or the service's own user only.
bool PeerAllowed(uid_t peer, uid_t self);

// One parsed request line.
struct ControlRequest {
    ControlRequestKind kind = ControlRequestKind::Status;
    uint32_t code = 0;  // CONTROL only
};

// What became of one client.
enum class ControlServeResult {
    Answered,    // the handler's reply was sent
    Refused,     // the peer may not control the service; it got ERROR
    BadRequest,  // malformed, unknown or over-long line; the client got ERROR
    NoRequest,   // no whole line before its deadline, or the client hung up: no reply
    Failed,      // a system call failed (accepting, credentials, writing the reply)
};

// The listening end. Serves any number of clients from the caller's poll loop, each with a
// deadline of its own, so a client that says nothing never delays another. It holds at most
// kMaxClients waiting clients; when another connects, the one waiting longest (at least
// kMinWaitMs) is answered if its line is there, else closed, so that silent clients
// cannot keep everybody else in the listen backlog. Not thread-safe: one thread polls
// PollFds() and calls Serve.
class ControlSocketServer {
  public:
    // Takes the request, returns the reply line (FormatOkReply or FormatErrorReply).
    using Handler = std::function<std::string(const ControlRequest& request)>;
    // Hears of every client that ended other than Answered, with a German text for the log.
    using Notice = std::function<void(ControlServeResult result, const std::string& note)>;

    // Clients waiting for their request line at one time.
    static constexpr size_t kMaxClients = 32;
    // How long a client waits at least before a newer one may take its place: a client
    // sends its line right after it connected.
    static constexpr int kMinWaitMs = 50;

    // `clientTimeoutMs`: how long a client may take to send its request line.
    explicit ControlSocketServer(int clientTimeoutMs = 1000) : clientTimeoutMs_(clientTimeoutMs) {}
    ~ControlSocketServer();  // Close()
    ControlSocketServer(const ControlSocketServer&) = delete;
    ControlSocketServer& operator=(const ControlSocketServer&) = delete;

    // Binds and listens on `path` with mode 0660. A socket file left at `path` by an
    // earlier run is removed first: the caller holds the instance lock, so nobody else
    // serves it. False with a German text in *error (errno kept) when that fails, e.g.
    // "Der Pfad des Steuerungssockets '<path>' ist zu lang".
    bool Open(const std::string& path, std::string* error);

    // The listening descriptor (non-blocking, close-on-exec); -1 when closed.
    int Fd() const { return fd_; }

    // Appends what to poll for POLLIN: the listening socket (unless kMaxClients wait, the
    // longest of them less than kMinWaitMs) and every waiting client.
    void AddPollFds(std::vector<pollfd>* fds) const;

    // Milliseconds until the nearest client deadline (or, with kMaxClients waiting, until the
    // longest waiting may give way), for poll; -1 while no client waits.
    int PollTimeoutMs() const;

    // Never blocks: reads what the clients sent, answers each whole request line and closes
    // that connection, takes the clients waiting in the backlog (a bounded number per call)
    // and drops the clients whose deadline has passed. Call it after every poll; `notice`
    // may be empty.
    void Serve(const Handler& handler, const Notice& notice);

    // Stops listening, drops the waiting clients and removes the socket file, if it is
    // still the one we made.
    void Close();

  private:
    struct Client {
        int fd = -1;
        int64_t acceptedMs = 0;
        int64_t deadlineMs = 0;
        std::string in;
        ControlServeResult refusal = ControlServeResult::Answered;  // Refused or Failed: it gets ERROR
        std::string refusalNote;
    };

    void Accept(const Handler& handler, const Notice& notice);
    // Ends the client waiting longest to make room; false when it has not waited kMinWaitMs.
    bool GiveWay(const Handler& handler, const Notice& notice);
    void AdvanceAll(const Handler& handler, const Notice& notice);
    // True when the client is done with (answered, refused or dropped).
    bool Advance(Client& client, const Handler& handler, const Notice& notice, int64_t nowMs);

    int clientTimeoutMs_;
    int fd_ = -1;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<Client> clients_;
};

}  // namespace platform
