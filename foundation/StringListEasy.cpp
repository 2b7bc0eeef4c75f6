/*
 * Out-of-line members and free helpers of the string list. Index checks go through the private
 * Exists, so a negative or too-large position gives false or an empty text instead of an error.
 */
#include "foundation/StringListEasy.h"

#include <algorithm>

bool CStringListEasy::RemoveAt(int index) {
    if (!Exists(index)) return false;
    items_.erase(items_.begin() + index);
    return true;
}

std::string CStringListEasy::GetStringAt(int index) const {
    return Exists(index) ? items_[static_cast<size_t>(index)] : std::string();
}

std::string GetStringAt(const CStringListEasy& list, int index) { return list.GetStringAt(index); }

std::string GetFirstString(const CStringListEasy& list) { return list.GetStringAt(0); }

void RemoveStringFromList(CStringListEasy& list, std::string_view text) {
    // Only the first equal element is removed; its iterator distance is the 0-based index that
    // RemoveAt expects.
    const auto it = std::find(list.begin(), list.end(), text);
    if (it != list.end()) list.RemoveAt(static_cast<int>(it - list.begin()));
}

void AppendStringList(CStringListEasy& target, const CStringListEasy& source) {
    // Copy first: appending a list to itself would otherwise read from a vector that
    // reallocates under the loop.
    const std::vector<std::string> items = source.Items();
    for (const std::string& item : items) target.AddTail(item);
}
