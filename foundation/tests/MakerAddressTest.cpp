/*
 * Checks that MakerAddress joins a server setting and a path. Blanks are trimmed, a bare host gets
 * https, a given scheme is kept, and the slashes where the two meet collapse to one. A blank
 * setting gives an empty address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/MakerAddress.h"

TEST(MakerAddress, SchemeAndPathAroundTheSetting) {
    struct Case {
        std::string setting, path, expected;
    };
    // The last row shows that a scheme other than http or https passes through unchanged at this
    // stage.
    const std::vector<Case> cases = {
        {"", "/Zorvan/", ""},  // no server: nothing is ever fetched or opened
        {"  \t", "/Zorvan/", ""},
        {"example.org", "/Zorvan/", "https://example.org/Zorvan/"},
        {" example.org ", "/Zorvan/Handbuch.html", "https://example.org/Zorvan/Handbuch.html"},
        {"http://127.0.0.1:8080", "/Zorvan/", "http://127.0.0.1:8080/Zorvan/"},
        {"https://example.org//", "/Zorvan/", "https://example.org/Zorvan/"},
        {"example.org/", "Zorvan/x.php", "https://example.org/Zorvan/x.php"},
        {"ftp://example.org", "/a", "ftp://example.org/a"},  // refused later, not here
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakerAddress(c.setting, c.path), c.expected)
            << "setting '" << c.setting << "' path '" << c.path << "'";
}
