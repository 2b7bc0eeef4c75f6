#include "service/ServiceInstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/FileRoutines.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/ServiceSetup.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/ServiceControl.h"

namespace {

platform::ServiceManager OpenManager() {
    return platform::ServiceManager(ServiceManagerOptionsFor(ProgramPaths.ProgramDir));
}

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

std::string InstallService() {
    platform::ServiceManager manager = OpenManager();
    const std::string programPath = GetModulePath();
    if (programPath.empty())
        return FormatText("Fehler beim Erstellen des Dienste (%s)", GetSystemErrorText(errno).c_str());
    const std::string error = manager.CreateService(programPath, GetMessageText(5002));
    if (!error.empty()) return FormatText("Fehler beim Erstellen des Dienste (%s)", error.c_str());
    AddInfoToLog(kLogInformation, "Der Dienst wurde installiert", 0, kEventInformation, 1);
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

    if (state != platform::ServiceState::Stopped) {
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
        AddInfoToLog(kLogInformation, "Der Dienst wurde deinstalliert", 0, kEventInformation, 1);
    }
    error = manager.DeleteService();
    if (!error.empty()) return FormatText("Fehler beim Loeschen des Dienstes (%s)", error.c_str());
    return "";
}
