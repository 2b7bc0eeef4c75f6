// Zorvan_Service: the relay service program.
#include <sys/resource.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/FileRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/ProcessState.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/HttpGet.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceControl.h"
#include "service/CrashDetection.h"
#include "service/ServiceHost.h"
#include "service/ServiceInstall.h"
#include "service/ServiceLoop.h"

namespace {

// What a service manager sets in the environment of the service it starts. They are
// taken and removed before any thread or program starts: a program the service runs
// must not believe it was started by the service manager.
struct ManagerEnvironment {
    bool managed = false;
    std::string notifySocket;
};

ManagerEnvironment TakeManagerEnvironment() {
    ManagerEnvironment environment;
    for (const char* name : {platform::kServiceManagerVariable, "NOTIFY_SOCKET", "INVOCATION_ID"}) {
        if (getenv(name)) environment.managed = true;
    }
    if (const char* socket = getenv("NOTIFY_SOCKET")) environment.notifySocket = socket;
    for (const char* name : {platform::kServiceManagerVariable, "NOTIFY_SOCKET", "INVOCATION_ID"})
        unsetenv(name);
    return environment;
}

// One service (or console run) per program folder. False when another holds it; the
// reason is printed and reported.
bool TakeInstanceLock(platform::InstanceLock& lock) {
    if (lock.Acquire()) {
        // The run's first durable step: a crash in any later step of the start is reported.
        // Only the holder of the lock may clean the folders: no other run may meet its writes.
        MarkRunStarted();
        RemoveStaleTempFilesAtStart();
        return true;
    }
    const std::string text =
        errno == EWOULDBLOCK ? FormatText("Der Dienst wird in diesem Verzeichnis bereits ausgefuehrt ('%s')",
                                          ProgramPaths.ProgramDir.c_str())
                             : FormatText("Die Sperrdatei '%s' konnte nicht geoeffnet werden (%s)",
                                          lock.Path().c_str(), GetSystemErrorText(errno).c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
    ReportServiceEvent(text, kEventError, 1001);
    return false;
}

int InstallOrUninstall(bool install) {
    // Beside a running service the rings are its own (LogInstallLine).
    SetLogRingsWritten(false);
    const std::string error = install ? InstallService() : UninstallService();
    std::string line;
    if (!error.empty())
        line = FormatText(install ? "Der Dienst konnte nicht erfolgreich installiert werden (%s)"
                                  : "Der Dienst konnte nicht erfolgreich diinstalliert werden (%s)",
                          error.c_str());
    else
        line = install ? "Der Dienst wurde erfolgreich installiert"
                       : "Der Dienst wurde erfolgreich deinstalliert";
    LogInstallLine("");
    std::printf("%s\n", line.c_str());
    return error.empty() ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // No core file, whoever started us: it would hold the mailbox passwords. A crash is
    // reported by the crash file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Before anything can start a thread: every thread inherits the blocked signals, and
    // only the dispatcher takes them.
    BlockControlSignals();
    const ManagerEnvironment environment = TakeManagerEnvironment();

    StopRequested = 0;
    ServiceLoopRunning = 0;
    // The program folder is the data folder; it is where this executable lies.
    const std::string programDir = GetModuleFolder();
    if (programDir.empty()) {
        std::fprintf(stderr, "Zorvan_Service: the program folder cannot be determined\n");
        return -1;
    }
    // A folder that cannot be made is reported by the first configuration load.
    InitProcessState(programDir, time(nullptr));
    ReportConfigErrors = 1;
    DebugFileCounter = 0;
    InstallCrashExceptionFilter();
    // libcurl wants its global set-up once, before any thread uses it.
    platform::HttpGlobalInit();

    int exitCode = 0;
    const char* argument = argc > 1 ? argv[1] : nullptr;
    if (!argument) {
        std::printf("Dieses Programm ist ein Dienst und kann nicht direkt gestartet werden.\n");
        std::fflush(stdout);
        if (environment.managed) {
            platform::InstanceLock lock(ProgramPaths.InstanceLockFileName);
            if (TakeInstanceLock(lock))
                RunServiceDispatcher(ProgramPaths.ControlSocketName, environment.notifySocket);
            else
                exitCode = -1;
        }
    } else if (EqualsIgnoringCase(argument, "install")) {
        exitCode = InstallOrUninstall(true);
    } else if (EqualsIgnoringCase(argument, "uninstall")) {
        exitCode = InstallOrUninstall(false);
    } else if (EqualsIgnoringCase(argument, "console")) {
        SetLogConsoleOutput(true);
        // Lines appear as they are logged, also when the console is a pipe or a file.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        platform::InstanceLock lock(ProgramPaths.InstanceLockFileName);
        if (TakeInstanceLock(lock))
            RunConsole(ProgramPaths.ControlSocketName);
        else
            exitCode = -1;
    } else {
        std::printf("Unbekannter Parameter\n\nGueltige Paramter sind 'install' und 'uninstall'\n\n");
        exitCode = -1;
    }
    // Ring entries still waiting in memory (install, uninstall, a refused start).
    FlushLogRings();
    std::fflush(stdout);
    closelog();
    return exitCode;
}
