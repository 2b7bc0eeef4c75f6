/*
 * Turns dialog tables into Qt widgets. BuildDialog sets the window's frame, caption and font, then
 * hands the control rows to BuildControls, which makes each control with MakeControl, places it by
 * converting dialog units to pixels and records it by id. The table's order matters: consecutive
 * radio buttons share a group until one starts a new one, and an up-down control takes the control
 * just before it as its buddy. Sorted combo and list boxes only carry a property; AddComboString
 * and AddListString read it and insert each item at its case-insensitive place.
 */
#include "config/kit/DialogTemplate.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>

#include "config/kit/ColoredList.h"
#include "config/kit/ResizeLayout.h"
#include "config/kit/TabControl.h"
#include "config/kit/UpDownControl.h"
#include "config/kit/WindowControls.h"

namespace {

// Without a width of its own in the template, an up-down control is as wide as a scroll bar.
constexpr int kDefaultUpDownWidth = 16;

// Set on every combo box and list box by MakeControl; the add functions below read it, since Qt
// itself is never asked to sort these controls.
const char* const kSortedProperty = "zorvanSorted";

// `radioGroup` lives across the calls of one BuildControls pass, so a radio button joins the group
// of the radio buttons before it unless it is the first or carries kCtlGroupStart.
QWidget* MakeControl(QWidget* parent, const ControlTemplate& control, QButtonGroup*& radioGroup) {
    // A row without text gives an empty caption.
    const QString text = QString::fromUtf8(control.text ? control.text : "");
    const uint32_t flags = control.flags;
    switch (control.kind) {
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, parent);
            button->setDefault(flags & kCtlDefault);
            return button;
        }
        case ControlKind::CheckBox:
            return new QCheckBox(text, parent);
        case ControlKind::RadioButton: {
            auto* button = new QRadioButton(text, parent);
            // Exclusive within its group only, not among all radio buttons of the dialog.
            if (!radioGroup || (flags & kCtlGroupStart)) radioGroup = new QButtonGroup(parent);
            radioGroup->addButton(button);
            return button;
        }
        case ControlKind::GroupBox: {
            // Tables list a frame after the fields it frames; it never takes their clicks.
            auto* group = new QGroupBox(text, parent);
            group->setAttribute(Qt::WA_TransparentForMouseEvents);
            return group;
        }
        case ControlKind::Static: {
            auto* label = new QLabel(parent);
            label->setTextFormat(Qt::PlainText);
            label->setText(text);
            if (flags & kCtlSunken) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            return label;
        }
        case ControlKind::Icon: {
            auto* label = new QLabel(parent);
            const QIcon icon = QApplication::windowIcon();
            // Without an application icon the label stays empty.
            if (!icon.isNull()) label->setPixmap(icon.pixmap(32, 32));
            return label;
        }
        case ControlKind::Edit: {
            // A multi-line edit becomes a QPlainTextEdit, so kCtlPassword takes effect only on
            // single-line edits.
            if (flags & kCtlMultiLine) {
                auto* edit = new QPlainTextEdit(parent);
                edit->setPlainText(text);
                edit->setReadOnly(flags & kCtlReadOnly);
                return edit;
            }
            auto* edit = new QLineEdit(text, parent);
            if (flags & kCtlPassword) edit->setEchoMode(QLineEdit::Password);
            edit->setReadOnly(flags & kCtlReadOnly);
            return edit;
        }
        case ControlKind::DropDownList:
        case ControlKind::DropDownCombo: {
            auto* combo = new QComboBox(parent);
            combo->setEditable(control.kind == ControlKind::DropDownCombo);
            // Items are added by the dialog; a user's entry is taken by the dialog, not inserted.
            if (combo->isEditable()) combo->setInsertPolicy(QComboBox::NoInsert);
            // Only recorded here; AddComboString does the sorting when items come.
            combo->setProperty(kSortedProperty, bool(flags & kCtlSorted));
            return combo;
        }
        case ControlKind::ListBox: {
            auto* list = new QListWidget(parent);
            list->setProperty(kSortedProperty, bool(flags & kCtlSorted));
            list->setSelectionMode((flags & kCtlExtendedSel) ? QAbstractItemView::ExtendedSelection
                                                             : QAbstractItemView::SingleSelection);
            // Items run down a column and wrap into the next one, and are laid out again when the
            // list is resized.
            if (flags & kCtlMultiColumn) {
                list->setFlow(QListView::TopToBottom);
                list->setWrapping(true);
                list->setResizeMode(QListView::Adjust);
            }
            return list;
        }
        case ControlKind::ReportList: {
            QTreeView* list;
            // A coloured list is a ColoredList with its ListRows model; any other report list is a
            // QTreeWidget whose one header title is cleared until the dialog sets its columns.
            if (flags & kCtlColoured) {
                list = new ColoredList(parent);
            } else {
                auto* items = new QTreeWidget(parent);
                items->headerItem()->setText(0, QString());  // the dialog sets its columns
                list = items;
            }
            list->setRootIsDecorated(false);
            list->setItemsExpandable(false);
            list->setUniformRowHeights(true);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            list->setSelectionMode((flags & kCtlExtendedSel) ? QAbstractItemView::ExtendedSelection
                                                             : QAbstractItemView::SingleSelection);
            // Headers do not sort on a click, and the last column is not stretched, so each column
            // keeps the width it is given.
            list->header()->setSectionsClickable(false);
            list->header()->setStretchLastSection(false);
            HideHorizontalBarWhileEmpty(list);
            return list;
        }
        case ControlKind::UpDown:
            return new UpDownControl(parent);
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(parent);
            // A percentage bar that starts empty.
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            return bar;
        }
        case ControlKind::TabControl:
            // kCtlPageTabs chooses TabControl; otherwise a plain QTabWidget.
            if (flags & kCtlPageTabs) return new TabControl(false, parent);
            return new QTabWidget(parent);
    }
    return nullptr;
}

// Every frame has a title, system menu and close box. Fixed falls through to a plain dialog,
// Resizable adds a maximise box, and MainWindow is a top-level window with both minimise and
// maximise.
Qt::WindowFlags FrameFlags(DialogFrame frame) {
    const Qt::WindowFlags title = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    switch (frame) {
        case DialogFrame::Fixed:
            break;
        case DialogFrame::Resizable:
            return Qt::Dialog | title | Qt::WindowMaximizeButtonHint;
        case DialogFrame::MainWindow:
            return Qt::Window | title | Qt::WindowMinMaxButtonsHint;
    }
    return Qt::Dialog | title;
}

// Where an item goes in a sorted control: after every item that is not greater, ignoring case.
template <class TextAt>
int SortedPosition(int count, const QString& text, TextAt textAt) {
    // A linear scan that steps past equal items, so a new item goes after its equals: with "a",
    // "B", "c", inserting "b" passes "a" and "B" (equal ignoring case) and stops at "c", giving
    // position 2.
    int position = 0;
    while (position < count && QString::compare(textAt(position), text, Qt::CaseInsensitive) <= 0) ++position;
    return position;
}

}  // namespace

// letters / 26 is twice the average, rounded down, and (x + 1) / 2 rounds it to the nearest: a
// 377-pixel run gives 14, then 7 (the true mean is 7.25); a 390-pixel run gives 15, then 8.
DialogUnits MeasureDialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The average of the 52 letters, rounded.
    return DialogUnits{(letters / 26 + 1) / 2, metrics.height()};
}

// A horizontal unit is a quarter of the average letter width, a vertical one an eighth of the line
// height. Right and bottom come from the far edge and are then subtracted, so controls that meet
// in units also meet in pixels. With an average width of 7, x 8 and width 40 give left 14 and
// right 84: 70 pixels wide.
QRect DialogRectToPixels(const DialogUnits& units, int x, int y, int width, int height) {
    const int left = MulDiv(x, units.averageWidth, 4);
    const int top = MulDiv(y, units.height, 8);
    const int right = MulDiv(x + width, units.averageWidth, 4);
    const int bottom = MulDiv(y + height, units.height, 8);
    return QRect(left, top, right - left, bottom - top);
}

QSize DialogSizeToPixels(const DialogUnits& units, int width, int height) {
    return DialogRectToPixels(units, 0, 0, width, height).size();
}

// These two faces stand for the application's own font at the template's size; any other face is
// asked for by name.
QFont TemplateFont(std::string_view face, int pointSize) {
    if (face == "Tahoma" || face == "MS Shell Dlg") {
        QFont font = QApplication::font();
        font.setPointSize(pointSize);
        return font;
    }
    return QFont(QString::fromUtf8(face.data(), qsizetype(face.size())), pointSize);
}

// nullptr for an id that is not in the table, including -1.
QWidget* DialogControls::Get(int id) const {
    const auto found = byId.find(id);
    return found == byId.end() ? nullptr : found->second;
}

DialogUnits TemplateUnits(const DialogTemplate& dialogTemplate) {
    return MeasureDialogUnits(TemplateFont(dialogTemplate.fontFace, dialogTemplate.fontSize));
}

// The font is set before the controls are made, so they inherit it and a combo box's measured
// height is taken in that font.
DialogControls BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate, const DialogUnits& units) {
    dialog->setWindowFlags(FrameFlags(dialogTemplate.frame));
    dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    dialog->setFont(TemplateFont(dialogTemplate.fontFace, dialogTemplate.fontSize));
    DialogControls controls = BuildControls(dialog, dialogTemplate.controls, units);
    const QSize size = DialogSizeToPixels(units, dialogTemplate.width, dialogTemplate.height);
    // A fixed frame cannot be resized; the others only start at the template's size.
    if (dialogTemplate.frame == DialogFrame::Fixed)
        dialog->setFixedSize(size);
    else
        dialog->resize(size);
    return controls;
}

// `previous` is the widget made just before, kept for an up-down control's buddy; if it is not a
// QLineEdit, the buddy is null.
DialogControls BuildControls(QWidget* parent, std::span<const ControlTemplate> controls,
                             const DialogUnits& units) {
    DialogControls made;
    QButtonGroup* radioGroup = nullptr;
    QWidget* previous = nullptr;
    for (const ControlTemplate& control : controls) {
        QWidget* widget = MakeControl(parent, control, radioGroup);
        QRect place = DialogRectToPixels(units, control.x, control.y, control.width, control.height);
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // With a closed height of 24 and a template height of 150 pixels, (150 − 24) / 24
            // gives 5 visible items; both max(1, …) guard against zero.
            const int closed = combo->sizeHint().height();
            // The template's height is that of the open list: as many items as fit below the box.
            combo->setMaxVisibleItems(std::max(1, (place.height() - closed) / std::max(1, closed)));
            place.setHeight(closed);
        }
        // The default width is in pixels, not dialog units.
        if (control.kind == ControlKind::UpDown && place.width() <= 0) place.setWidth(kDefaultUpDownWidth);
        widget->setGeometry(place);
        if (auto* upDown = qobject_cast<UpDownControl*>(widget))
            upDown->SetBuddy(qobject_cast<QLineEdit*>(previous));
        // Below every other control, whatever its place in the table: a frame only paints.
        if (control.kind == ControlKind::GroupBox) widget->lower();
        if (control.flags & kCtlHidden) widget->setHidden(true);
        if (control.flags & kCtlDisabled) widget->setEnabled(false);
        if (control.id != -1) {
            // Id 1001 gives the object name "c1001".
            widget->setObjectName(QStringLiteral("c%1").arg(control.id));
            made.byId[control.id] = widget;
        }
        previous = widget;
    }
    return made;
}

// Returns the index the item was inserted at: the end for an unsorted box.
int AddComboString(QComboBox* combo, const QString& text) {
    int position = combo->count();
    if (combo->property(kSortedProperty).toBool())
        position = SortedPosition(combo->count(), text, [combo](int i) { return combo->itemText(i); });
    combo->insertItem(position, text);
    return position;
}

// Same placement as AddComboString, for a list box.
int AddListString(QListWidget* list, const QString& text) {
    int position = list->count();
    if (list->property(kSortedProperty).toBool())
        position = SortedPosition(list->count(), text, [list](int i) { return list->item(i)->text(); });
    list->insertItem(position, text);
    return position;
}
