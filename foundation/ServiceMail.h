// The service's own mails (postmaster notices, reports, crash mails, the test mail of the
// configuration program) as a complete RFC 5322 message: UTF-8 throughout, the subject and
// display names as RFC 2047 encoded words where needed, the body quoted-printable, so
// that no line of the mail breaks the SMTP line limit whatever the log lines hold.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The whole mail text (headers, empty line, body), lines ended by CRLF. Date is `now` in
// local time; the Message-ID is new with every call. Texts that are not valid UTF-8 are
// repaired first (see RepairUtf8).
std::string ComposeServiceMail(const std::string& fromAddress, const std::string& fromName,
                               const std::string& toAddress, const std::string& toName,
                               const std::string& subject, const std::string& body, time_t now);

// Valid UTF-8: each byte that does not belong to a well-formed sequence (overlong forms,
// surrogates and code points above U+10FFFF included) becomes U+FFFD.
std::string RepairUtf8(std::string_view text);

// A text cut from the end of a longer one (a log tail): the continuation bytes it starts
// with are dropped, so it starts with a whole character.
std::string_view CutToWholeCharacter(std::string_view tail);

// "Mon, 14 Dec 2026 08:05:40 +0100": English names, local time with its offset.
std::string FormatMailDate(time_t time);

// One header field, "Name: value", the value as RFC 2047 encoded words when it is not
// printable ASCII, folded so that lines stay under 78 characters where possible (never
// over 998). Ends without CRLF.
std::string FormatTextHeader(std::string_view name, std::string_view value);

// "\"Name\" <address>", the name as encoded words when it is not ASCII; the bare address
// when the name is empty.
std::string FormatMailbox(std::string_view name, std::string_view address);

// Quoted-printable (RFC 2045) of a text whose line ends are CRLF, LF or CR; lines of at
// most 76 characters, ended by CRLF. A line starting with "." gets it encoded.
std::string EncodeQuotedPrintable(std::string_view text);
