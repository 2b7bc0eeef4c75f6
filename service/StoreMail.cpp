#include "service/StoreMail.h"
