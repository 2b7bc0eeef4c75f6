// The main window's template: its controls and its size in dialog units.
#pragma once

#include "config/DialogTemplate.h"

constexpr int kMainWindowWidth = 600;
constexpr int kMainWindowHeight = 387;
constexpr const char* kMainWindowFont = "Tahoma";
constexpr int kMainWindowFontSize = 8;

// The two hidden buttons of the original window and the dialog behind them are left out:
// they were never shown. "Inf&o..." (1199) opens the about box that a system menu held.
extern const ControlTemplate kMainWindowTemplate[15];
