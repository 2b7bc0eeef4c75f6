// The failure text of the cipher, ZIP and HTTP layers, in the form the callers turn
// into one line: the reason inside <ERROR>...</ERROR> and, where a server answered,
// its answer inside <RAWRESPONSE>...</RAWRESPONSE>.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline std::string KitErrorText(std::string_view reason, std::string_view rawResponse = {}) {
    std::string text = "<ERROR>";
    text += reason;
    text += "</ERROR>";
    if (!rawResponse.empty()) {
        text += "<RAWRESPONSE>";
        text += rawResponse;
        text += "</RAWRESPONSE>";
    }
    return text;
}

}  // namespace platform
