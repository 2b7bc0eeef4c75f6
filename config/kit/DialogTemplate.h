// The builder of dialog templates (config/kit/DialogTable.h): it turns a table into widgets
// named "c" + id, so that the table, the code and the tests read side by side.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <map>
#include <span>
#include <string_view>

#include "config/kit/DialogTable.h"

class QComboBox;
class QDialog;
class QListWidget;
class QWidget;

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

// The dialog units of a template's font.
DialogUnits TemplateUnits(const DialogTemplate& dialogTemplate);

// Gives `dialog` the caption, font, controls and size of `dialogTemplate`, with the title bar
// of its frame; a fixed frame keeps that size. A resizable frame takes its resize map through
// ResizableDialog::BuildWindow.
DialogControls BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate, const DialogUnits& units);

// Adds an item to a combo box or list box; one made with kCtlSorted keeps its items in
// order without regard to case, a new item after its equals.
int AddComboString(QComboBox* combo, const QString& text);
int AddListString(QListWidget* list, const QString& text);
