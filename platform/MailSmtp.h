// The SMTP client (RFC 5321, with STARTTLS and AUTH) of our mail kit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/MailKit.h"

namespace platform {

// What one reply may hold: a longer one is no SMTP server's (RFC 5321 allows 512 bytes a
// line), and is refused without reading further. In time: the first line must be whole
// within the reply's time-out from its first wait; the lines after it each within the
// receive time-out, together bringing at least kMinTransferBytes per receive time-out of
// waiting.
constexpr int kMaxSmtpReplyLines = 1000;
constexpr size_t kMaxSmtpReplyBytes = 64 * 1024;

class SmtpClient : public KitClient {
  public:
    SmtpClient();

    // 0 plain, 1 TLS from the first byte, 2 STARTTLS after the EHLO exchange.
    void SetSecurityMode(int mode) { securityMode_ = mode; }
    int GetSecurityMode() const { return securityMode_; }

    void SetAuthEnabled(bool on) { authEnabled_ = on; }
    void SetUserName(const std::string& user) { user_ = user; }
    void SetPassword(const std::string& password) { password_ = password; }

    // Connects, reads the greeting, EHLO (HELO when EHLO is refused), STARTTLS in mode 2
    // (then EHLO again; what the first EHLO offered is forgotten) and AUTH when enabled.
    // 0, or: the connect code (100 unknown host), 98 aborted, 5 missing or malformed
    // greeting, kKitGreetingRefused a greeting of 400 or above, 54 EHLO/HELO failed or
    // STARTTLS not offered, 145 STARTTLS refused, the TLS codes, 86 login refused,
    // kKitNoLoginOffered / kKitLoginAfterStartTls no usable AUTH mechanism. A refusing reply
    // (the greeting's too) is kept as the ServerAnswer.
    int ConnectAndLogin(const std::string& host, const std::string& greetingName);

    // "EHLO name": 0 with the offered extensions learnt (keywords without regard to
    // case); a refused EHLO falls back to "HELO name"; 54 when both fail.
    int SendEhlo(const std::string& greetingName);

    // Reads one reply (RFC 5321: lines while the fourth character is "-"), its first line
    // within `timeoutSeconds` (0: the receive time-out). Returns its code, 0 when no
    // reply came, a line came that is none, or the reply grew beyond kMaxSmtpReplyLines
    // lines or kMaxSmtpReplyBytes bytes (the connection is then closed, so that no later
    // command reads the rest as its reply); LastReplyText() holds the lines read, joined
    // by blanks.
    int ReadReplyCode(int timeoutSeconds = 0);
    const std::string& LastReplyText() const { return lastReplyText_; }
    // The code of the last reply read; 0 when none came.
    int LastReplyCode() const { return lastReplyCode_; }

    // Sends a command line and reads the reply: "" for the reply the command needs, else
    // "Command \"<first line>\" failed (<the reply's first line, or why none came>)",
    // the reply's line as QuotedServerAnswer quotes it. "DATA" needs 354 (any other reply,
    // a 250 too, means the server takes no mail text now), every other command a code below
    // 400. A missing or malformed reply is a failure. A command that is not one line ending
    // in CRLF is refused unsent.
    std::string SendCommand(const std::string& command);

    // "MAIL FROM:<address>" and "RCPT TO:<address>"; an address with a control character
    // (CR, LF, NUL, tab, ...) is refused before anything is sent, with BadCharactersText.
    std::string SendMailFrom(const std::string& address);
    std::string SendRcptTo(const std::string& address);

    // The mail text after "DATA": line ends made CRLF, lines starting with "." doubled,
    // ended by ".\r\n" (or "\r\n.\r\n" when the text does not end in CRLF), sent in one
    // block; the reply is awaited at least 10 minutes (the only wait beyond the receive
    // time-out; the abort flag still ends it at once), since a slow content filter must
    // not turn into a retry and a duplicate. Only a whole 2xx reply takes the mail. Any reply
    // that does not come whole is a failure, also one that began with "250-" and then
    // stalled: the server may have taken the mail, so its sender gets the copy again at
    // every attempt that ends so (MaxTry attempts: MaxTry copies), never none. "" or the
    // error text, which names the data as "<Mailtext>".
    std::string SendMailData(const std::string& text);

    // CRAM-MD5 when offered, else LOGIN, else PLAIN; when none is offered
    // kKitLoginAfterStartTls if the server offers STARTTLS (its login may wait for it),
    // else kKitNoLoginOffered.
    int Authenticate();

    // "QUIT" when connected, then the socket is closed. No reply is read.
    int CloseSession();

    bool StartTlsOffered() const { return startTlsOffered_; }
    const std::vector<std::string>& AuthMechanisms() const { return authMechanisms_; }

  protected:
    // Around the AUTH exchange, so that a trace can hide the secrets.
    virtual void OnAuthBegin() {}
    virtual void OnAuthEnd() {}

  private:
    int ReadEhloReply(int& code);
    // The error text of a command that got no reply, or `code` where `expected` says
    // which reply it needed ("354", "2xx"; empty: it was refused).
    std::string CommandFailure(const std::string& command, int code, std::string_view expected = {});

    int securityMode_ = kSecurityPlain;
    bool authEnabled_ = false;
    std::string user_;
    std::string password_;
    bool startTlsOffered_ = false;
    std::vector<std::string> authMechanisms_;
    std::vector<std::string> replyLines_;
    std::string lastReplyText_;
    int lastReplyCode_ = 0;
    std::string firstReplyLine_;
};

// Dot-stuffs a mail text given in pieces: every line break becomes "\r\n" (a "\r\n" split
// between two pieces stays one), a line starting with "." gets a second one.
class SmtpDataStuffer {
  public:
    void Append(std::string_view text, std::string& out);
    // The end marker: "\r\n.\r\n", or ".\r\n" after a text that ended with a line break.
    void Finish(std::string& out);

  private:
    bool lineStart_ = true;
    bool skipLineFeed_ = false;
    bool empty_ = true;
};

// "Command \"<command>\" failed (<the kKitBadCharacters text>)": a command or envelope
// address refused before anything is sent.
std::string BadCharactersText(std::string_view command);

}  // namespace platform
