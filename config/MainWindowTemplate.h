// The main window's template: its controls and its size in dialog units.
#pragma once

#include "config/MainWindowLayout.h"
#include "config/kit/DialogTemplate.h"

constexpr int kMainWindowWidth = 600;
constexpr int kMainWindowHeight = 387;
constexpr const char* kMainWindowFont = "Tahoma";
constexpr int kMainWindowFontSize = 8;

// No hidden buttons: a button nobody can see has no place here. "Inf&o..." (1199) opens the
// about box, for want of a system menu on Linux.
extern const ControlTemplate kMainWindowTemplate[15];
