#include "service/Statistics.h"

// Not built yet.
void ActionSendStatistiks() {}
void EvaluateStatistics() {}
void CheckForUpdates(int /*type*/) {}
