/*
 * Shows the configuration's mailboxes and SMTP servers in two lists and edits them through add,
 * copy, delete, edit, activate, default and test-mail buttons. Every handler changes mailboxes_ or
 * servers_ through the shared record templates, then FillPOPList or FillSMTPList rebuilds its list
 * from the vector and its Update…Count sets the counter line and enables buttons by the selection.
 * New and copied records take their ids from settings_.NextID, so ids stay unique across both
 * lists. InitPage must run first: until it sets popList_ and smtpList_, the fills and counters
 * return at once.
 */
#include "config/ServerListPage.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <utility>

#include "config/LanguageTexts.h"
#include "config/MailboxDialog.h"
#include "config/SmtpServerDialog.h"
#include "config/TestMailDialog.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/WindowControls.h"
#include "foundation/LanguageClass.h"
#include "foundation/RunTimeFiles.h"

namespace {

// The page size in dialog units; InitPage turns it into pixels with the page's DialogUnits before
// setting up resizing.
constexpr int kPageWidth = 584;
constexpr int kPageHeight = 347;
// These counts must equal the number of texts each Fill builds per row; the headers come from that
// many consecutive text codes.
constexpr int kPOPColumns = 8;
constexpr int kSMTPColumns = 7;
// The standard POP3 and SMTP ports, set on records before the add dialog opens.
constexpr int kNewPOPPort = 110;
constexpr int kNewSMTPPort = 25;

using enum ServerListPage::Id;

// Both lists allow extended selection, so delete, edit and copy act on several records at once.
const ControlTemplate kServerListPageTemplate[] = {
    {kPOPGroup, ControlKind::GroupBox, 4, 4, 576, 220, "Empfang - POP und IMAP Postfächer"},
    {kPOPList, ControlKind::ReportList, 8, 14, 568, 178, "", kCtlExtendedSel},
    {kPOPCounter, ControlKind::Static, 8, 194, 568, 10, "", kCtlSunken},
    {kAddPOP, ControlKind::PushButton, 8, 206, 50, 14, "&Hinzufügen..."},
    {kCopyPOP, ControlKind::PushButton, 60, 206, 50, 14, "&Kopieren"},
    {kDeletePOP, ControlKind::PushButton, 112, 206, 50, 14, "&Löschen..."},
    {kEditPOP, ControlKind::PushButton, 164, 206, 50, 14, "&Bearbeiten..."},
    {kActivatePOP, ControlKind::PushButton, 216, 206, 50, 14, "&Aktivieren"},
    {kDeactivatePOP, ControlKind::PushButton, 268, 206, 50, 14, "&Deaktivieren"},
    {kSMTPGroup, ControlKind::GroupBox, 4, 226, 576, 116, "Versand - SMTP Server"},
    {kSMTPList, ControlKind::ReportList, 8, 236, 568, 74, "", kCtlExtendedSel},
    {kSMTPCounter, ControlKind::Static, 8, 312, 568, 10, "", kCtlSunken},
    {kAddSMTP, ControlKind::PushButton, 8, 324, 50, 14, "&Hinzufügen..."},
    {kCopySMTP, ControlKind::PushButton, 60, 324, 50, 14, "&Kopieren"},
    {kDeleteSMTP, ControlKind::PushButton, 112, 324, 50, 14, "&Löschen..."},
    {kEditSMTP, ControlKind::PushButton, 164, 324, 50, 14, "&Bearbeiten..."},
    {kDefaultSMTP, ControlKind::PushButton, 216, 324, 50, 14, "&Standard"},
    {kActivateSMTP, ControlKind::PushButton, 268, 324, 50, 14, "&Aktivieren"},
    {kDeactivateSMTP, ControlKind::PushButton, 320, 324, 50, 14, "&Deaktivieren"},
    {kTestMail, ControlKind::PushButton, 372, 324, 116, 14, "&Versand einer Email testen..."},
};

// All extra height goes to the mailbox list; the SMTP part keeps its height and moves down.
const ResizeMapEntry kServerListPageResizeMap[] = {
    {kPOPGroup, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {kPOPList, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {kPOPCounter, RESIZE_SIZE_X | RESIZE_MOVE_Y},
    {kAddPOP, RESIZE_MOVE_Y},
    {kDeletePOP, RESIZE_MOVE_Y},
    {kEditPOP, RESIZE_MOVE_Y},
    {kActivatePOP, RESIZE_MOVE_Y},
    {kDeactivatePOP, RESIZE_MOVE_Y},
    {kSMTPGroup, RESIZE_SIZE_X | RESIZE_MOVE_Y},
    {kSMTPList, RESIZE_SIZE_X | RESIZE_MOVE_Y},
    {kSMTPCounter, RESIZE_SIZE_X | RESIZE_MOVE_Y},
    {kAddSMTP, RESIZE_MOVE_Y},
    {kDeleteSMTP, RESIZE_MOVE_Y},
    {kEditSMTP, RESIZE_MOVE_Y},
    {kDefaultSMTP, RESIZE_MOVE_Y},
    {kActivateSMTP, RESIZE_MOVE_Y},
    {kDeactivateSMTP, RESIZE_MOVE_Y},
    {kTestMail, RESIZE_MOVE_Y},
    {kCopySMTP, RESIZE_MOVE_Y},
    {kCopyPOP, RESIZE_MOVE_Y},
    {-1, 0},
};

// Joins server and port as "server:port", so server "pop" with port 110 gives "pop:110".
QString ServerAndPort(const std::string& server, int port) {
    return QStringLiteral("%1:%2").arg(FromStd(server)).arg(port);
}

// Delete 0 wins over any day count; otherwise DeleteDays of zero or less reads as at once, 1 as
// next day, and 3 gives "Ja, nach 3 Tagen".
QString DeleteText(const POPStructTag& record) {
    if (record.Delete == 0) return QStringLiteral("Nein");
    if (record.DeleteDays <= 0) return QStringLiteral("Ja, sofort");
    if (record.DeleteDays == 1) return QString::fromUtf8("Ja, am nächsten Tag");
    return QStringLiteral("Ja, nach %1 Tagen").arg(record.DeleteDays);
}

// Rebuilds `list` from `rows` (id, texts) with redrawing off; no row stays selected, and the
// row that was at the top is there again whenever enough rows follow it to fill the view.
void RefillList(QTreeWidget* list, const std::vector<std::pair<int, QStringList>>& rows) {
    // The item at the view's top-left corner is the first visible row; an empty view yields null
    // and the top row counts as 0.
    QTreeWidgetItem* top = list->itemAt(QPoint(0, 0));
    const int topRow = top ? list->indexOfTopLevelItem(top) : 0;
    // Updates stay off while the list is cleared and refilled, so it is not redrawn once per row.
    list->setUpdatesEnabled(false);
    list->clear();
    for (const auto& [id, texts] : rows) AddListRow(list, true, id, texts);
    const int count = list->topLevelItemCount();
    if (count > 0) {
        list->scrollToItem(list->topLevelItem(count - 1));
        // The old top row is clamped to the new last row when rows were removed, so 10 rows shrunk
        // to 4 with row 9 at the top aim at row 3; the view cannot scroll past its end, so a row
        // with too few rows after it does not reach the top.
        list->scrollToItem(list->topLevelItem(std::min(topRow, count - 1)), QAbstractItemView::PositionAtTop);
    }
    list->setUpdatesEnabled(true);
}

// Appends a copy of each record of `ids` with a new id; false at the first id not in the list.
template <class Record, class Find>
bool CopyRecords(std::vector<Record>& records, const std::vector<int>& ids, int32_t& nextId, Find find) {
    // Copies are appended at the end and nextId is the caller's counter, taken by reference;
    // copies made before a missing id stay in the list.
    for (int id : ids) {
        const int position = find(id, records);
        if (position < 0) return false;
        Record copy = records[position];
        // DescriptionAuto is cleared so the copy keeps the description from CopyDescription.
        copy.Description = CopyDescription(copy.Description);
        copy.id = nextId++;
        copy.DescriptionAuto = 0;
        records.push_back(copy);
    }
    return true;
}

// Removes each record of `ids`; false at the first id not in the list.
template <class Record, class Find>
bool DeleteRecords(std::vector<Record>& records, const std::vector<int>& ids, Find find) {
    for (int id : ids) {
        // The position is looked up again for each id, because each erase shifts the records after
        // it.
        const int position = find(id, records);
        if (position < 0) return false;
        records.erase(records.begin() + position);
    }
    return true;
}

// Lets `change` set the first record of `ids`; false when that id is not in the list.
template <class Record, class Find, class Change>
bool ChangeFirst(std::vector<Record>& records, const std::vector<int>& ids, Find find, Change change) {
    // Only the first id counts; with no ids nothing changes and the result is true.
    const int position = ids.empty() ? -1 : find(ids.front(), records);
    if (position >= 0) change(records[position]);
    return ids.empty() || position >= 0;
}

// Runs `dialog` on a copy of each record of `ids` and takes the copy back on OK; stops at the
// first cancel. False at the first id not in the list.
template <class Record, class Find, class Dialog, class Language>
bool EditRecords(std::vector<Record>& records, const std::vector<int>& ids, Find find, Dialog& dialog,
                 const Language& language) {
    for (int id : ids) {
        const int position = find(id, records);
        if (position < 0) return false;
        // The dialog works on a copy, so a cancel leaves the stored record as it was.
        Record copy = records[position];
        // A cancel ends the loop but still returns true: records accepted before it stay changed,
        // and no error is shown.
        if (dialog.RunDialog(copy, records, language) != QDialog::Accepted) break;
        records[position] = copy;
    }
    return true;
}

}  // namespace

ServerListPage::ServerListPage(const LanguageClass& language, ConfigStructTag& settings,
                               const DialogUnits& units, std::string configFile, QWidget* parent)
    : ConfigPage(parent),
      language_(language),
      settings_(settings),
      units_(units),
      configFile_(std::move(configFile)) {}

// The same tables and size InitPage hands to InitResize, given as one page template.
PageTemplate ServerListPage::Template() {
    return PageTemplate{kServerListPageTemplate, kServerListPageResizeMap, kPageWidth, kPageHeight};
}

QString ServerListPage::Text(int code) const { return FromStd(language_.GetLanguageStringWithParams(code)); }

void ServerListPage::Tell(const QString& text) { Prompt(this, text, QApplication::applicationName()); }

// The list is refilled even when an id was missing, so changes made before that id show before the
// error text.
void ServerListPage::ShowChange(void (ServerListPage::*fill)(), bool found, int errorCode) {
    (this->*fill)();
    if (!found) Tell(Text(errorCode));
}

void ServerListPage::InitPage() {
    InitResize(kServerListPageResizeMap, DialogSizeToPixels(units_, kPageWidth, kPageHeight), false, true);
    const DialogControls& controls = Controls();
    popList_ = controls.As<QTreeWidget>(kPOPList);
    smtpList_ = controls.As<QTreeWidget>(kSMTPList);
    // Column titles are the language texts firstCode, firstCode+1 and so on, one per column.
    const auto setColumns = [this](QTreeWidget* list, int count, int firstCode) {
        QStringList headers;
        for (int column = 0; column < count; ++column) headers.push_back(Text(firstCode + column));
        list->setColumnCount(count);
        list->setHeaderLabels(headers);
    };
    setColumns(popList_, kPOPColumns, kTextPOPColumn0);
    setColumns(smtpList_, kSMTPColumns, kTextSMTPColumn0);

    // The lambda holds `controls` by reference and is used only while InitPage runs.
    const auto onClick = [this, &controls](int id, auto handler) {
        connect(controls.As<QPushButton>(id), &QPushButton::clicked, this, handler);
    };
    // A new selection refreshes the counter line and the buttons that depend on how many rows are
    // selected.
    connect(popList_, &QTreeWidget::itemSelectionChanged, this, &ServerListPage::UpdatePOPCount);
    connect(popList_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditPOP(); });
    onClick(kAddPOP, [this] { OnAddPOP(); });
    onClick(kCopyPOP, [this] { OnCopyPOP(); });
    onClick(kDeletePOP, [this] { OnDeletePOP(); });
    onClick(kEditPOP, [this] { OnEditPOP(); });
    onClick(kActivatePOP, [this] { OnActivatePOP(true); });
    onClick(kDeactivatePOP, [this] { OnActivatePOP(false); });
    connect(smtpList_, &QTreeWidget::itemSelectionChanged, this, &ServerListPage::UpdateSMTPCount);
    connect(smtpList_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditSMTP(); });
    onClick(kAddSMTP, [this] { OnAddSMTP(); });
    onClick(kCopySMTP, [this] { OnCopySMTP(); });
    onClick(kDeleteSMTP, [this] { OnDeleteSMTP(); });
    onClick(kEditSMTP, [this] { OnEditSMTP(); });
    onClick(kDefaultSMTP, [this] { OnDefaultSMTP(); });
    onClick(kActivateSMTP, [this] { OnActivateSMTP(true); });
    onClick(kDeactivateSMTP, [this] { OnActivateSMTP(false); });
    onClick(kTestMail, [this] { OnTestMail(); });
    // With nothing selected yet, these calls leave the selection buttons disabled.
    UpdatePOPCount();
    UpdateSMTPCount();
}

// For example 3 and "Einträgen" give "3 von unbegrenzt Einträgen".
QString ServerListPage::FormatEntryCount(int count, const QString& unit) {
    return QStringLiteral("%1 von unbegrenzt %2").arg(count).arg(unit);
}

// The row data read back here are the record ids that RefillList stored in each row.
std::vector<int> ServerListPage::SelectedIds(const QTreeWidget* list) {
    std::vector<int> ids;
    for (int64_t id : SelectedRowData(list)) ids.push_back(static_cast<int>(id));
    return ids;
}

void ServerListPage::UpdatePOPCount() {
    if (!popList_) return;
    const QString entries = QString::fromUtf8("Einträgen");
    Controls().As<QLabel>(kPOPCounter)->setText(FormatEntryCount(popList_->topLevelItemCount(), entries));
    const size_t selected = SelectedRowData(popList_).size();
    // Delete, edit and copy work on any number of selected rows; activate and deactivate need
    // exactly one, because ChangeFirst changes only the first id.
    for (int id : {kDeletePOP, kEditPOP, kCopyPOP}) Controls().Get(id)->setEnabled(selected > 0);
    for (int id : {kActivatePOP, kDeactivatePOP}) Controls().Get(id)->setEnabled(selected == 1);
}

void ServerListPage::UpdateSMTPCount() {
    if (!smtpList_) return;
    const QString entries = QString::fromUtf8("Einträgen");
    Controls()
        .As<QLabel>(kSMTPCounter)
        ->setText(FormatEntryCount(smtpList_->topLevelItemCount(), entries) + QStringLiteral(", ") +
                  FormatEntryCount(CountDomains(servers_), QString::fromUtf8("Domänen")));
    const size_t selected = SelectedRowData(smtpList_).size();
    for (int id : {kDeleteSMTP, kEditSMTP, kCopySMTP}) Controls().Get(id)->setEnabled(selected > 0);
    for (int id : {kDefaultSMTP, kActivateSMTP, kDeactivateSMTP})
        Controls().Get(id)->setEnabled(selected == 1);
    // A test mail needs at least one server; OnTestMail checks this again with a message.
    Controls().Get(kTestMail)->setEnabled(!servers_.empty());
}

// One row per mailbox in the order of mailboxes_; a mailbox that sends to the header recipients
// shows the automatic text instead of an address.
void ServerListPage::FillPOPList() {
    if (!popList_) return;
    std::vector<std::pair<int, QStringList>> rows;
    for (const POPStructTag& record : mailboxes_)
        rows.emplace_back(record.id,
                          QStringList{
                              FromStd(record.Description),
                              Text(record.Active == 1 ? kTextServerListActive : kTextServerListInactive),
                              Text(IsImapType(record.Type) ? kTextIMAP : kTextPOP),
                              ServerAndPort(record.Server, record.Port),
                              FromStd(record.Username),
                              record.SentToType == kSendToHeaderRecipients ? Text(kTextAutomatic)
                                                                           : FromStd(record.SendToAdress),
                              DeleteText(record),
                              // STARTTLS is encrypted too.
                              Text(MailboxEncrypted(record.SSL) ? kTextYes : kTextNo),
                          });
    RefillList(popList_, rows);
    UpdatePOPCount();
    EnsureFocus(this);
}

void ServerListPage::FillSMTPList() {
    if (!smtpList_) return;
    std::vector<std::pair<int, QStringList>> rows;
    for (const SMTPStructTag& record : servers_)
        rows.emplace_back(record.id,
                          QStringList{
                              FromStd(record.Description),
                              Text(record.Active == 1 ? kTextServerListActive : kTextServerListInactive),
                              ServerAndPort(record.Server, record.Port),
                              record.Login == 1 ? FromStd(record.Username) : QStringLiteral("-"),
                              Text(SmtpEncrypted(record) ? kTextYes : kTextNo),
                              record.Default == 1 ? Text(kTextYes) : QString(),
                              FromStd(record.Domain),
                          });
    RefillList(smtpList_, rows);
    UpdateSMTPCount();
    EnsureFocus(this);
}

void ServerListPage::OnAddPOP() {
    POPStructTag record;
    // The record is reset first, then given the defaults of a new mailbox: no deletion, active,
    // port 110 and an automatic description.
    ResetPOPStruct(record);
    record.Delete = 0;
    record.Active = 1;
    record.Port = kNewPOPPort;
    record.DescriptionAuto = 1;
    // Taken now: a cancelled dialog leaves the id used.
    record.id = settings_.NextID++;
    MailboxDialog dialog(units_, settings_.MakerServer, Seams().probes, this);
    // Only an accepted dialog appends the record; on cancel the list is left unchanged.
    if (dialog.RunDialog(record, mailboxes_, language_) != QDialog::Accepted) return;
    mailboxes_.push_back(record);
    FillPOPList();
}

void ServerListPage::OnCopyPOP() {
    // A failed copy reports the edit error text, as no copy-specific text is used here.
    const bool found = CopyRecords(mailboxes_, SelectedIds(popList_), settings_.NextID, FindPOPByID);
    ShowChange(&ServerListPage::FillPOPList, found, kTextErrorEditPOP);
}

void ServerListPage::OnDeletePOP() {
    // No is the default button, and any answer but Yes leaves the list as it is.
    if (Prompt(this, Text(kTextServerListAskDelete), QApplication::applicationName(), QMessageBox::NoIcon,
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    const bool found = DeleteRecords(mailboxes_, SelectedIds(popList_), FindPOPByID);
    ShowChange(&ServerListPage::FillPOPList, found, kTextErrorDeletePOP);
}

void ServerListPage::OnEditPOP() {
    MailboxDialog dialog(units_, settings_.MakerServer, Seams().probes, this);
    const bool found = EditRecords(mailboxes_, SelectedIds(popList_), FindPOPByID, dialog, language_);
    ShowChange(&ServerListPage::FillPOPList, found, kTextErrorEditPOP);
}

void ServerListPage::OnActivatePOP(bool active) {
    // Acts on the first selected mailbox only; the button is enabled only when exactly one row is
    // selected.
    const bool found = ChangeFirst(mailboxes_, SelectedIds(popList_), FindPOPByID,
                                   [active](POPStructTag& record) { record.Active = active ? 1 : 0; });
    ShowChange(&ServerListPage::FillPOPList, found, active ? kTextErrorActivatePOP : kTextErrorDeactivatePOP);
}

void ServerListPage::OnAddSMTP() {
    SMTPStructTag record;
    ResetSMTPStruct(record);
    record.Port = kNewSMTPPort;
    record.Active = 1;
    record.DescriptionAuto = 1;
    record.id = settings_.NextID++;
    SmtpServerDialog dialog(units_, settings_.MakerServer, Seams().probes, this);
    if (dialog.RunDialog(record, servers_, language_) != QDialog::Accepted) return;
    // The first server ever added is the default without a word.
    if (servers_.empty()) record.Default = 1;
    servers_.push_back(record);
    FillSMTPList();
}

void ServerListPage::OnCopySMTP() {
    const bool found = CopyRecords(servers_, SelectedIds(smtpList_), settings_.NextID, FindSMTPByID);
    ShowChange(&ServerListPage::FillSMTPList, found, kTextErrorEditSMTP);
}

void ServerListPage::OnDeleteSMTP() {
    if (Prompt(this, Text(kTextServerListAskDelete), QApplication::applicationName(), QMessageBox::NoIcon,
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // On a missing id the list is refilled and the error shown, and the default check is skipped;
    // servers deleted before that id stay deleted.
    if (!DeleteRecords(servers_, SelectedIds(smtpList_), FindSMTPByID)) {
        FillSMTPList();
        return Tell(Text(kTextErrorDeleteSMTP));
    }
    // Deleting the default server leaves none marked, so this step marks the first remaining one
    // before the refill.
    EnsureDefaultSMTP();
    FillSMTPList();
}

void ServerListPage::OnEditSMTP() {
    SmtpServerDialog dialog(units_, settings_.MakerServer, Seams().probes, this);
    const bool found = EditRecords(servers_, SelectedIds(smtpList_), FindSMTPByID, dialog, language_);
    ShowChange(&ServerListPage::FillSMTPList, found, kTextErrorEditSMTP);
}

void ServerListPage::OnActivateSMTP(bool active) {
    const bool found = ChangeFirst(servers_, SelectedIds(smtpList_), FindSMTPByID,
                                   [active](SMTPStructTag& record) { record.Active = active ? 1 : 0; });
    ShowChange(&ServerListPage::FillSMTPList, found,
               active ? kTextErrorActivateSMTP : kTextErrorDeactivateSMTP);
}

void ServerListPage::OnDefaultSMTP() {
    // Every Default flag is cleared before the selected server is set, so at most one server stays
    // the default.
    for (SMTPStructTag& record : servers_) record.Default = 0;
    const bool found = ChangeFirst(servers_, SelectedIds(smtpList_), FindSMTPByID,
                                   [](SMTPStructTag& record) { record.Default = 1; });
    ShowChange(&ServerListPage::FillSMTPList, found, kTextErrorDefaultSMTP);
}

void ServerListPage::EnsureDefaultSMTP() {
    // Nothing happens when there are no servers or one already is the default; otherwise, say
    // after deleting the default of three servers, the first remaining one becomes the default and
    // the user is told.
    if (servers_.empty() ||
        std::any_of(servers_.begin(), servers_.end(), [](const auto& record) { return record.Default == 1; }))
        return;
    servers_.front().Default = 1;
    Tell(Text(kTextInfoDefaultSMTP));
}

void ServerListPage::OnTestMail() {
    if (servers_.empty()) return Tell(QStringLiteral("Es sind keine SMTP-Server konfiguriert"));
    TestMailDialog dialog(units_, Seams().probes, this);
    // The test dialog gets the page's config version before it runs with the current servers and
    // the configuration file.
    dialog.FollowConfigVersion(configVersion_);
    dialog.RunDialog(servers_, configFile_, language_);
}
