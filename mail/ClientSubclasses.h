// The service's mail clients: the kit's POP3 and SMTP clients with a security mode per
// connection, the service's stop flag, the protocol trace and, for message bodies, a
// limit on how much of them the trace records.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "mail/DebugLogClass.h"
#include "platform/MailPop3.h"
#include "platform/MailSmtp.h"

// What the three clients record in their trace.
class ClientTrace {
public:
    // kind_ keeps which protocol the trace belongs to; the two clients here pass Pop3 and Smtp.
    enum class Kind { Pop3, Imap, Smtp };
    explicit ClientTrace(Kind kind) : kind_(kind) {}

    // Each call replaces any log with a new empty one, so anything traced before a second call is
    // lost.
    void Enable() { log_ = std::make_unique<DebugLogClass>(); }
    // Null until Enable has been called; the trace keeps ownership, and the pointer is good only
    // until the next Enable or the trace's end.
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
        // Each call resets the budget to 256, so a second Begin starts the count again.
        bodyLimit_ = true;
        bodyBudget_ = 256;
    }
    // Leaves bodyBudget_ as it is; only the next BeginBodyLimit resets it.
    void EndBodyLimit() { bodyLimit_ = false; }

    // SMTP masking: -1 clear; 1 the next block clear, then 0; 0 every byte as "*".
    void BeginMasking() { masking_ = 1; }
    // Back to -1 from any state, so the trace is clear again.
    void EndMasking() { masking_ = -1; }

private:
    Kind kind_;
    std::unique_ptr<DebugLogClass> log_;
    // A new trace starts with no body limit and no masking (masking_ -1).
    bool bodyLimit_ = false;
    long bodyBudget_ = 0;
    int masking_ = -1;
};

// The kit's POP3 client with security-mode setters and its own ClientTrace; trace calls are
// forwarded one to one, and Connect and the socket and security-error hooks override the base
// class's.
class CUT_POP3Client_UL : public platform::Pop3Client {
public:
    CUT_POP3Client_UL() : trace_(ClientTrace::Kind::Pop3) {}
    ~CUT_POP3Client_UL() override;

    void SetSecurityModeSSL() { SetSecurityMode(platform::kSecuritySsl); }
    // "TLS" here selects the platform's StartTls mode, not SSL from the first byte.
    void SetSecurityModeTLS() { SetSecurityMode(platform::kSecurityStartTls); }
    void SetSecurityModeNone() { SetSecurityMode(platform::kSecurityPlain); }
    // Detaches the stop flag by handing the base class a null pointer.
    void ClearAbortFlag() { SetAbortFlag(nullptr); }

    void EnableDebugLog() { trace_.Enable(); }
    std::string SaveDebugLogToFile(const std::string& fileName) { return trace_.SaveToFile(fileName); }
    void ReplaceInDebugLog(const std::string& from, const std::string& to) { trace_.Replace(from, to); }
    DebugLogClass* GetDebugLog() const { return trace_.Log(); }
    // Only the POP3 client has the body limit; the SMTP client masks instead.
    void BeginBodyTraceLimit() { trace_.BeginBodyLimit(); }
    void EndBodyTraceLimit() { trace_.EndBodyLimit(); }

    int Connect(int port, const std::string& host, int connectTimeout) override;
    long SocketSend(const char* data, size_t size) override;
    long SocketRecv(char* buffer, size_t size, int flags) override;
    int SocketClose() override;
    void HandleSecurityError(const std::string& text) override;

private:
    // Built with Kind::Pop3 in the constructor.
    ClientTrace trace_;
};

// The kit's SMTP client with the same mode setters and trace forwarding; it has no trace Replace
// and no body limit, but masks the trace around authentication.
class CUT_SMTPClient_UL : public platform::SmtpClient {
public:
    CUT_SMTPClient_UL() : trace_(ClientTrace::Kind::Smtp) {}
    ~CUT_SMTPClient_UL() override;

    void SetSecurityModeSSL() { SetSecurityMode(platform::kSecuritySsl); }
    void SetSecurityModeTLS() { SetSecurityMode(platform::kSecurityStartTls); }
    void SetSecurityModeNone() { SetSecurityMode(platform::kSecurityPlain); }
    void ClearAbortFlag() { SetAbortFlag(nullptr); }

    void EnableDebugLog() { trace_.Enable(); }
    std::string SaveDebugLogToFile(const std::string& fileName) { return trace_.SaveToFile(fileName); }
    DebugLogClass* GetDebugLog() const { return trace_.Log(); }
    void BeginTraceMasking() { trace_.BeginMasking(); }
    void EndTraceMasking() { trace_.EndMasking(); }

    int Connect(int port, const std::string& host, int connectTimeout) override;
    long SocketSend(const char* data, size_t size) override;
    long SocketRecv(char* buffer, size_t size, int flags) override;
    int SocketClose() override;
    void HandleSecurityError(const std::string& text) override;

protected:
    // The base client's authentication hooks switch masking on and off: the first block after
    // OnAuthBegin stays clear, later ones are traced as "*", until OnAuthEnd.
    void OnAuthBegin() override { BeginTraceMasking(); }
    void OnAuthEnd() override { EndTraceMasking(); }

private:
    ClientTrace trace_;
};
