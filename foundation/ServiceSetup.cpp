/*
 * Takes the platform defaults for the folder and overrides only the service name, read from
 * message 5000.
 */
#include "foundation/ServiceSetup.h"

#include "foundation/MessageTexts.h"

platform::ServiceManagerOptions ServiceManagerOptionsFor(const std::string& programDir) {
    platform::ServiceManagerOptions options = platform::DefaultServiceManagerOptions(programDir);
    options.serviceName = GetMessageText(5000);
    return options;
}
