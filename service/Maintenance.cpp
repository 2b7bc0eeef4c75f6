#include "service/Maintenance.h"

// Not built yet.
void HandleOldLogFiles() {}
