/*
 * Derives every folder and file path of the program from one program folder; FromProgramDir fills
 * the whole struct in one pass and Folders lists the sub-folders to create.
 */
#include "foundation/Paths.h"

Paths Paths::FromProgramDir(std::string programDir) {
    // Ensures the trailing slash every path below relies on: "/opt/z" gives "/opt/z/Queue/"; an
    // empty folder becomes "/".
    if (programDir.empty() || programDir.back() != '/') programDir += '/';
    Paths p;
    p.ProgramDir = programDir;
    p.QueueDir = programDir + "Queue/";
    p.QueueTempDir = programDir + "Queue/Temp/";
    p.QueueQueueDir = programDir + "Queue/Queue/";
    p.QueueBadDir = programDir + "Queue/Bad/";
    p.QueueArchivDir = programDir + "Queue/Archiv/";
    p.DebugDir = programDir + "Debug/";
    p.LogDir = programDir + "Log/";
    p.MailInfoDir = programDir + "MailInfo/";

    // File names are joined directly to the folder, which already ends in "/".
    p.ConfigFileName = programDir + "zorvan.Config";
    p.InfoFileName = programDir + "zorvan.Info";
    p.StatisticFileName = programDir + "zorvan.Statistic";
    p.LogRingFileName = programDir + "zorvan.log";
    p.ErrorLogFileName = programDir + "zorvan.ErrorLog";
    p.MailLogFileName = programDir + "zorvan.MailLog";
    p.LanguageFileName = programDir + "zorvan.language";
    p.CrashDetectFileName = programDir + "zorvan.CrashDetect";
    p.StatusFileName = programDir + "zorvan.Status";
    p.KeyFileName = programDir + "zorvan.Key";
    p.ControlSocketName = programDir + "zorvan.control";
    p.InstanceLockFileName = programDir + "zorvan.lock";
    return p;
}

std::vector<std::string> Paths::Folders() const {
    // "Queue/" before its sub-folders, so each can be made with one mkdir.
    return {QueueDir,       QueueTempDir, QueueQueueDir, QueueBadDir,
            QueueArchivDir, DebugDir,     LogDir,        MailInfoDir};
}
