#include "platform/ServiceControl.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Ini.h"
#include "platform/MonotonicClock.h"
#include "platform/Process.h"
#include "platform/SystemErrorText.h"
#include "platform/Text.h"

extern char** environ;

namespace platform {

const char* const kServiceExistsText = "Der angegebene Dienst ist bereits vorhanden.";
const char* const kServiceNotInstalledText = "Der angegebene Dienst ist kein installierter Dienst.";
const char* const kServiceNotActiveText = "Der Dienst wurde nicht gestartet.";
const char* const kServiceRunningText = "Eine Instanz des Dienstes wird bereits ausgeführt.";
const char* const kServiceNoControlText = "Der Dienst kann zurzeit keine Steuerungsbefehle annehmen.";
const char* const kServiceNoAnswerText = "Der Dienst hat nicht rechtzeitig geantwortet.";

namespace {

constexpr const char* kRecordSection = "Service";

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a command (searched in PATH, no shell) with stdin on /dev/null and stdout and
// stderr into *output; returns 0 and its exit code, or an errno (ETIMEDOUT: killed after
// `timeoutMs`). Process.h has no output capture, so the spawn is done here; the child is
// reaped by WaitForProcess in every case.
int RunCommand(const std::vector<std::string>& argv, int timeoutMs, int* exitCode, std::string* output) {
    output->clear();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) < 0) return errno;
    SpawnOptions options;
    options.devNullStdio = true;
    options.stdoutFd = pipeFds[1];
    options.stderrFd = pipeFds[1];
    pid_t pid = -1;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    int r = StartProcess(argv[0], args, &pid, options);
    close(pipeFds[1]);
    if (r != 0) {
        close(pipeFds[0]);
        return r;
    }

    const int64_t deadline = MonotonicMs() + timeoutMs;
    bool timedOut = false;
    for (;;) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output->size() < 65536) output->append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    // Only our own systemctl run is killed here, never the service.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    r = WaitForProcess(pid, timedOut ? 5000 : std::max<int64_t>(deadline - MonotonicMs(), 1000), &status);
    if (r == ETIMEDOUT) {
        kill(pid, SIGKILL);
        r = WaitForProcess(pid, 5000, &status);
        timedOut = true;
    }
    if (r != 0) {
        AbandonProcess(pid);
        return r;
    }
    if (timedOut) return ETIMEDOUT;
    *exitCode = ExitCodeFromStatus(status);
    return 0;
}

std::string FirstLine(const std::string& text) {
    size_t start = text.find_first_not_of("\r\n\t ");
    if (start == std::string::npos) return {};
    const size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Escapes a value for a unit file: "%" starts a specifier and "$" a variable reference.
std::string EscapeUnitValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else if (c == '$')
            out += "$$";
        else if (c == '\r' || c == '\n' || c == '\0')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// The program path as one quoted word of ExecStart.
std::string QuoteExecPath(const std::string& path) {
    std::string out = "\"";
    for (char c : EscapeUnitValue(path)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

ServiceManagerOptions DefaultServiceManagerOptions(const std::string& programDir) {
    ServiceManagerOptions options;
    options.recordFile = programDir + "zorvan.Service";
    options.controlSocket = programDir + "zorvan.control";
    options.lockFile = programDir + "zorvan.lock";
    // Lets an administrator (and the tests) choose the backend instead of the detection.
    if (const char* backend = getenv(kServiceBackendVariable)) {
        if (strcmp(backend, "direct") == 0) options.systemdMarker.clear();
        if (strcmp(backend, "systemd") == 0) options.systemdMarker = "/";
    }
    return options;
}

const char* ServiceStateText(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped:
            return "stopped";
        case ServiceState::StartPending:
            return "start pending";
        case ServiceState::Running:
            return "running";
        case ServiceState::StopPending:
            return "stop pending";
        case ServiceState::Unknown:
            return "unknown";
    }
    return "unknown";
}

ServiceManager::ServiceManager(ServiceManagerOptions options)
    : options_(std::move(options)),
      backend_(Exists(options_.systemdMarker) ? Backend::Systemd : Backend::Direct) {
    if (!options_.unitDir.empty() && options_.unitDir.back() != '/') options_.unitDir += '/';
}

std::string ServiceManager::UnitName() const { return AsciiLowerCopy(options_.serviceName) + ".service"; }

std::string ServiceManager::UnitPath() const { return options_.unitDir + UnitName(); }

std::string ServiceManager::UnitFileText(const std::string& programPath, const std::string& description) {
    // Exit code 255 (the program's -1) means a start that cannot succeed: no restart loop.
    // KillMode=mixed: SIGTERM reaches only the service, which ends a running external
    // program's process group itself (TERM, then KILL after a grace) and stops within
    // seconds; TimeoutStopSec stays far above that before the rest of the group is killed.
    return "[Unit]\n"
           "Description=" +
           EscapeUnitValue(description) +
           "\n"
           "StartLimitIntervalSec=0\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           QuoteExecPath(programPath) +
           "\n"
           "Environment=" +
           std::string(kServiceManagerVariable) +
           "=systemd\n"
           "Restart=on-failure\n"
           "RestartSec=2\n"
           "RestartPreventExitStatus=255\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=90\n"
           "StandardOutput=null\n"
           // A core file would hold the mailbox passwords; the crash file is the report.
           "LimitCORE=0\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string ServiceManager::Systemctl(const std::string& verb, bool noBlock, std::string* output) {
    std::vector<std::string> argv{options_.systemctl};
    if (noBlock) argv.push_back("--no-block");
    if (verb == "show") {
        argv.insert(argv.end(), {"show", "-p", "ActiveState", "--value", UnitName()});
    } else {
        argv.push_back(verb);
        if (verb != "daemon-reload") argv.push_back(UnitName());
    }
    std::string text;
    int exitCode = 0;
    const int r = RunCommand(argv, options_.commandTimeoutMs, &exitCode, &text);
    std::string command = "systemctl";
    for (size_t i = 1; i < argv.size(); ++i) command += " " + argv[i];
    if (r != 0) return "\"" + command + "\": " + SystemErrorText(r);
    if (exitCode != 0) {
        std::string result = "\"" + command + "\" endete mit dem Code " + std::to_string(exitCode);
        const std::string line = FirstLine(text);
        return line.empty() ? result : result + ": " + line;
    }
    if (output) *output = text;
    return "";
}

std::string ServiceManager::OpenService() const {
    const std::string& file = backend_ == Backend::Systemd ? UnitPath() : options_.recordFile;
    struct stat st;
    if (stat(file.c_str(), &st) == 0) return "";
    return errno == ENOENT ? kServiceNotInstalledText : SystemErrorText(errno);
}

std::string ServiceManager::CreateService(const std::string& programPath, const std::string& description) {
    // systemd wants an absolute path; a line break would end the setting early.
    if (programPath.empty() || programPath[0] != '/' || HasLineBreakOrNul(programPath)) {
        return SystemErrorText(EINVAL);
    }
    if (backend_ == Backend::Direct) {
        if (Exists(options_.recordFile)) return kServiceExistsText;
        IniBatch record(options_.recordFile);
        record.WriteString(kRecordSection, "Name", options_.serviceName);
        record.WriteString(kRecordSection, "ProgramPath", programPath);
        record.WriteString(kRecordSection, "AutoStart", "1");
        record.WriteString(kRecordSection, "Description", description);
        if (!record.Commit()) return SystemErrorText(errno);
        return "";
    }

    const std::string path = UnitPath();
    // O_EXCL makes "exists already" the creation's own failure, as with Windows.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? kServiceExistsText : SystemErrorText(errno);
    const std::string text = UnitFileText(programPath, description);
    int error = 0;
    // Our umask leaves out others; systemd and its tools read units as any user.
    if (fchmod(fd, 0644) < 0) error = errno;
    size_t written = 0;
    while (error == 0 && written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            written += static_cast<size_t>(n);
    }
    if (error == 0 && fsync(fd) < 0) error = errno;
    if (close(fd) < 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(path.c_str());
        return SystemErrorText(error);
    }
    std::string result = Systemctl("daemon-reload", false);
    if (result.empty()) result = Systemctl("enable", false);
    return result;
}

std::string ServiceManager::DeleteService() {
    if (std::string open = OpenService(); !open.empty()) return open;
    ServiceState state;
    if (std::string result = QueryServiceStatus(&state); !result.empty()) return result;
    // Without its record a running service could be neither stopped nor started again.
    if (state != ServiceState::Stopped) return kServiceRunningText;
    if (backend_ == Backend::Direct) {
        if (unlink(options_.recordFile.c_str()) < 0) return SystemErrorText(errno);
        IniForget(options_.recordFile);
        return "";
    }
    if (std::string result = Systemctl("disable", false); !result.empty()) return result;
    if (unlink(UnitPath().c_str()) < 0 && errno != ENOENT) return SystemErrorText(errno);
    return Systemctl("daemon-reload", false);
}

// 0 when the service answered (its refusal in *errorText), else the errno of the exchange
// (EBADMSG for an unreadable reply).
int ServiceManager::SocketStatus(ServiceState* state, std::string* errorText) {
    std::string reply;
    if (int r = ControlSocketRequest(options_.controlSocket, FormatStatusRequest(), &reply,
                                     options_.socketTimeoutMs)) {
        return r;
    }
    bool ok = false;
    std::string text;
    if (!ParseControlReply(reply, &ok, state, &text)) return EBADMSG;
    if (!ok) *errorText = text;
    return 0;
}

// What the direct backend makes of a socket exchange that failed with `socketError`. A
// service that is slow to answer, or starting or stopping (it holds the lock before it
// listens and after it stopped listening), is not stopped.
ServiceState ServiceManager::UnansweredState(int socketError) const {
    if (socketError != ENOENT && socketError != ECONNREFUSED) return ServiceState::Unknown;
    // Read-only and never created: a file made here could keep the service's user out.
    const int fd = open(options_.lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ServiceState::Stopped : ServiceState::Unknown;
    // A shared lock for a moment: it fails while the service holds its exclusive one.
    int r;
    do r = flock(fd, LOCK_SH | LOCK_NB);
    while (r < 0 && errno == EINTR);
    const bool held = r < 0;
    close(fd);
    return held ? ServiceState::Unknown : ServiceState::Stopped;
}

std::string ServiceManager::SystemdState(ServiceState* state) {
    std::string output;
    if (std::string result = Systemctl("show", false, &output); !result.empty()) return result;
    const std::string value = FirstLine(output);
    // "activating" also covers the wait before an automatic restart.
    if (value == "active" || value == "reloading")
        *state = ServiceState::Running;
    else if (value == "activating")
        *state = ServiceState::StartPending;
    else if (value == "deactivating")
        *state = ServiceState::StopPending;
    else
        *state = ServiceState::Stopped;
    return "";
}

std::string ServiceManager::QueryServiceStatus(ServiceState* state) {
    *state = ServiceState::Stopped;
    if (std::string open = OpenService(); !open.empty()) return open;
    std::string errorText;
    const int r = SocketStatus(state, &errorText);
    if (r == 0) return errorText;
    // Someone took the request and kept silent: whatever it is, it is not a stopped service.
    if (r == ETIMEDOUT) {
        *state = ServiceState::Unknown;
        return kServiceNoAnswerText;
    }
    *state = ServiceState::Stopped;
    if (backend_ == Backend::Systemd) return SystemdState(state);
    *state = UnansweredState(r);
    return "";
}

std::string ServiceManager::StartService() {
    if (std::string open = OpenService(); !open.empty()) return open;
    if (backend_ == Backend::Systemd) return Systemctl("start", true);
    return StartDirect();
}

std::string ServiceManager::StartDirect() {
    ServiceState state = ServiceState::Stopped;
    std::string errorText;
    if (const int r = SocketStatus(&state, &errorText); r != 0) state = UnansweredState(r);
    if (state != ServiceState::Stopped) return kServiceRunningText;

    int error = 0;
    const std::string program =
        GetPrivateProfileString(kRecordSection, "ProgramPath", "", 4096, options_.recordFile, &error);
    if (error != 0) return SystemErrorText(error);
    if (program.empty()) return kServiceNotInstalledText;

    // The caller's environment with our marker in place of any earlier value.
    const std::string prefix = std::string(kServiceManagerVariable) + "=";
    const std::string marker = prefix + "direct";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(marker.c_str()));
    env.push_back(nullptr);
    // A session of its own and no terminal: it must outlive the caller and its terminal.
    SpawnOptions options;
    options.devNullStdio = true;
    options.newSession = true;
    options.workingFolder = "/";
    options.environment = env.data();
    pid_t pid = -1;
    const int r = StartProcess(program, {}, &pid, options);
    if (r != 0) return SystemErrorText(r);
    // Not waited for; reaped whenever it ends, so no zombie stays behind.
    AbandonProcess(pid);
    return "";
}

std::string ServiceManager::ControlService(uint32_t code, ServiceState* state) {
    *state = ServiceState::Stopped;
    if (std::string open = OpenService(); !open.empty()) return open;

    if (code == kServiceControlStop && backend_ == Backend::Systemd) {
        // systemd must know the stop was wanted, or it restarts the service.
        if (std::string result = QueryServiceStatus(state); !result.empty()) return result;
        if (*state == ServiceState::Stopped) return kServiceNotActiveText;
        if (std::string result = Systemctl("stop", true); !result.empty()) return result;
        *state = ServiceState::StopPending;
        return "";
    }

    std::string reply;
    int r = ControlSocketRequest(options_.controlSocket, FormatControlRequest(code), &reply,
                                 options_.socketTimeoutMs);
    if (r == 0) {
        bool ok = false;
        std::string text;
        if (ParseControlReply(reply, &ok, state, &text)) return ok ? "" : text;
        r = EBADMSG;
    }
    // Nobody answered: not running, or not yet (or no longer) taking controls.
    ServiceState current = ServiceState::Stopped;
    if (backend_ == Backend::Systemd) {
        if (std::string result = SystemdState(&current); !result.empty()) return result;
    } else {
        current = UnansweredState(r);
    }
    *state = current;
    return current == ServiceState::Stopped ? kServiceNotActiveText : kServiceNoControlText;
}

}  // namespace platform
