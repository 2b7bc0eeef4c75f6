// Dialog templates as tables in the code: each row names a control by its id, kind,
// rectangle in dialog units, text and flags, and one builder turns a table into widgets
// named "c" + id, so that the table, the code and the tests read side by side.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

class QComboBox;
class QDialog;
class QListWidget;
class QWidget;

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

// The dialog base units of a font: the average width of "A".."Z" and "a".."z" and the height,
// in pixels. One horizontal dialog unit is a quarter of the width, one vertical an eighth of
// the height.
struct DialogUnits {
    int averageWidth;
    int height;
};

DialogUnits MeasureDialogUnits(const QFont& font);

// A template rectangle in pixels; each edge is converted alone, as the dialog manager does.
QRect DialogRectToPixels(const DialogUnits& units, int x, int y, int width, int height);
QSize DialogSizeToPixels(const DialogUnits& units, int width, int height);

// The font of a template: "Tahoma" and "MS Shell Dlg" are the application's sans font.
QFont TemplateFont(std::string_view face, int pointSize);

// The widgets one template made, by control id (statics with id -1 are not listed).
class DialogControls {
  public:
    QWidget* Get(int id) const;  // nullptr when the template has no such control
    template <class T>
    T* As(int id) const {
        return qobject_cast<T*>(Get(id));
    }
    std::map<int, QWidget*> byId;
};

// Makes the controls of `controls` as children of `parent` and places them by `units`. A combo
// box takes its own closed height at the template's position and width. Texts of statics,
// buttons and group boxes show as plain text, never as markup. A group box lies below every
// other control and takes no clicks, wherever the table lists it. Signals are not connected:
// a dialog connects the ones a user's action gives (activated, clicked).
DialogControls BuildControls(QWidget* parent, std::span<const ControlTemplate> controls,
                             const DialogUnits& units);

// A whole fixed-size dialog: its caption (UTF-8), font, size in dialog units and controls.
struct DialogTemplate {
    const char* caption;
    const char* fontFace;
    int fontSize;
    int width;
    int height;
    std::span<const ControlTemplate> controls;
};

// Gives `dialog` the caption, font, controls and fixed size of `dialogTemplate`, with a title
// bar holding only the close box.
DialogControls BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate, const DialogUnits& units);

// Adds an item to a combo box or list box; one made with kCtlSorted keeps its items in
// order without regard to case, a new item after its equals.
int AddComboString(QComboBox* combo, const QString& text);
int AddListString(QListWidget* list, const QString& text);
