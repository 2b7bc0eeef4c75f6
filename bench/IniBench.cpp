// Cost of INI lookups and writes in files that grow for years (a mailbox's history file
// gets one key per message). A cached lookup must not re-parse the file, and a batch of
// 100 writes must cost about one replace of the file, not a hundred.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/Ini.h"

namespace {

std::string KeyOf(long i) {
    char key[32];
    std::snprintf(key, sizeof key, "%08lX%08lX@INBOX", i * 7919 % 1000003, i);
    return key;
}

// A history-like file with `keys` keys in one section, in a fresh folder.
std::string MakeFile(long keys) {
    static std::string folder;
    if (folder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern + "/";
    }
    const std::string file = folder + "history" + std::to_string(keys) + ".mailinfo";
    std::string text = "[Download]\r\n";
    for (long i = 0; i < keys; ++i) text += KeyOf(i) + "=20261214\r\n";
    text += "[DownloadError]\r\n[SendError]\r\n";
    if (!platform::ReplaceFileContent(file, text, {platform::Durability::None, false, std::nullopt}))
        std::abort();
    platform::IniForget(file);
    return file;
}

void BM_Lookup(benchmark::State& state) {
    const long keys = state.range(0);
    const std::string file = MakeFile(keys);
    platform::GetPrivateProfileString("Download", KeyOf(0), "", 64, file);  // first parse
    const auto parses = platform::IniParseCount();
    long i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            platform::GetPrivateProfileString("Download", KeyOf(i++ % keys), "", 64, file));
    }
    state.counters["parses"] = static_cast<double>(platform::IniParseCount() - parses);
}

void BM_WriteOneKey(benchmark::State& state) {
    const long keys = state.range(0);
    const auto durability = state.range(1) ? platform::Durability::Now : platform::Durability::None;
    const std::string file = MakeFile(keys);
    long i = 0;
    for (auto _ : state) {
        if (!platform::WritePrivateProfileString("DownloadError", KeyOf(i % 50), std::to_string(i), file,
                                                 durability))
            state.SkipWithError("write failed");
        ++i;
    }
    state.SetLabel(state.range(1) ? "sync now" : "no sync");
}

void BM_WriteBatchOf100(benchmark::State& state) {
    const long keys = state.range(0);
    const std::string file = MakeFile(keys);
    long round = 0;
    for (auto _ : state) {
        platform::IniBatch batch(file);
        for (long k = 0; k < 100; ++k) batch.WriteString("DownloadError", KeyOf(k), std::to_string(round));
        if (!batch.Commit(platform::Durability::None)) state.SkipWithError("commit failed");
        ++round;
    }
}

BENCHMARK(BM_Lookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_WriteOneKey)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBatchOf100)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
