// Conversions between the program's std::string texts and Qt's strings and fields.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <string>

inline QString FromStd(const std::string& text) { return QString::fromStdString(text); }
inline std::string ToStd(const QString& text) { return text.toStdString(); }
// The text shown in the field, also when it is typed rather than picked from the list.
inline std::string ToStd(const QComboBox* combo) { return combo->currentText().toStdString(); }
inline std::string ToStd(const QLineEdit* field) { return field->text().toStdString(); }
