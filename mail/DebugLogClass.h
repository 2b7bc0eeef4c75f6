// The protocol trace of one mail connection: one time-stamped line per block sent or
// received, per connect and disconnect, and per error of the secure layer. Collected in
// memory and written to a file in the Debug folder when the connection ends (only with
// "Debug" "Session" 1; the callers decide).
#pragma once

#include <mutex>
#include <string>

class DebugLogClass {
  public:
    // Appends "time prefix text \r\n" (the time as "%d.%m.%Y %H:%M:%S" when `withTime`),
    // the parts joined by `separator`; the text trimmed of CR, LF, tab and blank, and its
    // inner line breaks indented by 26 blanks under the first line's text.
    void AddTraceLine(const std::string& prefix, const std::string& text, char separator, bool withTime);

    // Lines of the three levels, with the time and a tab ("Information", "Warnung    ",
    // "Fehler     ").
    void AddInformation(const std::string& text) { AddTraceLine("Information", text, '\t', true); }
    void AddWarning(const std::string& text) { AddTraceLine("Warnung    ", text, '\t', true); }
    void AddError(const std::string& text) { AddTraceLine("Fehler     ", text, '\t', true); }

    // A text without time or prefix, cut to 4096 characters ("...[cut]").
    void AddLine(const std::string& text);

    void Clear();

    // Replaces every occurrence of `from` by `to` in the trace.
    void Replace(const std::string& from, const std::string& to);

    // Writes the whole trace to `fileName`, replacing an existing file; "" or the error.
    std::string SaveToFile(const std::string& fileName);

    std::string Text() const;

  private:
    mutable std::mutex mutex_;
    std::string text_;
};
