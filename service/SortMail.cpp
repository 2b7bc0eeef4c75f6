#include "service/SortMail.h"

// Placeholder until sorting lands.
void SearchUnhandledMails() {}
