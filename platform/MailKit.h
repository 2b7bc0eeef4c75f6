// Our socket-and-mail kit: a TCP client with TLS on OpenSSL 3, and on it the POP3,
// SMTP and IMAP4 clients (MailPop3.h, MailSmtp.h, MailImap.h). Both programs use it.
//
// Results are kit codes: 0 success, else a code whose English text KitErrorString()
// gives. A missing reply, a broken connection or a time-out is always a failure.
//
// Waiting: every wait polls the abort check (IsAborted) at least every 100 ms. A peer's
// time is bounded three ways, each a kKitTimedOut:
// - silence: no byte for the receive time-out ends any wait;
// - a reply line (ReceiveLine) must be whole within its time-out, counted from its first
//   wait, however slowly its bytes come;
// - multi-line data (between BeginPacedTransfer and EndPacedTransfer) must bring at least
//   kMinTransferBytes in every receive time-out we spend waiting for it; time we spend on
//   the data ourselves does not count.
//
// Hooks: a subclass may override Connect, SocketOnConnected, SocketSend, SocketRecv,
// SocketClose, HandleSecurityError, IsAborted and OnResult, to trace or to change how a
// connection becomes secure; each must pass the base's result through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SecurityMode.h"
#include "platform/Text.h"

namespace platform {

// Kit result codes. The numbers are those the system returns and compares; the texts
// are in KitErrorString.
enum KitCode : int {
    kKitOk = 0,
    kKitFailed = 1,              // "Operation failed."
    kKitConnectFailed = 2,       // "The connection failed."
    kKitTimedOut = 5,            // "The connection timed-out."
    kKitNotConnected = 6,        // "There was no connection."
    kKitResponseTimeout = 20,    // IMAP: no response within the time-out
    kKitOutOfRange = 39,         // IMAP: fetch result out of range
    kKitUserFailed = 53,         // "The USER command failed."
    kKitHelloFailed = 54,        // "The HELLO command failed."
    kKitPassFailed = 55,         // "The PASS command failed."
    kKitDataSourceOpen = 74,     // "Can't open message data source."
    kKitDataSourceClose = 75,    // "Close message data source failed."
    kKitLoginFailed = 86,        // "Server login failed. Username or password invalid."
    kKitImapBad = 88,            // IMAP: BAD response
    kKitImapOther = 89,          // IMAP: unexpected response
    kKitNoMailbox = 91,          // "You must select the mailbox first."
    kKitAborted = 98,            // "Aborted by user."
    kKitBadAddress = 100,        // "The address is not valid."
    kKitInvalidParameter = 106,  // "Invalid value of the parameter."
    kKitNoStartTls = 145,        // "STARTTLS not supported by the SMTP server."
    kKitNoStls = 146,            // "TLS not supported by the POP3 server."
    // Codes of our own, beyond the kit's table.
    kKitTlsHandshakeFailed = 147,  // the TLS handshake failed (LastTlsError says why)
    kKitCertificateInvalid = 148,  // the server's certificate was not accepted (LastTlsError says why)
    kKitLineTooLong = 149,         // a command or reply line beyond the cap
    kKitConnectionClosed = 150,    // the server closed the connection
    kKitSendFailed = 151,          // writing to the connection failed
    kKitReceiveFailed = 152,       // reading from the connection failed
    kKitTransferIncomplete = 153,  // a multi-line transfer ended before its final "."
    kKitTooLarge = 154,            // a transfer beyond the size limit
    kKitPlainDataBeforeTls = 155,  // the server sent data before the TLS upgrade
    kKitBadCharacters = 156,       // CR, LF or NUL in a command argument, a control character in an address
    kKitCommandRefused = 157,      // the server refused a command
    kKitMessageMissing = 158,      // IMAP: the server did not return the message asked for
    kKitNoLoginOffered = 159,      // SMTP: no AUTH mechanism we know is offered
    kKitLoginAfterStartTls = 160,  // SMTP: AUTH offered only after STARTTLS, which sending does not use
    kKitGreetingRefused =
        161,  // the server's greeting refused the session (SMTP 4xx/5xx, POP3 -ERR, IMAP BYE)
    kKitUnexpectedReply = 162,  // SMTP: a reply the command does not allow (DATA without 354)
};

// The English text of a kit code; "Unknown error." for a code without one.
const char* KitErrorString(int code);

class KitClient;
// The text of `code` as the programs show it: KitErrorString, and for a TLS failure the
// client's reason in brackets.
std::string KitResultText(const KitClient& client, int code);

// An error text quotes at most this much of a server's answer line.
constexpr size_t kMaxQuotedAnswer = 240;

// A server's answer line made fit for an error text: its line end dropped, cut to
// kMaxQuotedAnswer bytes (never inside a UTF-8 sequence), and control characters (C0, DEL
// and C1) written as their decimal code in brackets ("[27]"), as the log writes them, so
// that the text stays one line and shows what came.
std::string QuotedServerAnswer(std::string_view line);

// KitResultText, and when the failure was the server's answer to a command, " Server: "
// and that answer's line (QuotedServerAnswer): why a command failed is the server's to say.
std::string KitFailureText(const KitClient& client, int code);

// Whether `command` is exactly one command line: CR, LF and NUL only in its closing "\r\n".
bool IsOneCommandLine(std::string_view command);

// Receive flags of SocketRecv.
constexpr int kRecvChunk = 0;  // what is there (or the next read), up to the size
constexpr int kRecvLine = 1;   // through the next LF, up to the size
constexpr int kRecvPeek = 2;   // like kRecvChunk, but the bytes stay to be read

// Largest command or reply line we accept; message data has no line limit.
constexpr size_t kMaxReplyLine = 64 * 1024;
// The least a paced transfer brings per receive time-out of waiting.
constexpr size_t kMinTransferBytes = 1024;

class KitClient {
  public:
    KitClient();
    virtual ~KitClient();
    KitClient(const KitClient&) = delete;
    KitClient& operator=(const KitClient&) = delete;

    // Settings; the setters refuse values of 0 or less (kKitInvalidParameter).
    int SetPort(int port);
    int GetPort() const { return port_; }
    int SetConnectTimeout(int seconds);
    int SetReceiveTimeout(int seconds);
    int GetConnectTimeout() const { return connectTimeout_; }
    int GetReceiveTimeout() const { return receiveTimeout_; }

    // The secure layer's switch: while on, Connect's SocketOnConnected runs the TLS
    // handshake. Modes that start TLS later switch it off and on around that.
    void SetSecurityEnabled(bool on) { securityEnabled_ = on; }
    bool GetSecurityEnabled() const { return securityEnabled_; }

    // Connects to `host` (names resolved for IPv4 and IPv6, every address tried in order
    // within one overall time-out of `connectTimeout` seconds), sets TCP_NODELAY, then
    // calls SocketOnConnected. The host is kept for the certificate check.
    virtual int Connect(int port, const std::string& host, int connectTimeout);

    // After the TCP connect. The base runs the TLS handshake when the secure layer is on
    // (closing the socket when it fails) and returns its result.
    virtual int SocketOnConnected();

    // Runs the TLS handshake on the open connection now: the peer is verified against
    // the trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), its host name or IP
    // address checked, SNI sent for names. Bytes already received in plain text are an
    // error (kKitPlainDataBeforeTls). Bounded by the connect time-out and the abort check.
    // After a failure the connection refuses plain text (kKitNotConnected) until closed.
    int StartTls();

    // Raw send and receive of the connection, for the hooks: SocketSend writes all of
    // `data` (in as few writes as possible) and returns its size, or -1; SocketRecv
    // returns the bytes read (see the flags), 0 when the peer closed, -1 on an error or
    // time-out (LastError tells which).
    virtual long SocketSend(const char* data, size_t size);
    virtual long SocketRecv(char* buffer, size_t size, int flags);
    // Closes the connection (TLS shut down first). Always 0.
    virtual int SocketClose();
    // Called with the text of a TLS failure; the base does nothing.
    virtual void HandleSecurityError(const std::string& text);
    // Non-zero ends every wait (kKitAborted). The base reads the abort flag.
    virtual int IsAborted();
    // Every protocol result passes here on its way out.
    virtual int OnResult(int code) { return code; }

    // The caller's stop flag, read while waiting; null for none.
    void SetAbortFlag(const std::atomic<int>* flag) { abortFlag_ = flag; }

    // Common operations.
    // Sends the text through SocketSend; kKitOk, or kKitSendFailed / kKitNotConnected
    // (kKitTimedOut / kKitAborted when a wait for the peer to take the bytes ends). A
    // failed send closes the connection: part of the text may have gone out.
    int SendString(std::string_view text);
    // One line through its LF (kept), whole within `timeoutSeconds` of its first wait (0:
    // the receive time-out). kKitLineTooLong beyond `maxSize`.
    int ReceiveLine(std::string& line, size_t maxSize = kMaxReplyLine, int timeoutSeconds = 0);
    // Multi-line data follows: until EndPacedTransfer (or the close) every receive
    // time-out of waiting must bring kMinTransferBytes. A transfer already paced goes on.
    void BeginPacedTransfer();
    void EndPacedTransfer();
    // True when bytes are waiting to be read (buffered or on the socket), without waiting.
    bool IsDataWaiting();
    // Closes the connection through SocketClose.
    int CloseSocket();
    bool IsConnected() const;

    // The code of the last transport failure (kKitTimedOut, kKitConnectionClosed, ...).
    int LastError() const { return lastError_; }
    // Why the last TLS handshake or verification failed.
    const std::string& LastTlsError() const { return lastTlsError_; }
    const std::string& Host() const { return host_; }
    // The line with which the server refused the last command, "" when the last command
    // did not fail on an answer (it succeeded, or no answer came). Kept raw, bounded.
    const std::string& ServerAnswer() const { return serverAnswer_; }

  protected:
    // The protocol clients keep the refusing line of a command here, and forget it when
    // the next command starts.
    void NoteServerAnswer(std::string_view line);
    void ForgetServerAnswer() { serverAnswer_.clear(); }

    // Waits up to `timeoutSeconds` of silence (and within the bounds of a line or a paced
    // transfer) for more data and appends it to the read buffer; kKitOk or the failure
    // code. For protocol readers with special needs.
    int FillBuffer(int timeoutSeconds);

  private:
    struct Transport;
    std::unique_ptr<Transport> transport_;
    int port_ = 0;
    int connectTimeout_ = 5;
    int receiveTimeout_ = 10;
    bool securityEnabled_ = false;
    const std::atomic<int>* abortFlag_ = nullptr;
    int lastError_ = kKitOk;
    std::string lastTlsError_;
    std::string host_;
    std::string serverAnswer_;
};

// The settings of a protocol client's next connect, as both programs give them: the
// time-outs (0 or less keeps the client's own), the port and the security mode (a record's
// stored value already made a mode by the records' rule). kKitOk, or the code of the first
// setting the client refused.
template <typename Client>
int PrepareConnect(Client& client, int connectTimeout, int receiveTimeout, int port, int securityMode) {
    client.SetSecurityMode(securityMode);
    int code = connectTimeout > 0 ? client.SetConnectTimeout(connectTimeout) : kKitOk;
    if (code == kKitOk && receiveTimeout > 0) code = client.SetReceiveTimeout(receiveTimeout);
    if (code == kKitOk) code = client.SetPort(port);
    return code;
}

}  // namespace platform
