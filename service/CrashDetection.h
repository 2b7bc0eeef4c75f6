// Crash detection of the service.
#pragma once

// Installs the handler that writes the crash file when the process crashes.
void InstallCrashExceptionFilter();
