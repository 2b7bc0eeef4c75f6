// The configuration dialog's page of general settings: every setting of the fixed sections
// but the attachments. The page holds no copy of them: the dialog shows its settings record
// here when it opens and reads them back on OK; the page only keeps dependent fields enabled.
#pragma once

#include "config/ConfigPage.h"
#include "config/kit/TabControl.h"
#include "foundation/ConfigRecords.h"

class GeneralPage : public ConfigPage {
    Q_OBJECT
  public:
    explicit GeneralPage(QWidget* parent = nullptr);

    // The page's template, for TabControl::AddTab.
    static PageTemplate Template();

    // Every setting of `settings` into its control: texts as they are, numbers as decimal
    // text, flags ticked for 1, the event log's level as its entry; the captions that name the
    // maker's report address take it from `settings`. Then UpdateControlStates.
    void ShowSettings(const ConfigStructTag& settings);
    // The controls back into `settings`: a number is the leading decimal number of its field
    // (none gives 0), no range is enforced; a flag the box could not show (neither 0 nor 1)
    // stays as it was until the box is changed. Settings without a control keep their values.
    void ReadSettings(ConfigStructTag& settings) const;

    // The day fields follow their "delete" boxes, the start delay its box.
    void UpdateControlStates();

  protected:
    void InitPage() override;
};
