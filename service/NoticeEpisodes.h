// Postmaster notices for causes that persist (a missing program, a folder that cannot be
// listed, an SMTP server that does not answer): the log line is written every time, the
// notice once per episode, and again when the text changes.
#pragma once

#include <string>

// The notice code to log `text` with: `code` when the episode of `cause` is new or its
// text changed, else 0 (a plain line).
int EpisodeNoticeCode(const std::string& cause, const std::string& text, int code);

// The cause is gone (the program ran, the folder was listed): its next fault notices again.
// Whether an episode of it was under way.
bool EndNoticeEpisode(const std::string& cause);
