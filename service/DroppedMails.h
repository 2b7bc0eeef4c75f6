// The pick-up of mails that other programs drop into Queue/Temp: each takes the way of an
// incoming pair (MailQueue.h) as a mail of the origin "unknown".
#pragma once

// Picks up mail files that other programs dropped into Queue/Temp and have not changed
// since the previous call, stores them as pairs of the origin "unknown" and sorts them.
void SearchUnhandledMails();
