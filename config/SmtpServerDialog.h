// The dialog in which the administrator edits one SMTP server, with proposals from the other
// servers, an automatic description, the input checks and a server test (connection, then
// login) through the probe.
#pragma once

#include <QDialog>
#include <string>

#include "config/ConnectionProbe.h"
#include "config/DialogTemplate.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;

class SmtpServerDialog : public QDialog {
    Q_OBJECT
  public:
    // The manual button opens its page on `makerServer` (disabled while that is empty); the
    // server test takes its probe from `probes`.
    SmtpServerDialog(const DialogUnits& units, const std::string& makerServer,
                     ProbeFactory probes = RealProbeFactory(), QWidget* parent = nullptr);
    ~SmtpServerDialog() override;

    // Shows `record` (a copy: OK and Test write into it) with the values of `list` as
    // proposals and runs the dialog through the child-dialog seam; QDialog::Accepted after OK
    // with valid input.
    int RunDialog(SMTPStructTag& record, const SMTPStructList& list, const LanguageClass& language);
};
