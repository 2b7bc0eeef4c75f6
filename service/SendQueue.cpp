#include "service/SendQueue.h"

#include "foundation/FunctionTrace.h"
#include "service/MailQueue.h"
#include "service/SortMail.h"

namespace {
// The first send run of a process finishes what a crash of the last one left behind.
bool recovered = false;
}  // namespace

void ActionCheckSend() {
    TraceScope trace("ActionCheckSend", "");
    if (!recovered) {
        recovered = true;
        RecoverUnfinishedMails();
    }
    SearchUnhandledMails();
    SendMails();
}

// Not built yet: the queue is not sent.
void SendMails() {}
