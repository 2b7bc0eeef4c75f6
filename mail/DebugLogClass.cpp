/*
 * Builds the whole trace in one string behind a mutex. The adding methods format their line before
 * locking and take the lock only to append it, so lines from several threads never mix. Replace,
 * Clear, SaveToFile and Text hold the same lock over the whole string.
 */
#include "mail/DebugLogClass.h"

#include <unistd.h>

#include <ctime>

#include "foundation/DateRoutines.h"
#include "foundation/FileRoutines.h"
#include "foundation/TextRoutines.h"
#include "platform/Text.h"

void DebugLogClass::AddTraceLine(const std::string& prefix, const std::string& text, char separator,
                                 bool withTime) {
    std::string entry(platform::TrimSet(text));
    // Continuation lines start under the first line's text: time, prefix and separators.
    ReplaceInString(entry, "\r\n", "\r\n" + std::string(26, ' '));
    std::string line;
    // Without the time the line starts at the prefix.
    if (withTime) line = FormatLocalTime(time(nullptr), "%d.%m.%Y %H:%M:%S") + separator;
    // The separator also follows the text: ("P", "hi", '\t', false) adds "P\thi\t\r\n".
    line += prefix + separator + entry + separator + "\r\n";
    std::lock_guard lock(mutex_);
    text_ += line;
}

void DebugLogClass::AddLine(const std::string& text) {
    // The cut comes before the trim: a 5000-character text keeps 4096 characters plus "...[cut]".
    // A text of nothing but blanks and line ends adds an empty line.
    std::string line = text.size() > 4096 ? text.substr(0, 4096) + "...[cut]" : text;
    const auto last = line.find_last_not_of("\r\n\t ");
    line.resize(last == std::string::npos ? 0 : last + 1);
    std::lock_guard lock(mutex_);
    text_ += line + "\r\n";
}

void DebugLogClass::Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

void DebugLogClass::Replace(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    ReplaceInString(text_, from, to);
}

std::string DebugLogClass::SaveToFile(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    // The old file is removed first, and a failure there is ignored. The lock is held through the
    // write, so new lines wait until it is done.
    unlink(fileName.c_str());
    return WriteTextToFile(fileName, text_, 1);
}

std::string DebugLogClass::Text() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return text_;
}
