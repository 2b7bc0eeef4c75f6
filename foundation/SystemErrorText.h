// System error texts in German, as the users of this system read them.
#pragma once

#include <string>

// The German text of a system error number (errno), trimmed of CR, LF, tab and blank at
// both ends and cut to 1024 bytes. Falls back to the English text when no German locale
// is installed; never empty where the system has a text.
std::string GetSystemErrorText(int code);
