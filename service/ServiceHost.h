// The service host: the control handler, the service's states, and the dispatcher thread
// that takes the control signals and serves the control socket.
//
// Signals: SIGTERM and SIGINT stop the service (code 1), SIGUSR1 is code 128 (fetch every
// mailbox now), SIGUSR2 code 129 (send now). They are blocked in every thread and taken
// synchronously by the dispatcher, so no code runs in a signal handler.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ControlSocket.h"

// Blocks the control signals (and SIGHUP) in the calling thread. Called first thing in
// main, before any thread exists, so that every thread inherits the mask.
void BlockControlSignals();

// The state the service reports now.
platform::ServiceState CurrentServiceState();

// Takes one control code. Never waits: it sets the requests the loop applies and queues
// its log lines for the loop's thread.
void ServiceCtrlHandler(uint32_t code);

// The service thread: reports start pending and running, runs the loop until a stop,
// then reports stop pending and stopped.
void ServiceMain();

// Serves as the service: ServiceMain on a thread of its own, the dispatcher (signals and
// the control socket `socketPath`) on the calling thread, until the service has stopped.
// `notifySocket` is systemd's notify socket ("" when systemd did not start us).
void RunServiceDispatcher(const std::string& socketPath, const std::string& notifySocket);

// "console": as the service, with ServiceMain on the calling thread: the same signals and
// control socket (fetch now, send now, status); SIGTERM and SIGINT stop it cleanly.
void RunConsole(const std::string& socketPath);
