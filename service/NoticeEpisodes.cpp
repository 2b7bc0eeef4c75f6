/*
 * Keeps each cause's last notice text under one mutex. A cause's first fault, or a changed text,
 * gets the notice code; erasing the cause ends its episode.
 */
#include "service/NoticeEpisodes.h"

#include <map>
#include <mutex>

namespace {
std::mutex episodesLock;
std::map<std::string, std::string> episodes;  // cause -> text of its last notice
}  // namespace

int EpisodeNoticeCode(const std::string& cause, const std::string& text, int code) {
    std::lock_guard lock(episodesLock);
    auto [it, added] = episodes.try_emplace(cause, text);
    if (added) return code;
    if (it->second == text) return 0;
    it->second = text;
    return code;
}

bool EndNoticeEpisode(const std::string& cause) {
    std::lock_guard lock(episodesLock);
    return episodes.erase(cause) != 0;
}
