// Reading a mail costs time in proportion to its size, whatever its shape: part headers
// sit in the body, which servers do not limit, so a hostile shape must not cost quadratic
// time. Measured as growth, which holds on any machine: ten times the input may take at
// most thirty times as long (quadratic work takes about a hundred times as long).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "mail/EmailClass.h"

namespace {

std::string Repeat(std::string_view text, int count) {
    std::string out;
    out.reserve(text.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

struct Shape {
    const char* what;
    std::function<std::string(int lines)> mail;
    int lines;               // in the small case, which takes milliseconds
    std::string attachment;  // the name the walk must find ("" for none)
};

// What the service does with a mail: read it, find its attachments, rename one, write it.
void ReadAndRename(const std::string& text, const Shape& shape) {
    EmailClass mail;
    mail.SetText(text);
    CStringListEasy names;
    mail.GetAttachmentNames(names);
    if (shape.attachment.empty()) {
        EXPECT_EQ(names.GetCount(), 0) << shape.what;
    } else {
        ASSERT_EQ(names.Items(), std::vector<std::string>{shape.attachment}) << shape.what;
        EXPECT_EQ(mail.RenameAttachment(shape.attachment, "renamed.txt"), "") << shape.what;
    }
    EXPECT_GE(mail.GetText().size(), text.size() / 2) << shape.what;
}

double Seconds(const std::string& text, const Shape& shape) {
    const auto start = std::chrono::steady_clock::now();
    ReadAndRename(text, shape);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(EmailClassGrowth, TenTimesTheInputCostsAtMostThirtyTimesTheTime) {
    const Shape shapes[] = {
        {"top header folded over many lines",
         [](int lines) {
             return "Subject: folded\r\n" + Repeat(" a folded word\r\n", lines) + "\r\nbody\r\n";
         },
         3000, ""},
        {"part header folded over many lines",
         [](int lines) {
             return "Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble\r\n--b\r\n"
                    "Content-Disposition: attachment;\r\n" +
                    Repeat("\ta folded word\r\n", lines) +
                    " ; filename=\"evil.exe\"\r\n\r\nTVqQAAMAAAAEAAAA\r\n--b--\r\n";
         },
         1500, "evil.exe"},
        {"header lines without an empty line after them",
         [](int lines) {
             return "Subject: no empty line\r\n" + Repeat(" a folded word\r\n", lines) + "body";
         },
         3000, ""},
        {"address list of many entries",
         [](int lines) {
             return "To: " + Repeat("Name <a@example.org>,\r\n ", lines) + "b@example.org\r\n\r\nx\r\n";
         },
         500, ""},
    };
    for (const Shape& shape : shapes) {
        const std::string small = shape.mail(shape.lines);
        const std::string large = shape.mail(shape.lines * 10);
        // The best of three runs, so that another process slowing one run down does not
        // count; quadratic work is slow in every run.
        double smallSeconds = 1e9;
        for (int run = 0; run < 3; ++run) smallSeconds = std::min(smallSeconds, Seconds(small, shape));
        double largeSeconds = 1e9;
        for (int run = 0; run < 3 && largeSeconds > 30 * smallSeconds; ++run)
            largeSeconds = std::min(largeSeconds, Seconds(large, shape));
        EXPECT_LE(largeSeconds, 30 * smallSeconds) << shape.what;
    }
}

}  // namespace
