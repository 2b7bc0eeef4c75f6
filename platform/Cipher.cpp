/*
 * Encrypts and decrypts short texts with AES-256-GCM through OpenSSL's EVP interface and turns the
 * binary result into hex text and back. EncryptToHex builds one buffer of IV, ciphertext and tag
 * and hexes it; DecryptFromHex unhexes that buffer, splits it at the fixed IV and tag sizes and
 * lets the final GCM step check the tag. Both derive the key from the secret the same way, and
 * both turn OpenSSL failures into error text through Failure.
 */
#include "platform/Cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/KitError.h"

namespace platform {
namespace {

constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
// A password is short; anything this large is not one of ours.
constexpr size_t kMaxPlainSize = 64 * 1024;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// SHA-256 always gives 32 bytes, the key size AES-256 needs, whatever the length of the secret.
std::array<unsigned char, 32> KeyOf(std::string_view secret) {
    std::array<unsigned char, 32> key{};
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key.data());
    return key;
}

// Takes only the first queued OpenSSL error for the text, then clears the queue so a later failure
// does not report this one.
std::string Failure(std::string_view what) {
    std::string reason(what);
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        reason += " (";
        reason += buffer;
        reason += ")";
    }
    ERR_clear_error();
    return KitErrorText(reason);
}

std::string ToHex(const std::vector<unsigned char>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each pair of digits gives one byte, high digit first: "A3" gives 10 << 4 | 3 = 163. Odd length
// or any non-hex digit fails, and either case of letter is accepted.
bool FromHex(std::string_view hex, std::vector<unsigned char>& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.resize(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace

bool EncryptToHex(std::string_view secret, std::string_view plain, std::string& hexOut,
                  std::string& errorText) {
    if (secret.empty()) {
        errorText = KitErrorText("No secret key for the password cipher");
        return false;
    }
    // This bound also keeps plain.size() far below INT_MAX for the int cast in EVP_EncryptUpdate.
    if (plain.size() > kMaxPlainSize) {
        errorText = KitErrorText("Text too long to encrypt");
        return false;
    }
    const auto key = KeyOf(secret);
    // GCM writes exactly as many ciphertext bytes as it reads, so 5 plain bytes give 12 + 5 + 16 =
    // 33 bytes, or 66 hex digits.
    std::vector<unsigned char> out(kIvSize + plain.size() + kTagSize);
    if (RAND_bytes(out.data(), kIvSize) != 1) {
        errorText = Failure("No random bytes for the initialisation vector");
        return false;
    }
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The chain stops at the first failing step. The IV length is set before the key and IV are
    // given, and the IV passed in is the random first 12 bytes of out, so it is stored alongside
    // the ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvSize + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kIvSize + plain.size()) !=
            1) {
        errorText = Failure("Encryption failed");
        return false;
    }
    hexOut = ToHex(out);
    return true;
}

bool DecryptFromHex(std::string_view secret, std::string_view hex, std::string& plainOut,
                    std::string& errorText) {
    if (secret.empty()) {
        errorText = KitErrorText("No secret key for the password cipher");
        return false;
    }
    std::vector<unsigned char> in;
    // Refuses hex longer than 2 * (12 + 65536 + 16) = 131128 digits before decoding it, matching
    // the encryption limit.
    if (hex.size() > 2 * (kIvSize + kMaxPlainSize + kTagSize) || !FromHex(hex, in)) {
        errorText = KitErrorText("The encrypted text is no hex text");
        return false;
    }
    // 28 bytes is the smallest valid input: IV and tag around an empty ciphertext.
    if (in.size() < kIvSize + kTagSize) {
        errorText = KitErrorText("The encrypted text is too short");
        return false;
    }
    const auto key = KeyOf(secret);
    const size_t cipherSize = in.size() - kIvSize - kTagSize;
    std::vector<unsigned char> plain(cipherSize + 1);
    std::array<unsigned char, kTagSize> tag{};
    // The tag must be handed to the context before EVP_DecryptFinal_ex, which is where it is
    // checked.
    std::copy(in.end() - kTagSize, in.end(), tag.begin());
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, in.data() + kIvSize,
                          static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
        errorText = Failure("Decryption failed");
        return false;
    }
    // A tag mismatch shows only here. The OpenSSL queue is cleared and a fixed text given instead,
    // since a wrong key and a changed text cannot be told apart.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &finalLength) != 1) {
        ERR_clear_error();
        errorText = KitErrorText("Decryption failed: wrong key or changed text");
        return false;
    }
    // Only the bytes the cipher actually wrote are kept.
    plainOut.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(length + finalLength));
    return true;
}

}  // namespace platform
