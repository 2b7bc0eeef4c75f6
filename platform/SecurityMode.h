// The security modes of a mail connection, as the records store them and the clients take them.
#pragma once

namespace platform {

// Security modes, in mailbox records and clients alike.
constexpr int kSecurityPlain = 0;
constexpr int kSecuritySsl = 1;       // TLS from the first byte
constexpr int kSecurityStartTls = 2;  // TLS started on the plain connection

}  // namespace platform
