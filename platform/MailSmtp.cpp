#include "platform/MailSmtp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "platform/Text.h"

namespace platform {
namespace {

// RFC 5321 4.5.3.2.6: the reply to the final "." may take 10 minutes.
constexpr int kDataReplySeconds = 600;

// A server's challenge: padded Base64; blanks and line ends around it are no part of it.
bool DecodeChallenge(std::string_view text, std::string& out) {
    text = TrimSet(text);
    return text.size() % 4 == 0 && Base64Decode(text, out);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// RFC 5321 4.3.2: DATA is answered 354 when the server takes the text now; any other reply,
// a 250 too, means it does not.
constexpr int kDataGoAhead = 354;
bool IsDataCommand(const std::string& command) { return AsciiUpperCopy(FirstLine(command)) == "DATA"; }

// RFC 5321 allows no control character in a path, a tab neither.
bool HasControlCharacter(std::string_view address) {
    return std::any_of(address.begin(), address.end(), [](char c) { return IsAsciiControl(c); });
}

}  // namespace

std::string BadCharactersText(std::string_view command) {
    return "Command \"" + std::string(command) + "\" failed (" + KitErrorString(kKitBadCharacters) + ")";
}

SmtpClient::SmtpClient() {
    SetPort(25);
    SetConnectTimeout(5);
    SetReceiveTimeout(10);
}

int SmtpClient::ReadReplyCode(int timeoutSeconds) {
    replyLines_.clear();
    lastReplyText_.clear();
    lastReplyCode_ = 0;
    firstReplyLine_.clear();
    ForgetServerAnswer();
    // Without a whole reply, what is still on its way (the reply, or its rest) would be
    // read as the next command's: the connection is closed. A line that is no reply is
    // the server's answer all the same.
    const auto none = [this] {
        if (!firstReplyLine_.empty()) NoteServerAnswer(firstReplyLine_);
        SocketClose();
        return 0;
    };
    // The lines after the first are paced data, each within the receive time-out.
    struct EndPace {
        KitClient& client;
        ~EndPace() { client.EndPacedTransfer(); }
    } endPace{*this};
    size_t bytes = 0;
    for (int i = 0; i < kMaxSmtpReplyLines; ++i) {
        std::string line;
        if (bytes >= kMaxSmtpReplyBytes) return none();
        if (i == 1) BeginPacedTransfer();
        const int lineTimeout = i == 0 ? timeoutSeconds : 0;
        if (ReceiveLine(line, kMaxSmtpReplyBytes - bytes, lineTimeout) != kKitOk) return none();
        bytes += line.size();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!lastReplyText_.empty()) lastReplyText_ += ' ';
        lastReplyText_ += line;
        if (i == 0) firstReplyLine_ = line;  // whole: QuotedServerAnswer cuts it where it is quoted
        // Not a reply: no code, but its text is kept for the error.
        if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, IsDigit)) return none();
        replyLines_.push_back(line);
        if (line.size() < 4 || line[3] != '-') {
            const int code = std::stoi(line.substr(0, 3));
            if (code >= 400) NoteServerAnswer(firstReplyLine_);
            lastReplyCode_ = code;
            return code;
        }
    }
    return none();
}

int SmtpClient::ReadEhloReply(int& code) {
    code = ReadReplyCode();
    if (code < 200 || code > 299) return kKitHelloFailed;
    // Extension lines: "250-STARTTLS", "250 AUTH LOGIN PLAIN" (the first line is the greeting).
    for (size_t i = 1; i < replyLines_.size(); ++i) {
        const std::string words = replyLines_[i].size() > 4 ? replyLines_[i].substr(4) : std::string();
        size_t position = 0;
        std::vector<std::string> tokens;
        while (position < words.size()) {
            const size_t start = words.find_first_not_of(" \t", position);
            if (start == std::string::npos) break;
            const size_t end = std::min(words.find_first_of(" \t", start), words.size());
            tokens.push_back(words.substr(start, end - start));
            position = end;
        }
        if (tokens.empty()) continue;
        const std::string keyword = AsciiUpperCopy(tokens[0]);
        if (keyword == "STARTTLS") startTlsOffered_ = true;
        // "AUTH=LOGIN" is the old form some servers still send.
        if (keyword == "AUTH" || keyword.rfind("AUTH=", 0) == 0) {
            if (keyword.size() > 5) authMechanisms_.push_back(keyword.substr(5));
            for (size_t t = 1; t < tokens.size(); ++t) authMechanisms_.push_back(AsciiUpperCopy(tokens[t]));
        }
    }
    return kKitOk;
}

int SmtpClient::SendEhlo(const std::string& greetingName) {
    if (HasLineBreakOrNul(greetingName)) return kKitBadCharacters;
    if (SendString("EHLO " + greetingName + "\r\n") != kKitOk) return kKitHelloFailed;
    int code = 0;
    if (ReadEhloReply(code) == kKitOk) return kKitOk;
    if (code == 0) return kKitHelloFailed;  // no reply: the connection is gone
    // Refused: an old server that knows only HELO.
    if (SendString("HELO " + greetingName + "\r\n") != kKitOk) return kKitHelloFailed;
    code = ReadReplyCode();
    return code >= 200 && code < 400 ? kKitOk : kKitHelloFailed;
}

int SmtpClient::ConnectAndLogin(const std::string& host, const std::string& greetingName) {
    authMechanisms_.clear();
    startTlsOffered_ = false;
    if (IsConnected()) CloseSession();
    if (authEnabled_ && (HasLineBreakOrNul(user_) || HasLineBreakOrNul(password_))) {
        return OnResult(kKitBadCharacters);
    }

    // TLS is started here, not by the connect: in mode 2 only after the EHLO exchange.
    SetSecurityEnabled(false);
    int result = Connect(GetPort(), host, GetConnectTimeout());
    if (result == kKitOk && IsAborted()) result = kKitAborted;
    if (result != kKitOk) return OnResult(result);

    if (securityMode_ == kSecuritySsl) {
        result = StartTls();
        if (result != kKitOk) {
            SocketClose();
            return OnResult(result);
        }
    }
    const int greeting = ReadReplyCode();
    if (greeting == 0 || greeting >= 400) {
        const bool tooLong = greeting == 0 && LastError() == kKitLineTooLong;
        SocketClose();
        // A refusing greeting (554 "no service", 421 "busy") is the server's word, kept as
        // its answer; it is no time-out.
        if (greeting >= 400) return OnResult(kKitGreetingRefused);
        return OnResult(tooLong ? kKitLineTooLong : kKitTimedOut);
    }

    result = SendEhlo(greetingName);
    if (result != kKitOk) return OnResult(result);

    if (securityMode_ == kSecurityStartTls) {
        if (!startTlsOffered_) return OnResult(kKitHelloFailed);
        if (SendString("STARTTLS\r\n") != kKitOk) return OnResult(kKitSendFailed);
        const int code = ReadReplyCode();
        if (code < 200 || code > 299) return OnResult(kKitNoStartTls);
        result = StartTls();
        if (result != kKitOk) {
            SocketClose();
            return OnResult(result);
        }
        // What the server offered in plain text may have been changed on the way.
        authMechanisms_.clear();
        startTlsOffered_ = false;
        result = SendEhlo(greetingName);
        if (result != kKitOk) return OnResult(result);
    }

    if (authEnabled_) {
        OnAuthBegin();
        result = Authenticate();
        OnAuthEnd();
    }
    return OnResult(result);
}

int SmtpClient::Authenticate() {
    if (HasLineBreakOrNul(user_) || HasLineBreakOrNul(password_)) return kKitBadCharacters;
    const auto offered = [&](const char* mechanism) {
        return std::find(authMechanisms_.begin(), authMechanisms_.end(), mechanism) != authMechanisms_.end();
    };
    // Each step: send a line, expect the code; any other reply is the server's answer.
    const auto step = [&](const std::string& line, int expected) {
        if (SendString(line) != kKitOk) return false;
        const int code = ReadReplyCode();
        if (code != 0 && code != expected) NoteServerAnswer(firstReplyLine_);
        return code == expected;
    };
    if (offered("CRAM-MD5")) {
        if (!step("AUTH CRAM-MD5\r\n", 334)) return kKitLoginFailed;
        std::string challenge;
        if (!DecodeChallenge(lastReplyText_.size() > 4 ? lastReplyText_.substr(4) : "", challenge)) {
            SendString("*\r\n");
            ReadReplyCode();
            return kKitLoginFailed;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_md5(), password_.data(), static_cast<int>(password_.size()),
             reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            static const char* digits = "0123456789abcdef";
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 15];
        }
        return step(Base64Encode(user_ + " " + hex) + "\r\n", 235) ? kKitOk : kKitLoginFailed;
    }
    if (offered("LOGIN")) {
        if (!step("AUTH LOGIN\r\n", 334) || !step(Base64Encode(user_) + "\r\n", 334) ||
            !step(Base64Encode(password_) + "\r\n", 235)) {
            return kKitLoginFailed;
        }
        return kKitOk;
    }
    if (offered("PLAIN")) {
        // The secret goes on a line of its own, never on the AUTH line.
        if (!step("AUTH PLAIN\r\n", 334)) return kKitLoginFailed;
        const std::string credentials = std::string(1, '\0') + user_ + std::string(1, '\0') + password_;
        return step(Base64Encode(credentials) + "\r\n", 235) ? kKitOk : kKitLoginFailed;
    }
    // A server may keep its login for connections under STARTTLS.
    return startTlsOffered_ ? kKitLoginAfterStartTls : kKitNoLoginOffered;
}

std::string SmtpClient::CommandFailure(const std::string& command, int code, std::string_view expected) {
    // Without a code: why no reply came, or what came instead of one. A hostile server's
    // reply must not make an error text of megabytes: its first line, quoted and cut.
    std::string why = QuotedServerAnswer(firstReplyLine_);
    if (code == 0 && (LastError() != kKitOk || why.empty())) {
        why = KitErrorString(LastError() != kKitOk ? LastError() : kKitTimedOut);
    } else if (code != 0 && !expected.empty()) {
        why = std::string(expected) + " expected, the server answered: " + why;
    }
    return "Command \"" + command + "\" failed (" + why + ")";
}

std::string SmtpClient::SendCommand(const std::string& command) {
    // Named by its verb only: the rest is what must not reach a line.
    if (!IsOneCommandLine(command)) {
        const size_t verbEnd = command.find_first_of(std::string_view(" :\r\n\0", 5));
        return BadCharactersText(std::string_view(command).substr(0, verbEnd));
    }
    if (SendString(command) != kKitOk) return CommandFailure(FirstLine(command), 0);
    const int code = ReadReplyCode();
    if (code == 0 || code >= 400) return CommandFailure(FirstLine(command), code);
    if (IsDataCommand(command) && code != kDataGoAhead) {
        NoteServerAnswer(firstReplyLine_);
        return CommandFailure(FirstLine(command), code, "354");
    }
    return "";
}

std::string SmtpClient::SendMailFrom(const std::string& address) {
    if (HasControlCharacter(address)) return BadCharactersText("MAIL FROM");
    return SendCommand("MAIL FROM:<" + address + ">\r\n");
}

std::string SmtpClient::SendRcptTo(const std::string& address) {
    if (HasControlCharacter(address)) return BadCharactersText("RCPT TO");
    return SendCommand("RCPT TO:<" + address + ">\r\n");
}

void SmtpDataStuffer::Append(std::string_view text, std::string& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (c == '\n') continue;  // the "\n" of a "\r\n" split between two pieces
        }
        if (lineStart_ && c == '.') out += '.';
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            if (c == '\r') {
                if (i + 1 < text.size()) {
                    if (text[i + 1] == '\n') ++i;
                } else {
                    skipLineFeed_ = true;
                }
            }
            lineStart_ = true;
            continue;
        }
        out += c;
        lineStart_ = false;
    }
    if (!text.empty()) empty_ = false;
}

void SmtpDataStuffer::Finish(std::string& out) { out += lineStart_ && !empty_ ? ".\r\n" : "\r\n.\r\n"; }

std::string SmtpClient::SendMailData(const std::string& text) {
    // In pieces: a whole stuffed copy of a large mail would double the memory it takes.
    constexpr size_t kPiece = 64 * 1024;
    SmtpDataStuffer stuffer;
    std::string block;
    block.reserve(kPiece + kPiece / 8);
    for (size_t offset = 0;;) {
        const size_t take = std::min(kPiece, text.size() - offset);
        block.clear();
        stuffer.Append(std::string_view(text).substr(offset, take), block);
        offset += take;
        const bool last = offset >= text.size();
        if (last) stuffer.Finish(block);
        if (SendString(block) != kKitOk) return CommandFailure("<Mailtext>", 0);
        if (last) break;
    }
    // Only a whole reply counts: a "250-" line followed by silence is no acceptance, and
    // the copy is sent again at the next attempt (a duplicate per attempt, never a loss).
    const int code = ReadReplyCode(std::max(kDataReplySeconds, GetReceiveTimeout()));
    if (code == 0 || code >= 400) return CommandFailure("<Mailtext>", code);
    if (code < 200 || code > 299) {
        NoteServerAnswer(firstReplyLine_);
        return CommandFailure("<Mailtext>", code, "2xx");
    }
    return "";
}

int SmtpClient::CloseSession() {
    if (IsConnected()) SendString("QUIT\r\n");
    return CloseSocket();
}

}  // namespace platform
