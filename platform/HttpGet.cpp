#include "platform/HttpGet.h"

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/KitError.h"
#include "platform/Text.h"

namespace platform {
namespace {

constexpr long kMaxRedirects = 5;
constexpr size_t kRawResponseBytes = 512;

std::once_flag initOnce;
bool initOk = false;

struct Transfer {
    std::string body;
    bool tooLarge = false;
    std::string statusLine;  // of the last response
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > kHttpMaxBodySize - t->body.size()) {
        t->body.append(data, kHttpMaxBodySize - t->body.size());
        t->tooLarge = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // Every response of a redirect chain starts with its status line; keep the last.
    if (line.starts_with("HTTP/")) {
        t->statusLine.assign(TrimSet(line, "\r\n").substr(0, 200));
    }
    return n;
}

// libcurl calls this about once a second even while nothing arrives; non-zero ends the
// transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abortFlag = static_cast<const std::atomic<int>*>(user);
    return abortFlag->load() != 0 ? 1 : 0;
}

constexpr std::string_view kStoppedText = "Stopped on request";

bool StartsWithTagName(std::string_view text, size_t at) {
    const std::string_view rest = text.substr(at);
    return StartsWithIgnoringCase(rest, "ERROR") || StartsWithIgnoringCase(rest, "RAWRESPONSE");
}

// Text from a server goes inside our tags: control characters become blanks (the
// reader folds them into one line anyway) and a "<" that would open or close one of
// our tags becomes "[", so the server's text cannot end or fake a part.
std::string ServerText(std::string_view text, size_t limit) {
    if (text.size() > limit) {
        text = text.substr(0, limit);
        // Do not end inside a UTF-8 sequence.
        size_t lead = text.size();
        while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            const auto c = static_cast<unsigned char>(text[lead - 1]);
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (text.size() - (lead - 1) < length) text = text.substr(0, lead - 1);
        }
    }
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (IsAsciiControl(c)) {
            out[i] = ' ';
        } else if (c == '<') {
            size_t at = i + 1;
            if (at < out.size() && out[at] == '/') ++at;
            if (StartsWithTagName(out, at)) out[i] = '[';
        }
    }
    return out;
}

// The scheme of a URL as libcurl's own parser reads it (as the transfer sees it),
// lower case; "" when it cannot be read.
std::string SchemeOf(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* scheme = nullptr;
    std::string text;
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        text = AsciiLowerCopy(scheme);
    }
    curl_free(scheme);
    return text;
}

HttpGetResult Failure(HttpGetResult result, std::string_view reason, std::string_view raw = {}) {
    result.ok = false;
    result.body.clear();
    result.errorText = KitErrorText(reason, raw);
    return result;
}

// The request's time-outs in seconds; 0 or less takes the default.
struct TimeLimits {
    int connect;
    int read;
    int total;
};

// Sets every option of the request; false when libcurl refused one.
bool SetRequestOptions(CURL* h, const std::string& url, const TimeLimits& limits,
                       const std::atomic<int>* abortFlag, Transfer& transfer, char* errorBuffer) {
    const long connectTimeout = limits.connect > 0 ? limits.connect : 15;
    const long readTimeout = limits.read > 0 ? limits.read : 15;
    const long totalTimeout = limits.total > 0 ? limits.total : kHttpTotalLimitSeconds;
    bool setUp = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // Redirects are followed here, step by step: libcurl's own following checks each step
    // against the schemes allowed at the start, so http -> https -> http would pass.
    setUp = setUp && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeout) == CURLE_OK;
    // A read time-out, not a cap on the whole transfer: below 1 byte/s for that long.
    setUp = setUp && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, readTimeout) == CURLE_OK;
    // A server that trickles a byte now and then passes the read time-out; this ends it.
    // The redirects that follow get what is left of it.
    setUp = setUp && curl_easy_setopt(h, CURLOPT_TIMEOUT, totalTimeout) == CURLE_OK;
    // libcurl reads its built-in bundle, not the variables OpenSSL's default paths read
    // (the mail clients trust through those): hand them over when set.
    if (const char* file = getenv("SSL_CERT_FILE"); file && *file)
        setUp = setUp && curl_easy_setopt(h, CURLOPT_CAINFO, file) == CURLE_OK;
    if (const char* dir = getenv("SSL_CERT_DIR"); dir && *dir)
        setUp = setUp && curl_easy_setopt(h, CURLOPT_CAPATH, dir) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_USERAGENT, "Zorvan") == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK;
    setUp = setUp && curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    if (abortFlag) {
        setUp = setUp && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK;
        setUp = setUp && curl_easy_setopt(h, CURLOPT_XFERINFODATA,
                                          const_cast<std::atomic<int>*>(abortFlag)) == CURLE_OK;
        setUp = setUp && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    return setUp;
}

}  // namespace

bool HttpGlobalInit() {
    std::call_once(initOnce, [] {
        // libcurl is told to leave signals alone; a peer that went away must give EPIPE.
        signal(SIGPIPE, SIG_IGN);
        initOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    });
    return initOk;
}

HttpGetResult HttpGet(const std::string& url, int connectTimeoutSeconds, int readTimeoutSeconds,
                      const std::atomic<int>* abortFlag, int totalTimeoutSeconds) {
    HttpGetResult result;
    if (!HttpGlobalInit()) return Failure(result, "libcurl could not be initialised");
    if (url.empty()) return Failure(result, "No URL given");
    if (abortFlag && abortFlag->load() != 0) return Failure(result, kStoppedText);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Failure(result, "libcurl could not be initialised");
    CURL* h = curl.get();

    Transfer transfer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    if (!SetRequestOptions(h, url, {connectTimeoutSeconds, readTimeoutSeconds, totalTimeoutSeconds},
                           abortFlag, transfer, errorBuffer))
        return Failure(result, "libcurl refused an option");

    const auto start = std::chrono::steady_clock::now();
    const auto totalLimit =
        std::chrono::seconds(totalTimeoutSeconds > 0 ? totalTimeoutSeconds : kHttpTotalLimitSeconds);
    bool overTls = SchemeOf(url) == "https";
    CURLcode code = CURLE_OK;
    for (long redirects = 0;; ++redirects) {
        code = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
        char* location = nullptr;
        if (code != CURLE_OK || result.status < 300 || result.status > 399 ||
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
            break;
        const std::string next = location;
        const std::string scheme = SchemeOf(next);
        if (scheme != "http" && scheme != "https")
            return Failure(result, "A redirect to another scheme than http or https was refused: " +
                                       ServerText(scheme.empty() ? next : scheme, 200));
        // Once on TLS, no step may leave it.
        if (overTls && scheme == "http")
            return Failure(result, "A redirect from https to http was refused: " + ServerText(next, 200));
        if (redirects >= kMaxRedirects)
            return Failure(result, "Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            totalLimit - (std::chrono::steady_clock::now() - start));
        if (left.count() <= 0) return Failure(result, "The redirects took longer than the time limit");
        overTls = overTls || scheme == "https";
        transfer = Transfer{};
        errorBuffer[0] = '\0';
        if (curl_easy_setopt(h, CURLOPT_URL, next.c_str()) != CURLE_OK ||
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) != CURLE_OK)
            return Failure(result, "libcurl refused an option");
    }

    const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.tooLarge);
    if (code == CURLE_ABORTED_BY_CALLBACK) return Failure(result, kStoppedText);
    if (!answered) {
        std::string reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        if (reason.empty()) reason = "libcurl error " + std::to_string(static_cast<int>(code));
        return Failure(result, ServerText(reason, 1000));
    }
    if (result.status < 200 || result.status > 299) {
        std::string reason = transfer.statusLine.empty() ? "HTTP status " + std::to_string(result.status)
                                                         : ServerText(transfer.statusLine, 200);
        return Failure(result, reason, ServerText(transfer.body, kRawResponseBytes));
    }
    if (transfer.tooLarge)
        return Failure(result, "The answer is larger than " + std::to_string(kHttpMaxBodySize) + " bytes");

    result.ok = true;
    result.body = std::move(transfer.body);
    return result;
}

}  // namespace platform
