// Crash detection of the service.
#pragma once

// Installs the handler that writes the crash file when the process crashes.
void InstallCrashExceptionFilter();

// At the first configuration load of a run: after a crash (`crashed`) the crash notice,
// then the crash files, by mail to the maker's report address.
void SendCrashReports(bool crashed);
