#include "service/CrashDetection.h"

// Not built yet: no handler, no reports.
void InstallCrashExceptionFilter() {}
void SendCrashReports(bool /*crashed*/) {}
