// The test mail servers themselves, spoken to over raw sockets and OpenSSL: every listener
// greets, TLS verifies for the right name only, messages put into a mailbox are served, and the
// SMTP recorder records what it was sent, byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/servers/TestServers.h"

namespace {

// Every test shares the one set of servers loaded from the state file on first use; that call
// throws with start instructions when the servers are not running.
const TestServers& Servers() { return TestServers::Get(); }

// Tells Reply how to spot the last line of a server reply: every POP3 line, an IMAP line tagged "a
// ", or an SMTP line whose fourth character is a space.
enum class Protocol { kPop3, kImap, kSmtp };

// One connection to 127.0.0.1, plain and then possibly TLS, read by lines. Every read and write
// gives up after 10 s, so a server that stays silent fails the test instead of hanging it.
class Connection {
  public:
    explicit Connection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Without these timeouts a read on a server that never answers would block the test
        // forever; on timeout recv returns -1, which ReadLine turns into an exception.
        const timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // A constructor that throws runs no destructor, so the socket has to be closed here or
            // it would leak.
            close(fd_);
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        }
    }
    ~Connection() {
        // The session is freed before the context it was created from.
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TLS with peer verification against `name` (a host name, or an IP address). With
    // `trustCa` the CA comes in through SSL_CERT_FILE as the clients get it; without, nothing
    // is trusted. False when the handshake failed; VerifyResult() then says why.
    bool StartTls(const std::string& name, bool trustCa) {
        // The context lives as long as the connection, because the session created from it is used
        // by every later Send and ReadLine.
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (trustCa) {
            Servers().TrustCa();
            // Only the default paths see SSL_CERT_FILE; when this call is skipped the store stays
            // empty, so any server certificate fails with an unknown-issuer result.
            SSL_CTX_set_default_verify_paths(ctx_);
        }
        // With SSL_VERIFY_PEER and no callback, a failed certificate check aborts SSL_connect
        // instead of only being recorded.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        in_addr ip;
        if (inet_pton(AF_INET, name.c_str(), &ip) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, name.c_str());
            SSL_set1_host(ssl_, name.c_str());
        }
        const bool ok = SSL_connect(ssl_) == 1;
        // Read before the session is freed, since the result is stored in it; after a refused
        // handshake this is how callers learn whether the name or the issuer was wrong.
        verifyResult_ = SSL_get_verify_result(ssl_);
        if (!ok) {
            // Clearing ssl_ makes later Send and ReadLine fall back to the plain socket, and keeps
            // the destructor from freeing the session twice.
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        return ok;
    }
    long VerifyResult() const { return verifyResult_; }

    void Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // Either call may write only part of the buffer, so the loop goes on from `done` until
            // every byte is out.
            const int n =
                ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                     : static_cast<int>(send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<size_t>(n);
        }
    }

    // One line without its CRLF.
    std::string ReadLine() {
        size_t end;
        // buffer_ holds whatever came after the last returned CRLF, so a chunk that carries
        // several lines serves several calls without reading again.
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            // The cap is above the 70000-byte body line that the POP3 test sends, so that line
            // still arrives whole.
            if (buffer_.size() > 100000) throw std::runtime_error("line too long");
            char chunk[4096];
            const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                               : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
            // n is 0 when the server closes and -1 on timeout or error; either way the partial
            // data goes into the message to show where the dialogue stopped.
            if (n <= 0) throw std::runtime_error("connection closed or silent; got so far: " + buffer_);
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        std::string line = buffer_.substr(0, end);
        // Drops the line together with its two-byte CRLF.
        buffer_.erase(0, end + 2);
        return line;
    }

    // The final line of a reply: POP3's one line, IMAP's tagged line ("a ..."), SMTP's last
    // line ("250 ..."). Earlier lines of the reply are appended to `*before` when given.
    std::string Reply(Protocol protocol, std::string* before = nullptr) {
        for (;;) {
            std::string line = ReadLine();
            // For SMTP, "250-STARTTLS" continues the reply and "250 OK" ends it; a line shorter
            // than four characters is taken as the end, so the loop cannot run past a short reply.
            const bool final = protocol == Protocol::kPop3 ||
                               (protocol == Protocol::kImap && line.rfind("a ", 0) == 0) ||
                               (protocol == Protocol::kSmtp && (line.size() < 4 || line[3] == ' '));
            if (final) return line;
            if (before) *before += line + "\n";
        }
    }

    std::string Command(Protocol protocol, const std::string& command, std::string* before = nullptr) {
        // Commands are given without a line ending; CRLF is added here.
        Send(command + "\r\n");
        return Reply(protocol, before);
    }

    // A POP3 multi-line body after its "+OK" line, dot-stuffing undone, lines ending in CRLF.
    std::string Pop3Body() {
        std::string body;
        // The lone "." that ends the body is consumed but not returned.
        for (std::string line = ReadLine(); line != "."; line = ReadLine()) {
            // Only the first dot is removed: "..two dots" becomes ".two dots", which is the
            // byte-for-byte form the POP3 test compares.
            body += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        return body;
    }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Stays X509_V_OK until StartTls runs, so a connection that never started TLS reports success.
    long verifyResult_ = X509_V_OK;
    std::string buffer_;
};

// rfind starting at position 0 can only match at the start, so this is a prefix test that never
// scans the rest of the text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string Base64(const std::string& data) {
    // Four output bytes per started group of three input bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 input bytes need 4 * 2 + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // EVP_EncodeBlock's count leaves out the NUL, so resizing to it drops the terminator (8 of the
    // 9 bytes for a 5-byte input).
    out.resize(static_cast<size_t>(n));
    return out;
}

// A recipient address no other test (of this or a parallel run) uses.
std::string UniqueRecipient(const std::string& local = "smoke") {
    static int counter = 0;
    return local + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "@example.com";
}

TEST(ServersSmoke, PlainListenersGreet) {
    const struct {
        const char* name;
        int port;
        const char* greeting;
    } cases[] = {
        {"POP3", Servers().pop3Port, "+OK"},
        {"IMAP", Servers().imapPort, "* OK"},
        {"SMTP", Servers().smtpPort, "220 localhost"},
    };
    // Each listener gets a fresh connection, and its greeting is read without sending anything.
    for (const auto& c : cases) {
        Connection connection(c.port);
        const std::string greeting = connection.ReadLine();
        EXPECT_TRUE(StartsWith(greeting, c.greeting)) << c.name << " greeted: " << greeting;
    }
}

TEST(ServersSmoke, TlsListenersVerifyForTheirNameOnly) {
    const TestServers& s = Servers();
    const struct {
        const char* listener;
        int port;
        std::string verifyAs;
        bool trustCa;
        long verifyResult;
        const char* greeting;  // after a successful handshake
    } cases[] = {
        {"POP3S", s.pop3sPort, "localhost", true, X509_V_OK, "+OK"},
        {"IMAPS", s.imapsPort, "localhost", true, X509_V_OK, "* OK"},
        {"SMTPS", s.smtpsPort, "localhost", true, X509_V_OK, "220"},
        {"POP3S by address", s.pop3sPort, "127.0.0.1", true, X509_V_OK, "+OK"},
        {"SMTPS by address", s.smtpsPort, "127.0.0.1", true, X509_V_OK, "220"},
        {"POP3S as another name", s.pop3sPort, "wrong.example", true, X509_V_ERR_HOSTNAME_MISMATCH, ""},
        {"POP3S without the CA", s.pop3sPort, "localhost", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
        {"POP3S wrong name", s.pop3sWrongNamePort, "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH, ""},
        {"IMAPS wrong name", s.imapsWrongNamePort, "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH, ""},
        {"SMTPS wrong name", s.smtpsWrongNamePort, "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH, ""},
        {"SMTPS wrong name by address", s.smtpsWrongNamePort, "127.0.0.1", true,
         X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
        // The same listeners serve when their own name is asked for: the failures above are the
        // name check and nothing else.
        {"POP3S wrong name as it", s.pop3sWrongNamePort, "wrong.example", true, X509_V_OK, "+OK"},
        {"IMAPS wrong name as it", s.imapsWrongNamePort, "wrong.example", true, X509_V_OK, "* OK"},
        {"SMTPS wrong name as it", s.smtpsWrongNamePort, "wrong.example", true, X509_V_OK, "220"},
    };
    // Each case opens a new connection, because a refused handshake leaves the socket unusable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener);
        Connection connection(c.port);
        const bool ok = connection.StartTls(c.verifyAs, c.trustCa);
        // On a mismatch OpenSSL's text for the result that was actually seen is printed, naming
        // the failed check.
        EXPECT_EQ(connection.VerifyResult(), c.verifyResult)
            << X509_verify_cert_error_string(connection.VerifyResult());
        // The handshake must succeed exactly in the cases where verification is expected to pass.
        EXPECT_EQ(ok, c.verifyResult == X509_V_OK);
        if (ok) {
            // On implicit-TLS listeners the greeting comes only after the handshake, so it is read
            // over TLS.
            EXPECT_TRUE(StartsWith(connection.ReadLine(), c.greeting));
        }
    }
}

TEST(ServersSmoke, PlainListenersOfferStartTls) {
    const TestServers& s = Servers();
    const struct {
        const char* name;
        Protocol protocol;
        int port;
        std::vector<std::string> before;  // commands before STARTTLS, each answered positively
        std::string startTls;
        std::string ready;
        std::string after;  // a command that works in the TLS session
        std::string afterReply;
    } cases[] = {
        {"POP3", Protocol::kPop3, s.pop3Port, {}, "STLS", "+OK", "USER alice", "+OK"},
        {"IMAP", Protocol::kImap, s.imapPort, {}, "a STARTTLS", "a OK", "a LOGIN alice secret-a", "a OK"},
        {"SMTP",
         Protocol::kSmtp,
         s.smtpPort,
         {"EHLO client.test"},
         "STARTTLS",
         "220",
         "EHLO client.test",
         "250"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(c.port);
        // The greeting is discarded so that the next reply read belongs to the first command.
        connection.ReadLine();
        for (const std::string& command : c.before) {
            const std::string reply = connection.Command(c.protocol, command);
            // A reply starting with "-" is a POP3 -ERR, and one starting with "4" or "5" is an
            // SMTP error; any of them stops the case.
            ASSERT_FALSE(StartsWith(reply, "-") || StartsWith(reply, "5") || StartsWith(reply, "4")) << reply;
        }
        const std::string ready = connection.Command(c.protocol, c.startTls);
        ASSERT_TRUE(StartsWith(ready, c.ready)) << ready;
        // The handshake runs on the same socket right after the ready reply; from then on Command
        // goes through the TLS session.
        ASSERT_TRUE(connection.StartTls("localhost", true))
            << X509_verify_cert_error_string(connection.VerifyResult());
        // A positive answer to a command sent over TLS shows the server switched to TLS on its
        // side too.
        const std::string reply = connection.Command(c.protocol, c.after);
        EXPECT_TRUE(StartsWith(reply, c.afterReply)) << reply;
    }
}

TEST(ServersSmoke, Pop3LoginsCheckPasswords) {
    const TestServers& s = Servers();
    const struct {
        std::string user, password, reply;
    } cases[] = {
        {s.alice.name, s.alice.password, "+OK"},
        {s.bob.name, s.bob.password, "+OK"},
        {"alice", "secret-a", "+OK"},
        {"alice", "secret-b", "-ERR"},
        {"nobody-at-all", "secret-a", "-ERR"},
    };
    for (const auto& c : cases) {
        Connection connection(s.pop3Port);
        connection.ReadLine();
        // USER is expected to be accepted for every name, even an unknown one; the refusal is only
        // checked after PASS.
        ASSERT_TRUE(StartsWith(connection.Command(Protocol::kPop3, "USER " + c.user), "+OK"));
        const std::string reply = connection.Command(Protocol::kPop3, "PASS " + c.password);
        // "alice" with "secret-b" (bob's password) must fail, so a password that belongs to
        // another user is not enough.
        EXPECT_TRUE(StartsWith(reply, c.reply)) << c.user << "/" << c.password << ": " << reply;
    }
}

// What a mailbox holds, seen through POP3: STAT's answer, then every message by RETR.
struct Pop3View {
    std::string stat;
    std::vector<std::string> messages;
    std::vector<std::string> uidls;
};

Pop3View ReadOverPop3(const TestServers::User& user) {
    Connection connection(Servers().pop3Port);
    connection.ReadLine();
    connection.Command(Protocol::kPop3, "USER " + user.name);
    const std::string pass = connection.Command(Protocol::kPop3, "PASS " + user.password);
    // Without a login every later command would fail, so this throws and names the server's reply.
    if (!StartsWith(pass, "+OK")) throw std::runtime_error("POP3 login of " + user.name + ": " + pass);
    Pop3View view;
    view.stat = connection.Command(Protocol::kPop3, "STAT");
    // STAT answers "+OK <count> <octets>", for example "+OK 3 70123"; skipping "+OK " leaves "3
    // 70123", and stoi stops at the space, giving 3.
    const int count = std::stoi(view.stat.substr(4));
    for (int i = 1; i <= count; ++i) {
        const std::string uidl = connection.Command(Protocol::kPop3, "UIDL " + std::to_string(i));
        // Keeps only the text after the last space of "+OK <n> <uid>", the UID itself.
        view.uidls.push_back(uidl.substr(uidl.rfind(' ') + 1));
        // RETR must say +OK before its body is read; otherwise Pop3Body would read the error line
        // as the body.
        if (!StartsWith(connection.Command(Protocol::kPop3, "RETR " + std::to_string(i)), "+OK")) {
            throw std::runtime_error("RETR failed");
        }
        view.messages.push_back(connection.Pop3Body());
    }
    connection.Command(Protocol::kPop3, "QUIT");
    return view;
}

TEST(ServersSmoke, Pop3ServesPutMessagesInOrderUntilCleared) {
    const TestServers& s = Servers();
    // A new user keeps parallel tests from seeing each other's messages in a shared mailbox.
    const TestServers::User user = s.AddUser("smoke");
    // The second message starts lines with dots, which the server must stuff and Pop3Body undo;
    // the third has one line of 70000 bytes, far longer than one 4096-byte read.
    const std::vector<std::string> messages = {
        "Subject: first\r\n\r\nbody one\r\n",
        "Subject: second\r\n\r\n.a line with a leading dot\r\n..two dots\r\n",
        "Subject: third\r\n\r\n" + std::string(70000, 'x') + "\r\n",
    };
    // Two separate put calls test that messages from separate calls keep their order too.
    s.PutMessages(user.name, {messages[0], messages[1]});
    s.PutMessage(user.name, messages[2]);
    EXPECT_EQ(s.MessageCount(user.name), 3);

    const Pop3View first = ReadOverPop3(user);
    const size_t total = messages[0].size() + messages[1].size() + messages[2].size();
    // STAT counts octets of the stored messages, which here equals the sum of the sizes of the
    // CRLF-terminated strings.
    EXPECT_EQ(first.stat, "+OK 3 " + std::to_string(total));
    EXPECT_EQ(first.messages, messages);
    // The UIDs stay when the session changes.
    EXPECT_EQ(ReadOverPop3(user).uidls, first.uidls);

    // Clearing goes through the mailbox script, so MessageCount and a fresh POP3 session both have
    // to show it as empty.
    s.ClearMailbox(user.name);
    EXPECT_EQ(s.MessageCount(user.name), 0);
    EXPECT_EQ(ReadOverPop3(user).stat, "+OK 0 0");
}

TEST(ServersSmoke, ImapSeesMessagesOfEachMailbox) {
    const TestServers& s = Servers();
    const TestServers::User user = s.AddUser("smoke");
    // Generated messages are given subjects "Message 1" to "Message 4", which the FETCH below
    // depends on.
    s.FillMailbox(user.name, 4, 2000);
    s.PutMessage(user.name, "Subject: kept\r\n\r\nold\r\n", "Archive");

    Connection connection(s.imapsPort);
    // This listener uses implicit TLS, so the handshake comes before the greeting is read.
    ASSERT_TRUE(connection.StartTls("localhost", true));
    connection.ReadLine();
    ASSERT_TRUE(StartsWith(connection.Command(Protocol::kImap, "a LOGIN " + user.name + " " + user.password),
                           "a OK"));
    std::string untagged;
    // Untagged lines such as "* 4 EXISTS" are collected in `untagged`, because Reply returns only
    // the tagged line.
    ASSERT_TRUE(StartsWith(connection.Command(Protocol::kImap, "a SELECT INBOX", &untagged), "a OK"));
    EXPECT_NE(untagged.find("* 4 EXISTS"), std::string::npos) << untagged;
    // Reply appends, so the text is cleared to keep each check to the answer of its own command.
    untagged.clear();
    ASSERT_TRUE(
        StartsWith(connection.Command(Protocol::kImap, "a STATUS Archive (MESSAGES)", &untagged), "a OK"));
    EXPECT_NE(untagged.find("MESSAGES 1"), std::string::npos) << untagged;
    untagged.clear();
    // BODY.PEEK fetches without setting \Seen, so the fetch leaves the message's flags unchanged.
    ASSERT_TRUE(StartsWith(
        connection.Command(Protocol::kImap, "a FETCH 3 BODY.PEEK[HEADER.FIELDS (SUBJECT)]", &untagged),
        "a OK"));
    EXPECT_NE(untagged.find("Subject: Message 3"), std::string::npos) << untagged;
}

// Sends one message through an SMTP session that has greeted; the reply to DATA's end.
std::string SendMail(Connection& connection, const std::string& from, const std::vector<std::string>& to,
                     const std::string& stuffedData) {
    // Each step returns the first reply that is not positive, so callers can tell whether MAIL,
    // RCPT, DATA or the message itself was refused.
    std::string reply = connection.Command(Protocol::kSmtp, "MAIL FROM:<" + from + ">");
    if (!StartsWith(reply, "250")) return reply;
    for (const std::string& rcpt : to) {
        reply = connection.Command(Protocol::kSmtp, "RCPT TO:<" + rcpt + ">");
        if (!StartsWith(reply, "250")) return reply;
    }
    reply = connection.Command(Protocol::kSmtp, "DATA");
    if (!StartsWith(reply, "354")) return reply;
    // The caller has already dot-stuffed the data; only the terminating ".\r\n" is added, so the
    // data has to end in CRLF.
    connection.Send(stuffedData + ".\r\n");
    return connection.Reply(Protocol::kSmtp);
}

TEST(ServersSmoke, RecorderRecordsPlainSmtpExactly) {
    const TestServers& s = Servers();
    Connection connection(s.smtpPort);
    connection.ReadLine();
    std::string ehlo;
    ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, "EHLO client.test", &ehlo), "250"));
    // The advertised size limit and the extensions are matched in the lines before the last, which
    // the command collected into `ehlo`.
    EXPECT_NE(ehlo.find("250-SIZE 209715200"), std::string::npos) << ehlo;
    EXPECT_NE(ehlo.find("250-STARTTLS"), std::string::npos) << ehlo;
    EXPECT_NE(ehlo.find("PLAIN"), std::string::npos) << ehlo;
    EXPECT_NE(ehlo.find("LOGIN"), std::string::npos) << ehlo;
    const std::string auth =
        "AUTH PLAIN " + Base64(std::string("\0", 1) + s.bob.name + '\0' + s.bob.password);
    // 235 means that authentication succeeded.
    ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, auth), "235"));

    const std::string to1 = UniqueRecipient(), to2 = UniqueRecipient();
    const std::string stuffed = "Subject: dots\r\n\r\n..leading dot\r\n...\r\nlast line\r\n";
    // The expected content is the stuffed text with one leading dot removed per line: "..leading
    // dot" becomes ".leading dot" and "..." becomes "..".
    const std::string content = "Subject: dots\r\n\r\n.leading dot\r\n..\r\nlast line\r\n";
    const std::string reply = SendMail(connection, "sender@example.org", {to1, to2}, stuffed);
    ASSERT_TRUE(StartsWith(reply, "250")) << reply;

    // Filtering on a recipient unique to this test ignores mail recorded by parallel tests and
    // runs.
    const auto mails = s.RecordedMailsTo(to1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].content, content);
    EXPECT_EQ(mails[0].mailFrom, "sender@example.org");
    // Both recipients are recorded, in the order of the RCPT commands.
    EXPECT_EQ(mails[0].rcptTo, (std::vector<std::string>{to1, to2}));
    EXPECT_EQ(mails[0].authUser, s.bob.name);
    EXPECT_EQ(mails[0].helo, "client.test");
    EXPECT_EQ(mails[0].listener, "smtp");
    EXPECT_EQ(mails[0].tls, "none");
    // Recorded numbers start at 1, so a positive number shows that the field was read from the
    // envelope file.
    EXPECT_GT(mails[0].number, 0);
}

TEST(ServersSmoke, RecorderRecordsOverTlsWithAuthLogin) {
    const TestServers& s = Servers();
    const struct {
        const char* name;
        int port;
        bool implicitTls;
        const char* tls;
        const char* listener;
    } cases[] = {
        {"SMTPS", s.smtpsPort, true, "implicit", "smtps"},
        {"STARTTLS", s.smtpPort, false, "starttls", "smtp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(c.port);
        // Implicit TLS starts with the handshake; STARTTLS starts in plain text and switches after
        // the greeting and a first EHLO.
        if (c.implicitTls) {
            ASSERT_TRUE(connection.StartTls("localhost", true));
        }
        connection.ReadLine();
        if (!c.implicitTls) {
            connection.Command(Protocol::kSmtp, "EHLO client.test");
            ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, "STARTTLS"), "220"));
            ASSERT_TRUE(connection.StartTls("localhost", true));
        }
        // After the switch to TLS a new EHLO is sent before AUTH.
        ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, "EHLO client.test"), "250"));
        // AUTH LOGIN asks for the user and then the password with 334 prompts, each answered by a
        // Base64 line; 235 ends it.
        ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, "AUTH LOGIN"), "334"));
        ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, Base64(s.alice.name)), "334"));
        ASSERT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, Base64(s.alice.password)), "235"));
        const std::string to = UniqueRecipient();
        ASSERT_TRUE(
            StartsWith(SendMail(connection, "a@example.org", {to}, "Subject: tls\r\n\r\nx\r\n"), "250"));
        const auto mails = s.RecordedMailsTo(to);
        ASSERT_EQ(mails.size(), 1u);
        // The recorder must tell implicit TLS from STARTTLS, and name the listener that received
        // the mail.
        EXPECT_EQ(mails[0].tls, c.tls);
        EXPECT_EQ(mails[0].listener, c.listener);
        EXPECT_EQ(mails[0].authUser, s.alice.name);
        EXPECT_EQ(mails[0].content, "Subject: tls\r\n\r\nx\r\n");
    }
}

TEST(ServersSmoke, RecorderFailsWhereTestsAskItTo) {
    const TestServers& s = Servers();
    {
        Connection connection(s.smtpPort);
        connection.ReadLine();
        connection.Command(Protocol::kSmtp, "EHLO client.test");
        // alice with bob's password must be refused with 535.
        const std::string auth = "AUTH PLAIN " + Base64(std::string("\0", 1) + "alice" + '\0' + "secret-b");
        EXPECT_TRUE(StartsWith(connection.Command(Protocol::kSmtp, auth), "535"));
    }
    const struct {
        std::string local;
        std::string reply;
    } cases[] = {
        {"reject-rcpt", "550"},
        {"defer-rcpt", "451"},
        {"reject-data", "554"},
        {"defer-data", "451"},
    };
    for (const auto& c : cases) {
        Connection connection(s.smtpPort);
        connection.ReadLine();
        connection.Command(Protocol::kSmtp, "EHLO client.test");
        const std::string marker = UniqueRecipient();
        // The unique marker comes first and is accepted, so an empty record for it shows that the
        // refused transaction recorded nothing at all.
        const std::string reply = SendMail(connection, "a@example.org", {marker, c.local + "@example.com"},
                                           "Subject: refused\r\n\r\nx\r\n");
        // For the RCPT cases SendMail stops at the second recipient, so the reply compared here is
        // that RCPT reply rather than one from DATA.
        EXPECT_TRUE(StartsWith(reply, c.reply)) << c.local << ": " << reply;
        EXPECT_TRUE(s.RecordedMailsTo(marker).empty()) << c.local;
    }
}

}  // namespace
