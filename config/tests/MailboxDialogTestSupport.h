// What the tests of the mailbox dialog and the folder chooser share: the dialogs' controls
// by their template ids.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <string>

#include "config/MailboxDialog.h"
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
inline QPlainTextEdit* Folders(const QDialog& dialog) {
    return ChildControl<QPlainTextEdit>(dialog, MailboxDialog::kFolders);
}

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

// The user clicks OK with the mouse on the shown dialog.
inline int ClickOK(QDialog& dialog) {
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    QAbstractButton* ok = Button(dialog, 1);
    QTest::mouseClick(ok, Qt::LeftButton, {}, ok->rect().center());
    return dialog.result();
}

// Ports the OK of a server dialog refuses, as typed, with the message that refuses them
// ("" for a port it takes).
struct PortCase {
    const char* typed;
    const char* message;
};
inline const PortCase kPortCases[] = {
    {"1", ""},
    {"65535", ""},
    {"0", "Bitte geben Sie für das Feld 'Port' eine Zahl größer als 0 ein."},
    {"-1", "Bitte geben Sie für das Feld 'Port' eine Zahl größer als 0 ein."},
    {"65536", "Bitte geben Sie für das Feld 'Port' eine Zahl bis 65535 ein."},
    {"99999999999", "Bitte geben Sie für das Feld 'Port' eine Zahl bis 65535 ein."},
};
