// Cost of the trace pair that every log line makes (entry and exit of the log call), with
// the trace file off (the lines only kept for a crash) and on ("Debug" "Global" 1), and of
// writing the kept lines as a crash does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/ConfigSnapshot.h"
#include "foundation/FunctionTrace.h"
#include "foundation/ProcessState.h"
#include "foundation/TextRoutines.h"

namespace {

const std::string kInfo = "Die Nachricht 0000012A@INBOX (5123 Bytes) wurde von pop.example.org abgeholt";

void Setup(int global) {
    static bool initialised = false;
    if (!initialised) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        InitProcessState(pattern + "/", time(nullptr));
        initialised = true;
    }
    ConfigStructTag settings;
    settings.Global = global;
    PublishConfig(settings, {});
    ResetFunctionTrace();
}

// The parameters as one text, formatted by the caller (most trace calls do this).
void BM_TracePairFormatted(benchmark::State& state) {
    Setup(static_cast<int>(state.range(0)));
    int type = 1;
    for (auto _ : state) {
        FunctionTrace("AddInfoToLog", kTraceEnter,
                      FormatText("_Type = %i, _Info = %s, _HandleErrorType = %i, _EventLogType = %i", type,
                                 kInfo.c_str(), 0, 0));
        FunctionTrace("AddInfoToLog", kTraceLeave);
    }
    Setup(0);
}
BENCHMARK(BM_TracePairFormatted)->Arg(0)->Arg(1);

// The parameters in pieces, as the log calls give them.
void BM_TracePairPieces(benchmark::State& state) {
    Setup(static_cast<int>(state.range(0)));
    int type = 1;
    for (auto _ : state) {
        FunctionTrace(
            "AddInfoToLog", kTraceEnter,
            {"_Type = ", type, ", _Info = ", kInfo, ", _HandleErrorType = ", 0, ", _EventLogType = ", 0});
        FunctionTrace("AddInfoToLog", kTraceLeave);
    }
    Setup(0);
}
BENCHMARK(BM_TracePairPieces)->Arg(0)->Arg(1);

// Composing the 500 lines kept, as a crash does.
void BM_WriteTraceLines(benchmark::State& state) {
    Setup(0);
    for (int i = 0; i < 250; ++i) {
        FunctionTrace(
            "AddInfoToLog", kTraceEnter,
            {"_Type = ", 1, ", _Info = ", kInfo, ", _HandleErrorType = ", 0, ", _EventLogType = ", 0});
        FunctionTrace("AddInfoToLog", kTraceLeave);
    }
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) WriteTraceLinesTo(fd);
    close(fd);
}
BENCHMARK(BM_WriteTraceLines);

}  // namespace

BENCHMARK_MAIN();
