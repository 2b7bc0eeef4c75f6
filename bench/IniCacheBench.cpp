// Memory of the INI cache with many large history files: 40 mailboxes of 100,000 keys,
// one history lookup each (as the service's download does), twice round. The cache's
// bound counts the memory of the parsed copies, so the peak RSS must stay within the
// bound plus the size the process had before it read any file. The lookups run in a
// child process, so its peak RSS is theirs alone, not the generator's.
//   ini_cache_bench [files (40)] [keys per file (100000)] [folder (a new temporary folder)]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/ChildRun.h"
#include "platform/DurableFile.h"
#include "platform/Ini.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::string KeyOf(long file, long i) {
    char key[96];
    std::snprintf(key, sizeof key, "pop.example.com-user%ld-POP-%08lx%08lx", file, i * 7919 % 1000003, i);
    return key;
}

std::string FileOf(const std::string& folder, long file) {
    return folder + "/user" + std::to_string(file) + ".mailinfo";
}

// A history file as the service writes it: CRLF, one key a message in [Download].
bool WriteHistory(const std::string& path, long file, long keys) {
    std::string text = "[Download]\r\n";
    for (long i = 0; i < keys; ++i) text += KeyOf(file, i) + "=141226\r\n";
    text += "[DownloadError]\r\n[SendError]\r\n";
    return platform::ReplaceFileContent(path, text, {platform::Durability::None, false, std::nullopt});
}

long MaxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Figures {
    long idleKiB = 0, peakKiB = 0;
    double firstRoundMs = 0, secondRoundMs = 0;
    unsigned long parses = 0;
    size_t countedBytes = 0;
    char error[160] = {};
};

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 40;
    const long keys = argc > 2 ? std::atol(argv[2]) : 100000;
    std::string folder;
    if (argc > 3) {
        folder = argv[3];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-ini-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) return 1;
        folder = pattern;
    }
    for (long f = 0; f < files; ++f) {
        if (!WriteHistory(FileOf(folder, f), f, keys)) {
            std::fprintf(stderr, "cannot write %s\n", FileOf(folder, f).c_str());
            return 1;
        }
    }
    off_t fileBytes = 0;
    for (long f = 0; f < files; ++f) fileBytes += std::filesystem::file_size(FileOf(folder, f));

    const Figures fig = RunInChild<Figures>([&] {
        Figures r;
        r.idleKiB = MaxRssKiB();
        const auto parses = platform::IniParseCount();
        for (int round = 0; round < 2; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (long f = 0; f < files; ++f) {
                const std::string value = platform::GetPrivateProfileString("Download", KeyOf(f, keys / 2),
                                                                            "", 64, FileOf(folder, f));
                if (value != "141226") {
                    std::snprintf(r.error, sizeof r.error, "lookup %ld read '%s'", f, value.c_str());
                    return r;
                }
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            (round == 0 ? r.firstRoundMs : r.secondRoundMs) = ms;
        }
        r.parses = platform::IniParseCount() - parses;
        r.countedBytes = platform::IniCachedBytes();
        r.peakKiB = MaxRssKiB();
        return r;
    });
    if (fig.error[0]) {
        std::fprintf(stderr, "%s\n", fig.error);
        return 1;
    }
    const double bound = static_cast<double>(platform::IniCacheBound()) / kMiB;
    const double idle = fig.idleKiB / 1024.0, peak = fig.peakKiB / 1024.0;
    std::printf("%ld files of %ld keys, %.1f MiB on disk\n", files, keys, fileBytes / kMiB);
    std::printf("idle RSS %.1f MiB, peak RSS %.1f MiB, bound %.0f MiB: peak - idle = %.1f MiB (%s)\n", idle,
                peak, bound, peak - idle, peak <= bound + idle ? "within the bound" : "OVER the bound");
    std::printf("counted by the cache at the end: %.1f MiB\n", fig.countedBytes / kMiB);
    std::printf("two rounds of one lookup a file: %.0f ms and %.0f ms, %lu parses\n", fig.firstRoundMs,
                fig.secondRoundMs, fig.parses);
    return 0;
}
