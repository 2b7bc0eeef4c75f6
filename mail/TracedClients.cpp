/*
 * Implements ClientTrace, the per-client protocol trace, plus the checks run before a connect.
 * Each hook returns at once when no log is enabled. The masking and body-limit states set in the
 * header decide how much of each block is written. ServerFault and LoginFault trim their inputs
 * into the out-parameters and return "" or a short fault text.
 */
#include "mail/TracedClients.h"

#include <algorithm>

#include "foundation/TextRoutines.h"
#include "platform/Text.h"

namespace {

// At most 255 bytes are shown; a NUL ends the copy, and it and every later shown
// position appear as "~".
std::string Shown(const char* data, long n) {
    // A negative length gives an empty copy, and anything past 255 bytes is dropped.
    const size_t count = static_cast<size_t>(std::clamp<long>(n, 0, 255));
    std::string shown(data, count);
    const auto nul = shown.find('\0');
    if (nul != std::string::npos) std::fill(shown.begin() + static_cast<long>(nul), shown.end(), '~');
    return shown;
}

}  // namespace

std::string ClientTrace::SaveToFile(const std::string& fileName) {
    return log_ ? log_->SaveToFile(fileName) : "";
}

void ClientTrace::Replace(const std::string& from, const std::string& to) {
    if (log_) log_->Replace(from, to);
}

void ClientTrace::Connecting(const std::string& host, int port, int securityMode) {
    if (!log_) return;
    std::string text = "Connect " + host + ":" + std::to_string(port);
    if (securityMode == platform::kSecurityStartTls) text += " (TLS)";
    if (securityMode == platform::kSecuritySsl) text += " (SSL)";
    log_->AddTraceLine("Acti:", text, ' ', true);
}

void ClientTrace::Disconnecting() {
    if (log_) log_->AddTraceLine("Acti:", "Disconnect", ' ', true);
}

void ClientTrace::SecurityError(const std::string& text) {
    if (log_) log_->AddTraceLine("Err :", text, ' ', true);
}

void ClientTrace::Sent(const char* data, long n) {
    if (!log_ || n < 0) return;
    std::string text;
    if (kind_ == Kind::Smtp) {
        // With masking_ at 1 one block is shown in clear, then it drops to 0, so later blocks
        // become stars until EndMasking sets -1.
        text = masking_ == 0 ? std::string(static_cast<size_t>(std::min<long>(n, 255)), '*') : Shown(data, n);
        if (masking_ == 1) masking_ = 0;
        if (n > 256) text += "... buffer cut";
    } else {
        text.assign(data, static_cast<size_t>(n));
        // Only the text up to the first NUL is kept.
        text = text.substr(0, text.find('\0'));
        // The password never reaches the trace, whether or not the login succeeds.
        if (text.rfind("PASS ", 0) == 0) text = "PASS [Password]";
    }
    log_->AddTraceLine("Send:", text, ' ', true);
}

void ClientTrace::Received(const char* data, long n, int flags) {
    if (!log_ || n < 0 || flags == platform::kRecvPeek) return;
    if (kind_ != Kind::Smtp && bodyLimit_ && bodyBudget_ <= 0) return;
    // Passing n - 1 drops the block's last byte from the line; a block of 0 bytes gives an empty
    // line.
    std::string text = Shown(data, n - 1);
    if (kind_ == Kind::Imap && n >= 256) text += "... buffer cut";
    if (kind_ != Kind::Smtp && bodyLimit_) {
        bodyBudget_ -= n;
        if (bodyBudget_ <= 0 && kind_ == Kind::Pop3) text += "... buffer cut";
    }
    log_->AddTraceLine("Recv:", text, ' ', true);
}

std::string ConnectFailureText(const std::string& host, int port, const std::string& reason) {
    return FormatText("Fehler beim verbinden zu \"%s\" auf Port %i (%s)", host.c_str(), port, reason.c_str());
}

std::string ServerFault(const std::string& host, int port, std::string& server) {
    // The out-parameter is set before any check, so callers get the trimmed host even on a fault.
    server = platform::TrimSet(host, " ");
    if (server.empty()) return "Empty hostname";
    // The client refuses a port beyond 65535 and would keep the one it had.
    if (port <= 0 || port > 65535) return "Invalid port";
    return "";
}

std::string LoginFault(const std::string& host, int port, const std::string& user, std::string& server,
                       std::string& login) {
    std::string fault = ServerFault(host, port, server);
    if (!fault.empty()) return fault;
    login = platform::TrimSet(user, " ");
    return login.empty() ? "Empty Username" : "";
}
