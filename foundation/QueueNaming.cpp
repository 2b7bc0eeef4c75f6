#include "foundation/QueueNaming.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "foundation/ConfigSnapshot.h"
#include "foundation/DateRoutines.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/TextRoutines.h"
#include "platform/Text.h"

namespace {

constexpr const char* kUnknownMailInfo = "unknown.mailinfo";

// Whether `domain` is one whole entry of the blank-separated list. A domain with a blank
// in it is no entry, so it cannot match two neighbouring entries together.
bool ListsDomain(std::string_view list, std::string_view domain) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        if (EqualsIgnoringCase(list.substr(start, end - start), domain)) return true;
        start = end + 1;
    }
    return false;
}

// 64-bit FNV-1a: stable across builds and platforms, unlike std::hash.
uint64_t HashOfText(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// A prefix of `text`, "~" and the hash of the whole text, `length` bytes at most. The
// prefix never ends inside a UTF-8 sequence.
std::string CutWithHash(std::string_view text, size_t length) {
    constexpr size_t kHashPart = 1 + 16;
    size_t keep = length > kHashPart ? length - kHashPart : 0;
    if (keep > text.size()) keep = text.size();
    while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(HashOfText(text)));
    return std::string(text.substr(0, keep)) + "~" + hash;
}

void Choose(const SMTPStructList& servers, size_t position, SMTPStructTag& record, int* listPosition) {
    record = servers[position];
    record.ListPosition = static_cast<int>(position);
    if (listPosition) *listPosition = static_cast<int>(position);
}

}  // namespace

std::string GetMailInfoFileName(const std::string& mailName) {
    const size_t dash = mailName.rfind('-');
    if (dash == std::string::npos) return ProgramPaths.MailInfoDir + kUnknownMailInfo;
    return ProgramPaths.MailInfoDir + mailName.substr(0, dash) + ".mailinfo";
}

std::string GetMailInfoKey(const std::string& mailName) {
    const size_t dash = mailName.rfind('-');
    // A dropped mail's name was chosen by another program: escaping keeps "=" and other
    // bytes the INI layer refuses or trims out of the key, and gives each dropped mail
    // a key of its own. Download names are escaped already and come out unchanged.
    std::string key = EscapeFileName(dash == std::string::npos ? std::string_view(mailName)
                                                               : std::string_view(mailName).substr(dash + 1));
    // A key that begins with "[" would read as a section header.
    if (key.starts_with('[')) key.insert(0, "pre");
    if (key.ends_with(']')) key.append("post");
    return key;
}

std::string ShortenMailName(const std::string& name) {
    const size_t dash = name.rfind('-');
    if (dash == std::string::npos)
        return name.size() <= kMaxMailNameLength ? name : CutWithHash(name, kMaxMailNameLength);
    std::string head = name.substr(0, dash);
    std::string tail = name.substr(dash);  // with its "-"
    // Fixed budgets for both parts: whether the mailbox part is cut must not depend on the
    // length of a message's key, or one mailbox would get several history files.
    constexpr size_t kMaxTail = kMaxMailNameLength / 2;
    constexpr size_t kMaxHead = kMaxMailNameLength - kMaxTail;
    if (tail.size() > kMaxTail) tail = "-" + CutWithHash(std::string_view(tail).substr(1), kMaxTail - 1);
    if (head.size() > kMaxHead) head = CutWithHash(head, kMaxHead);
    return head + tail;
}

std::string GetDomain(const std::string& address) {
    TraceScope trace("GetDomain", FormatText("_AdressOnly = %s", address.c_str()));
    const std::string_view trimmed = platform::TrimSet(address, " \r\n\t<>\"");
    const size_t at = trimmed.find('@');
    if (at == std::string_view::npos || at == 0) return {};
    return std::string(trimmed.substr(at + 1));
}

int FindSMTPServer(const std::string& domain, SMTPStructTag& record, int defaultUsable, int* listPosition) {
    TraceScope trace("FindSMTPServer",
                     FormatText("_DomainToSearch = %s, _DefaultUseable = %i", domain.c_str(), defaultUsable));
    // One snapshot for the whole search: a reload meanwhile cannot mix two lists.
    const auto config = CurrentConfig();
    const SMTPStructList& servers = config->SMTPServers;

    if (!domain.empty()) {
        for (size_t i = 0; i < servers.size(); ++i) {
            if (ListsDomain(servers[i].Domain, domain)) {
                Choose(servers, i, record, listPosition);
                return 1;
            }
        }
        if (defaultUsable == 1 && !servers.empty()) {
            for (size_t i = 0; i < servers.size(); ++i) {
                if (servers[i].Default == 1) {
                    Choose(servers, i, record, listPosition);
                    return 2;
                }
            }
            Choose(servers, 0, record, listPosition);
            return 3;
        }
    }
    // Nothing chosen: no caller may act on a server left over from the search.
    record = SMTPStructTag{};
    if (listPosition) *listPosition = -1;
    return 0;
}

std::string CreateBadMessageFileName(const std::string& filePath, time_t now) {
    const std::string stamp = FormatLocalTime(now, "%y%m%d %H%M%S");
    const size_t slash = filePath.rfind('/');
    if (slash != std::string::npos)
        return ProgramPaths.QueueBadDir + stamp + " " + filePath.substr(slash + 1);
    const size_t dot = filePath.rfind('.');
    return ProgramPaths.QueueBadDir + stamp + "." +
           (dot == std::string::npos ? "unknown" : filePath.substr(dot + 1));
}

std::string CreateBadMessageFileName(const std::string& filePath) {
    return CreateBadMessageFileName(filePath, time(nullptr));
}
