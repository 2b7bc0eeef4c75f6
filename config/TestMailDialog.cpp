#include "config/TestMailDialog.h"

// Placeholder bodies; the dialog fills them.
TestMailDialog::TestMailDialog(const DialogUnits&, ProbeFactory, QWidget* parent) : QDialog(parent) {}
TestMailDialog::~TestMailDialog() = default;
int TestMailDialog::RunDialog(const SMTPStructList&, const std::string&, const LanguageClass&) { return Rejected; }
