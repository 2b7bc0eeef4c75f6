// The security modes of a mail connection, as the records store them and the clients take them.
#pragma once

namespace platform {

// Security modes, in mailbox records and clients alike. What a record's stored value stands for
// is the records' rule (MailboxSecurity, SmtpConnectionOf in foundation/ConfigRecords.h); a client
// given another number connects in plain text.
constexpr int kSecurityPlain = 0;
constexpr int kSecuritySsl = 1;       // TLS from the first byte
constexpr int kSecurityStartTls = 2;  // TLS started on the plain connection

}  // namespace platform
