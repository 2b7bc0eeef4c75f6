/*
 * Runs the service and its control side in two threads: one runs ServiceMain (the loop), the other
 * runs Dispatch, which waits on control signals, the control socket and an eventfd. ServiceMain
 * writes that eventfd when it returns, and that ends the dispatch. Signals and socket requests
 * both go to ServiceCtrlHandler. It only queues log lines and sets the flags StopRequested,
 * FetchAllRequested and SendNowRequested for the loop to read. serviceState is shared between the
 * threads: ReportServiceStatus writes it and the socket's replies read it. RunServiceDispatcher
 * and RunConsole differ only in which thread runs which side.
 */
#include "service/ServiceHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "foundation/FunctionTrace.h"
#include "foundation/LogFiles.h"
#include "foundation/MessageTexts.h"
#include "foundation/ProcessState.h"
#include "foundation/SystemErrorText.h"
#include "foundation/TextRoutines.h"
#include "mail/CentralLog.h"
#include "platform/ServiceControl.h"
#include "platform/SignalStack.h"
#include "platform/SystemdNotify.h"
#include "service/ServiceLoop.h"

namespace {

// Kept as an int in an atomic, so the dispatch thread and the service thread read and write it
// without a lock; it starts as Stopped.
std::atomic<int> serviceState{static_cast<int>(platform::ServiceState::Stopped)};
// Empty means no systemd notifications are sent.
std::string notifySocketName;  // set before the service thread starts

// SIGHUP is part of the set, so once the set is blocked it is read from the signalfd and dropped
// by Dispatch instead of ending the process.
sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

// Tells whoever asks about the state: the socket answers from it, and systemd hears of
// the two steps it waits for.
void ReportServiceStatus(platform::ServiceState state) {
    // exchange returns the old state in the same step, so a repeated report sends nothing. A stop
    // reported by ServiceCtrlHandler and then again by ServiceMain gives only one STOPPING=1.
    const auto before = static_cast<platform::ServiceState>(serviceState.exchange(static_cast<int>(state)));
    if (notifySocketName.empty() || before == state) return;
    if (state == platform::ServiceState::Running) platform::SystemdNotify(notifySocketName, "READY=1");
    if (state == platform::ServiceState::StopPending) platform::SystemdNotify(notifySocketName, "STOPPING=1");
}

// Takes signals (and, with a server, socket clients) until `endFd` becomes readable.
void Dispatch(const sigset_t& taken, platform::ControlSocketServer* server, int endFd) {
    // Non-blocking, so the read loop below ends once no signal is pending. On failure signalFd is
    // -1; poll ignores a negative descriptor, so the socket and the end are still served.
    const int signalFd = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0)
        QueueHandlerLogLine(kLogError, FormatText("Die Steuerungssignale koennen nicht empfangen werden (%s)",
                                                  GetSystemErrorText(errno).c_str()));
    // Every request gets the state as it is after handling, so the reply to a stop already says
    // StopPending.
    const platform::ControlSocketServer::Handler handler = [](const platform::ControlRequest& request) {
        if (request.kind == platform::ControlRequestKind::Control) ServiceCtrlHandler(request.code);
        return platform::FormatOkReply(CurrentServiceState());
    };
    const platform::ControlSocketServer::Notice notice =
        [](platform::ControlServeResult, const std::string& note) { QueueHandlerLogLine(kLogWarning, note); };
    for (;;) {
        // Rebuilt on every pass because the server adds its current clients. The end descriptor
        // and the signals stay at indexes 0 and 1.
        std::vector<pollfd> fds = {{endFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (server) server->AddPollFds(&fds);
        // A waiting client's deadline ends the wait too: the server drops it then.
        if (poll(fds.data(), fds.size(), server ? server->PollTimeoutMs() : -1) < 0) {
            if (errno == EINTR) continue;
            // Any poll error other than an interruption ends the dispatch.
            break;
        }
        // The eventfd is never read back, so once written it stays readable and this check ends
        // the loop.
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            // Drains every pending signal; several SIGUSR1 in a row each set the same flag again.
            while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                switch (info.ssi_signo) {
                    case SIGTERM:
                    case SIGINT:
                        ServiceCtrlHandler(platform::kServiceControlStop);
                        break;
                    case SIGUSR1:
                        ServiceCtrlHandler(platform::kServiceControlPop);
                        break;
                    case SIGUSR2:
                        ServiceCtrlHandler(platform::kServiceControlSmtp);
                        break;
                    // SIGHUP ends up here and is ignored.
                    default:
                        break;
                }
            }
        }
        if (server) server->Serve(handler, notice);
    }
    if (signalFd >= 0) close(signalFd);
}

// Makes the eventfd counter nonzero, so endFd becomes readable in Dispatch's poll.
void SignalEnd(int endFd) {
    const uint64_t one = 1;
    ssize_t written;
    do written = write(endFd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
}

}  // namespace

// signalfd only receives signals that are blocked. Threads created later inherit this mask, so
// call this before any thread starts.
void BlockControlSignals() {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

platform::ServiceState CurrentServiceState() {
    return static_cast<platform::ServiceState>(serviceState.load());
}

void ServiceCtrlHandler(uint32_t code) {
    switch (code) {
        case platform::kServiceControlStop:
        case platform::kServiceControlShutdown:
            // Queuing never waits for the log, so the flag follows at once; queued first, the
            // line is written before the loop's end lines.
            QueueHandlerLogLine(kLogServiceHost, "Debug SERVICE_CONTROL_SHUTDOWN / SERVICE_CONTROL_STOP");
            StopRequested = 1;
            // A stop that comes before ServiceMain starts, or after it ends, leaves the state
            // Stopped instead of reporting a pending stop.
            if (CurrentServiceState() != platform::ServiceState::Stopped)
                ReportServiceStatus(platform::ServiceState::StopPending);
            break;
        // 2 and 3 are only logged.
        case 2:
            QueueHandlerLogLine(kLogServiceHost, "Debug SERVICE_CONTROL_PAUSE");
            break;
        case 3:
            QueueHandlerLogLine(kLogServiceHost, "Debug SERVICE_CONTROL_CONTINUE");
            break;
        case platform::kServiceControlInterrogate:
            break;
        case platform::kServiceControlPop:
            QueueHandlerLogLine(kLogServiceHost, "Debug ServiceControl_POP");
            QueueHandlerLogLine(kLogInformation, "Es wurde das Signal zum abholen von Mails empfangen",
                                kMsgNone, EventLog::Information);
            FetchAllRequested = 1;
            break;
        case platform::kServiceControlSmtp:
            QueueHandlerLogLine(kLogServiceHost, "Debug ServiceControl_SMTP");
            QueueHandlerLogLine(kLogInformation, "Es wurde das Signal zum versenden von Mails empfangen",
                                kMsgNone, EventLog::Information);
            SendNowRequested = 1;
            break;
        default:
            QueueHandlerLogLine(kLogError, FormatText("Unbekannter Dienstzugriff (%u)", code),
                                kMsgServiceAccessFailed);
            break;
    }
}

void ServiceMain() {
    TraceScope trace("ServiceMain", "");
    ReportServiceStatus(platform::ServiceState::StartPending);
    // Running before the first configuration load, so a slow load never looks like a
    // start that hangs.
    ReportServiceStatus(platform::ServiceState::Running);
    ServiceLoop();
    // Lines queued by the handler while the loop ran are written before the state says Stopped.
    WriteQueuedHandlerLogLines();
    ReportServiceStatus(platform::ServiceState::StopPending);
    ReportServiceStatus(platform::ServiceState::Stopped);
}

void RunServiceDispatcher(const std::string& socketPath, const std::string& notifySocket) {
    notifySocketName = notifySocket;
    platform::ControlSocketServer server;
    std::string error;
    const bool serving = server.Open(socketPath, &error);
    // Without a server, Dispatch takes only signals and waits without a time-out.
    if (!serving) QueueHandlerLogLine(kLogError, error);

    const int endFd = eventfd(0, EFD_CLOEXEC);
    std::thread service([endFd] {
        platform::InstallThreadSignalStack();
        ServiceMain();
        // Only after ServiceMain returns does the dispatch thread stop taking requests.
        SignalEnd(endFd);
    });
    Dispatch(ControlSignals(), serving ? &server : nullptr, endFd);
    // Joined before Close, because Dispatch runs on the main thread and uses the server until the
    // end is signalled.
    service.join();
    server.Close();
    close(endFd);
}

void RunConsole(const std::string& socketPath) {
    // The same requests as the service takes: a demo or a test run is fetched and sent by
    // the same signals and socket as the installed service.
    platform::ControlSocketServer server;
    std::string error;
    const bool serving = server.Open(socketPath, &error);
    if (!serving) QueueHandlerLogLine(kLogError, error);

    const int endFd = eventfd(0, EFD_CLOEXEC);
    // The server is captured by reference; it stays valid because dispatcher.join() comes before
    // Close and before the end of the scope.
    std::thread dispatcher([&server, serving, endFd] {
        platform::InstallThreadSignalStack();
        Dispatch(ControlSignals(), serving ? &server : nullptr, endFd);
    });
    ServiceMain();
    SignalEnd(endFd);
    dispatcher.join();
    server.Close();
    close(endFd);
}
