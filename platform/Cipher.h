// Password encryption for the configuration file, on OpenSSL.
//
// AES-256-GCM with a key derived from the secret text by SHA-256, a random 12-byte IV
// per encryption and the 16-byte tag; the stored form is the hex text (upper case) of
// IV, ciphertext and tag. GCM refuses a wrong key or a changed text instead of
// "decrypting" it into garbage.
//
// Failures come back as text in the KitErrorText form (<ERROR>reason</ERROR>).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Encrypts `plain` into hex text. False with `errorText` set on failure (an empty secret
// is refused); `hexOut` is set only on success.
bool EncryptToHex(std::string_view secret, std::string_view plain, std::string& hexOut,
                  std::string& errorText);

// Decrypts hex text made by EncryptToHex with the same secret. False with `errorText`
// set when the text is no such hex text, or was made with another secret or changed;
// `plainOut` is set only on success.
bool DecryptFromHex(std::string_view secret, std::string_view hex, std::string& plainOut,
                    std::string& errorText);

}  // namespace platform
