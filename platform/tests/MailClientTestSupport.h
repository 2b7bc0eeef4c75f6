// What the tests of the mail clients share: short time-outs, repeated lines, the TLS
// failures, and a certificate authority the client trusts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/MailKit.h"
#include "testsupport/FakeServer.h"

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string Text(int code) { return std::to_string(code) + " " + platform::KitErrorString(code); }

// `line` and CRLF, `count` times.
inline std::string RepeatedLine(const std::string& line, size_t count) {
    std::string text;
    text.reserve((line.size() + 2) * count);
    for (size_t i = 0; i < count; ++i) text.append(line).append("\r\n");
    return text;
}

// A TLS start that failed with a code of its own. Against a plain server that greets at
// once, the greeting may arrive before the ClientHello goes out (plain data before TLS)
// or after it (a failed handshake); both are right.
inline bool IsTlsFailure(int code) {
    return code == platform::kKitTlsHandshakeFailed || code == platform::kKitPlainDataBeforeTls ||
           code == platform::kKitCertificateInvalid;
}

// Short time-outs, so that a server that stops answering costs a second.
template <class Client>
void Prepare(Client& client, int port) {
    client.SetPort(port);
    client.SetConnectTimeout(3);
    client.SetReceiveTimeout(1);
}

// Fixture for the cases that need a server certificate the client trusts.
class WithTestCa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ca_ = new testsupport::TestCa; }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    static inline testsupport::TestCa* ca_ = nullptr;
};
