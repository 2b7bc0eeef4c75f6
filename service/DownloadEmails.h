// One download run of one configured mailbox.
#pragma once

#include "foundation/ConfigRecords.h"

class DownloadEmailsToDirectoryClass {
  public:
    // The whole run for `record`; the record comes back as the run left it.
    void DownloadEmails(POPStructTag& record);
};
