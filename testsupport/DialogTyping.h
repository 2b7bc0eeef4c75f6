// How a dialog test types like a user.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <QTest>

// The user replaces the text of an editable combo box by typing.
inline void TypeInto(QComboBox* combo, const QString& text) {
    combo->lineEdit()->selectAll();
    QTest::keyClick(combo->lineEdit(), Qt::Key_Delete);
    QTest::keyClicks(combo->lineEdit(), text);
}
