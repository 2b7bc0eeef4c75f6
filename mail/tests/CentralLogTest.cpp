#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/ConfigSnapshot.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "mail/EmailClass.h"
#include "platform/Ini.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

struct SentMail {
    std::string fromAddress, fromName, toAddress, toName, subject, body;
};

// The event reports and notices are recorded in full, with what the sender answers.
class CentralLogTest : public ServiceTestFixture {
  protected:
    CentralLogTest() : ServiceTestFixture("central log") {}
    void SetUp() override {
        ServiceTestFixture::SetUp();
        SwitchDayLog("261214");
        TodayStatistic = StatisticStructTag{};
        Configure(2, "");
        SetEventReportSink([this](int type, const std::string& text) { events_.emplace_back(type, text); });
        SetServiceMailSender([this](const std::string& fromAddress, const std::string& fromName,
                                    const std::string& toAddress, const std::string& toName,
                                    const std::string& subject, const std::string& body) {
            sent_.push_back({fromAddress, fromName, toAddress, toName, subject, body});
            return sendError_;
        });
    }

    static void Configure(int useEventLog, const std::string& postmaster) {
        ConfigStructTag settings;
        settings.UseEventLog = useEventLog;
        settings.Postmaster = postmaster;
        PublishConfig(settings, {});
    }

    std::vector<std::pair<int, std::string>> events_;
    std::vector<SentMail> sent_;
    std::string sendError_;
};

TEST_F(CentralLogTest, OneLineOneEntryWithPercentReplaced) {
    AddInfoToLog(kLogWarning, "disk 95% full");
    EXPECT_EQ(LogRingEntries(), (std::vector<std::string>{"Warnung|disk 95[Procent] full"}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], std::make_pair(kEventWarning, std::string("disk 95[Procent] full")));
    EXPECT_TRUE(sent_.empty());
}

TEST_F(CentralLogTest, EventReportsFollowTheThreshold) {
    struct Case {
        int threshold, type, eventLogType;
        std::string text;
        std::vector<int> events;
    } cases[] = {
        {2, 1, 0, "information below the threshold", {}},
        {2, 3, 0, "error", {kEventError}},
        {3, 4, 0, "service host line", {kEventInformation}},
        {0, 3, 0, "event log switched off", {}},
        {2, 3, 4, "counted as error, reported as information", {kEventInformation}},
        {1, 1, 0, "", {}},  // an empty text is never reported
        {2, 3, 0, "one\r\ntwo\r\n", {kEventError, kEventError, kEventError}},  // whole text, then each line
        {2, 2, 0, " \r\n \n", {kEventWarning}},  // whole text only: no line is left
    };
    for (const auto& c : cases) {
        events_.clear();
        Configure(c.threshold, "");
        AddInfoToLog(c.type, c.text, 0, c.eventLogType);
        std::vector<int> types;
        for (const auto& e : events_) types.push_back(e.first);
        EXPECT_EQ(types, c.events) << c.text;
    }
    // Every type-3 entry counts as an error, whatever event it gave: five lines here.
    EXPECT_EQ(TodayStatistic.Error, 5);
}

TEST_F(CentralLogTest, SeveralLinesBecomeOneEntryEach) {
    AddInfoToLog(kLogInformation, "first\r\n\r\n  second  \nthird");
    AddInfoToLog(kLogInformation, "\r\n \n");
    EXPECT_EQ(LogRingEntries(),
              (std::vector<std::string>{"Information|first", "Information|second", "Information|third"}));
}

TEST_F(CentralLogTest, ANoticePerPostmasterAddressWithTheLogTail) {
    Configure(2, "admin@firma.de  it@firma.de");
    AddInfoToLog(kLogInformation, "line in the day log");
    AddInfoToLog(kLogError, "Verbindung fehlgeschlagen", 3010);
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

    const auto ring = LogRingEntries();
    EXPECT_NE(std::find(ring.begin(), ring.end(),
                        "Information|Versand einer Benachrichtung an den Postmaster 'it@firma.de'"),
              ring.end());
}

TEST_F(CentralLogTest, NoPostmasterGivesOneErrorLineAndNoMail) {
    AddInfoToLog(kLogError, "kaputt", 3010);
    EXPECT_TRUE(sent_.empty());
    const auto ring = LogRingEntries();
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[1], "Information|");
    EXPECT_EQ(ring[2],
              "Fehler|Es konnte keine Meldung an den Postmaster verschickt werden, da keine Adresse "
              "gespeichert wurde");

    Configure(2, "   ");  // blanks only: no address, no mail, no entry about it
    AddInfoToLog(kLogError, "kaputt", 3010);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(LogRingEntries().size(), 5u);
}

TEST_F(CentralLogTest, EachLineOfANoticeIsMailedWithTheTail) {
    Configure(2, "admin@firma.de");
    AddInfoToLog(kLogError, "one\ntwo", 3010, 0, 0);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_NE(sent_[0].subject.find("- one"), std::string::npos);
    EXPECT_NE(sent_[1].subject.find("- two"), std::string::npos);
    EXPECT_NE(sent_[1].body.find("Dateiname: "), std::string::npos);
}

TEST_F(CentralLogTest, AFailedNoticeIsLoggedAsWarningAndNoticesNeverChain) {
    Configure(2, "a@x.de b@x.de");
    sendError_ = "SMTP Server nicht erreicht";
    AddInfoToLog(kLogError, "kaputt", 3010);
    EXPECT_EQ(sent_.size(), 2u);  // the second address is still tried
    const auto ring = LogRingEntries();
    EXPECT_EQ(std::count(ring.begin(), ring.end(), "Warnung|SMTP Server nicht erreicht"), 2);
}

TEST_F(CentralLogTest, TheDefaultSenderWithoutAServerFailsVisibly) {
    SetServiceMailSender({});
    Configure(2, "a@x.de");
    AddInfoToLog(kLogError, "kaputt", 3010);
    EXPECT_EQ(LogRingEntries().back(),
              "Warnung|Es wurde kein SMTP Server fuer den Versand gefunden. Ueberpruefen Sie Ihre Konfiguration!");
}

TEST_F(CentralLogTest, MailSummaryLinesEscapedAndJoined) {
    EmailClass mail;
    mail.SetText(
        "From: \"A: B\" <a@x.de>\r\nSubject: Re: Hallo\r\nDate: Mon, 14 Dec 2026 08:00:00 +0100\r\n\r\nbody");
    std::string summary;
    LogMailSummary(mail, &summary, 2049);
    EXPECT_EQ(summary,
              "  From:    \"A[58] B\" <a@x.de>, "
              "  Betreff: Re[58] Hallo, "
              "  Groesse: 2 KB, "
              "  Datum:   Mon, 14 Dec 2026 08:00:00 +0100");
    EXPECT_EQ(LogRingEntries().size(), 4u);

    mail.SetText("To: a@x.de, b@x.de\r\nCc: c@x.de\r\n\r\nbody");
    LogMailSummary(mail, nullptr, 0);
    const auto ring = LogRingEntries();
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
    ASSERT_EQ(ring.size(), 7u) << summary;  // From, two To, Cc, subject, size, date
    for (const std::string& entry : ring) {
        EXPECT_EQ(entry.find_first_of("\r\n\t"), std::string::npos) << entry;
        EXPECT_EQ(entry.rfind("Information|  ", 0), 0u) << entry;
    }
    EXPECT_EQ(ring[6].rfind("Information|  Datum:   Mon, 14 Dec 2026", 0), 0u) << ring[6];
    EXPECT_EQ(summary.find_first_of("\r\n"), std::string::npos) << summary;
}

}  // namespace
