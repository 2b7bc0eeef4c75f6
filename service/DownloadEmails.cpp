#include "service/DownloadEmails.h"

// Not built yet: the download run comes with the queue.
void DownloadEmailsToDirectoryClass::DownloadEmails(POPStructTag& /*record*/) {}
