#include "config/ImapFolderDialog.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>

#include "config/BackgroundTask.h"
#include "config/DialogSeams.h"
#include "foundation/MakerAddress.h"

namespace {

constexpr int kDialogWidth = 300;
constexpr int kDialogHeight = 300;
constexpr const char* kManualPath =
    "/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/imapordnerauswaehlen/index.html";

enum : int {
    kFolders = 1004,
    kManual = 1161,
};

const ControlTemplate kImapFolderTemplate[] = {
    {kFolders, ControlKind::ListBox, 7, 7, 286, 269, "", kCtlSorted | kCtlExtendedSel},
    {1, ControlKind::PushButton, 72, 279, 50, 14, "OK", kCtlDefault},
    {2, ControlKind::PushButton, 124, 279, 50, 14, "Abbrechen"},
    {kManual, ControlKind::PushButton, 176, 279, 50, 14, "&Handbuch"},
};

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

// Only blanks, as the folder list separates its names with them.
QString TrimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ') ++begin;
    while (end > begin && text[end - 1] == u' ') --end;
    return text.mid(begin, end - begin);
}

}  // namespace

ImapFolderDialog::ImapFolderDialog(const DialogUnits& units, const std::string& makerServer,
                                   ProbeFactory probes, QWidget* parent)
    : QDialog(parent), makerServer_(makerServer), probes_(std::move(probes)) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("IMAP Ordner"));
    setFont(TemplateFont("Tahoma", 8));
    controls_ = BuildControls(this, kImapFolderTemplate, units);
    setFixedSize(DialogSizeToPixels(units, kDialogWidth, kDialogHeight));
    list_ = controls_.As<QListWidget>(kFolders);

    connect(controls_.As<QPushButton>(1), &QPushButton::clicked, this, &ImapFolderDialog::OnOK);
    connect(controls_.As<QPushButton>(2), &QPushButton::clicked, this, &QDialog::reject);
    auto* manual = controls_.As<QPushButton>(kManual);
    manual->setEnabled(!MakerAddress(makerServer_, kManualPath).empty());
    connect(manual, &QPushButton::clicked, this,
            [this] { OpenWebPage(this, FromStd(MakerAddress(makerServer_, kManualPath))); });
}

ImapFolderDialog::~ImapFolderDialog() = default;

int ImapFolderDialog::RunDialog(const POPStructTag& record, std::string& folders) {
    folders_ = &folders;
    list_->clear();
    failed_ = false;
    listing_ = true;
    controls_.Get(1)->setEnabled(false);
    setCursor(Qt::WaitCursor);

    const ConnectionProbe::Account account = ProbeAccount(record);
    const QString given = FromStd(folders);
    // A new task for every run: the answer of one that was cancelled never reaches this one.
    task_ = std::make_unique<BackgroundTask>();
    // A listing that failed without an answer counts as failed.
    connect(task_.get(), &BackgroundTask::finished, this, [this] {
        if (!listing_) return;
        ConnectionProbe::Result failed;
        failed.failed = ConnectionProbe::Step::ListFolders;
        ShowFolders(failed);
    });
    task_->Start([this, probes = probes_, account, given](const std::atomic<int>& abort) {
        const ConnectionProbe::Result result = probes(&abort)->ListImapFolders(account);
        return std::function<void()>([this, result, given] {
            ShowFolders(result);
            if (result.failed == ConnectionProbe::Step::None) Preselect(given);
            emit listed();
        });
    });
    return RunChildDialog(*this);
}

void ImapFolderDialog::ShowFolders(const ConnectionProbe::Result& result) {
    listing_ = false;
    unsetCursor();
    controls_.Get(1)->setEnabled(true);
    for (const std::string& folder : result.folders) AddListString(list_, FromStd(folder));
    const QString error = FromStd(result.error);
    QString text;
    switch (result.failed) {
        case ConnectionProbe::Step::None:
            return;
        case ConnectionProbe::Step::Connect:
            text = QString::fromUtf8("Fehler beim verbinden zum IMAP Server (%1)").arg(error);
            break;
        case ConnectionProbe::Step::Login:
            text = QString::fromUtf8("Fehler beim anmelden an den IMAP Server (%1)").arg(error);
            break;
        case ConnectionProbe::Step::ListFolders:
        case ConnectionProbe::Step::ListIds:
        case ConnectionProbe::Step::Send:
            text = QString::fromUtf8("Fehler beim Auflisten der Ordner auf dem IMAP Server (%1)").arg(error);
            break;
        case ConnectionProbe::Step::SelectFolder:
            text = QString::fromUtf8("Fehler beim Zugriff auf den Ordner '%1' auf dem IMAP Server (%2)")
                       .arg(FromStd(result.folder), error);
            break;
    }
    // An empty list would mean something else to the service (with "Folgende Ordner nicht
    // durchsuchen" every folder is searched): after a failure OK keeps the given list.
    failed_ = true;
    Prompt(this, text, QApplication::applicationName());
}

// Each name between a pair of single quotes selects the entry of that name, whatever its
// letter case; names the server does not have select nothing.
void ImapFolderDialog::Preselect(const QString& folders) {
    if (list_->count() == 0 || folders.isEmpty()) return;
    qsizetype open = folders.indexOf(u'\'');
    while (open >= 0) {
        const qsizetype close = folders.indexOf(u'\'', open + 1);
        if (close < 0) break;
        const QString name = TrimBlanks(folders.mid(open + 1, close - open - 1));
        for (int row = 0; row < list_->count(); ++row) {
            if (list_->item(row)->text().compare(name, Qt::CaseInsensitive) == 0) {
                list_->item(row)->setSelected(true);
                break;
            }
        }
        open = folders.indexOf(u'\'', close + 1);
    }
}

void ImapFolderDialog::OnOK() {
    if (listing_ || !folders_) return;
    if (!failed_) {
        QString joined;
        for (int row = 0; row < list_->count(); ++row)
            if (list_->item(row)->isSelected()) joined += "'" + list_->item(row)->text() + "' ";
        *folders_ = TrimBlanks(joined).toStdString();
    }
    accept();
}
