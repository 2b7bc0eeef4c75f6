// The send run over the queue.
#pragma once

// Delivers what the queue holds through the configured SMTP servers.
void ActionCheckSend();
