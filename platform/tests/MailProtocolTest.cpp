#include <gtest/gtest.h>

#include "platform/MailSmtp.h"

using namespace platform;

TEST(SmtpData, DotStuffedCrLfAndOneEndMarker) {
    struct Case {
        std::string text, block;
    } cases[] = {
        {"Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n.\r\n"},
        {"Subject: x\r\n\r\nno final line end", "Subject: x\r\n\r\nno final line end\r\n.\r\n"},
        {"a\r\n.\r\nMAIL FROM:<evil>\r\n", "a\r\n..\r\nMAIL FROM:<evil>\r\n.\r\n"},
        {".starts with a dot\n..two\rbare cr\n", "..starts with a dot\r\n...two\r\nbare cr\r\n.\r\n"},
        {"", "\r\n.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildSmtpDataBlock(c.text), c.block) << c.text;
}
