// The security modes of a mail connection, as the records store them and the clients take them.
#pragma once

namespace platform {

// Security modes, in mailbox records and clients alike.
constexpr int kSecurityPlain = 0;
constexpr int kSecuritySsl = 1;       // TLS from the first byte
constexpr int kSecurityStartTls = 2;  // TLS started on the plain connection

// The mode a stored value stands for: kSecuritySsl and kSecurityStartTls as they are, any
// other value plain.
constexpr int ConnectSecurity(int stored) {
    return stored == kSecuritySsl || stored == kSecurityStartTls ? stored : kSecurityPlain;
}

}  // namespace platform
