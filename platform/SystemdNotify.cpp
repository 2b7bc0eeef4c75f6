/*
 * Sends one notify datagram to a service manager's socket. The one-argument form only reads the
 * socket name from NOTIFY_SOCKET and passes it on. The two-argument form checks the name, builds a
 * Unix socket address from it and sends the state text as a single datagram over a fresh
 * close-on-exec socket.
 */
#include "platform/SystemdNotify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/KeepErrno.h"

namespace platform {

bool SystemdNotify(const std::string& state) {
    const char* variable = getenv("NOTIFY_SOCKET");
    if (!variable) {
        errno = ENOENT;
        return false;
    }
    return SystemdNotify(std::string(variable), state);
}

bool SystemdNotify(const std::string& name, const std::string& state) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract names may be as long as sun_path; paths need their NUL.
    const bool abstract = !name.empty() && name[0] == '@';
    // A name needs at least two characters and a leading '/' or '@'. sun_path is zeroed above, so
    // a path must leave one byte for its NUL while an abstract name may fill it: with a 108-byte
    // sun_path, a 108-byte "@name" passes and a 108-byte path gets EINVAL.
    if (name.size() < 2 || (!abstract && name[0] != '/') || name.size() > sizeof address.sun_path ||
        (!abstract && name.size() == sizeof address.sun_path)) {
        errno = EINVAL;
        return false;
    }
    memcpy(address.sun_path, name.data(), name.size());
    if (abstract) address.sun_path[0] = '\0';
    // The abstract length counts exactly the name's bytes, its leading NUL standing for the '@'; a
    // path's length also counts the terminating NUL.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent;
    // A send interrupted by a signal is retried, so EINTR never reaches the caller.
    do {
        sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    const bool ok = sent == static_cast<ssize_t>(state.size());
    if (!ok && sent >= 0) errno = EMSGSIZE;  // a datagram goes whole or not at all
    KeepErrno keep;
    close(fd);
    return ok;
}

}  // namespace platform
