// Reading a mail and renaming its attachments costs time in proportion to its size, whatever
// its shape: part headers sit in the body, which servers do not limit, so a hostile shape must
// not cost quadratic time. Measured as growth, which holds on any machine and in any build:
// each shape is first grown until it takes long enough to measure, then eight times that input
// may take at most 24 times as long (quadratic work takes 64 times as long; caches make large
// inputs somewhat slower per byte). Where the walk is held to its work budget, the work counted
// is checked against that budget instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
    int lines;  // a start for the growth
};

// What the service does with a mail: read it, find its attachments, rename each from the
// last to the first (as the check does), write it. True when the walk stopped at its budget.
bool ReadAndRename(const std::string& text) {
    EmailClass mail;
    mail.SetText(text);
    for (size_t i = mail.GetParts().size(); i-- > 0;) {
        if (i < mail.GetParts().size() && !mail.GetParts()[i].FileName.empty())
            mail.RenamePart(i, "renamed.txt");
    }
    EXPECT_GE(mail.GetText().size(), text.size() / 2);
    return mail.MimeLimitExceeded();
}

// The median of three runs: another process slowing one run down does not count.
double Seconds(const std::string& text, bool* limited = nullptr) {
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const bool stopped = ReadAndRename(text);
        runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (limited) *limited = stopped;
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

// An optimised build reads a small input from the processor's nearer caches, many times
// faster per byte than a large one: there every size starts above them. The sanitizer build
// is slow enough to measure small inputs.
#ifdef NDEBUG
constexpr size_t kMinStart = 1024 * 1024;
#else
constexpr size_t kMinStart = 0;
#endif

std::string Multipart(const std::string& parts) {
    return "Content-Type: multipart/mixed; boundary=a\r\n\r\n" + parts + "--a--\r\n";
}

const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {"top header folded over many lines",
         [](int lines) {
             return "Subject: folded\r\n" + Repeat(" a folded word\r\n", lines) + "\r\nbody\r\n";
         },
         1000},
        {"part header folded over many lines",
         [](int lines) {
             return Multipart("--a\r\nContent-Disposition: attachment;\r\n" + Repeat("\ta folded word\r\n", lines) +
                              " ; filename=\"evil.exe\"\r\n\r\nTVqQAAMAAAAEAAAA\r\n");
         },
         1000},
        {"header lines without an empty line after them",
         [](int lines) {
             return "Subject: no empty line\r\n" + Repeat(" a folded word\r\n", lines) + "body";
         },
         1000},
        {"address list of many entries",
         [](int lines) {
             return "To: " + Repeat("Name <a@example.org>,\r\n ", lines) + "b@example.org\r\n\r\nx\r\n";
         },
         500},
        {"many Content-Type fields, each naming its own boundary",
         [](int lines) {
             std::string header;
             for (int i = 0; i < lines; ++i)
                 header += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n";
             return header + "\r\n--b0\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nX\r\n--b0--\r\n";
         },
         500},
        {"many attachments, each renamed",
         [](int lines) {
             std::string parts;
             const int count = std::min(lines, 400);
             const std::string filler(static_cast<size_t>(lines) * 4, 'A');
             for (int i = 0; i < count; ++i) {
                 parts += "--a\r\nContent-Disposition: attachment; filename=x" + std::to_string(i) + ".exe\r\n\r\n" +
                          filler + "\r\n";
             }
             return Multipart(parts);
         },
         50},
        {"parts overlapping under several boundary readings, each renamed",
         [](int lines) {
             // "a", "a " and the RFC 2231 form each give parts of their own over the same text.
             std::string parts;
             const int count = std::min(lines, 150);
             const std::string filler(static_cast<size_t>(lines) * 4, 'A');
             for (int i = 0; i < count; ++i) {
                 parts += "--a \r\nContent-Type: multipart/mixed; boundary=\"a \"; boundary*=a\r\n"
                          "Content-Disposition: attachment; filename=x" +
                          std::to_string(i) + ".exe\r\n\r\n" + filler + "\r\n--a\r\n";
             }
             return "Content-Type: multipart/mixed; boundary=\"a \"; boundary*=a\r\n\r\n" + parts;
         },
         50},
    };
    return shapes;
}

TEST(EmailClassGrowth, EightTimesTheInputCostsAtMostTwentyFourTimesTheTime) {
    std::printf("%-66s %10s %9s %9s %9s %9s\n", "shape", "bytes", "1x s", "2x s", "4x s", "8x s");
    for (const Shape& shape : Shapes()) {
        // Grown until one reading takes long enough that the machine's noise does not count.
        int lines = shape.lines;
        while (shape.mail(lines).size() < kMinStart) lines *= 2;
        double small = Seconds(shape.mail(lines));
        for (int step = 0; step < 12 && small < 0.03; ++step) {
            lines *= 2;
            small = Seconds(shape.mail(lines));
        }
        bool limited = false;
        double times[4];
        for (int k = 0; k < 4; ++k) {
            bool stopped = false;
            times[k] = Seconds(shape.mail(lines << k), &stopped);
            limited = limited || stopped;
        }
        // Once more where the machine was busy: quadratic work is slow in every run.
        if (times[3] > 24 * times[0]) {
            times[0] = std::min(times[0], Seconds(shape.mail(lines)));
            times[3] = std::min(times[3], Seconds(shape.mail(lines << 3)));
        }
        std::printf("%-66s %10zu %9.4f %9.4f %9.4f %9.4f%s\n", shape.what, shape.mail(lines).size(), times[0],
                    times[1], times[2], times[3], limited ? "  (held to the work budget)" : "");
        // A walk held to its budget does up to that much work, however little the smaller
        // input needed: its bound is the budget's (the test below), not this growth.
        if (!limited) EXPECT_LE(times[3], 24 * times[0]) << shape.what;
    }
}

// Boundaries named by many Content-Type fields are read no slower than as many other fields
// of the same size: the readings are limited before they are compared with each other.
TEST(EmailClassGrowth, ManyBoundariesCostNoMoreThanOtherFieldsOfTheSameSize) {
    auto header = [](const char* name) {
        std::string text;
        for (int i = 0; i < 20000; ++i)
            text += std::string(name) + ": multipart/mixed; boundary=b" + std::to_string(i) + "\r\n";
        return text + "\r\nbody\r\n";
    };
    const std::string boundaries = header("Content-Type");
    const std::string others = header("Content-Tipe");
    ASSERT_EQ(boundaries.size(), others.size());
    const double withBoundaries = Seconds(boundaries);
    const double without = Seconds(others);
    std::printf("%zu bytes: %.4f s with Content-Type fields, %.4f s with others\n", boundaries.size(),
                withBoundaries, without);
    EXPECT_LE(withBoundaries, 6 * without + 0.05);
}

// The walk and the renames of one mail share one budget of work, linear in the mail's size:
// a hostile shape is stopped at it and reported (the check then fails closed), while an
// ordinary mail of many attachments stays well within it.
TEST(EmailClassGrowth, TheWalkAndTheRenamesShareOneBudgetLinearInTheMail) {
    for (const Shape& shape : Shapes()) {
        for (const int lines : {shape.lines * 8, shape.lines * 16}) {
            const std::string text = shape.mail(lines);
            EmailClass mail;
            mail.SetText(text);
            for (size_t i = mail.GetParts().size(); i-- > 0;) {
                if (i < mail.GetParts().size()) mail.RenamePart(i, "renamed.txt");
            }
            EXPECT_LE(mail.GetMimeWork(), EmailClass::kWorkBase + EmailClass::kWorkPerByte * (text.size() + 64))
                << shape.what;
        }
    }
    // Many Content-Type fields are reported, not walked.
    EmailClass fields;
    fields.SetText(Shapes()[4].mail(20000));
    EXPECT_TRUE(fields.MimeLimitExceeded());
    // A hostile structure whose renames would walk the whole mail again and again is stopped.
    EmailClass overlapping;
    overlapping.SetText(Shapes()[6].mail(2000));
    ASSERT_FALSE(overlapping.MimeLimitExceeded()) << overlapping.GetMimeError();
    for (size_t i = overlapping.GetParts().size(); i-- > 0;) {
        if (i < overlapping.GetParts().size()) overlapping.RenamePart(i, "renamed.txt");
    }
    EXPECT_TRUE(overlapping.MimeLimitExceeded());

    // An ordinary mail: a text part and thirty attachments of 100 KB, each renamed.
    std::string parts = "--a\r\nContent-Type: text/plain\r\n\r\nHallo\r\n";
    for (int i = 0; i < 30; ++i) {
        parts += "--a\r\nContent-Type: application/octet-stream; name=\"p" + std::to_string(i) +
                 ".exe\"\r\nContent-Disposition: attachment; filename=\"p" + std::to_string(i) +
                 ".exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Repeat("QUJDRA==\r\n", 10000);
    }
    EmailClass ordinary;
    ordinary.SetText(Multipart(parts));
    for (size_t i = ordinary.GetParts().size(); i-- > 0;) EXPECT_EQ(ordinary.RenamePart(i, "p (exe).unsicher"), "");
    EXPECT_FALSE(ordinary.MimeLimitExceeded()) << ordinary.GetMimeError();
}

}  // namespace
