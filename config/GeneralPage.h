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
    // The controls' ids in the page's template; each up-down control ("Spin") steps the field before it.
    enum Id : int {
        kReceiveInterval = 1045,
        kReceiveIntervalSpin = 1020,
        kReceiveMaxTry = 1047,
        kReceiveMaxTrySpin = 1021,
        kMaxSize = 1049,
        kMaxSizeSpin = 1024,
        kMaxNumber = 1050,
        kMaxNumberSpin = 1025,
        kHeader = 1012,
        kSendInterval = 1046,
        kSendIntervalSpin = 1022,
        kSendMaxTry = 1048,
        kSendMaxTrySpin = 1023,
        kConnectTimeOut = 1051,
        kConnectTimeOutSpin = 1026,
        kTransferTimeOut = 1052,
        kTransferTimeOutSpin = 1027,
        kCatchall = 1008,
        kPostmaster = 1007,
        kArchiveZip = 1106,
        kStatistic = 1109,
        // The report address ends these two captions.
        kStatisticToMaker = 1110,
        kCrashToMaker = 1112,
        kGlobalDebug = 1129,
        kSessionDebug = 1130,
        kAddInfoToHeader = 1131,
        kStartDelayEnabled = 1136,
        kStartDelay = 1132,
        kStartDelaySpin = 1135,
        kInformDelayMailbox = 1144,
        kInformDelayMailboxSpin = 1146,
        kInformDelaySmtp = 1147,
        kInformDelaySmtpSpin = 1148,
        kOldMailDelete = 1166,
        kOldMailDeleteDays = 1167,
        kOldMailDeleteDaysSpin = 1009,
        kOldLogsZip = 1108,
        kOldLogsDelete = 1107,
        kOldLogsDeleteDays = 1011,
        kOldLogsDeleteDaysSpin = 1015,
        kEventLogLevel = 1175,
    };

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
