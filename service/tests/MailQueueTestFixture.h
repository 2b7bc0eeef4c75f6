// The fixture of the queue's tests: a temporary program folder with one outgoing server, and
// the pairs of Queue/Temp as storing writes them.
#pragma once

#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/ProcessState.h"
#include "foundation/ServiceClock.h"
#include "platform/Ini.h"
#include "service/HistoryFiles.h"
#include "service/MailQueue.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

inline const char* const kMailText =
    "From: a@example.test\r\nTo: x@example.test\r\nSubject: Hallo\r\n\r\nText\r\n";

class MailQueueTest : public ServiceTestFixture {
  protected:
    MailQueueTest() : ServiceTestFixture("zorvan queue") {}
    void SetUp() override {
        ServiceTestFixture::SetUp();
        ExternList.clear();
        POPList.clear();
        SMTPStructTag server;
        server.id = 1;
        server.Description = "Out";
        server.Server = "127.0.0.1";
        server.Domain = "example.test";
        ConfigStructTag settings;
        settings.Postmaster = "pm@example.test";
        PublishConfig(settings, {server});
        BeginHistoryRun();
        today_ = FormatLocalTime(time(nullptr), "%y%m%d");
    }
    void TearDown() override {
        // Nothing queued may reach the next test's folder.
        CommitIncomingMails();
        SetServiceClock({});
        ServiceTestFixture::TearDown();
    }

    // How many ring entries of the type's word ("Fehler", "Warnung") hold `part`; from the
    // file, so a child process's entries count too.
    int CountLogged(const std::string& type, const std::string& part) {
        platform::IniForget(ProgramPaths.LogRingFileName);
        int count = 0;
        for (int i = 0; i < 1000; ++i) {
            const std::string e = LogRingLine(i);
            const std::string rest = e.substr(e.find('|') + 1);
            if (rest.starts_with(type + "|") && rest.find(part) != std::string::npos) ++count;
        }
        return count;
    }

    // An incoming pair in Queue/Temp as storing writes it.
    void MakePair(const std::string& base, const char* stage, const std::string& server = "pop.example.test",
                  const std::string& sendTo = "x@example.test y@example.test") {
        POPStructTag record;
        record.Description = server == "unknown" ? "unknown" : "Box";
        record.Server = server;
        record.Username = "jo";
        record.SentToType = 1;
        record.SendToAdress = sendTo;
        const std::string info = Temp(base + ".info");
        ASSERT_EQ(WritePOPStruct(ConfigStructTag{}, 0, record, info, PasswordStorage::Omitted), 1);
        ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Download", "1", info));
        if (stage) {
            ASSERT_TRUE(platform::WritePrivateProfileString("Status", "Stage", stage, info));
        }
        WriteFile(Temp(base + ".EML"), kMailText);
    }

    std::string Archived(const std::string& name) {
        return ProgramPaths.QueueArchivDir + today_ + "/" + name;
    }
    std::string Bad(const std::string& name) { return ProgramPaths.QueueBadDir + today_ + "/" + name; }
    static bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
    static std::string Value(const std::string& section, const std::string& key, const std::string& file) {
        return platform::GetPrivateProfileString(section, key, "<none>", 1024, file);
    }
    // The names in a folder without the INI layer's lock file, sorted; none for a missing folder.
    static std::vector<std::string> ListFolder(const std::string& folder) {
        return NamesIn(folder, [](const std::string& name) { return !platform::IsInternalFileName(name); });
    }

    std::string today_;
};
