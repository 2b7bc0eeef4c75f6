/*
 * Checks a service panel that reads a service's state into a label, enables its Start and Stop
 * buttons to match, and sends control requests and start, stop or install commands. The tests
 * drive the panel against a scripted service on a Unix control socket, a socket that never
 * answers, a systemctl script, stub installers and finally the real service behind the main
 * window. The fixture wraps the prompt seam so that every message box is recorded and answered
 * without a user. Results arrive asynchronously, so each check polls with QTest::qWaitFor.
 * ServicePid and ServiceReaper find the real service's process and kill it once a test ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/LanguageTexts.h"
#include "config/MainWindow.h"
#include "config/MainWindowLayout.h"
#include "config/ServicePanel.h"
#include "config/kit/DialogSeams.h"
#include "config/tests/GuiTestSupport.h"
#include "foundation/LanguageClass.h"
#include "foundation/ProgramRoutines.h"
#include "foundation/ServiceSetup.h"
#include "foundation/SystemErrorText.h"
#include "platform/ControlSocket.h"
#include "platform/ServiceControl.h"
#include "testsupport/ProgramFolder.h"
#include "testsupport/TempDir.h"

namespace {

using platform::ServiceState;
namespace fs = std::filesystem;

constexpr DialogUnits kUnits{6, 13};
// Upper bound for each qWaitFor; a wait returns as soon as its condition holds, so this only
// limits how long a failing test hangs.
constexpr int kLimitMs = 10000;

// Builds the exact label text the panel must show: the " Dienst: " prefix, leading space included,
// followed by the language text for `code` with its optional parameter. The tests compare whole
// strings, so both parts must match.
QString StateLine(int code, std::string_view parameter = {}) { return " Dienst: " + Text(code, parameter); }

// The options of a folder's direct service, with a short socket timeout.
platform::ServiceManagerOptions DirectOptions(const TempDir& dir) {
    platform::ServiceManagerOptions options = ServiceManagerOptionsFor(dir.Path());
    // An empty systemd marker keeps the direct backend in force; the systemd test instead points
    // the marker at a folder it creates.
    options.systemdMarker.clear();
    // With 700 ms, an unanswered query gives up quickly; tests that need an even shorter timeout
    // override this value.
    options.socketTimeoutMs = 700;
    return options;
}

void WriteScript(const std::string& path, const std::string& body) {
    // The shebang is prepended, and owner_all replaces every other permission bit, so only the
    // owner can read, write and run the script.
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// The panel on a small window of its own, with the real texts; every state line it
// writes is recorded.
struct PanelWindow {
    PanelWindow() {
        // The panel is handed the window as its parent along with the label, the buttons and the
        // language, and every state line it emits is collected in `shown`.
        panel = std::make_unique<ServicePanel>(&window, line, start, stop, language);
        QObject::connect(panel.get(), &ServicePanel::stateShown,
                         [this](const QString& text) { shown << text; });
        // The Start and Stop clicks are wired here by hand so that click() on either button
        // reaches the panel's slots.
        QObject::connect(start, &QPushButton::clicked, panel.get(), &ServicePanel::OnStartService);
        QObject::connect(stop, &QPushButton::clicked, panel.get(), &ServicePanel::OnStopService);
    }
    bool Buttons(bool startOn, bool stopOn) const {
        // True only when both buttons match; for example, Buttons(false, true) means Start is
        // disabled and Stop is enabled.
        return start->isEnabled() == startOn && stop->isEnabled() == stopOn;
    }
    std::string Describe() const {
        return "line '" + line->text().toStdString() + "' start " + std::to_string(start->isEnabled()) +
               " stop " + std::to_string(stop->isEnabled());
    }

    // Members are built in declaration order, so the window exists before the three children below
    // are parented to it. The panel is declared after them, so it is destroyed before the widgets
    // it uses.
    QWidget window;
    QLabel* line = new QLabel(&window);
    QPushButton* start = new QPushButton(&window);
    QPushButton* stop = new QPushButton(&window);
    LanguageClass language = GermanTexts();
    std::unique_ptr<ServicePanel> panel;
    QStringList shown;
};

// Counts the enabled-state changes a widget goes through.
class EnableCounter : public QObject {
  public:
    // Installing itself as the widget's event filter lets the counter see EnabledChange events
    // without any change to the widget.
    explicit EnableCounter(QWidget* widget) { widget->installEventFilter(this); }
    int changes = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) ++changes;
        // Returning false lets every event go on to the widget unchanged.
        return false;
    }
};

// A service that answers on its control socket what the test says, served by the layer's
// own server on a thread of its own.
class ScriptedService {
  public:
    explicit ScriptedService(const std::string& path) {
        std::string error;
        // A failed Open is recorded as a test failure, but construction still goes on, so the
        // thread below still starts.
        EXPECT_TRUE(server_.Open(path, &error)) << error;
        thread_ = std::thread([this] {
            const platform::ControlSocketServer::Handler handler =
                [this](const platform::ControlRequest& request) {
                    std::lock_guard lock(mutex_);
                    // Only Control requests are recorded, so state queries never show up in
                    // Codes(); every request gets the current reply, read under the same mutex
                    // that Reply() takes.
                    if (request.kind == platform::ControlRequestKind::Control) codes_.push_back(request.code);
                    return reply_;
                };
            // The 20 ms poll timeout means `end_` is checked at least that often, so the
            // destructor's join waits about one poll.
            while (!end_) {
                std::vector<pollfd> fds;
                server_.AddPollFds(&fds);
                poll(fds.data(), fds.size(), 20);
                server_.Serve(handler, {});
            }
        });
    }
    ~ScriptedService() {
        // The thread is stopped and joined before Close, so it never serves a server that is
        // already closed.
        end_ = true;
        thread_.join();
        server_.Close();
    }
    void Reply(const std::string& line) {
        std::lock_guard lock(mutex_);
        reply_ = line;
    }
    // The control codes asked for so far.
    std::vector<uint32_t> Codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }

  private:
    platform::ControlSocketServer server_;
    std::mutex mutex_;
    // Until Reply is called, every request is answered with the Running state.
    std::string reply_ = platform::FormatOkReply(ServiceState::Running);
    std::vector<uint32_t> codes_;
    std::atomic<bool> end_{false};
    std::thread thread_;
};

// A control socket that takes connections and never answers one: they wait in the listen
// queue or, taken by Accept, stay open unanswered until the end.
class SilentSocket {
  public:
    explicit SilentSocket(const std::string& path) : path_(path) {
        // The socket is non-blocking so that Accept's loop ends on an empty queue instead of
        // waiting for a client.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sun_path minus one byte is copied into the zeroed address, so the path always
        // stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
        // A backlog of 64 lets clients finish connecting even before Accept takes them, so a query
        // sits in the queue waiting for its own timeout.
        EXPECT_EQ(0, listen(fd_, 64)) << strerror(errno);
    }
    ~SilentSocket() {
        // Taken connections are closed first, then the listener, and the socket file is removed so
        // that the path can be bound again.
        for (int fd : taken_) close(fd);
        close(fd_);
        unlink(path_.c_str());
    }
    // Takes every waiting connection; how many were taken so far.
    int Accept() {
        // The loop ends when accept4 fails, which on this non-blocking socket happens once no
        // connection is waiting. The result is the running total, so callers compare two calls to
        // count new connections.
        for (int fd; (fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
        return static_cast<int>(taken_.size());
    }
    // Takes the waiting connections; how many of them asked for `request` so far.
    int Count(const std::string& request) {
        Accept();
        char buffer[256];
        for (int fd : taken_) {
            // MSG_DONTWAIT reads only what has already arrived, and each connection's bytes pile
            // up in `received_` across calls.
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                received_[fd].append(buffer, size_t(n));
        }
        int count = 0;
        // Each connection counts at most once, however often it sent `request`. For example, three
        // connections, two of which sent the fetch request, give 2.
        for (const auto& [fd, text] : received_) count += text.find(request) != std::string::npos;
        return count;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<int> taken_;
    std::map<int, std::string> received_;
};

// An installer that runs until the test lets it go (at most thirty seconds), then installs.
const char* const kSlowInstaller =
    "d=$(dirname \"$0\")\n"
    "i=0\n"
    "while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
    "echo '[Service]' > \"$d/zorvan.Service\"\n";

// Script answers: the install question as `answer` says, every other box with OK.
class ServicePanelTest : public ::testing::Test {
  protected:
    ServicePanelTest() {
        // The previous prompt seam is captured as `recorded` so ScriptedSeams still logs each box.
        // A box that offers Yes gets `answer`; every other box gets Ok.
        Seams().prompt = [this, recorded = Seams().prompt](QWidget* owner, const QString& text,
                                                           const QString& caption, QMessageBox::Icon icon,
                                                           QMessageBox::StandardButtons buttons,
                                                           QMessageBox::StandardButton defaultButton) {
            recorded(owner, text, caption, icon, buttons, defaultButton);
            return buttons.testFlag(QMessageBox::Yes) ? answer : QMessageBox::Ok;
        };
    }

    // The panel on `dir`, whose installer is kSlowInstaller, with the install question answered Yes.
    void WithSlowInstaller(const TempDir& dir, PanelWindow& panel) {
        WriteScript(dir / "Zorvan_Service", kSlowInstaller);
        // Answering Yes lets a click on Start run the stub installer instead of stopping at the
        // question.
        answer = QMessageBox::Yes;
        panel.panel->SetOptions(DirectOptions(dir));
        panel.panel->SetProgramDir(dir.Path());
    }

    ScriptedSeams seams;
    // The default No means the install question declines unless a test sets this first.
    QMessageBox::StandardButton answer = QMessageBox::No;
};

TEST(ServicePanelSetup, TestsNeverReachTheMachinesServiceManager) {
    // A detected systemd would put the test's service into this machine's unit folder.
    EXPECT_EQ(qgetenv(platform::kServiceBackendVariable), "direct");
}

TEST_F(ServicePanelTest, TheStateLineAndButtonsFollowTheStateTheServiceReports) {
    TempDir dir;
    const platform::ServiceManagerOptions options = DirectOptions(dir);
    // The record file makes the service count as installed; the "not installed" step removes it
    // again.
    WriteFile(options.recordFile, "[Service]\r\nName=ZorvanService\r\n");
    auto service = std::make_unique<ScriptedService>(options.controlSocket);
    PanelWindow panel;
    panel.panel->SetOptions(options);
    EnableCounter startChanges(panel.start);
    EnableCounter stopChanges(panel.stop);

    // Each step changes only what the service answers, or whether it exists at all, then asks for
    // the state once and expects the label text and both buttons. For example, the "refused"
    // step's error reply yields OpenFailed with the reason "Zugriff verweigert", and both buttons
    // are enabled.
    const struct {
        const char* name;
        std::function<void()> change;
        QString line;
        bool start;
        bool stop;
    } steps[] = {
        {"running", [&] {}, StateLine(kTextServiceRunning), false, true},
        {"start pending", [&] { service->Reply("OK START_PENDING"); }, StateLine(kTextServiceStartPending),
         false, true},
        {"stopped", [&] { service->Reply("OK STOPPED"); }, StateLine(kTextServiceStopped), true, false},
        {"stop pending", [&] { service->Reply("OK STOP_PENDING"); }, StateLine(kTextServiceStopPending), true,
         false},
        {"refused", [&] { service->Reply("ERROR Zugriff verweigert"); },
         StateLine(kTextServiceOpenFailed, "Zugriff verweigert"), true, true},
        {"gone, nobody holds the lock", [&] { service.reset(); }, StateLine(kTextServiceStopped), true,
         false},
        {"not installed", [&] { fs::remove(options.recordFile); }, StateLine(kTextServiceNoConnection), true,
         true},
    };
    // The steps run in order against one panel, and an ASSERT stops the test at the first step
    // whose line never appears.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        panel.panel->UpdateServiceStatus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel.line->text() == step.line; }, kLimitMs))
            << panel.Describe();
        EXPECT_TRUE(panel.Buttons(step.start, step.stop)) << panel.Describe();
    }
    EXPECT_TRUE(seams.prompts.empty());

    // An unchanged state rewrites neither the line nor the buttons.
    const int lines = panel.shown.size();
    const int changes = startChanges.changes + stopChanges.changes;
    // After the last step, three more queries find the same state. The counts taken before them
    // must not change, which holds only if the panel writes the label and toggles the buttons on a
    // change alone.
    for (int i = 0; i < 3; ++i) {
        panel.panel->UpdateServiceStatus();
        QTest::qWait(100);
    }
    EXPECT_EQ(panel.shown.size(), lines);
    EXPECT_EQ(startChanges.changes + stopChanges.changes, changes);
    EXPECT_EQ(panel.line->text(), StateLine(kTextServiceNoConnection));
}

TEST_F(ServicePanelTest, EachRequestSendsItsCodeAndAFailureSaysWhy) {
    using Request = void (ServicePanel::*)();
    // Each request is a pointer to a panel slot, called below with ->*, so one loop covers fetch,
    // send and stop.
    const Request fetch = &ServicePanel::OnFetchNow;
    const Request send = &ServicePanel::OnSendNow;
    const Request stop = &ServicePanel::OnStopService;
    enum class Service { Answering, Refusing, NotRunning, NotInstalled };
    const std::string notInstalled = platform::kServiceNotInstalledText;
    const std::string notRunning = platform::kServiceNotActiveText;
    // The table pairs each request with the code the scripted service must receive (128 for fetch,
    // 129 for send, 1 for stop) and with the exact boxes shown for each kind of service.
    const struct {
        const char* name;
        Request request;
        Service service;
        std::vector<uint32_t> codes;  // what reached the service
        QStringList prompts;
    } cases[] = {
        {"fetch now", fetch, Service::Answering, {128}, {}},
        {"send now", send, Service::Answering, {129}, {}},
        {"stop", stop, Service::Answering, {1}, {}},
        {"fetch now refused", fetch, Service::Refusing, {128}, {Text(kTextServiceControlFailed, "nein")}},
        {"send now refused", send, Service::Refusing, {129}, {Text(kTextServiceControlFailed, "nein")}},
        {"stop refused", stop, Service::Refusing, {1}, {Text(kTextServiceStopFailed, "nein")}},
        {"fetch now, not running",
         fetch,
         Service::NotRunning,
         {},
         {Text(kTextServiceControlFailed, notRunning)}},
        {"stop, not running", stop, Service::NotRunning, {}, {Text(kTextServiceStopFailed, notRunning)}},
        {"fetch now, not installed",
         fetch,
         Service::NotInstalled,
         {},
         {Text(kTextServiceOpenFailed, notInstalled)}},
        {"send now, not installed",
         send,
         Service::NotInstalled,
         {},
         {Text(kTextServiceOpenFailed, notInstalled)}},
        {"stop, not installed",
         stop,
         Service::NotInstalled,
         {},
         {Text(kTextServiceOpenFailed, notInstalled)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seams.prompts.clear();
        TempDir dir;
        const platform::ServiceManagerOptions options = DirectOptions(dir);
        // NotRunning keeps the record but starts no server, so the socket is missing; NotInstalled
        // has no record at all.
        if (c.service != Service::NotInstalled) WriteFile(options.recordFile, "[Service]\r\n");
        std::unique_ptr<ScriptedService> service;
        if (c.service == Service::Answering || c.service == Service::Refusing) {
            service = std::make_unique<ScriptedService>(options.controlSocket);
            if (c.service == Service::Refusing) service->Reply(platform::FormatErrorReply("nein"));
        }
        PanelWindow panel;
        panel.panel->SetOptions(options);
        (panel.panel.get()->*c.request)();
        // Every case that expects no box has an answering service, so `service` is non-null here.
        // The extra 100 ms lets a stray second code arrive and fail the equality check below.
        if (c.prompts.isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return service->Codes().size() >= c.codes.size(); }, kLimitMs));
            QTest::qWait(100);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !seams.prompts.empty(); }, kLimitMs));
        }
        EXPECT_EQ(seams.PromptTexts(), c.prompts);
        // Every box, whatever the failure, carries the application name as its caption.
        for (const auto& prompt : seams.prompts) EXPECT_EQ(prompt.caption, QApplication::applicationName());
        // Codes are compared only where a server ran; in the other cases nothing could have
        // reached one.
        if (service) {
            EXPECT_EQ(service->Codes(), c.codes);
        }
    }
}

TEST_F(ServicePanelTest, ASocketThatNeverAnswersShowsUnknownWhileTheWindowRunsOn) {
    TempDir dir;
    platform::ServiceManagerOptions options = DirectOptions(dir);
    // A 500 ms timeout, against a 10 ms tick, gives the ticks plenty of time to pile up while one
    // query waits.
    options.socketTimeoutMs = 500;
    WriteFile(options.recordFile, "[Service]\r\nName=ZorvanService\r\n");
    SilentSocket silent(options.controlSocket);
    PanelWindow panel;
    panel.panel->SetOptions(options);

    // A fast timer in place of the window's: every tick asks for the state.
    int ticks = 0;
    qint64 longestCall = 0;
    QTimer timer;
    timer.setInterval(10);
    // Each tick times its own UpdateServiceStatus call, so `longestCall` shows whether any call
    // blocked on the socket.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        QElapsedTimer call;
        call.start();
        panel.panel->UpdateServiceStatus();
        longestCall = std::max(longestCall, call.elapsed());
    });
    timer.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Draining the listen queue on every poll keeps the test's own side of the socket from
            // filling up.
            silent.Accept();
            return panel.line->text() == StateLine(kTextServiceUnknown);
        },
        kLimitMs))
        << panel.Describe();
    EXPECT_TRUE(panel.Buttons(true, true)) << panel.Describe();
    // The ticks went on while the query waited for its timeout, and none of them waited.
    EXPECT_GE(ticks, 20);
    EXPECT_LT(longestCall, 100);

    // At most the one outstanding query reaches the socket after the ticks stop: none
    // were queued behind it.
    timer.stop();
    const int before = silent.Accept();
    // Four timeouts, here 2000 ms, is long enough for any queued query to connect, yet at most one
    // new connection may appear.
    QTest::qWait(4 * options.socketTimeoutMs);
    EXPECT_LE(silent.Accept() - before, 1);
    EXPECT_TRUE(seams.prompts.empty());

    // Going while a query waits takes no time, and its answer never reaches the panel.
    panel.panel->UpdateServiceStatus();
    QElapsedTimer destroy;
    destroy.start();
    panel.panel.reset();
    EXPECT_LT(destroy.elapsed(), 100);
    QTest::qWait(options.socketTimeoutMs + 300);
    EXPECT_EQ(panel.line->text(), StateLine(kTextServiceUnknown));
}

// The window's template writes a state into the line; until the service answers, the line
// claims none.
TEST_F(ServicePanelTest, TheLineShowsNoStateBeforeTheFirstAnswer) {
    TempDir dir;
    platform::ServiceManagerOptions options = DirectOptions(dir);
    options.socketTimeoutMs = 500;
    WriteFile(options.recordFile, "[Service]\r\nName=ZorvanService\r\n");
    SilentSocket silent(options.controlSocket);
    QWidget window;
    // The label starts with the template's text, so an empty label later proves the panel cleared
    // it.
    auto* line = new QLabel("Status: Aktiv", &window);
    const LanguageClass language = GermanTexts();
    ServicePanel panel(&window, line, new QPushButton(&window), new QPushButton(&window), language);
    panel.SetOptions(options);
    panel.UpdateServiceStatus();
    QElapsedTimer waited;
    waited.start();
    // For the first half of the timeout, 250 ms here, the label is checked every 20 ms and must
    // stay empty. Only afterwards may it turn to Unknown.
    while (waited.elapsed() < options.socketTimeoutMs / 2) {
        silent.Accept();
        ASSERT_TRUE(line->text().isEmpty()) << line->text().toStdString();
        QTest::qWait(20);
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            silent.Accept();
            return line->text() == StateLine(kTextServiceUnknown);
        },
        kLimitMs))
        << line->text().toStdString();
}

TEST_F(ServicePanelTest, UnderSystemdStartAndStopGoThroughSystemctlAndCodesNever) {
    TempDir dir;
    platform::ServiceManagerOptions options = DirectOptions(dir);
    // Setting unitDir, an existing marker folder and a systemctl path switches the options to the
    // systemd backend.
    options.unitDir = dir / "units/";
    options.systemdMarker = dir / "systemd";
    options.systemctl = dir / "systemctl";
    fs::create_directories(options.unitDir);
    fs::create_directories(options.systemdMarker);
    // Records each call; "show" prints the state the test wrote.
    WriteScript(options.systemctl,
                "d=$(dirname \"$0\")\n"
                "echo \"$*\" >> \"$d/calls\"\n"
                "case \"$1\" in show) cat \"$d/active\" ;; esac\n");
    const auto setActive = [&](const char* state) { WriteFile(dir / "active", std::string(state) + "\n"); };
    setActive("inactive");
    // The unit name is taken from the layer itself, and the test pins it so that the expected
    // systemctl calls below can be spelled out.
    const std::string unit = platform::ServiceManager(options).UnitName();
    ASSERT_EQ(unit, "zorvanservice.service");

    PanelWindow panel;
    panel.panel->SetOptions(options);
    panel.panel->UpdateServiceStatus();
    // With no unit file yet, the panel shows NoConnection.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return panel.line->text() == StateLine(kTextServiceNoConnection); }, kLimitMs))
        << panel.Describe();

    WriteFile(options.unitDir + unit, "[Unit]\n");
    // The panel is refreshed on every poll because nothing else in this PanelWindow asks it for
    // the state again.
    const auto waitFor = [&](const QString& line) {
        panel.panel->UpdateServiceStatus();
        return QTest::qWaitFor(
            [&] {
                panel.panel->UpdateServiceStatus();
                return panel.line->text() == line;
            },
            kLimitMs);
    };
    ASSERT_TRUE(waitFor(StateLine(kTextServiceStopped))) << panel.Describe();

    // The state is set to activating before the click, so the refresh that follows the start reads
    // as pending.
    setActive("activating");
    panel.start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(dir / "calls").find("start") != std::string::npos; },
                                kLimitMs));
    ASSERT_TRUE(waitFor(StateLine(kTextServiceStartPending))) << panel.Describe();
    setActive("active");
    ASSERT_TRUE(waitFor(StateLine(kTextServiceRunning))) << panel.Describe();
    EXPECT_TRUE(panel.Buttons(false, true)) << panel.Describe();

    // No socket answers: the code is refused, and systemd is never asked to signal the unit.
    panel.panel->OnFetchNow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seams.prompts.empty(); }, kLimitMs));
    EXPECT_EQ(seams.PromptTexts(),
              QStringList{Text(kTextServiceControlFailed, platform::kServiceNoControlText)});

    setActive("deactivating");
    panel.stop->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return panel.line->text() == StateLine(kTextServiceStopPending); }, kLimitMs))
        << panel.Describe();
    setActive("inactive");
    ASSERT_TRUE(waitFor(StateLine(kTextServiceStopped))) << panel.Describe();
    EXPECT_TRUE(panel.Buttons(true, false)) << panel.Describe();

    std::istringstream calls(ReadFile(dir / "calls"));
    std::vector<std::string> changes;
    // Every state query is dropped from the calls; what remains must be exactly one non-blocking
    // start and one non-blocking stop, with nothing sent for the fetch.
    for (std::string call; std::getline(calls, call);) {
        if (call != "show -p ActiveState --value " + unit) changes.push_back(call);
    }
    const std::vector<std::string> expected = {"--no-block start " + unit, "--no-block stop " + unit};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(seams.prompts.size(), 1u);
}

TEST_F(ServicePanelTest, StartingAServiceThatIsNotInstalledAsksThenInstallsOpensAndStarts) {
    const std::string notInstalled = platform::kServiceNotInstalledText;
    const std::string missing = GetSystemErrorText(ENOENT);
    const struct {
        const char* name;
        QMessageBox::StandardButton answer;
        // Each stub installer first appends its arguments to "runs", so a run leaves a trace of
        // how it was called.
        const char* installer;  // the body of the stub "Zorvan_Service"; nullptr: none
        QStringList prompts;
    } cases[] = {
        {"the answer is no", QMessageBox::No, "", {Text(kTextServiceAskInstall)}},
        {"no installer",
         QMessageBox::Yes,
         nullptr,
         {Text(kTextServiceAskInstall), Text(kTextServiceInstallFailed, missing)}},
        {"the installer installs nothing",
         QMessageBox::Yes,
         "",
         {Text(kTextServiceAskInstall), Text(kTextServiceOpenFailed, notInstalled),
          Text(kTextServiceStillNotInstalled)}},
        {"the installed program is missing",
         QMessageBox::Yes,
         "printf '[Service]\\nProgramPath=%s\\n' \"$d/missing\" > \"$d/zorvan.Service\"\n",
         {Text(kTextServiceAskInstall), Text(kTextServiceStartFailed, missing)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seams.prompts.clear();
        answer = c.answer;
        TempDir dir;
        if (c.installer)
            WriteScript(dir / "Zorvan_Service",
                        std::string("d=$(dirname \"$0\")\necho \"$*\" >> \"$d/runs\"\n") + c.installer);
        PanelWindow panel;
        panel.panel->SetOptions(DirectOptions(dir));
        panel.panel->SetProgramDir(dir.Path());
        // Sixteen polls 20 ms apart keep the wait for the record short instead of taking the real
        // pace.
        panel.panel->SetInstallPolls(16, 20);
        panel.start->click();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return seams.prompts.size() >= size_t(c.prompts.size()); }, kLimitMs))
            << seams.PromptTexts().join(" / ").toStdString();
        // Nothing else follows.
        QTest::qWait(200);
        EXPECT_EQ(seams.PromptTexts(), c.prompts);
        // The installer runs only when the answer is Yes and an installer exists, and then exactly
        // once, with the argument "install".
        EXPECT_EQ(ReadFile(dir / "runs"), c.answer == QMessageBox::Yes && c.installer ? "install\n" : "");
        // The question offers Yes and No with No as the default, so Enter alone never installs.
        EXPECT_EQ(seams.prompts[0].buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(seams.prompts[0].defaultButton, QMessageBox::No);
    }
}

// What a user meets who clicks "Dienst Starten" on a machine without the service and
// presses Enter at every box: the one question, and Enter there installs nothing.
TEST(ServicePanelByKeys, StartWithoutTheServiceAsksOnceAndEnterInstallsNothing) {
    TempDir dir;
    WriteScript(dir / "Zorvan_Service", "echo \"$*\" >> \"$(dirname \"$0\")/runs\"\n");
    // A real main window over the temporary folder, with the language file copied into place so
    // the real texts are shown.
    const Paths paths = Paths::FromProgramDir(dir.Path());
    std::filesystem::copy_file(ZORVAN_LANGUAGE_FILE, paths.LanguageFileName);
    EnterAtEveryBox enter("service-install-question");
    MainWindow window(kUnits);
    window.Start(paths);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* line = window.Controls().As<QLabel>(kMainServiceStatus);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return line->text() == StateLine(kTextServiceNoConnection); }, kLimitMs));
    ClickId(window, kMainStartService);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !enter.answers.empty(); }, kLimitMs));
    // Nothing else follows.
    QTest::qWait(300);
    EXPECT_EQ(enter.Texts(), QStringList{Text(kTextServiceAskInstall)});
    // The question's default is No, so pressing Enter declines it; afterwards neither the
    // installer's trace nor a record exists.
    EXPECT_EQ(enter.answers[0].pressed, QMessageBox::No);
    EXPECT_FALSE(fs::exists(dir / "runs"));
    EXPECT_FALSE(fs::exists(dir / "zorvan.Service"));
}

// A service that cannot be looked at (not merely missing) is still named before the question.
TEST_F(ServicePanelTest, AStartThatCannotLookForTheServiceSaysWhyBeforeAsking) {
    TempDir dir;
    WriteFile(dir / "plain", "");
    platform::ServiceManagerOptions options = DirectOptions(dir);
    // The record's path goes through a regular file, so looking for it fails with ENOTDIR instead
    // of "not found", and that failure is shown before the question.
    options.recordFile = dir / "plain/zorvan.Service";
    PanelWindow panel;
    panel.panel->SetOptions(options);
    panel.panel->SetProgramDir(dir.Path());
    panel.start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seams.prompts.size() >= 2; }, kLimitMs));
    EXPECT_EQ(seams.PromptTexts(), (QStringList{Text(kTextServiceOpenFailed, GetSystemErrorText(ENOTDIR)),
                                                Text(kTextServiceAskInstall)}));
}

TEST_F(ServicePanelTest, AnInstallerThatOutlivesTheLimitFailsAndIsKeptUntilItEnds) {
    TempDir dir;
    PanelWindow panel;
    WithSlowInstaller(dir, panel);
    // The real count of polls, closer together.
    panel.panel->SetInstallPolls(16, 20);
    QElapsedTimer clock;
    clock.start();
    panel.start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seams.prompts.size() >= 2; }, kLimitMs));
    // Sixteen polls 20 ms apart take at least 320 ms before the installer counts as timed out.
    EXPECT_GE(clock.elapsed(), 16 * 20);
    const QStringList expected = {Text(kTextServiceAskInstall),
                                  Text(kTextServiceInstallFailed, kProgramTimedOutText)};
    EXPECT_EQ(seams.PromptTexts(), expected);

    // While it runs, starting again does nothing; once it ended, nothing is started.
    panel.start->click();
    QTest::qWait(200);
    WriteFile(dir / "release", "");
    // Releasing the installer lets it write the record; the following 300 ms show that nothing is
    // started on its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir / "zorvan.Service"); }, kLimitMs));
    QTest::qWait(300);
    EXPECT_EQ(seams.PromptTexts(), expected);

    // The record was let go once the installer ended: the next start is a start.
    seams.prompts.clear();
    // The record now exists, so there is no install question; the start itself fails with the
    // layer's not-installed text.
    panel.start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seams.prompts.empty(); }, kLimitMs));
    EXPECT_EQ(seams.PromptTexts(),
              QStringList{Text(kTextServiceStartFailed, platform::kServiceNotInstalledText)});
}

TEST_F(ServicePanelTest, AnInstallerHasSixteenSecondsAtTheRealPace) {
    TempDir dir;
    PanelWindow panel;
    WithSlowInstaller(dir, panel);
    QElapsedTimer clock;
    clock.start();
    panel.start->click();
    // At the real pace of sixteen seconds, the wait allows 20 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return seams.prompts.size() >= 2; }, 20000));
    const qint64 elapsed = clock.elapsed();
    // The installer is released only after the timeout box, so it ends well before its own
    // thirty-second cap and the temporary folder is not pulled away under it.
    WriteFile(dir / "release", "");
    // The allowed window of 16 to 18 s covers the sixteen polls plus scheduling slack.
    EXPECT_GE(elapsed, 16000);
    EXPECT_LT(elapsed, 18000);
    EXPECT_EQ(seams.prompts.back().text, Text(kTextServiceInstallFailed, kProgramTimedOutText));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir / "zorvan.Service"); }, kLimitMs));
}

// ---- The real service with the direct backend ------------------------------------------------

// The process that serves the folder's control socket, or holds its instance lock; -1 when
// none does.
pid_t ServicePid(const ProgramFolder& folder) {
    const std::string socketPath = folder / "zorvan.control";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ucred peer{};
    socklen_t length = sizeof peer;
    // For a connected Unix socket, SO_PEERCRED gives the process that called listen on the other
    // end, which is the one serving the control socket.
    const bool served = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    close(fd);
    if (served && peer.pid > 0) return peer.pid;

    // "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    struct stat lock {};
    // Without a lock file there is nothing to look up, so the answer is -1.
    if (stat((folder / "zorvan.lock").c_str(), &lock) != 0) return -1;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, file;
        long pid = -1;
        // The fields are read in the order of the sample line above, so `pid` is the fifth field
        // and `file` is the device-and-inode field.
        fields >> number >> kind >> advisory >> mode >> pid >> file;
        // The inode is the text after the last colon; when there is no colon, rfind gives npos and
        // npos + 1 wraps to 0, so the whole field is compared.
        if (kind == "FLOCK" && file.substr(file.rfind(':') + 1) == std::to_string(lock.st_ino)) return pid;
    }
    return -1;
}

// Kills, at the end of a test, a service of the folder that still runs, whatever failed.
class ServiceReaper {
  public:
    explicit ServiceReaper(const ProgramFolder& folder) : folder_(folder) {}
    ~ServiceReaper() {
        // Up to 50 rounds 100 ms apart, about five seconds; each round kills whatever process
        // still serves the socket or holds the lock.
        for (int i = 0; i < 50; ++i) {
            const pid_t pid = ServicePid(folder_);
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ServiceReaper(const ServiceReaper&) = delete;
    ServiceReaper& operator=(const ServiceReaper&) = delete;

  private:
    // Only a reference is kept, so the folder must outlive the reaper. Declaring the reaper after
    // the folder makes it run first on destruction.
    const ProgramFolder& folder_;
};

TEST_F(ServicePanelTest, ImpatientClicksOnASilentServiceSendOneRequestAndShowOneBox) {
    TempDir dir;
    platform::ServiceManagerOptions options = DirectOptions(dir);
    // A 300 ms timeout keeps the many waits below short.
    options.socketTimeoutMs = 300;
    WriteFile(options.recordFile, "[Service]\r\nName=ZorvanService\r\n");
    SilentSocket silent(options.controlSocket);
    std::filesystem::copy_file(ZORVAN_LANGUAGE_FILE, Paths::FromProgramDir(dir.Path()).LanguageFileName);
    const std::string fetch = platform::FormatControlRequest(platform::kServiceControlPop);
    const std::string send = platform::FormatControlRequest(platform::kServiceControlSmtp);

    MainWindow window(kUnits);
    // The options are set before Start so that the window's first query already goes to the silent
    // socket.
    window.Service().SetOptions(options);
    window.Start(Paths::FromProgramDir(dir.Path()));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto click = [&](int id, int times) {
        QWidget* button = window.Controls().Get(id);
        const QPoint centre = button->mapTo(&window, button->rect().center());
        // Real mouse clicks at the button's centre, so a click that arrives while a box shows is
        // handled the way a user's click would be.
        for (int i = 0; i < times; ++i) QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, centre);
    };

    // While the box shows, more clicks of the same kind go nowhere; the other kind goes.
    int sentWhileShown = -1;
    // The hook acts only on the first box: it clicks fetch ten more times, waits two timeouts and
    // counts how many fetch requests reached the socket by then.
    seams.onPrompt = [&] {
        if (sentWhileShown >= 0) return;
        sentWhileShown = 0;
        click(kMainFetchNow, 10);
        QTest::qWait(2 * options.socketTimeoutMs);
        sentWhileShown = silent.Count(fetch);
    };
    click(kMainFetchNow, 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seams.prompts.empty(); }, kLimitMs));
    // Eleven clicks in all sent one request while the box showed, and after a further four
    // timeouts the total is still one.
    EXPECT_EQ(sentWhileShown, 1);
    QTest::qWait(4 * options.socketTimeoutMs);
    EXPECT_EQ(silent.Count(fetch), 1);
    ASSERT_EQ(seams.prompts.size(), 1u);
    // The control failed, with whatever reason the layer gives for the silence.
    EXPECT_TRUE(seams.prompts[0].text.startsWith(Text(kTextServiceControlFailed).chopped(1)))
        << seams.prompts[0].text.toStdString();
    EXPECT_EQ(seams.prompts[0].caption, QApplication::applicationName());

    // Once the box is closed, a click asks again; each kind on its own.
    click(kMainFetchNow, 1);
    click(kMainSendNow, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seams.prompts.size() == 3; }, kLimitMs));
    QTest::qWait(4 * options.socketTimeoutMs);
    EXPECT_EQ(silent.Count(fetch), 2);
    EXPECT_EQ(silent.Count(send), 1);
    EXPECT_EQ(seams.prompts.size(), 3u);
}

TEST_F(ServicePanelTest, TheMainWindowInstallsStartsDrivesAndStopsTheRealService) {
    ProgramFolder folder("zorvan config service");
    ServiceReaper reaper(folder);
    // The idle configuration names a mailbox "Postfach" and a send server "Versand", which the
    // first view lists below.
    ASSERT_NO_FATAL_FAILURE(WriteIdleConfiguration(folder.Dir(), "Postfach", "Versand", 1, nullptr));
    // Answering Yes installs the real service when Start finds none.
    answer = QMessageBox::Yes;

    MainWindow window(kUnits);
    QStringList shown;
    QObject::connect(&window.Service(), &ServicePanel::stateShown,
                     [&](const QString& line) { shown << line; });
    window.Start(Paths::FromProgramDir(folder.Dir()));
    window.show();
    const DialogControls& controls = window.Controls();
    auto* line = controls.As<QLabel>(kMainServiceStatus);
    const auto describe = [&] {
        return line->text().toStdString() + " / " + seams.PromptTexts().join(" / ").toStdString() + "\n" +
               folder.DayLog();
    };
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return line->text() == StateLine(kTextServiceNoConnection); }, kLimitMs))
        << describe();

    controls.As<QPushButton>(kMainStartService)->click();
    // The install and the start together are allowed twice the usual limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return line->text() == StateLine(kTextServiceRunning); }, 2 * kLimitMs))
        << describe();
    EXPECT_EQ(seams.PromptTexts(), QStringList{Text(kTextServiceAskInstall)});
    EXPECT_FALSE(controls.Get(kMainStartService)->isEnabled());
    EXPECT_TRUE(controls.Get(kMainStopService)->isEnabled());
    EXPECT_GT(ServicePid(folder), 0);
    SaveScreenshot(window, "MainWindowServiceRunning");

    // The codes reach the service's own loop, which logs them into its ring.
    const struct {
        int button;
        const char* logged;
    } codes[] = {
        {kMainFetchNow, "Es wurde das Signal zum abholen von Mails empfangen"},
        {kMainSendNow, "Es wurde das Signal zum versenden von Mails empfangen"},
    };
    // Each button's code must show up as its message in the service's log ring.
    for (const auto& code : codes) {
        SCOPED_TRACE(code.logged);
        controls.As<QPushButton>(code.button)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return folder.LogRing().find(code.logged) != std::string::npos; },
                                    kLimitMs))
            << folder.LogRing();
    }
    EXPECT_EQ(seams.prompts.size(), 1u);

    shown.clear();
    controls.As<QPushButton>(kMainStopService)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return line->text() == StateLine(kTextServiceStopped); }, kLimitMs))
        << describe();
    ASSERT_FALSE(shown.isEmpty());
    // The first line written after the stop click is StopPending, before Stopped.
    EXPECT_EQ(shown.front(), StateLine(kTextServiceStopPending));
    EXPECT_TRUE(controls.Get(kMainStartService)->isEnabled());
    EXPECT_FALSE(controls.Get(kMainStopService)->isEnabled());
    // The process must actually end, not merely report itself stopped.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ServicePid(folder) <= 0; }, kLimitMs));
    EXPECT_EQ(seams.prompts.size(), 1u);

    // The views show what the service itself wrote: run times, its ring and its day log.
    auto* views = controls.As<QComboBox>(kMainView);
    const QAbstractItemModel* list = controls.As<QAbstractItemView>(kMainList)->model();
    // setCurrentIndex does not emit `activated`, which in Qt comes only from user interaction, so
    // it is emitted by hand to make the window switch views.
    const auto choose = [&](int view) {
        views->setCurrentIndex(view);
        emit views->activated(view);
    };
    const auto column = [&](int cell) {
        QStringList texts;
        for (int row = 0; row < list->rowCount(); ++row) texts << list->index(row, cell).data().toString();
        return texts.join("\n").toStdString();
    };
    // View 0 lists the configured names in column 0; views 2 and 3 show the service's ring and its
    // day log, with message texts in column 2.
    choose(0);
    EXPECT_EQ(column(0), "Postfach\nVersand");
    choose(2);
    EXPECT_NE(column(2).find(codes[0].logged), std::string::npos) << column(2);
    SaveScreenshot(window, "real-service-messages");
    choose(3);
    EXPECT_NE(column(2).find(codes[1].logged), std::string::npos) << column(2);
    SaveScreenshot(window, "real-service-day");
}

}  // namespace
