// Tells a service manager (systemd's notify protocol) about the service's state, without
// libsystemd: one datagram to the socket named in $NOTIFY_SOCKET.
#pragma once

#include <string>

namespace platform {

// Sends `state` (e.g. "READY=1", "STOPPING=1", "STATUS=...") to $NOTIFY_SOCKET: a file
// path, or an abstract socket name when it starts with "@". False when the variable is
// unset or unusable or the datagram could not be sent (errno says why; EINVAL for an
// unusable variable), so the caller can run the same way with and without systemd.
bool SystemdNotify(const std::string& state);

// The same to the socket `socketName` (a value taken from $NOTIFY_SOCKET earlier: the
// service removes the variable before it starts any program of its own).
bool SystemdNotify(const std::string& socketName, const std::string& state);

}  // namespace platform
