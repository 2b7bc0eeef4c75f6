// The daily statistics mail through the real SMTP recorder of tests/servers/: one mail per
// postmaster address, with the status report and the tail of the day that ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/RunTimeFiles.h"
#include "service/Statistics.h"
#include "tests/servers/TestServers.h"
#include "testsupport/QuotedPrintable.h"
#include "testsupport/ServiceTestFixture.h"

namespace {

// Every call returns the same shared server set, whose SMTP recorder receives the mails sent here.
// The test only reads recorded mails from it.
const TestServers& Servers() { return TestServers::Get(); }

// A postmaster address at the recorder that no other test uses.
std::string UniquePostmaster() {
    static std::atomic<int> counter{0};
    // The salt is drawn once per process and the counter grows on each call. With the process id,
    // this keeps each address apart from other calls, from parallel processes and from earlier
    // runs against the same recorder, so RecordedMailsTo finds only this test's mails.
    static const unsigned salt = std::random_device{}() % 100000;
    return "statpm-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" +
           std::to_string(++counter) + "@example.test";
}

class StatisticsMailTest : public ServiceTestFixture {
  protected:
    StatisticsMailTest() : ServiceTestFixture("zorvan statistics mail") {}
    // The recorder's certificate authority is trusted before the base setup runs. The stop flag,
    // mailbox list and today's counters are then reset, because the report reads these globals.
    void SetUp() override {
        Servers().TrustCa();
        ServiceTestFixture::SetUp();
        StopRequested = 0;
        POPList.clear();
        TodayStatistic = StatisticStructTag{};
    }
    // The same globals are cleared before the base teardown, so the mailbox count and counters set
    // here do not reach later tests.
    void TearDown() override {
        POPList.clear();
        TodayStatistic = StatisticStructTag{};
        ServiceTestFixture::TearDown();
    }
};

TEST_F(StatisticsMailTest, EveryPostmasterGetsTheReportAndTheEndedDaysTail) {
    const std::string ended = ProgramPaths.LogDir + "100723.log";
    // The ended day's log holds one known line, which must come back as the mail's tail.
    std::ofstream(ended, std::ios::binary) << "23.07.10 23:59:58|Information|Letzte Zeile des Tages\r\n";
    // Today's log is opened before sending, so the mail must name the ended file and not whichever
    // log is current.
    ASSERT_TRUE(SwitchDayLog(FormatLocalTime(time(nullptr), "%y%m%d")).error.empty());
    AddInfoToLog(kLogInformation, "Erste Zeile des neuen Tages");

    const std::vector<std::string> postmasters = {UniquePostmaster(), UniquePostmaster()};
    ConfigStructTag settings;
    // Two addresses separated by a space; each must get a mail of its own.
    settings.Postmaster = postmasters[0] + " " + postmasters[1];
    settings.timeOutConnection = 10;
    settings.timeOutTransfer = 10;
    SMTPStructTag recorder;
    ResetSMTPStruct(recorder);
    recorder.id = 1;
    recorder.Active = 1;
    recorder.Description = "Recorder";
    recorder.Server = "127.0.0.1";
    recorder.Port = Servers().smtpPort;
    recorder.Domain = "example.test";
    recorder.Default = 1;
    // The settings and the one recorder server are published together; the report counts this
    // single server as 1.
    PublishConfig(settings, {recorder});
    // Two empty mailbox entries only feed the report's mailbox count of 2.
    POPList.resize(2);
    {
        // TodayStatistic is written under LogFileLock, the lock the logging code holds when it
        // touches these counters.
        std::lock_guard lock(LogFileLock);
        TodayStatistic.Send = 7;
    }

    ActionSendStatistiks(ended);

    for (const std::string& postmaster : postmasters) {
        SCOPED_TRACE(postmaster);
        const auto mails = Servers().RecordedMailsTo(postmaster);
        // ASSERT stops this address's checks when the count is wrong, so mails[0] is never read
        // from an empty list.
        ASSERT_EQ(mails.size(), 1u);
        const auto& mail = mails[0];
        EXPECT_EQ(mail.mailFrom, postmaster);
        EXPECT_EQ(mail.rcptTo, std::vector<std::string>{postmaster});
        const std::string& content = mail.content;
        EXPECT_NE(content.find("\r\nSubject: Zorvan - Statistik\r\n"), std::string::npos) << content;
        EXPECT_NE(content.find("\r\nFrom: \"Zorvan Postmaster\" <" + postmaster + ">\r\n"), std::string::npos)
            << content;
        EXPECT_NE(content.find("\r\nTo: \"Zorvan Postmaster\" <" + postmaster + ">\r\n"), std::string::npos)
            << content;
        // The body starts after the blank line that ends the headers. It is decoded from
        // quoted-printable before the plain texts are searched.
        const std::string body = DecodeQuotedPrintable(content.substr(content.find("\r\n\r\n") + 4));
        EXPECT_TRUE(body.starts_with("Zeitpunkt:\t")) << body;
        for (const std::string& part :
             {std::string("Anzahl Postfaecher:\t2\r\n"), std::string("Anzahl SMTP-Server:\t1\r\n"),
              std::string("Anzahl verschickte Emails:\t7\r\n"),
              "\r\n\r\nDateiname: " + ended +
                  "\r\n23.07.10 23:59:58|Information|Letzte Zeile des Tages\r\n"}) {
            EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
        }
        // The new day's line was written after the switch; finding it would mean the current log
        // was attached.
        EXPECT_EQ(body.find("Erste Zeile des neuen Tages"), std::string::npos) << "not the new day's log";
        EXPECT_EQ(CountInRing("Versand der Statistik an den Postmaster '" + postmaster + "'"), 1);
    }
    // No send failure may be logged for either address.
    EXPECT_FALSE(Logged("konnte nicht versandt werden"));
}

}  // namespace
