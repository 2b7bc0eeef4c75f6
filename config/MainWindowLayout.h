// The main window's template: its control ids, controls, size and how the controls follow its
// size. No widget needed, so the layout rules are tested exactly without a window.
#pragma once

#include "config/kit/DialogTable.h"

// The main window's control ids.
enum MainWindowId : int {
    kMainView = 1156,
    kMainDayLog = 1163,
    kMainProgress = 1114,
    kMainServiceStatus = 1029,
    kMainList = 1000,
    kMainStartService = 1026,
    kMainStopService = 1027,
    kMainFetchNow = 1005,
    kMainSendNow = 1006,
    kMainConfiguration = 1028,
    kMainManual = 1159,
    kMainFeedback = 1003,
    kMainAbout = 1199,
    kMainFollowLog = 1010,
};

// No hidden buttons: a button nobody can see has no place here. "Inf&o..." (kMainAbout) opens
// the about box, for want of a system menu on Linux; in the resize map it stands in for the
// system menu entry. The caption is set when the window starts, from the language file.
extern const DialogTemplate kMainWindowTemplate;
