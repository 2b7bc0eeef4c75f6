// What the tests of the mailbox dialog and the folder chooser share: the dialogs' controls
// by their template ids.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <string>

#include "config/tests/GuiTestSupport.h"
#include "foundation/LanguageClass.h"

inline QComboBox* Combo(const QDialog& dialog, int id) {
    return dialog.findChild<QComboBox*>(QStringLiteral("c%1").arg(id));
}
inline QLineEdit* Field(const QDialog& dialog, int id) {
    return dialog.findChild<QLineEdit*>(QStringLiteral("c%1").arg(id));
}
inline QAbstractButton* Button(const QDialog& dialog, int id) {
    return dialog.findChild<QAbstractButton*>(QStringLiteral("c%1").arg(id));
}
inline QPlainTextEdit* Folders(const QDialog& dialog) { return dialog.findChild<QPlainTextEdit*>("c1007"); }

// The user picks an entry of a drop-down list.
inline void Choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

inline int PressOK(QDialog& dialog) {
    dialog.setResult(QDialog::Rejected);
    Button(dialog, 1)->click();
    return dialog.result();
}
