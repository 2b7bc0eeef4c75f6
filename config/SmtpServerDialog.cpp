#include "config/SmtpServerDialog.h"

// Placeholder bodies; the dialog fills them.
SmtpServerDialog::SmtpServerDialog(const DialogUnits&, const std::string&, ProbeFactory, QWidget* parent)
    : QDialog(parent) {}
SmtpServerDialog::~SmtpServerDialog() = default;
int SmtpServerDialog::RunDialog(SMTPStructTag&, const SMTPStructList&, const LanguageClass&) { return Rejected; }
