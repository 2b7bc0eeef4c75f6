#include "foundation/PasswordCipher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FileRoutines.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "platform/Cipher.h"
#include "platform/DurableFile.h"
#include "platform/Text.h"

namespace {

// A key file holds a short secret; anything larger is not one.
constexpr size_t kMaxKeySize = kTextWidth - 1;

// Creates the key file with the default secret unless it exists. The content is written
// and synced under a temporary name, then linked into place: link() fails with EEXIST
// when another program was first, and then its key stays. The folder's write lock is held
// while the temporary file exists, so the service's start-up clean-up leaves it alone.
std::string CreateKeyFile(const std::string& keyFileName) {
    const platform::FolderWriteLock lock(platform::FolderOf(keyFileName));
    if (!lock.Locked()) return GetSystemErrorText(errno);
    std::string temp;
    const int fd = platform::CreateTempFile(keyFileName, temp, 0600);
    if (fd < 0) return GetSystemErrorText(errno);
    const std::string content = DefaultPasswordKey() + "\n";
    bool ok = platform::WriteAll(fd, content) && fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && link(temp.c_str(), keyFileName.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        error = errno;
    }
    unlink(temp.c_str());
    if (!ok) return GetSystemErrorText(error);
    platform::SyncFolder(platform::FolderOf(keyFileName));
    return "";
}

}  // namespace

std::string KeyFileNameFor(const std::string& configFileName) {
    return platform::FolderOf(configFileName) + "zorvan.Key";
}

std::string DefaultPasswordKey() {
    const std::string first = "Qk7vRz2";
    const std::string second = "mW9xTa4";
    const std::string third = "Lp3Hn8s";
    return first.substr(1, 3) + second.substr(2, 3) + third.substr(3, 3);
}

std::string BuildPasswordKey(ConfigStructTag& config, const std::string& keyFileName) {
    config.PasswordKey.clear();
    if (access(keyFileName.c_str(), F_OK) != 0 && errno == ENOENT) {
        const std::string error = CreateKeyFile(keyFileName);
        if (!error.empty()) {
            return "Die Schluesseldatei '" + keyFileName + "' konnte nicht angelegt werden (" + error + ")";
        }
    }
    struct stat st {};
    std::string content;
    // ReadFileToString refuses an empty file; that case is "no key", not a read error.
    if (stat(keyFileName.c_str(), &st) != 0 || st.st_size > 0) {
        const std::string error = ReadFileToString(keyFileName, content);
        if (!error.empty()) {
            return "Die Schluesseldatei '" + keyFileName + "' konnte nicht gelesen werden (" + error + ")";
        }
    }
    const std::string secret(platform::TrimSet(content));
    if (secret.empty()) return "Die Schluesseldatei '" + keyFileName + "' enthaelt keinen Schluessel";
    if (secret.size() > kMaxKeySize) return "Die Schluesseldatei '" + keyFileName + "' ist zu gross";
    config.PasswordKey = secret;
    return "";
}

std::string CryptPassword(const std::string& input, std::string& output, int mode,
                          const std::string& secret) {
    std::string result;
    std::string error;
    const bool ok = mode == 1 ? platform::EncryptToHex(secret, input, result, error)
                              : platform::DecryptFromHex(secret, input, result, error);
    if (!ok) return GetErrorTextFromXml(error);
    output = result;
    return "";
}
