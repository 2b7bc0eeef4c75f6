#include "platform/SystemErrorText.h"

#include <libintl.h>
#include <locale.h>
#include <string.h>

#include "platform/Text.h"

namespace platform {
namespace {

// The process locale stays "C": a German process locale would change number formatting
// ("%.1f" giving "2,9"). Only this lookup uses a German locale object.
locale_t GermanMessages() {
    static const locale_t german = [] {
        // The message catalogue's texts in UTF-8 whatever the process locale's charset
        // (the "C" locale would turn every umlaut into "?").
        bind_textdomain_codeset("libc", "UTF-8");
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
            if (locale_t l = newlocale(LC_MESSAGES_MASK, name, static_cast<locale_t>(0))) return l;
        }
        return static_cast<locale_t>(0);
    }();
    return german;
}

}  // namespace

std::string SystemErrorText(int code) {
    std::string text;
    if (locale_t german = GermanMessages()) {
        if (const char* s = strerror_l(code, german)) text = s;
    }
    if (text.empty()) {
        char buffer[1024];
        // GNU strerror_r returns the text, which may or may not be the buffer.
        text = strerror_r(code, buffer, sizeof buffer);
    }
    text = std::string(TrimSet(text));
    if (text.size() > 1024) text.resize(1024);
    return text;
}

}  // namespace platform
