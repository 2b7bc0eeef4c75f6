#include "service/ServiceInstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "foundation/FileRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/ServiceSetup.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceControl.h"

namespace {

platform::ServiceManager OpenManager() {
    return platform::ServiceManager(ServiceManagerOptionsFor(ProgramPaths.ProgramDir));
}

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Whether this run holds the instance lock, taken at the first call that finds it free; the
// ring positions are read anew then, since the service may have written since this start.
bool HoldsLogRings() {
    static platform::InstanceLock lock(ProgramPaths.InstanceLockFileName);
    if (lock.Held()) return true;
    if (!lock.Acquire()) return false;
    {
        std::lock_guard guard(LogFileLock);
        LogRingIndex = ReadRingIndex(ProgramPaths.LogRingFileName);
        ErrorLogRingIndex = ReadRingIndex(ProgramPaths.ErrorLogFileName);
        MailLogRingIndex = ReadRingIndex(ProgramPaths.MailLogFileName);
    }
    SetLogRingsWritten(true);
    return true;
}

}  // namespace

void LogInstallLine(const std::string& text) {
    if (HoldsLogRings()) {
        AddInfoToLog(kLogInformation, text, kMsgNone,
                     text.empty() ? EventLog::FromType : EventLog::Information);
    } else if (!text.empty()) {
        ReportServiceEvent(text, kEventInformation, 1001);
    }
}

std::string InstallService() {
    platform::ServiceManager manager = OpenManager();
    const std::string programPath = GetModulePath();
    if (programPath.empty())
        return FormatText("Fehler beim Erstellen des Dienste (%s)", GetSystemErrorText(errno).c_str());
    const std::string error = manager.CreateService(programPath, GetMessageText(5002));
    if (!error.empty()) return FormatText("Fehler beim Erstellen des Dienste (%s)", error.c_str());
    LogInstallLine("Der Dienst wurde installiert");
    // The event source needs no registration: the events go to syslog.
    return "";
}

std::string UninstallService() {
    platform::ServiceManager manager = OpenManager();
    std::string error = manager.OpenService();
    if (!error.empty()) return FormatText("Fehler beim Zugriff auf den Dienste (%s)", error.c_str());
    platform::ServiceState state = platform::ServiceState::Stopped;
    error = manager.QueryServiceStatus(&state);
    if (!error.empty()) return FormatText("Fehler beim Zugriff auf den Dienste (%s)", error.c_str());

    const bool running = state != platform::ServiceState::Stopped;
    if (running) {
        Print("Stoppen des Dienstes ");
        error = manager.ControlService(platform::kServiceControlStop, &state);
        // A service that ended meanwhile is what the stop was for.
        if (!error.empty() && state != platform::ServiceState::Stopped)
            return FormatText("Fehler beim beenden des Dienstes (%s)", error.c_str());
        bool stopped = false;
        for (int i = 0; i < 10 && !stopped; ++i) {
            Print(".");
            sleep(1);
            stopped = manager.QueryServiceStatus(&state).empty() && state == platform::ServiceState::Stopped;
        }
        Print("\n");
        if (!stopped) return "Der Dienst konnte nicht beendet werden";
    }
    error = manager.DeleteService();
    // Only now: taking the instance lock for the line would keep the manager from removing
    // the service.
    if (running) LogInstallLine("Der Dienst wurde deinstalliert");
    if (!error.empty()) return FormatText("Fehler beim Loeschen des Dienstes (%s)", error.c_str());
    return "";
}
