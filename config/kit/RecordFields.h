// A table of a record's fields and the controls that show them: one row a field, moved to the
// controls and back in the order the rows stand, so that a dialog states each field once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/kit/DialogTemplate.h"
#include "config/kit/WindowControls.h"

class QWidget;

enum class FieldKind {
    Text,     // a line, an editable combo box or a multi-line field
    Number,   // such a field showing a whole number
    Flag,     // a check box that gives back a stored value other than 0 and 1 until it is changed
    Tick,     // a check box ticked for any value but 0; writes 1 or 0
    TickOn1,  // a check box ticked for 1 only; writes 1 or 0
    Choice,   // a drop-down list showing the entry of the value
};

template <class Record>
struct RecordField {
    int id;
    FieldKind kind;
    int32_t Record::*number;
    std::string Record::*text;
    // The field takes no more UTF-8 bytes than this; 0 leaves its input as it is.
    int maxBytes;
};

// A text is as wide as the file's text fields unless it says otherwise.
template <class Record>
constexpr RecordField<Record> TextField(int id, std::string Record::*text, int maxBytes = kTextFieldBytes) {
    return {id, FieldKind::Text, nullptr, text, maxBytes};
}
template <class Record>
constexpr RecordField<Record> NumberField(int id, int32_t Record::*number, int maxBytes = 0) {
    return {id, FieldKind::Number, number, nullptr, maxBytes};
}
// Every kind that shows a number other than as text: Flag, Tick, TickOn1, Choice.
template <class Record>
constexpr RecordField<Record> ValueField(FieldKind kind, int id, int32_t Record::*number) {
    return {id, kind, number, nullptr, 0};
}

// What one row does with one control, whatever the record.
void LimitFieldBytes(QWidget* control, int maxBytes);
void ShowFieldText(QWidget* control, const std::string& text);
std::string FieldText(const QWidget* control);
void ShowFieldValue(QWidget* control, FieldKind kind, int32_t value);
int32_t FieldValue(const QWidget* control, FieldKind kind);

template <class Record, std::size_t N>
void LimitFields(const DialogControls& controls, const RecordField<Record> (&fields)[N]) {
    for (const RecordField<Record>& field : fields)
        if (field.maxBytes > 0) LimitFieldBytes(controls.Get(field.id), field.maxBytes);
}

template <class Record, std::size_t N>
void ShowFields(const DialogControls& controls, const RecordField<Record> (&fields)[N],
                const Record& record) {
    for (const RecordField<Record>& field : fields) {
        if (field.kind == FieldKind::Text)
            ShowFieldText(controls.Get(field.id), record.*field.text);
        else
            ShowFieldValue(controls.Get(field.id), field.kind, record.*field.number);
    }
}

template <class Record, std::size_t N>
void ReadFields(const DialogControls& controls, const RecordField<Record> (&fields)[N], Record& record) {
    for (const RecordField<Record>& field : fields) {
        if (field.kind == FieldKind::Text)
            record.*field.text = FieldText(controls.Get(field.id));
        else
            record.*field.number = FieldValue(controls.Get(field.id), field.kind);
    }
}
