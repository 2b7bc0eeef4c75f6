// One HTTP GET of a URL with libcurl: the body text of the answer, or an error text in
// the KitErrorText form (platform/KitError.h).
//
// Only http and https, also after a redirect (at most 5 are followed; once a step of the
// chain is https, no later step may be http); certificates and host names are verified against the system
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured, as OpenSSL's default paths read them); proxies
// from the environment (http_proxy, https_proxy, no_proxy) are honoured. Nothing is cached.
//
// With a TLS connection OpenSSL may write to a socket the server has closed, and libcurl
// is told to leave signals alone: HttpGlobalInit sets SIGPIPE to be ignored.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace platform {

// Larger answers are refused.
constexpr size_t kHttpMaxBodySize = 1024 * 1024;

// The longest a whole request may take by default, redirects included.
constexpr int kHttpTotalLimitSeconds = 60;

struct HttpGetResult {
    bool ok = false;
    long status = 0;        // the last HTTP status received, 0 when none
    std::string body;       // the whole body, untouched; only when ok
    std::string errorText;  // when !ok
};

// curl_global_init and SIGPIPE ignored, once per process. main calls it before any thread
// starts; HttpGet calls it too, so a program that forgets still works. False when libcurl could not
// be initialised (every HttpGet then fails).
bool HttpGlobalInit();

// GETs `url`. `connectTimeoutSeconds` bounds the connection set-up (name lookup, TCP
// and TLS handshake); `readTimeoutSeconds` is the longest time the transfer may go on
// without receiving data (strictly: below 1 byte per second over that time);
// `totalTimeoutSeconds` bounds the whole request, so a server that trickles data cannot
// hold the caller longer (0 or less: kHttpTotalLimitSeconds).
//
// Success: a final status of 2xx; `body` is the answer's body (up to kHttpMaxBodySize
// bytes). Failure, with `errorText`:
//   - no answer (connection refused, time-out, TLS or certificate error, refused
//     scheme, too many redirects): libcurl's error text inside <ERROR>;
//   - a final status other than 2xx: the status line ("HTTP/1.1 404 Not Found") inside
//     <ERROR> and the first 512 bytes of the body inside <RAWRESPONSE>, with
//     control characters as blanks and tag-like text defused, so the parts stay apart;
//   - a body larger than kHttpMaxBodySize;
//   - `abortFlag` non-zero before or during the transfer (checked at least once a
//     second, the connection set-up included): "Stopped on request".
HttpGetResult HttpGet(const std::string& url, int connectTimeoutSeconds = 15, int readTimeoutSeconds = 15,
                      const std::atomic<int>* abortFlag = nullptr,
                      int totalTimeoutSeconds = kHttpTotalLimitSeconds);

}  // namespace platform
