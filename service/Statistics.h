// The statistics reports and the update check.
#pragma once

void ActionSendStatistiks();
void EvaluateStatistics();
// `type`: 3 start after a clean stop, 4 start after a crash, 5 day change.
void CheckForUpdates(int type);
