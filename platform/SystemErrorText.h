// System error texts in German, as the users of this system read them.
#pragma once

#include <string>

namespace platform {

// The German text of a system error number (errno), trimmed of CR, LF, tab and blank at
// both ends and cut to 1024 bytes. Falls back to the English text when no German locale
// is installed; never empty where the system has a text. The process locale is left as
// it is (a German one would change number formatting).
std::string SystemErrorText(int code);

}  // namespace platform
