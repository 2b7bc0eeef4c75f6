#include "service/SendQueue.h"

// Not built yet.
void ActionCheckSend() {}
