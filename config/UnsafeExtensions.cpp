/*
 * Converts between the stored dotted extension list and its entries, and decides which typed
 * extensions may be added. AddExtensions splits the typed text the same way, compares pieces
 * without regard to letter case, and checks the joined size with the same byte count
 * JoinExtensions produces.
 */
#include "config/UnsafeExtensions.h"

#include <algorithm>

#include "platform/Text.h"

namespace {

bool Contains(const std::vector<std::string>& entries, std::string_view entry) {
    return std::any_of(entries.begin(), entries.end(),
                       [entry](const std::string& e) { return platform::EqualsIgnoringCase(e, entry); });
}

size_t JoinedBytes(const std::vector<std::string>& entries) {
    // One leading dot plus each entry with its trailing dot: {"exe","com"} gives 1+4+4 = 9, the
    // size of ".exe.com.".
    size_t bytes = 1;
    for (const std::string& entry : entries) bytes += entry.size() + 1;
    return bytes;
}

}  // namespace

std::vector<std::string> SplitExtensions(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The <= also takes the piece after the last dot: "exe" alone gives one piece, and a trailing
    // dot adds only an empty piece, which is dropped.
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        const std::string_view piece = platform::TrimSet(text.substr(start, dot - start), platform::kBlanks);
        if (!piece.empty()) pieces.emplace_back(piece);
        start = dot + 1;
    }
    return pieces;
}

std::string JoinExtensions(const std::vector<std::string>& entries) {
    std::string joined = ".";
    for (const std::string& entry : entries) joined += entry + ".";
    return joined;
}

ExtensionAddition AddExtensions(std::string_view text, const std::vector<std::string>& listed,
                                size_t maxBytes) {
    ExtensionAddition result;
    for (std::string& piece : SplitExtensions(text)) {
        // A piece typed twice counts as listed by its first copy.
        if (Contains(listed, piece) || Contains(result.added, piece))
            result.alreadyListed = true;
        else
            result.added.push_back(std::move(piece));
    }
    if (result.added.empty()) return result;
    // Each count includes the leading dot, but the joined list has only one, hence the -1: {"bat"}
    // (5) plus {"exe"} (5) makes ".bat.exe.", 9 bytes.
    if (JoinedBytes(listed) + JoinedBytes(result.added) - 1 > maxBytes) {
        result.added.clear();
        result.tooLong = true;
    }
    return result;
}
