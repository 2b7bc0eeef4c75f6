/*
 * Lets the user send one test mail through one of the configured SMTP servers and keeps the sender
 * and recipient addresses used before. RunDialog stores a pointer to the server list and the
 * language, keeps the configuration file's name, and then InitDialog fills the server list and
 * both address histories from that file. Subject and text are built from the current fields,
 * either by the button or on each address change while the automatic box is checked. Start checks
 * both addresses, adds them to the histories and writes those through WriteConfig, then hands the
 * composed mail to RunTest, whose result ShowSendResult reports.
 */
#include "config/TestMailDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "config/SmtpServerDialog.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/RecordDialog.h"
#include "config/kit/WindowControls.h"
#include "foundation/ServiceMail.h"
#include "foundation/TextRoutines.h"
#include "platform/Ini.h"

namespace {

// Page of the manual; the manual button gets it together with makerServer_.
constexpr const char* kManualPath =
    "/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/versandeineremailtesten/index.html";
// Section of the configuration file holding the address histories and the AutoText setting.
constexpr const char* kSection = "SMTPTest";
// The history's values are read up to 1023 characters; longer input could not come back.
constexpr int kAddressBytes = 1023;
// Delay of the single-shot timer that composes after an address is picked from a list.
constexpr int kComposeDelayMs = 100;

using enum TestMailDialog::Id;

// Labels carry id -1 because no code looks them up; only the numbered controls are fetched through
// controls_.
const ControlTemplate kTestMailTemplate[] = {
    {-1, ControlKind::Static, 7, 9, 44, 8, "SMTP Server:"},
    {kServer, ControlKind::DropDownList, 110, 7, 344, 30, "", kCtlSorted},
    {-1, ControlKind::Static, 7, 23, 62, 8, "Absender Adresse:"},
    {kSender, ControlKind::DropDownCombo, 110, 21, 344, 30, "", kCtlSorted},
    {-1, ControlKind::Static, 7, 37, 66, 8, "Empfänger Adresse:"},
    {kRecipient, ControlKind::DropDownCombo, 110, 35, 344, 30, "", kCtlSorted},
    {-1, ControlKind::Static, 7, 67, 26, 8, "Betreff:"},
    {kSubject, ControlKind::Edit, 110, 65, 344, 14, ""},
    {kCompose, ControlKind::PushButton, 110, 49, 110, 14, "Betreff und Text aktualisieren"},
    {-1, ControlKind::Static, 7, 83, 16, 8, "Text"},
    {kText, ControlKind::Edit, 110, 81, 344, 60, "", kCtlMultiLine},
    {kStart, ControlKind::PushButton, 198, 145, 50, 14, "&Start"},
    {kAutoText, ControlKind::CheckBox, 225, 52, 152, 10, "Betreff und Text automatisch aktualisieren"},
    {kManual, ControlKind::PushButton, 250, 145, 50, 14, "&Handbuch"},
};

// Caption, font and size of the dialog that holds the controls above.
const DialogTemplate kTestMailDialog = {"Testversand einer Email", "MS Shell Dlg", 8, 500, 166,
                                        kTestMailTemplate};

// Key of one history entry: HistoryKey("FROM", 2) gives "FROM.2". The parentheses build the
// std::string part first, since two char pointers cannot be added.
std::string HistoryKey(const char* kind, int index) { return kind + ("." + IntToString(index)); }

}  // namespace

TestMailDialog::TestMailDialog(const DialogUnits& units, ProbeFactory probes, QWidget* parent)
    : ServerTestDialog(parent), probes_(std::move(probes)) {
    // Controls are built once here; what they show is loaded anew by InitDialog on each run.
    controls_ = BuildDialog(this, kTestMailDialog, units);

    server_ = controls_.As<QComboBox>(kServer);
    sender_ = controls_.As<QComboBox>(kSender);
    recipient_ = controls_.As<QComboBox>(kRecipient);
    subject_ = controls_.As<QLineEdit>(kSubject);
    text_ = controls_.As<QPlainTextEdit>(kText);
    autoText_ = controls_.As<QCheckBox>(kAutoText);
    start_ = controls_.As<QPushButton>(kStart);
    // No default button: Enter ends the dialog, as the close box does.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    LimitTextBytes(sender_, kAddressBytes);
    LimitTextBytes(recipient_, kAddressBytes);
    // The history completes only in the letters typed: a case-blind completer would put the
    // history's spelling in place of the typed address when the field is left.
    for (QComboBox* combo : {sender_, recipient_})
        if (QCompleter* completer = combo->completer()) completer->setCaseSensitivity(Qt::CaseSensitive);

    // Single shot, and start() restarts a running timer, so several quick picks lead to one
    // compose after the last pick.
    composeTimer_ = new QTimer(this);
    composeTimer_->setSingleShot(true);
    composeTimer_->setInterval(kComposeDelayMs);
    connect(composeTimer_, &QTimer::timeout, this, &TestMailDialog::ComposeTestMail);
    for (QComboBox* combo : {sender_, recipient_}) {
        // Typing composes at once, an address picked from the list a moment later.
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, [this] {
            // textEdited fires only for the user's typing, so the setEditText calls in InitDialog
            // and SendTestMail do not compose.
            if (autoText_->isChecked()) ComposeTestMail();
        });
        connect(combo, &QComboBox::activated, this, [this] {
            if (autoText_->isChecked()) composeTimer_->start();
        });
    }
    connect(controls_.As<QPushButton>(kCompose), &QPushButton::clicked, this,
            &TestMailDialog::ComposeTestMail);
    connect(start_, &QPushButton::clicked, this, &TestMailDialog::SendTestMail);
    // clicked, unlike toggled, fires only on the user's click, so the setChecked in InitDialog
    // writes nothing. Each click saves the setting at once in a batch of its own.
    connect(autoText_, &QCheckBox::clicked, this, [this](bool checked) {
        platform::IniBatch batch(configFile_);
        batch.WriteString(kSection, "AutoText", checked ? "1" : "0");
        WriteConfig(batch);
    });
    ConnectManualButton(this, controls_.As<QPushButton>(kManual), makerServer_, kManualPath);
}

TestMailDialog::~TestMailDialog() = default;

// Only pointers to `servers` and `language` are kept, so both must outlive the run.
int TestMailDialog::RunDialog(const SMTPStructList& servers, const std::string& configFile,
                              const LanguageClass& language) {
    // Returns before BeginRun and InitDialog, so an empty list leaves the controls as they were.
    if (servers.empty()) {
        Prompt(parentWidget(), QStringLiteral("Es sind keine SMTP-Server konfiguriert"),
               QApplication::applicationName());
        return Rejected;
    }
    servers_ = &servers;
    language_ = &language;
    configFile_ = configFile;
    BeginRun();
    InitDialog();
    return RunChildDialog(*this);
}

void TestMailDialog::InitDialog() {
    // The same object can be run again, and AddComboString would otherwise add to the last run's
    // entries.
    for (QComboBox* combo : {server_, sender_, recipient_}) combo->clear();
    subject_->clear();
    text_->clear();
    composeTimer_->stop();

    const platform::IniSnapshot file(configFile_);
    // Read again on each run, so the manual button follows the file's current MakerServer value.
    makerServer_ = file.GetString("System", "MakerServer", "", kListWidth);
    EnableManualButton(controls_.Get(kManual), makerServer_, kManualPath);
    for (const auto& [kind, combo] : {std::pair{"FROM", sender_}, std::pair{"To", recipient_}}) {
        // Entries are read from index 0 up to the first empty or missing one; anything after a gap
        // is not read.
        for (int index = 0;; ++index) {
            const std::string value =
                file.GetString(kSection, HistoryKey(kind, index), "", kAddressBytes + 1);
            if (value.empty()) break;
            AddComboString(combo, FromStd(value));
        }
        // The fields start empty, as the lists' first entries are only proposals.
        combo->setCurrentIndex(-1);
        combo->setEditText(QString());
    }
    // Two servers may share a description: each entry keeps its record's place in the list.
    for (size_t index = 0; index < servers_->size(); ++index) {
        const int row = AddComboString(server_, FromStd((*servers_)[index].Description));
        server_->setItemData(row, qlonglong(index));
    }
    // Selects the first entry in sorted order, which need not be the first record.
    server_->setCurrentIndex(0);
    // The default 1 turns automatic text on while the key is missing.
    autoText_->setChecked(file.GetInt(kSection, "AutoText", 1) != 0);
    FocusFirstControl(this);
}

void TestMailDialog::ComposeTestMail() {
    // A direct compose takes the place of a delayed one that is still pending.
    composeTimer_->stop();
    const QString sender = sender_->currentText();
    const QString recipient = recipient_->currentText();
    const QString server = server_->currentText();
    // The format ends with a blank, so the time string, and with it the subject, ends with a
    // blank.
    const QString time = Seams().now().toString(QStringLiteral("HH:mm:ss dd.MM.yy "));
    subject_->setText(
        QStringLiteral("Testmail von %1 an %2 mittels %3 um %4").arg(sender, recipient, server, time));
    subject_->setCursorPosition(0);  // its start, which says what the mail is
    text_->setPlainText(
        QStringLiteral("Dies ist eine Testmail\nvon: %1\nan: %2\nSMTP-Server: %3\nZeitpunkt: %4")
            .arg(sender, recipient, server, time));
}

void TestMailDialog::WriteHistory() {
    // One replace of the file, and none when every value is there already: each write makes
    // the running service reload its configuration.
    platform::IniBatch batch(configFile_);
    // Writes entries 0 to count-1 of both lists, the same keys InitDialog reads back.
    for (const auto& [kind, combo] : {std::pair{"FROM", sender_}, std::pair{"To", recipient_}})
        for (int index = 0; index < combo->count(); ++index)
            batch.WriteString(kSection, HistoryKey(kind, index), ToStd(combo->itemText(index)));
    WriteConfig(batch);
}

void TestMailDialog::WriteConfig(platform::IniBatch& batch) {
    // With a followed version, the batch commits only if the file still matches that version,
    // which then moves on. Without a version, or when the file has changed, it commits plainly.
    if (configVersion_ &&
        batch.CommitIfUnchanged(*configVersion_, platform::Durability::Now, std::nullopt, configVersion_))
        return;
    batch.Commit();
}

void TestMailDialog::SendTestMail() {
    // Does nothing before RunDialog has set the servers, and while a send is still running.
    if (TestRunning() || !servers_) return;
    // An empty address would go out as "<>": a mail for nobody, or one that cannot bounce.
    const auto missing = [this](QComboBox* combo, const QString& name) {
        return CheckStringValue(this, combo->currentText().trimmed(), name, *language_, combo);
    };
    if (missing(sender_, QStringLiteral("Absender Adresse")) ||
        missing(recipient_, QString::fromUtf8("Empfänger Adresse")))
        return;
    // Without item data, for example with no current entry, the first record is used.
    const int chosen = server_->currentData().isValid() ? server_->currentData().toInt() : 0;
    const SMTPStructTag& server = (*servers_)[size_t(chosen)];
    // Stops before the history is touched, so a server that cannot log in leaves the file as it
    // was.
    if (UnreadableLogin(server)) {
        Prompt(this,
               QString::fromUtf8("Das gespeicherte Kennwort des SMTP-Servers '%1' kann nicht gelesen werden. "
                                 "Bitte geben Sie das Kennwort in den Einstellungen des Servers neu ein.")
                   .arg(FromStd(server.Description)),
               QApplication::applicationName());
        return;
    }
    // The texts are taken before the lists change, so the mail uses the addresses as they were
    // typed.
    const std::string sender = ToStd(sender_->currentText());
    const std::string recipient = ToStd(recipient_->currentText());
    const std::string subject = ToStd(subject_->text());
    const std::string text = ToStd(text_->toPlainText());
    // Adding an entry puts the entered text back: the edit field shows the entered text again.
    AddComboStringUnique(sender_, sender_->currentText());
    sender_->setEditText(FromStd(sender));
    AddComboStringUnique(recipient_, recipient_->currentText());
    recipient_->setEditText(FromStd(recipient));
    // Written before sending, so the addresses are kept even when the send fails.
    WriteHistory();

    // The work lambda captures copies of the account and texts, so it uses no control or local of
    // the dialog.
    const ConnectionProbe::Account account = SmtpProbeAccount(server);
    // Empty display names; the time is given in seconds since the epoch.
    const std::string message =
        ComposeServiceMail(sender, "", recipient, "", subject, text, Seams().now().toSecsSinceEpoch());
    RunTest(
        probes_,
        [account, sender, recipient, message](ConnectionProbe& probe) {
            return probe.SendMail(account, sender, recipient, message);
        },
        [this](const ConnectionProbe::Result& result) { ShowSendResult(result); });
}

void TestMailDialog::ShowSendResult(const ConnectionProbe::Result& result) {
    // Step::None means no step failed.
    const QString text = result.failed == ConnectionProbe::Step::None
                             ? QStringLiteral("Die Mail wurde vom Server angenommen")
                             : SmtpFailureText(result.failed, FromStd(result.error));
    Prompt(this, text, QApplication::applicationName());
}

void TestMailDialog::TestRunningChanged() { start_->setEnabled(!TestRunning()); }

void TestMailDialog::keyPressEvent(QKeyEvent* event) {
    // Masking out KeypadModifier lets the keypad's Enter count as well; Enter with any other
    // modifier goes on to QDialog.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == 0) {
        // While a test runs, Enter is consumed and does nothing.
        if (!TestRunning()) accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
