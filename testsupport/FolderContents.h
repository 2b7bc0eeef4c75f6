// What a test finds in the folders of a program folder: files by ending, the names of one
// folder, files read together, and one section of an INI file read as text.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"

// Regular files under `folder` (recursively) whose name ends in `suffix`, sorted; none for
// a missing folder. The lock file of the durable-write layer is no file of the queue.
inline std::vector<std::string> FilesUnder(const std::string& folder, const std::string& suffix = "") {
    std::vector<std::string> files;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().filename() == ".ini.lock") continue;
        const std::string path = entry.path().string();
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The names in `folder` (not below it) that `shown` accepts, sorted; none for a missing folder.
template <class Shown>
std::vector<std::string> NamesIn(const std::string& folder, Shown shown) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (shown(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The files under `folder` ending in `ending`, joined in name order (a day change during a
// test must not hide a line).
inline std::string ReadFilesEndingIn(const std::string& folder, const std::string& ending) {
    std::string text;
    for (const std::string& file : FilesUnder(folder, ending)) text += ReadFile(file);
    return text;
}

// key -> value of one section of an INI file, read as text: what is on disk, not what the
// INI layer's cache holds.
inline std::map<std::string, std::string> IniSection(const std::string& file, const std::string& section) {
    std::map<std::string, std::string> values;
    std::ifstream in(file, std::ios::binary);
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inSection = line == "[" + section + "]";
            continue;
        }
        const size_t equals = line.find('=');
        if (inSection && equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}
