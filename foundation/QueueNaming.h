// Names around the queue: a mail's history file and key (".mailinfo" in MailInfoDir), the
// domain of an address, the SMTP server that delivers to a domain, and a name in the bad
// folder.
//
// A mail name from the download is "server-user-POP-uid" or "server-user-IMAP-folder-uid",
// each part escaped so that it holds no "-" of its own; the history routines cut it at its
// last "-": the part before names the mailbox (and folder), the part after is the mail.
#pragma once

#include <ctime>
#include <string>

#include "foundation/ConfigRecords.h"

// MailInfoDir + the name up to its last "-" + ".mailinfo"; a name without "-" (a mail
// that another program dropped into the queue) goes to MailInfoDir + "unknown.mailinfo".
std::string GetMailInfoFileName(const std::string& mailName);

// The name's part after its last "-" (the whole name when it has none), passed through
// EscapeFileName; then "pre" in front when it begins with "[" and "post" behind when it
// ends with "]". The INI layer takes every such key: it holds no "=" and never begins
// with "[". Names from the download are escaped already, so their keys stay as they are.
std::string GetMailInfoKey(const std::string& mailName);

// The longest mail name that ShortenMailName leaves as it is. The longest file name
// derived from a mail name is the temporary file of a durable write ("." + file + "." +
// 16 hex digits + ".tmp") of a moved copy's data file ("<name>_<n>~<m>.info", with n and
// m up to 9999); it must stay within NAME_MAX.
constexpr size_t kMaxMailNameLength = 255 - (1 + 1 + 16 + 4) - (5 + 5 + 5);

// A mail name that fits the file system. The part before the last "-" (which names the
// history file) is cut when it alone is longer than half of kMaxMailNameLength, to a
// prefix of it, "~" and 16 hex digits of a hash of that whole part, whatever the key's
// length, so one mailbox keeps one history file and two mailboxes stay apart; the part
// from the last "-" on (the history key) is cut the same way when it takes more than the
// other half. A name without "-" is cut only when longer than kMaxMailNameLength. The
// same name always gives the same result.
std::string ShortenMailName(const std::string& name);

// The address trimmed of blanks, CR, LF, tabs, "<", ">" and double quotes; the text after
// its first "@", or "" when there is none or the text begins with it.
std::string GetDomain(const std::string& address);

// Chooses the server of the current configuration for `domain`:
//   1  a server lists the domain (a whole entry of its Domain, any letter case);
//   2  none does, `defaultUsable` is 1: the first server whose Default is 1;
//   3  as 2, but no server is a default: the first server;
//   0  none of these, or an empty domain.
// On 1..3 `record` is a copy of the server with ListPosition set to its position, and
// *listPosition (when given) is that position. On 0 `record` is a default-constructed
// record and *listPosition is -1.
int FindSMTPServer(const std::string& domain, SMTPStructTag& record, int defaultUsable,
                   int* listPosition = nullptr);

// QueueBadDir + "%y%m%d %H%M%S" of `now` + " " + the file name after the last "/"; for a
// text without "/": QueueBadDir + the time + "." + the text after its last "." (or
// "unknown" without one).
std::string CreateBadMessageFileName(const std::string& filePath, time_t now);
std::string CreateBadMessageFileName(const std::string& filePath);
