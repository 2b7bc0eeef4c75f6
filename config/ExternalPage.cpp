/*
 * Builds the page of external programs and unsafe attachments from a control template. It has a
 * report list of program records with buttons to add, copy, delete, edit and activate them, and a
 * group with a handling choice and a list of unsafe file extensions. Each button changes the
 * in-memory records in programs_ and then rebuilds the whole list through FillExternList, which
 * ends in UpdateControlStates. ShowAttachments and ReadAttachments move the attachment settings
 * between a ConfigStructTag and the controls. They and the list methods do nothing until InitPage
 * has looked the controls up.
 */
#include "config/ExternalPage.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <algorithm>

#include "config/ExternalProgramDialog.h"
#include "config/LanguageTexts.h"
#include "config/UnsafeExtensions.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/WindowControls.h"
#include "foundation/LanguageClass.h"
#include "foundation/MessageTexts.h"

namespace {

// The page size is in the template's own units; InitPage converts it to pixels with
// DialogSizeToPixels.
constexpr int kPageWidth = 583;
constexpr int kPageHeight = 354;
// The six headers come from consecutive language texts starting at kTextExternalColumn0, one for
// each of the six cells FillExternList gives every row.
constexpr int kColumnCount = 6;
constexpr int kExtensionColumnWidth = 40;

using enum ExternalPage::Id;

// Ids 1171 and 1172 are group boxes that no code looks up; InitPage or UpdateControlStates fetches
// every other id by its name.
const ControlTemplate kExternalPageTemplate[] = {
    {1171, ControlKind::GroupBox, 4, 3, 575, 285, "Externe Programme"},
    {kList, ControlKind::ReportList, 8, 16, 567, 237, "", kCtlExtendedSel},
    {kStatus, ControlKind::Static, 8, 257, 567, 10, "", kCtlSunken},
    {kAddExtern, ControlKind::PushButton, 8, 270, 50, 14, "&Hinzufügen..."},
    {kCopyExtern, ControlKind::PushButton, 60, 270, 50, 14, "&Kopieren"},
    {kDeleteExtern, ControlKind::PushButton, 112, 270, 50, 14, "&Löschen..."},
    {kEditExtern, ControlKind::PushButton, 164, 270, 50, 14, "&Bearbeiten..."},
    {kActivate, ControlKind::PushButton, 216, 270, 50, 14, "&Aktivieren"},
    {kDeactivate, ControlKind::PushButton, 268, 270, 50, 14, "&Deaktivieren"},
    {1172, ControlKind::GroupBox, 4, 291, 575, 59, "Unsichere Anhänge"},
    {kHandling, ControlKind::DropDownList, 8, 301, 100, 129, ""},
    {kExtensions, ControlKind::ListBox, 110, 301, 413, 46, "",
     kCtlSorted | kCtlMultiColumn | kCtlExtendedSel},
    {kExtension, ControlKind::Edit, 526, 301, 50, 14, ""},
    {kAddExtension, ControlKind::PushButton, 526, 317, 50, 14, "Hinzufügen"},
    {kDeleteExtension, ControlKind::PushButton, 526, 333, 50, 14, "Löschen"},
};

// All extra height goes to the program list; the attachment group stays at the bottom.
const ResizeMapEntry kExternalPageResizeMap[] = {
    {1171, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {kList, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {kStatus, RESIZE_SIZE_X | RESIZE_MOVE_Y},
    {kAddExtern, RESIZE_MOVE_Y},
    {kDeleteExtern, RESIZE_MOVE_Y},
    {kEditExtern, RESIZE_MOVE_Y},
    {kActivate, RESIZE_MOVE_Y},
    {kDeactivate, RESIZE_MOVE_Y},
    {1172, RESIZE_MOVE_Y},
    {kHandling, RESIZE_MOVE_Y},
    {kExtensions, RESIZE_MOVE_Y},
    {kExtension, RESIZE_MOVE_Y},
    {kAddExtension, RESIZE_MOVE_Y},
    {kDeleteExtension, RESIZE_MOVE_Y},
    {kCopyExtern, RESIZE_MOVE_Y},
    {-1, 0},
};

// Index 0 means "no check": UpdateControlStates then disables the extension field, list and
// buttons.
const char* const kHandlingTexts[] = {"nicht überprüfen", "löschen", "umbennen (.unsicher)"};

}  // namespace

ExternalPage::ExternalPage(const LanguageClass& language, ConfigStructTag& settings, const DialogUnits& units,
                           QWidget* parent)
    : ConfigPage(parent), language_(language), settings_(settings), units_(units) {}

PageTemplate ExternalPage::Template() {
    return {kExternalPageTemplate, kExternalPageResizeMap, kPageWidth, kPageHeight};
}

void ExternalPage::InitPage() {
    InitResize(kExternalPageResizeMap, DialogSizeToPixels(units_, kPageWidth, kPageHeight), false, true);
    const DialogControls& controls = Controls();
    // These pointers are set only here. Methods that test list_ or handling_ for null therefore
    // return at once if they are called before the tab control has built the page.
    list_ = controls.As<QTreeWidget>(kList);
    status_ = controls.As<QLabel>(kStatus);
    handling_ = controls.As<QComboBox>(kHandling);
    extensions_ = controls.As<QListWidget>(kExtensions);
    extension_ = controls.As<QLineEdit>(kExtension);

    QStringList headers;
    for (int column = 0; column < kColumnCount; ++column)
        headers.push_back(FromStd(language_.GetLanguageStringWithParams(kTextExternalColumn0 + column)));
    list_->setColumnCount(kColumnCount);
    list_->setHeaderLabels(headers);
    for (const char* text : kHandlingTexts) handling_->addItem(QString::fromUtf8(text));
    // Each column of the multi-column extension list is 40 pixels wide, and each cell is one text
    // line plus 2 pixels high.
    extensions_->setGridSize(QSize(kExtensionColumnWidth, extensions_->fontMetrics().height() + 2));
    LimitTextBytes(extension_, kTextFieldBytes);

    connect(list_, &QTreeWidget::itemSelectionChanged, this, &ExternalPage::UpdateControlStates);
    // A double-click runs the same edit as the button: it covers every selected row, not only the
    // row that was clicked.
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditExtern(); });
    connect(controls.As<QPushButton>(kAddExtern), &QPushButton::clicked, this, [this] { OnAddExtern(); });
    connect(controls.As<QPushButton>(kCopyExtern), &QPushButton::clicked, this, [this] { OnCopyExtern(); });
    connect(controls.As<QPushButton>(kDeleteExtern), &QPushButton::clicked, this,
            [this] { OnDeleteExtern(); });
    connect(controls.As<QPushButton>(kEditExtern), &QPushButton::clicked, this, [this] { OnEditExtern(); });
    connect(controls.As<QPushButton>(kActivate), &QPushButton::clicked, this,
            [this] { OnActivateExtern(true); });
    connect(controls.As<QPushButton>(kDeactivate), &QPushButton::clicked, this,
            [this] { OnActivateExtern(false); });
    // activated fires only on a choice by the user, not on SetComboValue; ShowAttachments
    // therefore calls UpdateControlStates itself.
    connect(handling_, &QComboBox::activated, this, &ExternalPage::UpdateControlStates);
    // Only the user's moves: an entry removed in code leaves the field alone.
    connect(extensions_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        if (current) extension_->setText(current->text());
    });
    connect(controls.As<QPushButton>(kAddExtension), &QPushButton::clicked, this,
            [this] { OnAddExtension(); });
    connect(controls.As<QPushButton>(kDeleteExtension), &QPushButton::clicked, this,
            [this] { OnDeleteExtensions(); });
    UpdateControlStates();
}

void ExternalPage::UpdateControlStates() {
    if (!list_) return;
    // The extension controls are only disabled; their entries stay and are still written back by
    // ReadAttachments.
    const bool examined = handling_->currentIndex() != 0;
    for (int id : {kAddExtension, kDeleteExtension, kExtension, kExtensions})
        Controls().Get(id)->setEnabled(examined);
    // The status text takes the row count as its parameter, so three programs give "3".
    status_->setText(FromStd(language_.GetLanguageStringWithParams(
        kTextExternalStatus, std::to_string(list_->topLevelItemCount()))));
    const qsizetype selected = list_->selectedItems().size();
    // Delete, edit and copy handle every selected row, while activation needs exactly one, because
    // OnActivateExtern changes only the first selected id.
    for (int id : {kDeleteExtern, kEditExtern, kCopyExtern}) Controls().Get(id)->setEnabled(selected > 0);
    for (int id : {kActivate, kDeactivate}) Controls().Get(id)->setEnabled(selected == 1);
}

void ExternalPage::FillExternList() {
    if (!list_) return;
    // Clearing the list also drops its selection, so after any change no row is selected and the
    // row buttons stay disabled until the user picks a row again.
    list_->setUpdatesEnabled(false);
    list_->clear();
    for (const ExternStructTag& record : programs_) {
        // The action text is the message at kFirstActionText plus the record's action number; a
        // send-to-address or tag-subject action adds its address or tag in parentheses.
        std::string action = GetMessageText(kFirstActionText + record.ReturnValueAction);
        if (record.ReturnValueAction == kReturnSendToAddress)
            action += " (" + record.ReturnValueAction_Adress + ")";
        if (record.ReturnValueAction == kReturnTagSubject)
            action += " (" + record.ReturnValueAction_Tag + ")";
        // Each row carries the record's id as its data, and SelectedIds reads it back. Rows are
        // matched to records by id, not by position.
        AddListRow(list_, true, record.id,
                   {FromStd(record.Description),
                    FromStd(language_.GetLanguageStringWithParams(
                        record.Active == 1 ? kTextExternalActive : kTextExternalInactive)),
                    FromStd(action), FromStd(record.Program), FromStd(record.Parameter),
                    FromStd(record.LogFileName)});
    }
    list_->setUpdatesEnabled(true);
    UpdateControlStates();
    EnsureFocus(this);
}

std::vector<int> ExternalPage::SelectedIds() const {
    std::vector<int> ids;
    // The ids are stored as 64-bit row data and narrowed back to the records' int ids.
    for (int64_t id : SelectedRowData(list_)) ids.push_back(static_cast<int>(id));
    return ids;
}

void ExternalPage::ShowError(int code) {
    // The list is rebuilt first, so it shows any changes the loop made before the failing id, and
    // only then is the message shown.
    FillExternList();
    Prompt(this, FromStd(language_.GetLanguageStringWithParams(code)), QApplication::applicationName());
}

void ExternalPage::OnAddExtern() {
    ExternStructTag record;
    record.Active = 1;
    // NextID is advanced before the dialog runs, so a cancelled add still uses up an id.
    record.id = settings_.NextID++;
    ExternalProgramDialog dialog(units_, settings_.MakerServer, this);
    if (dialog.RunDialog(record, programs_, language_) != QDialog::Accepted) return;
    programs_.push_back(record);
    FillExternList();
}

void ExternalPage::OnEditExtern() {
    ExternalProgramDialog dialog(units_, settings_.MakerServer, this);
    // One dialog handles the selected programs in turn. Each edit goes to a copy, so a cancelled
    // dialog leaves that record unchanged and stops the loop, while earlier accepted edits stay.
    for (int id : SelectedIds()) {
        const int position = FindExternByID(id, programs_);
        if (position < 0) return ShowError(kTextErrorEditExternal);
        ExternStructTag copy = programs_[position];
        if (dialog.RunDialog(copy, programs_, language_) != QDialog::Accepted) break;
        programs_[position] = copy;
    }
    FillExternList();
}

void ExternalPage::OnCopyExtern() {
    for (int id : SelectedIds()) {
        const int position = FindExternByID(id, programs_);
        if (position < 0) return ShowError(kTextErrorEditExternal);
        ExternStructTag copy = programs_[position];
        // The copy is appended at the end with a new id and a description changed by
        // CopyDescription; the original stays where it was.
        copy.Description = CopyDescription(copy.Description);
        copy.id = settings_.NextID++;
        programs_.push_back(copy);
    }
    FillExternList();
}

void ExternalPage::OnDeleteExtern() {
    if (Prompt(this, FromStd(language_.GetLanguageStringWithParams(kTextExternalAskDelete)),
               QApplication::applicationName(), QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No,
               QMessageBox::No) != QMessageBox::Yes)
        return;
    // Each record is found again by its id just before it is erased, so removing an earlier record
    // cannot make a later lookup hit the wrong entry.
    for (int id : SelectedIds()) {
        const int position = FindExternByID(id, programs_);
        if (position < 0) return ShowError(kTextErrorDeleteExternal);
        programs_.erase(programs_.begin() + position);
    }
    FillExternList();
}

void ExternalPage::OnActivateExtern(bool active) {
    const std::vector<int> ids = SelectedIds();
    // Only the first selected id is changed; the buttons are enabled only for a single selection.
    if (ids.empty()) return;
    const int position = FindExternByID(ids.front(), programs_);
    if (position < 0) return ShowError(active ? kTextErrorActivateExternal : kTextErrorDeactivateExternal);
    programs_[position].Active = active ? 1 : 0;
    FillExternList();
}

std::vector<std::string> ExternalPage::Extensions() const {
    std::vector<std::string> entries;
    for (int row = 0; row < extensions_->count(); ++row)
        entries.push_back(extensions_->item(row)->text().toStdString());
    return entries;
}

void ExternalPage::OnAddExtension() {
    // If the list would grow too long, nothing is added. Otherwise the new entries go in first,
    // and a duplicate only brings up a message afterwards.
    const ExtensionAddition addition = AddExtensions(extension_->text().toStdString(), Extensions());
    if (addition.tooLong) {
        Prompt(this,
               QStringLiteral("Die Liste der unsicheren Dateiendungen ist voll; diese Dateiendung kann nicht "
                              "mehr hinzugefügt werden."),
               QApplication::applicationName());
        return;
    }
    {
        // The blocker keeps currentItemChanged from copying a freshly added entry back into the
        // input field.
        const QSignalBlocker blocker(extensions_);
        for (const std::string& entry : addition.added) AddListString(extensions_, FromStd(entry));
    }
    if (addition.alreadyListed)
        Prompt(this, FromStd(language_.GetLanguageStringWithParams(kTextUnsafeDouble)),
               QApplication::applicationName());
}

void ExternalPage::OnDeleteExtensions() {
    const QSignalBlocker blocker(extensions_);
    // Rows are removed from the end, so taking one out never shifts a row still to be checked. For
    // example, with rows 1 and 2 selected, row 2 goes first and row 1 keeps its index.
    for (int row = extensions_->count() - 1; row >= 0; --row)
        if (extensions_->item(row)->isSelected()) delete extensions_->takeItem(row);
}

void ExternalPage::ShowAttachments(const ConfigStructTag& settings) {
    if (!handling_) return;
    // The combo box and the list are filled without user signals, so the enabled states are
    // updated explicitly at the end.
    SetComboValue(handling_, settings.Type);
    const QSignalBlocker blocker(extensions_);
    extensions_->clear();
    // SplitExtensions turns the stored text into entries, and ReadAttachments joins them back with
    // JoinExtensions.
    for (const std::string& entry : SplitExtensions(settings.List))
        AddListString(extensions_, FromStd(entry));
    UpdateControlStates();
}

void ExternalPage::ReadAttachments(ConfigStructTag& settings) const {
    if (!handling_) return;
    // Only the attachment settings are written here; the program records in programs_ are not
    // touched.
    settings.Type = ComboValue(handling_);
    settings.List = JoinExtensions(Extensions());
}
