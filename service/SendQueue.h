// The send run over the queue.
#pragma once

#include <string>

#include "mail/MailClasses_SMTP.h"

// The send run: after a start first the recovery of unfinished incoming pairs, then the
// pick-up of dropped mails, then SendMails.
void ActionCheckSend();

// Delivers every queued copy in Queue/Queue through the configured SMTP servers: the
// mail files ending in ".EML" without regard to case (regular files only), in byte order
// of their names. A sent copy is archived, a failed one counted ("SendError" in its
// history file) until [Send] MaxTry sends it to the bad-mail folder, an undeliverable one
// goes there at once; a copy whose server could not be reached stays. A server that gave
// no connection is tried once per run: its further copies stay without a try. The
// "SendError" key of a copy is removed once the copy has left the queue.
void SendMails();

// Sends one queued copy to the recipient of its data file ("Send"/"To"), through the
// server FindSMTPServer chooses for its domain. `recipient` receives the recipient, and
// `summary` the mail's summary lines joined by ", ". A copy whose data file says
// "Send"/"Delivered" 1 (or that this process delivered already) is not sent again:
// DeliveredBefore; nor one whose data file says "Send"/"GivenUp" 1 (or that this process
// gave up already): GivenUpBefore. Where a data file took no such mark, the copy's history
// entry ("SendVerdict") holds the verdict.
SendResult SendEmailFromFile(const std::string& mailName, const std::string& mailFile,
                             const std::string& infoFile, std::string& recipient, std::string& summary);

// Forgets the verdicts this process keeps in memory, as a new process starts without them
// (tests).
void ForgetSendVerdictsForTests();
