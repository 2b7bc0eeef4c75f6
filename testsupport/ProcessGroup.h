// What is left of a process group, and the threads of this process, read from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The processes of group `pgid` that still run. Zombies do not count: an orphan that
// ended waits for its new parent, which in a container may never reap it.
inline std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
    std::vector<pid_t> members;
    DIR* proc = opendir("/proc");
    if (!proc) return members;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold anything but ends at the last ')'.
        const size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        long group = 0;
        if (std::sscanf(line.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &group) != 3) continue;
        if (group == pgid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return members;
}

// Whether nothing of group `pgid` runs any more within `ms` (a signal takes a moment).
inline bool GroupGoneWithin(pid_t pgid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (LiveGroupMembers(pgid).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LiveGroupMembers(pgid).empty();
}

// The threads of this process.
inline size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}
