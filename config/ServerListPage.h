// The configuration dialog's page of mailboxes and SMTP servers. It owns both lists, which the
// dialog reads with every entry and writes on OK; for now the page shows only how many
// entries each list holds.
#pragma once

#include "config/ConfigPage.h"
#include "config/TabControl.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;

class ServerListPage : public ConfigPage {
    Q_OBJECT
  public:
    // Texts from `language`; new records take their ids from `settings.NextID`.
    ServerListPage(const LanguageClass& language, ConfigStructTag& settings, QWidget* parent = nullptr);

    // The page's template, for TabControl::AddTab.
    static PageTemplate Template();

    // In configuration order; owned by the page.
    POPStructList& Mailboxes() { return mailboxes_; }
    const POPStructList& Mailboxes() const { return mailboxes_; }
    SMTPStructList& Servers() { return servers_; }
    const SMTPStructList& Servers() const { return servers_; }

    // The counters under the two lists.
    void UpdatePOPCount();
    void UpdateSMTPCount();

  private:
    const LanguageClass& language_;
    ConfigStructTag& settings_;
    POPStructList mailboxes_;
    SMTPStructList servers_;
};
