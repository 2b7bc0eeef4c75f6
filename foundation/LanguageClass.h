// User texts from the language file: an INI file with one section per language whose
// keys are "StringID_..." text keys. A value holds at most 1023 bytes; "%1" to "%4" stand
// for parameters, and backslash-r, -n, -t (either case) for CR, LF and tab.
#pragma once

#include <string>
#include <string_view>

// Text codes whose use is fixed outside the configuration program's dialogs.
constexpr int kTextServiceVersionString = 5003;  // %1 version, %2 date
constexpr int kTextConfigVersionString = 15000;  // %1 version, %2 date
constexpr int kTextConfigCheckString = 17525;    // %1 field name
constexpr int kTextConfigCheckNumber = 17526;    // %1 field name

class LanguageClass {
  public:
    // Both empty until set; the programs use the section "German".
    void SetLanguageSection(std::string_view section) { section_ = section; }
    void SetLanguageFile(std::string_view fileName) { file_ = fileName; }
    const std::string& LanguageSection() const { return section_; }
    const std::string& LanguageFile() const { return file_; }

    // The value of `key` with its escapes turned into their characters, then "%1".."%4"
    // replaced by p1..p4 in one left-to-right pass, so a parameter holding "%2" or a
    // backslash escape stays as it is. A missing file, section or key
    // or an empty value gives
    // " [Cannot find languagestring '<key>' for '<section>' in '<file>' (<system error>)] ".
    std::string GetString(std::string_view key, std::string_view p1 = {}, std::string_view p2 = {},
                          std::string_view p3 = {}, std::string_view p4 = {}) const;

    // GetString of the key of a text code (GetStringIDName).
    std::string GetLanguageStringWithParams(int code, std::string_view p1 = {}, std::string_view p2 = {},
                                            std::string_view p3 = {}, std::string_view p4 = {}) const;

  private:
    std::string section_;
    std::string file_;
};

// The value of `key` in `section` of `fileName` with "%1".."%4" replaced in one pass, escapes left as
// they are; "Cannot find languagestring '<key>' in '<file>' (<system error>)" when there
// is no value.
std::string GetStringFromSection(std::string_view section, std::string_view key, const std::string& fileName,
                                 std::string_view p1 = {}, std::string_view p2 = {}, std::string_view p3 = {},
                                 std::string_view p4 = {});
