// Time, CPU and memory of POP3 downloads through the mailbox connection, against the real
// Dovecot of tests/servers/ (started here, stopped at the end):
//   - 1,000 small messages (~5 KB), ListMails and GetMailByID each, plain and over POP3S;
//   - one 100 MB message, plain and over POP3S.
// Each download runs in a child process of its own, so its CPU time and peak RSS are its
// own and not those of the generator or an earlier phase.
//   pop3_bench [small count (1000)] [large MB (100)] [--state FILE: servers already running]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ChildRun.h"
#include "mail/MailClasses_POP.h"
// g++ 12 at -O3 warns wrongly (-Wrestrict, GCC bug 105329) about a string concatenation in it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "tests/servers/TestServers.h"
#pragma GCC diagnostic pop

namespace {

// Decimal megabytes, the same unit in which main builds the large message's size (largeMb * 1000 *
// 1000), so rates and the memory target compare like with like.
constexpr double kMB = 1000.0 * 1000.0;
constexpr size_t kSmallSize = 5000;

using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds, as a double.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU time of this process so far.
struct Cpu {
    double user = 0;
    double system = 0;
};

// User and system times come as timevals and are turned into seconds; DoPhase takes two readings
// and uses only their difference.
Cpu CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// ru_maxrss is the peak resident size since the process began. Because each phase runs in a fresh
// child, that peak covers only what the child inherited plus the phase itself.
long MaxRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Present resident size, not the peak, read from the VmRSS line of /proc/self/status. It returns 0
// when the file cannot be opened or no line matches.
long CurrentRssKb() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status)) {
        // The literal "VmRSS:" in the format makes sscanf fail at the first differing character of
        // any other line, so only the wanted line yields 1.
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    std::fclose(status);
    return kb;
}

// 64-bit FNV-1a. Passing a previous result back in as the seed continues the hash over a further
// piece, so WriteLargeMessage's chunk-by-chunk hash equals DoPhase's single hash over the whole
// downloaded text.
uint64_t Fnv1a(const char* data, size_t size, uint64_t hash = 0xcbf29ce484222325ULL) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Runs a program (no shell) and waits for it; its exit status, or -1.
int Run(const std::vector<std::string>& args) {
    // Flushes stdio first so that everything printed so far appears before the script's own
    // output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> argv;
        // execv wants mutable char pointers; the strings stay alive because `args` outlives the
        // call.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so args[0] must be a full path, as scripts + "start.sh" is.
        // If exec fails, the child exits with 127, which Run passes through as an ordinary exit
        // status.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One download session. expectedHash also marks the large phases: main uses a nonzero hash to pick
// the large-message checks.
struct Phase {
    const char* name;
    int mode;  // 0 plain, 1 POP3S
    std::string user;
    std::string password;
    int expectedCount;
    uint64_t expectedHash;  // of the one large message; 0: not checked
    size_t expectedSize;    // of the one large message
};

// What a child sends back through its pipe.
struct Figures {
    double wall = 0;  // connect through disconnect
    double list = 0;  // ListMails
    double cpu = 0;   // user + system over the same span
    double cpuUser = 0;
    long startKb = 0;  // RSS when the work began
    long peakKb = 0;   // ru_maxrss at the end
    // Sum of the sizes of all texts fetched, and their count.
    long long bytes = 0;
    int messages = 0;
    char error[512] = {};
};

// Runs inside a child. It connects, lists, fetches every message and disconnects, timing that
// whole span. `fail` copies the message into `error` and returns the figures gathered so far.
Figures DoPhase(const TestServers& servers, const Phase& phase) {
    Figures f;
    const auto fail = [&](const std::string& text) {
        std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
        return f;
    };
    // The current RSS rather than the peak, so that Print's peak minus start is the growth during
    // this phase.
    f.startKb = CurrentRssKb();
    uint64_t hash = 0;
    size_t lastSize = 0;
    {
        MailClasses_POP pop;
        pop.SetTimeouts(10, 60);
        const Cpu cpuStart = CpuSeconds();
        const Clock::time_point start = Clock::now();
        // The mode picks the port here and is also handed to the connect call.
        const int port = phase.mode == 1 ? servers.pop3sPort : servers.pop3Port;
        if (std::string e =
                pop.ConnectPOP3Account(servers.host, port, phase.user, phase.password, phase.mode);
            !e.empty()) {
            return fail("connect: " + e);
        }
        const Clock::time_point listStart = Clock::now();
        if (std::string e = pop.ListMails(); !e.empty()) return fail("ListMails: " + e);
        f.list = Since(listStart);
        if (pop.GetMailCount() != phase.expectedCount) {
            return fail("ListMails gave " + std::to_string(pop.GetMailCount()) + " IDs, not " +
                        std::to_string(phase.expectedCount));
        }
        // Reused for every message. After the loop it holds the last one, which in the large
        // phases is the only one, so the hash below checks it.
        std::string text;
        for (int i = 0; i < pop.GetMailCount(); ++i) {
            if (std::string e = pop.GetMailByID(pop.GetUIDByIndex(i), text); !e.empty()) {
                return fail("GetMailByID " + pop.GetUIDByIndex(i) + ": " + e);
            }
            // Each message must begin with "From: ", as the large message written by
            // WriteLargeMessage does.
            if (text.compare(0, 6, "From: ") != 0)
                return fail("message " + std::to_string(i + 1) + " is not a mail");
            f.bytes += static_cast<long long>(text.size());
            ++f.messages;
        }
        if (std::string e = pop.Disconnect(); !e.empty()) return fail("Disconnect: " + e);
        f.wall = Since(start);
        // CPU, wall time and peak are all read before hashing, so the hash costs nothing in the
        // figures.
        const Cpu cpuEnd = CpuSeconds();
        f.cpuUser = cpuEnd.user - cpuStart.user;
        f.cpu = f.cpuUser + cpuEnd.system - cpuStart.system;
        f.peakKb = MaxRssKb();
        if (phase.expectedHash != 0) {
            lastSize = text.size();
            hash = Fnv1a(text.data(), text.size());
        }
    }
    // A size or hash mismatch means the text was altered in transfer.
    if (phase.expectedHash != 0 && (hash != phase.expectedHash || lastSize != phase.expectedSize)) {
        return fail("the large message came back changed (" + std::to_string(lastSize) + " bytes, wanted " +
                    std::to_string(phase.expectedSize) + ")");
    }
    return f;
}

// The large message as a file of 76-character lines (some starting with a dot), written in
// pieces so that this process stays small; its hash.
bool WriteLargeMessage(const std::string& path, size_t size, uint64_t& hash) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::string chunk =
        "From: bench@example.com\r\nTo: user@example.com\r\nSubject: large\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    hash = 0xcbf29ce484222325ULL;
    size_t written = 0;
    bool ok = true;
    for (size_t line = 0; ok && written < size; ++line) {
        // The bytes still to produce once both written and buffered bytes are counted.
        const size_t room = size - written - chunk.size();
        // Under 80 bytes left, so no full 78-byte line fits; one padding line fills the file
        // exactly. For example, room 50 gives 48 'z' plus CRLF, and the loop ends at `size`.
        if (room < 80) {
            chunk += std::string(room >= 2 ? room - 2 : 0, 'z') + (room >= 2 ? "\r\n" : "");
        } else {
            std::string text(76, static_cast<char>('A' + line % 26));
            if (line % 97 == 0) text[0] = '.';
            chunk += text + "\r\n";
        }
        // A chunk is flushed when it reaches 1 MiB or when it completes the file.
        if (chunk.size() >= (1 << 20) || written + chunk.size() >= size) {
            hash = Fnv1a(chunk.data(), chunk.size(), hash);
            ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
            written += chunk.size();
            chunk.clear();
        }
    }
    return std::fclose(file) == 0 && ok;
}

// Counts targets missed, for the exit status.
struct Verdict {
    int missed = 0;
    void Check(const char* what, bool met, const std::string& detail) {
        std::printf("  target %-58s %s (%s)\n", what, met ? "met" : "MISSED", detail.c_str());
        if (!met) ++missed;
    }
};

// messageBytes is nonzero only for the large phases. The ratio turns the KiB growth into bytes:
// 150,000 KiB above the start for a 100 MB message gives 1.54.
void Print(const Phase& phase, const Figures& f, size_t messageBytes) {
    std::printf("%s\n", phase.name);
    if (f.error[0]) {
        std::printf("  FAILED: %s\n", f.error);
        return;
    }
    const double mb = static_cast<double>(f.bytes) / kMB;
    std::printf("  %d messages, %.1f MB in %.3f s (ListMails %.3f s): %.0f messages/s, %.1f MB/s\n",
                f.messages, mb, f.wall, f.list, f.messages / f.wall, mb / f.wall);
    std::printf("  client CPU %.3f s (user %.3f, system %.3f) = %.0f%% of the wall time\n", f.cpu, f.cpuUser,
                f.cpu - f.cpuUser, 100.0 * f.cpu / f.wall);
    std::printf("  peak RSS %.1f MB (%.1f MB at the start)", f.peakKb / 1024.0, f.startKb / 1024.0);
    if (messageBytes) {
        std::printf(": %.2f x the message above the start",
                    (f.peakKb - f.startKb) * 1024.0 / static_cast<double>(messageBytes));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int smallCount = 1000;
    long largeMb = 100;
    std::string givenState;
    std::vector<std::string> numbers;
    // "--state FILE" consumes the next argument; every other argument is positional, count first
    // and size second.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--state" && i + 1 < argc) {
            givenState = argv[++i];
        } else {
            numbers.push_back(arg);
        }
    }
    if (numbers.size() > 0) smallCount = std::atoi(numbers[0].c_str());
    if (numbers.size() > 1) largeMb = std::atol(numbers[1].c_str());
    // atoi and atol give 0 for text that is not a number, which also lands here.
    if (smallCount <= 0 || largeMb <= 0) {
        std::fprintf(stderr, "usage: pop3_bench [small count] [large MB] [--state FILE]\n");
        return 2;
    }

    // Our own instance of the servers, owned by this process (start.sh and stop.sh are our
    // children), in a state file no test run uses.
    const std::string scripts = std::string(ZORVAN_SOURCE_DIR) + "/tests/servers/";
    const std::string state =
        givenState.empty() ? std::string(ZORVAN_BUILD_DIR) + "/pop3-bench.state" : givenState;
    // With --state given, the servers are assumed to be running already; they are neither started
    // here nor stopped at the end.
    if (givenState.empty() && Run({scripts + "start.sh", state}) != 0) {
        std::fprintf(stderr, "the test servers did not start\n");
        return 1;
    }
    int missed = 0;
    bool failed = false;
    // Any exception inside is caught below, so the stop script at the end still runs after errors.
    try {
        const TestServers servers = TestServers::Load(state);
        servers.TrustCa();

        const Clock::time_point fillStart = Clock::now();
        const TestServers::User small = servers.AddUser("bench-small");
        servers.FillMailbox(small.name, smallCount, kSmallSize);
        const TestServers::User large = servers.AddUser("bench-large");
        const std::string largePath = servers.dir + "/bench-large.eml";
        const size_t largeSize = static_cast<size_t>(largeMb) * 1000 * 1000;
        uint64_t largeHash = 0;
        // The hash is computed while writing, so the parent never holds the 100 MB text.
        if (!WriteLargeMessage(largePath, largeSize, largeHash))
            throw std::runtime_error("cannot write " + largePath);
        servers.Mailbox({"put", large.name, largePath});
        std::remove(largePath.c_str());
        std::printf("mailboxes filled in %.1f s: %d messages of ~%zu bytes; one of %zu bytes\n",
                    Since(fillStart), smallCount, kSmallSize, largeSize);

        // Dovecot indexes a new mailbox (and counts the lines of a new message) at its first
        // session; that is the server's work, not the client's, so it is done before measuring.
        const Phase warmSmall{"warm-up", 0, small.name, small.password, smallCount, 0, 0};
        const Phase warmLarge{"warm-up", 0, large.name, large.password, 1, 0, 0};
        // Warm-up sessions keep only their error; their timings are thrown away.
        for (const Phase* warm : {&warmSmall, &warmLarge}) {
            const Figures f = RunInChild<Figures>([&] { return DoPhase(servers, *warm); });
            if (f.error[0]) throw std::runtime_error(std::string("warm-up: ") + f.error);
        }

        const std::string smallName = std::to_string(smallCount) + " small messages";
        const std::string largeName = "one " + std::to_string(largeMb) + " MB message";
        // The names are empty here and are filled in the loop from `names`, whose strings live
        // until the loop ends.
        const Phase phases[] = {
            {"", 0, small.name, small.password, smallCount, 0, 0},
            {"", 1, small.name, small.password, smallCount, 0, 0},
            {"", 0, large.name, large.password, 1, largeHash, largeSize},
            {"", 1, large.name, large.password, 1, largeHash, largeSize},
        };
        std::vector<std::string> names = {smallName + ", plain", smallName + ", POP3S", largeName + ", plain",
                                          largeName + ", POP3S"};
        Verdict verdict;
        for (size_t i = 0; i < 4; ++i) {
            Phase phase = phases[i];
            phase.name = names[i].c_str();
            // fork gives the child its own copy of `servers` and `phase`, so the lambda's
            // references stay valid in it.
            const Figures f = RunInChild<Figures>([&] { return DoPhase(servers, phase); });
            const bool isLarge = phase.expectedHash != 0;
            Print(phase, f, isLarge ? largeSize : 0);
            if (f.error[0]) {
                failed = true;
                continue;
            }
            char detail[128];
            if (!isLarge) {
                std::snprintf(detail, sizeof detail, "%.3f s CPU against %.3f s wall", f.cpu, f.wall);
                // Small phases are judged on CPU share only: a 2 s wall time allows under 0.4 s of
                // CPU.
                verdict.Check("client CPU under a fifth of the wall time", f.cpu < f.wall / 5, detail);
            } else {
                // Throughput is checked only for plain connections; the memory bound below applies
                // to both modes.
                if (phase.mode == 0) {
                    const double rate = static_cast<double>(f.bytes) / kMB / f.wall;
                    std::snprintf(detail, sizeof detail, "%.1f MB/s", rate);
                    verdict.Check("at least 100 MB/s over plain loopback", rate >= 100, detail);
                }
                // KiB to bytes. The bound of 2.2 times the message allows 220 MB of growth for a
                // 100 MB message.
                const double above = (f.peakKb - f.startKb) * 1024.0;
                std::snprintf(detail, sizeof detail, "%.1f MB above the start for a %.1f MB message",
                              above / kMB, static_cast<double>(largeSize) / kMB);
                verdict.Check("at most about twice the message in memory",
                              above <= 2.2 * static_cast<double>(largeSize), detail);
            }
        }
        missed = verdict.missed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pop3_bench: %s\n", e.what());
        failed = true;
    }
    // Stops only the servers this process started, even after a failure.
    if (givenState.empty()) Run({scripts + "stop.sh", state});
    if (failed) return 1;
    std::printf("%s\n",
                missed == 0 ? "every target met" : (std::to_string(missed) + " target(s) missed").c_str());
    // Exit codes: 0 when every target is met, 1 on an error, 2 on bad arguments, 3 when a target
    // is missed.
    return missed == 0 ? 0 : 3;
}
