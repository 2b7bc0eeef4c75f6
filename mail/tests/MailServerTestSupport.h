// Shared by the tests of the mail clients against the real servers of tests/servers/.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

// The trust store variables as they were before the test: TestServers::TrustCa() sets them
// for the whole process, and all tests of a binary may run in one process.
class TrustStoreGuard {
  public:
    TrustStoreGuard() : file_(Get("SSL_CERT_FILE")), dir_(Get("SSL_CERT_DIR")) {}
    ~TrustStoreGuard() {
        Restore("SSL_CERT_FILE", file_);
        Restore("SSL_CERT_DIR", dir_);
    }
    TrustStoreGuard(const TrustStoreGuard&) = delete;
    TrustStoreGuard& operator=(const TrustStoreGuard&) = delete;

    // Only the system's trust store, which does not know the test CA.
    static void TrustSystemOnly() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }

  private:
    static std::optional<std::string> Get(const char* name) {
        const char* value = getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void Restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> file_, dir_;
};

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Where a byte-exact comparison fails, without printing megabytes.
inline std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "equal";
    const auto around = [i](const std::string& s) {
        const size_t from = i < 20 ? 0 : i - 20;
        // Appended piece by piece: g++ 12 at -O2 warns falsely (-Wrestrict) on "x" + string.
        std::string quoted(1, '"');
        if (from < s.size()) quoted += s.substr(from, 60);
        quoted += '"';
        return quoted;
    };
    return "sizes " + std::to_string(got.size()) + " (got) and " + std::to_string(want.size()) +
           " (wanted), first difference at byte " + std::to_string(i) + ": got " + around(got) + ", wanted " +
           around(want);
}

// A short message text with its line breaks and NUL bytes written out ("\r", "\n" and a
// real line break, "\0"), so that a comparison shows where two texts differ.
inline std::string Visible(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n\n";
        } else if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}
