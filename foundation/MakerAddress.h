// Addresses on the maker's web server, shared by the service (update check, statistics)
// and the configuration program (manual, feedback and home-page links).
#pragma once

#include <string>
#include <string_view>

// The address of `path` on the maker's server named by the setting MakerServer: the
// setting trimmed of blanks and of trailing slashes, with "https://" in front when it
// names no scheme, then `path` (one slash between them). "" while the setting is empty,
// so that nothing is fetched or opened then.
std::string MakerAddress(std::string_view makerServer, std::string_view path);
