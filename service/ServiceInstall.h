// Adding the service to the service manager and removing it ("install", "uninstall").
#pragma once

#include <string>

// Each returns "" on success or the error text.
std::string InstallService();
std::string UninstallService();
