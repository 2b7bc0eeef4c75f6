#include "foundation/LanguageClass.h"

#include <errno.h>

#include "foundation/MessageTexts.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "platform/Ini.h"

namespace {

// Windows' buffer width for a language text: at most 1023 bytes are read.
constexpr size_t kTextWidth = 1024;

// The value, or "" with `error` set to the reason. The INI layer reports an error only
// for a file it cannot read; a missing file, section or key or an empty value has no
// system error, so it is reported as "not found" (ENOENT), which is what the user needs
// to hear.
std::string ReadText(std::string_view section, std::string_view key, const std::string& fileName,
                     int& error) {
    error = 0;
    std::string value = platform::GetPrivateProfileString(section, key, "", kTextWidth, fileName, &error);
    if (value.empty() && error == 0) error = ENOENT;
    return value;
}

// One left-to-right pass over the text's own marks: what a parameter brings in (a folder
// named "100%2", a server reply with a backslash) is never read as a mark.
void FillParameters(std::string& text, std::string_view p1, std::string_view p2, std::string_view p3,
                    std::string_view p4) {
    if (text.find('%') == std::string::npos) return;
    const std::string_view params[] = {p1, p2, p3, p4};
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '4') {
            result.append(params[text[i + 1] - '1']);
            ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    text = std::move(result);
}

void TurnEscapes(std::string& text) {
    ReplaceInString(text, "\\r", "\r");
    ReplaceInString(text, "\\R", "\r");
    ReplaceInString(text, "\\n", "\n");
    ReplaceInString(text, "\\N", "\n");
    ReplaceInString(text, "\\t", "\t");
    ReplaceInString(text, "\\T", "\t");
}

std::string Quoted(std::string_view text) {
    std::string result = "'";
    result.append(text).append("'");
    return result;
}

}  // namespace

std::string LanguageClass::GetString(std::string_view key, std::string_view p1, std::string_view p2,
                                     std::string_view p3, std::string_view p4) const {
    int error = 0;
    std::string text = ReadText(section_, key, file_, error);
    if (text.empty()) {
        return " [Cannot find languagestring " + Quoted(key) + " for " + Quoted(section_) + " in " +
               Quoted(file_) + " (" + GetSystemErrorText(error) + ")] ";
    }
    TurnEscapes(text);
    FillParameters(text, p1, p2, p3, p4);
    return text;
}

std::string LanguageClass::GetLanguageStringWithParams(int code, std::string_view p1, std::string_view p2,
                                                       std::string_view p3, std::string_view p4) const {
    return GetString(GetStringIDName(code), p1, p2, p3, p4);
}

std::string GetStringFromSection(std::string_view section, std::string_view key, const std::string& fileName,
                                 std::string_view p1, std::string_view p2, std::string_view p3,
                                 std::string_view p4) {
    int error = 0;
    std::string text = ReadText(section, key, fileName, error);
    if (text.empty()) {
        return "Cannot find languagestring " + Quoted(key) + " in " + Quoted(fileName) + " (" +
               GetSystemErrorText(error) + ")";
    }
    FillParameters(text, p1, p2, p3, p4);
    return text;
}
