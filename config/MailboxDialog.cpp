/*
 * Edits one POP or IMAP mailbox record in a dialog built from a control template, with the kFields
 * table moving values between record and controls. InitDialog refills every list and shows the
 * record. ValidateAndStore checks the folder list, reads the fields back and then checks the
 * values. UpdateControlStates derives enabling and the automatic description from the controls,
 * and the signal handlers call it after each user change. The test probes the stored record, while
 * the folder chooser asks the server with what the fields show now.
 */
#include "config/MailboxDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <functional>
#include <utility>

#include "config/ImapFolderDialog.h"
#include "config/LanguageTexts.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/RecordFields.h"
#include "config/kit/UpDownControl.h"
#include "config/kit/WindowControls.h"
#include "foundation/LanguageClass.h"
#include "foundation/TextRoutines.h"
#include "platform/Text.h"

namespace {

// This dialog's manual page, handed to RecordDialog together with the kManual and kTest ids.
constexpr const char* kManualPath =
    "/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/postfach/index.html";

using enum MailboxDialog::Id;

// The number fields' up-down arrows, each beside the field before it.
const int kUpDowns[] = {kDeleteDaysArrows, kIntervalArrows, kMaxSizeArrows, kMaxNumberArrows};

// Each row gives the id, kind, position and size in dialog units, text and flags. Ids without
// names are labels and group boxes that no code looks up. The postmaster field and its label start
// disabled, and UpdateControlStates never enables that field.
const ControlTemplate kMailboxTemplate[] = {
    {1100, ControlKind::Static, 11, 69, 24, 8, "Server:"},
    {kServer, ControlKind::DropDownCombo, 74, 67, 205, 300, "", kCtlSorted},
    {1101, ControlKind::Static, 11, 83, 16, 8, "Port:"},
    {kPort, ControlKind::DropDownCombo, 74, 80, 48, 300, "", kCtlSorted},
    // A list, not a check box: a stored STARTTLS must not come back as TLS from the first byte.
    {kSecurityLabel, ControlKind::Static, 128, 83, 54, 8, "Verschlüsselung:"},
    {kSecurity, ControlKind::DropDownList, 183, 80, 96, 50, ""},
    {1102, ControlKind::Static, 11, 95, 55, 8, "Benutzername:"},
    {kUser, ControlKind::DropDownCombo, 74, 94, 205, 300, "", kCtlSorted},
    {1103, ControlKind::Static, 11, 110, 33, 8, "Kennwort:"},
    {kPassword, ControlKind::Edit, 74, 107, 205, 14, "", kCtlPassword},
    {kDelete, ControlKind::CheckBox, 74, 123, 139, 10, "Löschen nach dem erfolgreichem Abruf"},
    {kDeleteDays, ControlKind::Edit, 77, 135, 40, 14, ""},
    {kDeleteDaysArrows, ControlKind::UpDown, 106, 140, 10, 14, ""},
    {1177, ControlKind::Static, 119, 137, 110, 8, "Tage nach dem Abruf (0 = sofort)"},
    {kDetailLog, ControlKind::CheckBox, 74, 151, 205, 10,
     "Detailierte Informationen über ignorierte Emails im Protokoll"},
    {kMarkAsRead, ControlKind::CheckBox, 74, 161, 183, 10,
     "Als gelesen markieren nach dem erfolgreichem Abruf"},
    {1179, ControlKind::GroupBox, 7, 175, 290, 60, "Abruf (Globales Intervalle überschreiben)"},
    {1104, ControlKind::Static, 11, 187, 77, 8, "Abruf-Intervalle:"},
    {kInterval, ControlKind::Edit, 127, 185, 40, 14, ""},
    {kIntervalArrows, ControlKind::UpDown, 119, 185, 11, 14, ""},
    {1105, ControlKind::Static, 169, 187, 123, 8, "Sekunden (0 = nicht definiert)"},
    {1122, ControlKind::Static, 11, 203, 106, 8, "Maximale Größe:"},
    {kMaxSize, ControlKind::Edit, 127, 200, 40, 14, ""},
    {kMaxSizeArrows, ControlKind::UpDown, 119, 200, 11, 14, ""},
    {1123, ControlKind::Static, 169, 203, 122, 8, "KBytes (0 = kein Limit)"},
    {1124, ControlKind::Static, 11, 219, 108, 8, "Maximale Anzahl Mails pro Abruf:"},
    {kMaxNumber, ControlKind::Edit, 127, 216, 40, 14, ""},
    {kMaxNumberArrows, ControlKind::UpDown, 119, 216, 11, 14, ""},
    {1125, ControlKind::Static, 169, 219, 122, 8, "Stück (0 = kein Limit)"},
    {1180, ControlKind::GroupBox, 7, 239, 586, 44,
     "Unzustellbare Nachrichten / Postmaster (Globales Intervalle überschreiben)"},
    {1126, ControlKind::Static, 11, 252, 114, 8, "Catch-All-Adressen:"},
    {kCatchall, ControlKind::Edit, 127, 249, 462, 14, ""},
    {1128, ControlKind::Static, 11, 269, 98, 8, "Postmaster-Adressen:", kCtlDisabled},
    {kPostmaster, ControlKind::Edit, 127, 265, 462, 14, "", kCtlDisabled},
    {1096, ControlKind::GroupBox, 303, 19, 290, 79, "Empfänger-Einstellungen:"},
    {kRecipientsAuto, ControlKind::RadioButton, 370, 30, 215, 10,
     "Empfänger anhand der Domänenliste automatisch erkennen"},
    {kRecipientsFixed, ControlKind::RadioButton, 370, 40, 81, 10, "Empfänger festlegen"},
    {kRecipientLabel, ControlKind::Static, 307, 54, 37, 8, "Empfänger:"},
    {kRecipient, ControlKind::DropDownCombo, 370, 51, 219, 30, "", kCtlSorted},
    {1181, ControlKind::Static, 307, 68, 63, 8, "Header auswerten:"},
    {kHeader, ControlKind::Edit, 370, 65, 219, 14, ""},
    {1178, ControlKind::Static, 370, 82, 120, 8, "(leer lassen für globale Einstellungen)"},
    {kImapGroup, ControlKind::GroupBox, 303, 103, 290, 133, "IMAP spezifische Einstellungen"},
    {kIncludeTypeLabel, ControlKind::Static, 307, 117, 15, 8, "Typ:"},
    {kIncludeType, ControlKind::DropDownList, 370, 115, 219, 69, ""},
    {kFoldersLabel, ControlKind::Static, 307, 132, 61, 8, "Ordner:"},
    {kFolders, ControlKind::Edit, 370, 129, 219, 87, "", kCtlMultiLine},
    {kFoldersExample, ControlKind::Static, 370, 218, 140, 8, "Beispiel: 'Inbox' 'Sent' 'Spam'"},
    {kBrowseFolders, ControlKind::PushButton, 529, 218, 60, 14, "&Durchsuchen..."},
    {kTest, ControlKind::PushButton, 197, 287, 50, 14, "&Testen"},
    {kOk, ControlKind::PushButton, 249, 287, 50, 14, "&OK", kCtlDefault},
    {kCancel, ControlKind::PushButton, 301, 287, 50, 14, "A&bbrechen"},
    {1097, ControlKind::GroupBox, 7, 19, 290, 154, "POP/IMAP-Einstellungen"},
    {1098, ControlKind::Static, 11, 31, 46, 8, "Beschreibung:"},
    {kDescription, ControlKind::DropDownCombo, 74, 29, 205, 300, "", kCtlSorted},
    {kDescriptionAuto, ControlKind::CheckBox, 74, 43, 131, 10, "B&eschreibung automatisch erzeugen"},
    {1099, ControlKind::Static, 11, 55, 15, 8, "Typ:"},
    {kType, ControlKind::DropDownList, 74, 53, 205, 300, ""},
    {kActive, ControlKind::CheckBox, 7, 7, 100, 10, "Dieses Postfach aktivieren"},
    {kManual, ControlKind::PushButton, 353, 287, 50, 14, "&Handbuch"},
};

// Caption, font and point size, then the dialog's extent of 600 by 308 units, which holds the
// button row at y 287.
const DialogTemplate kMailboxDialog = {"POP/IMAP Einstellungen", "Tahoma", 8, 600, 308, kMailboxTemplate};

int Number(const QString& text) { return StringToInt(text.toStdString()); }
QString NumberText(int value) { return FromStd(IntToString(value)); }

// The fields that move between the record and their controls, in the order they are filled.
// The recipient's radio buttons and the password's rules are beside them.
const RecordField<POPStructTag> kFields[] = {
    TextField(kPassword, &POPStructTag::Userpassword),
    TextField(kUser, &POPStructTag::Username),
    TextField(kServer, &POPStructTag::Server),
    TextField(kRecipient, &POPStructTag::SendToAdress),
    TextField(kDescription, &POPStructTag::Description),
    TextField(kHeader, &POPStructTag::Header, kListFieldBytes),
    TextField(kCatchall, &POPStructTag::Catchall, kListFieldBytes),
    // The folder field keeps to kImapFolderListBytes itself; a longer stored list is shown whole.
    TextField(kFolders, &POPStructTag::IMAPFolderInclude, 0),
    ValueField(FieldKind::Choice, kIncludeType, &POPStructTag::IMAPFolderIncludeType),
    ValueField(FieldKind::Choice, kType, &POPStructTag::Type),
    ValueField(FieldKind::Choice, kSecurity, &POPStructTag::SSL),
    ValueField(FieldKind::Tick, kDetailLog, &POPStructTag::DetailLog),
    ValueField(FieldKind::Tick, kDelete, &POPStructTag::Delete),
    ValueField(FieldKind::Tick, kMarkAsRead, &POPStructTag::MarkAsRead),
    ValueField(FieldKind::TickOn1, kDescriptionAuto, &POPStructTag::DescriptionAuto),
    ValueField(FieldKind::TickOn1, kActive, &POPStructTag::Active),
    NumberField(kDeleteDays, &POPStructTag::DeleteDays),
    NumberField(kInterval, &POPStructTag::ReceiveIntervalle),
    NumberField(kPort, &POPStructTag::Port, kTextFieldBytes),
    NumberField(kMaxNumber, &POPStructTag::MaxNumberToReceive),
    NumberField(kMaxSize, &POPStructTag::MaxSizeToReceive),
};

// The folder list is one line in the file: Enter inserts no line break (it goes to the
// dialog's default button, as in a list field), pasted or dropped line breaks become blanks,
// and the text stays within its UTF-8 bytes. A paste or drop that does not fit is refused whole
// and `refused` told the bytes the list would have taken; a typed key is refused as in any field.
class FolderListEdit : public QPlainTextEdit {
  public:
    // maxBytes is the limit in UTF-8 bytes. refused receives the byte count a refused paste or
    // drop would have produced.
    FolderListEdit(int maxBytes, std::function<void(qsizetype)> refused, QWidget* parent)
        : QPlainTextEdit(parent), maxBytes_(maxBytes), refused_(std::move(refused)) {
        // Tab moves on, as in every other field: a tab inside a folder list matches no folder.
        setTabChangesFocus(true);
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Ignoring the key passes it on to the dialog, whose default button is OK.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->ignore();
            return;
        }
        // Keys with no text, or with text IsAsciiControl flags, reach the base class even in a
        // full field, so deleting and moving keep working. Accepting a printable key that does not
        // fit swallows it.
        if (IsTyping(event->text()) && !Fits(event->text())) {
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    // Drops end here too. "\r\n" is replaced first, so a Windows line end becomes one blank, not
    // two. The size is then checked on the result. Example: with a 10-byte limit, a field holding
    // 10 bytes with 4 selected takes the paste "'Ä'", which is 4 bytes, as the selection goes.
    void insertFromMimeData(const QMimeData* source) override {
        QString text = source->text();
        text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        for (const QChar lineBreak :
             {QChar(u'\r'), QChar(u'\n'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
            text.replace(lineBreak, u' ');
        if (!Fits(text)) {
            // Nothing is inserted. The count passed on is the bytes the list would have taken,
            // with the selection already removed.
            refused_(Kept() + text.toUtf8().size());
            return;
        }
        insertPlainText(text);
    }
    void inputMethodEvent(QInputMethodEvent* event) override {
        // Only the committed text is counted, and a refused commit is accepted and dropped.
        if (!Fits(event->commitString())) {
            event->accept();
            return;
        }
        QPlainTextEdit::inputMethodEvent(event);
    }

  private:
    static bool IsTyping(const QString& text) {
        if (text.isEmpty()) return false;
        for (const QChar c : text)
            if (platform::IsAsciiControl(char32_t{c.unicode()})) return false;
        return true;
    }
    // The bytes that stay when the selection is replaced.
    qsizetype Kept() const {
        // Bytes, not characters, because the field is limited in UTF-8: an "ä" takes two.
        return toPlainText().toUtf8().size() - textCursor().selectedText().toUtf8().size();
    }
    // A list of exactly maxBytes still fits.
    bool Fits(const QString& inserted) const { return Kept() + inserted.toUtf8().size() <= maxBytes_; }

    int maxBytes_;
    std::function<void(qsizetype)> refused_;
};

}  // namespace

// The folder field is replaced before the controls are looked up and limited, so each later step
// finds the FolderListEdit under kFolders. Signals are connected last, once every pointer is set.
MailboxDialog::MailboxDialog(const DialogUnits& units, const std::string& makerServer, ProbeFactory probes,
                             QWidget* parent)
    : RecordDialog(kMailboxDialog, units, makerServer, {kManual, kManualPath, kTest}, parent),
      units_(units),
      probes_(std::move(probes)) {
    PlaceFolderField();
    FindControls();
    LimitFields(controls_, kFields);
    ConnectControls();
}

void MailboxDialog::PlaceFolderField() {
    // The folder field takes the built multi-line field's place and its turn in the Tab order.
    QWidget* built = controls_.Get(kFolders);
    // The edit is a child of the dialog, which owns it; folders_ is only a pointer to it. The
    // callback shows its refusal before anything is inserted.
    auto* folders = new FolderListEdit(
        int(kImapFolderListBytes),
        [this](qsizetype bytes) {
            Prompt(this,
                   QString::fromUtf8("Der eingefügte Text passt nicht in das Feld 'Ordner': die Ordnerliste "
                                     "belegte damit ") +
                       FolderListSizeText(size_t(bytes)) + QString::fromUtf8(" Es wurde nichts eingefügt."),
                   QApplication::applicationName());
        },
        this);
    folders->setGeometry(built->geometry());
    folders->setObjectName(built->objectName());
    // The map entry still points to the deleted widget until it is repointed on the next line.
    delete built;
    controls_.byId[kFolders] = folders;
    QWidget::setTabOrder(controls_.Get(kIncludeType), folders);
    folders_ = folders;
}

void MailboxDialog::FindControls() {
    active_ = controls_.As<QCheckBox>(kActive);
    description_ = controls_.As<QComboBox>(kDescription);
    descriptionAuto_ = controls_.As<QCheckBox>(kDescriptionAuto);
    type_ = controls_.As<QComboBox>(kType);
    server_ = controls_.As<QComboBox>(kServer);
    port_ = controls_.As<QComboBox>(kPort);
    security_ = controls_.As<QComboBox>(kSecurity);
    user_ = controls_.As<QComboBox>(kUser);
    password_ = controls_.As<QLineEdit>(kPassword);
    delete_ = controls_.As<QCheckBox>(kDelete);
    deleteDays_ = controls_.As<QLineEdit>(kDeleteDays);
    markAsRead_ = controls_.As<QCheckBox>(kMarkAsRead);
    recipientsAuto_ = controls_.As<QRadioButton>(kRecipientsAuto);
    recipientsFixed_ = controls_.As<QRadioButton>(kRecipientsFixed);
    recipient_ = controls_.As<QComboBox>(kRecipient);
    includeType_ = controls_.As<QComboBox>(kIncludeType);
}

void MailboxDialog::ConnectControls() {
    // clicked fires only for the user's clicks, not for setChecked, so showing a record in
    // InitDialog triggers no update.
    for (int id : {kRecipientsAuto, kRecipientsFixed, kDescriptionAuto, kActive})
        connect(controls_.As<QAbstractButton>(id), &QAbstractButton::clicked, this,
                &MailboxDialog::UpdateControlStates);
    // Typing rebuilds the automatic description; a proposal picked from the list does not,
    // except a port.
    for (QComboBox* combo : {server_, user_, port_})
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, &MailboxDialog::UpdateControlStates);
    connect(port_, &QComboBox::activated, this, &MailboxDialog::UpdateControlStates);
    // The port is set before the update, so the automatic description shows the new default.
    // setEditText emits no textEdited, so only this explicit call rebuilds the description.
    connect(security_, &QComboBox::activated, this, [this] {
        SetDefaultPort();
        UpdateControlStates();
    });
    connect(type_, &QComboBox::activated, this, [this] {
        SetDefaultPort();
        UpdateControlStates();
        // Switching to POP clears the mark-as-read tick, which UpdateControlStates itself leaves
        // alone.
        if (!IsImap()) markAsRead_->setChecked(false);
    });
    // Deleting and marking as read exclude each other.
    connect(delete_, &QCheckBox::clicked, this, [this] {
        markAsRead_->setChecked(false);
        UpdateControlStates();
    });
    connect(markAsRead_, &QCheckBox::clicked, this, [this] {
        delete_->setChecked(false);
        UpdateControlStates();
    });
    connect(controls_.As<QPushButton>(kBrowseFolders), &QPushButton::clicked, this,
            &MailboxDialog::BrowseFolders);
}

MailboxDialog::~MailboxDialog() = default;

void MailboxDialog::InitDialog() {
    // The same dialog runs once per record: nothing of the previous run stays.
    for (QComboBox* combo : {description_, server_, port_, security_, user_, recipient_, includeType_, type_})
        combo->clear();
    // Only the two POP defaults are offered here; other ports come from the records below.
    AddComboString(port_, QStringLiteral("110"));
    AddComboString(port_, QStringLiteral("995"));
    includeType_->addItems({QStringLiteral("Nur folgende Ordner durchsuchen"),
                            QStringLiteral("Folgende Ordner nicht durchsuchen")});
    type_->addItems({QStringLiteral("POP"), QStringLiteral("IMAP")});
    security_->addItems({QStringLiteral("Kein"), QStringLiteral("SSL"), QStringLiteral("STARTTLS")});

    // The lists propose the values of every record in list_, and AddComboStringUnique keeps a
    // repeated value only once.
    for (const POPStructTag& other : *list_) {
        AddComboStringUnique(user_, FromStd(other.Username));
        AddComboStringUnique(server_, FromStd(other.Server));
        AddComboStringUnique(recipient_, FromStd(other.SendToAdress));
        AddComboStringUnique(description_, FromStd(other.Description));
        AddComboStringUnique(port_, NumberText(other.Port));
    }

    const POPStructTag& record = *record_;
    ShowFields(controls_, kFields, record);
    // Protocol and security as the service connects: a hand-edited value shows as what it does.
    SetComboValue(type_, IsImapType(record.Type) ? kMailboxImap : kMailboxPop3);
    SetComboValue(security_, MailboxSecurity(record.SSL));
    ShowUnreadablePassword(password_, !record.UnreadablePassword.empty());
    // Any SentToType other than the header-recipients value shows as fixed, and OK then stores
    // kSendToFixedAddress for it.
    recipientsAuto_->setChecked(record.SentToType == kSendToHeaderRecipients);
    recipientsFixed_->setChecked(record.SentToType != kSendToHeaderRecipients);
}

bool MailboxDialog::IsImap() const { return IsImapType(ComboValue(type_)); }

void MailboxDialog::UpdateControlStates() {
    const bool active = active_->isChecked();
    // Apart from the five exempt ids, an inactive mailbox disables every control, labels and group
    // boxes included. An active one first enables all but the postmaster and delete-days fields,
    // and the rules below then narrow that.
    for (const auto& [id, control] : controls_.byId) {
        // Test and the manual are no fields of the mailbox: an inactive one can be tested too.
        if (id == kActive || id == kOk || id == kCancel || id == kTest || id == kManual) continue;
        control->setEnabled(active && id != kPostmaster && id != kDeleteDays);
    }
    if (active) {
        recipient_->setEnabled(!recipientsAuto_->isChecked());
        controls_.Get(kRecipientLabel)->setEnabled(!recipientsAuto_->isChecked());
        // Example: user u, server s, port 993, IMAP and SSL give "u @ s:993 (IMAP) (SSL)", cut to
        // kTextFieldBytes. STARTTLS adds " (STARTTLS)", and no security adds nothing.
        if (descriptionAuto_->isChecked()) {
            QString text = user_->currentText() + " @ " + server_->currentText() + ":" +
                           port_->currentText() + (IsImap() ? " (IMAP)" : " (POP)");
            const int security = ComboValue(security_);
            if (security == platform::kSecuritySsl) text += " (SSL)";
            if (security == platform::kSecurityStartTls) text += " (STARTTLS)";
            description_->setEditText(FitTextBytes(text, kTextFieldBytes));
        }
        description_->setEnabled(!descriptionAuto_->isChecked());
        for (int id : {kBrowseFolders, kFolders, kIncludeType, kFoldersExample, kIncludeTypeLabel,
                       kFoldersLabel, kImapGroup})
            controls_.Get(id)->setEnabled(IsImap());
        // The days field counts only while deleting is ticked.
        deleteDays_->setEnabled(delete_->isChecked());
    }
    // Arrows step only a field that takes input.
    for (int id : kUpDowns) {
        auto* upDown = controls_.As<UpDownControl>(id);
        upDown->setEnabled(upDown->Buddy()->isEnabled());
    }
    ShowTestWaiting();
    // Browse stays disabled during a test even when active, as BrowseFolders refuses then too.
    if (TestRunning()) controls_.Get(kBrowseFolders)->setEnabled(false);
}

// Only SSL changes the port, since STARTTLS starts on the plain port. IMAP gives 993 with SSL and
// 143 otherwise, and POP gives 995 or 110. A port already of that value is not rewritten.
void MailboxDialog::SetDefaultPort() {
    const bool tls = MailboxSecurity(ComboValue(security_)) == platform::kSecuritySsl;
    const int port = IsImap() ? (tls ? 993 : 143) : (tls ? 995 : 110);
    if (Number(port_->currentText()) != port) port_->setEditText(NumberText(port));
}

// The folder checks run before the fields are read, so refusing them leaves the record unchanged.
// The value checks after ReadFields run on the controls once the record already holds their
// contents.
bool MailboxDialog::ValidateAndStore() {
    if (!record_) return false;
    // Only IMAP with the listed-folders choice requires a folder; any other combination accepts an
    // empty list.
    if (IsImap() && ComboValue(includeType_) == kSearchListedFolders && folders_->toPlainText().isEmpty()) {
        Prompt(this, FromStd(language_->GetLanguageStringWithParams(kTextAskSelectFolder)),
               QApplication::applicationName());
        return false;
    }
    // A longer list (written into the file by hand) is not cut here: the user shortens it.
    if (folders_->toPlainText().toUtf8().size() > qsizetype(kImapFolderListBytes)) {
        Prompt(this,
               QString::fromUtf8("Die Ordnerliste ist zu lang für das Feld 'Ordner': sie belegt ") +
                   FolderListSizeText(size_t(folders_->toPlainText().toUtf8().size())) +
                   QString::fromUtf8(" Bitte kürzen Sie die Liste."),
               QApplication::applicationName());
        folders_->setFocus();
        return false;
    }
    // Disabled fields are written too: their values stay in the record for later.
    POPStructTag& record = *record_;
    ReadFields(controls_, kFields, record);
    // A password typed anew replaces one that did not decrypt; an empty field keeps that one.
    if (!record.Userpassword.empty()) record.UnreadablePassword.clear();
    // A negative count, say -3, is stored as 0.
    record.DeleteDays = std::max(0, record.DeleteDays);
    record.SentToType = recipientsAuto_->isChecked() ? kSendToHeaderRecipients : kSendToFixedAddress;

    auto name = [this](int code) { return FromStd(language_->GetLanguageStringWithParams(code)); };
    const LanguageClass& language = *language_;
    // Each check returns true when it refuses the value, and the first refusal ends OK. The
    // password goes unchecked while an unreadable one is kept, and the recipient is checked only
    // when it is fixed.
    if (record.UnreadablePassword.empty() &&
        CheckStringValue(this, password_->text(), name(kTextMailboxPassword), language, password_))
        return false;
    if (CheckStringValue(this, user_->currentText(), name(kTextMailboxUsername), language, user_))
        return false;
    if (CheckStringValue(this, server_->currentText(), name(kTextMailboxServer), language, server_))
        return false;
    if (CheckStringValue(this, description_->currentText(), name(kTextMailboxDescription), language,
                         description_))
        return false;
    if (recipientsFixed_->isChecked() &&
        CheckStringValue(this, recipient_->currentText(), name(kTextMailboxRecipients), language, recipient_))
        return false;
    // The port is checked as parsed into the record, not as typed.
    if (CheckPortValue(this, record.Port, name(kTextMailboxPort), language, port_)) return false;
    return true;
}

// Re-deriving the states on each change enables Browse again once a test ends.
void MailboxDialog::TestRunningChanged() { UpdateControlStates(); }

// Takes the account from the record, not from the fields as BrowseFolders does. The probe lambda
// captures only copies, so it uses neither the record nor the dialog. The result callback captures
// this to show the answer.
void MailboxDialog::StartTest() {
    const POPStructTag& record = *record_;
    // A login whose password did not decrypt is refused before any connection.
    if (UnreadableLogin(record)) return RefuseUnreadablePassword(password_);
    const ConnectionProbe::Account account = ProbeAccount(record);
    const bool imap = IsImapType(record.Type);
    const std::string include = record.IMAPFolderInclude;
    const int includeType = record.IMAPFolderIncludeType;
    RunTest(
        probes_,
        [account, imap, include, includeType](ConnectionProbe& probe) {
            return imap ? probe.TestImap(account, include, includeType) : probe.TestPop3(account);
        },
        [this, imap](const ConnectionProbe::Result& result) {
            ShowTestResult(imap, result);
            emit testFinished();
        });
}

// Each failed step picks its text, with the error as a parameter. Steps not named fall to the last
// case, the POP UIDL or IMAP list message. An IMAP test that succeeded but selected no folder says
// so instead of success, and a select failure names the folder first.
void MailboxDialog::ShowTestResult(bool imap, const ConnectionProbe::Result& result) {
    using Step = ConnectionProbe::Step;
    const std::string& error = result.error;
    std::string text;
    auto say = [this, &text](int code, const std::string& p1 = {}, const std::string& p2 = {}) {
        text = language_->GetLanguageStringWithParams(code, p1, p2);
    };
    if (!imap) {
        switch (result.failed) {
            case Step::None:
                say(kTextPop3Ok);
                break;
            case Step::Connect:
                say(kTextPop3Connect, error);
                break;
            case Step::Login:
                say(kTextPop3Login, error);
                break;
            default:
                say(kTextPop3Uidl, error);
                break;
        }
    } else {
        switch (result.failed) {
            case Step::None:
                say(result.selectedFolders == 0 ? kTextImapNoFolder : kTextImapOk);
                break;
            case Step::Connect:
                say(kTextImapConnect, error);
                break;
            case Step::Login:
                say(kTextImapLogin, error);
                break;
            case Step::SelectFolder:
                say(kTextImapSelect, result.folder, error);
                break;
            default:
                say(kTextImapList, error);
                break;
        }
    }
    Prompt(this, FromStd(text), QApplication::applicationName());
}

void MailboxDialog::BrowseFolders() {
    // Refused while a test runs, matching the disabled button in UpdateControlStates.
    if (TestRunning()) return;
    // An empty field in place of a password that did not decrypt is no password to log in with.
    if (record_ && password_->text().isEmpty() && !record_->UnreadablePassword.empty())
        return RefuseUnreadablePassword(password_);
    // The chooser asks the server with what the fields show now, checked or not.
    POPStructTag account;
    // Only the login, port and security are filled in; that is all the chooser connects with.
    account.Userpassword = ToStd(password_);
    account.Username = ToStd(user_);
    account.Server = ToStd(server_);
    account.Port = Number(port_->currentText());
    account.SSL = ComboValue(security_);
    std::string folders = ToStd(folders_->toPlainText());
    // The chooser lives on the stack for the call. Only Accepted writes the returned list into the
    // field, while Cancel leaves it as typed.
    ImapFolderDialog chooser(units_, makerServer_, probes_, this);
    if (chooser.RunDialog(account, folders) == QDialog::Accepted) folders_->setPlainText(FromStd(folders));
}
