// The main window's control ids and how its controls follow its size; no widget needed, so the
// layout rules are tested exactly without a window.
#pragma once

#include "config/kit/ResizeLayout.h"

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

// The main window's map; button 1199 ("Info...") stands in for the system menu entry.
extern const ResizeMapEntry kMainWindowResizeMap[13];
