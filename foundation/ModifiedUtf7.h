// IMAP folder names travel in modified UTF-7 (RFC 3501 5.1.3); we show and log them in
// UTF-8 and select a folder by the server's own form.
#pragma once

#include <string>
#include <string_view>

// Modified UTF-7 to UTF-8. "&-" is "&". A malformed "&...-" run (bad base64, a broken
// surrogate pair, leftover bits, no closing "-") stays as written, so no name is lost.
std::string DecodeModifiedUtf7(std::string_view text);

// UTF-8 to modified UTF-7. Bytes that are no valid UTF-8 are taken as Latin-1 code points.
std::string EncodeModifiedUtf7(std::string_view text);
