// The main window's template: its controls and its size in dialog units.
#pragma once

#include "config/kit/DialogTemplate.h"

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

constexpr int kMainWindowWidth = 600;
constexpr int kMainWindowHeight = 387;
constexpr const char* kMainWindowFont = "Tahoma";
constexpr int kMainWindowFontSize = 8;

// No hidden buttons: a button nobody can see has no place here. "Inf&o..." (1199) opens the
// about box, for want of a system menu on Linux.
extern const ControlTemplate kMainWindowTemplate[15];
