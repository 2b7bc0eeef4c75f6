// Real mail through the attachment check: every message with an attachment in the files that
// ZORVAN_MAIL_CORPUS names (folders, files, mbox files; the variable holds paths separated by
// ':') is checked with a short and a longer list, and one whose attachments all carry harmless
// names must leave byte for byte; the same messages are relayed through the real servers of
// tests/servers/ with the check on and must arrive as they were received. Without the
// variable the tests are skipped: the corpora are other projects' test data, installed by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "foundation/ConfigSnapshot.h"
#include "foundation/ProcessState.h"
#include "mail/EmailClass.h"
#include "mail/tests/MailServerTestSupport.h"
#include "service/DownloadEmails.h"
#include "service/SendQueue.h"
#include "service/StoreMail.h"
#include "tests/servers/TestServers.h"
#include "testsupport/FolderContents.h"
#include "testsupport/ServiceTestFixture.h"

namespace {

namespace fs = std::filesystem;

// The messages of one file: an mbox file is cut at its "From " lines.
std::vector<std::string> MessagesIn(const std::string& text) {
    // A text that does not start with "From " is one message. Otherwise the first "From " line is
    // skipped, and each message runs up to and including the newline before the next "\nFrom ".
    // For "From a\nX\nFrom b\nY": start is 7 and next is 8, giving "X\n"; start then moves past
    // "From b\n" to 16, and the last message is "Y".
    if (!text.starts_with("From ")) return {text};
    std::vector<std::string> messages;
    size_t start = text.find('\n') + 1;
    for (;;) {
        const size_t next = text.find("\nFrom ", start);
        messages.push_back(
            text.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start));
        if (next == std::string::npos) break;
        start = text.find('\n', next + 1) + 1;
        // When the final "From " line has no newline, find returns npos, and npos + 1 wraps to 0,
        // which ends the loop instead of restarting at the top.
        if (start == 0) break;
    }
    return messages;
}

// The list is split at ':'. Folders are walked recursively for regular files, plain files are
// taken as they are, and any other path is passed over. Sorting makes the order of files, and so
// the order of messages, the same on every run.
std::vector<std::string> CorpusFiles(const std::string& paths) {
    std::vector<std::string> files;
    std::stringstream list(paths);
    std::string path;
    while (std::getline(list, path, ':')) {
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::recursive_directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path().string());
        } else if (fs::is_regular_file(path)) {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Trailing dots and spaces are stripped from each reading, and the text after the last dot is
// lowercased. It is then searched for with a dot on each side inside the list, which also gets a
// dot on each side. Example: "Report.EXE. " becomes "exe", and ".exe." is found in
// ".exe.com.scr.bat.". The dots keep "ex" from matching "exe". A reading with no dot, or whose
// only dot comes first (".bat"), never counts.
bool HasListedName(const MIMEPart& part, const std::string& list) {
    for (const std::string& name : part.CheckNames) {
        std::string saved = name;
        while (!saved.empty() && (saved.back() == '.' || saved.back() == ' ')) saved.pop_back();
        const size_t dot = saved.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        std::string extension = saved.substr(dot + 1);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (("." + list + ".").find("." + extension + ".") != std::string::npos) return true;
    }
    return false;
}

// The messages of the corpus whose walk finds a named part.
std::vector<std::string> MessagesWithAttachments(const std::string& paths) {
    // Only a non-empty FileName qualifies here. The first test also takes parts with readings,
    // unclear parts, or a walk over its limit.
    std::vector<std::string> found;
    for (const std::string& file : CorpusFiles(paths)) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& message : MessagesIn(text)) {
            EmailClass probe;
            probe.SetText(message);
            const auto& parts = probe.GetParts();
            if (std::any_of(parts.begin(), parts.end(),
                            [](const MIMEPart& p) { return !p.FileName.empty(); }))
                found.push_back(message);
        }
    }
    return found;
}

class MailCorpusTest : public ServiceTestFixture {
  protected:
    MailCorpusTest() : ServiceTestFixture("mail corpus") {}
    // Each call publishes a new configuration with only the type and the list set, and the event
    // log off, so every run starts from the same settings.
    static void Configure(int type, const std::string& list) {
        ConfigStructTag settings;
        settings.Type = type;
        settings.List = list;
        settings.UseEventLog = 0;
        PublishConfig(settings, {});
    }
};

TEST_F(MailCorpusTest, HarmlessAttachmentsOfRealMailPassUnchanged) {
    const char* paths = std::getenv("ZORVAN_MAIL_CORPUS");
    if (!paths) GTEST_SKIP() << "ZORVAN_MAIL_CORPUS names no corpus";
    const std::vector<std::string> lists = {
        "exe.com.scr.bat",
        "exe.com.scr.bat.cmd.pif.vbs.vbe.js.jse.wsf.wsh.hta.msi.cpl.reg.lnk.jar.ps1.dll.iso"};
    size_t messages = 0;
    size_t withAttachments = 0;
    size_t changed = 0;
    for (const std::string& file : CorpusFiles(paths)) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int number = 0;
        for (const std::string& message : MessagesIn(text)) {
            ++number;
            ++messages;
            EmailClass probe;
            probe.SetText(message);
            const auto& parts = probe.GetParts();
            // A message is skipped only when no part has a file name, a reading or the Unclear
            // mark, and the walk stayed within its limit. A message whose walk hit the limit is
            // checked even without named parts.
            if (std::none_of(parts.begin(), parts.end(),
                             [](const MIMEPart& p) {
                                 return !p.FileName.empty() || !p.CheckNames.empty() || p.Unclear;
                             }) &&
                !probe.MimeLimitExceeded())
                continue;
            ++withAttachments;
            for (const std::string& list : lists) {
                // Each list is run under type 2 and then type 1, and each run configures again and
                // parses a fresh copy of the message.
                for (const int type : {2, 1}) {
                    Configure(type, list);
                    EmailClass mail;
                    mail.SetText(message);
                    const std::string before = mail.GetText();
                    // The listed names are found before the check runs, on the parts of the
                    // unchecked copy.
                    const bool listed =
                        std::any_of(mail.GetParts().begin(), mail.GetParts().end(),
                                    [&](const MIMEPart& p) { return HasListedName(p, list); });
                    CheckEmailAttachments(mail, "CORPUS");
                    // A run counts as changed when the text differs or when the walk exceeded its
                    // limit, even if the text came out equal.
                    if (mail.GetText() == before && !mail.MimeLimitExceeded()) continue;
                    ++changed;
                    std::ostringstream why;
                    why << file << " #" << number << " type " << type << " list " << list
                        << (listed ? " (a listed name)" : " (NO listed name)");
                    if (mail.MimeLimitExceeded()) why << " walk: " << mail.GetMimeError();
                    // The readings printed are those of probe, which is parsed from the original
                    // message, so they show what the check was given.
                    for (const MIMEPart& p : probe.GetParts()) {
                        if (p.FileName.empty() && p.CheckNames.empty() && !p.Unclear) continue;
                        why << "\n    part '" << p.FileName << "'" << (p.Unclear ? " unclear" : "")
                            << " readings:";
                        for (const std::string& n : p.CheckNames) why << " [" << n << "]";
                    }
                    std::cout << why.str() << "\n";
                    // A change caused by a listed name is only printed. The test fails only for a
                    // changed message with no listed name.
                    if (!listed) ADD_FAILURE() << why.str();
                }
            }
        }
    }
    std::cout << "messages " << messages << ", with attachments " << withAttachments << ", changed runs "
              << changed << "\n";
}

// Fetched from Dovecot over POP3, checked with the default list, stored, sorted and sent to the
// SMTP recorder: each arrives as it was received, but for the download's own changes (line
// ends made CRLF, NUL bytes made "~", a final line end).
TEST_F(MailCorpusTest, RealMailWithHarmlessAttachmentsIsRelayedUnchanged) {
    const char* paths = std::getenv("ZORVAN_MAIL_CORPUS");
    if (!paths) GTEST_SKIP() << "ZORVAN_MAIL_CORPUS names no corpus";
    const TestServers& servers = TestServers::Get();
    servers.TrustCa();
    TrustStoreGuard trustStore;
    // StopRequested is cleared before the download and the send run.
    StopRequested = 0;
    ConfigStructTag settings;
    settings.Type = 2;
    settings.List = "exe.com.scr.bat";
    settings.SendMaxTry = 3;
    settings.timeOutConnection = 10;
    settings.timeOutTransfer = 10;
    SMTPStructTag smtp;
    ResetSMTPStruct(smtp);
    smtp.id = 1;
    smtp.Active = 1;
    smtp.Server = servers.host;
    smtp.Port = servers.smtpPort;
    smtp.Domain = "example.test";
    PublishConfig(settings, {smtp});

    const std::vector<std::string> messages = MessagesWithAttachments(paths);
    const TestServers::User user = servers.AddUser("corpus");
    servers.PutMessages(user.name, messages);
    // The process id goes into the recipient, so that RecordedMailsTo returns only the mails of
    // this test process.
    const std::string recipient = "corpus-" + std::to_string(getpid()) + "@example.test";
    POPStructTag record;
    ResetPOPStruct(record, time(nullptr));
    record.id = 1;
    record.Active = 1;
    record.Description = "Korpus";
    record.Server = servers.host;
    record.Port = servers.pop3Port;
    record.Username = user.name;
    record.Userpassword = user.password;
    record.Delete = 1;
    record.DeleteDays = 0;
    record.SentToType = 1;
    record.SendToAdress = recipient;
    DownloadEmailsToDirectoryClass download;
    download.DownloadEmails(record);
    SendMails();

    std::vector<std::string> expected;
    // Each expected text gets the changes the download makes: line ends normalized, NUL bytes
    // turned into '~', and a final CRLF added when one is missing.
    for (std::string text : messages) {
        NormalizeLineEnds(text);
        std::replace(text.begin(), text.end(), '\0', '~');
        if (!text.ends_with("\r\n")) text += "\r\n";
        expected.push_back(text);
    }
    std::vector<std::string> arrived;
    for (const auto& mail : servers.RecordedMailsTo(recipient)) arrived.push_back(mail.content);
    // Both lists are sorted, so the order of arrival does not matter. set_difference keeps
    // duplicates apart: a message that occurs twice in the corpus must arrive twice. Mails that
    // arrive with no match in the expected list are not reported.
    std::sort(expected.begin(), expected.end());
    std::sort(arrived.begin(), arrived.end());
    std::vector<std::string> changed;
    std::set_difference(expected.begin(), expected.end(), arrived.begin(), arrived.end(),
                        std::back_inserter(changed));
    // Only the first 600 characters of each text are shown, to keep the output readable.
    for (const std::string& text : changed) ADD_FAILURE() << "changed or missing:\n" << text.substr(0, 600);
    std::cout << messages.size() << " messages with attachments relayed, " << arrived.size() << " arrived, "
              << changed.size() << " changed or missing\n";
}

}  // namespace
