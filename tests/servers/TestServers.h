// The real mail servers of the tests (tests/servers/start.sh): where they listen, their users,
// the CA to trust, and helpers to fill and empty Dovecot mailboxes and to read what the SMTP
// recorder received.
//
// A test executable gets the servers through CTest: register it with
// zorvan_discover_server_tests() (tests/servers/TestServers.cmake), which makes every test
// require the MailServers fixture and sets ZORVAN_TEST_SERVERS to the state file. To run such a
// binary by hand, start the servers first:
//   tests/servers/start.sh build/debug/test-servers.state; build/debug/bin/xyz_tests
//
// Tests run in parallel and may share the servers with another ctest run: a test that changes a
// mailbox uses its own user (AddUser), and one that sends mail looks for its own recipients
// (RecordedMailsTo).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class TestServers {
  public:
    struct User {
        std::string name;
        std::string password;
    };

    // One message the recorder accepted.
    struct RecordedMail {
        int number = 0;                   // arrival order over all listeners, from 1
        std::string listener;             // "smtp", "smtps" or "smtps_wrong"
        std::string tls;                  // "none", "starttls" or "implicit"
        std::string helo;                 // the EHLO/HELO argument
        std::string authUser;             // empty without AUTH
        std::string mailFrom;             // the reverse path, without <>
        std::string mailOptions;          // MAIL FROM parameters, blank-separated
        std::vector<std::string> rcptTo;  // accepted recipients in order, without <>
        std::string content;              // as received: dot-stuffing undone, without ".\r\n"
        std::string path;                 // the .eml file
    };

    // The servers of this run, from $ZORVAN_TEST_SERVERS (else the build's default state
    // file). Throws std::runtime_error telling how to start them when they do not run.
    static const TestServers& Get() {
        static const TestServers servers = Load(DefaultStateFile());
        return servers;
    }

    static TestServers Load(const std::string& stateFile) {
        std::ifstream in(stateFile);
        if (!in) {
            throw std::runtime_error("test mail servers not running: no state file " + stateFile +
                                     " (ctest starts them through the MailServers fixture; by hand: "
                                     "tests/servers/start.sh " +
                                     stateFile + ")");
        }
        TestServers s;
        s.stateFile = stateFile;
        for (std::string line; std::getline(in, line);) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) s.values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
        s.host = s.Value("host");
        s.hostName = s.Value("hostname");
        s.wrongHostName = s.Value("wrong_hostname");
        s.pop3Port = s.Port("pop3_port");
        s.pop3sPort = s.Port("pop3s_port");
        s.imapPort = s.Port("imap_port");
        s.imapsPort = s.Port("imaps_port");
        s.smtpPort = s.Port("smtp_port");
        s.smtpsPort = s.Port("smtps_port");
        s.pop3sWrongNamePort = s.Port("pop3s_wrong_port");
        s.imapsWrongNamePort = s.Port("imaps_wrong_port");
        s.smtpsWrongNamePort = s.Port("smtps_wrong_port");
        s.caFile = s.Value("ca_file");
        s.recorderDir = s.Value("recorder_dir");
        s.dir = s.Value("dir");
        s.alice = {"alice", s.Value("user.alice")};
        s.bob = {"bob", s.Value("user.bob")};
        return s;
    }

    std::string stateFile;
    std::string dir;             // the servers' folder (configs, mailboxes, logs)
    std::string host;            // "127.0.0.1"
    std::string hostName;        // "localhost": the name (with 127.0.0.1) in the server certificate
    std::string wrongHostName;   // "wrong.example": the name in the wrong-name listeners' certificate
    int pop3Port = 0;            // plain, STLS offered
    int pop3sPort = 0;           // implicit TLS
    int imapPort = 0;            // plain, STARTTLS offered
    int imapsPort = 0;           // implicit TLS
    int smtpPort = 0;            // plain, STARTTLS offered; AUTH PLAIN/LOGIN allowed without TLS
    int smtpsPort = 0;           // implicit TLS
    int pop3sWrongNamePort = 0;  // implicit TLS with the wrong.example certificate (same CA)
    int imapsWrongNamePort = 0;
    int smtpsWrongNamePort = 0;
    std::string caFile;       // PEM of the throw-away CA that signed both certificates
    std::string recorderDir;  // NNNNNN.eml + NNNNNN.env per recorded message
    // Fixed users; every Dovecot user may also AUTH at the SMTP recorder.
    User alice;  // alice / secret-a
    User bob;    // bob / secret-b

    // Any value of the state file; throws when missing.
    std::string Value(const std::string& key) const {
        const auto it = values_.find(key);
        if (it == values_.end()) throw std::runtime_error("state file " + stateFile + " has no " + key);
        return it->second;
    }

    // Makes OpenSSL's default verify paths (SSL_CTX_set_default_verify_paths) trust the CA, as
    // the clients trust it. Sets SSL_CERT_FILE: call it before threads start.
    void TrustCa() const { setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

    // A new user with an empty INBOX, no other test's: "<prefix>-<pid>-<random>-<n>", password
    // "pw-" and the name. It may log in over POP3 and IMAP and AUTH at the SMTP recorder.
    User AddUser(const std::string& prefix = "user") const {
        static std::atomic<int> counter{0};
        static const unsigned salt = std::random_device{}() % 100000;
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string name = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(salt) +
                                     "-" + std::to_string(++counter);
            const std::string password = "pw-" + name;
            if (RunMailbox({"adduser", name, password}, nullptr) == 0) return {name, password};
        }
        throw std::runtime_error("cannot add a test user " + prefix);
    }

    // Delivers messages into a mailbox, in order (they get ascending UIDs). INBOX is written
    // directly as Maildir files (fast); other mailboxes go through doveadm and are created.
    void PutMessage(const std::string& user, const std::string& content,
                    const std::string& mailbox = "INBOX") const {
        PutMessages(user, {content}, mailbox);
    }
    void PutMessages(const std::string& user, const std::vector<std::string>& contents,
                     const std::string& mailbox = "INBOX") const {
        if (contents.empty()) return;
        std::string folder = dir + "/put.XXXXXX";
        if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp in " + dir + " failed");
        std::vector<std::string> args = {"put", user, "-m", mailbox};
        for (size_t i = 0; i < contents.size(); ++i) {
            const std::string path = folder + "/" + std::to_string(i);
            std::ofstream(path, std::ios::binary) << contents[i];
            args.push_back(path);
        }
        const int status = RunMailbox(args, nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        if (status != 0) throw std::runtime_error("putting messages into " + user + " failed");
    }

    // `count` generated messages of about `size` bytes each ("Subject: Message <n>").
    void FillMailbox(const std::string& user, int count, size_t size = 5000) const {
        Check(RunMailbox({"fill", user, std::to_string(count), std::to_string(size)}, nullptr), "fill");
    }

    // Expunges every message, through Dovecot.
    void ClearMailbox(const std::string& user, const std::string& mailbox = "INBOX") const {
        Check(RunMailbox({"clear", user, mailbox}, nullptr), "clear");
    }

    int MessageCount(const std::string& user, const std::string& mailbox = "INBOX") const {
        std::string out;
        Check(RunMailbox({"count", user, mailbox}, &out), "count");
        return std::stoi(out);
    }

    // Runs tests/servers/mailbox.sh with `args` (see its head); its output, throws on failure.
    std::string Mailbox(const std::vector<std::string>& args) const {
        std::string out;
        Check(RunMailbox(args, &out), args.empty() ? "" : args[0]);
        return out;
    }

    // Every message the recorder accepted so far, in arrival order. A message whose 250 reply
    // a client has seen is always here.
    std::vector<RecordedMail> RecordedMails() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(recorderDir)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".env") == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::vector<RecordedMail> mails;
        for (const std::string& name : names) {
            RecordedMail mail;
            std::ifstream env(recorderDir + "/" + name);
            for (std::string line; std::getline(env, line);) {
                const size_t equals = line.find('=');
                if (equals == std::string::npos) continue;
                const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
                if (key == "number")
                    mail.number = std::stoi(value);
                else if (key == "listener")
                    mail.listener = value;
                else if (key == "tls")
                    mail.tls = value;
                else if (key == "helo")
                    mail.helo = value;
                else if (key == "auth_user")
                    mail.authUser = value;
                else if (key == "mail_from")
                    mail.mailFrom = value;
                else if (key == "mail_options")
                    mail.mailOptions = value;
                else if (key == "rcpt")
                    mail.rcptTo.push_back(value);
            }
            mail.path = recorderDir + "/" + name.substr(0, name.size() - 4) + ".eml";
            std::ifstream eml(mail.path, std::ios::binary);
            std::ostringstream content;
            content << eml.rdbuf();
            mail.content = content.str();
            mails.push_back(std::move(mail));
        }
        return mails;
    }

    // Those with `recipient` among their recipients.
    std::vector<RecordedMail> RecordedMailsTo(const std::string& recipient) const {
        std::vector<RecordedMail> mails = RecordedMails();
        mails.erase(std::remove_if(mails.begin(), mails.end(),
                                   [&](const RecordedMail& m) {
                                       return std::find(m.rcptTo.begin(), m.rcptTo.end(), recipient) ==
                                              m.rcptTo.end();
                                   }),
                    mails.end());
        return mails;
    }

  private:
    static std::string DefaultStateFile() {
        if (const char* env = getenv("ZORVAN_TEST_SERVERS"); env && *env) return env;
#ifdef ZORVAN_TEST_SERVERS_STATE
        return ZORVAN_TEST_SERVERS_STATE;
#else
        throw std::runtime_error("test mail servers: ZORVAN_TEST_SERVERS is not set");
#endif
    }

    int Port(const std::string& key) const { return std::stoi(Value(key)); }

    static std::string Quote(const std::string& s) {
        std::string quoted = "'";
        for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

    // Exit status of mailbox.sh; its output into `out` when given. Its errors go to stderr,
    // which the test output shows.
    int RunMailbox(const std::vector<std::string>& args, std::string* out) const {
        // Appended piece by piece: g++ 12 at -O2 warns falsely (-Wrestrict) on a chain of +.
        std::string command = Quote(Value("mailbox_script"));
        command += " --state ";
        command += Quote(stateFile);
        for (const std::string& arg : args) {
            command += ' ';
            command += Quote(arg);
        }
        command += " </dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) throw std::runtime_error("popen failed: " + command);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            if (out) out->append(buffer, n);
        }
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    static void Check(int status, const std::string& what) {
        if (status != 0) {
            throw std::runtime_error("tests/servers/mailbox.sh " + what + " failed with " +
                                     std::to_string(status));
        }
    }

    std::map<std::string, std::string> values_;
};
