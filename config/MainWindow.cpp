#include "config/MainWindow.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "config/AboutBox.h"
#include "config/ConfigDialog.h"
#include "config/LanguageTexts.h"
#include "config/MainWindowLayout.h"
#include "config/kit/ColoredList.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/ResizeLayout.h"
#include "config/kit/WindowControls.h"
#include "foundation/ConfigRecords.h"
#include "foundation/FileRoutines.h"
#include "foundation/MakerAddress.h"
#include "foundation/MessageTexts.h"
#include "foundation/SystemErrorText.h"
#include "platform/Folder.h"
#include "platform/Ini.h"

namespace {

// The views of the list, in the order of their numbers.
const char* const kViewNames[] = {"Übersicht", "Aktuelle Warnungen und Fehler", "Aktuelle Meldungen",
                                  "Meldungen eines Tages", "Aktuelle Emails"};
enum View : int { kOverview, kErrorRingView, kRingView, kDayLogView, kMailRingView };

// A column title and its width in pixels until the first rows size it.
struct Column {
    QString title;
    int width;
};

constexpr int kRefreshMilliseconds = 500;
constexpr size_t kLanguageSectionWidth = 1024;

// Pages on the maker's web server.
constexpr const char* kManualPath = "/konfigurationsprogramm/index.html";
constexpr const char* kFeedbackPath = "/technischersupport/feedback";
constexpr const char* kHomePagePath = "/";

QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

DialogUnits MainWindowUnits() { return TemplateUnits(kMainWindowTemplate); }

MainWindow::MainWindow(const DialogUnits& units, QWidget* parent) : ResizableDialog(parent), units_(units) {
    controls_ = BuildWindow(kMainWindowTemplate, units);
    auto* views = controls_.As<QComboBox>(kMainView);
    for (const char* name : kViewNames) AddComboString(views, QString::fromUtf8(name));
    views->setCurrentIndex(0);
    // A new window follows the log rings.
    controls_.As<QCheckBox>(kMainFollowLog)->setChecked(true);

    service_ = std::make_unique<ServicePanel>(this, controls_.As<QLabel>(kMainServiceStatus),
                                              controls_.As<QPushButton>(kMainStartService),
                                              controls_.As<QPushButton>(kMainStopService), language_);
    refreshTimer_.setInterval(kRefreshMilliseconds);
    connect(&refreshTimer_, &QTimer::timeout, this, &MainWindow::OnTimer);
    connect(views, &QComboBox::activated, this, &MainWindow::OnViewChanged);
    const auto onClick = [this](int id, void (MainWindow::*handler)()) {
        connect(controls_.As<QPushButton>(id), &QPushButton::clicked, this, handler);
    };
    onClick(kMainStartService, &MainWindow::OnStartService);
    onClick(kMainStopService, &MainWindow::OnStopService);
    onClick(kMainFetchNow, &MainWindow::OnFetchNow);
    onClick(kMainSendNow, &MainWindow::OnSendNow);
    onClick(kMainConfiguration, &MainWindow::OnConfiguration);
    onClick(kMainAbout, &MainWindow::OnAbout);
    connect(controls_.As<QPushButton>(kMainManual), &QPushButton::clicked, this,
            [this] { OpenWebPage(this, FromStd(MakerAddress(makerServer_, kManualPath))); });
    connect(controls_.As<QPushButton>(kMainFeedback), &QPushButton::clicked, this,
            [this] { OpenWebPage(this, FromStd(MakerAddress(makerServer_, kFeedbackPath))); });
    connect(controls_.As<QCheckBox>(kMainFollowLog), &QCheckBox::clicked, this, &MainWindow::OnFollowLog);
    connect(controls_.As<QComboBox>(kMainDayLog), &QComboBox::activated, this, [this] { OnLogFileChosen(); });
    connect(List(), &QAbstractItemView::doubleClicked, this, &MainWindow::OnListDoubleClicked);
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
        Prompt(this, UnreadableConfigurationText(paths_.ConfigFileName, configError),
               QApplication::applicationName());
    refreshBusy_ = false;
    service_->SetProgramDir(paths_.ProgramDir);
    controls_.As<QCheckBox>(kMainFollowLog)->setChecked(true);
    controls_.As<QProgressBar>(kMainProgress)->setRange(0, 100);
    UpdateServiceStatus();
    controls_.As<QComboBox>(kMainView)->setCurrentIndex(0);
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
    controls_.Get(kMainManual)->setEnabled(linked);
    controls_.Get(kMainFeedback)->setEnabled(linked);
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
    auto* bar = controls_.As<QProgressBar>(kMainProgress);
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
    if (listRedrawOff_) {
        List()->setUpdatesEnabled(true);
        listRedrawOff_ = false;
    }
    refreshBusy_ = false;
}

void MainWindow::FillView(int force, const std::string& searchText) {
    if (currentView_ == kOverview) {
        FillOverview(force);
    } else if (currentView_ == kDayLogView) {
        FillDayLog(searchText);
    } else if (controls_.As<QCheckBox>(kMainFollowLog)->isChecked()) {
        // Unticked, a ring view stays as it is; ticked again, it catches up.
        FillRing();
    }
}

ColoredList* MainWindow::List() const { return controls_.As<ColoredList>(kMainList); }

void MainWindow::ListRedrawOff() {
    if (listRedrawOff_) return;
    List()->setUpdatesEnabled(false);
    listRedrawOff_ = true;
}

void MainWindow::AppendRows(const std::vector<LogCells>& cells, int maxRows) {
    ListRows* rows = List()->Rows();
    // Rows that would go again at once are never made.
    const size_t skipped = cells.size() > size_t(maxRows) ? cells.size() - maxRows : 0;
    std::vector<QStringList> texts;
    texts.reserve(cells.size() - skipped);
    for (size_t i = skipped; i < cells.size(); ++i)
        texts.push_back(QStringList{FromView(cells[i][0]), FromView(cells[i][1]), FromView(cells[i][2])});
    if (texts.empty()) return;
    ListRedrawOff();
    rows->RemoveFirstRows(rows->rowCount() + int(texts.size()) - maxRows);
    rows->AppendRows(texts);
}

void MainWindow::FillOverview(int force) {
    const platform::FileVersion stamp = platform::FileVersion::Of(paths_.InfoFileName);
    // Without a run-time file the rows stay as they are.
    if (!stamp.exists || (!force && platform::SameContent(stamp, infoFileStamp_))) return;
    infoFileStamp_ = stamp;
    const platform::FileVersion configStamp = platform::FileVersion::Of(paths_.ConfigFileName);
    if (!overviewRecordsRead_ || !platform::SameContent(configStamp, overviewRecordsStamp_)) {
        overviewRecords_ = OverviewRecordsOf(platform::IniSnapshot(paths_.ConfigFileName));
        overviewRecordsStamp_ = configStamp;
        overviewRecordsRead_ = true;
    }
    ListRedrawOff();
    ColoredList* list = List();
    std::vector<QStringList> texts;
    for (const OverviewRow& row :
         OverviewRows(overviewRecords_, platform::IniSnapshot(paths_.InfoFileName))) {
        QStringList cells;
        for (const std::string& cell : row) cells.push_back(FromStd(cell));
        texts.push_back(cells);
    }
    list->Rows()->Clear();
    list->Rows()->AppendRows(texts);
    AutoSizeColumns(list);
}

void MainWindow::FillRing() {
    // "current" and the entries from one version of the file: the service replaces a ring
    // several times a second. An unchanged ring is the cached version, found by a stat.
    const platform::IniSnapshot ring(currentLogFile_);
    const std::vector<int> keys = RingKeysToRead(ring.GetInt("Log", "current", -1), nextRingIndex_);
    if (keys.empty()) return;
    nextRingIndex_ = keys.back();
    // The rows point into the section's texts.
    const auto section = ring.GetSection("Log");
    const std::vector<LogCells> rows = RingRows(section, keys);
    if (rows.empty()) return;
    AppendRows(rows, kRingViewMaxRows);
    ColoredList* list = List();
    const int count = list->Rows()->rowCount();
    if (count > 0) list->scrollTo(list->Rows()->index(count - 1, 0), QAbstractItemView::EnsureVisible);
    AutoSizeColumns(list);
}

void MainWindow::FillDayLog(const std::string& searchText) {
    ListRedrawOff();
    ColoredList* list = List();
    // The day before goes first: two days at once would be twice the memory.
    list->Rows()->Clear();
    if (currentLogFile_.empty()) return;
    DayLogText content;
    const std::string error = ReadDayLog(currentLogFile_, content);
    if (!error.empty()) {
        Prompt(this, FromStd(error), QApplication::applicationName());
        return;
    }
    // The rows are the file's lines in place: no copy of the day per row.
    list->Rows()->SetDayLog(std::move(content));
    const int found = searchText.empty() ? -1 : list->Rows()->FindInFirstCell(searchText);
    // Without a row asked for, the day starts at its first line, not where the list was.
    if (found >= 0) {
        list->scrollTo(list->Rows()->index(found, 0), QAbstractItemView::EnsureVisible);
    } else {
        list->scrollToTop();
    }
    // Sized by the rows in view and by the day's longest cells, wherever they lie.
    AutoSizeColumns(list);
}

void MainWindow::FillLogFileCombo() {
    auto* combo = controls_.As<QComboBox>(kMainDayLog);
    combo->clear();
    const std::vector<std::string> names = platform::SortedFolderNames(
        paths_.LogDir, [](const platform::FolderEntry& entry) { return entry.Is(S_IFREG); });
    for (const DayLogEntry& entry : DayLogComboEntries(names)) {
        const int position = AddComboString(combo, FromStd(entry.text));
        // The entry opens the very file it was made from.
        combo->setItemData(position, FromStd(entry.fileName));
    }
}

void MainWindow::SelectLogFile(int index, const std::string& searchText) {
    auto* combo = controls_.As<QComboBox>(kMainDayLog);
    combo->show();
    currentLogFile_.clear();
    if (combo->count() > index) combo->setCurrentIndex(index);
    OnLogFileChosen(searchText);
}

void MainWindow::OnLogFileChosen(const std::string& searchText) {
    const std::string name = controls_.As<QComboBox>(kMainDayLog)->currentData().toString().toStdString();
    std::string path = paths_.LogDir + name;
    // A day's log that the service packed meanwhile is read from its archive.
    if (!name.empty() && !PathExists(path)) path = paths_.LogDir + name.substr(0, 6) + ".zip";
    if (name.empty() || !PathExists(path)) {
        Prompt(this, QString::fromUtf8("Dieses Protokoll konnte nicht gefunden werden"),
               QApplication::applicationName());
        return;
    }
    currentLogFile_ = path;
    RefreshView(1, searchText);
}

void MainWindow::OnListDoubleClicked(const QModelIndex& row) {
    if (!row.isValid() || (currentView_ != kOverview && currentView_ != kErrorRingView)) return;
    // The last error's time in the overview, the entry's time in the error ring.
    const std::string cell = List()->Rows()->Text(row.row(), currentView_ == kOverview ? 4 : 0).toStdString();
    const std::optional<std::string> day = DayLogKeyOfStamp(cell);
    int index = -1;
    if (day) {
        FillLogFileCombo();
        index = controls_.As<QComboBox>(kMainDayLog)
                    ->findText(FromStd(*day), Qt::MatchExactly | Qt::MatchCaseSensitive);
    }
    if (index < 0) {
        Prompt(this, QString::fromUtf8("Dieses Protokoll liegt nicht (mehr) vor"),
               QApplication::applicationName());
        return;
    }
    refreshTimer_.stop();
    controls_.As<QComboBox>(kMainView)->setCurrentIndex(kDayLogView);
    currentView_ = kDayLogView;
    SetupListColumns();
    SelectLogFile(index, cell.substr(0, kStampLength));
    refreshTimer_.start();
}

void MainWindow::UpdateServiceStatus() { service_->UpdateServiceStatus(); }
void MainWindow::OnStartService() { service_->OnStartService(); }
void MainWindow::OnStopService() { service_->OnStopService(); }
void MainWindow::OnFetchNow() { service_->OnFetchNow(); }
void MainWindow::OnSendNow() { service_->OnSendNow(); }

void MainWindow::OnViewChanged() {
    refreshTimer_.stop();
    currentView_ = controls_.As<QComboBox>(kMainView)->currentIndex();
    List()->Rows()->Clear();
    SetupListColumns();
    if (currentView_ != kDayLogView) {
        controls_.Get(kMainDayLog)->hide();
        RefreshView(1);
    } else {
        // The oldest day first.
        FillLogFileCombo();
        SelectLogFile(0);
    }
    refreshTimer_.start();
}

void MainWindow::SetupListColumns() {
    const auto text = [this](int code) { return FromStd(language_.GetLanguageStringWithParams(code)); };
    std::vector<Column> columns;
    if (currentView_ == kOverview) {
        columns = {{"Beschreibung", 300},
                   {QString::fromUtf8("Nächste Laufzeit"), 80},
                   {"Letztes Ergebniss", 180},
                   {"Letzter Erfolg", 120},
                   {"Letzter Fehler", 1000}};
    } else if (currentView_ == kMailRingView) {
        columns = {{text(kTextLogTimeColumn), 300}, {"Message ID", 80}, {"Beschreibung", 180}};
    } else {
        columns = {{text(kTextLogTimeColumn), 100},
                   {text(kTextLogTypeColumn), 80},
                   {text(kTextLogMessageColumn), 1000}};
    }
    ColoredList* list = List();
    QStringList titles;
    for (const Column& column : columns) titles.push_back(column.title);
    list->Rows()->SetHeaders(titles);
    // Never narrower than the title, which our fonts draw wider than the widths were made for.
    for (size_t i = 0; i < columns.size(); ++i)
        list->setColumnWidth(int(i), std::max(columns[i].width, list->header()->sectionSizeHint(int(i))));

    const std::string rings[] = {"", paths_.ErrorLogFileName, paths_.LogRingFileName, "",
                                 paths_.MailLogFileName};
    currentLogFile_ = currentView_ >= 0 && currentView_ < 5 ? rings[currentView_] : "";
    // The next overview fill always reloads; a ring view starts with the oldest entry.
    infoFileStamp_ = {};
    nextRingIndex_ = -1;
}

void MainWindow::OnConfiguration() {
    RunConfigurationDialog();
    EnsureFocus(this);
    // Whatever the dialog saved shows at once.
    ReadConfiguration();
    RefreshView(1);
}

void MainWindow::RunConfigurationDialog() {
    // A window of its own, not a child of this one; the result does not matter here.
    ConfigDialog dialog(units_);
    dialog.RunDialog(paths_.ConfigFileName, language_);
}

void MainWindow::OnFollowLog(bool checked) {
    ColoredList* list = List();
    const int rows = list->Rows()->rowCount();
    if (checked && rows > 0)
        list->scrollTo(list->Rows()->index(rows - 1, 0), QAbstractItemView::EnsureVisible);
}

void MainWindow::OnAbout() {
    AboutBox about(units_, windowTitle(), FromStd(MakerAddress(makerServer_, kHomePagePath)));
    RunChildDialog(about);
}
