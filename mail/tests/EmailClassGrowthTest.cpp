// Reading a mail and renaming its attachments costs time in proportion to its size, whatever
// its shape: part headers sit in the body, which servers do not limit, so a hostile shape must
// not cost quadratic time. Measured as growth of the processor time the reading takes, which
// holds on any machine and in any build: each shape is grown until one reading takes long
// enough to time, then eight times that input may take at most 20 times as long, about 2.7
// times per doubling (quadratic work takes 64 times as long; larger inputs are somewhat slower
// per byte). Where the walk is held to its work budget, the work counted is checked against
// that budget instead.
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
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
    std::function<std::string(int lines)> mail;  // a text in proportion to `lines`
    int lines;                                   // where the growth starts
    int hostile;                                 // a size that shows the work budget
    int most = 0;  // the growth's eight times stays within it: beyond it the walk takes no more parts
};

// What the service does with a mail: read it, find its attachments, rename each from the
// last to the first (as the check does), write it. True when the walk stopped at its work
// budget; a stop at another bound (too many boundaries) ends the walk early but leaves the
// reading as linear as any other.
bool ReadAndRename(const std::string& text) {
    EmailClass mail;
    mail.SetText(text);
    for (size_t i = mail.GetParts().size(); i-- > 0;) {
        if (i < mail.GetParts().size() && !mail.GetParts()[i].FileName.empty())
            mail.RenamePart(i, "renamed.txt");
    }
    EXPECT_GE(mail.GetText().size(), text.size() / 2);
    // The budget refuses a step of at most the mail's size, so a walk it stopped has done
    // nearly all of it.
    const size_t budget = EmailClass::kWorkBase + EmailClass::kWorkPerByte * text.size();
    return mail.MimeLimitExceeded() && mail.GetMimeWork() > budget / 2;
}

// The processor time this thread spent: the time the machine gives other processes does not
// count.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double TimeOfOneReading(const std::string& text, bool* limited = nullptr) {
    const double start = ThreadSeconds();
    const bool stopped = ReadAndRename(text);
    const double seconds = ThreadSeconds() - start;
    if (limited) *limited = *limited || stopped;
    return seconds;
}

// Memory freed by one reading serves the next, whatever its size: otherwise the allocator
// hands large blocks back to the system and gets them again, and the time the system takes to
// provide fresh pages, which depends on the machine's load and on the sizes read before,
// outweighs the reading's own work. (The sanitizer build's allocator ignores this.)
void KeepFreedMemory() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

// The fastest of `rounds` readings of each text, the texts taken in turn: a busy moment of
// the machine (a shared cache, another process) slows some readings of every size, not all
// readings of one size, and quadratic work is slow in every reading.
template <size_t N>
std::array<double, N> FastestOf(const std::array<std::string, N>& texts, int rounds,
                                bool* limited = nullptr) {
    std::array<double, N> fastest;
    fastest.fill(1e9);
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < N; ++k) fastest[k] = std::min(fastest[k], TimeOfOneReading(texts[k], limited));
    }
    return fastest;
}

// One reading of the smallest size takes at least this long: long against the clock's and the
// scheduler's noise, short enough that eight times the input stays in memory the machine
// reaches quickly. The sanitizer build reaches it at smaller inputs.
constexpr double kShortestReading = 0.010;
constexpr int kRounds = 3;
// Eight times the input may take this many times as long: about 2.7 times per doubling.
constexpr double kGrowth = 20;

std::string Multipart(const std::string& parts) {
    return "Content-Type: multipart/mixed; boundary=a\r\n\r\n" + parts + "--a--\r\n";
}

const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {"top header folded over many lines",
         [](int lines) {
             return "Subject: folded\r\n" + Repeat(" a folded word\r\n", lines) + "\r\nbody\r\n";
         },
         1000, 8000},
        {"part header folded over many lines",
         [](int lines) {
             return Multipart("--a\r\nContent-Disposition: attachment;\r\n" +
                              Repeat("\ta folded word\r\n", lines) +
                              " ; filename=\"evil.exe\"\r\n\r\nTVqQAAMAAAAEAAAA\r\n");
         },
         1000, 8000},
        {"header lines without an empty line after them",
         [](int lines) {
             return "Subject: no empty line\r\n" + Repeat(" a folded word\r\n", lines) + "body";
         },
         1000, 8000},
        {"address list of many entries",
         [](int lines) {
             return "To: " + Repeat("Name <a@example.org>,\r\n ", lines) + "b@example.org\r\n\r\nx\r\n";
         },
         500, 4000},
        {"many Content-Type fields, each naming its own boundary",
         [](int lines) {
             std::string header;
             for (int i = 0; i < lines; ++i)
                 header += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n";
             return header +
                    "\r\n--b0\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nX\r\n--b0--\r\n";
         },
         500, 4000},
        // The parts' number grows with the input up to `most`, a number the walk takes:
        // renaming each part walks the whole mail again, and that is what the budget bounds.
        {"many attachments, each renamed",
         [](int lines) {
             std::string parts;
             const int count = std::min(lines, 400);
             const std::string filler(static_cast<size_t>(lines) * 1600 / static_cast<size_t>(count), 'A');
             for (int i = 0; i < count; ++i) {
                 parts += "--a\r\nContent-Disposition: attachment; filename=x" + std::to_string(i) +
                          ".exe\r\n\r\n" + filler + "\r\n";
             }
             return Multipart(parts);
         },
         50, 400, 400},
        {"parts overlapping under several boundary readings, each renamed",
         [](int lines) {
             // "a", "a " and the RFC 2231 form each give parts of their own over the same text.
             std::string parts;
             const int count = std::min(lines, 150);
             const std::string filler(static_cast<size_t>(lines) * 600 / static_cast<size_t>(count), 'A');
             for (int i = 0; i < count; ++i) {
                 parts +=
                     "--a \r\nContent-Type: multipart/mixed; boundary=\"a \"; boundary*=a\r\n"
                     "Content-Disposition: attachment; filename=x" +
                     std::to_string(i) + ".exe\r\n\r\n" + filler + "\r\n--a\r\n";
             }
             return "Content-Type: multipart/mixed; boundary=\"a \"; boundary*=a\r\n\r\n" + parts;
         },
         18, 400, 150},
    };
    return shapes;
}

TEST(EmailClassGrowth, EightTimesTheInputCostsAtMostTwentyTimesTheTime) {
    KeepFreedMemory();
    std::printf("%-66s %10s %8s %8s %8s %8s %9s\n", "shape", "bytes", "1x ms", "2x ms", "4x ms", "8x ms",
                "per 2x");
    for (const Shape& shape : Shapes()) {
        int lines = shape.lines;
        for (int step = 0; step < 16 && (shape.most == 0 || lines * 16 <= shape.most); ++step) {
            if (FastestOf(std::array<std::string, 1>{shape.mail(lines)}, 2)[0] >= kShortestReading) break;
            lines *= 2;
        }
        const std::array<std::string, 4> texts = {shape.mail(lines), shape.mail(lines * 2),
                                                  shape.mail(lines * 4), shape.mail(lines * 8)};
        // The first round goes from the smallest size up and ends at the first walk held to
        // its budget: the larger ones are held too, and their time is the budget's (below).
        std::array<double, 4> times{};
        size_t measured = 0;
        bool limited = false;
        while (measured < texts.size() && !limited) {
            times[measured] = TimeOfOneReading(texts[measured], &limited);
            ++measured;
        }
        // More rounds, and more again where the machine was busy throughout: a linear shape
        // then shows it.
        for (int more = 0; !limited && more < 4 && (more == 0 || times[3] > kGrowth * times[0]); ++more) {
            const std::array<double, 4> again = FastestOf(texts, kRounds - 1);
            for (size_t k = 0; k < times.size(); ++k) times[k] = std::min(times[k], again[k]);
        }
        std::printf("%-66s %10zu", shape.what, texts[0].size());
        for (size_t k = 0; k < times.size(); ++k) {
            if (k < measured) {
                std::printf(" %8.2f", 1e3 * times[k]);
            } else {
                std::printf(" %8s", "-");
            }
        }
        if (limited) {
            std::printf(" %9s  (held to the work budget from %zux)\n", "", size_t{1} << (measured - 1));
        } else {
            std::printf(" %8.2fx\n", std::cbrt(times[3] / times[0]));
            EXPECT_LE(times[3], kGrowth * times[0]) << shape.what;
        }
    }
}

// Boundaries named by many Content-Type fields are read no slower than as many other fields
// of the same size: the readings are limited before they are compared with each other.
TEST(EmailClassGrowth, ManyBoundariesCostNoMoreThanOtherFieldsOfTheSameSize) {
    KeepFreedMemory();
    auto header = [](const char* name) {
        std::string text;
        for (int i = 0; i < 20000; ++i)
            text += std::string(name) + ": multipart/mixed; boundary=b" + std::to_string(i) + "\r\n";
        return text + "\r\nbody\r\n";
    };
    const std::string boundaries = header("Content-Type");
    const std::string others = header("Content-Tipe");
    ASSERT_EQ(boundaries.size(), others.size());
    const std::array<double, 2> times = FastestOf(std::array<std::string, 2>{boundaries, others}, kRounds);
    const double withBoundaries = times[0];
    const double without = times[1];
    std::printf("%zu bytes: %.4f s with Content-Type fields, %.4f s with others\n", boundaries.size(),
                withBoundaries, without);
    EXPECT_LE(withBoundaries, 6 * without + 0.05);
}

// The walk and the renames of one mail share one budget of work, linear in the mail's size:
// a hostile shape is stopped at it and reported (the check then fails closed), while an
// ordinary mail of many attachments stays well within it.
TEST(EmailClassGrowth, TheWalkAndTheRenamesShareOneBudgetLinearInTheMail) {
    for (const Shape& shape : Shapes()) {
        for (const int lines : {shape.hostile, shape.hostile * 2}) {
            const std::string text = shape.mail(lines);
            EmailClass mail;
            mail.SetText(text);
            for (size_t i = mail.GetParts().size(); i-- > 0;) {
                if (i < mail.GetParts().size()) mail.RenamePart(i, "renamed.txt");
            }
            EXPECT_LE(mail.GetMimeWork(),
                      EmailClass::kWorkBase + EmailClass::kWorkPerByte * (text.size() + 64))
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
    for (size_t i = ordinary.GetParts().size(); i-- > 0;)
        EXPECT_EQ(ordinary.RenamePart(i, "p (exe).unsicher"), "");
    EXPECT_FALSE(ordinary.MimeLimitExceeded()) << ordinary.GetMimeError();
}

}  // namespace
