// Sending over SMTP: the connection object of one send, SendMail with its connection test
// before the mail dialogue, the server check of the sorting, and the service's own mails.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"
#include "mail/TracedClients.h"

// What became of a copy on its way out: SendMail gives Sent, Retry or NoConnection; the
// send queue adds its own verdicts for a queued copy.
enum class SendResult {
    Sent,             // the server took the mail (SendMail mode 1: the server answered)
    Retry,            // the send failed: try again
    Undeliverable,    // the send queue: it cannot be sent at all; to the bad-mail folder
    NoConnection,     // the server was not reached: the copy stays
    DeliveredBefore,  // the send queue: sent by an earlier run; only the move to the archive is left
    GivenUpBefore,    // the send queue: given up by an earlier run; only the move to bad mail is left
};

// One server connection at a time; every operation returns "" or an error text. The
// server is given whole, as SmtpConnectionOf makes it from a record.
class MailClasses_SMTP : public MailConnection<CUT_SMTPClient_UL> {
  public:
    MailClasses_SMTP();
    ~MailClasses_SMTP();
    MailClasses_SMTP(const MailClasses_SMTP&) = delete;
    MailClasses_SMTP& operator=(const MailClasses_SMTP&) = delete;

    void Disconnect();

    // "Empty hostname", "Invalid port" or
    // "Fehler beim verbinden zu \"<host>\" auf Port <port> (<reason>)". AUTH only with a
    // user name; security 0 plain, 1 TLS from the first byte, 2 STARTTLS.
    std::string ConnectSMTPServer(const SmtpConnection& server);
    // Connect and log in, then QUIT.
    std::string TestSMTPConnection(const SmtpConnection& server);
    // One mail: MAIL FROM and RCPT TO carry the plain addresses of `sender` and each
    // recipient (display names dropped); the text is dot-stuffed on the way.
    std::string SendMessageText(const SmtpConnection& server, const std::string& sender,
                                const std::vector<std::string>& recipients, const std::string& text);
    std::string SendMessageTextSingle(const SmtpConnection& server, const std::string& sender,
                                      const std::string& recipient, const std::string& text);
    // The envelope up to RCPT TO for one recipient, without sending a text.
    std::string CheckSMTPRecipient(const SmtpConnection& server, const std::string& sender,
                                   const std::string& recipient);

  private:
    // Steps up to and including RCPT TO; on failure the connection is closed.
    std::string OpenEnvelope(const SmtpConnection& server, const std::string& sender,
                             const std::vector<std::string>& recipients);
};

// "<text>" unless the text already holds a "<".
void EncloseInAngleBrackets(std::string& address);

// Sends `text` from `sender` to `recipient` through `server`: a connection test, then (mode
// other than 1) the mail in a second connection. Sent (or, mode 1, the server answered),
// Retry when the send failed, NoConnection; `error` is "" on Sent, else the reason; `timedOut`, when
// given, whether a wait for the server ran out (as good as unreachable). On success the
// server's LastUseTime is set, in the record and in the table by server id. Time-outs and
// the protocol trace ([Debug] Session 1) come from `settings`; the overload without it
// reads the current configuration.
SendResult SendMail(const std::string& sender, const std::string& recipient, SMTPStructTag& server,
                    const std::string& text, std::string& error, int mode, const ConfigStructTag& settings,
                    bool* timedOut = nullptr);
SendResult SendMail(const std::string& sender, const std::string& recipient, SMTPStructTag& server,
                    const std::string& text, std::string& error, int mode, bool* timedOut = nullptr);

// Whether the server chosen for a recipient answers (connect, login, QUIT): 0 yes, 1 no
// with the reason in `error`. Nothing is sent for the address.
int CheckAdress(const std::string& address, SMTPStructTag& server, std::string& error);

// A mail of the service's own through the default SMTP server; "" or the error text,
// which is logged as a warning too. Takes LogEntryLock, then ServiceMailLock.
std::string SendMailDirect(const std::string& fromAddress, const std::string& fromName,
                           const std::string& toAddress, const std::string& toName,
                           const std::string& subject, const std::string& body);
