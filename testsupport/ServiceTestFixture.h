// The base of the tests that run the service's parts in a temporary program folder, the
// readers of the log ring, and the child process that ends at a crash step.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "mail/CentralLog.h"
#include "platform/Ini.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

extern char** environ;

// Entry `index` of the log ring as written: "<time>|<type>|<text>".
inline std::string LogRingLine(int index) {
    FlushLogRings();
    return platform::GetPrivateProfileString("Log", std::to_string(index), "", 8192,
                                             ProgramPaths.LogRingFileName);
}

// The log ring's entries as "<type>|<text>", oldest first.
inline std::vector<std::string> LogRingEntries() {
    std::vector<std::string> entries;
    for (int i = 0; i < LogRingIndex; ++i) {
        const std::string e = LogRingLine(i);
        entries.push_back(e.substr(e.find('|') + 1));
    }
    return entries;
}

// The log ring's texts, oldest first, without time and type.
inline std::vector<std::string> LogRingTexts() {
    std::vector<std::string> entries;
    for (int i = 0; i < LogRingIndex; ++i) {
        const std::string e = LogRingLine(i);
        const size_t second = e.find('|', e.find('|') + 1);
        entries.push_back(e.substr(second + 1));
    }
    return entries;
}

// How many of `lines` hold `part`.
inline int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != line.npos; }));
}

// A test on a program folder of its own. The INI layer forgets what earlier tests cached,
// event reports go nowhere, and postmaster notices are recorded in `notices_` instead of
// sent; TearDown puts the default senders and an empty configuration back, so nothing of
// one test reaches the next.
class ServiceTestFixture : public ::testing::Test {
  protected:
    // What `notices_` keeps of a notice.
    enum class NoticeText { Subject, SubjectAndBody };

    explicit ServiceTestFixture(const std::string& folderPrefix, NoticeText kept = NoticeText::Subject)
        : dir_(folderPrefix), kept_(kept) {}

    void SetUp() override { UseProgramFolder(time(nullptr)); }
    void TearDown() override {
        SetEventReportSink({});
        SetServiceMailSender({});
        PublishConfig(ConfigStructTag{}, {});
    }

    // The process state on the test's folder, started at `now`.
    void UseProgramFolder(time_t now) {
        FlushLogRings();  // a restart on the same folder reads the rings' "current"
        platform::IniForgetAll();
        InitProcessState(dir_.Path(), now);
        SetEventReportSink([](int, const std::string&) {});
        SetServiceMailSender([this](const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string& subject, const std::string& body) {
            notices_.push_back(kept_ == NoticeText::Subject ? subject : subject + "\n" + body);
            return std::string();
        });
    }

    // A small tmpfs of `size` over the queue with its folders made again, to run out of disk
    // space there: "" or why it could not be mounted.
    static std::string MountSmallQueue(MountGuard& mount, const std::string& size) {
        const std::string error = mount.Mount("size=" + size + ",mode=0700");
        if (!error.empty()) return error;
        for (const std::string* folder : {&ProgramPaths.QueueTempDir, &ProgramPaths.QueueQueueDir,
                                          &ProgramPaths.QueueBadDir, &ProgramPaths.QueueArchivDir}) {
            std::filesystem::create_directories(*folder);
        }
        return "";
    }

    static std::string Temp(const std::string& name) { return ProgramPaths.QueueTempDir + name; }
    // Today's day folder ("yymmdd/") in `folder`.
    static std::string DayFolder(const std::string& folder) {
        return folder + FormatLocalTime(time(nullptr), "%y%m%d") + "/";
    }

    // How many texts of the log ring hold `part`.
    static int CountInRing(const std::string& part) { return CountContaining(LogRingTexts(), part); }
    static bool Logged(const std::string& part) { return CountInRing(part) > 0; }
    // How many recorded notices hold `part`.
    int CountNotices(const std::string& part) const { return CountContaining(notices_, part); }
    bool Noticed(const std::string& part) const { return CountNotices(part) > 0; }

    // Runs the disabled test `test` ("Suite.DISABLED_Name") of this binary in a child process
    // on this test's folder (see UseParentFolder), ended at the crash step `step`; its exit
    // status (-1: not ended normally).
    int RunCrashChild(const std::string& test, const std::string& step) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("ZORVAN_TEST_CRASH_AT=")) env.emplace_back(*e);
        }
        env.push_back(std::string(kParentFolderVariable) + "=" + dir_.Path());
        env.push_back("ZORVAN_TEST_CRASH_AT=" + step);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The running binary even when a rebuild replaced the file meanwhile.
        std::string self = "/proc/self/exe";
        std::string also = "--gtest_also_run_disabled_tests";
        std::string filter = "--gtest_filter=" + test;
        std::vector<char*> argv{self.data(), also.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // In the child of RunCrashChild: the process state moves to the parent test's folder.
    // Call through ASSERT_NO_FATAL_FAILURE.
    void UseParentFolder() {
        const char* folder = getenv(kParentFolderVariable);
        ASSERT_NE(folder, nullptr);
        // The child ends with _exit at its crash step, so its own folder would stay behind.
        std::error_code ignored;
        std::filesystem::remove_all(dir_.Path(), ignored);
        platform::IniForgetAll();
        InitProcessState(folder, time(nullptr));
    }

    TempDir dir_;
    std::vector<std::string> notices_;

  private:
    static constexpr const char* kParentFolderVariable = "ZORVAN_TEST_PARENT_FOLDER";
    NoticeText kept_;
};
