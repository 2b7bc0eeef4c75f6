/*
 * Checks that AddInfoToLog and LogMailSummary write each text line once, with control characters
 * shown as codes, to the log ring, the day log file, the event report sink and the console, and
 * that an error logged with a message code mails a notice to each postmaster address. The fixture
 * fixes the day log's day, zeroes today's statistic and publishes a config with an event threshold
 * and a postmaster list. It also records every event report and every sent mail in vectors.
 * ConsoleOf redirects stdout to a file around one call, and DayLogTexts reads the day log back as
 * plain texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "foundation/ConfigSnapshot.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/Ini.h"
#include "platform/Text.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

// The six arguments of one call to the service mail sender, kept in the order the sender receives
// them.
struct SentMail {
    std::string fromAddress, fromName, toAddress, toName, subject, body;
};

// The event reports and notices are recorded in full, with what the sender answers.
class CentralLogTest : public ServiceTestFixture {
  protected:
    CentralLogTest() : ServiceTestFixture("central log") {}
    void SetUp() override {
        ServiceTestFixture::SetUp();
        // A fixed day, set before anything is logged, so every test writes to and reads back the
        // same day log file, TextLogFileName.
        SwitchDayLog("261214");
        // Counters such as TodayStatistic.Error start at zero in each test;
        // EventReportsFollowTheThreshold expects an exact count.
        TodayStatistic = StatisticStructTag{};
        // Threshold 2 and no postmaster address: no notice is mailed unless a test configures
        // addresses.
        Configure(2, "");
        SetEventReportSink([this](int type, const std::string& text) { events_.emplace_back(type, text); });
        SetServiceMailSender([this](const std::string& fromAddress, const std::string& fromName,
                                    const std::string& toAddress, const std::string& toName,
                                    const std::string& subject, const std::string& body) {
            sent_.push_back({fromAddress, fromName, toAddress, toName, subject, body});
            // A non-empty sendError_ makes each send report that text as its failure, which the
            // log then records as a warning.
            return sendError_;
        });
    }

    // Only UseEventLog and Postmaster are set; every other field keeps ConfigStructTag's defaults.
    // UseEventLog acts as a threshold: 0 switches event reports off.
    static void Configure(int useEventLog, const std::string& postmaster) {
        ConfigStructTag settings;
        settings.UseEventLog = useEventLog;
        settings.Postmaster = postmaster;
        PublishConfig(settings, {});
    }

    // What `log` prints on the console, with console output on.
    static std::string ConsoleOf(const std::function<void()>& log) {
        const std::string file = ProgramPaths.ProgramDir + "console.txt";
        // Flushes output buffered before the redirect, so it stays on the real console and does
        // not land in the file.
        std::fflush(stdout);
        // Keeps a second descriptor for the real stdout so it can be restored afterwards.
        const int saved = dup(STDOUT_FILENO);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        // Descriptor 1 now refers to the file on its own, so the temporary descriptor can go.
        close(fd);
        SetLogConsoleOutput(true);
        log();
        // Flushes before restoring, so everything log() printed reaches the file and not the real
        // console.
        std::fflush(stdout);
        // Console output goes off again before the next test runs.
        SetLogConsoleOutput(false);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        return ReadFile(file);
    }

    // The day log's texts after the time stamp and type, one per line.
    static std::vector<std::string> DayLogTexts() {
        const std::string day = ReadFile(TextLogFileName);
        std::vector<std::string> texts;
        // Lines end with CRLF. A trailing CRLF moves at to day.size() and ends the loop, so it
        // adds no empty text.
        for (size_t at = 0; at < day.size();) {
            size_t end = day.find("\r\n", at);
            if (end == std::string::npos) end = day.size();
            const std::string line = day.substr(at, end - at);
            // The text starts after the second tab. For example, "01.01.26
            // 00:00:00\tFehler\tforged" gives "forged".
            texts.push_back(line.substr(line.find('\t', line.find('\t') + 1) + 1));
            at = end + 2;
        }
        return texts;
    }

    std::vector<std::pair<int, std::string>> events_;
    std::vector<SentMail> sent_;
    std::string sendError_;
};

TEST_F(CentralLogTest, OneLineOneEntryWithPercentReplaced) {
    // One line gives one ring entry and one warning event, with '%' written as "[Procent]". No
    // mail is sent, because there is no postmaster and no message code.
    AddInfoToLog(kLogWarning, "disk 95% full");
    EXPECT_EQ(LogRingEntries(), (std::vector<std::string>{"Warnung|disk 95[Procent] full"}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], std::make_pair(kEventWarning, std::string("disk 95[Procent] full")));
    EXPECT_TRUE(sent_.empty());
}

TEST_F(CentralLogTest, EventReportsFollowTheThreshold) {
    struct Case {
        int threshold, type;
        EventLog eventLog;
        std::string text;
        std::vector<int> events;
    } cases[] = {
        {2, 1, EventLog::FromType, "information below the threshold", {}},
        {2, 3, EventLog::FromType, "error", {kEventError}},
        {3, 4, EventLog::FromType, "service host line", {kEventInformation}},
        {0, 3, EventLog::FromType, "event log switched off", {}},
        {2, 3, EventLog::Information, "counted as error, reported as information", {kEventInformation}},
        {1, 1, EventLog::FromType, "", {}},  // an empty text is never reported
        // Each line once, as the day log has it, with the caller's event type.
        {2, 3, EventLog::FromType, "one\r\ntwo\r\n", {kEventError, kEventError}},
        {2, 3, EventLog::Information, "one\ntwo", {kEventInformation, kEventInformation}},
        {2, 2, EventLog::FromType, " \r\n \n", {}},  // no line is left
    };
    // Events are cleared per case, but the statistic adds up across cases: "error", the
    // switched-off case, the information case and two lines from each two-line text make 1+1+1+2+2
    // = 7.
    for (const auto& c : cases) {
        events_.clear();
        Configure(c.threshold, "");
        // kMsgNone is passed so no case can trigger a postmaster notice.
        AddInfoToLog(c.type, c.text, kMsgNone, c.eventLog);
        std::vector<int> types;
        for (const auto& e : events_) types.push_back(e.first);
        EXPECT_EQ(types, c.events) << c.text;
    }
    // Every type-3 entry counts as an error, whatever event it gave: seven lines here.
    EXPECT_EQ(TodayStatistic.Error, 7);
}

// The event report gets the text of each day-log line once: controls shown as codes, a long
// text cut as in the day log, a text with line breaks line by line.
TEST_F(CentralLogTest, EventReportsShowTheDayLogLinesOnce) {
    // The explicit length 37 keeps the embedded NUL and " Ende" after it, which a C string would
    // cut off.
    const std::vector<std::string> texts = {
        std::string("Antwort \x1b[2J\x1b]0;title\x07 mit NUL \0 Ende", 37),
        "Zeile eins\r\nZeile zwei\rZeile drei",
        "lang \x1b" + std::string(5000, 'x'),
        "Verbindung fehlgeschlagen (Ung\xc3\xbcltig\xc2\x9b)",
    };
    for (const std::string& text : texts) AddInfoToLog(kLogWarning, text);
    std::vector<std::string> reported;
    for (const auto& [type, text] : events_) {
        EXPECT_EQ(type, kEventWarning);
        reported.push_back(text);
    }
    const std::vector<std::string> day = DayLogTexts();
    // Six lines: one each from the first, third and fourth texts, and three from the second, since
    // both CRLF and a lone CR split it.
    ASSERT_EQ(day.size(), 6u);
    EXPECT_EQ(reported, day);
    EXPECT_EQ(day[0], "Antwort [27][2J[27]]0;title[07] mit NUL [00] Ende");
    EXPECT_EQ(day[2], "Zeile zwei");
    // The 5000-byte text is cut to at most kLogLineMaxBytes and still counts as one line.
    EXPECT_LE(day[4].size(), kLogLineMaxBytes);
}

TEST_F(CentralLogTest, SeveralLinesBecomeOneEntryEach) {
    // Blank lines are dropped and surrounding blanks are trimmed, so "  second  " becomes
    // "second".
    AddInfoToLog(kLogInformation, "first\r\n\r\n  second  \nthird");
    // A text of only blanks and line breaks adds no entry at all.
    AddInfoToLog(kLogInformation, "\r\n \n");
    EXPECT_EQ(LogRingEntries(),
              (std::vector<std::string>{"Information|first", "Information|second", "Information|third"}));
}

TEST_F(CentralLogTest, ANoticePerPostmasterAddressWithTheLogTail) {
    // Addresses are separated by blanks. Each address gets its own mail and is also its sender.
    Configure(2, "admin@firma.de  it@firma.de");
    // An earlier day log line, which must appear in the attached log tail.
    AddInfoToLog(kLogInformation, "line in the day log");
    AddInfoToLog(kLogError, "Verbindung fehlgeschlagen", kMsgFetchConnectFailed);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].toAddress, "admin@firma.de");
    EXPECT_EQ(sent_[0].fromAddress, "admin@firma.de");
    EXPECT_EQ(sent_[0].fromName, "Zorvan Postmaster");
    EXPECT_EQ(sent_[1].toAddress, "it@firma.de");
    EXPECT_EQ(sent_[1].fromAddress, "it@firma.de");
    const std::string host = GetComputerNameText();
    EXPECT_EQ(sent_[0].subject, "Zorvan (" + host + ") - Verbindung fehlgeschlagen");
    EXPECT_EQ(sent_[0].body.find("Zeitpunkt:\t"), 0u);
    EXPECT_NE(sent_[0].body.find("\r\nFehler:\tVerbindung fehlgeschlagen\r\nHostname:\t" + host),
              std::string::npos);
    EXPECT_NE(sent_[0].body.find("Dateiname: " + TextLogFileName), std::string::npos);
    EXPECT_NE(sent_[0].body.find("line in the day log"), std::string::npos);

    // Each send is itself logged as an information line naming the address.
    const auto ring = LogRingEntries();
    EXPECT_NE(std::find(ring.begin(), ring.end(),
                        "Information|Versand einer Benachrichtung an den Postmaster 'it@firma.de'"),
              ring.end());
}

TEST_F(CentralLogTest, NoPostmasterGivesOneErrorLineAndNoMail) {
    AddInfoToLog(kLogError, "kaputt", kMsgFetchConnectFailed);
    EXPECT_TRUE(sent_.empty());
    const auto ring = LogRingEntries();
    // Three entries: the error itself, an empty information line, and the error about the missing
    // address.
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[1], "Information|");
    EXPECT_EQ(ring[2],
              "Fehler|Es konnte keine Meldung an den Postmaster verschickt werden, da keine Adresse "
              "gespeichert wurde");

    Configure(2, "   ");  // blanks only: no address, no mail, no entry about it
    AddInfoToLog(kLogError, "kaputt", kMsgFetchConnectFailed);
    EXPECT_TRUE(sent_.empty());
    // The ring grows from 3 to 5: the same two lines as before, but no third line about a missing
    // address.
    EXPECT_EQ(LogRingEntries().size(), 5u);
}

TEST_F(CentralLogTest, EachLineOfANoticeIsMailedWithTheTail) {
    Configure(2, "admin@firma.de");
    // Even with LogTail::Without, each of the two lines is mailed separately, and the second mail
    // still carries the day log tail.
    AddInfoToLog(kLogError, "one\ntwo", kMsgFetchConnectFailed, EventLog::FromType, LogTail::Without);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_NE(sent_[0].subject.find("- one"), std::string::npos);
    EXPECT_NE(sent_[1].subject.find("- two"), std::string::npos);
    EXPECT_NE(sent_[1].body.find("Dateiname: "), std::string::npos);
}

TEST_F(CentralLogTest, AFailedNoticeIsLoggedAsWarningAndNoticesNeverChain) {
    Configure(2, "a@x.de b@x.de");
    sendError_ = "SMTP Server nicht erreicht";
    AddInfoToLog(kLogError, "kaputt", kMsgFetchConnectFailed);
    // Sending stops for neither address, and the failure warnings themselves trigger no further
    // notice, so exactly two mails are sent.
    EXPECT_EQ(sent_.size(), 2u);  // the second address is still tried
    const auto ring = LogRingEntries();
    EXPECT_EQ(std::count(ring.begin(), ring.end(), "Warnung|SMTP Server nicht erreicht"), 2);
}

TEST_F(CentralLogTest, TheDefaultSenderWithoutAServerFailsVisibly) {
    // An empty function restores the default sender, which here finds no SMTP server configured.
    SetServiceMailSender({});
    Configure(2, "a@x.de");
    AddInfoToLog(kLogError, "kaputt", kMsgFetchConnectFailed);
    EXPECT_EQ(
        LogRingEntries().back(),
        "Warnung|Es wurde kein SMTP Server fuer den Versand gefunden. Ueberpruefen Sie Ihre Konfiguration!");
}

TEST_F(CentralLogTest, MailSummaryLinesEscapedAndJoined) {
    EmailClass mail;
    mail.SetText(
        "From: \"A: B\" <a@x.de>\r\nSubject: Re: Hallo\r\nDate: Mon, 14 Dec 2026 08:00:00 +0100\r\n\r\nbody");
    std::string summary;
    // 2049 bytes are shown as "2 KB". A ':' in From and in the subject becomes "[58]".
    LogMailSummary(mail, &summary, 2049);
    EXPECT_EQ(summary,
              "  From:    \"A[58] B\" <a@x.de>, "
              "  Betreff: Re[58] Hallo, "
              "  Groesse: 2 KB, "
              "  Datum:   Mon, 14 Dec 2026 08:00:00 +0100");  // the date is not escaped
    // One ring entry per summary line: From, subject, size, date.
    EXPECT_EQ(LogRingEntries().size(), 4u);

    mail.SetText("To: a@x.de, b@x.de\r\nCc: c@x.de\r\n\r\nbody");
    // A null summary pointer is accepted. A size of 0 makes the summary show the mail's own text
    // length.
    LogMailSummary(mail, nullptr, 0);
    const auto ring = LogRingEntries();
    // 4 + 7: two To entries, one Cc, then the subject, size and date lines, at indexes 5 to 10.
    ASSERT_EQ(ring.size(), 11u);
    EXPECT_EQ(ring[5], "Information|  To:      a@x.de");
    EXPECT_EQ(ring[7], "Information|  Cc:      c@x.de");
    EXPECT_EQ(ring[9], "Information|  Groesse: " + FormatSize(mail.GetTextLength(), 0));
}

// Line breaks a mail carries (a folded Date, CR or LF inside quotes) stay inside their entry.
TEST_F(CentralLogTest, MailTextNeverWritesALineOfItsOwn) {
    EmailClass mail;
    mail.SetText(
        "From: \"Anna\r\n Beta\" <a@x.de>\r\n"
        "To: \"Carl\r\n Warnung|forged\" <c@x.de>, \"D\r\n\tE\" <d@x.de>\r\n"
        "Cc: \"F\r\n\tG\" <f@x.de>\r\n"
        "Subject: s\r\n"
        "Date: Mon, 14 Dec 2026\r\n 08:00:00 +0100\r\n\r\nbody");
    std::string summary;
    LogMailSummary(mail, &summary, 100);
    const auto ring = LogRingEntries();
    // Each folded line break inside a header value is replaced, so the seven entries carry no CR,
    // LF or tab.
    ASSERT_EQ(ring.size(), 7u) << summary;  // From, two To, Cc, subject, size, date
    for (const std::string& entry : ring) {
        EXPECT_EQ(entry.find_first_of("\r\n\t"), std::string::npos) << entry;
        EXPECT_EQ(entry.rfind("Information|  ", 0), 0u) << entry;
    }
    EXPECT_EQ(ring[6].rfind("Information|  Datum:   Mon, 14 Dec 2026", 0), 0u) << ring[6];
    EXPECT_EQ(summary.find_first_of("\r\n"), std::string::npos) << summary;
}

// Header values that would steer a terminal or forge a line reach the day log, the ring,
// the summary and the console as one line each: From, To, Cc and subject with the log
// escaping, every control character as its code, and a date whose ':' stays.
TEST_F(CentralLogTest, HostileHeaderValuesReachEveryOutputAsOneHarmlessLine) {
    const std::string nul(1, '\0');
    EmailClass mail;
    mail.SetText(
        "From: \"Eve\x1b]0;pwned\x07\" <eve@x.de>\r\n"
        "To: \"Bob\x0b\x0c\x7f\" <bob@x.de>\r\n"
        "Cc: \"C1\xc2\x9bJ\xc2\x85\x9b\" <c@x.de>\r\n"
        "Subject: Re: Müller a/b=c" +
        nul +
        "x\r\n\t01.01.26 00:00:00\tFehler\tforged\r\n"
        "Date: Mon, 14 Dec 2026 01:23:08 +0100\r\n\r\nbody");
    std::string summary;
    // 3000 bytes are shown as "2.9 KB" (3000 / 1024 ≈ 2.93). The console output is captured so it
    // can be compared with the ring.
    const std::string console = ConsoleOf([&] { LogMailSummary(mail, &summary, 3000); });

    const std::vector<std::string> shown = {
        "  From:    \"Eve[27]]0;pwned[07]\" <eve@x.de>",
        "  To:      \"Bob[11][12][127]\" <bob@x.de>",
        "  Cc:      \"C1[155]J[133][155]\" <c@x.de>",
        "  Betreff: Re[58] Mueller a[47]b[61]c[00]x[13][10][09]01.01.26 00[58]00[58]00[09]Fehler[09]forged",
        "  Groesse: 2.9 KB",
        "  Datum:   Mon, 14 Dec 2026 01:23:08 +0100",
    };
    std::vector<std::string> ring;
    for (const std::string& line : shown) ring.push_back("Information|" + line);
    EXPECT_EQ(LogRingEntries(), ring);
    EXPECT_EQ(DayLogTexts(), shown);
    std::string joined, printed;
    for (const std::string& line : shown) {
        // The summary joins the lines with ", ", while the console prints one line each.
        joined += (joined.empty() ? "" : ", ") + line;
        printed += line + "\n";
    }
    EXPECT_EQ(summary, joined);
    EXPECT_EQ(console, printed);
}

// A NUL, an escape sequence or a line break of a foreign text is shown as its code in every
// output of AddInfoToLog, so the tail of the day log a notice attaches is whole; a text of
// any length becomes one line of at most kLogLineMaxBytes there too.
TEST_F(CentralLogTest, NoticesGetTheWholeTailAndBoundedLines) {
    Configure(2, "admin@firma.de");
    const std::string nul(1, '\0');
    // An address of 100000 bytes, far over one log line, checks that the cut holds in every
    // output.
    const std::string refused = "550 <" + std::string(100000, 'a') + "@x.de>: user unknown";
    const std::string console = ConsoleOf([&] {
        AddInfoToLog(kLogWarning, refused);
        AddInfoToLog(kLogInformation, "reply 250 ok" + nul + "\x1b[2J seen");
        AddInfoToLog(kLogError, "Fehler danach: \x1b[31mrot", kMsgFetchConnectFailed);
    });
    ASSERT_EQ(sent_.size(), 1u);
    // The tail starts at the day log file name; everything after it comes from the day log.
    const std::string tail = sent_[0].body.substr(sent_[0].body.find("Dateiname: "));
    EXPECT_NE(tail.find("reply 250 ok[00][27][2J seen"), std::string::npos) << tail;
    EXPECT_NE(tail.find("\tFehler\tFehler danach: [27][31mrot\r\n"), std::string::npos) << tail;
    EXPECT_EQ(sent_[0].subject, "Zorvan (" + GetComputerNameText() + ") - Fehler danach: [27][31mrot");

    const auto ring = LogRingEntries();
    ASSERT_GE(ring.size(), 3u);
    EXPECT_EQ(ring[1], "Information|reply 250 ok[00][27][2J seen");
    // The ring entry equals LogLineText of the raw text, prefixed by the type.
    EXPECT_EQ(ring[0], LogLineText(refused).insert(0, "Warnung|"));
    // The extra 8 is the length of "Warnung|".
    EXPECT_LE(ring[0].size(), kLogLineMaxBytes + 8);
    EXPECT_NE(ring[0].find(" [... gekuerzt, " + FormatSize(static_cast<int64_t>(refused.size()), 1) + "]"),
              std::string::npos);
    // The 500 bytes allow for the two short lines printed along with the cut one.
    EXPECT_LT(console.size(), kLogLineMaxBytes + 500);
    EXPECT_EQ(console.find('\0'), std::string::npos);
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
    ASSERT_FALSE(events_.empty());
    for (const auto& event : events_)
        EXPECT_LE(event.second.size(), kLogLineMaxBytes) << event.second.substr(0, 80);
}

}  // namespace
