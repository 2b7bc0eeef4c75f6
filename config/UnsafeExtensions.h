// The list of unsafe attachment extensions as the file stores it ("List" of section
// "Attachments": ".bat.com.exe.scr.") and as the configuration program shows it (one entry
// per extension), with the rule for typed additions, so that the list shown is exactly the
// list saved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/ConfigRecords.h"

// The longest joined list the file's field takes, in bytes.
constexpr size_t kMaxExtensionListBytes = kListWidth - 1;

// The pieces between dots, trimmed of blanks, empty pieces dropped, in their order.
std::vector<std::string> SplitExtensions(std::string_view text);

// "." followed by each entry and "."; "." for none.
std::string JoinExtensions(const std::vector<std::string>& entries);

struct ExtensionAddition {
    std::vector<std::string> added;  // the new entries, in typed order
    bool alreadyListed = false;      // a piece was listed already (letter case aside) and left out
    bool tooLong = false;            // nothing added: the joined list would pass its width
};

// What adding the typed `text` to `listed` does: the text is split like a stored list, and
// each piece not listed yet (in ASCII letter case aside, as the service compares) is added.
// An addition that would make the joined list longer than `maxBytes` adds nothing.
ExtensionAddition AddExtensions(std::string_view text, const std::vector<std::string>& listed,
                                size_t maxBytes = kMaxExtensionListBytes);
