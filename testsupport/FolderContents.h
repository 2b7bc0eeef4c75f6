// What a test finds in the folders of a program folder: files by ending, the names of one
// folder, files read together, and one section of an INI file read as text.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"

// A walk the service disturbs by moving a file or removing an emptied folder meets an
// entry that is gone; such a walk is taken again, and a folder that keeps changing fails
// the test loudly instead of giving half a listing.
template <class Walk>
std::vector<std::string> StableListing(const std::string& folder, Walk walk) {
    constexpr int kTries = 50;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::vector<std::string> found;
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) return found;
        if (walk(found, error)) {
            std::sort(found.begin(), found.end());
            return found;
        }
    }
    throw std::runtime_error("the folder " + folder + " kept changing while it was listed");
}

// Regular files under `folder` (recursively) whose name ends in `suffix`, sorted; none for
// a missing folder. The lock file of the durable-write layer is no file of the queue.
inline std::vector<std::string> FilesUnder(const std::string& folder, const std::string& suffix = "") {
    return StableListing(folder, [&](std::vector<std::string>& files, std::error_code& error) {
        std::filesystem::recursive_directory_iterator it(folder, error);
        for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            std::error_code typeError;
            const bool regular = it->is_regular_file(typeError);
            if (!regular || it->path().filename() == ".ini.lock") continue;
            const std::string path = it->path().string();
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(path);
        }
        return !error;
    });
}

// The names in `folder` (not below it) that `shown` accepts, sorted; none for a missing folder.
template <class Shown>
std::vector<std::string> NamesIn(const std::string& folder, Shown shown) {
    return StableListing(folder, [&](std::vector<std::string>& names, std::error_code& error) {
        std::filesystem::directory_iterator it(folder, error);
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (shown(name)) names.push_back(name);
        }
        return !error;
    });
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
