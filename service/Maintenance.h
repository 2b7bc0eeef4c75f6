// Archive and clean-up of old logs, traces and mails.
#pragma once

void HandleOldLogFiles();
