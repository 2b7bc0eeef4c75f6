#include "config/ConnectionProbe.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/ConfigRecords.h"
#include "foundation/ModifiedUtf7.h"
#include "platform/MailImap.h"
#include "platform/MailPop3.h"
#include "platform/MailSmtp.h"
#include "platform/MonotonicClock.h"
#include "platform/Text.h"

namespace {

using Step = ConnectionProbe::Step;

// What is kept of a line the server sent: more than an error text quotes, so that a
// password the server echoes there is masked whole before the line is cut.
constexpr size_t kKeptLineBytes = 4096;

// A protocol client that tells which step of its connect-and-login failed and keeps the
// last line the server sent during the running step. Only received bytes are kept: what we
// sent (USER, PASS, LOGIN) never reaches an error text.
template <typename Client>
class StepClient : public Client {
  public:
    // The IMAP keep-alive thread calls our hooks: it must be gone before they are.
    ~StepClient() override {
        if constexpr (std::is_base_of_v<platform::Imap4Client, Client>) this->StopKeepAlive();
    }

    // A server that never greets has not answered the connection: the IMAP client goes on
    // to LOGIN without its greeting, which would blame the login for a dead server.
    int Connect(int port, const std::string& host, int connectTimeout) override {
        // The SMTP client reads its greeting after the connect (and after TLS); its probe
        // tells the steps apart itself.
        if constexpr (std::is_base_of_v<platform::SmtpClient, Client>) {
            return Client::Connect(port, host, connectTimeout);
        }
        const int linesBefore = Lines();
        connectResult_ = Client::Connect(port, host, connectTimeout);
        if (connectResult_ == platform::kKitOk && Lines() == linesBefore) {
            connectResult_ =
                this->LastError() != platform::kKitOk ? this->LastError() : platform::kKitTimedOut;
            this->CloseSocket();
        } else if (connectResult_ == platform::kKitOk) {
            // The greeting is no answer to the login that follows.
            std::lock_guard lock(mutex_);
            lastLine_.clear();
        }
        return connectResult_;
    }
    // Whether the connection with its greeting and TLS was tried and failed.
    bool ConnectFailed() const { return connectResult_ != kNotRun && connectResult_ != platform::kKitOk; }

    long SocketRecv(char* buffer, size_t size, int flags) override {
        const long n = Client::SocketRecv(buffer, size, flags);
        if (n > 0 && flags != platform::kRecvPeek) Take(std::string_view(buffer, static_cast<size_t>(n)));
        return n;
    }

    // Every wait of the client ends at `deadlineMs` (monotonic): a server that answers a
    // little now and then never runs into a read time-out, but the test must end.
    void SetDeadline(int64_t deadlineMs, int seconds) {
        deadlineMs_ = deadlineMs;
        deadlineSeconds_ = seconds;
    }
    int IsAborted() override {
        if (const int aborted = Client::IsAborted()) return aborted;
        if (deadlineMs_ == 0) return 0;
        if (!deadlinePassed_.load() && platform::MonotonicMs() < deadlineMs_) return 0;
        deadlinePassed_ = true;
        return 1;
    }
    // The failure's text when the test ran out of its time, else "".
    std::string DeadlineText() const {
        if (!deadlinePassed_.load()) return {};
        return "Der Server hat den Test nicht in " + std::to_string(deadlineSeconds_) + " Sekunden beendet.";
    }

    // A new step begins: what the server said before is not its answer.
    void BeginStep() {
        std::lock_guard lock(mutex_);
        partial_.clear();
        lastLine_.clear();
    }
    std::string LastLine() const {
        std::lock_guard lock(mutex_);
        return lastLine_;
    }
    int Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    static constexpr int kNotRun = -1;

    void Take(std::string_view data) {
        std::lock_guard lock(mutex_);
        for (const char c : data) {
            if (c == '\n') {
                lastLine_ = std::move(partial_);
                partial_.clear();
                ++lines_;
            } else if (partial_.size() < kKeptLineBytes) {
                partial_ += c;
            }
        }
    }

    int connectResult_ = kNotRun;
    int64_t deadlineMs_ = 0;  // 0: none
    int deadlineSeconds_ = 0;
    std::atomic<bool> deadlinePassed_{false};  // also read on the IMAP keep-alive thread
    mutable std::mutex mutex_;
    int lines_ = 0;  // complete lines received
    std::string partial_;
    std::string lastLine_;
};

// One line for a text as every error text quotes a server (QuotedServerAnswer), the
// password (a hostile server could echo it) as "***".
std::string Printable(std::string line, const std::string& password) {
    if (!password.empty()) {
        for (size_t at = line.find(password); at != std::string::npos; at = line.find(password, at + 3))
            line.replace(at, password.size(), "***");
    }
    return std::string(platform::TrimSet(platform::QuotedServerAnswer(line), " "));
}

template <typename Client>
ConnectionProbe::Result Failure(Step step, const StepClient<Client>& client, int code,
                                const std::string& password, ConnectionProbe::Result result = {}) {
    result.failed = step;
    // What the client says then (an abort, a cut reply) is only the cut's consequence.
    result.error = client.DeadlineText();
    if (!result.error.empty()) return result;
    result.error = platform::KitResultText(client, code);
    const std::string reply = Printable(client.LastLine(), password);
    if (!reply.empty()) result.error += " Server: " + reply;
    return result;
}

class KitProbe : public ConnectionProbe {
  public:
    KitProbe(int timeoutSeconds, const std::atomic<int>* abort, int deadlineSeconds)
        : timeout_(timeoutSeconds), deadline_(deadlineSeconds), abort_(abort) {}

    Result TestSmtp(const Account& account) override {
        StepClient<platform::SmtpClient> client;
        Result result;
        if (OpenSmtp(client, account, result)) client.CloseSession();
        return result;
    }

    Result SendMail(const Account& account, const std::string& sender, const std::string& recipient,
                    const std::string& message) override {
        StepClient<platform::SmtpClient> client;
        // Refused before anything is sent, as the service refuses an envelope it cannot send.
        if (HasControlCharacter(sender) || HasControlCharacter(recipient))
            return Failure(Step::Send, client, platform::kKitBadCharacters, account.password);
        Result result;
        if (!OpenSmtp(client, account, result)) return result;
        client.BeginStep();
        std::string error = client.SendMailFrom(sender);
        if (error.empty()) error = client.SendRcptTo(recipient);
        if (error.empty()) error = client.SendCommand("DATA\r\n");
        if (error.empty()) error = client.SendMailData(message);
        if (!error.empty()) {
            // The client's text quotes our command; the error keeps only the server's answer:
            // a refusal, or a reply the step does not allow (DATA answered without 354).
            int code = client.LastError();
            if (code == platform::kKitOk)
                code = client.LastReplyCode() >= 400 ? platform::kKitCommandRefused
                                                     : platform::kKitUnexpectedReply;
            result = Failure(Step::Send, client, code, account.password);
        }
        client.CloseSession();
        return result;
    }

    Result TestPop3(const Account& account) override {
        StepClient<platform::Pop3Client> client;
        int code = Prepare(client, account);
        if (code != platform::kKitOk) return Failure(Step::Connect, client, code, account.password);
        code = Login(client, account);
        if (code != platform::kKitOk) return LoginFailure(client, code, account.password);
        client.BeginStep();
        code = client.ListUIDs();
        if (code != platform::kKitOk) return Failure(Step::ListIds, client, code, account.password);
        // The test has its answer; a refused QUIT changes nothing in the mailbox.
        client.CloseSession();
        return {};
    }

    Result TestImap(const Account& account, const std::string& include, int includeType) override {
        StepClient<platform::Imap4Client> client;
        Result result;
        if (!ListFolders(client, account, result)) return result;
        for (const platform::ImapFolder& folder : client.Folders()) {
            if (folder.name.empty()) continue;
            const std::string shown = DecodeModifiedUtf7(folder.name);
            if (!ImapFolderSearched(shown, include, includeType)) continue;
            ++result.selectedFolders;
            result.selected.push_back(shown);
            client.BeginStep();
            // The server's own name: the display name is ours.
            const int code = client.SelectFolder(folder.name);
            if (code != platform::kKitOk) {
                result.folder = shown;
                result = Failure(Step::SelectFolder, client, code, account.password, std::move(result));
                client.CloseSession();
                return result;
            }
        }
        client.CloseSession();
        return result;
    }

    Result ListImapFolders(const Account& account) override {
        StepClient<platform::Imap4Client> client;
        Result result;
        if (ListFolders(client, account, result)) client.CloseSession();
        return result;
    }

  private:
    // The settings the service gives its clients for a mailbox; a refused one is the
    // connect step's failure.
    template <typename Client>
    int Prepare(StepClient<Client>& client, const Account& account) {
        client.SetAbortFlag(abort_);
        client.SetDeadline(platform::MonotonicMs() + int64_t(deadline_) * 1000, deadline_);
        return platform::PrepareConnect(client, timeout_, timeout_, account.port, account.security);
    }

    // Connect and log in as the service does, with its trimmed host and user name.
    template <typename Client>
    static int Login(Client& client, const Account& account) {
        client.BeginStep();
        return client.ConnectAndLogin(std::string(platform::TrimSet(account.server, " ")),
                                      std::string(platform::TrimSet(account.user, " ")), account.password);
    }

    // A failed connect-and-login: the connect step when the connection was not made, else
    // the login (a user name or password the client refuses to send counts there too).
    template <typename Client>
    static Result LoginFailure(const StepClient<Client>& client, int code, const std::string& password) {
        return Failure(client.ConnectFailed() ? Step::Connect : Step::Login, client, code, password);
    }

    // Connect, log in and list every folder; the display names go into `result`, also
    // those listed before a failure. False (and `result` the failure) when a step failed.
    bool ListFolders(StepClient<platform::Imap4Client>& client, const Account& account, Result& result) {
        int code = Prepare(client, account);
        if (code != platform::kKitOk) {
            result = Failure(Step::Connect, client, code, account.password);
            return false;
        }
        code = Login(client, account);
        if (code != platform::kKitOk) {
            result = LoginFailure(client, code, account.password);
            return false;
        }
        client.BeginStep();
        code = client.ListServerFolders("", "*");
        for (const platform::ImapFolder& folder : client.Folders()) {
            // The name is already unquoted; an empty one cannot be selected.
            if (!folder.name.empty()) result.folders.push_back(DecodeModifiedUtf7(folder.name));
        }
        if (code != platform::kKitOk) {
            result = Failure(Step::ListFolders, client, code, account.password, std::move(result));
            client.CloseSession();
            return false;
        }
        return true;
    }

    static bool HasControlCharacter(const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return platform::IsAsciiControl(c); });
    }

    // Connect, greet and, with a user name, log in as the service sends: the trimmed host,
    // "localhost" as the greeting's name, the user name as it is. The login is a step of its
    // own so that a refusal is told apart from a server that cannot be reached.
    bool OpenSmtp(StepClient<platform::SmtpClient>& client, const Account& account, Result& result) {
        int code = Prepare(client, account);
        if (code == platform::kKitOk) {
            client.BeginStep();
            client.SetAuthEnabled(false);
            code = client.ConnectAndLogin(std::string(platform::TrimSet(account.server, " ")), "localhost");
        }
        if (code != platform::kKitOk) {
            result = Failure(Step::Connect, client, code, account.password);
            client.CloseSocket();
            return false;
        }
        if (account.user.empty()) return true;
        client.SetUserName(account.user);
        client.SetPassword(account.password);
        client.BeginStep();
        code = client.Authenticate();
        if (code != platform::kKitOk) {
            result = Failure(Step::Login, client, code, account.password);
            client.CloseSession();
            return false;
        }
        return true;
    }

    int timeout_;
    int deadline_;
    const std::atomic<int>* abort_;
};

}  // namespace

std::unique_ptr<ConnectionProbe> MakeConnectionProbe(int timeoutSeconds, const std::atomic<int>* abort,
                                                     int deadlineSeconds) {
    return std::make_unique<KitProbe>(timeoutSeconds, abort, deadlineSeconds);
}

ProbeFactory RealProbeFactory() {
    return [](const std::atomic<int>* abort) { return MakeConnectionProbe(10, abort); };
}

ConnectionProbe::Account ProbeAccount(const POPStructTag& record) {
    ConnectionProbe::Account account;
    account.server = record.Server;
    account.port = record.Port;
    account.security = MailboxSecurity(record.SSL);
    account.user = record.Username;
    account.password = record.Userpassword;
    return account;
}

ConnectionProbe::Account SmtpProbeAccount(const SMTPStructTag& server) {
    const SmtpConnection connection = SmtpConnectionOf(server);
    return {connection.host, connection.port, connection.security, connection.user, connection.password};
}
