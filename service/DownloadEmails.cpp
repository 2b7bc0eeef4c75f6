#include "service/DownloadEmails.h"

// Not built yet: the download run comes with the queue.
DownloadEmailsToDirectoryClass::DownloadEmailsToDirectoryClass() = default;
DownloadEmailsToDirectoryClass::~DownloadEmailsToDirectoryClass() = default;
void DownloadEmailsToDirectoryClass::DownloadEmails(POPStructTag& /*record*/) {}
