// The service control manager of this system: install, remove, start, stop and query the
// service, and hand it control codes.
//
// Two backends, chosen when the manager is made:
//   - systemd, where it runs: the service is a unit file; start and stop go through
//     `systemctl --no-block`, so the caller polls the state as it did with Windows;
//   - direct, where it does not: the service is a record file in the program folder;
//     start spawns the program detached; nothing restarts it after a failure and nothing
//     starts it at boot (the record keeps the automatic-start flag for such a helper).
// Under both the control codes and the status query go over the control socket
// (ControlSocket.h); the service is never signalled as a whole unit, since that would
// also hit an external program it runs at the time. Commands are started without a
// shell, `systemctl` from PATH.
//
// Every operation returns "" on success or an error text: a German system text where the
// system gives one, the Windows service-manager text where Windows would have failed the
// same way (the service exists, is not installed, was not started), or what failed in a
// `systemctl` run.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ControlSocket.h"

namespace platform {

// Control codes as the Windows service control manager numbers them.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;
constexpr uint32_t kServiceControlPop = 128;   // fetch every mailbox now
constexpr uint32_t kServiceControlSmtp = 129;  // send the queue now

// Set in the environment of a service started by a service manager: "systemd" or
// "direct". A run without arguments serves as the service only when it is set.
constexpr const char* kServiceManagerVariable = "ZORVAN_SERVICE_MANAGER";

// The texts of the Windows failures this layer reproduces.
extern const char* const kServiceExistsText;        // already installed
extern const char* const kServiceNotInstalledText;  // not installed
extern const char* const kServiceNotActiveText;     // not running
extern const char* const kServiceRunningText;       // already running
extern const char* const kServiceNoControlText;     // runs, but takes no control now
extern const char* const kServiceNoAnswerText;      // its control socket took the request but did not answer

struct ServiceManagerOptions {
    std::string serviceName = "ZorvanService";
    std::string recordFile;     // direct: the service record ("zorvan.Service")
    std::string controlSocket;  // the service's control socket ("zorvan.control")
    std::string lockFile;       // the service's instance lock ("zorvan.lock")
    std::string unitDir = "/etc/systemd/system/";
    std::string systemdMarker = "/run/systemd/system";  // exists where systemd runs
    std::string systemctl = "systemctl";                // a bare name is searched in PATH
    int commandTimeoutMs = 60000;                       // one systemctl run
    int socketTimeoutMs = 3000;                         // one control-socket exchange
};

// "direct" or "systemd" in this variable chooses the backend instead of the detection.
constexpr const char* kServiceBackendVariable = "ZORVAN_SERVICE_BACKEND";

// The options for a program folder (ending with "/"): record, socket and lock in it; the
// backend as kServiceBackendVariable says, if set.
ServiceManagerOptions DefaultServiceManagerOptions(const std::string& programDir);

// Lower-case state texts for people ("stopped", "start pending", "running", "stop pending",
// "unknown").
const char* ServiceStateText(ServiceState state);

class ServiceManager {
  public:
    enum class Backend { Systemd, Direct };

    // Opens the manager: picks the backend by whether systemd runs.
    explicit ServiceManager(ServiceManagerOptions options);

    Backend GetBackend() const { return backend_; }
    const ServiceManagerOptions& Options() const { return options_; }

    // The unit file's name ("zorvanservice.service") and path.
    std::string UnitName() const;
    std::string UnitPath() const;

    // The unit file's text for a program path and description (exposed for tests).
    static std::string UnitFileText(const std::string& programPath, const std::string& description);

    // Installs the service with automatic start. An installed service fails with
    // kServiceExistsText and is left as it is.
    std::string CreateService(const std::string& programPath, const std::string& description);

    // "" when the service is installed, else kServiceNotInstalledText.
    std::string OpenService() const;

    // Removes the service. The caller stops it first: while it is not known to be stopped,
    // this fails with kServiceRunningText and the service stays installed.
    std::string DeleteService();

    // Asks for a start and returns at once; the caller polls the state.
    std::string StartService();

    // Hands a control code to the service and sets *state to the state it reports. STOP
    // returns at once (the state is then STOP_PENDING); the caller polls.
    std::string ControlService(uint32_t code, ServiceState* state);

    // The service's state. A control socket that takes the request and does not answer in
    // time gives kServiceNoAnswerText with Unknown. Nobody on the socket: under systemd what systemd
    // says; directly, stopped only when nobody listens on the socket and nobody holds the
    // instance lock, else Unknown (a service that is busy, starting or stopping).
    std::string QueryServiceStatus(ServiceState* state);

  private:
    std::string Systemctl(const std::string& verb, bool noBlock, std::string* output = nullptr);
    std::string SystemdState(ServiceState* state);
    std::string StartDirect();
    int SocketStatus(ServiceState* state, std::string* errorText);
    ServiceState UnansweredState(int socketError) const;

    ServiceManagerOptions options_;
    Backend backend_;
};

}  // namespace platform
