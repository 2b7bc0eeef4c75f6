// The configuration program's server tests: what they ask of a mail server, one step after
// the other, with the service's own protocol clients, TLS verification and security modes,
// so that "Test OK" predicts the service. Dialogs call the interface; tests script it.
//
// Every call blocks until its steps are done (each wait bounded by the time-outs, the whole
// call by a deadline) and runs
// off the UI thread (config/BackgroundTask.h). Error texts hold the client's error string,
// the TLS reason and what the server answered, never a line that was sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"
#include "platform/SecurityMode.h"

class ConnectionProbe {
  public:
    virtual ~ConnectionProbe() = default;

    // An account as a dialog's fields give it.
    struct Account {
        std::string server;
        int port = 0;
        int security = platform::kSecurityPlain;  // a mode of platform/SecurityMode.h
        std::string user;
        std::string password;
    };

    // The step that failed; None when every step worked.
    enum class Step { None, Connect, Login, ListIds, ListFolders, SelectFolder, Send };

    struct Result {
        Step failed = Step::None;
        std::string error;                  // one line, for the failed step
        std::string folder;                 // SelectFolder: the folder's display name
        int selectedFolders = 0;            // IMAP test: how many folders were selected
        std::vector<std::string> selected;  // IMAP test: their display names, in selection order
        std::vector<std::string> folders;   // ListImapFolders, TestImap: the display names, in server order
    };

    // POP3: connect (greeting, TLS or STLS by the mode), log in, list the UIDs, quit.
    virtual Result TestPop3(const Account& account) = 0;

    // IMAP: connect, log in, list every folder, select each folder the service would search
    // with `include` and `includeType` (IMAPFolderInclude and IMAPFolderIncludeType: the
    // service's rule and comparison), log out.
    virtual Result TestImap(const Account& account, const std::string& include, int includeType) = 0;

    // IMAP: connect, log in, list every folder, log out; the folders' display names (decoded
    // as the service decodes them) in Result::folders, also those listed before a failure.
    virtual Result ListImapFolders(const Account& account) = 0;

    // SMTP: connect (greeting and greeting command as the service sends them; security 1 is
    // TLS from the first byte), log in only when `account.user` is not empty, quit. The caller
    // applies the service's rule first: TLS and the user name only while "Anmelden" is set.
    virtual Result TestSmtp(const Account& account) = 0;

    // SMTP: as TestSmtp, then one mail from `sender` to `recipient` with `message` (a whole
    // RFC 5322 text) as the service sends one; the Send step fails when the server refuses it.
    virtual Result SendMail(const Account& account, const std::string& sender, const std::string& recipient,
                            const std::string& message) = 0;
};

// How long one call of the program's probes may take in all: a server that keeps each read
// within its time-out can otherwise hold a test for as long as it likes.
constexpr int kProbeDeadlineSeconds = 90;

// The real probe: the protocol clients of platform/, each wait bounded by `timeoutSeconds`
// (10 in the program) and every call by `deadlineSeconds` from its start (the failed step's
// error then says so); a set `abort` ends any wait at once.
std::unique_ptr<ConnectionProbe> MakeConnectionProbe(int timeoutSeconds,
                                                     const std::atomic<int>* abort = nullptr,
                                                     int deadlineSeconds = kProbeDeadlineSeconds);

// The account of a mailbox as the probes take it: Server, Port, Username, Userpassword and SSL.
ConnectionProbe::Account ProbeAccount(const POPStructTag& record);

// What the service gives its SMTP client for `server` (SmtpConnectionOf: TLS and the login
// only while "Anmelden" is set).
ConnectionProbe::Account SmtpProbeAccount(const SMTPStructTag& server);

// Makes the probe of one test, with the test's abort flag. Dialogs take one; tests give a
// scripted one.
using ProbeFactory = std::function<std::unique_ptr<ConnectionProbe>(const std::atomic<int>* abort)>;

// The program's probes: 10-second time-outs, kProbeDeadlineSeconds in all.
ProbeFactory RealProbeFactory();
