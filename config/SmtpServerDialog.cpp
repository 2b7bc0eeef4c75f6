/*
 * Edits one SMTP server record in a dialog built from kSmtpTemplate. InitDialog offers the other
 * records' values as combo proposals and shows the record. UpdateControlStates keeps the enabled
 * controls and the automatic description in step with the boxes. ValidateAndStore reads the
 * controls back into the record, tidying the domains and asking about empty ones, and refuses any
 * bad value. StartTest runs a connect-and-login test through probes_, and ShowTestResult reports
 * its outcome.
 */
#include "config/SmtpServerDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "config/LanguageTexts.h"
#include "config/kit/DialogSeams.h"
#include "config/kit/QtText.h"
#include "config/kit/RecordFields.h"
#include "config/kit/WindowControls.h"
#include "foundation/LanguageClass.h"
#include "foundation/TextRoutines.h"
#include "platform/Text.h"

namespace {

// The manual page that the Handbuch button opens; it is given to RecordDialog together with
// kManual.
constexpr const char* kManualPath =
    "/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/smtp/index.html";

using enum SmtpServerDialog::Id;

// The group box with id -1 is never looked up, so it carries no id of its own.
const ControlTemplate kSmtpTemplate[] = {
    {kServerLabel, ControlKind::Static, 11, 56, 22, 8, "Server"},
    {kServer, ControlKind::DropDownCombo, 74, 54, 205, 300, "", kCtlSorted},
    {kPortLabel, ControlKind::Static, 11, 70, 16, 8, "Port:"},
    {kPort, ControlKind::DropDownCombo, 74, 67, 48, 300, "", kCtlSorted},
    {kSsl, ControlKind::CheckBox, 144, 69, 29, 10, "SSL"},
    {kLogin, ControlKind::CheckBox, 74, 81, 47, 10, "Anmelden"},
    {kUserLabel, ControlKind::Static, 11, 92, 55, 8, "Benutzername:"},
    {kUser, ControlKind::DropDownCombo, 74, 91, 205, 300, "", kCtlSorted},
    {kPasswordLabel, ControlKind::Static, 11, 107, 33, 8, "Kennwort:"},
    {kPassword, ControlKind::Edit, 74, 104, 205, 14, "", kCtlPassword},
    {kDomainGroup, ControlKind::GroupBox, 7, 124, 276, 37, "Domänen-Einstellungen"},
    {kDomainLabel, ControlKind::Static, 11, 136, 34, 8, "Domänen:"},
    {kDomain, ControlKind::Edit, 74, 134, 205, 14, ""},
    {kDomainExample, ControlKind::Static, 74, 150, 160, 8, "Beispiel: domain1.de domain2.de domain3.de"},
    {-1, ControlKind::GroupBox, 7, 163, 276, 26, "Erweiterte Einstellungen"},
    {kFakeSender, ControlKind::CheckBox, 74, 175, 75, 10, "Absender fälschen"},
    {kTest, ControlKind::PushButton, 41, 194, 50, 14, "&Testen"},
    {kOk, ControlKind::PushButton, 93, 194, 50, 14, "OK", kCtlDefault},
    {kCancel, ControlKind::PushButton, 145, 194, 50, 14, "Abbrechen"},
    {kManual, ControlKind::PushButton, 197, 194, 50, 14, "&Handbuch"},
    {kActive, ControlKind::CheckBox, 7, 7, 98, 10, "Diesen Server verwenden"},
    {kSmtpGroup, ControlKind::GroupBox, 7, 18, 276, 104, "SMTP-Einstellungen"},
    {kDescriptionLabel, ControlKind::Static, 11, 30, 46, 8, "Beschreibung:"},
    {kDescription, ControlKind::DropDownCombo, 74, 28, 205, 300, "", kCtlSorted},
    {kDescriptionAuto, ControlKind::CheckBox, 74, 43, 131, 10, "B&eschreibung automatisch erzeugen"},
};

// The title, font, size and controls of the whole dialog.
const DialogTemplate kSmtpDialog = {"SMTP Einstellungen", "Tahoma", 8, 290, 215, kSmtpTemplate};

// The fields that move between the record and their controls, in the order they are filled.
// The domains are tidied and the password's rules applied beside them.
const RecordField<SMTPStructTag> kFields[] = {
    TextField(kPassword, &SMTPStructTag::Userpassword),
    TextField(kDomain, &SMTPStructTag::Domain, kListFieldBytes),
    TextField(kUser, &SMTPStructTag::Username),
    TextField(kServer, &SMTPStructTag::Server),
    TextField(kDescription, &SMTPStructTag::Description),
    NumberField(kPort, &SMTPStructTag::Port, kTextFieldBytes),
};
// The check boxes follow the fields; they are read only once empty domains are accepted.
const RecordField<SMTPStructTag> kBoxes[] = {
    ValueField(FieldKind::Tick, kFakeSender, &SMTPStructTag::FakeSender),
    ValueField(FieldKind::Tick, kSsl, &SMTPStructTag::SSL),
    ValueField(FieldKind::TickOn1, kLogin, &SMTPStructTag::Login),
    ValueField(FieldKind::TickOn1, kDescriptionAuto, &SMTPStructTag::DescriptionAuto),
    ValueField(FieldKind::TickOn1, kActive, &SMTPStructTag::Active),
};

// The controls that follow "Diesen Server verwenden".
const int kActiveControls[] = {
    kDescriptionAuto, kDomain,    kUser,        kPassword,      kServer,        kPort,
    kDescription,     kSsl,       kLogin,       kUserLabel,     kPasswordLabel, kDescriptionLabel,
    kServerLabel,     kPortLabel, kDomainLabel, kDomainExample, kSmtpGroup,     kDomainGroup};

// Ports become combo text here, so a record with port 25 matches the "25" already offered and does
// not add a second one.
QString NumberText(int value) { return FromStd(IntToString(value)); }

}  // namespace

// Any step other than Connect and Login, Step::None included, reads as a sending failure. For
// example, Login with error "x" gives "Fehler beim anmelden an den SMTP Server (x)".
QString SmtpFailureText(ConnectionProbe::Step failed, const QString& error) {
    using Step = ConnectionProbe::Step;
    switch (failed) {
        case Step::Connect:
            return QStringLiteral("Fehler beim verbinden zum SMTP Server (%1)").arg(error);
        case Step::Login:
            return QStringLiteral("Fehler beim anmelden an den SMTP Server (%1)").arg(error);
        default:
            return QStringLiteral("Fehler beim senden der Mail (%1)").arg(error);
    }
}

SmtpServerDialog::SmtpServerDialog(const DialogUnits& units, const std::string& makerServer,
                                   ProbeFactory probes, QWidget* parent)
    : RecordDialog(kSmtpDialog, units, makerServer, {kManual, kManualPath, kTest}, parent),
      probes_(std::move(probes)) {
    // The typed pointers are looked up once, from the controls built from the template.
    active_ = controls_.As<QCheckBox>(kActive);
    description_ = controls_.As<QComboBox>(kDescription);
    descriptionAuto_ = controls_.As<QCheckBox>(kDescriptionAuto);
    server_ = controls_.As<QComboBox>(kServer);
    port_ = controls_.As<QComboBox>(kPort);
    ssl_ = controls_.As<QCheckBox>(kSsl);
    login_ = controls_.As<QCheckBox>(kLogin);
    user_ = controls_.As<QComboBox>(kUser);
    password_ = controls_.As<QLineEdit>(kPassword);

    LimitFields(controls_, kFields);

    // SSL only together with a login, as the service sends.
    connect(login_, &QCheckBox::clicked, this, [this] {
        // The pair is kept in step only on clicks, because setChecked does not emit clicked and so
        // cannot start a loop. Unticking the login also unticks SSL.
        if (!login_->isChecked()) ssl_->setChecked(false);
        UpdateControlStates();
    });
    connect(ssl_, &QCheckBox::clicked, this, [this] {
        // Ticking SSL also ticks the login.
        if (ssl_->isChecked()) login_->setChecked(true);
        UpdateControlStates();
    });
    for (QCheckBox* box : {active_, descriptionAuto_})
        connect(box, &QCheckBox::clicked, this, &SmtpServerDialog::UpdateControlStates);
    // Typing rebuilds the automatic description; a proposal picked from the list does not,
    // except a port.
    for (QComboBox* combo : {server_, port_, user_})
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, &SmtpServerDialog::UpdateControlStates);
    connect(port_, &QComboBox::activated, this, &SmtpServerDialog::UpdateControlStates);
}

SmtpServerDialog::~SmtpServerDialog() = default;

void SmtpServerDialog::InitDialog() {
    // The same dialog may run once per record: nothing of the previous run stays.
    for (QComboBox* combo : {description_, server_, port_, user_}) combo->clear();
    // "25" is always offered. Other records' values are added only when they are not listed yet.
    AddComboString(port_, QStringLiteral("25"));
    for (const SMTPStructTag& other : *list_) {
        AddComboStringUnique(user_, FromStd(other.Username));
        AddComboStringUnique(server_, FromStd(other.Server));
        AddComboStringUnique(description_, FromStd(other.Description));
        AddComboStringUnique(port_, NumberText(other.Port));
    }
    const SMTPStructTag& record = *record_;
    ShowFields(controls_, kFields, record);
    // Marks the field when the record holds a password that could not be read.
    ShowUnreadablePassword(password_, !record.UnreadablePassword.empty());
    ShowFields(controls_, kBoxes, record);
    // Ticked as the service sends (a login only with 1; SSL only with the login).
    ssl_->setChecked(SmtpEncrypted(record));
}

void SmtpServerDialog::UpdateControlStates() {
    const bool active = active_->isChecked();
    // With the server unticked, every control in kActiveControls is disabled, and the description
    // keeps its current text.
    for (int id : kActiveControls) controls_.Get(id)->setEnabled(active);
    if (active) {
        const bool login = login_->isChecked();
        for (int id : {kUser, kPassword, kUserLabel, kPasswordLabel}) controls_.Get(id)->setEnabled(login);
        if (descriptionAuto_->isChecked()) {
            // With the login, user "a", server "s", port "25" and SSL ticked, this gives "a @ s:25
            // (SMTP) (SSL)". The result is cut to kTextFieldBytes bytes.
            QString text = login ? user_->currentText() + " @ " : QString();
            text += server_->currentText() + ":" + port_->currentText() + " (SMTP)";
            if (ssl_->isChecked()) text += " (SSL)";
            description_->setEditText(FitTextBytes(text, kTextFieldBytes));
        }
        description_->setEnabled(!descriptionAuto_->isChecked());
    }
    ShowTestWaiting();
}

// A test's start or end refreshes the same states as a click does.
void SmtpServerDialog::TestRunningChanged() { UpdateControlStates(); }

// Returns false to keep the dialog open. kFields are written to the record before any check, so a
// refusal leaves them there.
bool SmtpServerDialog::ValidateAndStore() {
    if (!record_) return false;
    SMTPStructTag& record = *record_;
    ReadFields(controls_, kFields, record);
    std::string& domain = record.Domain;
    while (domain.find("  ") != std::string::npos) ReplaceInString(domain, "  ", " ");
    domain = std::string(platform::TrimSet(domain, " "));
    // A password typed anew replaces one that did not decrypt; an empty field keeps that one.
    if (!record.Userpassword.empty()) record.UnreadablePassword.clear();
    // Yes is the default answer.
    if (record.Domain.empty()) {
        // The service sends a recipient found in a mail's headers only through a server that
        // lists the recipient's domain.
        const QString question = QString::fromUtf8(
            "Sie haben das Feld 'Domänen' leer gelassen.\n"
            "Dort gehören die Maildomänen hin, für die dieser Server Mails annimmt, durch Leerzeichen "
            "getrennt (z. B. \"example.com example.org\"). Empfänger, die in den Kopfzeilen einer Mail "
            "gefunden werden, erhalten nur dann eine Kopie, wenn ihre Domäne bei einem SMTP-Server "
            "eingetragen ist.\n"
            "Wollen Sie fortfahren?");
        // Yes keeps the server without domains, as typed; neither answer loses anything.
        if (Prompt(this, question, QApplication::applicationName(), QMessageBox::NoIcon,
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
            return false;
    }
    // Read only after the domain question is passed, so a No leaves the record's boxes unchanged.
    ReadFields(controls_, kBoxes, record);

    auto name = [this](int code) { return FromStd(language_->GetLanguageStringWithParams(code)); };
    const LanguageClass& language = *language_;
    // A true result means the value was refused. The checks run in order, and the first refusal
    // ends validation.
    if (CheckStringValue(this, server_->currentText(), name(kTextSmtpServer), language, server_))
        return false;
    if (CheckStringValue(this, description_->currentText(), name(kTextSmtpDescription), language,
                         description_))
        return false;
    // Login comes from the box just read, as 1 or 0 (TickOn1). The user and password are checked
    // only with a login. The password check is skipped while an unreadable password is kept.
    if (record.Login == 1) {
        if (record.UnreadablePassword.empty() &&
            CheckStringValue(this, password_->text(), name(kTextSmtpPassword), language, password_))
            return false;
        if (CheckStringValue(this, user_->currentText(), name(kTextSmtpUsername), language, user_))
            return false;
    }
    // The port is checked on the number already read into the record.
    if (CheckPortValue(this, record.Port, name(kTextSmtpPort), language, port_)) return false;
    return true;
}

void SmtpServerDialog::StartTest() {
    // A login whose password cannot be read is refused before any connection is tried.
    if (UnreadableLogin(*record_)) return RefuseUnreadablePassword(password_);
    // The account is copied into the test's closure, so edits made while the test runs do not
    // reach it.
    const ConnectionProbe::Account account = SmtpProbeAccount(*record_);
    RunTest(
        probes_, [account](ConnectionProbe& probe) { return probe.TestSmtp(account); },
        [this](const ConnectionProbe::Result& result) { ShowTestResult(result); });
}

void SmtpServerDialog::ShowTestResult(const ConnectionProbe::Result& result) {
    using Step = ConnectionProbe::Step;
    // The test only connects and logs in: a failure after the connection is the login's.
    QString text = QStringLiteral("OK");
    // For example, a failure at a later step with error "x" reads "Fehler beim anmelden an den
    // SMTP Server (x)".
    if (result.failed != Step::None)
        text = SmtpFailureText(result.failed == Step::Connect ? Step::Connect : Step::Login,
                               FromStd(result.error));
    Prompt(this, text, QApplication::applicationName());
}
