/*
 * The central logger: AddInfoToLog holds LogEntryLock and writes a one-line entry to the console,
 * the event report, the log file and, when asked, a postmaster notice through HandleError; a text
 * with line breaks is passed back to it one line at a time. HandleError builds subject and body
 * and hands them to MailEachPostmaster with the current mailSender, which SendServiceMail also
 * uses. LogMailSummary sends a mail's header lines through the same entry point.
 */
#include "mail/CentralLog.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/StringListEasy.h"
#include "foundation/TextRoutines.h"
#include "mail/EmailClass.h"
#include "mail/MailClasses_SMTP.h"
#include "platform/Text.h"

namespace {

// Atomic, so SetLogConsoleOutput on one thread and logging on another need no lock.
std::atomic<bool> consoleOutput{false};

// Read without a lock by HandleError and SendServiceMail, so it may be replaced only before other
// threads log.
ServiceMailSender mailSender = SendMailDirect;

bool PrintToConsole() { return consoleOutput || isatty(STDOUT_FILENO); }

// Maps an entry type or an EventLog value to the event type; any value other than warning or error
// reports as information.
int EventTypeOf(int chooser) {
    if (chooser == kLogWarning) return kEventWarning;
    if (chooser == kLogError) return kEventError;
    return kEventInformation;
}

}  // namespace

void AddInfoToLog(int type, std::string info, int handleErrorType, EventLog eventLog, LogTail logTail) {
    // A unique_lock, because the multi-line branch releases it around each nested call, which
    // takes it again.
    std::unique_lock lock(LogEntryLock);
    // "[Procent]" holds no '%', so the nested calls for single lines replace nothing twice.
    ReplaceInString(info, "%", "[Procent]");
    FunctionTrace("AddInfoToLog", kTraceEnter,
                  {"_Type = ", type, ", _Info = ", info, ", _HandleErrorType = ", handleErrorType,
                   ", _EventLogType = ", static_cast<int>(eventLog)});

    if (info.find_first_of("\r\n") == std::string::npos) {
        // The console, the files, the event report and the notice show one line, the same one.
        const std::string line = LogLineText(info);
        if (PrintToConsole()) std::printf("%s\n", line.c_str());
        const int threshold = CurrentConfig()->Settings.UseEventLog;
        // A threshold of 0 turns event reports off; empty lines, as from AddEmptyLogLine, are
        // never reported.
        if (threshold != 0 && type >= threshold && !line.empty()) {
            ReportServiceEvent(
                line, EventTypeOf(eventLog != EventLog::FromType ? static_cast<int>(eventLog) : type), 1001);
        }
        AddInfoToLogFile(line, type);
        if (handleErrorType != 0) HandleError(handleErrorType, line, logTail);
    } else {
        // The added CR ends the last line too, so the loop needs no tail case: "a\r\nb" yields
        // "a", an empty piece that is skipped, and "b".
        info += '\r';
        size_t position = 0;
        for (;;) {
            const size_t end = info.find_first_of("\r\n", position);
            if (end == std::string::npos) break;
            const std::string line(
                platform::TrimSet(std::string_view(info).substr(position, end - position), " "));
            position = end + 1;
            if (line.empty()) continue;
            // Each line is an entry of its own, reported once; other threads may log in between.
            lock.unlock();
            // The line has no breaks left, so the nested call takes the single-line branch.
            AddInfoToLog(type, line, handleErrorType, eventLog, LogTail::Attach);
            lock.lock();
        }
    }
    FunctionTrace("AddInfoToLog", kTraceLeave);
}

void AddEmptyLogLine() { AddInfoToLog(kLogInformation, ""); }

void HandleError(int errorType, std::string errorString, LogTail logTail) {
    TraceScope trace("HandleError",
                     FormatText("_ErrorType = %i, _ErrorString = %s", errorType, errorString.c_str()));
    // Called from AddInfoToLog with LogEntryLock held, so each log call here takes that lock again
    // on the same thread.
    AddEmptyLogLine();

    const std::string postmaster = CurrentConfig()->Settings.Postmaster;
    // With no address stored, logs that no notice could go out and stops.
    if (postmaster.empty()) {
        AddInfoToLog(
            kLogError,
            "Es konnte keine Meldung an den Postmaster verschickt werden, da keine Adresse gespeichert wurde",
            kMsgNone);
        return;
    }
    const std::string host = GetComputerNameText();
    const std::string subject = "Zorvan (" + host + ") - " + errorString;
    std::string body = "Zeitpunkt:\t" + FormatLocalTime(time(nullptr), "%d.%m.%y %H:%M:%S") +
                       "\r\nFehler:\t" + errorString + "\r\nHostname:\t" + host;
    // With LogTail::Attach the tail of the current text log goes below the error lines.
    if (logTail == LogTail::Attach) AppendFileTailToText(body, CurrentTextLogFileName());

    MailEachPostmaster(postmaster, "Versand einer Benachrichtung", mailSender, subject, body);
}

void MailEachPostmaster(const std::string& postmaster, const std::string& what,
                        const ServiceMailSender& sender, const std::string& subject,
                        const std::string& body) {
    CStringListEasy addresses;
    // Blank-separated, with empty pieces dropped, so double blanks give no empty address.
    SplitStringToList(postmaster, " ", addresses, true);
    for (const std::string& address : addresses) {
        AddInfoToLog(kLogInformation, what + " an den Postmaster '" + address + "'");
        // Each address is both sender and recipient of its own notice.
        const std::string error =
            sender(address, "Zorvan Postmaster", address, "Zorvan Postmaster", subject, body);
        if (!error.empty()) AddInfoToLog(kLogWarning, error);
    }
}

void LogMailSummary(EmailClass& mail, std::string* summary, int64_t size) {
    if (summary) summary->clear();
    // Logs one line and, with a summary given, adds the same text as LogLineText gives it,
    // followed by ", " unless it is the last line.
    auto line = [&](const std::string& text, bool last) {
        AddInfoToLog(kLogInformation, text);
        if (!summary) return;
        *summary += LogLineText(text);  // as logged
        if (!last) *summary += ", ";
    };
    line("  From:    " + EscapeLogText(mail.GetFrom()), false);
    for (int i = 0; i < mail.GetToCount(); ++i)
        line("  To:      " + EscapeLogText(mail.GetToAdress(i)), false);
    for (int i = 0; i < mail.GetCcCount(); ++i)
        line("  Cc:      " + EscapeLogText(mail.GetCcAdress(i)), false);
    line("  Betreff: " + EscapeLogText(mail.GetSubject()), false);
    // A size of 0 or less falls back to the length of the mail's text.
    if (size <= 0) size = static_cast<int64_t>(mail.GetTextLength());
    line("  Groesse: " + FormatSize(size, 0), false);
    // The date keeps its ':'; a folded one must still make one line.
    line("  Datum:   " + EscapeControls(mail.GetDate()), true);
}

std::string SendServiceMail(const std::string& fromAddress, const std::string& fromName,
                            const std::string& toAddress, const std::string& toName,
                            const std::string& subject, const std::string& body) {
    return mailSender(fromAddress, fromName, toAddress, toName, subject, body);
}

void SetServiceMailSender(ServiceMailSender sender) {
    // An empty function restores SendMailDirect.
    mailSender = sender ? std::move(sender) : ServiceMailSender(SendMailDirect);
}

void SetLogConsoleOutput(bool on) { consoleOutput = on; }
