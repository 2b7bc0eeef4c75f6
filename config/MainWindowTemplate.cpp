/*
 * Lists the main window's fifteen controls as template rows, each with id, kind, x, y, width,
 * height, caption and optional flags, in dialog units of the Tahoma 8 font that the header
 * declares.
 */
#include "config/MainWindowTemplate.h"

// The ids are the MainWindowId values written as numbers, for example 1156 is kMainView, 1000
// kMainList and 1199 kMainAbout; the bound of 15 must match both the row count and the header's
// declaration.
const ControlTemplate kMainWindowTemplate[15] = {
    {-1, ControlKind::Static, 7, 21, 27, 8, "Ansicht:"},
    {1156, ControlKind::DropDownList, 36, 19, 120, 236, ""},
    // Wider than the original 80, so that "yymmdd - dd.mm.yy" shows whole in our fonts.
    {1163, ControlKind::DropDownList, 160, 19, 96, 395, "", kCtlSorted | kCtlHidden},
    {1114, ControlKind::ProgressBar, 370, 19, 100, 10, "", kCtlHidden},
    {1029, ControlKind::Static, 473, 19, 120, 10, "Status: Aktiv", kCtlSunken},
    {1000, ControlKind::ReportList, 7, 34, 586, 316, "", kCtlColoured},
    {1026, ControlKind::PushButton, 7, 353, 60, 14, "Dienst &Starten"},
    {1027, ControlKind::PushButton, 69, 353, 60, 14, "Dienst S&toppen", kCtlDisabled},
    {1005, ControlKind::PushButton, 131, 353, 60, 14, "&Jetzt abrufen"},
    {1006, ControlKind::PushButton, 193, 353, 60, 14, "J&etzt senden"},
    {1028, ControlKind::PushButton, 255, 353, 60, 14, "&Konfiguration..."},
    {1159, ControlKind::PushButton, 317, 353, 50, 14, "&Handbuch..."},
    {1003, ControlKind::PushButton, 374, 353, 50, 14, "&Feedback..."},
    {1199, ControlKind::PushButton, 426, 353, 50, 14, "Inf&o..."},
    {1010, ControlKind::CheckBox, 528, 355, 65, 10, "&Protokoll folgen"},
};
