#include "config/MainWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "config/AboutBox.h"
#include "config/DialogSeams.h"
#include "config/MainWindowTemplate.h"
#include "config/ResizeLayout.h"
#include "config/WindowControls.h"
#include "foundation/ConfigRecords.h"
#include "foundation/MakerAddress.h"
#include "foundation/MessageTexts.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"

namespace {

// The views of the list, in the order of their numbers.
const char* const kViewNames[] = {"Übersicht", "Aktuelle Warnungen und Fehler", "Aktuelle Meldungen",
                                  "Meldungen eines Tages", "Aktuelle Emails"};
constexpr int kDayLogView = 3;

constexpr int kRefreshMilliseconds = 500;
constexpr size_t kLanguageSectionWidth = 1024;

// Pages on the maker's web server.
constexpr const char* kManualPath = "/konfigurationsprogramm/index.html";
constexpr const char* kFeedbackPath = "/technischersupport/feedback";
constexpr const char* kHomePagePath = "/";

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

DialogUnits MainWindowUnits() {
    return MeasureDialogUnits(TemplateFont(kMainWindowFont, kMainWindowFontSize));
}

MainWindow::MainWindow(const DialogUnits& units, QWidget* parent) : ResizableDialog(parent), units_(units) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setFont(TemplateFont(kMainWindowFont, kMainWindowFontSize));
    controls_ = BuildControls(this, kMainWindowTemplate, units);
    auto* views = controls_.As<QComboBox>(1156);
    for (const char* name : kViewNames) AddComboString(views, QString::fromUtf8(name));
    views->setCurrentIndex(0);
    // A new window follows the log rings.
    controls_.As<QCheckBox>(1010)->setChecked(true);

    templateSize_ = DialogSizeToPixels(units, kMainWindowWidth, kMainWindowHeight);
    resize(templateSize_);
    InitResize(kMainWindowResizeMap, templateSize_, true, true);

    refreshTimer_.setInterval(kRefreshMilliseconds);
    connect(&refreshTimer_, &QTimer::timeout, this, &MainWindow::OnTimer);
    connect(views, &QComboBox::activated, this, &MainWindow::OnViewChanged);
    const auto onClick = [this](int id, void (MainWindow::*handler)()) {
        connect(controls_.As<QPushButton>(id), &QPushButton::clicked, this, handler);
    };
    onClick(1026, &MainWindow::OnStartService);
    onClick(1027, &MainWindow::OnStopService);
    onClick(1005, &MainWindow::OnFetchNow);
    onClick(1006, &MainWindow::OnSendNow);
    onClick(1028, &MainWindow::OnConfiguration);
    onClick(1199, &MainWindow::OnAbout);
    connect(controls_.As<QPushButton>(1159), &QPushButton::clicked, this,
            [this] { OpenWebPage(this, FromStd(MakerAddress(makerServer_, kManualPath))); });
    connect(controls_.As<QPushButton>(1003), &QPushButton::clicked, this,
            [this] { OpenWebPage(this, FromStd(MakerAddress(makerServer_, kFeedbackPath))); });
    connect(controls_.As<QCheckBox>(1010), &QCheckBox::clicked, this, &MainWindow::OnFollowLog);
    EnableLinks();
}

void MainWindow::Start(const Paths& paths) {
    paths_ = paths;
    lastProgress_ = -1;
    currentView_ = 0;
    const std::string configError = ReadConfiguration();
    setWindowTitle(FromStd(language_.GetLanguageStringWithParams(
        kTextConfigVersionString, GetMessageText(kMessageVersion), GetMessageText(kMessageVersionDate))));
    // Shown before anything else happens, so that nobody takes the defaults for the configuration.
    if (!configError.empty())
        Prompt(this,
               QString::fromUtf8("Die Konfigurationsdatei \"%1\" kann nicht gelesen werden (%2).")
                   .arg(FromStd(paths_.ConfigFileName), FromStd(configError)),
               kDefaultCaption);
    refreshBusy_ = false;
    controls_.As<QCheckBox>(1010)->setChecked(true);
    controls_.As<QProgressBar>(1114)->setRange(0, 100);
    UpdateServiceStatus();
    controls_.As<QComboBox>(1156)->setCurrentIndex(0);
    OnViewChanged();
}

std::string MainWindow::ReadConfiguration() {
    const platform::IniSnapshot file(paths_.ConfigFileName);
    language_.SetLanguageSection(file.GetString("Language", "Language", "German", kLanguageSectionWidth));
    language_.SetLanguageFile(paths_.LanguageFileName);

    // Only the keys this window needs: the full reader would also create a missing password key
    // file, and merely looking at the service must not leave one behind.
    makerServer_ = file.GetString("System", "MakerServer", "", kListWidth);
    EnableLinks();
    // A missing file is an empty configuration.
    return file.Error() != 0 ? GetSystemErrorText(file.Error()) : std::string();
}

// Nothing is opened while the maker's server is not set.
void MainWindow::EnableLinks() {
    const bool linked = !MakerAddress(makerServer_, kHomePagePath).empty();
    controls_.Get(1159)->setEnabled(linked);
    controls_.Get(1003)->setEnabled(linked);
}

void MainWindow::OnTimer() {
    UpdateServiceStatus();
    if (currentView_ != kDayLogView) RefreshView(0);
    UpdateProgress();
}

void MainWindow::UpdateProgress() {
    const int progress = platform::GetPrivateProfileInt("Status", "progress", 0, paths_.StatusFileName);
    if (progress == lastProgress_) return;
    lastProgress_ = progress;
    auto* bar = controls_.As<QProgressBar>(1114);
    if (progress > 0 && progress < 100) {
        bar->setValue(progress);
        bar->show();
    } else {
        bar->hide();
    }
}

void MainWindow::RefreshView(int force, const std::string& searchText) {
    // A message box of a refresh runs an event loop in which the timer fires again.
    if (refreshBusy_) return;
    refreshBusy_ = true;
    FillView(force, searchText);
    refreshBusy_ = false;
}

// Placeholder: the views come with their own change.
void MainWindow::FillView(int, const std::string&) {}

// Placeholder: the service control comes with its own change.
void MainWindow::UpdateServiceStatus() {}
void MainWindow::OnStartService() {}
void MainWindow::OnStopService() {}
void MainWindow::OnFetchNow() {}
void MainWindow::OnSendNow() {}

void MainWindow::OnViewChanged() {
    refreshTimer_.stop();
    currentView_ = controls_.As<QComboBox>(1156)->currentIndex();
    SetupListColumns();
    if (currentView_ != kDayLogView) {
        controls_.Get(1163)->hide();
        RefreshView(1);
    }
    // The day logs' list comes with the views.
    refreshTimer_.start();
}

// Placeholder: the views come with their own change.
void MainWindow::SetupListColumns() {}

void MainWindow::OnConfiguration() {
    RunConfigurationDialog();
    EnsureFocus(this);
    // Whatever the dialog saved shows at once.
    ReadConfiguration();
    RefreshView(1);
}

// Placeholder: the configuration dialog comes with its own change and runs through RunChildDialog.
void MainWindow::RunConfigurationDialog() {}

void MainWindow::OnFollowLog(bool checked) {
    auto* list = controls_.As<QTreeWidget>(1000);
    const int rows = list->topLevelItemCount();
    if (checked && rows > 0)
        list->scrollToItem(list->topLevelItem(rows - 1), QAbstractItemView::EnsureVisible);
}

void MainWindow::OnAbout() {
    AboutBox about(units_, windowTitle(), FromStd(MakerAddress(makerServer_, kHomePagePath)));
    RunChildDialog(about);
}
