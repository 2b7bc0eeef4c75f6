// The program folder and every folder and file path formed from it. The program folder
// is also the data folder; both programs use these names, in this one spelling.
#pragma once

#include <string>
#include <vector>

struct Paths {
    // Folders, each ending in "/".
    std::string ProgramDir;
    std::string QueueDir;
    std::string QueueTempDir;
    std::string QueueQueueDir;
    std::string QueueBadDir;
    std::string QueueArchivDir;
    std::string DebugDir;
    std::string LogDir;
    std::string MailInfoDir;

    // Files in the program folder.
    std::string ConfigFileName;
    std::string InfoFileName;
    std::string StatisticFileName;
    std::string LogRingFileName;
    std::string ErrorLogFileName;
    std::string MailLogFileName;
    std::string LanguageFileName;
    std::string CrashDetectFileName;
    std::string StatusFileName;        // progress file, read by the configuration program
    std::string KeyFileName;           // password-cipher secret, mode 0600
    std::string ControlSocketName;     // the service's control socket
    std::string InstanceLockFileName;  // held by the one running service of this folder

    // All paths below `programDir` (a trailing "/" is added when missing).
    static Paths FromProgramDir(std::string programDir);

    // The eight folders below the program folder, in the order they are created.
    std::vector<std::string> Folders() const;
};
