/*
 * Forwards the error number unchanged to the platform layer's text lookup.
 */
#include "foundation/SystemErrorText.h"

#include "platform/SystemErrorText.h"

std::string GetSystemErrorText(int code) { return platform::SystemErrorText(code); }
