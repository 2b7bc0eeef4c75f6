// The service's mail clients: the kit's POP3 and SMTP clients with a security mode per
// connection, the service's stop flag, the protocol trace and, for message bodies, a
// limit on how much of them the trace records.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "mail/DebugLogClass.h"
#include "platform/MailImap.h"
#include "platform/MailPop3.h"
#include "platform/MailSmtp.h"

// The kit's text of a result code, for the service's own texts; KitFailureText ends with
// the server's answer line when a command failed on one.
using platform::KitFailureText;
using platform::KitResultText;

// "Fehler beim verbinden zu \"<host>\" auf Port <port> (<reason>)".
std::string ConnectFailureText(const std::string& host, int port, const std::string& reason);

// The checks before a connect, `server` the host without blanks at its ends: "Empty
// hostname" or "Invalid port" for what no connect may try, else "".
std::string ServerFault(const std::string& host, int port, std::string& server);
// The same, then `login` the user name so trimmed: "Empty Username" without one.
std::string LoginFault(const std::string& host, int port, const std::string& user, std::string& server,
                       std::string& login);

// What the three clients record in their trace.
class ClientTrace {
  public:
    enum class Kind { Pop3, Imap, Smtp };
    explicit ClientTrace(Kind kind) : kind_(kind) {}

    void Enable() { log_ = std::make_unique<DebugLogClass>(); }
    void Disable() { log_.reset(); }
    DebugLogClass* Log() const { return log_.get(); }
    std::string SaveToFile(const std::string& fileName);
    void Replace(const std::string& from, const std::string& to);

    void Connecting(const std::string& host, int port, int securityMode);
    void Disconnecting();
    void SecurityError(const std::string& text);
    void Sent(const char* data, long n);
    void Received(const char* data, long n, int flags);

    // The body budget: while on, at most 256 received bytes are traced.
    void BeginBodyLimit() {
        bodyLimit_ = true;
        bodyBudget_ = 256;
    }
    void EndBodyLimit() { bodyLimit_ = false; }

    // SMTP masking: -1 clear; 1 the next block clear, then 0; 0 every byte as "*".
    void BeginMasking() { masking_ = 1; }
    void EndMasking() { masking_ = -1; }

  private:
    Kind kind_;
    std::unique_ptr<DebugLogClass> log_;
    bool bodyLimit_ = false;
    long bodyBudget_ = 0;
    int masking_ = -1;
};

// The trace hooks and settings the three clients share, over their kit client.
template <typename KitClientType>
class TracedClient : public KitClientType {
  public:
    explicit TracedClient(ClientTrace::Kind kind) : trace_(kind) {}
    ~TracedClient() override { TracedClient::SocketClose(); }

    void SetSecurityModeSSL() { this->SetSecurityMode(platform::kSecuritySsl); }
    void SetSecurityModeTLS() { this->SetSecurityMode(platform::kSecurityStartTls); }
    void SetSecurityModeNone() { this->SetSecurityMode(platform::kSecurityPlain); }
    void ClearAbortFlag() { this->SetAbortFlag(nullptr); }

    // The settings of the next connect: time-outs (0 or less keeps the client's own), the
    // port and the security mode; and a fresh trace, or none when nobody will save it.
    void PrepareConnect(int connectTimeout, int receiveTimeout, int port, int securityMode) {
        if (traceWanted_) {
            EnableDebugLog();
        } else {
            trace_.Disable();
        }
        // The callers check the port first; a time-out of 0 or less keeps the client's own.
        platform::PrepareConnect(*this, connectTimeout, receiveTimeout, port, securityMode);
    }

    void EnableDebugLog() { trace_.Enable(); }
    // Whether the next connects record a trace (the default): each traced block costs a
    // formatted line, and only a session trace file ever reads them.
    void SetTraceWanted(bool wanted) { traceWanted_ = wanted; }
    std::string SaveDebugLogToFile(const std::string& fileName) { return trace_.SaveToFile(fileName); }
    void ReplaceInDebugLog(const std::string& from, const std::string& to) { trace_.Replace(from, to); }
    DebugLogClass* GetDebugLog() const { return trace_.Log(); }

    // Before the connect: "Connect host:port" with the security mode.
    int Connect(int port, const std::string& host, int connectTimeout) override {
        trace_.Connecting(host, port, this->GetSecurityMode());
        return KitClientType::Connect(port, host, connectTimeout);
    }
    // After the send, when it did not fail.
    long SocketSend(const char* data, size_t size) override {
        const long n = KitClientType::SocketSend(data, size);
        trace_.Sent(data, n);
        return n;
    }
    // After the receive; peeks are never traced.
    long SocketRecv(char* buffer, size_t size, int flags) override {
        const long n = KitClientType::SocketRecv(buffer, size, flags);
        trace_.Received(buffer, n, flags);
        return n;
    }
    // Before the socket is closed.
    int SocketClose() override {
        if (this->IsConnected()) trace_.Disconnecting();
        return KitClientType::SocketClose();
    }
    // Only recorded; nothing else is done about it here.
    void HandleSecurityError(const std::string& text) override { trace_.SecurityError(text); }

  protected:
    ClientTrace trace_;
    bool traceWanted_ = true;
};

class CUT_POP3Client_UL : public TracedClient<platform::Pop3Client> {
  public:
    CUT_POP3Client_UL() : TracedClient(ClientTrace::Kind::Pop3) {}

    void BeginBodyTraceLimit() { trace_.BeginBodyLimit(); }
    void EndBodyTraceLimit() { trace_.EndBodyLimit(); }
};

class CUT_SMTPClient_UL : public TracedClient<platform::SmtpClient> {
  public:
    CUT_SMTPClient_UL() : TracedClient(ClientTrace::Kind::Smtp) {}

    void BeginTraceMasking() { trace_.BeginMasking(); }
    void EndTraceMasking() { trace_.EndMasking(); }

  protected:
    void OnAuthBegin() override { BeginTraceMasking(); }
    void OnAuthEnd() override { EndTraceMasking(); }
};

class CUT_IMAP4Client_UL : public TracedClient<platform::Imap4Client> {
  public:
    CUT_IMAP4Client_UL() : TracedClient(ClientTrace::Kind::Imap) {}
    // The keep-alive thread calls our hooks: it must be gone before they are.
    ~CUT_IMAP4Client_UL() override { StopKeepAlive(); }

    // The trace is shared with the keep-alive thread, so it changes under the command lock.
    void BeginBodyTraceLimit() {
        std::lock_guard lock(CommandLock());
        trace_.BeginBodyLimit();
    }
    void EndBodyTraceLimit() {
        std::lock_guard lock(CommandLock());
        trace_.EndBodyLimit();
    }
    // The last EXISTS count the server announced.
    long long GetLastExists() const { return lastExists_; }

    // The password never reaches the trace, whether or not the login succeeds.
    long SocketSend(const char* data, size_t size) override {
        if (!secret_) return TracedClient::SocketSend(data, size);
        const long n = platform::Imap4Client::SocketSend(data, size);
        if (n >= 0) trace_.Sent("[Password]", 10);
        return n;
    }

  protected:
    void OnExists(long long count) override { lastExists_ = count; }
    void OnSecret(bool begin) override { secret_ = begin; }

  private:
    std::atomic<long long> lastExists_{0};
    bool secret_ = false;
};

// What the three connection classes share: their traced client and the settings of its
// next connect.
template <typename ClientType>
class MailConnection {
  public:
    void SetTimeouts(int connectTimeout, int receiveTimeout) {
        connectTimeout_ = connectTimeout;
        receiveTimeout_ = receiveTimeout;
    }

    // Whether the connects record the protocol trace (the default; off when no trace file is kept).
    void SetSessionTrace(bool on) { client_.SetTraceWanted(on); }
    void SetAbortFlag(const std::atomic<int>* flag) { client_.SetAbortFlag(flag); }
    std::string SaveDebugLogToFile(const std::string& fileName) {
        return client_.SaveDebugLogToFile(fileName);
    }
    ClientType& Client() { return client_; }

  protected:
    MailConnection() = default;
    ~MailConnection() = default;
    MailConnection(const MailConnection&) = delete;
    MailConnection& operator=(const MailConnection&) = delete;

    // The time-outs, the port and the security mode of the next connect.
    void PrepareConnect(int port, int securityMode) {
        client_.PrepareConnect(connectTimeout_, receiveTimeout_, port, securityMode);
    }

    ClientType client_;
    int connectTimeout_ = 10;
    int receiveTimeout_ = 10;
};
