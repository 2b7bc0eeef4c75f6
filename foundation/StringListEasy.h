// The system's string list: address, recipient and message-id lists of the mail layer
// and the service. A thin, bounds-safe wrapper over std::vector; positions are 0-based
// ints as the callers count them, and a position that does not exist is never an error.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class CStringListEasy {
  public:
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = std::vector<std::string>::iterator;

    CStringListEasy() = default;
    CStringListEasy(std::initializer_list<std::string> items) : items_(items) {}

    void AddTail(std::string text) { items_.push_back(std::move(text)); }
    void AddHead(std::string text) { items_.insert(items_.begin(), std::move(text)); }

    int GetCount() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    void RemoveAll() { items_.clear(); }

    // Removes the element at `index`; false (and nothing changed) when it does not exist.
    bool RemoveAt(int index);

    // The element at `index`, or "" when the position does not exist.
    std::string GetStringAt(int index) const;

    // Checked access: throws std::out_of_range for a position that does not exist.
    const std::string& operator[](size_t index) const { return items_.at(index); }
    std::string& operator[](size_t index) { return items_.at(index); }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }

    const std::vector<std::string>& Items() const { return items_; }

    bool operator==(const CStringListEasy&) const = default;

  private:
    bool Exists(int index) const { return index >= 0 && static_cast<size_t>(index) < items_.size(); }

    std::vector<std::string> items_;
};

// The element at `index`, or "".
std::string GetStringAt(const CStringListEasy& list, int index);

// The first element, or "" for an empty list.
std::string GetFirstString(const CStringListEasy& list);

// Removes the first element equal to `text` (exact, case-sensitive); nothing when none is.
void RemoveStringFromList(CStringListEasy& list, std::string_view text);

// Appends every element of `source` to `target` in order; a list may be appended to itself.
void AppendStringList(CStringListEasy& target, const CStringListEasy& source);
