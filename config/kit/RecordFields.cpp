/*
 * Moves one record field between a control and its value. Text goes by the control's actual Qt
 * class (combo box, multi-line field, line edit); numbers go by FieldKind. The header's templates
 * call these once per table row, so fields are limited, shown and read back in table order.
 */
#include "config/kit/RecordFields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "config/kit/QtText.h"
#include "config/kit/WindowControls.h"
#include "foundation/TextRoutines.h"

void LimitFieldBytes(QWidget* control, int maxBytes) {
    // Any control that is not a combo box is taken as a line edit.
    if (auto* combo = qobject_cast<QComboBox*>(control))
        LimitTextBytes(combo, maxBytes);
    else
        LimitTextBytes(qobject_cast<QLineEdit*>(control), maxBytes);
}

void ShowFieldText(QWidget* control, const std::string& text) {
    // The combo box is tested first, then the multi-line field; whatever remains is treated as a
    // line edit.
    if (auto* combo = qobject_cast<QComboBox*>(control))
        combo->setEditText(FromStd(text));
    else if (auto* lines = qobject_cast<QPlainTextEdit*>(control))
        lines->setPlainText(FromStd(text));
    else
        qobject_cast<QLineEdit*>(control)->setText(FromStd(text));
}

std::string FieldText(const QWidget* control) {
    if (const auto* combo = qobject_cast<const QComboBox*>(control)) return ToStd(combo);
    if (const auto* lines = qobject_cast<const QPlainTextEdit*>(control)) return ToStd(lines->toPlainText());
    return ToStd(qobject_cast<const QLineEdit*>(control));
}

// Text and Number both show the value as digits, and FieldValue reads them back through
// StringToInt, so the number round-trips through the text.
void ShowFieldValue(QWidget* control, FieldKind kind, int32_t value) {
    switch (kind) {
        case FieldKind::Text:
        case FieldKind::Number:
            ShowFieldText(control, IntToString(value));
            break;
        case FieldKind::Flag:
            SetCheckValue(qobject_cast<QCheckBox*>(control), value);
            break;
        // Tick shows any nonzero value as ticked (2 is ticked) while TickOn1 ticks only for 1 (2
        // is unticked); both write back only 1 or 0, so a stored 2 is saved as 1 or 0.
        case FieldKind::Tick:
            qobject_cast<QCheckBox*>(control)->setChecked(value != 0);
            break;
        case FieldKind::TickOn1:
            qobject_cast<QCheckBox*>(control)->setChecked(value == 1);
            break;
        case FieldKind::Choice:
            SetComboValue(qobject_cast<QComboBox*>(control), value);
            break;
    }
}

int32_t FieldValue(const QWidget* control, FieldKind kind) {
    switch (kind) {
        case FieldKind::Text:
        case FieldKind::Number:
            return StringToInt(FieldText(control));
        case FieldKind::Flag:
            return CheckValue(qobject_cast<const QCheckBox*>(control));
        case FieldKind::Tick:
        case FieldKind::TickOn1:
            return qobject_cast<const QCheckBox*>(control)->isChecked() ? 1 : 0;
        case FieldKind::Choice:
            return ComboValue(qobject_cast<const QComboBox*>(control));
    }
    // Reached only for a kind outside the enumerators, since every case returns.
    return 0;
}
