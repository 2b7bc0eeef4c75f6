// Zorvan_Service: the relay service program.
#include <cstdio>
#include <ctime>

#include "foundation/FileRoutines.h"
#include "foundation/ProcessState.h"
#include "platform/HttpGet.h"
#include "service/CrashDetection.h"

int main() {
    // The program folder is the data folder; it is where this executable lies.
    const std::string programDir = GetModuleFolder();
    if (programDir.empty()) {
        std::fprintf(stderr, "Zorvan_Service: the program folder cannot be determined\n");
        return -1;
    }
    const std::string error = InitProcessState(programDir, time(nullptr));
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    InstallCrashExceptionFilter();
    // libcurl wants its global set-up once, before any thread uses it.
    platform::HttpGlobalInit();
    return 0;
}
