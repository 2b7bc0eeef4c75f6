// The password cipher of the configuration file. Both programs use the same secret, kept
// in the key file "zorvan.Key" in the program folder (mode 0600), so a password stored by
// one program is readable by the other.
#pragma once

#include <string>

#include "foundation/ConfigRecords.h"

// The key file that belongs to a configuration file: "zorvan.Key" in its folder.
std::string KeyFileNameFor(const std::string& configFileName);

// Puts the secret from `keyFileName` into config.PasswordKey. A missing key file is
// created with the default secret first (atomically: a temporary file linked into place,
// so two programs starting at once never read half a key nor overwrite one). The content
// is used trimmed of blanks and line ends. Returns "" or the error text; an unreadable or
// empty key file is an error and leaves PasswordKey empty, never a usable empty secret.
std::string BuildPasswordKey(ConfigStructTag& config, const std::string& keyFileName);

// The default secret: three pieces of three held texts, joined at run time.
std::string DefaultPasswordKey();

// Mode 1 encrypts `input` into hex text; any other mode decrypts hex text into the
// password. Returns "" and sets `output` on success; else the cipher's error text in one
// line, and `output` stays as it was.
std::string CryptPassword(const std::string& input, std::string& output, int mode, const std::string& secret);
