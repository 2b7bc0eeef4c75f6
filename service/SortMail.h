// Sorting an incoming mail to its recipients: one queued copy per recipient.
#pragma once

#include <string>

#include "foundation/ConfigRecords.h"

class EmailClass;

// What SortEmail returns when writing a copy failed; the copies written are removed again.
constexpr int kSortWriteFailed = -1;

// Finds the recipients and writes one copy pair per recipient into Queue/Queue (its data
// file complete with "Send" before its mail file appears); an address named twice gets one. 1 when recipients
// were found and every copy was made, 0 when the incoming pair belongs into the bad-mail folder (no
// recipients, no server for any, or the incoming pair could not be read),
// kSortWriteFailed when a copy could not be written (logged by LogIncomingWriteFailure).
// `mail` may be null (a dropped mail). The caller moves the incoming pair.
int SortEmail(const POPStructTag& record, EmailClass* mail, const std::string& mailFile,
              const std::string& infoFile, const std::string& mailName);

// Removes the copies of an incoming pair ("<base>_<n>.EML", then "<base>_<n>.info" in
// Queue/Queue), whatever sorting wrote them.
void RemoveCopiesOfIncomingMail(const std::string& mailFile);

// Sorts a queued copy again; only a data file without any "Send" section is sorted.
int SortEmailFromFile(const std::string& mailFile, const std::string& infoFile);
