// The service control of a program folder. Both programs build their service manager from
// these options, so they never disagree on the service's name, its unit or its record.
#pragma once

#include <string>

#include "platform/ServiceControl.h"

// The options for the service of `programDir` (ending with "/"): the name of message 5000,
// record, control socket and lock in the folder, the backend as the layer chooses it.
platform::ServiceManagerOptions ServiceManagerOptionsFor(const std::string& programDir);
