// Small routines on list, combo and focus that the dialogs share, and the two input checks
// that tell the user which field still needs a value.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"

class LanguageClass;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

// The caption of a message box that names none, as the desktop's own boxes show it.
inline const QString kDefaultCaption = QStringLiteral("Fehler");

// What the user reads when the configuration file exists but cannot be read: the program
// then never takes the defaults for the configuration.
QString UnreadableConfigurationText(const std::string& fileName, const std::string& reason);

// Sizes every column to its contents; a column then narrower than 30 pixels becomes 60 wide,
// so that an empty column can still be grabbed. No column is narrower than its title.
void AutoSizeColumns(QTreeView* list);

// The list shows no horizontal scroll bar while it has no rows, however wide its columns are:
// there is nothing to scroll to. With rows the bar comes back as they need it.
void HideHorizontalBarWhileEmpty(QTreeView* list);

// Appends a row with `texts` in column order (missing columns stay empty) and `itemData`,
// read back by ListRowData. With `autoSize` the columns are then sized by AutoSizeColumns.
// Returns the row's index.
int AddListRow(QTreeWidget* list, bool autoSize, int64_t itemData, const QStringList& texts);
int64_t ListRowData(const QTreeWidgetItem* row);
// The item data of the selected rows, in row order.
std::vector<int64_t> SelectedRowData(const QTreeWidget* list);

// Adds a non-empty `text` unless the combo box holds it already, whatever its letter case.
void AddComboStringUnique(QComboBox* combo, const QString& text);

// The file's text widths in bytes, less the terminating byte of the original fixed fields.
inline constexpr int kTextFieldBytes = int(kTextWidth) - 1;
inline constexpr int kListFieldBytes = int(kListWidth) - 1;

// The description of a copied record: " Kopie" appended, cut to the file's text width, never
// inside a character.
std::string CopyDescription(const std::string& description);
// The longest start of `text` within `maxBytes` in UTF-8, never half a character.
QString FitTextBytes(const QString& text, int maxBytes);

// The field takes no input that would make its text longer than `maxBytes` in UTF-8 (the
// file's widths count bytes), so nothing is cut inside a character when it is saved. For an
// editable combo box, its edit field.
void LimitTextBytes(QLineEdit* field, int maxBytes);
void LimitTextBytes(QComboBox* combo, int maxBytes);

// A drop-down list showing the entry `value`; a value without an entry leaves it without a
// selection, and ComboValue then gives back that same value, never -1.
void SetComboValue(QComboBox* combo, int value);
// The selected entry's index, or the value given to SetComboValue while none is selected.
int ComboValue(const QComboBox* combo);
// A flag into its check box: ticked for 1. The box remembers `value`, so that one it cannot
// show (neither 0 nor 1) comes back from CheckValue while the box shows what it was given.
void SetCheckValue(QCheckBox* box, int value);
// 1 for a ticked box, 0 for a clear one, or the value given to SetCheckValue while the box is
// as that left it.
int CheckValue(const QCheckBox* box);

// Gives the focus to the first control of `window` that takes it by Tab, or to the window
// itself, as a dialog does when it gets the focus.
void FocusFirstControl(QWidget* window);
// FocusFirstControl when no widget of the application has the focus.
void EnsureFocus(QWidget* window);

// An empty `text` (blanks count as a value) shows the language's request to fill in
// `fieldName`, then moves the focus to `field` when given; true when the value is missing.
bool CheckStringValue(QWidget* owner, const QString& text, const QString& fieldName,
                      const LanguageClass& language, QWidget* field = nullptr);
// The same for a number of 0.
bool CheckNumberValue(QWidget* owner, int number, const QString& fieldName, const LanguageClass& language,
                      QWidget* field = nullptr);
// The same for a port outside 1 to 65535: below 1 with the request for a number greater
// than 0, above with the request for one up to 65535.
bool CheckPortValue(QWidget* owner, int port, const QString& fieldName, const LanguageClass& language,
                    QWidget* field = nullptr);
