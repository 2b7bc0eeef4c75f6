// Adding the service to the service manager and removing it ("install", "uninstall").
#pragma once

#include <string>

// Each returns "" on success or the error text.
std::string InstallService();
std::string UninstallService();

// A log line of an install or uninstall run (an empty line too). The log rings are the
// running service's: the line reaches them only while this run can hold the program
// folder's instance lock (kept until the process ends), at the rings' positions of that
// moment; otherwise a non-empty line goes to syslog only. Call SetLogRingsWritten(false)
// before the run logs anything.
void LogInstallLine(const std::string& text);
