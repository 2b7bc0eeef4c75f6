// Mail end to end: the built service program runs as a "console" process in a temporary
// program folder, fetches from the local Dovecot (POP3 and IMAP) and delivers to the
// recording SMTP server of tests/servers/, driven by its own loop. Each test looks only at
// the recorder's messages for a domain of its own, so tests may share the servers.
//
// The fault table: the SMTP server defers after DATA, the archive's file system is full
// while a sent copy is moved, and the service is killed in the middle of a send run.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ConfigFile.h"
#include "foundation/ConfigRecords.h"
#include "platform/Ini.h"
#include "platform/Zip.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FakeServer.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ProgramFolder.h"
#include "testsupport/TempDir.h"
#include "testsupport/TinyFileSystem.h"

namespace fs = std::filesystem;

namespace {

const TestServers& Servers() { return TestServers::Get(); }

constexpr int kSettleMs = 20000;
constexpr int kPollMs = 50;

// Contains "." lines (dot-stuffed on the way), 8-bit bytes (Latin-1 and UTF-8) and a body
// that ends without a blank line.
const std::string kDottedBody =
    "Erste Zeile\r\n.\r\n..zwei Punkte\r\n.ein Punkt\r\n. \r\nGr\xfc\xdf"
    "e aus K\xc3\xb6ln \xe2\x82\xac\r\n\r\nletzte Zeile\r\n";

// A token no other test process uses: the test's recipient domain is built from it.
std::string UniqueToken() {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    return std::to_string(getpid()) + "x" + std::to_string(salt) + "x" + std::to_string(++counter);
}

// A message as the mailbox holds it; `headers` are whole lines ("To: ...\r\n").
std::string Message(const std::string& subject, const std::string& headers,
                    const std::string& body = "Ein Text.\r\n") {
    std::string id;
    for (char c : subject) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '.';
    return "From: Absender <sender@origin.example>\r\n" + headers + "Subject: " + subject +
           "\r\nMessage-ID: <" + id + "." + UniqueToken() +
           "@origin.example>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\n" + body;
}

// The value of a header of a message text, its first line only ("" when missing).
std::string HeaderOf(const std::string& content, const std::string& name) {
    const std::string head = content.substr(0, content.find("\r\n\r\n"));
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            const size_t value = line.find_first_not_of(' ', name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
        at = end + 2;
    }
    return "";
}

std::string BodyOf(const std::string& content) {
    const size_t split = content.find("\r\n\r\n");
    return split == std::string::npos ? "" : content.substr(split + 4);
}

// Day folder names "yymmdd", `daysAgo` calendar days before today (local time).
std::string DayName(int daysAgo) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    using namespace std::chrono;
    const sys_days today =
        year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                       day{static_cast<unsigned>(local.tm_mday)}};
    const year_month_day then{today - days{daysAgo}};
    char text[16];
    snprintf(text, sizeof text, "%02d%02u%02u", static_cast<int>(then.year()) % 100,
             static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()));
    return text;
}

// ---- The recorder, read as it fills ----------------------------------------------------------

// The recorder's messages with a recipient in `domain` (or a sub-domain of it). Each refresh
// reads only the files that arrived since the last one: the recorder folder is shared.
class Recordings {
  public:
    struct Mail {
        std::string mailFrom;
        std::vector<std::string> rcptTo;
        std::string content;
    };

    explicit Recordings(std::string domain) : domain_(std::move(domain)) {}

    const std::vector<Mail>& Mails() {
        std::vector<std::string> fresh;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Servers().recorderDir, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.ends_with(".env") && seen_.insert(name).second) fresh.push_back(name);
        }
        std::sort(fresh.begin(), fresh.end());
        for (const std::string& name : fresh) {
            Mail mail;
            std::ifstream env(Servers().recorderDir + "/" + name);
            bool ours = false;
            for (std::string line; std::getline(env, line);) {
                if (line.starts_with("mail_from=")) mail.mailFrom = line.substr(10);
                if (!line.starts_with("rcpt=")) continue;
                mail.rcptTo.push_back(line.substr(5));
                const std::string& to = mail.rcptTo.back();
                if (to.ends_with("@" + domain_) || to.ends_with("." + domain_)) ours = true;
            }
            if (!ours) continue;
            mail.content = ReadFile(Servers().recorderDir + "/" + name.substr(0, name.size() - 4) + ".eml");
            mails_.push_back(std::move(mail));
        }
        return mails_;
    }

    // How often each (Subject, recipient) pair arrived.
    std::map<std::pair<std::string, std::string>, int> Pairs() {
        std::map<std::pair<std::string, std::string>, int> pairs;
        for (const Mail& mail : Mails())
            for (const std::string& to : mail.rcptTo) ++pairs[{HeaderOf(mail.content, "Subject"), to}];
        return pairs;
    }
    int Count(const std::string& subject, const std::string& to) {
        const auto pairs = Pairs();
        const auto found = pairs.find({subject, to});
        return found == pairs.end() ? 0 : found->second;
    }
    size_t Total() { return Mails().size(); }
    // The arrived mails to `to`.
    std::vector<Mail> To(const std::string& to) {
        std::vector<Mail> found;
        for (const Mail& mail : Mails())
            if (std::find(mail.rcptTo.begin(), mail.rcptTo.end(), to) != mail.rcptTo.end())
                found.push_back(mail);
        return found;
    }

  private:
    std::string domain_;
    std::set<std::string> seen_;
    std::vector<Mail> mails_;
};

using Pairs = std::map<std::pair<std::string, std::string>, int>;

std::string Show(const Pairs& pairs) {
    std::string text;
    for (const auto& [pair, count] : pairs)
        text += "  '" + pair.first + "' -> " + pair.second + ": " + std::to_string(count) + "\n";
    return text;
}

// ---- The fixture ------------------------------------------------------------------------------

class RelayEndToEnd : public ::testing::Test {
  protected:
    RelayEndToEnd() : domain_("e2e-" + UniqueToken() + ".test"), recorded_(domain_) {}

    void SetUp() override {
        ReadGlobalConfig(settings_, ConfigFile());  // no file yet: every setting at its default
        settings_.ReceiveIntervall = 1;
        settings_.SendIntervall = 1;
        settings_.SendMaxTry = 3;
        settings_.MaxNumberToReceive = 0;  // the whole mailbox in one run
        settings_.ArchivZIP = 0;           // the archive stays a folder of pairs to look at
        settings_.OldMailDelete = 0;
        settings_.OldLogsZIP = 0;
        settings_.Global = 1;       // the trace shows each finished send run
        settings_.UseEventLog = 0;  // keep the test runs out of syslog
        settings_.timeOutConnection = 10;
        settings_.timeOutTransfer = 10;
        settings_.Postmaster = "";  // no notices: they would be mail of their own
    }

    std::string ConfigFile() const { return folder_ / "zorvan.Config"; }
    std::string Address(const std::string& local) const { return local + "@" + domain_; }

    // A mailbox record on a fresh Dovecot user, emptied on fetching.
    POPStructTag Mailbox(const std::string& description, bool imap, const TestServers::User& user,
                         const std::string& fixedRecipients = "") {
        POPStructTag mailbox;
        ResetPOPStruct(mailbox);
        mailbox.Active = 1;
        mailbox.Description = description;
        mailbox.Type = imap ? 1 : 0;
        mailbox.Server = Servers().host;
        mailbox.Port = imap ? Servers().imapPort : Servers().pop3Port;
        mailbox.Username = user.name;
        mailbox.Userpassword = user.password;
        mailbox.Delete = 1;
        mailbox.DeleteDays = 0;
        mailbox.SentToType = fixedRecipients.empty() ? 0 : 1;
        mailbox.SendToAdress = fixedRecipients;
        mailbox.IMAPFolderIncludeType = 1;  // every folder
        return mailbox;
    }

    // The recorder, serving the test's domain (and being the default).
    SMTPStructTag Recorder(const std::string& description = "Recorder", const std::string& domain = "",
                           int fakeSender = 1) const {
        SMTPStructTag server;
        ResetSMTPStruct(server);
        server.Active = 1;
        server.Description = description;
        server.Server = Servers().host;
        server.Port = Servers().smtpPort;
        server.Domain = domain.empty() ? domain_ : domain;
        server.Default = 1;
        server.FakeSender = fakeSender;
        return server;
    }

    // An external program: a shell script in the program folder, called with the mail file.
    ExternStructTag Program(const std::string& description, const std::string& script, int action,
                            const std::string& tag = "") {
        const std::string path = folder_ / (description + ".sh");
        WriteFile(path, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all);
        ExternStructTag program;
        program.Active = 1;
        program.Description = description;
        program.Program = path;
        program.Parameter = "%s";
        program.ReturnValueAction = action;
        program.ReturnValueAction_Tag = tag;
        return program;
    }

    void WriteConfiguration() {
        unlink(ConfigFile().c_str());
        ASSERT_EQ("", WriteGlobalConfig(settings_, ConfigFile()));
        for (size_t i = 0; i < mailboxes_.size(); ++i)
            ASSERT_EQ(1, WritePOPStruct(settings_, static_cast<int>(i), mailboxes_[i], ConfigFile()));
        for (size_t i = 0; i < servers_.size(); ++i)
            ASSERT_EQ(1, WriteSMTPStruct(settings_, static_cast<int>(i), servers_[i], ConfigFile()));
        for (size_t i = 0; i < programs_.size(); ++i)
            ASSERT_EQ(1, WriteExternStruct(settings_, static_cast<int>(i), programs_[i], ConfigFile()));
        platform::IniForgetAll();
    }

    // ---- What the program folder shows ----

    // Finished send runs (timed, or after a mailbox run), from the trace.
    size_t SendRuns() const {
        const std::string trace = folder_.Trace();
        return CountOccurrences(trace, "'Debug C7'") + CountOccurrences(trace, "'Debug A2'");
    }
    size_t LogCount(const std::string& part) const { return CountOccurrences(folder_.DayLog(), part); }
    std::vector<std::string> Queued() const { return FilesUnder(folder_.Queue(), ".EML"); }
    std::vector<std::string> Archived() const { return FilesUnder(folder_.Archive(), ".EML"); }
    std::vector<std::string> InBad() const { return FilesUnder(folder_.Bad(), ".EML"); }
    bool TempEmpty() const { return FilesUnder(folder_.Temp()).empty(); }

    // Every [SendError] entry of the history files: key -> count.
    std::map<std::string, std::string> SendErrors() const {
        std::map<std::string, std::string> errors;
        for (const std::string& file : FilesUnder(folder_ / "MailInfo/", ".mailinfo"))
            for (const auto& [key, value] : IniSection(file, "SendError")) errors[key] = value;
        return errors;
    }

    std::string State() const {
        std::string text;
        for (const auto& [title, folder] : {std::pair<const char*, std::string>{"Queue/Temp", folder_.Temp()},
                                            {"Queue/Queue", folder_.Queue()},
                                            {"Queue/Archiv", folder_.Archive()},
                                            {"Queue/Bad", folder_.Bad()}}) {
            text += std::string("\n") + title + ":\n";
            for (const std::string& file : FilesUnder(folder)) text += "  " + file + "\n";
        }
        std::string log = folder_.DayLog();
        if (log.size() > 12000) log = "...\n" + log.substr(log.size() - 12000);
        return text + "Log:\n" + log;
    }

    // ---- Runs ----

    // Waits until `done` holds (true), the run ends or `limitMs` pass (false).
    static bool Settle(ConsoleRun& run, const std::function<bool()>& done, int limitMs = kSettleMs) {
        bool held = false;
        WaitUntil(
            [&] {
                int exitCode = -1;
                if (run.WaitExit(0, &exitCode)) return true;  // ended early: the caller reports it
                held = done();
                return held;
            },
            limitMs, kPollMs);
        return held;
    }

    // Waits for one more finished send run, so that a copy sent twice would show.
    void OneMoreSendRun(ConsoleRun& run) {
        const size_t before = SendRuns();
        EXPECT_TRUE(Settle(run, [&] { return SendRuns() > before; })) << "no further send run" << State();
    }

    // Runs the service until `done`, then one more send run; stops it cleanly.
    void RunUntil(const std::function<bool()>& done, const std::string& what) {
        ConsoleRun run(folder_, "");
        ASSERT_TRUE(run.Started()) << run.StartError();
        const bool held = Settle(run, done);
        EXPECT_TRUE(held) << what << "\nrecorded:\n" << Show(recorded_.Pairs()) << State() << run.Output();
        if (held) OneMoreSendRun(run);
        EXPECT_EQ(0, run.Stop()) << "the run did not stop cleanly" << run.Output();
    }

    // Every expected pair arrived at least once and the queue is empty.
    bool Delivered(const Pairs& expected) {
        const Pairs got = recorded_.Pairs();
        for (const auto& [pair, count] : expected) {
            const auto found = got.find(pair);
            if (found == got.end() || found->second < count) return false;
        }
        return Queued().empty() && TempEmpty();
    }

    // Exactly the expected pairs arrived, each as often as expected.
    void ExpectRecordedExactly(const Pairs& expected) { EXPECT_EQ(expected, recorded_.Pairs()) << State(); }

    ProgramFolder folder_{"zorvan relay"};
    std::string domain_;
    Recordings recorded_;
    ConfigStructTag settings_;
    std::vector<POPStructTag> mailboxes_;
    std::vector<SMTPStructTag> servers_;
    std::vector<ExternStructTag> programs_;
};

// ---- Every rule, from POP3 and from IMAP ------------------------------------------------------

// Rewrites the data file when a mail names its recipients in "X-Relay-Modify".
constexpr const char* kModifyScript =
    "addr=$(sed -n 's/^X-Relay-Modify: *//p' \"$1\" | tr -d '\\r' | head -n 1)\n"
    "[ -n \"$addr\" ] || exit 0\n"
    "printf '\\r\\n[Modify]\\r\\nAdress=%s\\r\\n' \"$addr\" >> \"${1%.*}.info\"\n";

TEST_F(RelayEndToEnd, EveryRuleRelaysFromPop3AndImapToItsRecipientsOnce) {
    settings_.Catchall = Address("catch1") + " " + Address("catch2");
    servers_ = {Recorder()};
    programs_ = {Program("Umleitung", kModifyScript, 0)};

    struct Row {
        const char* subject;
        bool imap;
        bool fixedRule;  // else the header rule
        std::string headers;
        std::vector<std::string> recipients;
    };
    const std::string outside = "To: Fremd <someone@outside.example>\r\nCc: other@elsewhere.example\r\n";
    const std::vector<Row> rows = {
        {"Fest POP3", false, true, outside, {Address("fix1"), Address("fix2")}},
        {"Fest IMAP", true, true, outside, {Address("fix1"), Address("fix2")}},
        {"Kopf POP3",
         false,
         false,
         "To: Anna <" + Address("anna") + ">, someone@outside.example\r\nCc: " + Address("bert") + "\r\n",
         {Address("anna"), Address("bert")}},
        {"Kopf IMAP",
         true,
         false,
         "To: " + Address("anna") + "\r\nCc: Bert <" + Address("bert") + ">\r\n",
         {Address("anna"), Address("bert")}},
        {"Catchall POP3", false, false, outside, {Address("catch1"), Address("catch2")}},
        {"Catchall IMAP", true, false, outside, {Address("catch1"), Address("catch2")}},
        // The program's redirection wins over the header rule and over the fixed one.
        {"Umleitung POP3",
         false,
         false,
         "To: " + Address("anna") + "\r\nX-Relay-Modify: " + Address("mod1") + " " + Address("mod2") + "\r\n",
         {Address("mod1"), Address("mod2")}},
        {"Umleitung IMAP",
         true,
         true,
         "To: " + Address("anna") + "\r\nX-Relay-Modify: " + Address("mod1") + "\r\n",
         {Address("mod1")}},
    };

    // One mailbox per protocol and rule.
    std::map<std::pair<bool, bool>, TestServers::User> users;
    std::map<std::pair<bool, bool>, std::vector<std::string>> contents;
    for (const Row& row : rows)
        contents[{row.imap, row.fixedRule}].push_back(Message(row.subject, row.headers));
    for (const auto& [key, messages] : contents) {
        const auto [imap, fixedRule] = key;
        users[key] = Servers().AddUser("relay");
        Servers().PutMessages(users[key].name, messages);
        mailboxes_.push_back(Mailbox(std::string(fixedRule ? "Fest " : "Kopf ") + (imap ? "IMAP" : "POP3"),
                                     imap, users[key],
                                     fixedRule ? Address("fix1") + " " + Address("fix2") : ""));
    }
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    Pairs expected;
    for (const Row& row : rows)
        for (const std::string& to : row.recipients) expected[{row.subject, to}] = 1;
    RunUntil([&] { return Delivered(expected); }, "not every recipient got its copy");

    ExpectRecordedExactly(expected);
    for (const auto& [key, user] : users) EXPECT_EQ(0, Servers().MessageCount(user.name)) << user.name;
    EXPECT_TRUE(InBad().empty()) << State();
    // Every message once in the archive, with each of its copies.
    size_t copies = 0;
    for (const Row& row : rows) copies += row.recipients.size();
    EXPECT_EQ(rows.size() + copies, Archived().size()) << State();

    // The header rule asked the server for each candidate of its domain and left the others.
    const std::string log = folder_.DayLog();
    EXPECT_GE(CountOccurrences(
                  log, "Der Empfaenger '" + Address("anna") + "' (erkannt) wurde vom SMTP-Server akzeptiert"),
              2u);
    EXPECT_GE(CountOccurrences(log, "Der Empfaenger 'someone@outside.example' (erkannt) wird ignoriert"), 1u);
    // Each copy made under its rule's word.
    for (const auto& [word, count] :
         std::map<std::string, size_t>{{"Fix", 4}, {"Erkannt", 4}, {"CatchAll", 4}, {"Modified", 3}})
        EXPECT_EQ(count, CountOccurrences(log, "(" + word + ") wird eine Mail erzeugt")) << word;
}

// ---- The envelope sender ----------------------------------------------------------------------

TEST_F(RelayEndToEnd, FakeSenderChoosesTheEnvelopeSender) {
    struct Row {
        int fakeSender;
        std::string recipient;
        bool recipientAsSender;
    };
    const std::string plainDomain = "plain." + domain_;
    const std::vector<Row> rows = {{1, Address("fake"), true}, {0, "plain@" + plainDomain, false}};
    servers_ = {Recorder("Mit Absender", domain_, 1), Recorder("Ohne Absender", plainDomain, 0)};
    const TestServers::User user = Servers().AddUser("relay");
    Servers().PutMessage(user.name, Message("Umschlag", "To: someone@outside.example\r\n"));
    mailboxes_ = {Mailbox("Umschlag", false, user, rows[0].recipient + " " + rows[1].recipient)};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    RunUntil(
        [&] {
            return Delivered({{{"Umschlag", rows[0].recipient}, 1}, {{"Umschlag", rows[1].recipient}, 1}});
        },
        "the copies did not arrive");

    for (const Row& row : rows) {
        SCOPED_TRACE(row.fakeSender);
        const auto mails = recorded_.To(row.recipient);
        ASSERT_EQ(1u, mails.size()) << State();
        EXPECT_EQ(row.recipientAsSender ? row.recipient : std::string("<>"),
                  mails[0].mailFrom);  // the null path
    }
}

// ---- The subject tag --------------------------------------------------------------------------

TEST_F(RelayEndToEnd, SubjectTagOfAnExternalProgramLeadsTheSentSubject) {
    // Values of the configuration file are trimmed: a tag ends in no blank.
    const std::string tag = "[EXTERN]";
    servers_ = {Recorder()};
    programs_ = {Program("Markierer", "grep -q '^X-Relay-Tag: yes' \"$1\" && exit 1\nexit 0\n", 3, tag)};
    const TestServers::User user = Servers().AddUser("relay");
    Servers().PutMessages(user.name, {Message("Markiert", "To: a@outside.example\r\nX-Relay-Tag: yes\r\n"),
                                      Message("Unmarkiert", "To: a@outside.example\r\n")});
    mailboxes_ = {Mailbox("Markierer", true, user, Address("tag"))};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    RunUntil(
        [&] {
            return Delivered({{{tag + "Markiert", Address("tag")}, 1}, {{"Unmarkiert", Address("tag")}, 1}});
        },
        "the tagged and the untagged mail did not arrive as expected");

    ExpectRecordedExactly({{{tag + "Markiert", Address("tag")}, 1}, {{"Unmarkiert", Address("tag")}, 1}});
    // Only the sent text carries the tag; the archived copy is the mail as fetched.
    std::set<std::string> archivedSubjects;
    for (const std::string& file : Archived()) archivedSubjects.insert(HeaderOf(ReadFile(file), "Subject"));
    EXPECT_EQ((std::set<std::string>{"Markiert", "Unmarkiert"}), archivedSubjects) << State();
}

// ---- A refused recipient ----------------------------------------------------------------------

TEST_F(RelayEndToEnd, RefusedRecipientIsCountedToMaxTryThenInTheBadMailFolder) {
    settings_.SendMaxTry = 2;
    servers_ = {Recorder()};
    const TestServers::User user = Servers().AddUser("relay");
    Servers().PutMessage(user.name, Message("Abgelehnt", "To: a@outside.example\r\n"));
    const std::string refused = Address("reject-rcpt");
    mailboxes_ = {Mailbox("Abgelehnt", false, user, Address("ok") + " " + refused)};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    RunUntil(
        [&] {
            return Delivered({{{"Abgelehnt", Address("ok")}, 1}}) && !InBad().empty();
        },
        "the refused copy did not reach the bad-mail folder");

    ExpectRecordedExactly({{{"Abgelehnt", Address("ok")}, 1}});
    const std::vector<std::string> bad = InBad();
    ASSERT_EQ(1u, bad.size()) << State();
    EXPECT_EQ(folder_.Bad() + LocalDay("%y%m%d") + "/", fs::path(bad[0]).parent_path().string() + "/");
    const std::string data = bad[0].substr(0, bad[0].size() - 3) + "info";
    EXPECT_EQ(refused, IniSection(data, "Send")["To"]) << ReadFile(data);
    const std::string name = fs::path(bad[0]).stem().string();
    EXPECT_EQ(1u, LogCount("Die Email '" + name + "' wird versendet (1. Versuch)")) << State();
    EXPECT_EQ(1u, LogCount("Die Email '" + name + "' wird versendet (2. Versuch)")) << State();
    EXPECT_EQ(0u, LogCount("Die Email '" + name + "' wird versendet (3. Versuch)")) << State();
    EXPECT_EQ(1u, LogCount("Der Grenzwert fuer den Fehlerzaehler wurde erreicht")) << State();
    // The count left with the copy.
    EXPECT_EQ((std::map<std::string, std::string>{}), SendErrors());
}

// ---- An unreachable SMTP server ---------------------------------------------------------------

TEST_F(RelayEndToEnd, UnreachableServerCostsOneConnectionPerRunAndTheCopiesGoOutOnceItAnswers) {
    testsupport::SilentServer silent;
    settings_.timeOutConnection = 2;
    settings_.timeOutTransfer = 2;
    servers_ = {Recorder()};
    servers_[0].Port = silent.Port();
    const TestServers::User user = Servers().AddUser("relay");
    Servers().PutMessage(user.name, Message("Wartend", "To: a@outside.example\r\n"));
    const std::vector<std::string> recipients = {Address("one"), Address("two"), Address("three")};
    mailboxes_ = {Mailbox("Wartend", false, user, recipients[0] + " " + recipients[1] + " " + recipients[2])};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    ConsoleRun run(folder_, "");
    ASSERT_TRUE(run.Started()) << run.StartError();
    const std::string finished = "Der Versand der Mails ist abgeschlossen";
    const std::string started = "Es wird nach zu senden Mails gesucht";
    ASSERT_TRUE(Settle(
        run, [&] { return LogCount(finished) >= 2; }, 30000))
        << "no two send runs" << State() << run.Output();
    // Read in this order, a run may have begun between the counts, never ended.
    const size_t finishedRuns = LogCount(finished);
    const int connections = silent.Connections();
    const size_t startedRuns = LogCount(started);
    EXPECT_GE(static_cast<size_t>(connections), finishedRuns) << State();
    EXPECT_LE(static_cast<size_t>(connections), startedRuns)
        << "more than one connection per send run" << State();
    EXPECT_EQ(3u, Queued().size()) << State();
    EXPECT_EQ(0u, LogCount("wurde erfolgreich versandt")) << State();
    EXPECT_TRUE(SendErrors().empty()) << "an unreachable server counted as a failed send" << State();

    // The server answers again: the configuration is saved, the service reloads it.
    servers_[0].Port = Servers().smtpPort;
    ASSERT_EQ(1, WriteSMTPStruct(settings_, 0, servers_[0], ConfigFile()));
    Pairs expected;
    for (const std::string& to : recipients) expected[{"Wartend", to}] = 1;
    const bool delivered = Settle(run, [&] { return Delivered(expected); });
    EXPECT_TRUE(delivered) << "the copies did not go out" << Show(recorded_.Pairs()) << State()
                           << run.Output();
    if (delivered) OneMoreSendRun(run);
    EXPECT_EQ(0, run.Stop()) << run.Output();
    ExpectRecordedExactly(expected);
    EXPECT_EQ(1u, LogCount("Die Konfigurationsdatei hat sich geaendert und wird neu eingelesen")) << State();
}

// ---- Dots and 8-bit bytes ---------------------------------------------------------------------

TEST_F(RelayEndToEnd, DottedEightBitBodyArrivesByteIdentical) {
    servers_ = {Recorder()};
    struct Row {
        const char* subject;
        bool imap;
    };
    const std::vector<Row> rows = {{"Punkte POP3", false}, {"Punkte IMAP", true}};
    Pairs expected;
    for (const Row& row : rows) {
        const TestServers::User user = Servers().AddUser("relay");
        Servers().PutMessage(user.name, Message(row.subject, "To: a@outside.example\r\n", kDottedBody));
        mailboxes_.push_back(Mailbox(row.subject, row.imap, user, Address("dots")));
        expected[{row.subject, Address("dots")}] = 1;
    }
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    RunUntil([&] { return Delivered(expected); }, "the dotted mails did not arrive");

    ExpectRecordedExactly(expected);
    for (const auto& mail : recorded_.To(Address("dots"))) {
        SCOPED_TRACE(HeaderOf(mail.content, "Subject"));
        EXPECT_EQ(kDottedBody, BodyOf(mail.content));
    }
}

// ---- Archive packing and clean-up -------------------------------------------------------------

TEST_F(RelayEndToEnd, ArchivePackedIntoDayZipsAndOldDaysDeletedAtTheStart) {
    servers_ = {Recorder()};
    const TestServers::User user = Servers().AddUser("relay");
    Servers().PutMessage(user.name, Message("Archiviert", "To: a@outside.example\r\n"));
    mailboxes_ = {Mailbox("Archiv", false, user, Address("zip"))};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());
    // The first run fills today's folder of the archive.
    RunUntil([&] { return Delivered({{{"Archiviert", Address("zip")}, 1}}); }, "the mail did not arrive");
    const std::string today = LocalDay("%y%m%d");
    const std::string todayFolder = folder_.Archive() + today + "/";
    std::map<std::string, std::string> packedBefore;  // name -> content
    for (const std::string& file : FilesUnder(todayFolder))
        packedBefore[fs::path(file).filename()] = ReadFile(file);
    ASSERT_EQ(4u, packedBefore.size()) << "the incoming pair and its copy" << State();

    // Older days, named by their date; 30 days are kept, more are deleted.
    const std::string& archive = folder_.Archive();
    const std::string emptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    const std::string oldFolder = archive + DayName(40) + "/";
    fs::create_directories(oldFolder);
    WriteFile(oldFolder + "alt.EML", Message("Alt", ""));
    const std::string recentFolder = archive + DayName(5) + "/";
    fs::create_directories(recentFolder);
    WriteFile(recentFolder + "neu.EML", Message("Neu", ""));
    WriteFile(archive + DayName(31) + ".zip", emptyZip);
    WriteFile(archive + DayName(30) + ".zip", emptyZip);

    settings_.ArchivZIP = 1;
    settings_.OldMailDelete = 1;
    settings_.OldMailDeleteDays = 30;
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());
    {
        // Two searches for old mails, one for folders to pack.
        const size_t searchesBefore = LogCount("Die Suche wurde abgeschlossen");
        ConsoleRun run(folder_, "");
        ASSERT_TRUE(run.Started()) << run.StartError();
        EXPECT_TRUE(
            Settle(run, [&] { return LogCount("Die Suche wurde abgeschlossen") >= searchesBefore + 3; }))
            << State() << run.Output();
        EXPECT_EQ(0, run.Stop()) << run.Output();
    }

    EXPECT_FALSE(fs::exists(oldFolder)) << State();
    EXPECT_FALSE(fs::exists(archive + DayName(31) + ".zip")) << State();
    EXPECT_TRUE(fs::exists(archive + DayName(30) + ".zip")) << State();
    EXPECT_EQ(1u, LogCount("Das Verzeichniss '" + archive + DayName(40) + "' wurde geloescht")) << State();
    EXPECT_EQ(1u, LogCount("Die Datei '" + archive + DayName(31) + ".zip' wurde geloescht")) << State();
    // Today's and the recent folder are packed into their day ZIPs and gone.
    EXPECT_FALSE(fs::exists(todayFolder)) << State();
    EXPECT_FALSE(fs::exists(recentFolder)) << State();
    TempDir out("zorvan relay unzip");
    for (const auto& [name, content] : packedBefore) {
        SCOPED_TRACE(name);
        EXPECT_EQ("", platform::ZipExtractEntry(archive + today + ".zip", name, out / name));
        EXPECT_EQ(content, ReadFile(out / name));
    }
    EXPECT_EQ("", platform::ZipExtractEntry(archive + DayName(5) + ".zip", "neu.EML", out / "neu.EML"));
    EXPECT_EQ(Message("Neu", "").substr(0, 40), ReadFile(out / "neu.EML").substr(0, 40));
}

// ---- Faults -----------------------------------------------------------------------------------

TEST_F(RelayEndToEnd, FaultServerDefersAfterDataCopyIsRetriedNotArchived) {
    settings_.SendMaxTry = 5;
    servers_ = {Recorder()};
    const TestServers::User user = Servers().AddUser("relay");
    Servers().PutMessage(user.name, Message("Verschoben", "To: a@outside.example\r\n"));
    const std::string deferred = Address("defer-data");
    mailboxes_ = {Mailbox("Verschoben", false, user, deferred)};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    {
        ConsoleRun run(folder_, "");
        ASSERT_TRUE(run.Started()) << run.StartError();
        EXPECT_TRUE(Settle(run,
                           [&] {
                               const auto errors = SendErrors();
                               return !errors.empty() && std::atoi(errors.begin()->second.c_str()) >= 2;
                           }))
            << "the copy was not counted twice" << State() << run.Output();
        EXPECT_EQ(0, run.Stop()) << run.Output();
    }

    const std::vector<std::string> queued = Queued();
    ASSERT_EQ(1u, queued.size()) << State();
    EXPECT_TRUE(fs::exists(queued[0].substr(0, queued[0].size() - 3) + "info")) << State();
    const auto errors = SendErrors();
    ASSERT_EQ(1u, errors.size()) << State();
    EXPECT_GE(std::atoi(errors.begin()->second.c_str()), 2);
    const std::string name = fs::path(queued[0]).stem().string();
    for (const std::string& file : Archived()) EXPECT_NE(name + ".EML", fs::path(file).filename()) << State();
    EXPECT_EQ(1u, Archived().size()) << "only the incoming mail is archived" << State();
    EXPECT_TRUE(InBad().empty()) << State();
    EXPECT_EQ(0u, recorded_.Total()) << State();
    EXPECT_EQ(0u, LogCount("Die Email '" + name + "' wurde erfolgreich versandt")) << State();
    EXPECT_GE(LogCount("Die Email '" + name + "' konnte nicht versandt werden ("), 2u) << State();
    EXPECT_EQ(0, Servers().MessageCount(user.name));
}

TEST_F(RelayEndToEnd, FaultArchiveFullWhileMovingSentCopyIsNeverSentTwice) {
    // A tiny file system of its own for the archive, full but for a few pages: the
    // service's folder check at the start fits in, a mail of 64 KB does not.
    fs::create_directories(folder_.Archive());
    MountGuard mount(folder_.Archive());
    const std::string mountError = mount.Mount("size=256k,mode=0770");
    if (!mountError.empty()) GTEST_SKIP() << "cannot mount a tmpfs over the archive: " << mountError;
    const std::string filler = folder_.Archive() + "filler";
    ASSERT_EQ("", FillFileSystem(filler, 3));

    servers_ = {Recorder()};
    const TestServers::User user = Servers().AddUser("relay");
    std::string body;
    for (int i = 0; i < 1000; ++i)
        body += "Zeile " + std::to_string(i) + " einer grossen Mail zum Archiv.......\r\n";
    Servers().PutMessage(user.name, Message("Gross", "To: a@outside.example\r\n", body));
    mailboxes_ = {Mailbox("Voll", false, user, Address("full"))};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    ConsoleRun run(folder_, "");
    ASSERT_TRUE(run.Started()) << run.StartError();
    ASSERT_TRUE(Settle(run, [&] { return recorded_.Count("Gross", Address("full")) >= 1; }))
        << "the mail was not sent" << State() << run.Output();
    // Sent, not archived: the copy stays marked, and two more runs do not send it again.
    OneMoreSendRun(run);
    OneMoreSendRun(run);
    EXPECT_EQ(1, recorded_.Count("Gross", Address("full"))) << "sent again" << State();
    const std::vector<std::string> queued = Queued();
    ASSERT_EQ(1u, queued.size()) << "the copy did not stay in the queue" << State();
    const std::string data = queued[0].substr(0, queued[0].size() - 3) + "info";
    EXPECT_EQ("1", IniSection(data, "Send")["Delivered"]) << ReadFile(data);
    EXPECT_TRUE(Archived().empty()) << State();

    // Room again: the next run only moves the copy.
    ASSERT_EQ(0, unlink(filler.c_str())) << strerror(errno);
    const bool archived =
        Settle(run, [&] { return Queued().empty() && TempEmpty() && Archived().size() == 2; });
    EXPECT_TRUE(archived) << "the copy was not archived after space was freed" << State() << run.Output();
    if (archived) OneMoreSendRun(run);
    EXPECT_EQ(0, run.Stop()) << run.Output();

    EXPECT_EQ(1, recorded_.Count("Gross", Address("full"))) << State();
    const std::string name = fs::path(queued[0]).stem().string();
    EXPECT_EQ(1u, LogCount("Die Email '" + name + "' wurde erfolgreich versandt")) << State();
    EXPECT_TRUE(fs::exists(folder_.Archive() + LocalDay("%y%m%d") + "/" + name + ".EML")) << State();
    // Nothing half-copied is left in the archive: the two pairs and nothing else.
    EXPECT_EQ(4u, FilesUnder(folder_.Archive()).size()) << State();
    EXPECT_EQ(0, Servers().MessageCount(user.name));
}

TEST_F(RelayEndToEnd, FaultKilledDuringSendRunLosesNoMessageAfterRestart) {
    servers_ = {Recorder()};
    const TestServers::User user = Servers().AddUser("relay");
    constexpr int kMessages = 30;
    const std::vector<std::string> recipients = {Address("k1"), Address("k2")};
    std::vector<std::string> messages;
    Pairs expected;
    for (int i = 1; i <= kMessages; ++i) {
        const std::string subject = "Abbruch " + std::to_string(i);
        messages.push_back(Message(subject, "To: a@outside.example\r\n"));
        for (const std::string& to : recipients) expected[{subject, to}] = 1;
    }
    Servers().PutMessages(user.name, messages);
    mailboxes_ = {Mailbox("Abbruch", false, user, recipients[0] + " " + recipients[1])};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    size_t atKill = 0;
    {
        ConsoleRun run(folder_, "");
        ASSERT_TRUE(run.Started()) << run.StartError();
        ASSERT_TRUE(WaitUntil([&] { return recorded_.Total() >= 3; }, kSettleMs, 10))
            << "nothing was sent" << State() << run.Output();
        ASSERT_EQ(0, kill(run.Pid(), SIGKILL));
        int exitCode = -1;
        ASSERT_TRUE(run.WaitExit(5000, &exitCode));
        EXPECT_EQ(128 + SIGKILL, exitCode);
        atKill = recorded_.Total();
    }
    ASSERT_LT(atKill, expected.size()) << "the kill came after the send run";

    RunUntil([&] { return Delivered(expected) && Servers().MessageCount(user.name) == 0; },
             "not every message arrived after the restart");
    const Pairs got = recorded_.Pairs();
    int duplicates = 0;
    for (const auto& [pair, count] : expected) {
        const auto found = got.find(pair);
        EXPECT_TRUE(found != got.end() && found->second >= 1) << pair.first << " -> " << pair.second;
        if (found != got.end()) duplicates += found->second - 1;
    }
    EXPECT_EQ(expected.size(), got.size()) << "unexpected recipients" << Show(got);
    EXPECT_TRUE(InBad().empty()) << State();
    EXPECT_EQ(static_cast<size_t>(kMessages) * 3, Archived().size()) << State();
    RecordProperty("recorded_at_kill", static_cast<int>(atKill));
    RecordProperty("sent_twice", duplicates);
    printf("killed with %zu of %zu copies recorded; %d sent twice after the restart\n", atKill,
           expected.size(), duplicates);
}

// ---- Another run of the program beside the service --------------------------------------------

// Runs of the program that do not get the instance lock (a wrong argument, a second
// "console") start again and again while the service relays: they touch no file of it,
// neither the temporary file of a write under way nor a mail.
TEST_F(RelayEndToEnd, FaultRunsBesideTheServiceTouchNoFileOfIt) {
    constexpr int kMessages = 20;
    servers_ = {Recorder()};
    const TestServers::User user = Servers().AddUser("relay");
    const std::vector<std::string> recipients = {Address("eins"), Address("zwei"), Address("drei")};
    std::vector<std::string> messages;
    Pairs expected;
    for (int i = 0; i < kMessages; ++i) {
        const std::string subject = "Nebenlauf " + std::to_string(i);
        messages.push_back(Message(subject, "To: a@outside.example\r\n"));
        for (const std::string& to : recipients) expected[{subject, to}] = 1;
    }
    Servers().PutMessages(user.name, messages);
    mailboxes_ = {
        Mailbox("Nebenlauf", false, user, recipients[0] + " " + recipients[1] + " " + recipients[2])};
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration());

    ConsoleRun run(folder_, "");
    ASSERT_TRUE(run.Started()) << run.StartError();
    ASSERT_TRUE(WaitUntil([&] { return folder_.CrashKey() == 1; }, kSettleMs)) << run.Output();
    // Writes under way, as each of the service's own is until its rename.
    std::vector<std::string> underWay;
    for (const std::string& dir : {folder_ / "", folder_.Temp(), folder_.Queue(), folder_ / "MailInfo/"}) {
        underWay.push_back(dir + ".beside.EML.0123456789abcdef.tmp");
        WriteFile(underWay.back(), "a write under way");
    }

    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
    std::thread beside([&] {
        std::vector<std::string> environment = RunEnvironment("");
        std::vector<char*> pointers;
        for (std::string& entry : environment) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
        for (int i = 0; !done && i < 1000; ++i) {
            platform::SpawnOptions options;
            options.devNullStdio = true;
            options.environment = pointers.data();
            pid_t pid = -1;
            if (platform::StartProcess(folder_.Program(), {i % 2 == 0 ? "falsch" : "console"}, &pid,
                                       options) != 0)
                return;
            ChildGuard child(pid);
            int exitCode = 0;
            if (child.WaitExit(10000, &exitCode) && exitCode != 0) ++runs;
        }
    });
    // Queue/Temp holds the planted file: every mail is through when the queue is empty.
    const bool held = Settle(run, [&] {
        const Pairs got = recorded_.Pairs();
        for (const auto& [pair, count] : expected)
            if (!got.contains(pair)) return false;
        return Queued().empty() && runs >= 4;
    });
    done = true;
    beside.join();
    EXPECT_TRUE(held) << "not every copy arrived\n" << Show(recorded_.Pairs()) << State() << run.Output();
    EXPECT_GE(runs.load(), 4);
    for (const std::string& file : underWay) EXPECT_TRUE(fs::exists(file)) << file << State();
    EXPECT_TRUE(InBad().empty()) << State();
    EXPECT_EQ(0, run.Stop()) << run.Output();
    ExpectRecordedExactly(expected);
}

}  // namespace
