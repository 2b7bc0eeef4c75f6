// The one entry for a log line of the service, and the postmaster notices it sends.
//
// Lock order, for every thread: LogEntryLock, then ServiceMailLock, then LogFileLock;
// the function-trace lock and the configuration snapshot are innermost. A service mail
// (SendMailDirect) takes LogEntryLock before ServiceMailLock, so a mail that fails and
// logs cannot deadlock against a notice being sent from the other thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/LogEntry.h"

// The event type of an entry's event report: the entry type's, or one of its own. The values
// read as entry types do (4 reports as information), as the traces show them.
enum class EventLog { FromType = 0, Warning = 2, Error = 3, Information = 4 };

// Whether a postmaster notice carries the tail of the day log.
enum class LogTail { Without = 0, Attach = 1 };

// Logs `info`: console line (in console mode), log writer, event report when `type`
// reaches the threshold "UseEventLog", and with a non-zero `handleErrorType` a notice to
// every postmaster address. A text with line breaks is logged once per non-empty line;
// each line as LogLineText gives it (controls shown as codes, bounded in length), and the
// event report gets each line once, as the day log shows it. `eventLog` chooses the event
// type of the reports; `logTail` whether a notice carries the tail of the day log.
void AddInfoToLog(int type, std::string info, int handleErrorType = 0, EventLog eventLog = EventLog::FromType,
                  LogTail logTail = LogTail::Attach);

// An empty information line, as a separator.
void AddEmptyLogLine();

// The notice of one logged error to every postmaster address. Called by AddInfoToLog.
void HandleError(int errorType, std::string errorString, LogTail logTail);

class EmailClass;

// Logs the header summary of a mail (From, each To and Cc, subject, size, date), one
// information line each; From, To, Cc and subject pass through EscapeLogText, the date
// only through EscapeControls; with `summary` given, the same lines joined by ", " go there
// too. `size` 0 or less means: the length of the mail's text.
void LogMailSummary(EmailClass& mail, std::string* summary, int64_t size);

// Sends one mail of the service's own: sender address and name, recipient address and
// name, subject, body; returns "" or the error text. SendMailDirect has this form.
using ServiceMailSender = std::function<std::string(
    const std::string& fromAddress, const std::string& fromName, const std::string& toAddress,
    const std::string& toName, const std::string& subject, const std::string& body)>;

// Sends `subject` and `body` through `sender` to each address of the blank-separated
// `postmaster` list, "Zorvan Postmaster" by name on both ends; "<what> an den Postmaster
// '<address>'" is logged before each send, a failure's text after it.
void MailEachPostmaster(const std::string& postmaster, const std::string& what,
                        const ServiceMailSender& sender, const std::string& subject, const std::string& body);

// The sender of the postmaster notices, SendMailDirect unless replaced (tests); set before
// a second thread logs. An empty function restores SendMailDirect.
void SetServiceMailSender(ServiceMailSender sender);

// Sends one service mail through that sender (the crash and statistics mails, so that
// tests see them where they see the notices).
std::string SendServiceMail(const std::string& fromAddress, const std::string& fromName,
                            const std::string& toAddress, const std::string& toName,
                            const std::string& subject, const std::string& body);

// Whether log lines are printed on standard output: in "console" mode, or when standard
// output is a terminal. Under systemd standard output goes to the journal, which syslog
// already feeds.
void SetLogConsoleOutput(bool on);
