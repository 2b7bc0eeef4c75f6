// The clean-up of old day logs and archive days, and the packing into day ZIP files,
// against a temporary program folder and a service clock of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "mail/CentralLog.h"
#include "platform/Ini.h"
#include "platform/Zip.h"
#include "service/Maintenance.h"
#include "service/ServiceLoop.h"
#include "testsupport/LocalTime.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

class MaintenanceTest : public ServiceTestFixture {
  protected:
    MaintenanceTest() : ServiceTestFixture("zorvan maintenance", NoticeText::SubjectAndBody) {}
    void SetUp() override {
        UseProgramFolder(now_);
        SetServiceClock([this] { return static_cast<int64_t>(now_); });
        settings_.Postmaster = "pm@example.test";
        PublishConfig(settings_, {});
        // The current day log, as the service loop opens it.
        ASSERT_TRUE(SwitchDayLog(Day(0)).error.empty());
        logDir_ = ProgramPaths.LogDir;
        archiveDir_ = ProgramPaths.QueueArchivDir;
    }
    void TearDown() override {
        SetServiceClock({});
        ServiceTestFixture::TearDown();
    }

    void Publish() { PublishConfig(settings_, {}); }

    // "yymmdd" of `daysAgo` days before the test's today (noon, so a DST change is no matter).
    std::string Day(int daysAgo) const {
        return FormatLocalTime(now_ - static_cast<time_t>(daysAgo) * 86400, "%y%m%d");
    }

    // Whether a text of the log ring is `text`, not only holds it.
    static bool LoggedExactly(const std::string& text) {
        const auto ring = LogRingTexts();
        return std::find(ring.begin(), ring.end(), text) != ring.end();
    }

    // The content of one entry of an archive, or "<missing>".
    std::string Entry(const std::string& archive, const std::string& name) {
        const std::string target = dir_ / "extracted";
        if (!platform::ZipExtractEntry(archive, name, target).empty()) return "<missing>";
        std::string content = ReadFile(target);
        fs::remove(target);
        return content;
    }

    time_t now_ = LocalTime(2026, 3, 15, 12, 0, 0);
    ConfigStructTag settings_;
    std::string logDir_;
    std::string archiveDir_;
};

// Ages by name: a limit of 30 days keeps day 30 and deletes day 31; a name that is no
// "yymmdd" date, the current day log and anything not of the searched form stay.
TEST_F(MaintenanceTest, DeletesByAgeOfTheName) {
    struct Case {
        std::string path;
        bool kept;
    };
    const std::string oldFolder = archiveDir_ + Day(31);
    const std::vector<Case> cases = {
        {logDir_ + Day(0) + ".log", true},  // current day log
        {logDir_ + Day(1) + ".log", true},
        {logDir_ + Day(30) + ".log", true},
        {logDir_ + Day(31) + ".log", false},
        {logDir_ + Day(400) + ".LOG", false},  // the extension without regard to case
        {logDir_ + Day(-5) + ".log", true},    // a future day
        {logDir_ + "ab0101.log", true},        // no date: 0 days old
        {logDir_ + "-10101.log", true},        // a sign is no digit
        {logDir_ + "991301.log", true},        // month 13
        {logDir_ + Day(31) + "1.log", true},   // seven characters
        {logDir_ + Day(30) + ".zip", true},
        {logDir_ + Day(31) + ".zip", false},
        {logDir_ + Day(31) + ".txt", true},
        {archiveDir_ + Day(30) + ".zip", true},
        {archiveDir_ + Day(31) + ".zip", false},
        {archiveDir_ + "xx1231.zip", true},
        {archiveDir_ + Day(30) + "/a.eml", true},
        {oldFolder + "/a.eml", false},
        {oldFolder + "/sub/b.eml", false},
        {archiveDir_ + "zz0101/a.eml", true},
        {archiveDir_ + Day(90) + ".d/a.eml", true},  // a name with "." is no day folder
    };
    for (const Case& c : cases) {
        fs::create_directories(fs::path(c.path).parent_path());
        if (!fs::exists(c.path)) WriteFile(c.path, "x");
    }
    // A folder in the log folder is no day log, whatever its name.
    fs::create_directories(logDir_ + Day(50) + ".log");

    // Nothing is deleted while the settings are off.
    settings_.OldLogsDeleteDays = 30;
    settings_.OldMailDeleteDays = 30;
    Publish();
    HandleOldLogFiles();
    for (const Case& c : cases) EXPECT_TRUE(fs::exists(c.path)) << c.path;

    settings_.OldLogsDelete = 1;
    settings_.OldMailDelete = 1;
    Publish();
    HandleOldLogFiles();
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
    EXPECT_TRUE(fs::is_directory(logDir_ + Day(50) + ".log"));
    EXPECT_FALSE(fs::exists(oldFolder));

    EXPECT_TRUE(LoggedExactly("Die Datei '" + logDir_ + Day(31) + ".log' wurde geloescht"));
    EXPECT_TRUE(LoggedExactly("Die Datei '" + archiveDir_ + Day(31) + ".zip' wurde geloescht"));
    EXPECT_TRUE(LoggedExactly("Das Verzeichniss '" + oldFolder + "' wurde geloescht"));
    EXPECT_EQ(CountInRing("konnte nicht"), 0);
}

// History files that a new UIDVALIDITY set aside go with the archive of their time: past the
// archive's age, counted from their modification time (the day they were set aside); live
// history files and other names stay, and nothing goes while the archive is kept.
TEST_F(MaintenanceTest, SetAsideHistoryFilesGoWithTheArchivesAge) {
    struct Case {
        std::string name;
        int daysOld;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"srv-user-IMAP-INBOX.mailinfo.uidvalidity-1700000000", 31, false},
        {"srv-user-IMAP-INBOX.mailinfo.uidvalidity-1700000001", 30, true},
        {"srv-user-IMAP-INBOX.mailinfo.uidvalidity-1700000000~2", 40, false},
        {"srv-user-IMAP-Work.MailInfo.uidvalidity-7", 400, false},  // the extension without regard to case
        {"srv-user-IMAP-INBOX.mailinfo", 400, true},
        {"srv-user-IMAP-INBOX.mailinfo.uidvalidity-", 400, true},
        {"srv-user-IMAP-INBOX.mailinfo.uidvalidity-12x", 400, true},
        {"srv-user-IMAP-INBOX.mailinfo.uidvalidity-12~", 400, true},
        {"notes.uidvalidity-5", 400, true},
    };
    const std::string folder = ProgramPaths.MailInfoDir;
    const auto setAge = [&](const std::string& path, int daysOld) {
        const timespec when{now_ - static_cast<time_t>(daysOld) * 86400, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    for (const Case& c : cases) {
        WriteFile(folder + c.name, "[Folder]\r\nUidValidity=5\r\n");
        setAge(folder + c.name, c.daysOld);
    }
    // A folder of such a name is nothing the system wrote.
    fs::create_directories(folder + "x.mailinfo.uidvalidity-3");
    setAge(folder + "x.mailinfo.uidvalidity-3", 400);

    settings_.OldMailDeleteDays = 30;
    Publish();
    HandleOldLogFiles();
    for (const Case& c : cases) EXPECT_TRUE(fs::exists(folder + c.name)) << c.name;

    settings_.OldMailDelete = 1;
    Publish();
    HandleOldLogFiles();
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder + c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::is_directory(folder + "x.mailinfo.uidvalidity-3"));
    EXPECT_TRUE(LoggedExactly("Die Datei '" + folder + cases[0].name + "' wurde geloescht"));
    EXPECT_EQ(CountInRing("konnte nicht"), 0);
}

// The headings in their order, each search closed, an empty line at the end.
TEST_F(MaintenanceTest, SearchesRunInOrderWithHeadings) {
    settings_.OldLogsDelete = 1;
    settings_.OldLogsDeleteDays = 7;
    settings_.OldLogsZIP = 1;
    settings_.OldMailDelete = 1;
    settings_.OldMailDeleteDays = 9;
    settings_.ArchivZIP = 1;
    Publish();
    const int before = LogRingIndex;
    HandleOldLogFiles();
    const auto ring = LogRingTexts();
    const std::vector<std::string> lines(ring.begin() + before, ring.end());
    const std::string done = "Die Suche wurde abgeschlossen";
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Es wird nach alten unkomprimierten Protokolldateien zum loeschen gesucht die aelter als 7 "
                  "Tage sind",
                  done,
                  "Es wird nach alten komprimierten Protokolldateien zum loeschen gesucht die aelter als 7 "
                  "Tage sind",
                  done,
                  "Es wird nach alten Protokolldateien zum komprimieren gesucht",
                  done,
                  "Es wird nach alten komprimierten Emails zum loeschen gesucht die aelter als 9 Tage sind",
                  done,
                  "Es wird nach alten unkomprimierten Emails zum loeschen gesucht die aelter als 9 Tage sind",
                  done,
                  "Es wird nach zu komprimierenden Emails gesucht",
                  done,
                  "",
              }));
}

// Day logs go into "yymmdd.zip" whatever their age; the current one is never touched; a
// second log of a day already packed is added beside the first, never over it.
TEST_F(MaintenanceTest, PacksDayLogsIntoDayZips) {
    settings_.OldLogsZIP = 1;
    Publish();
    const std::string current = logDir_ + Day(0) + ".log";
    const std::string yesterday = logDir_ + Day(1) + ".log";
    const std::string old = logDir_ + Day(400) + ".log";
    WriteFile(yesterday, "first");
    WriteFile(old, "old");
    HandleOldLogFiles();

    const std::string zip = logDir_ + Day(1) + ".zip";
    EXPECT_FALSE(fs::exists(yesterday));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(Entry(zip, Day(1) + ".log"), "first");
    EXPECT_EQ(Entry(logDir_ + Day(400) + ".zip", Day(400) + ".log"), "old");
    EXPECT_TRUE(fs::exists(current));
    EXPECT_FALSE(fs::exists(logDir_ + Day(0) + ".zip"));
    EXPECT_TRUE(LoggedExactly("Die Datei '" + yesterday + "' wird in '" + zip + "' komprimiert"));
    EXPECT_TRUE(LoggedExactly("Das Archiv '" + zip + "' wurde erfolgreich erstellt"));
    EXPECT_TRUE(LoggedExactly("Die Datei '" + yesterday + "' wird geloescht"));
    EXPECT_TRUE(LoggedExactly("Die Datei '" + yesterday + "' wurde erfolgreich geloescht"));

    // The same day's log once more (a restored copy, a clock set back).
    WriteFile(yesterday, "second");
    HandleOldLogFiles();
    EXPECT_FALSE(fs::exists(yesterday));
    EXPECT_EQ(Entry(zip, Day(1) + ".log"), "first");
    EXPECT_EQ(Entry(zip, Day(1) + " (2).log"), "second");
    EXPECT_EQ(Entry(zip, Day(1) + " (3).log"), "<missing>");
}

// Archive day folders, today's too, become "yymmdd.zip" and are removed; mails of the
// same day that come later go into the same ZIP; a folder that still holds something
// after packing stays, and what stays is named.
TEST_F(MaintenanceTest, PacksArchiveDayFolders) {
    settings_.ArchivZIP = 1;
    Publish();
    const std::string today = archiveDir_ + Day(0);
    const std::string withSub = archiveDir_ + Day(2);
    const std::string empty = archiveDir_ + Day(3);
    fs::create_directories(today);
    fs::create_directories(withSub + "/sub");
    fs::create_directories(empty);
    WriteFile(today + "/a.eml", "mail a");
    WriteFile(today + "/a.info", "info a");
    WriteFile(today + "/.ini.lock", "");  // the write layer's lock file holds no data
    WriteFile(withSub + "/x.eml", "mail x");
    WriteFile(withSub + "/sub/y.eml", "mail y");
    HandleOldLogFiles();

    EXPECT_FALSE(fs::exists(today));
    EXPECT_EQ(Entry(today + ".zip", "a.eml"), "mail a");
    EXPECT_EQ(Entry(today + ".zip", "a.info"), "info a");
    EXPECT_EQ(Entry(today + ".zip", ".ini.lock"), "<missing>");
    EXPECT_TRUE(LoggedExactly("Die Dateien '" + today + "/*.*' werden in '" + today + ".zip' komprimiert"));
    EXPECT_TRUE(LoggedExactly("Die Dateien '" + today + "/*.*' wurden erfolgreich geloescht"));

    EXPECT_EQ(Entry(withSub + ".zip", "x.eml"), "mail x");
    EXPECT_EQ(Entry(withSub + ".zip", "y.eml"), "<missing>");
    EXPECT_FALSE(fs::exists(withSub + "/x.eml"));
    EXPECT_EQ(ReadFile(withSub + "/sub/y.eml"), "mail y");
    EXPECT_EQ(CountInRing("Das Verzeichniss '" + withSub + "/' konnte nicht geloescht werden ("), 1);
    EXPECT_EQ(CountInRing(": 'sub')"), 1);
    EXPECT_FALSE(LoggedExactly("Die Dateien '" + withSub + "/*.*' wurden erfolgreich geloescht"));

    // Nothing to pack: no archive, and the folder goes.
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(empty + ".zip"));

    // The afternoon's mails of the same day.
    fs::create_directories(today);
    WriteFile(today + "/a.eml", "mail a later");
    WriteFile(today + "/b.eml", "mail b");
    HandleOldLogFiles();
    EXPECT_FALSE(fs::exists(today));
    EXPECT_EQ(Entry(today + ".zip", "a.eml"), "mail a");
    EXPECT_EQ(Entry(today + ".zip", "a (2).eml"), "mail a later");
    EXPECT_EQ(Entry(today + ".zip", "b.eml"), "mail b");
}

// A clean-up that stopped between packing and deleting (its archives are on disk and
// every packed file is still there) packs nothing twice at the next start: the files the
// archives hold are only deleted; one of a packed name with other content is added beside.
TEST_F(MaintenanceTest, InterruptedPackingIsNotPackedTwice) {
    settings_.OldLogsZIP = 1;
    settings_.ArchivZIP = 1;
    Publish();
    const std::string folder = archiveDir_ + Day(1);
    const std::string log = logDir_ + Day(1) + ".log";
    const std::map<std::string, std::string> files = {{folder + "/a.eml", "mail a"},
                                                      {folder + "/a.info", "info a"},
                                                      {folder + "/b.eml", "mail b"},
                                                      {log, "day log"}};
    fs::create_directories(folder);
    for (const auto& [path, content] : files) WriteFile(path, content);
    HandleOldLogFiles();
    ASSERT_FALSE(fs::exists(folder));

    // What the stop left: the same files once more, one of them changed since.
    fs::create_directories(folder);
    for (const auto& [path, content] : files) WriteFile(path, content);
    WriteFile(folder + "/a.info", "info a, changed");
    HandleOldLogFiles();

    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(log));
    const std::string zip = folder + ".zip";
    EXPECT_EQ(Entry(zip, "a.eml"), "mail a");
    EXPECT_EQ(Entry(zip, "b.eml"), "mail b");
    EXPECT_EQ(Entry(zip, "a.info"), "info a");
    EXPECT_EQ(Entry(zip, "a (2).info"), "info a, changed");
    EXPECT_EQ(Entry(zip, "a (2).eml"), "<missing>");
    EXPECT_EQ(Entry(zip, "b (2).eml"), "<missing>");
    EXPECT_EQ(Entry(logDir_ + Day(1) + ".zip", Day(1) + ".log"), "day log");
    EXPECT_EQ(Entry(logDir_ + Day(1) + ".zip", Day(1) + " (2).log"), "<missing>");
    EXPECT_TRUE(LoggedExactly("2 Datei(en) standen bereits unveraendert im Archiv '" + zip +
                              "' und wurden nicht erneut hinzugefuegt"));
    EXPECT_TRUE(LoggedExactly("Die Dateien '" + folder + "/*.*' wurden erfolgreich geloescht"));
    EXPECT_EQ(CountInRing("konnte nicht"), 0);
}

// An existing archive that cannot be read stays byte for byte, nothing packed into it is
// deleted, and the failure is an error 3140 with its notice.
TEST_F(MaintenanceTest, DamagedArchiveIsLeftAloneAndNothingDeleted) {
    settings_.OldLogsZIP = 1;
    settings_.ArchivZIP = 1;
    Publish();
    static const char kHead[] = "PK\x03\x04 not really a zip \x00\xff";
    const std::string garbage = std::string(kHead, sizeof kHead - 1) + std::string(300, 'g');
    const std::string logZip = logDir_ + Day(1) + ".zip";
    const std::string archiveZip = archiveDir_ + Day(1) + ".zip";
    const std::string folder = archiveDir_ + Day(1);
    WriteFile(logZip, garbage);
    WriteFile(archiveZip, garbage);
    WriteFile(logDir_ + Day(1) + ".log", "log");
    fs::create_directories(folder);
    WriteFile(folder + "/m.eml", "mail");
    HandleOldLogFiles();

    EXPECT_EQ(ReadFile(logZip), garbage);
    EXPECT_EQ(ReadFile(archiveZip), garbage);
    EXPECT_EQ(ReadFile(logDir_ + Day(1) + ".log"), "log");
    EXPECT_EQ(ReadFile(folder + "/m.eml"), "mail");
    EXPECT_EQ(CountInRing("Die Komprimierung ist fehlgeschlagen ("), 2);
    EXPECT_EQ(CountInRing("erfolgreich"), 0);
    EXPECT_EQ(CountInRing("geloescht"), 0);
    EXPECT_EQ(CountNotices("Die Komprimierung ist fehlgeschlagen"), 2);
    // The temporary archive of the failed attempt is gone too.
    for (const auto& entry : fs::directory_iterator(archiveDir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// Packing one file, or a narrower pattern: only what the archive holds is deleted.
TEST_F(MaintenanceTest, CompressByFilterDeletesOnlyWhatWasPacked) {
    const std::string folder = dir_ / "pack";
    fs::create_directories(folder);
    WriteFile(folder + "/one.txt", "one");
    WriteFile(folder + "/two.txt", "two");
    WriteFile(folder + "/m.EML", "mail");

    // Without delete-after everything stays.
    CompressByFilter(dir_ / "keep.zip", folder + "/one.txt", 0);
    EXPECT_EQ(Entry(dir_ / "keep.zip", "one.txt"), "one");
    EXPECT_TRUE(fs::exists(folder + "/one.txt"));

    // A single file: only that file goes.
    CompressByFilter(dir_ / "single.zip", folder + "/one.txt", 1);
    EXPECT_EQ(Entry(dir_ / "single.zip", "one.txt"), "one");
    EXPECT_FALSE(fs::exists(folder + "/one.txt"));
    EXPECT_TRUE(fs::exists(folder + "/two.txt"));
    EXPECT_TRUE(LoggedExactly("Die Datei '" + folder + "/one.txt' wurde erfolgreich geloescht"));

    // A pattern: the file it does not match keeps the folder.
    CompressByFilter(dir_ / "mails.zip", folder + "/*.eml", 1);
    EXPECT_EQ(Entry(dir_ / "mails.zip", "m.EML"), "mail");
    EXPECT_EQ(Entry(dir_ / "mails.zip", "two.txt"), "<missing>");
    EXPECT_FALSE(fs::exists(folder + "/m.EML"));
    EXPECT_EQ(ReadFile(folder + "/two.txt"), "two");
    EXPECT_EQ(CountInRing("Das Verzeichniss '" + folder + "/' konnte nicht geloescht werden ("), 1);
    EXPECT_EQ(CountInRing(": 'two.txt')"), 1);

    // A file that is not there: an error, and no archive is made.
    CompressByFilter(dir_ / "none.zip", folder + "/missing.txt", 1);
    EXPECT_FALSE(fs::exists(dir_ / "none.zip"));
    EXPECT_EQ(CountInRing("Die Komprimierung ist fehlgeschlagen ("), 1);
}

}  // namespace
