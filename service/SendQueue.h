// The send run over the queue.
#pragma once

#include <string>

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

// Results of SendEmailFromFile.
constexpr int kSendDone = 0;             // sent
constexpr int kSendRetry = 1;            // the send failed: try again
constexpr int kSendUndeliverable = 2;    // to the bad-mail folder
constexpr int kSendNoConnection = 3;     // the server was not reached: the copy stays
constexpr int kSendDeliveredBefore = 4;  // sent by an earlier run; only the move to the archive is left
constexpr int kSendGivenUpBefore = 5;    // given up by an earlier run; only the move to bad mail is left

// Sends one queued copy to the recipient of its data file ("Send"/"To"), through the
// server FindSMTPServer chooses for its domain. `recipient` receives the recipient, and
// `summary` the mail's summary lines joined by ", ". A copy whose data file says
// "Send"/"Delivered" 1 (or that this process delivered already) is not sent again:
// kSendDeliveredBefore; nor one whose data file says "Send"/"GivenUp" 1 (or that this
// process gave up already): kSendGivenUpBefore. Where a data file took no such mark, the
// copy's history entry ("SendVerdict") holds the verdict.
int SendEmailFromFile(const std::string& mailName, const std::string& mailFile, const std::string& infoFile,
                      std::string& recipient, std::string& summary);

// Forgets the verdicts this process keeps in memory, as a new process starts without them
// (tests).
void ForgetSendVerdictsForTests();
