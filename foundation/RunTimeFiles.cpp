/*
 * Keeps the run-time file, the statistics file and today's counters in memory. Every routine
 * touches the shared run record or a counter record only inside a short LogFileLock section,
 * usually a swap or a copy, and reads or writes files outside it, because the log writer takes the
 * same lock. Counters grow in memory through CountReceivedMail and CountSentMail. WriteStatistic
 * saves them from a copy, and ReadStatistic, LoadTodayStatistic and ResetTodayStatistic replace
 * them whole. CreateStatusReport combines a copy of the counters with one configuration snapshot
 * and the mailbox and program lists.
 */
#include "foundation/RunTimeFiles.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/TextRoutines.h"
#include "platform/Ini.h"

// Starts with an empty Day, so WriteStatistic writes nothing until LoadTodayStatistic or
// ResetTodayStatistic has set the day.
StatisticStructTag TodayStatistic;

namespace {

constexpr const char* kRunTimeFormat = "%d.%m.%y %H:%M:%S";
constexpr const char* kDayFormat = "%Y%m%d";

// The leading decimal number of `text` with an optional sign, in 64 bits; 0 without one,
// clamped instead of overflowing.
int64_t ParseLeadingInt64(std::string_view text) {
    // Leading blanks and tabs are skipped; an empty or all-blank text gives 0.
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // Accumulated as a negative number, whose range reaches INT64_MIN.
    int64_t value = 0;
    // Reading stops at the first non-digit, so "12kB" gives 12 and a sign without digits gives 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Example: "9223372036854775808" reaches -922337203685477580 with the digit 8 left; the
        // bound is also -922337203685477580, so there is no clamp and value becomes INT64_MIN,
        // which is returned as INT64_MAX. A final digit 9 makes the bound -922337203685477579 and
        // clamps.
        if (value < (INT64_MIN + digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        value = value * 10 - digit;
    }
    if (negative) return value;
    return value == INT64_MIN ? INT64_MAX : -value;
}

int64_t ReadInt64(const std::string& section, const char* key, const std::string& fileName) {
    // A missing key comes back as "", which gives 0.
    return ParseLeadingInt64(platform::GetPrivateProfileString(section, key, "", 64, fileName));
}

}  // namespace

void SetLastRuntime(const std::string& section) {
    std::string closedSection, startTime, errorText;
    {
        std::lock_guard lock(LogFileLock);
        // The swaps hand the old record to the locals and leave the globals empty, so the new
        // record starts without the previous run's error text.
        closedSection.swap(StatusSection);
        startTime.swap(StatusStartTime);
        errorText.swap(LastErrorText);
        // With an empty section StatusSection stays empty, so the next call has nothing to close.
        StatusSection = section;
        StatusStartTime = FormatLocalTime(time(nullptr), kRunTimeFormat);
    }
    // Nothing to close before the first run record or after a close.
    if (closedSection.empty()) return;

    platform::IniBatch batch(ProgramPaths.InfoFileName);
    // Any error text marks the closed run "Fehler" and keeps LastOKRuntime unchanged; otherwise
    // LastErrorRuntime is kept unchanged.
    if (!errorText.empty()) {
        batch.WriteString(closedSection, "LastRuntime", startTime + " Fehler");
        batch.WriteString(closedSection, "LastErrorRuntime", startTime + " " + errorText);
    } else {
        batch.WriteString(closedSection, "LastRuntime", startTime + " OK");
        batch.WriteString(closedSection, "LastOKRuntime", startTime);
    }
    // A description that the INI layer refuses as a section name leaves the record unwritten;
    // the run itself is not affected.
    batch.Commit(platform::Durability::None);
}

void WriteStatistic(const StatisticStructTag& statistic) {
    StatisticStructTag copy;
    {
        std::lock_guard lock(LogFileLock);
        // The copy is taken under the lock so that counts from the other thread cannot change
        // during the file write, and the lock is released before the write.
        copy = statistic;
    }
    if (copy.Day.empty()) return;
    platform::IniBatch batch(ProgramPaths.StatisticFileName);
    batch.WriteString(copy.Day, "Error", IntToString(copy.Error));
    batch.WriteString(copy.Day, "Receive", IntToString(copy.Receive));
    batch.WriteString(copy.Day, "ReceiveSize", Int64ToString(copy.ReceiveSize));
    batch.WriteString(copy.Day, "Send", IntToString(copy.Send));
    batch.WriteString(copy.Day, "SendSize", Int64ToString(copy.SendSize));
    batch.WriteString(copy.Day, "Warning", IntToString(copy.Warning));
    batch.Commit(platform::Durability::None);
}

void ReadStatistic(StatisticStructTag& statistic, const std::string& day) {
    const std::string& file = ProgramPaths.StatisticFileName;
    // The file is read into a local record without the lock; only the final move takes it, so file
    // reading never holds up the log writer.
    StatisticStructTag read;
    read.Error = platform::GetPrivateProfileInt(day, "Error", 0, file);
    read.Receive = platform::GetPrivateProfileInt(day, "Receive", 0, file);
    read.ReceiveSize = ReadInt64(day, "ReceiveSize", file);
    read.Send = platform::GetPrivateProfileInt(day, "Send", 0, file);
    read.SendSize = ReadInt64(day, "SendSize", file);
    read.Warning = platform::GetPrivateProfileInt(day, "Warning", 0, file);
    read.Day = day;
    std::lock_guard lock(LogFileLock);
    statistic = std::move(read);
}

void LoadTodayStatistic(StatisticStructTag& statistic, time_t now) {
    ReadStatistic(statistic, FormatLocalTime(now, kDayFormat));
}

void LoadTodayStatistic(StatisticStructTag& statistic) { LoadTodayStatistic(statistic, time(nullptr)); }

void ResetTodayStatistic(StatisticStructTag& statistic, time_t now) {
    StatisticStructTag fresh;
    // The member initializers leave every counter 0.
    fresh.Day = FormatLocalTime(now, kDayFormat);
    std::lock_guard lock(LogFileLock);
    statistic = std::move(fresh);
}

void ResetTodayStatistic(StatisticStructTag& statistic) { ResetTodayStatistic(statistic, time(nullptr)); }

void DeleteStatisticSection(const std::string& day) {
    platform::WritePrivateProfileString(day, std::nullopt, std::nullopt, ProgramPaths.StatisticFileName,
                                        platform::Durability::None);
}

// This changes memory only; the count reaches the file only at the next WriteStatistic.
void CountReceivedMail(int64_t size) {
    std::lock_guard lock(LogFileLock);
    ++TodayStatistic.Receive;
    TodayStatistic.ReceiveSize += size;
}

void CountSentMail(int64_t size) {
    std::lock_guard lock(LogFileLock);
    ++TodayStatistic.Send;
    TodayStatistic.SendSize += size;
}

std::string CreateStatusReport() {
    StatisticStructTag today;
    {
        std::lock_guard lock(LogFileLock);
        today = TodayStatistic;
    }
    // One snapshot gives both the server count and the domain count, so both come from the same
    // list.
    const auto config = CurrentConfig();
    std::string report;
    report += FormatText("Zeitpunkt:\t%s\r\n", FormatLocalTime(time(nullptr), kRunTimeFormat).c_str());
    report += FormatText("Hostname:\t%s\r\n", GetComputerNameText().c_str());
    report += FormatText("Version:\t%s\r\n\r\n", GetMessageText(kMessageVersion).c_str());
    // POPList and ExternList are read without a lock, which ProcessState.h allows only on the
    // service thread.
    report += FormatText("Anzahl Postfaecher:\t%i\r\n", static_cast<int>(POPList.size()));
    report += FormatText("Anzahl SMTP-Server:\t%i\r\n", static_cast<int>(config->SMTPServers.size()));
    report += FormatText("Anzahl externe Programme:\t%i\r\n", static_cast<int>(ExternList.size()));
    report += FormatText("Anzahl Domains:\t%i\r\n", CountDomains(config->SMTPServers));
    report += "\r\n";
    report += FormatText("Anzahl heruntergeladene Emails:\t%i\r\n", today.Receive);
    report +=
        FormatText("Groesse heruntergeladene Emails:\t%s\r\n", FormatSize(today.ReceiveSize, 0).c_str());
    report += FormatText("Anzahl verschickte Emails:\t%i\r\n", today.Send);
    report += FormatText("Groesse verschickte Emails:\t%s\r\n", FormatSize(today.SendSize, 0).c_str());
    report += FormatText("Anzahl Warnungen:\t%i\r\n", today.Warning);
    report += FormatText("Anzahl Fehler:\t%i\r\n", today.Error);
    return report;
}

std::string GetComputerNameText() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and one byte longer than the size passed, so the name stays terminated
    // even when gethostname truncates it without a terminator.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

int CountDomains(const SMTPStructList& servers) {
    int count = 0;
    for (const auto& server : servers) {
        CStringListEasy entries;
        // A doubled blank in a hand-edited list separates no extra domain.
        count += SplitStringToList(server.Domain, " ", entries, true);
    }
    return count;
}
