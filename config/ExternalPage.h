// The configuration dialog's page of external programs and unsafe attachments: the list of
// programs the service runs for every mail, and the handling of unsafe attachments with the
// extensions that count as unsafe.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigPage.h"
#include "config/kit/TabControl.h"
#include "foundation/ConfigRecords.h"

class LanguageClass;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTreeWidget;

class ExternalPage : public ConfigPage {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template.
    enum Id : int {
        kList = 1116,
        kStatus = 1117,
        kAddExtern = 1118,
        kCopyExtern = 1005,
        kDeleteExtern = 1119,
        kEditExtern = 1120,
        kActivate = 1003,
        kDeactivate = 1004,
        kHandling = 1040,
        kExtensions = 1056,
        kExtension = 1048,
        kAddExtension = 1001,
        kDeleteExtension = 1002,
    };

    // Texts from `language`; new and copied programs take their ids from `settings.NextID`.
    ExternalPage(const LanguageClass& language, ConfigStructTag& settings, const DialogUnits& units,
                 QWidget* parent = nullptr);

    // The page's template, for TabControl::AddTab.
    static PageTemplate Template();

    // The programs in configuration order; owned by the page.
    ExternStructList& Programs() { return programs_; }
    const ExternStructList& Programs() const { return programs_; }

    // Rebuilds the list from Programs(); no row is selected afterwards.
    void FillExternList();
    void UpdateControlStates();

    // The attachment handling ("Type") and the unsafe extensions ("List") of `settings`
    // shown, and read back in the form the file stores.
    void ShowAttachments(const ConfigStructTag& settings);
    void ReadAttachments(ConfigStructTag& settings) const;

    // The button handlers; the buttons call them.
    void OnAddExtern();
    void OnCopyExtern();
    void OnDeleteExtern();
    void OnEditExtern();
    void OnActivateExtern(bool active);
    void OnAddExtension();
    void OnDeleteExtensions();

  protected:
    void InitPage() override;

  private:
    // The ids of the selected rows, in row order.
    std::vector<int> SelectedIds() const;
    std::vector<std::string> Extensions() const;
    void ShowError(int code);

    const LanguageClass& language_;
    ConfigStructTag& settings_;
    DialogUnits units_;
    ExternStructList programs_;
    QTreeWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QComboBox* handling_ = nullptr;
    QListWidget* extensions_ = nullptr;
    QLineEdit* extension_ = nullptr;
};
