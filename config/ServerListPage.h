// The configuration dialog's page of mailboxes and SMTP servers. It owns both lists, which the
// dialog reads with every entry and writes on OK; its buttons add, copy, delete, edit and
// switch entries, choose the default server and open the test mail.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigPage.h"
#include "config/kit/DialogTemplate.h"
#include "config/kit/TabControl.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;
class QLabel;
namespace platform {
class IniSnapshot;
}
class QTreeWidget;

class ServerListPage : public ConfigPage {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kPOPList = 1115,
        kPOPCounter = 1044,
        kAddPOP = 1041,
        kCopyPOP = 1015,
        kDeletePOP = 1042,
        kEditPOP = 1043,
        kActivatePOP = 1001,
        kDeactivatePOP = 1002,
        kSMTPList = 1005,
        kSMTPCounter = 1045,
        kAddSMTP = 1046,
        kCopySMTP = 1016,
        kDeleteSMTP = 1047,
        kEditSMTP = 1048,
        kDefaultSMTP = 1049,
        kActivateSMTP = 1003,
        kDeactivateSMTP = 1006,
        kTestMail = 1014,
        kPOPGroup = 1169,
        kSMTPGroup = 1170,
    };

    // Texts from `language`; new and copied records take their ids from `settings.NextID`.
    // The test mail keeps its history in `configFile`.
    ServerListPage(const LanguageClass& language, ConfigStructTag& settings, const DialogUnits& units,
                   std::string configFile, QWidget* parent = nullptr);

    // The page's template, for TabControl::AddTab.
    static PageTemplate Template();

    // In configuration order; owned by the page.
    POPStructList& Mailboxes() { return mailboxes_; }
    const POPStructList& Mailboxes() const { return mailboxes_; }
    SMTPStructList& Servers() { return servers_; }
    const SMTPStructList& Servers() const { return servers_; }

    // The counters under the two lists and the buttons that depend on the selection.
    void UpdatePOPCount();
    void UpdateSMTPCount();
    // Rebuild a list from its records: no row is selected afterwards, and the first visible
    // row stays the one shown before.
    void FillPOPList();
    void FillSMTPList();

    // "<count> von unbegrenzt <unit>".
    static QString FormatEntryCount(int count, const QString& unit);
    // Makes the first server the default (and tells so) when none is.
    void EnsureDefaultSMTP();

    // The button handlers; the buttons and double clicks call them.
    void OnAddPOP();
    void OnCopyPOP();
    void OnDeletePOP();
    void OnEditPOP();
    void OnActivatePOP(bool active);
    void OnAddSMTP();
    void OnCopySMTP();
    void OnDeleteSMTP();
    void OnEditSMTP();
    void OnActivateSMTP(bool active);
    void OnDefaultSMTP();
    void OnTestMail();

    // The version of the configuration file the dialog shows: the test mail's writes follow
    // it, so they do not count as another writer's change (null: not followed).
    void FollowConfigVersion(platform::IniSnapshot* version) { configVersion_ = version; }

  protected:
    void InitPage() override;

  private:
    // The ids of the selected rows of `list`, in row order.
    static std::vector<int> SelectedIds(const QTreeWidget* list);
    QString Text(int code) const;
    void Tell(const QString& text);
    // Refills a list through `fill` after a change to its records, then tells the text
    // `errorCode` when a selected record was not found.
    void ShowChange(void (ServerListPage::*fill)(), bool found, int errorCode);

    const LanguageClass& language_;
    ConfigStructTag& settings_;
    DialogUnits units_;
    std::string configFile_;
    platform::IniSnapshot* configVersion_ = nullptr;
    POPStructList mailboxes_;
    SMTPStructList servers_;
    QTreeWidget* popList_ = nullptr;
    QTreeWidget* smtpList_ = nullptr;
};
