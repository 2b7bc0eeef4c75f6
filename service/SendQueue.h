// The send run over the queue.
#pragma once

// The send run: after a start first the recovery of unfinished incoming pairs, then the
// pick-up of dropped mails, then SendMails.
void ActionCheckSend();

// Delivers every queued copy in Queue/Queue through the configured SMTP servers.
void SendMails();
