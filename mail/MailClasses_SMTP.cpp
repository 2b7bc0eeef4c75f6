#include "mail/MailClasses_SMTP.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/ServiceMail.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/HeaderSyntax.h"
#include "mail/MailClasses_POP.h"  // KitResultText
#include "platform/Text.h"

namespace {

bool IsBlankText(const std::string& text) { return text.find_first_not_of("\r\n\t ") == std::string::npos; }

// The server of the service's own mails: the first marked Default, else the first.
const SMTPStructTag* DefaultServer(const SMTPStructList& servers, int& position) {
    for (size_t i = 0; i < servers.size(); ++i) {
        if (servers[i].Default == 1) {
            position = static_cast<int>(i);
            return &servers[i];
        }
    }
    position = servers.empty() ? -1 : 0;
    return servers.empty() ? nullptr : &servers[0];
}

// The file of a send's session trace, numbered like every trace file of the day; empty without traces.
std::string SessionTraceFile(bool session) {
    if (!session) return "";
    const int number = ++DebugFileCounter;
    return FormatText("%s%s %i SMTP.debug", ProgramPaths.DebugDir.c_str(),
                      FormatLocalTime(time(nullptr), "%y%m%d %H%M%S").c_str(), number);
}

void PrepareClient(MailClasses_SMTP& smtp, bool session, const ConfigStructTag& settings) {
    smtp.SetSessionTrace(session);
    // A stop of the service ends a send that waits for its server.
    smtp.SetAbortFlag(&StopRequested);
    smtp.SetTimeouts(settings.timeOutConnection, settings.timeOutTransfer);
}

void SaveSessionTrace(MailClasses_SMTP& smtp, bool session, const std::string& traceFile) {
    if (session) smtp.SaveDebugLogToFile(traceFile);  // a trace that cannot be written is no failure
}

// A time-out leaves the connection closed, so the last error is still the kit's.
void NoteTimeOut(MailClasses_SMTP& smtp, bool* timedOut) {
    if (timedOut) *timedOut = smtp.Client().LastError() == platform::kKitTimedOut;
}

void NoteServerUsed(SMTPStructTag& server) {
    const time_t now = time(nullptr);
    server.LastUseTime = now;
    SetSmtpLastUseTime(server.id, now);
}

}  // namespace

MailClasses_SMTP::MailClasses_SMTP() = default;

MailClasses_SMTP::~MailClasses_SMTP() { Disconnect(); }

void MailClasses_SMTP::Disconnect() { client_.CloseSession(); }

std::string MailClasses_SMTP::ConnectSMTPServer(const SmtpConnection& server) {
    Disconnect();
    std::string host;
    if (const std::string fault = ServerFault(server.host, server.port, host); !fault.empty()) return fault;

    PrepareConnect(server.port, server.security);
    client_.SetAuthEnabled(!server.user.empty());
    client_.SetUserName(server.user);
    client_.SetPassword(server.password);
    const int result = client_.ConnectAndLogin(host, "localhost");
    if (result == 0) return "";
    const std::string reason = KitFailureText(client_, result);
    Disconnect();
    return ConnectFailureText(host, server.port, reason);
}

std::string MailClasses_SMTP::TestSMTPConnection(const SmtpConnection& server) {
    const std::string error = ConnectSMTPServer(server);
    Disconnect();
    return error;
}

std::string MailClasses_SMTP::OpenEnvelope(const SmtpConnection& server, const std::string& sender,
                                           const std::vector<std::string>& recipients) {
    // Checked before the address is taken apart: the parser could find another address in
    // the rest of a text that holds a line break, and would drop a NUL.
    if (platform::HasLineBreakOrNul(sender)) return platform::BadCharactersText("MAIL FROM");
    for (const std::string& recipient : recipients) {
        if (platform::HasLineBreakOrNul(recipient)) return platform::BadCharactersText("RCPT TO");
    }
    std::string error = ConnectSMTPServer(server);
    if (error.empty()) error = client_.SendMailFrom(AddrSpecOf(sender));
    for (const std::string& recipient : recipients) {
        if (error.empty()) error = client_.SendRcptTo(AddrSpecOf(recipient));
    }
    if (!error.empty()) Disconnect();
    return error;
}

std::string MailClasses_SMTP::SendMessageText(const SmtpConnection& server, const std::string& sender,
                                              const std::vector<std::string>& recipients,
                                              const std::string& text) {
    std::string error = OpenEnvelope(server, sender, recipients);
    // Anything but 354 means the server takes no text now: a failure of this copy, which
    // the text must not follow (the server would read it as commands).
    if (error.empty()) error = client_.SendCommand("DATA\r\n");
    // Waits for the reply to the final "."; none at all, or one cut off after "250-", is a
    // failure, never a success: the copy is then sent again at every attempt.
    if (error.empty()) error = client_.SendMailData(text);
    Disconnect();
    return error;
}

std::string MailClasses_SMTP::SendMessageTextSingle(const SmtpConnection& server, const std::string& sender,
                                                    const std::string& recipient, const std::string& text) {
    return SendMessageText(server, sender, {recipient}, text);
}

std::string MailClasses_SMTP::CheckSMTPRecipient(const SmtpConnection& server, const std::string& sender,
                                                 const std::string& recipient) {
    const std::string error = OpenEnvelope(server, sender, {recipient});
    Disconnect();
    return error;
}

void EncloseInAngleBrackets(std::string& address) {
    if (address.find('<') == std::string::npos) address = "<" + address + ">";
}

SendResult SendMail(const std::string& sender, const std::string& recipient, SMTPStructTag& server,
                    const std::string& text, std::string& error, int mode, const ConfigStructTag& settings,
                    bool* timedOut) {
    TraceScope trace("SendMail", "");
    if (timedOut) *timedOut = false;
    MailClasses_SMTP smtp;
    if (UnreadableLogin(server)) {
        error = FormatText("Das Kennwort des SMTP-Servers '%s' kann nicht entschluesselt werden",
                           server.Description.c_str());
        return SendResult::NoConnection;
    }
    const SmtpConnection connection = SmtpConnectionOf(server);
    const bool session = settings.Session == 1;
    const std::string traceFile = SessionTraceFile(session);
    PrepareClient(smtp, session, settings);

    const std::string connectError = smtp.TestSMTPConnection(connection);
    if (!connectError.empty()) {
        NoteTimeOut(smtp, timedOut);
        SaveSessionTrace(smtp, session, traceFile);
        error = connectError;  // the caller must learn that the server was not reached
        return SendResult::NoConnection;
    }
    if (mode == 1) {
        SaveSessionTrace(smtp, session, traceFile);
        error.clear();
        return SendResult::Sent;
    }
    if (IsBlankText(text)) {
        error = FormatText("Fehler beim senden der Email (%s)", "Kein Inhalt");
        return SendResult::Retry;
    }
    const std::string sendError = smtp.SendMessageTextSingle(connection, sender, recipient, text);
    SaveSessionTrace(smtp, session, traceFile);
    if (!sendError.empty()) {
        NoteTimeOut(smtp, timedOut);
        // Holds the server's reply and the envelope addresses: logged, it must stay one line.
        error = FormatText("Fehler beim senden der Email (%s)", EscapeControls(sendError).c_str());
        return SendResult::Retry;
    }
    error.clear();
    NoteServerUsed(server);
    return SendResult::Sent;
}

SendResult SendMail(const std::string& sender, const std::string& recipient, SMTPStructTag& server,
                    const std::string& text, std::string& error, int mode, bool* timedOut) {
    const auto config = CurrentConfig();
    return SendMail(sender, recipient, server, text, error, mode, config->Settings, timedOut);
}

int CheckAdress(const std::string& address, SMTPStructTag& server, std::string& error) {
    TraceScope trace("CheckAdress", "");
    return SendMail(address, address, server, "", error, 1) == SendResult::Sent ? 0 : 1;
}

std::string SendMailDirect(const std::string& fromAddress, const std::string& fromName,
                           const std::string& toAddress, const std::string& toName,
                           const std::string& subject, const std::string& body) {
    // The order of every thread: LogEntryLock, then ServiceMailLock.
    std::lock_guard logLock(LogEntryLock);
    TraceScope trace(
        "SendMailDirect",
        FormatText("SendMailDirect :: _FromAdress = %s, _FromName = %s, _ToAdress = %s, _Subject = %s",
                   fromAddress.c_str(), fromName.c_str(), toAddress.c_str(), subject.c_str()));
    std::string error;
    SendResult result = SendResult::Sent;
    try {
        std::unique_lock mailLock(ServiceMailLock);
        // One snapshot for the server choice and the settings of the send.
        const auto config = CurrentConfig();
        int position = -1;
        const SMTPStructTag* chosen = DefaultServer(config->SMTPServers, position);
        if (!chosen) {
            return "Es wurde kein SMTP Server fuer den Versand gefunden. Ueberpruefen Sie Ihre "
                   "Konfiguration!";
        }
        SMTPStructTag server = *chosen;
        server.ListPosition = position;
        const std::string text =
            ComposeServiceMail(fromAddress, fromName, toAddress, toName, subject, body, time(nullptr));
        result = SendMail(fromAddress, toAddress, server, text, error, 0, config->Settings);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // ServiceMailLock is free again: the warning may send a notice of its own.
    if (error.empty() && result != SendResult::Sent) error = "unbekannter Fehler";
    if (error.empty()) return "";
    const std::string message =
        FormatText("Die Email an '%s' konnte nicht versandt werden (%s)", toAddress.c_str(), error.c_str());
    AddInfoToLog(kLogWarning, message);
    return message;
}
