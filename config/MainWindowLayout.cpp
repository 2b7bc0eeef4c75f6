#include "config/MainWindowLayout.h"

namespace {

const ControlTemplate kMainWindowControls[] = {
    {-1, ControlKind::Static, 7, 21, 27, 8, "Ansicht:"},
    {kMainView, ControlKind::DropDownList, 36, 19, 120, 236, ""},
    // Wider than the original 80, so that "yymmdd - dd.mm.yy" shows whole in our fonts.
    {kMainDayLog, ControlKind::DropDownList, 160, 19, 96, 395, "", kCtlSorted | kCtlHidden},
    {kMainProgress, ControlKind::ProgressBar, 370, 19, 100, 10, "", kCtlHidden},
    {kMainServiceStatus, ControlKind::Static, 473, 19, 120, 10, "Status: Aktiv", kCtlSunken},
    {kMainList, ControlKind::ReportList, 7, 34, 586, 316, "", kCtlColoured},
    {kMainStartService, ControlKind::PushButton, 7, 353, 60, 14, "Dienst &Starten"},
    {kMainStopService, ControlKind::PushButton, 69, 353, 60, 14, "Dienst S&toppen", kCtlDisabled},
    {kMainFetchNow, ControlKind::PushButton, 131, 353, 60, 14, "&Jetzt abrufen"},
    {kMainSendNow, ControlKind::PushButton, 193, 353, 60, 14, "J&etzt senden"},
    {kMainConfiguration, ControlKind::PushButton, 255, 353, 60, 14, "&Konfiguration..."},
    {kMainManual, ControlKind::PushButton, 317, 353, 50, 14, "&Handbuch..."},
    {kMainFeedback, ControlKind::PushButton, 374, 353, 50, 14, "&Feedback..."},
    {kMainAbout, ControlKind::PushButton, 426, 353, 50, 14, "Inf&o..."},
    {kMainFollowLog, ControlKind::CheckBox, 528, 355, 65, 10, "&Protokoll folgen"},
};

// The bottom row moves down with the window's lower edge, the status line and the progress bar
// with its right edge; the list takes the rest.
const ResizeMapEntry kMainWindowResizeMap[] = {
    {kMainList, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {kMainFollowLog, RESIZE_MOVE_X | RESIZE_MOVE_Y},
    {kMainConfiguration, RESIZE_MOVE_Y},
    {kMainSendNow, RESIZE_MOVE_Y},
    {kMainFetchNow, RESIZE_MOVE_Y},
    {kMainStopService, RESIZE_MOVE_Y},
    {kMainStartService, RESIZE_MOVE_Y},
    {kMainFeedback, RESIZE_MOVE_Y},
    {kMainServiceStatus, RESIZE_MOVE_X},
    {kMainProgress, RESIZE_MOVE_X},
    {kMainManual, RESIZE_MOVE_Y},
    {kMainAbout, RESIZE_MOVE_Y},
    {-1, 0},
};

}  // namespace

const DialogTemplate kMainWindowTemplate = {
    "", "Tahoma", 8, 600, 387, kMainWindowControls, kMainWindowResizeMap, DialogFrame::MainWindow};
