#include "service/MailQueue.h"

// Placeholder until the queue module lands.
void RecoverUnfinishedMails() {}
