#include "service/ExternPrograms.h"

int RunExternProgramsForMail(const std::string&, const std::string&, int) { return 1; }
