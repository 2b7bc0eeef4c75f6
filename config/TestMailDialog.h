// The dialog that sends one test mail through a chosen SMTP server, with an automatic subject
// and text, and keeps the sender and recipient addresses used before in the configuration
// file's section "SMTPTest".
#pragma once

#include <QDialog>
#include <string>

#include "config/ConnectionProbe.h"
#include "config/DialogTemplate.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;

class TestMailDialog : public QDialog {
    Q_OBJECT
  public:
    TestMailDialog(const DialogUnits& units, ProbeFactory probes = RealProbeFactory(), QWidget* parent = nullptr);
    ~TestMailDialog() override;

    // Offers the servers of `servers` (the configuration's, with their passwords) and the
    // history of `configFile`; runs the dialog through the child-dialog seam. Without any
    // server it tells so ("Es sind keine SMTP-Server konfiguriert") and does not open.
    int RunDialog(const SMTPStructList& servers, const std::string& configFile, const LanguageClass& language);
};
