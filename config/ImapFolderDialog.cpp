#include "config/ImapFolderDialog.h"

#include <QApplication>
#include <QCollator>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <algorithm>
#include <vector>

#include "config/kit/BackgroundTask.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/RecordDialog.h"

namespace {

constexpr const char* kManualPath =
    "/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/imapordnerauswaehlen/index.html";

using enum ImapFolderDialog::Id;

const ControlTemplate kImapFolderTemplate[] = {
    {kFolders, ControlKind::ListBox, 7, 7, 286, 269, "", kCtlSorted | kCtlExtendedSel},
    {kOk, ControlKind::PushButton, 72, 279, 50, 14, "OK", kCtlDefault},
    {kCancel, ControlKind::PushButton, 124, 279, 50, 14, "Abbrechen"},
    {kManual, ControlKind::PushButton, 176, 279, 50, 14, "&Handbuch"},
};

const DialogTemplate kImapFolderDialog = {"IMAP Ordner", "Tahoma", 8, 300, 300, kImapFolderTemplate};

}  // namespace

QString FolderListSizeText(size_t bytes) {
    return QString::fromUtf8(
               "%1 Bytes, das Feld fasst %2 Bytes. Ein Buchstabe ohne Umlaut, "
               "eine Ziffer oder ein Leerzeichen belegt ein Byte, ä, ö, ü und ß belegen je "
               "zwei, manche anderen Zeichen drei oder vier.")
        .arg(bytes)
        .arg(kImapFolderListBytes);
}

std::vector<std::string> SortFolderNames(std::vector<std::string> names) {
    // Umlauts beside their base letters, as a German reader looks for them.
    QCollator collator{QLocale(QLocale::German, QLocale::Germany)};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const int order = collator.compare(FromStd(a), FromStd(b));
        return order != 0 ? order < 0 : a < b;
    });
    return names;
}

ImapFolderDialog::ImapFolderDialog(const DialogUnits& units, const std::string& makerServer,
                                   ProbeFactory probes, QWidget* parent)
    : QDialog(parent), makerServer_(makerServer), probes_(std::move(probes)) {
    controls_ = BuildDialog(this, kImapFolderDialog, units);
    list_ = controls_.As<QListWidget>(kFolders);

    ConnectOkCancel(this, controls_, [this] { OnOK(); });
    auto* manual = controls_.As<QPushButton>(kManual);
    EnableManualButton(manual, makerServer_, kManualPath);
    ConnectManualButton(this, manual, makerServer_, kManualPath);
}

ImapFolderDialog::~ImapFolderDialog() = default;

int ImapFolderDialog::RunDialog(const POPStructTag& record, std::string& folders) {
    folders_ = &folders;
    given_ = FromStd(folders);
    list_->clear();
    list_->setEnabled(true);
    failed_ = false;
    listing_ = true;
    controls_.Get(kOk)->setEnabled(false);
    setCursor(Qt::WaitCursor);

    const ConnectionProbe::Account account = ProbeAccount(record);
    // A new task for every run: the answer of one that was cancelled never reaches this one.
    task_ = std::make_unique<BackgroundTask>();
    // A listing that failed without an answer counts as failed.
    connect(task_.get(), &BackgroundTask::finished, this, [this] {
        if (!listing_) return;
        ConnectionProbe::Result failed;
        failed.failed = ConnectionProbe::Step::ListFolders;
        ShowFolders(failed);
    });
    task_->Start([this, probes = probes_, account](const std::atomic<int>& abort) {
        const ConnectionProbe::Result result = probes(&abort)->ListImapFolders(account);
        return std::function<void()>([this, result] {
            ShowFolders(result);
            emit listed();
        });
    });
    return RunChildDialog(*this);
}

void ImapFolderDialog::ShowFolders(const ConnectionProbe::Result& result) {
    listing_ = false;
    unsetCursor();
    controls_.Get(kOk)->setEnabled(true);
    for (const std::string& folder : SortFolderNames(result.folders)) list_->addItem(FromStd(folder));
    Preselect(given_);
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
    // An empty or partial list would mean something else to the service (with "Folgende Ordner
    // nicht durchsuchen" every folder left out is searched): after a failure OK keeps the given
    // list. The folders listed so far stay shown, those of the given list ticked, but take no
    // ticks: none would be applied.
    failed_ = true;
    list_->setEnabled(false);
    Prompt(this,
           text + QString::fromUtf8(
                      "\n\nDie Auswahl kann nicht geändert werden; die Ordnerliste bleibt, wie sie war."),
           QApplication::applicationName());
}

// Ticked are exactly the folders that the service takes as listed.
void ImapFolderDialog::Preselect(const QString& folders) {
    const std::string include = folders.toStdString();
    for (int row = 0; row < list_->count(); ++row)
        list_->item(row)->setSelected(ImapFolderListed(list_->item(row)->text().toStdString(), include));
}

void ImapFolderDialog::OnOK() {
    if (listing_ || !folders_) return;
    if (!failed_) {
        // The ticked folders in list order, each as the service finds it again; names the
        // server did not list are dropped.
        std::string joined;
        for (int row = 0; row < list_->count(); ++row) {
            if (!list_->item(row)->isSelected()) continue;
            if (!joined.empty()) joined += ' ';
            joined += ImapFolderEntry(list_->item(row)->text().toStdString());
        }
        if (joined.size() > kImapFolderListBytes) {
            Prompt(this,
                   QString::fromUtf8("Die Auswahl ist zu lang für das Feld 'Ordner': sie belegt ") +
                       FolderListSizeText(joined.size()) +
                       QString::fromUtf8(" Bitte wählen Sie weniger Ordner aus."),
                   QApplication::applicationName());
            return;
        }
        // An apostrophe in a ticked name can make the service read a folder that is not
        // ticked as listed ("'Bob's'" holds "'Bob'"): refused, not written against the ticks.
        for (int row = 0; row < list_->count(); ++row) {
            const QListWidgetItem* item = list_->item(row);
            if (item->isSelected() || !ImapFolderListed(item->text().toStdString(), joined)) continue;
            Prompt(this,
                   QString::fromUtf8("Mit dieser Auswahl würde auch der nicht ausgewählte Ordner '%1' als "
                                     "aufgeführt gelten, weil sein Name in Hochkommas in einem ausgewählten "
                                     "Namen steht. Bitte wählen Sie ihn ebenfalls aus oder nehmen Sie "
                                     "den anderen Ordner aus der Auswahl.")
                       .arg(item->text()),
                   QApplication::applicationName());
            return;
        }
        *folders_ = joined;
    }
    accept();
}
