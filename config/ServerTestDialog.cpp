#include "config/ServerTestDialog.h"

#include <QCloseEvent>
#include <QPushButton>

void ServerTestDialog::closeEvent(QCloseEvent* event) {
    if (testing_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ServerTestDialog::reject() {
    if (testing_) return;
    QDialog::reject();
}

void ServerTestDialog::ShowTestRunning(bool running, QPushButton* button, bool enabledAfter) {
    testing_ = running;
    button->setText(running ? QString::fromUtf8("Test läuft...") : QStringLiteral("&Testen"));
    button->setEnabled(!running && enabledAfter);
    if (running)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}
