/*
 * Asks the maker's version script whether a newer version exists, uploads the counters of finished
 * statistics days as a GET query to the maker's statistics script, and mails a status report with
 * a day-log tail to the postmaster setting. Every web request goes through Fetch, which uses the
 * two shared time-outs that tests can change and passes StopRequested to HttpGet.
 * EvaluateStatistics walks the sections of the statistics file and hands each finished day to
 * SendStatistics, which removes a section only when the answer is exactly "OK". While
 * MakerScriptFolder yields "", the update check and the upload return before any request.
 */
#include "service/Statistics.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MakerAddress.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/ServiceMail.h"
#include "foundation/TextRoutines.h"
#include "mail/MailClasses_SMTP.h"
#include "platform/HttpGet.h"
#include "platform/Ini.h"
#include "platform/Text.h"

namespace {

// Used for both the connect and the read time-out; SetHttpTimeoutsForTests falls back to it for
// any value not above zero.
constexpr int kDefaultTimeoutSeconds = 15;
int connectTimeoutSeconds = kDefaultTimeoutSeconds;
int readTimeoutSeconds = kDefaultTimeoutSeconds;

// The sender that ActionSendStatistiks uses; an empty function given to SetStatisticsMailSender
// puts SendMailDirect back.
ServiceMailSender statisticsMailSender = SendMailDirect;

constexpr size_t kMaxVersionLength = 20;
// A log excerpt keeps the first 40 bytes of an answer and gets "..." appended when the answer was
// longer.
constexpr size_t kAnswerExcerptLength = 40;

// The folder of the maker's scripts; "" while the setting MakerServer is empty.
std::string MakerScriptFolder() { return MakerAddress(CurrentConfig()->Settings.MakerServer, "/Zorvan/"); }

platform::HttpGetResult Fetch(const std::string& url) {
    return platform::HttpGet(url, connectTimeoutSeconds, readTimeoutSeconds, &StopRequested);
}

// A version number: digits and dots, starting with a digit, short.
bool IsVersionNumber(std::string_view text) {
    // The first character must be a digit and the length at most 20, so "1.2.3" passes while ".5",
    // "1.2a" and an empty answer fail; repeated dots such as "1..2" still pass.
    if (text.empty() || text.size() > kMaxVersionLength || text[0] < '0' || text[0] > '9') return false;
    for (char c : text)
        if ((c < '0' || c > '9') && c != '.') return false;
    return true;
}

// The start of a server's answer for a log line: one line, short, valid UTF-8.
std::string AnswerExcerpt(const std::string& answer) {
    // Control characters become blanks so the excerpt stays on one log line; the cut at 40 bytes
    // can split a multi-byte character, which is why RepairUtf8 runs after it.
    std::string excerpt = answer.substr(0, kAnswerExcerptLength);
    for (char& c : excerpt) {
        if (platform::IsAsciiControl(c)) c = ' ';
    }
    excerpt = RepairUtf8(excerpt);
    if (answer.size() > kAnswerExcerptLength) excerpt += "...";
    return excerpt;
}

// Why an answer of the version script is not a version, or "" when it is one.
std::string VersionAnswerFault(const platform::HttpGetResult& result, const std::string& answer) {
    // HttpGet succeeds on any 2xx; only a full 200 carries the version.
    if (result.status != 200) return FormatText("HTTP-Status %ld", result.status);
    if (answer.empty()) return "leere Antwort";
    if (!IsVersionNumber(answer)) return "keine Versionsnummer: " + AnswerExcerpt(answer);
    return {};
}

// The day is read under LogFileLock, the lock this file takes around TodayStatistic.
std::string TodayDay() {
    std::lock_guard lock(LogFileLock);
    return TodayStatistic.Day;
}

// The low 32 bits of a size, as a signed number.
int32_t Low32(int64_t size) {
    // A size of 3,000,000,000 keeps its bits and reads as -1,294,967,296; 5,000,000,000 loses its
    // top bits and becomes 705,032,704.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size)));
}

// Domains are joined with a blank after each, so an empty Domain between two others leaves a
// double blank that the replacement shrinks; TrimSet then drops the blanks at both ends.
std::string DomainList(const SMTPStructList& servers) {
    std::string list;
    for (const auto& server : servers) list += server.Domain + " ";
    ReplaceInString(list, "  ", " ");
    return std::string(platform::TrimSet(list, " "));
}

std::string StatisticsUrl(const std::string& folder, const StatisticStructTag& day,
                          const std::string& domains, const ConfigSnapshot& config) {
    const std::string& d = day.Day;
    std::string url = folder + "AddStatistics3.php?";
    // Day holds eight characters, year then month then day, and is split at 4 and 6 into the
    // dashed form with the day's last second.
    url += "DateString=" + d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " 23:59:59&";
    url += "Version=" + GetMessageText(kMessageVersion) + "&";
    url += "Hostname=" + GetComputerNameText() + "&";
    url += FormatText("NumberMailboxes=%i&", static_cast<int>(POPList.size()));
    url += FormatText("NumberSMTPServer=%i&", static_cast<int>(config.SMTPServers.size()));
    url += FormatText("NumberDomains=%i&", CountDomains(config.SMTPServers));
    url += FormatText("NumberDownloadedMails=%i&", day.Receive);
    url += FormatText("SizeDownloadedMails=%i&", Low32(day.ReceiveSize));
    url += FormatText("NumberSendMails=%i&", day.Send);
    url += FormatText("SizeSendMails=%i&", Low32(day.SendSize));
    url += FormatText("NumberWarnings=%i&", day.Warning);
    url += FormatText("NumberErrors=%i&", day.Error);
    url += "DomainList=" + domains;
    // Only blanks are encoded; every other character of the values goes into the query as it is.
    ReplaceInString(url, " ", "%20");
    return url;
}

}  // namespace

void SetHttpTimeoutsForTests(int connectSeconds, int readSeconds) {
    connectTimeoutSeconds = connectSeconds > 0 ? connectSeconds : kDefaultTimeoutSeconds;
    readTimeoutSeconds = readSeconds > 0 ? readSeconds : kDefaultTimeoutSeconds;
}

void SetStatisticsMailSender(ServiceMailSender sender) {
    statisticsMailSender = sender ? std::move(sender) : ServiceMailSender(SendMailDirect);
}

void CheckForUpdates(int type) {
    TraceScope trace("CheckForUpdates", "");
    const std::string folder = MakerScriptFolder();
    // Type 5 is the day change, so the notice appears only at start-up.
    if (folder.empty()) {
        // Said once, at the start of the run; the day switches stay silent.
        if (type != 5)
            AddInfoToLog(
                kLogInformation,
                "Die Ueberpruefung auf Updates und die Uebertragung der Statistik sind ausgeschaltet, "
                "da kein Server des Herstellers eingetragen ist");
        return;
    }

    AddEmptyLogLine();
    AddInfoToLog(kLogInformation, "Es wird ueberprueft ob es eine neue Version der Software gibt");
    const std::string version = GetMessageText(kMessageVersion);
    std::string url = folder + "CheckVersion.php?Version=" + version + "&Hostname=" + GetComputerNameText() +
                      FormatText("&Type=%i", type);
    // Blanks are removed from this URL, whereas StatisticsUrl encodes them as %20.
    ReplaceInString(url, " ", "");

    const platform::HttpGetResult result = Fetch(url);
    if (!result.ok) {
        AddInfoToLog(kLogServiceHost, "Debug E6");
        AddInfoToLog(kLogInformation, FormatText("Fehler beim ueberpruefen auf Updates (%s)",
                                                 GetErrorTextFromXml(result.errorText).c_str()));
        return;
    }
    // An error page or a trailing line break is no new version.
    const std::string answer(platform::TrimSet(result.body));
    // The body is trimmed first, so a version followed by a line break still passes
    // IsVersionNumber.
    const std::string fault = VersionAnswerFault(result, answer);
    if (!fault.empty()) {
        AddInfoToLog(kLogInformation, FormatText("Fehler beim ueberpruefen auf Updates (%s)", fault.c_str()));
        return;
    }
    // Byte-wise, as the version texts have always been compared: "0.7" is newer than "0.6320".
    if (answer > version) {
        AddInfoToLog(kLogInformation,
                     FormatText("Es ist eine neue Version von Zorvan verfuegbar (%s)", answer.c_str()),
                     kMsgNewVersionAvailable, EventLog::FromType, LogTail::Without);
    } else {
        AddInfoToLog(kLogInformation, FormatText("Ihre Version von Zorvan ist aktuell (%s)", answer.c_str()),
                     kMsgNone, EventLog::FromType, LogTail::Without);
    }
}

bool SendStatistics(StatisticStructTag day) {
    TraceScope trace("SendStatistics", "");
    const std::string folder = MakerScriptFolder();
    // A day not eight characters long is refused without a request, with the same false as an
    // unanswered request.
    if (folder.empty() || day.Day.size() != 8) return false;
    const auto config = CurrentConfig();
    const std::string domains = DomainList(config->SMTPServers);

    AddEmptyLogLine();
    AddInfoToLog(kLogInformation, "Uebertragen der Statistik");
    const platform::HttpGetResult result = Fetch(StatisticsUrl(folder, day, domains, *config));
    if (!result.ok) {
        AddInfoToLog(kLogInformation,
                     FormatText("Es ist ein Fehler beim Senden der Statistik aufgetreten (%s)",
                                GetErrorTextFromXml(result.errorText).c_str()));
        return false;
    }
    // Any other body, even "OK" with a line break, keeps the section so the day is sent again on a
    // later pass; the result is still true because the host answered.
    if (result.body == "OK") {
        DeleteStatisticSection(day.Day);
    } else {
        AddInfoToLog(kLogInformation,
                     FormatText("Es ist ein Fehler beim Senden der Statistik aufgetreten (%s)",
                                AnswerExcerpt(result.body).c_str()));
    }
    return true;
}

void EvaluateStatistics() {
    if (MakerScriptFolder().empty()) return;
    // Today is read once, so a day that ends during the loop is still skipped in this pass.
    const std::string today = TodayDay();
    const std::vector<std::string> names =
        platform::GetPrivateProfileSectionNames(ProgramPaths.StatisticFileName);
    for (const std::string& name : names) {
        if (StopRequested.load() != 0) return;
        // A section name that is not eight characters cannot be a day and is deleted without an
        // upload.
        if (name.size() != 8) {
            DeleteStatisticSection(name);
            continue;
        }
        StatisticStructTag day;
        ReadStatistic(day, name);
        // Today's section is still being counted and stays.
        if (day.Day == today) continue;
        // A host that does not answer would cost the full time-out once per pending day.
        if (!SendStatistics(day)) return;
    }
}

void ActionSendStatistiks(const std::string& dayLogName) {
    TraceScope trace("ActionSendStatistiks", "");
    AddEmptyLogLine();
    const std::string postmaster = CurrentConfig()->Settings.Postmaster;
    // Without a postmaster address only an error line is logged and no mail is sent.
    if (postmaster.empty()) {
        AddInfoToLog(
            kLogError,
            "Die Statistik konnte nicht an den Postmaster verschickt werden, da keine Adresse gespeichert "
            "wurde");
        return;
    }
    const std::string subject = "Zorvan - Statistik";
    std::string body = CreateStatusReport();
    AppendFileTailToText(body, dayLogName);

    // The whole postmaster setting is passed on together with the replaceable sender, so tests can
    // capture the report instead of sending it.
    MailEachPostmaster(postmaster, "Versand der Statistik", statisticsMailSender, subject, body);
}
