#include "service/CrashDetection.h"

// Placeholder until crash detection is built: no handler yet.
void InstallCrashExceptionFilter() {}
