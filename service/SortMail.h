// Sorting an incoming mail to its recipients: one queued copy per recipient.
#pragma once

#include <string>

#include "foundation/ConfigRecords.h"

class EmailClass;

// Finds the recipients and writes one copy pair per recipient into Queue/Queue (its data
// file complete with "Send" before its mail file appears). 1 when recipients were found
// and every copy was made, 0 when the incoming pair belongs into the bad-mail folder.
// `mail` may be null (a dropped mail). The caller moves the incoming pair.
int SortEmail(const POPStructTag& record, EmailClass* mail, const std::string& _MessageEMLFileName,
              const std::string& _MessageInfoFileName, const std::string& mailName);

// Sorts a queued copy again; only a data file without any "Send" section is sorted.
int SortEmailFromFile(const std::string& _MessageEMLFileName, const std::string& _MessageInfoFileName);

// Picks up mail files that other programs dropped into Queue/Temp and have not changed
// since the previous call, stores them as pairs of the origin "unknown" and sorts them.
void SearchUnhandledMails();
