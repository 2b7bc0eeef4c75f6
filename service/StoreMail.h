// Storing a downloaded mail into Queue/Temp and the attachment check.
#pragma once

#include <string>

#include "foundation/ConfigRecords.h"

class EmailClass;

// Stores the mail as a pair in Queue/Temp (data file first, then the mail file), queues
// its history entries, and sends it on its way (ProcessIncomingMail); the pair then waits
// for the sync point (CommitIncomingMails) to leave Queue/Temp. 1 when the pair was stored
// and went its way (whatever its verdict), 0 when a write failed: nothing of it is left
// then (no copy, no queued history entry), so the message is fetched again.
int SaveEmailToDisk(EmailClass& mail, const std::string& _messageIDString, const POPStructTag& record);

// Replaces or renames attachments whose extension is in [Attachments] List.
void CheckEmailAttachments(EmailClass& mail, const std::string& _messageIDString);

// One log line per attachment, or one saying there is none.
void LogEmailAttachments(EmailClass& mail);
