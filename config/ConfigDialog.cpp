#include "config/ConfigDialog.h"

#include <QApplication>
#include <QPushButton>
#include <algorithm>
#include <iterator>

#include "config/ExternalPage.h"
#include "config/GeneralPage.h"
#include "config/LanguageTexts.h"
#include "config/ServerListPage.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/TabControl.h"
#include "config/kit/WindowControls.h"
#include "foundation/ConfigFile.h"
#include "foundation/LanguageClass.h"
#include "foundation/MakerAddress.h"
#include "foundation/PasswordCipher.h"
#include "foundation/SystemErrorText.h"
#include "platform/Ini.h"

namespace {

using enum ConfigDialog::Id;

// The tab control holds the pages; made after the buttons, it is put before them in the Tab
// order.
const ControlTemplate kConfigDialogControls[] = {
    {kOk, ControlKind::PushButton, 7, 377, 50, 14, "OK", kCtlDefault},
    {kCancel, ControlKind::PushButton, 59, 377, 50, 14, "Abbrechen"},
    {kManual, ControlKind::PushButton, 111, 377, 50, 14, "&Handbuch..."},
    {kFeedback, ControlKind::PushButton, 165, 377, 50, 14, "&Feedback..."},
    {kTabArea, ControlKind::TabControl, 7, 7, 586, 368, "", kCtlPageTabs},
};

// The buttons of the bottom row move down together; one left in place would end up under the
// growing tab control.
const ResizeMapEntry kConfigDialogResizeMap[] = {
    {kTabArea, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {kOk, RESIZE_MOVE_Y},
    {kCancel, RESIZE_MOVE_Y},
    {kManual, RESIZE_MOVE_Y},
    {kFeedback, RESIZE_MOVE_Y},
    {-1, 0},
};

const DialogTemplate kConfigDialogTemplate = {
    "Zorvan - Konfiguration", "Tahoma", 8, 600, 398, kConfigDialogControls, kConfigDialogResizeMap,
    DialogFrame::Resizable};

// The tabs in their order.
constexpr int kListTab = 0;
constexpr int kGeneralTab = 1;
constexpr int kExternalTab = 2;
constexpr int kTabTitles[] = {kTextListTab, kTextGeneralTab, kTextExternalTab};

// The manual's page of each tab on the maker's server.
const char* const kManualPaths[] = {
    "/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/index.html",
    "/konfigurationsprogramm/allgemeineeinstellungen/index.html",
    "/konfigurationsprogramm/externeprogrammeundanhaenge/index.html",
};
constexpr const char* kFeedbackPath = "/technischersupport/feedback";
constexpr const char* kHomePagePath = "/";

constexpr int kLowestQuietInterval = 300;
constexpr int kLowestQuietSize = 256;
constexpr int kHighestLowTimeOut = 5;

}  // namespace

const DialogTemplate& ConfigDialog::Template() { return kConfigDialogTemplate; }

DialogUnits ConfigDialogUnits() { return TemplateUnits(kConfigDialogTemplate); }

ConfigDialog::ConfigDialog(const DialogUnits& units, QWidget* parent)
    : ResizableDialog(parent), units_(units) {
    controls_ = BuildWindow(kConfigDialogTemplate, units);
    setModal(true);
    tabs_ = controls_.As<TabControl>(kTabArea);
    // The pages before the buttons in the Tab order, as the template has them.
    setTabOrder(tabs_, controls_.Get(kOk));

    connect(controls_.As<QPushButton>(kOk), &QPushButton::clicked, this, &ConfigDialog::accept);
    connect(controls_.As<QPushButton>(kCancel), &QPushButton::clicked, this, &ConfigDialog::reject);
    connect(controls_.As<QPushButton>(kManual), &QPushButton::clicked, this, &ConfigDialog::OnManual);
    connect(controls_.As<QPushButton>(kFeedback), &QPushButton::clicked, this, &ConfigDialog::OnFeedback);
    // Only a click on a tab changes the page (TabControl); the page shown is brought up to date.
    connect(tabs_, &QTabWidget::currentChanged, this, &ConfigDialog::OnTabChanged);
    EnableLinks();
}

bool ConfigDialog::Open(const std::string& configFile, const LanguageClass& language) {
    configFile_ = configFile;
    language_ = &language;
    // One version of the file for the whole load.
    const platform::IniSnapshot file(configFile_);
    const std::string error = ReadGlobalConfig(settings_, file);
    if (file.Error() != 0) {
        Prompt(this, UnreadableConfigurationText(configFile_, error), QApplication::applicationName());
        return false;
    }
    // A missing file opens with the defaults; a key file that cannot be read would lose every
    // password on OK.
    if (file.Exists() && !error.empty()) {
        Prompt(this, FromStd(error), QApplication::applicationName());
        return false;
    }
    // Nothing of the lists is read while a page is missing: a reader may move a password.
    if (!AddPages()) return false;
    TransferConfigToPages(file);
    // Taken after the readers, which may have moved a plain password into encrypted form.
    shown_.emplace(configFile_);
    listPage_->FollowConfigVersion(&*shown_);
    EnableLinks();
    ReportUnreadablePasswords();
    return true;
}

void ConfigDialog::ReportUnreadablePasswords() {
    const auto name = [](const auto& record) {
        return FromStd(record.Description.empty() ? record.Server : record.Description);
    };
    QStringList records;
    for (const POPStructTag& record : listPage_->Mailboxes())
        if (!record.UnreadablePassword.empty())
            records.push_back(QStringLiteral("Postfach \"%1\"").arg(name(record)));
    for (const SMTPStructTag& record : listPage_->Servers())
        if (!record.UnreadablePassword.empty())
            records.push_back(QStringLiteral("SMTP-Server \"%1\"").arg(name(record)));
    if (records.isEmpty()) return;
    const QString keyFile = FromStd(KeyFileNameFor(configFile_));
    Prompt(
        this,
        QString::fromUtf8("Die Kennwörter folgender Einträge können mit dem Schlüssel aus \"%1\" nicht "
                          "entschlüsselt werden:\n\n%2\n\nSie bleiben unverändert gespeichert, bis Sie ein "
                          "neues Kennwort eingeben; mit dem richtigen Schlüssel sind sie wieder lesbar.")
            .arg(keyFile, records.join('\n')),
        QApplication::applicationName(), QMessageBox::Warning);
}

int ConfigDialog::RunDialog(const std::string& configFile, const LanguageClass& language) {
    if (!Open(configFile, language)) return QDialog::Rejected;
    return RunChildDialog(*this);
}

bool ConfigDialog::AddPages() {
    const auto title = [this](int tab) {
        return FromStd(language_->GetLanguageStringWithParams(kTabTitles[tab]));
    };
    // The tab control owns each page from here on and deletes one it cannot make.
    auto* listPage = new ServerListPage(*language_, settings_, units_, configFile_, this);
    if (tabs_->AddTab(listPage, title(kListTab), ServerListPage::Template(), units_) != kListTab)
        return false;
    listPage_ = listPage;
    listPage_->TakeControls();
    auto* generalPage = new GeneralPage(this);
    if (tabs_->AddTab(generalPage, title(kGeneralTab), GeneralPage::Template(), units_) != kGeneralTab)
        return false;
    generalPage_ = generalPage;
    generalPage_->TakeControls();
    auto* externalPage = new ExternalPage(*language_, settings_, units_, this);
    if (tabs_->AddTab(externalPage, title(kExternalTab), ExternalPage::Template(), units_) != kExternalTab)
        return false;
    externalPage_ = externalPage;
    externalPage_->TakeControls();
    tabs_->setCurrentIndex(kListTab);
    return true;
}

void ConfigDialog::TransferConfigToPages(const platform::IniSnapshot& file) {
    generalPage_->ShowSettings(settings_);
    // Every entry, active or not: the save writes back what it read. Each reader raises
    // NextID past its highest section.
    ReadAllExternStructs(settings_, externalPage_->Programs(), file, 0);
    externalPage_->UpdateControlStates();
    externalPage_->FillExternList();
    ReadAllPOPStructs(settings_, listPage_->Mailboxes(), file, 0);
    listPage_->UpdatePOPCount();
    listPage_->FillPOPList();
    ReadAllSMTPStructs(settings_, listPage_->Servers(), file, 0);
    listPage_->UpdateSMTPCount();
    listPage_->FillSMTPList();
    externalPage_->ShowAttachments(settings_);
    externalPage_->UpdateControlStates();
}

std::optional<QString> ConfigDialog::Warnings() const {
    const ConfigStructTag& s = settings_;
    if (CountActiveSMTP(listPage_->Servers()) == 0) return std::nullopt;
    const std::pair<bool, int> checks[] = {
        {CountActivePOP(listPage_->Mailboxes()) == 0, kTextWarningNoMailboxes},
        {!HasActiveDefaultSMTP(listPage_->Servers()), kTextWarningNoStandardSMTP},
        {s.ReceiveIntervall < kLowestQuietInterval, kTextWarningIntervalLow},
        {s.Catchall.empty(), kTextWarningNoCatchAll},
        {s.Postmaster.empty(), kTextWarningNoPostmaster},
        {s.MaxSizeToReceive > 0 && s.MaxSizeToReceive < kLowestQuietSize, kTextWarningSizeLow},
        {s.timeOutConnection <= kHighestLowTimeOut, kTextWarningConnectTimeOutLow},
        {s.timeOutTransfer <= kHighestLowTimeOut, kTextWarningTransferTimeOutLow},
    };
    QStringList lines;
    for (const auto& [found, code] : checks)
        if (found) lines.push_back(FromStd(language_->GetLanguageStringWithParams(code)));
    return lines.join('\n');
}

bool ConfigDialog::SaveConfiguration() {
    generalPage_->ReadSettings(settings_);
    externalPage_->ReadAttachments(settings_);

    const QString caption = QApplication::applicationName();
    const std::optional<QString> warnings = Warnings();
    if (!warnings) {
        Prompt(this,
               QString::fromUtf8("Es wurde keine (aktiven) SMTP-Server konfiguriert.\n"
                                 "Dies bedeutet, dass die Emails nicht an den Server weitergeleitet werden "
                                 "können."),
               caption);
        return false;
    }
    if (!warnings->isEmpty()) {
        const QString text =
            *warnings + '\n' + FromStd(language_->GetLanguageStringWithParams(kTextAskToContinue));
        // Yes writes what the user set, and only onto the version read; No loses nothing either.
        if (Prompt(this, text, caption, QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::Yes) != QMessageBox::Yes)
            return false;
    }

    // One replace of the whole file; the records are numbered by their places in the lists.
    // It lands only on the version the dialog read, unless the user chooses to overwrite.
    bool changedSince = false;
    std::string error = WriteWholeConfiguration(settings_, listPage_->Mailboxes(), listPage_->Servers(),
                                                externalPage_->Programs(), configFile_,
                                                shown_ ? &*shown_ : nullptr, &changedSince);
    if (changedSince) {
        if (Prompt(this,
                   QString::fromUtf8(
                       "Die Konfiguration wurde seit dem Öffnen dieses Dialogs von einem anderen "
                       "Programm geändert. Trotzdem speichern und diese Änderungen überschreiben?"),
                   caption, QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::No) != QMessageBox::Yes)
            return false;
        error = WriteWholeConfiguration(settings_, listPage_->Mailboxes(), listPage_->Servers(),
                                        externalPage_->Programs(), configFile_);
    }
    if (!error.empty()) {
        Prompt(this,
               QString::fromUtf8("Die Konfigurationsdatei \"%1\" konnte nicht gespeichert werden (%2).")
                   .arg(FromStd(configFile_), FromStd(error)),
               caption);
        return false;
    }
    return true;
}

void ConfigDialog::accept() {
    // Also Enter on the dialog's own buttons; a page swallows Enter in its fields.
    if (!generalPage_ || !SaveConfiguration()) return;
    ResizableDialog::accept();
}

int ConfigDialog::CountActivePOP(const POPStructList& mailboxes) {
    return int(
        std::count_if(mailboxes.begin(), mailboxes.end(), [](const auto& r) { return r.Active == 1; }));
}

int ConfigDialog::CountActiveSMTP(const SMTPStructList& servers) {
    return int(std::count_if(servers.begin(), servers.end(), [](const auto& r) { return r.Active == 1; }));
}

bool ConfigDialog::HasActiveDefaultSMTP(const SMTPStructList& servers) {
    return std::any_of(servers.begin(), servers.end(),
                       [](const auto& r) { return r.Active == 1 && r.Default == 1; });
}

void ConfigDialog::OnTabChanged(int index) {
    if (index == kListTab && listPage_) listPage_->FillPOPList();
    if (index == kGeneralTab && generalPage_) generalPage_->UpdateControlStates();
    if (index == kExternalTab && externalPage_) externalPage_->UpdateControlStates();
}

void ConfigDialog::OnManual() {
    const int tab = tabs_->currentIndex();
    if (tab < 0 || tab >= int(std::size(kManualPaths))) return;
    OpenWebPage(this, FromStd(MakerAddress(settings_.MakerServer, kManualPaths[tab])));
}

void ConfigDialog::OnFeedback() {
    OpenWebPage(this, FromStd(MakerAddress(settings_.MakerServer, kFeedbackPath)));
}

// Nothing is opened while the maker's server is not set.
void ConfigDialog::EnableLinks() {
    const bool linked = !MakerAddress(settings_.MakerServer, kHomePagePath).empty();
    controls_.Get(kManual)->setEnabled(linked);
    controls_.Get(kFeedback)->setEnabled(linked);
}
