// Memory and time of one large mail through the message class. The service holds a whole
// mail in memory while it checks it, so a 50 MB mail must not need more than four times
// its size at peak. Each measurement runs in a child process of its own, so its peak RSS
// (getrusage in the child) is that of the work alone, not of earlier runs or the
// generator. A plain program rather than Google Benchmark: one run per child, no loop.
//   mail_bench [size in MB (50)] [folder for the files (a new temporary folder)]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/ChildRun.h"
#include "foundation/StringListEasy.h"
#include "mail/EmailClass.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kAttachmentName = "daten.bin";  // as the generated mail names it

std::string WithLineEnds(const std::string& text, const char* eol) {
    std::string result;
    for (const char c : text) {
        if (c == '\n') {
            result += eol;
        } else {
            result += c;
        }
    }
    return result;
}

// A multipart/mixed mail of `size` bytes: a short text part and one attachment of
// base64 lines, written in pieces so that the parent process stays small.
bool WriteMail(const std::string& path, size_t size, const char* eol) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const std::string head = WithLineEnds(
        "From: \"Berg, Anna\" <anna@example.org>\n"
        "To: bernd@example.net\n"
        "Subject: Datensicherung\n"
        "Date: Mon, 14 Dec 2026 07:00:00 +0100\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"----=_Part_42_0815\"\n"
        "\n"
        "This is a multi-part message in MIME format.\n"
        "------=_Part_42_0815\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "\n"
        "Anbei die Sicherung von heute.\n"
        "------=_Part_42_0815\n"
        "Content-Type: application/octet-stream; name=\"daten.bin\"\n"
        "Content-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename=\"daten.bin\"\n"
        "\n",
        eol);
    const std::string tail = WithLineEnds("------=_Part_42_0815--\n", eol);
    const size_t eolSize = std::strlen(eol);
    const size_t tailSize = tail.size();
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    size_t written = 0;
    bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    written += head.size();
    std::string chunk;
    while (ok && written + tailSize < size) {
        chunk.clear();
        while (chunk.size() < (1 << 20) && written + chunk.size() + tailSize < size) {
            const size_t room = size - tailSize - written - chunk.size();
            const size_t line = room > 76 + eolSize ? 76 : room > eolSize ? room - eolSize : 0;
            for (size_t i = 0; i < line; ++i) {
                state ^= state << 13;  // xorshift: cheap bytes that do not compress
                state ^= state >> 7;
                state ^= state << 17;
                chunk += kBase64[state & 63];
            }
            chunk += eol;
        }
        ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
        written += chunk.size();
    }
    ok = ok && std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
    return std::fclose(file) == 0 && ok;
}

bool SameContent(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    static char bufferA[1 << 16], bufferB[1 << 16];
    while (same) {
        const size_t na = std::fread(bufferA, 1, sizeof bufferA, fa);
        const size_t nb = std::fread(bufferB, 1, sizeof bufferB, fb);
        same = na == nb && std::memcmp(bufferA, bufferB, na) == 0;
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

enum class Work { LoadNamesSave, Rename, Notice };

// What a child sends back through its pipe.
struct Figures {
    double load = 0;   // seconds of LoadEmailFromFile
    double step = 0;   // seconds of the step measured (names, rename or notice)
    double save = 0;   // seconds of SaveToFile
    long startKb = 0;  // ru_maxrss before the load
    long peakKb = 0;   // ru_maxrss at the end
    int64_t attachmentSize = -1;
    char error[256] = {};
};

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long MaxRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Figures DoWork(Work work, const std::string& mailPath, const std::string& outPath) {
    Figures f;
    f.startKb = MaxRssKb();
    auto fail = [&](const std::string& text) {
        std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
        return f;
    };
    EmailClass mail;
    auto start = std::chrono::steady_clock::now();
    if (const std::string error = mail.LoadEmailFromFile(mailPath); !error.empty()) return fail(error);
    f.load = Since(start);

    start = std::chrono::steady_clock::now();
    switch (work) {
        case Work::LoadNamesSave: {
            CStringListEasy names;
            mail.GetAttachmentNames(names);
            if (names.GetCount() != 1 || names.GetStringAt(0) != kAttachmentName) {
                return fail("attachment not found");
            }
            f.attachmentSize = mail.GetAttachmentSize(kAttachmentName);
            break;
        }
        case Work::Rename:
            if (const std::string error = mail.RenameAttachment(kAttachmentName, "daten.bin.unsicher");
                !error.empty()) {
                return fail(error);
            }
            break;
        case Work::Notice:
            if (!mail.ReplaceAttachmentByNotice(kAttachmentName)) return fail("no attachment replaced");
            break;
    }
    f.step = Since(start);

    start = std::chrono::steady_clock::now();
    if (const std::string error = mail.SaveToFile(outPath); !error.empty()) return fail(error);
    f.save = Since(start);
    f.peakKb = MaxRssKb();
    return f;
}

// One mail through the three runs; false when a run failed or the peak broke the bound.
bool Measure(const char* title, const std::string& folder, size_t size, const char* eol) {
    const std::string mailPath = folder + "/big.eml";
    const std::string outPath = folder + "/big-out.eml";
    if (!WriteMail(mailPath, size, eol)) {
        std::printf("%s: cannot write %s\n", title, mailPath.c_str());
        return false;
    }
    const double mailMiB = static_cast<double>(std::filesystem::file_size(mailPath)) / kMiB;
    std::printf("\n%s: %.1f MiB\n", title, mailMiB);

    bool ok = true;
    struct Run {
        Work work;
        const char* what;
    };
    const Run runs[] = {{Work::LoadNamesSave, "load, GetAttachmentNames, save"},
                        {Work::Rename, "load, RenameAttachment, save"},
                        {Work::Notice, "load, ReplaceAttachmentByNotice, save"}};
    for (const Run& run : runs) {
        const Figures f = RunInChild<Figures>([&] { return DoWork(run.work, mailPath, outPath); });
        if (f.error[0]) {
            std::printf("  %-40s FAILED: %s\n", run.what, f.error);
            ok = false;
            continue;
        }
        const double peakMiB = f.peakKb / 1024.0;
        const double ratio = peakMiB / mailMiB;
        std::printf("  %-40s load %.3f s, %s %.3f s, save %.3f s, total %.3f s\n", run.what, f.load,
                    run.work == Work::LoadNamesSave ? "names" : "step", f.step, f.save,
                    f.load + f.step + f.save);
        std::printf("  %-40s peak RSS %.1f MiB (%.1f MiB at start) = %.2f x the mail: %s\n", "", peakMiB,
                    f.startKb / 1024.0, ratio, ratio < 4.0 ? "below 4x, as required" : "NOT below 4x");
        if (ratio >= 4.0) ok = false;
        if (run.work == Work::LoadNamesSave) {
            std::printf(
                "  %-40s attachment %.1f MiB; saved file %s\n", "", f.attachmentSize / kMiB,
                std::strcmp(eol, "\r\n") == 0
                    ? (SameContent(mailPath, outPath) ? "identical to the input" : "DIFFERS from the input")
                    : "with CRLF line ends");
            if (std::strcmp(eol, "\r\n") == 0 && !SameContent(mailPath, outPath)) ok = false;
        }
    }
    std::filesystem::remove(mailPath);
    std::filesystem::remove(outPath);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 50;
    if (megabytes <= 0) {
        std::fprintf(stderr, "usage: %s [size in MB] [folder]\n", argv[0]);
        return 2;
    }
    std::string folder;
    bool ownFolder = false;
    if (argc > 2) {
        folder = argv[2];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-mailbench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
        ownFolder = true;
    }
    const size_t size = static_cast<size_t>(megabytes) * 1024 * 1024;
    bool ok = Measure("Mail with CRLF line ends (as queued)", folder, size, "\r\n");
    ok = Measure("Mail with LF line ends (a dropped file)", folder, size, "\n") && ok;
    if (ownFolder) std::filesystem::remove_all(folder);
    std::printf("\n%s\n",
                ok ? "mail_bench: every peak below 4x the mail's size" : "mail_bench: FAILED (see above)");
    return ok ? 0 : 1;
}
