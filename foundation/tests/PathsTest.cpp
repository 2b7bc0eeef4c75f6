/*
 * Checks that Paths::FromProgramDir derives every folder and file name from one program folder,
 * with or without a trailing slash, keeping blanks in the name. GetFolderOfPath gives the folder
 * with its slash. For a program in the root, the derived folders start at "/" with no doubled
 * slash.
 */
#include <gtest/gtest.h>

#include "foundation/FileRoutines.h"
#include "foundation/Paths.h"

TEST(Paths, EveryPathFromTheProgramFolderBlanksKept) {
    // Both spellings of the folder must give the same ProgramDir, ending in exactly one slash.
    for (const std::string root : {"/opt/zorvan mail/bin", "/opt/zorvan mail/bin/"}) {
        const Paths p = Paths::FromProgramDir(root);
        const std::string dir = "/opt/zorvan mail/bin/";
        EXPECT_EQ(p.ProgramDir, dir);
        EXPECT_EQ(p.QueueDir, dir + "Queue/");
        EXPECT_EQ(p.QueueTempDir, dir + "Queue/Temp/");
        EXPECT_EQ(p.QueueQueueDir, dir + "Queue/Queue/");
        EXPECT_EQ(p.QueueBadDir, dir + "Queue/Bad/");
        EXPECT_EQ(p.QueueArchivDir, dir + "Queue/Archiv/");
        EXPECT_EQ(p.DebugDir, dir + "Debug/");
        EXPECT_EQ(p.LogDir, dir + "Log/");
        EXPECT_EQ(p.MailInfoDir, dir + "MailInfo/");
        EXPECT_EQ(p.ConfigFileName, dir + "zorvan.Config");
        EXPECT_EQ(p.InfoFileName, dir + "zorvan.Info");
        EXPECT_EQ(p.StatisticFileName, dir + "zorvan.Statistic");
        EXPECT_EQ(p.LogRingFileName, dir + "zorvan.log");
        EXPECT_EQ(p.ErrorLogFileName, dir + "zorvan.ErrorLog");
        EXPECT_EQ(p.MailLogFileName, dir + "zorvan.MailLog");
        EXPECT_EQ(p.LanguageFileName, dir + "zorvan.language");
        EXPECT_EQ(p.CrashDetectFileName, dir + "zorvan.CrashDetect");
        EXPECT_EQ(p.StatusFileName, dir + "zorvan.Status");
        EXPECT_EQ(p.KeyFileName, dir + "zorvan.Key");
        EXPECT_EQ(p.ControlSocketName, dir + "zorvan.control");
    }
}

TEST(Paths, ProgramInTheRootFolder) {
    EXPECT_EQ(GetFolderOfPath("/Zorvan_Service"), "/");
    EXPECT_EQ(Paths::FromProgramDir(GetFolderOfPath("/Zorvan_Service")).QueueTempDir, "/Queue/Temp/");
    EXPECT_EQ(GetFolderOfPath("/opt/a b/Zorvan_Service"), "/opt/a b/");
}
