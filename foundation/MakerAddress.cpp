#include "foundation/MakerAddress.h"

#include "platform/Text.h"

std::string MakerAddress(std::string_view makerServer, std::string_view path) {
    std::string address(platform::TrimSet(makerServer));
    if (address.empty()) return {};
    // Any other scheme is left for whoever opens the address to refuse.
    if (address.find("://") == std::string::npos) address = "https://" + address;
    while (address.ends_with('/')) address.pop_back();
    if (!path.starts_with('/')) address += '/';
    return address.append(path);
}
