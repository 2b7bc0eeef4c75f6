// Dialog templates as tables in the code: each row names a control by its id, kind,
// rectangle in dialog units, text and flags. No widget is needed to read a table, so layout
// rules are tested on the tables themselves; config/kit/DialogTemplate.h builds them.
#pragma once

#include <cstdint>
#include <span>

#include "config/kit/ResizeLayout.h"

enum class ControlKind {
    PushButton,
    CheckBox,
    RadioButton,
    GroupBox,
    Static,
    Icon,  // a static showing the program's icon
    Edit,
    DropDownList,   // combo box without an edit field
    DropDownCombo,  // combo box with an edit field
    ListBox,
    ReportList,  // rows of columns, whole rows selected
    UpDown,      // steps the number in the control before it in the table (its buddy)
    ProgressBar,
    TabControl,
};

// Control flags; each applies to the kinds named.
constexpr uint32_t kCtlDefault = 0x0001;      // push button: pressed by Enter
constexpr uint32_t kCtlHidden = 0x0002;       // any
constexpr uint32_t kCtlDisabled = 0x0004;     // any
constexpr uint32_t kCtlSunken = 0x0008;       // static: sunken edge
constexpr uint32_t kCtlPassword = 0x0010;     // edit
constexpr uint32_t kCtlMultiLine = 0x0020;    // edit
constexpr uint32_t kCtlReadOnly = 0x0040;     // edit
constexpr uint32_t kCtlSorted = 0x0080;       // combo boxes, list box: items added in sorted order
constexpr uint32_t kCtlMultiColumn = 0x0100;  // list box: items flow into columns
// List box, report list: several items selected with Shift and Ctrl.
constexpr uint32_t kCtlExtendedSel = 0x0200;
constexpr uint32_t kCtlGroupStart = 0x0400;  // radio button: starts a new group of exclusive buttons
constexpr uint32_t kCtlColoured = 0x0800;    // report list: rows coloured by their markers (ColoredList)
constexpr uint32_t kCtlPageTabs = 0x1000;    // tab control: pages change only by a click (TabControl)

struct ControlTemplate {
    int id;  // -1: a static nobody addresses; it gets no object name
    ControlKind kind;
    int x;
    int y;
    int width;
    int height;  // of a combo box: the height of its open list
    const char* text;
    uint32_t flags = 0;
};

// How a window made from a template takes its size.
enum class DialogFrame {
    Fixed,       // fixed size; the title bar holds only the close box
    Resizable,   // a dialog that can be resized and maximised, with a size grip
    MainWindow,  // a top-level window that can also be minimised, with a size grip
};

// A whole window: its caption (UTF-8), font, size in dialog units, controls and, for a
// resizable frame, how the controls follow its size.
struct DialogTemplate {
    const char* caption;
    const char* fontFace;
    int fontSize;
    int width;
    int height;
    std::span<const ControlTemplate> controls;
    std::span<const ResizeMapEntry> resizeMap = {};
    DialogFrame frame = DialogFrame::Fixed;
};
